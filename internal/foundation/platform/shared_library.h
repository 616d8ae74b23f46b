// A shared library opened at the first use of one of its functions rather
// than linked: a program that seldom needs a library (and what it pulls in)
// does not load it at every start. A package that calls such a library
// defines the library's functions it calls with TOLV_LAZY_FUNCTION; each
// forwards to the library's own, looked up once, or fails with the value it
// names when the library or the function is missing.
#pragma once

#include <mutex>

namespace tolv::platform {

class LazySharedLibrary {
 public:
  // soname: the library's file name as the dynamic loader finds it
  // ("libssh.so.4"). Constant-initialised: a library object at namespace
  // scope is ready before any code that could call its functions runs.
  explicit constexpr LazySharedLibrary(const char* soname) : soname_(soname) {}
  LazySharedLibrary(const LazySharedLibrary&) = delete;
  LazySharedLibrary& operator=(const LazySharedLibrary&) = delete;

  // The named symbol, opening the library at the first call; nullptr when
  // the library cannot be opened or lacks the symbol.
  void* Symbol(const char* name) const;
  // Why the library could not be opened; empty when it was (or before the
  // first Symbol call).
  const char* error() const { return error_; }

 private:
  void Open() const;

  const char* soname_;
  mutable std::once_flag once_;
  mutable void* handle_ = nullptr;
  mutable char error_[256] = {};
};

}  // namespace tolv::platform

// Defines the C function `name` of the library that `lib` (an expression
// giving a LazySharedLibrary) opens: ret name params, returning `fail`
// without the library. args passes params on.
#define TOLV_LAZY_FUNCTION(lib, ret, name, fail, params, args)            \
  extern "C" ret name params {                                            \
    using Fn = ret(*) params;                                             \
    static const Fn real_fn = reinterpret_cast<Fn>((lib).Symbol(#name));  \
    if (real_fn == nullptr) return fail;                                  \
    return real_fn args;                                                  \
  }
// The same for a function without a result: nothing happens without it.
#define TOLV_LAZY_VOID_FUNCTION(lib, name, params, args)                  \
  extern "C" void name params {                                           \
    using Fn = void(*) params;                                            \
    static const Fn real_fn = reinterpret_cast<Fn>((lib).Symbol(#name));  \
    if (real_fn != nullptr) real_fn args;                                 \
  }
