#!/usr/bin/env python3
"""Whether the compiler cache can serve one checkout's compiles to another.

  compare_compiles.py SOURCE_A SOURCE_B [BUILD]

SOURCE_A and SOURCE_B are two checkouts of one revision, each configured in
SOURCE/BUILD (default build/test). The build compiles through ccache with
CCACHE_BASEDIR set to the source folder: ccache rewrites an absolute path
below it into a relative one where the path is an argument of its own (the
source file, -I and the other include options, -o and the dependency-file
options), but nowhere else, and hashes the command line. A compile whose
command still holds the folder anywhere else (a -D value, a flag such as
-fsomething=/path) misses in every other folder.

It prints every such command, once per checkout and place, and every compile
whose command differs between the two checkouts once the rewritten
arguments are made relative; and compiles that only one of them has. Exit
status 0 when there is none.

Equal commands are not all: the cache also keys on the preprocessed source.
A unity batch (CMake's Unity/unity_N_cxx.cxx) includes its sources by
absolute path, so __FILE__ in them (GoogleTest's assertions and test
registrations, logging macros) would hold the folder; the build's
-ffile-prefix-map=<source folder>/= takes it out. The cache hashes only the
new side of the prefix maps, so their old side is no folder left behind.
"""
import json
import os
import shlex
import sys

# Options of the form -f...-prefix-map=OLD=NEW whose OLD side the cache leaves
# out of its hash.
PREFIX_MAPS = ("-ffile-prefix-map=", "-fmacro-prefix-map=", "-fdebug-prefix-map=")

# Options whose argument ccache takes as a path (and rewrites below the base
# folder), in both their separate ("-I", "path") and joined ("-Ipath") forms.
PATH_OPTIONS = ("-I", "-isystem", "-iquote", "-idirafter", "-include", "-imacros", "-MF", "-MT", "-MQ", "-o")


def commands(source, build):
    """The compile commands of one checkout, keyed by output relative to the
    build folder, each as arguments with the rewritten paths made relative
    and a list of the places the folder is left in."""
    build_dir = os.path.join(source, build)
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        entries = json.load(f)
    prefix = source.rstrip("/") + "/"

    def relative(path):
        if path == prefix.rstrip("/") or path.startswith(prefix):
            return "@/" + path[len(prefix):]
        return path

    result = {}
    for entry in entries:
        args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
        # Keyed by the object: one source may compile into several targets.
        output = args[args.index("-o") + 1] if "-o" in args else entry.get("output", entry["file"])
        key = relative(os.path.normpath(os.path.join(entry["directory"], output)))
        out = []
        left = []
        i = 0
        while i < len(args):
            arg = args[i]
            if arg in PATH_OPTIONS and i + 1 < len(args):
                out += [arg, relative(args[i + 1])]
                i += 2
                continue
            joined = next((o for o in PATH_OPTIONS if arg.startswith(o) and len(arg) > len(o)), None)
            if joined is not None and arg[len(joined):].startswith("/"):
                out.append(joined + relative(arg[len(joined):]))
            elif arg.startswith(PREFIX_MAPS):
                option = next(o for o in PREFIX_MAPS if arg.startswith(o))
                out.append(option + arg[len(option):].split("=", 1)[-1])
            elif os.path.normpath(os.path.join(entry["directory"], arg)) == os.path.normpath(entry["file"]):
                out.append(relative(arg))
            else:
                if prefix.rstrip("/") in arg:
                    left.append(arg)
                out.append(arg)
            i += 1
        result[key] = (out, left)
    return result


def main():
    if len(sys.argv) not in (3, 4):
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    a_dir, b_dir = (os.path.realpath(d) for d in sys.argv[1:3])
    build = sys.argv[3] if len(sys.argv) == 4 else "build/test"
    a, b = commands(a_dir, build), commands(b_dir, build)
    problems = 0
    for name, checkout in ((a_dir, a), (b_dir, b)):
        for key, (_, left) in sorted(checkout.items()):
            for arg in left:
                print(f"folder in command: {key} ({name}): {arg}")
                problems += 1
    for key in sorted(set(a) | set(b)):
        if key not in a or key not in b:
            print(f"compiled in one checkout only: {key}")
            problems += 1
        elif a[key][0] != b[key][0]:
            diff = [f"{x} | {y}" for x, y in zip(a[key][0], b[key][0]) if x != y]
            print(f"commands differ: {key}: {'; '.join(diff[:3])}")
            problems += 1
    print(f"{len(a)} compiles compared, {problems} that the cache cannot share between the two folders")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
