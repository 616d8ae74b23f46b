#!/usr/bin/env python3
"""The layering check: every package includes only what its CMakeLists links
and only packages its layer may use.

  check_layers.py [--root DIR] [--list FILE]

DIR is the source tree (default: the folder above this script); FILE is the
list of packages and their layers (default: DIR/scripts/layers.txt, whose
head says what the layers are).

It reads every `#include "internal/..."`, `"shell/..."` and `"cmd/..."` of
the C++ sources and headers under internal/, cmd/ and shell/ (tests
included: a test is part of its package), maps each file and each included
header to its package through the list, and prints one line per violation,
FILE:LINE first:

  link   the target that compiles the file does not link the package of the
         included header;
  layer  a package includes a package of a higher layer, and the list has no
         exception for that edge;
  area   an area includes another area, and the list allows no such edge;
  iface  an area includes, along an allowed edge, a header of another area
         that has `interface` lines and does not declare that header there;
  group  a package under internal/ is in none of the group folders of the
         list's `groups:` section, or a folder directly under internal/ is
         no group of it.

With `rule core-includes-no-area` in the list, the core may include only
foundations and base: an include of an area by the core is a `layer`
violation too. Without the line the core may include any area.

It also fails on a file under those folders that no package of the list
holds, on a package, a group folder or a declared interface header of the
list that does not exist, and on an allowed edge or exception that no
include uses any more (the list keeps only what the tree needs). Exit
status 0 when the tree is clean, 1 on any violation, 2 when the list or a
CMakeLists cannot be read.

How "links" is read. The targets come from the CMakeLists under internal/,
cmd/ and shell/: tolv_library(name SOURCES ... DEPS ...), tolv_test(name
SOURCES ... DEPS ...), add_library, add_executable, target_sources and
target_link_libraries (PUBLIC, PRIVATE and INTERFACE alike), with set(),
list(APPEND|FILTER), file(GLOB), include() of a .cmake file and
configure_file() followed; conditions are not evaluated, so a source or link
under if(TOLV_BUILD_TESTS) counts. A file may include a header when the
target that compiles it links, directly, a target that holds that header,
or is that target itself. A library's PUBLIC links do not pass on to the
targets that link it: a test that includes internal/foundation/json/codec.h links
tolv::json itself. One step is allowed: a target that links a library of its
own package may include what that library links directly, since a test, a
tool or a program is part of its package and the package declares its
dependencies in its library's links.

Which target holds a header: the library that compiles the source of the
same name beside it (shell_open.h -> the target compiling shell_open.cpp);
else the libraries whose sources include it (through other headers of the
package); else, for a header only tests include (a test helper), those
tests; else every library of its package. The includes of a header are
checked against the targets that hold it; a test helper may be included by
a target that links a library of its package.
"""

import argparse
import fnmatch
import os
import re
import sys
from dataclasses import dataclass, field

ROOTS = ("internal", "cmd", "shell")
RULES = ("core-includes-no-area",)
LAYERS = ("entry", "core", "area", "foundation", "base")
SOURCE_SUFFIXES = (".cpp", ".h", ".cpp.in", ".h.in")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"((?:internal|shell|cmd)/[^"]+)"')
BINARY_DIR = "<binary>"


class ReadError(Exception):
    """The list or a CMakeLists cannot be read as the check needs."""


# --- The list of packages -------------------------------------------------

@dataclass
class Edge:
    kind: str  # allow, exception or unlinked
    src: str
    dst: str
    reason: str
    line: int
    used: bool = False


@dataclass
class LayerList:
    path: str
    layer_of: dict = field(default_factory=dict)  # package -> layer
    members: list = field(default_factory=list)  # (path, package), longest first
    edges: dict = field(default_factory=dict)  # (kind, src, dst) -> Edge
    package_line: dict = field(default_factory=dict)
    interfaces: dict = field(default_factory=dict)  # package -> (set of headers, line)
    groups: dict = field(default_factory=dict)  # group folder -> line
    rules: dict = field(default_factory=dict)  # rule name -> line

    def package_of(self, path):
        for member, package in self.members:
            if path == member or path.startswith(member + "/"):
                return package
        return None

    def rank(self, package):
        return LAYERS.index(self.layer_of[package])


def read_list(path):
    """Reads the list: `LAYER:` headings with one package a line below them
    (the package's folder, then any other files or folders that belong to
    it); a `groups:` heading with one group folder (internal/NAME) a line
    below it; lines `allow A -> B: reason`, `exception A -> B: reason` and
    `unlinked TARGET -> PACKAGE: reason`; `interface AREA: HEADER ...`, the
    headers of an area that other areas may include, relative to its
    folder; and `rule NAME`. `#` starts a comment."""
    result = LayerList(path=path)
    layer = None
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            where = f"{path}:{number}"
            m = re.fullmatch(r"(allow|exception|unlinked)\s+(\S+)\s*->\s*(\S+?)\s*:\s*(.*)", line)
            if m:
                kind, src, dst, reason = m.groups()
                if not reason:
                    raise ReadError(f"{where}: {kind} {src} -> {dst} needs its reason after the colon")
                key = (kind, src, dst)
                if key in result.edges:
                    raise ReadError(f"{where}: {kind} {src} -> {dst} is listed twice")
                result.edges[key] = Edge(kind, src, dst, reason, number)
                continue
            m = re.fullmatch(r"interface\s+(\S+?)\s*:\s*(.*)", line)
            if m:
                package, headers = m.group(1), m.group(2).split()
                if not headers:
                    raise ReadError(f"{where}: interface {package} names no header")
                if package in result.interfaces:
                    raise ReadError(f"{where}: interface {package} is listed twice")
                for h in headers:
                    if h.startswith("/") or ".." in h.split("/") or not h.endswith((".h", ".h.in")):
                        raise ReadError(f"{where}: interface {package}: {h} is no header path inside the package")
                result.interfaces[package] = (set(headers), number)
                continue
            m = re.fullmatch(r"rule\s+(\S+)", line)
            if m:
                if m.group(1) not in RULES:
                    raise ReadError(f"{where}: unknown rule {m.group(1)} (known: {', '.join(RULES)})")
                if m.group(1) in result.rules:
                    raise ReadError(f"{where}: rule {m.group(1)} is listed twice")
                result.rules[m.group(1)] = number
                continue
            word = line.split()[0]
            if word in ("allow", "exception", "unlinked"):
                raise ReadError(f"{where}: write `{word} A -> B: reason`")
            if word == "interface":
                raise ReadError(f"{where}: write `interface AREA: HEADER ...`")
            if word == "rule":
                raise ReadError(f"{where}: write `rule NAME` ({', '.join(RULES)})")
            if line == "groups:":
                layer = "groups"
                continue
            if line.endswith(":") and line[:-1] in LAYERS:
                layer = line[:-1]
                continue
            if layer == "groups":
                group = line.rstrip("/")
                if not re.fullmatch(r"internal/[^/\s]+", group):
                    raise ReadError(f"{where}: a group is one folder directly under internal/, not {line}")
                if group in result.groups:
                    raise ReadError(f"{where}: group {group} is listed twice")
                result.groups[group] = number
                continue
            if layer is None:
                raise ReadError(f"{where}: a package before any layer heading ({', '.join(l + ':' for l in LAYERS)})")
            paths = line.split()
            package = paths[0]
            if package in result.layer_of:
                raise ReadError(f"{where}: {package} is listed twice")
            result.layer_of[package] = layer
            result.package_line[package] = number
            for p in paths:
                result.members.append((p.rstrip("/"), package))
    seen = {}
    for member, package in result.members:
        if member in seen:
            raise ReadError(f"{path}: {member} belongs to both {seen[member]} and {package}")
        seen[member] = package
    result.members.sort(key=lambda mp: len(mp[0]), reverse=True)
    for (kind, src, dst), edge in result.edges.items():
        where = f"{path}:{edge.line}"
        if kind == "unlinked":
            if dst not in result.layer_of:
                raise ReadError(f"{where}: {dst} is not a package of the list")
            continue
        for p in (src, dst):
            if p not in result.layer_of:
                raise ReadError(f"{where}: {p} is not a package of the list")
        if kind == "allow" and not (result.layer_of[src] == result.layer_of[dst] == "area"):
            raise ReadError(f"{where}: allow names an edge between two areas; "
                            f"{src} -> {dst} needs no allowing or is an exception")
        if kind == "exception" and result.rank(dst) >= result.rank(src):
            raise ReadError(f"{where}: {src} -> {dst} does not go up a layer; an exception is for one that does")
    for package, (_headers, line) in result.interfaces.items():
        if package not in result.layer_of:
            raise ReadError(f"{path}:{line}: interface of {package}, which is not a package of the list")
        if result.layer_of[package] != "area":
            raise ReadError(f"{path}:{line}: interface of {package}, which is no area; "
                            f"only an area's headers are bound by its interface")
    return result


# --- CMake ----------------------------------------------------------------

CMAKE_TOKEN_RE = re.compile(r"""
    (?P<space>\s+)
  | (?P<comment>\#\[(?P<eq>=*)\[.*?\](?P=eq)\]|\#[^\n]*)
  | (?P<open>\()
  | (?P<close>\))
  | "(?P<quoted>(?:\\.|[^"\\])*)"
  | (?P<plain>(?:\$<[^>]*>|[^\s()\#"])+)
""", re.VERBOSE | re.DOTALL)
CMAKE_VARIABLE_RE = re.compile(r"\$\{([A-Za-z0-9_.+-]*)\}")
CMAKE_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", ";": "\\;"}


def cmake_commands(text):
    """Yields (name, args) for each command of a CMake file, each argument
    ("quoted", text) or ("plain", text). Nested parentheses are dropped."""
    name, args, depth, pos = None, [], 0, 0
    while pos < len(text):
        m = CMAKE_TOKEN_RE.match(text, pos)
        if not m:
            raise ValueError(f"line {text.count(chr(10), 0, pos) + 1}: unexpected {text[pos]!r}")
        pos = m.end()
        kind = m.lastgroup if m.lastgroup != "eq" else "comment"
        if kind in ("space", "comment"):
            continue
        if depth == 0:
            if kind == "plain" and name is None:
                name = m.group("plain").lower()
            elif kind == "open" and name is not None:
                depth = 1
            else:
                raise ValueError(f"line {text.count(chr(10), 0, pos) + 1}: a command name and ( expected")
        elif kind == "open":
            depth += 1
        elif kind == "close":
            depth -= 1
            if depth == 0:
                yield name, args
                name, args = None, []
        elif kind == "quoted":
            value = re.sub(r"\\(.)", lambda e: CMAKE_ESCAPES.get(e.group(1), e.group(1)), m.group("quoted"),
                           flags=re.DOTALL)
            args.append(("quoted", value))
        else:
            args.append(("plain", m.group("plain")))
    if name is not None:
        raise ValueError(f"{name}( is never closed")


@dataclass
class Target:
    name: str
    kind: str  # library, test or executable
    defined_in: str
    sources: list = field(default_factory=list)
    links: list = field(default_factory=list)


class CMakeTree:
    """The targets of the CMakeLists under the package folders."""

    def __init__(self, root):
        self.root = root
        self.targets = {}
        self.aliases = {}
        self.configured = {}  # generated file (as the build sees it) -> its .in source

    def rel(self, path):
        return os.path.relpath(path, self.root).replace(os.sep, "/")

    def load(self):
        lists = []
        for top in ROOTS:
            for dirpath, dirnames, filenames in os.walk(os.path.join(self.root, top)):
                dirnames.sort()
                if "CMakeLists.txt" in filenames:
                    lists.append(os.path.join(dirpath, "CMakeLists.txt"))
        scopes = {}
        for path in sorted(lists, key=lambda p: p.count(os.sep)):
            folder = os.path.dirname(path)
            parent = folder
            inherited = {}
            while parent != self.root and parent:
                parent = os.path.dirname(parent)
                if parent in scopes:
                    inherited = dict(scopes[parent])
                    break
            variables = inherited
            folder_rel = self.rel(folder)
            variables.update({
                "PROJECT_SOURCE_DIR": self.root, "CMAKE_SOURCE_DIR": self.root,
                "CMAKE_CURRENT_SOURCE_DIR": folder, "CMAKE_CURRENT_LIST_DIR": folder,
                "PROJECT_BINARY_DIR": BINARY_DIR, "CMAKE_BINARY_DIR": BINARY_DIR,
                "CMAKE_CURRENT_BINARY_DIR": BINARY_DIR + "/" + folder_rel,
            })
            self.read(path, folder, variables)
            scopes[folder] = variables

    def expand(self, value, variables):
        while True:
            expanded = CMAKE_VARIABLE_RE.sub(lambda m: variables.get(m.group(1), ""), value)
            if expanded == value:
                return value
            value = expanded

    def read(self, path, folder, variables):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        try:
            commands = list(cmake_commands(text))
        except ValueError as e:
            raise ReadError(f"{self.rel(path)}: {e}")
        skip = 0
        for name, raw_args in commands:
            # Function and macro bodies run only when called.
            if name in ("function", "macro"):
                skip += 1
            elif name in ("endfunction", "endmacro"):
                skip -= 1
            if skip:
                continue
            args = []
            for kind, value in raw_args:
                value = self.expand(value, variables)
                if kind == "quoted":
                    args.append(value)
                else:
                    args.extend(v for v in value.split(";") if v)
            self.command(name, args, path, folder, variables)

    def source_path(self, value, folder):
        """The source file a SOURCES entry names, relative to the root, or
        None for a generated file that comes from no .in source."""
        if value.startswith(BINARY_DIR):
            return self.configured.get(os.path.normpath(value))
        if value.startswith("$<"):
            return None
        path = os.path.normpath(os.path.join(folder, value))
        return self.rel(path)

    def command(self, name, args, path, folder, variables):
        def keyword_lists(args, keywords):
            lists, current = {k: [] for k in keywords}, None
            for a in args:
                if a in keywords:
                    current = a
                elif current:
                    lists[current].append(a)
            return lists

        if name == "set" and args:
            values = args[1:]
            if "CACHE" in values:
                values = values[:values.index("CACHE")]
            if "PARENT_SCOPE" in values:
                values.remove("PARENT_SCOPE")
            variables[args[0]] = ";".join(values)
        elif name == "list" and len(args) >= 2:
            current = [v for v in variables.get(args[1], "").split(";") if v]
            if args[0] == "APPEND":
                current += args[2:]
            elif args[0] == "FILTER" and len(args) >= 5 and args[3] == "REGEX":
                keep = args[2] == "INCLUDE"
                current = [v for v in current if bool(re.search(args[4], v)) == keep]
            variables[args[1]] = ";".join(current)
        elif name == "file" and args and args[0] in ("GLOB", "GLOB_RECURSE"):
            found = []
            for pattern in args[2:]:
                if pattern in ("CONFIGURE_DEPENDS", "LIST_DIRECTORIES", "true", "false"):
                    continue
                pattern = pattern if os.path.isabs(pattern) else os.path.join(folder, pattern)
                pdir, pname = os.path.split(pattern)
                if os.path.isdir(pdir):
                    found += sorted(os.path.join(pdir, e) for e in os.listdir(pdir) if fnmatch.fnmatch(e, pname))
            variables[args[1]] = ";".join(found)
        elif name == "include" and args and args[0].endswith(".cmake"):
            included = args[0] if os.path.isabs(args[0]) else os.path.join(folder, args[0])
            if os.path.isfile(included):
                inner = dict(variables, CMAKE_CURRENT_LIST_DIR=os.path.dirname(included))
                self.read(included, folder, inner)
                variables.update({k: v for k, v in inner.items() if k != "CMAKE_CURRENT_LIST_DIR"})
        elif name == "configure_file" and len(args) >= 2:
            source = self.source_path(args[0], folder)
            output = args[1]
            if not output.startswith(BINARY_DIR):
                output = variables["CMAKE_CURRENT_BINARY_DIR"] + "/" + output
            self.configured[os.path.normpath(output)] = source
        elif name in ("tolv_library", "tolv_test"):
            lists = keyword_lists(args[1:], ("SOURCES", "DEPS", "LABELS"))
            target = (f"tolv_{args[0]}", "library") if name == "tolv_library" else (args[0], "test")
            self.add_target(*target, path, lists["SOURCES"], folder)
            self.targets[target[0]].links += lists["DEPS"]
            if name == "tolv_library":
                self.aliases[f"tolv::{args[0]}"] = target[0]
        elif name == "add_library" and args:
            if len(args) >= 3 and args[1] == "ALIAS":
                self.aliases[args[0]] = args[2]
            elif "IMPORTED" not in args:
                kinds = ("STATIC", "SHARED", "MODULE", "OBJECT", "INTERFACE")
                self.add_target(args[0], "library", path, [a for a in args[1:] if a not in kinds], folder)
        elif name == "add_executable" and args and "IMPORTED" not in args and "ALIAS" not in args:
            self.add_target(args[0], "executable", path, args[1:], folder)
        elif name in ("target_sources", "target_link_libraries") and args:
            target = self.targets.get(self.aliases.get(args[0], args[0]))
            if target is None:
                raise ReadError(f"{self.rel(path)}: {name}({args[0]} ...) before {args[0]} is defined")
            items = [a for a in args[1:] if a not in ("PUBLIC", "PRIVATE", "INTERFACE")]
            if name == "target_sources":
                target.sources += [s for s in (self.source_path(a, folder) for a in items) if s]
            else:
                target.links += items

    def add_target(self, name, kind, path, sources, folder):
        if name in self.targets:
            raise ReadError(f"{self.rel(path)}: target {name} is defined twice")
        files = [s for s in (self.source_path(a, folder) for a in sources) if s]
        self.targets[name] = Target(name, kind, self.rel(path), files)

    def resolve(self, link):
        return self.aliases.get(link, link)


# --- The check ------------------------------------------------------------

class Checker:
    def __init__(self, root, layers, cmake):
        self.root = root
        self.layers = layers
        self.cmake = cmake
        self.problems = []  # (file, line, text)
        self.files = {}  # path -> [(line, included path)]
        self.compiled_by = {}  # source -> set of targets
        self.links = {}  # target -> set of targets it links directly
        self.package_targets = {}  # package -> targets that compile its sources
        self.holders_cache = {}
        self.includes_seen = 0

    def problem(self, path, line, text):
        self.problems.append((path, line, text))

    def scan(self):
        for top in ROOTS:
            for dirpath, dirnames, filenames in os.walk(os.path.join(self.root, top)):
                dirnames.sort()
                for name in sorted(filenames):
                    if not name.endswith(SOURCE_SUFFIXES):
                        continue
                    path = os.path.relpath(os.path.join(dirpath, name), self.root).replace(os.sep, "/")
                    if name.endswith(".in") and path not in self.cmake.configured.values():
                        continue
                    found = []
                    with open(os.path.join(dirpath, name), encoding="utf-8", errors="replace") as f:
                        for number, line in enumerate(f, 1):
                            m = INCLUDE_RE.match(line)
                            if m:
                                found.append((number, m.group(1)))
                    self.files[path] = found
        # Generated headers are included by the name the build gives them.
        self.generated = {}
        for output, source in self.cmake.configured.items():
            if source and output.startswith(BINARY_DIR + "/"):
                self.generated[output[len(BINARY_DIR) + 1:]] = source
        self.includers = {}  # header -> files that include it
        for path, found in self.files.items():
            for _, included in found:
                self.includers.setdefault(self.generated.get(included, included), set()).add(path)

        for target in self.cmake.targets.values():
            self.links[target.name] = {self.cmake.resolve(l) for l in target.links}
            packages = set()
            for source in target.sources:
                self.compiled_by.setdefault(source, set()).add(target.name)
                packages.add(self.layers.package_of(source))
            # A target of generated sources only belongs where it is defined.
            packages.discard(None)
            if not packages:
                packages.add(self.layers.package_of(os.path.dirname(target.defined_in)))
            for package in packages - {None}:
                self.package_targets.setdefault(package, set()).add(target.name)

    def is_header(self, path):
        return path.endswith((".h", ".h.in"))

    def kind(self, target):
        return self.cmake.targets[target].kind if target in self.cmake.targets else None

    def package_libraries(self, package):
        targets = self.package_targets.get(package, set())
        libraries = {t for t in targets if self.kind(t) == "library"}
        return libraries or targets

    def holders(self, header):
        """The targets that hold a header of the tree (see the head of this file)."""
        header = self.generated.get(header, header)
        if header in self.holders_cache:
            return self.holders_cache[header]
        self.holders_cache[header] = set()  # a cycle of headers holds nothing new
        package = self.layers.package_of(header)
        stem = re.sub(r"\.h(\.in)?$", "", header)
        result = set()
        for source in (stem + ".cpp", stem + ".cpp.in"):
            result |= self.compiled_by.get(source, set())
        if not result:
            for path in sorted(self.includers.get(header, ())):
                if self.layers.package_of(path) == package:
                    result |= self.holders(path) if self.is_header(path) else self.compiled_by.get(path, set())
        libraries = {t for t in result if self.kind(t) == "library"}
        result = libraries or result or self.package_libraries(package)
        self.holders_cache[header] = result
        return result

    def providers(self, header):
        """The targets whose links let another target include a header: the
        libraries that hold it, or for a header only tests use (a test
        helper), the libraries of its package."""
        held = self.holders(header)
        libraries = {t for t in held if self.kind(t) == "library"}
        return libraries or self.package_libraries(self.layers.package_of(self.generated.get(header, header)))

    def may_include(self, target, package, providers):
        if target in providers or self.links.get(target, set()) & providers:
            return True
        own_libraries = {l for l in self.links.get(target, set())
                         if self.kind(l) == "library" and l in self.package_targets.get(package, set())}
        return any(self.links.get(l, set()) & providers for l in own_libraries)

    def check(self):
        layers = self.layers
        for package, line in layers.package_line.items():
            members = [m for m, p in layers.members if p == package]
            for m in members:
                if not os.path.exists(os.path.join(self.root, m)):
                    self.problem(layers.path, line, f"listed: {m} does not exist; take it out of the list")

        for package, (headers, line) in sorted(layers.interfaces.items()):
            for h in sorted(headers):
                declared = os.path.join(self.root, package, h)
                if not (os.path.isfile(declared) or os.path.isfile(declared + ".in")):
                    self.problem(layers.path, line, f"listed: {package}/{h}, declared as its interface, "
                                                    f"does not exist; take it out of the line")
        if layers.groups:
            self.check_groups()

        for path, found in sorted(self.files.items()):
            package = layers.package_of(path)
            if package is None:
                self.problem(path, 1, "listed: the file is in no package of the list; "
                                      "add its package to a layer")
                continue
            if self.is_header(path):
                checked = self.holders(path)
            else:
                checked = self.compiled_by.get(path, set())
                if not checked:
                    self.problem(path, 1, "link: no target of the CMakeLists compiles this file")
            for number, included in found:
                self.includes_seen += 1
                self.check_include(path, package, number, included, checked)

        for edge in layers.edges.values():
            if not edge.used:
                self.problem(layers.path, edge.line,
                             f"stale: no include needs `{edge.kind} {edge.src} -> {edge.dst}` any more; "
                             f"delete the line")

    def check_groups(self):
        """Every package under internal/ sits in a group folder of the list,
        every folder directly under internal/ is one, and every group of the
        list exists."""
        layers = self.layers
        for group, line in sorted(layers.groups.items()):
            if not os.path.isdir(os.path.join(self.root, group)):
                self.problem(layers.path, line, f"listed: the group folder {group} does not exist; "
                                                f"take it out of the list")
        for package, line in sorted(layers.package_line.items()):
            if not package.startswith("internal/"):
                continue
            if not any(package.startswith(g + "/") for g in layers.groups):
                self.problem(layers.path, line, f"group: {package} is in no group folder of the list; "
                                                f"move it into one of {', '.join(sorted(layers.groups))}")
        base = os.path.join(self.root, "internal")
        if os.path.isdir(base):
            for name in sorted(os.listdir(base)):
                folder = f"internal/{name}"
                if os.path.isdir(os.path.join(base, name)) and folder not in layers.groups:
                    self.problem(folder, 1, f"group: {folder} is a folder under internal/ that is no group "
                                            f"of the list; move its packages into a group")

    def listed(self, kind, src, dst):
        """Whether the list has the edge; marks it used."""
        edge = self.layers.edges.get((kind, src, dst))
        if edge:
            edge.used = True
        return edge is not None

    def check_include(self, path, package, number, included, checked):
        layers = self.layers
        other = layers.package_of(included)
        if other is None:
            self.problem(path, number, f"listed: {included} is in no package of the list")
            return
        if other != package:
            src_layer, dst_layer = layers.layer_of[package], layers.layer_of[other]
            if layers.rank(other) < layers.rank(package):
                if not self.listed("exception", package, other):
                    self.problem(path, number,
                                 f"layer: {package} ({src_layer}) includes {included} of {other} "
                                 f"({dst_layer}), a higher layer")
            elif src_layer == dst_layer == "area" and not self.listed("allow", package, other):
                self.problem(path, number,
                             f"area: {package} includes {included} of the area {other}, "
                             f"and {os.path.relpath(layers.path, self.root)} allows no such edge")
            elif src_layer == dst_layer == "area" and other in layers.interfaces:
                headers = layers.interfaces[other][0]
                own = included[len(other) + 1:] if included.startswith(other + "/") else included
                if own not in headers:
                    self.problem(path, number,
                                 f"iface: {package} includes {included}, which {other} does not declare "
                                 f"as its interface (declared: {', '.join(sorted(headers))})")
            elif src_layer == "core" and dst_layer == "area" and "core-includes-no-area" in layers.rules:
                self.problem(path, number,
                             f"layer: {package} (core) includes {included} of the area {other}; "
                             f"the core includes only foundations and base, and an area installs itself")
        providers = self.providers(included)
        for target in sorted(checked):
            if not providers or self.may_include(target, package, providers):
                continue
            if self.listed("unlinked", target, other):
                continue
            self.problem(path, number,
                         f"link: {target} includes {included} but links none of {', '.join(sorted(providers))} "
                         f"(add it to the links of {target} in {self.cmake.targets[target].defined_in})")


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description="The layering check of the source tree.")
    parser.add_argument("--root", default=os.path.dirname(here))
    parser.add_argument("--list", default=None)
    options = parser.parse_args(argv)
    root = os.path.abspath(options.root)
    list_path = options.list or os.path.join(root, "scripts", "layers.txt")
    try:
        layers = read_list(list_path)
        cmake = CMakeTree(root)
        cmake.load()
    except (ReadError, OSError) as e:
        print(f"layering check: {e}", file=sys.stderr)
        return 2
    checker = Checker(root, layers, cmake)
    checker.scan()
    checker.check()
    for path, line, text in sorted(checker.problems, key=lambda p: (p[0], p[1], p[2])):
        shown = os.path.relpath(path, root) if os.path.isabs(path) else path
        print(f"{shown}:{line}: {text}")
    print(f"layering check: {len(checker.files)} files, {checker.includes_seen} includes, "
          f"{len(checker.problems)} violations")
    return 1 if checker.problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
