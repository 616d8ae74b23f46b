// The target that compiles a precompiled header for the others; it has no
// code of its own.
