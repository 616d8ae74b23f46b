#!/usr/bin/env python3
"""Tests of the layering check (check_layers.py) on the small tree in
testdata/layering: a base and a foundation (json) in internal/foundation, two
areas in internal/areas (alpha, which may include beta, and beta), the core in
internal/service and an entry program. Its list has no `groups:` section;
the cases of the group rule plant one. Each case copies the tree, plants
lines into it and runs the check's command line on it."""

import contextlib
import io
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import check_layers  # noqa: E402
FIXTURE = os.path.join(HERE, "testdata", "layering")


# Plants shared by the cases that fail and the cases that list the edge.
# Beta includes the json foundation without linking it.
BETA_INCLUDES_JSON = [("internal/areas/beta/beta.cpp", 2, '#include "internal/foundation/json/codec.h"')]
# The json foundation includes the area beta (and links it).
JSON_INCLUDES_BETA = [
    ("internal/foundation/json/codec.cpp", 2, '#include "internal/areas/beta/beta.h"'),
    ("internal/foundation/json/CMakeLists.txt", None, "target_link_libraries(tolv_json PRIVATE tolv::beta)"),
]
# The area beta includes the area alpha (and links it).
BETA_INCLUDES_ALPHA = [
    ("internal/areas/beta/records.cpp", 2, '#include "internal/areas/alpha/alpha.h"'),
    ("internal/areas/beta/CMakeLists.txt", None, "target_link_libraries(tolv_beta PUBLIC tolv::alpha)"),
]


def run_check(root):
    """Runs the check's main as its command line does: (exit status, standard
    output, standard error)."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        code = check_layers.main(["--root", root, "--list", os.path.join(root, "layers.txt")])
    return code, out.getvalue(), err.getvalue()


def plant(root, path, line, text):
    """Puts text in as line number `line` of root/path (None: at the end),
    making the file when it does not exist."""
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    lines = []
    if os.path.exists(full):
        with open(full, encoding="utf-8") as f:
            lines = f.read().splitlines()
    if line is None:
        lines.append(text)
    else:
        lines.insert(line - 1, text)
    with open(full, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def violations(stdout):
    """The violation lines, each cut to "FILE:LINE: KIND"."""
    found = set()
    for line in stdout.splitlines():
        if line.startswith("layering check:"):
            continue
        path, number, rest = line.split(":", 2)
        found.add(f"{path}:{number}: {rest.split(':', 1)[0].strip()}")
    return found


class LayeringCheckTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="layering-")
        self.root = os.path.join(self.tmp.name, "tree")
        shutil.copytree(FIXTURE, self.root)

    def tearDown(self):
        self.tmp.cleanup()

    def check_planted(self, name, plants):
        """Runs the check on a copy of the tree with each (path, line, text)
        of plants put in."""
        root = os.path.join(self.tmp.name, name.replace(" ", "-"))
        shutil.copytree(FIXTURE, root)
        for path, line, text in plants:
            plant(root, path, line, text)
        return run_check(root)

    def test_clean_tree_passes(self):
        code, out, err = run_check(self.root)
        self.assertEqual((code, err), (0, ""), out)
        self.assertIn("layering check: 14 files, 16 includes, 0 violations", out)

    def test_each_violation_is_named_with_its_file_and_line(self):
        cases = [
            # A package includes one its target does not link.
            ("unlinked foundation",
             BETA_INCLUDES_JSON,
             {"internal/areas/beta/beta.cpp:2: link"}),
            # The same from a header: the library that holds it answers.
            ("unlinked from a header",
             [("internal/areas/beta/records.h", 3, '#include "internal/foundation/json/codec.h"')],
             {"internal/areas/beta/records.h:3: link"}),
            # A test links its package's library, not what that library
            # links only through other libraries.
            ("test includes the core",
             [("internal/areas/alpha/alpha_test.cpp", 2, '#include "internal/service/workbench/server.h"')],
             {"internal/areas/alpha/alpha_test.cpp:2: layer", "internal/areas/alpha/alpha_test.cpp:2: link"}),
            # A foundation includes an area (linked, so only the layer breaks).
            ("foundation includes an area",
             JSON_INCLUDES_BETA,
             {"internal/foundation/json/codec.cpp:2: layer"}),
            ("area includes the core",
             [("internal/areas/alpha/alpha.cpp", 3, '#include "internal/service/workbench/server.h"'),
              ("internal/areas/alpha/CMakeLists.txt", None, "target_link_libraries(tolv_alpha PRIVATE tolv::workbench)")],
             {"internal/areas/alpha/alpha.cpp:3: layer"}),
            ("base includes a foundation",
             [("internal/foundation/base/error.h", 2, '#include "internal/foundation/json/codec.h"')],
             {"internal/foundation/base/error.h:2: layer", "internal/foundation/base/error.h:2: link"}),
            # Areas side by side: beta may not include alpha, linked or not.
            ("area includes an area without an allowed edge",
             BETA_INCLUDES_ALPHA,
             {"internal/areas/beta/records.cpp:2: area"}),
            # The list keeps only what the tree needs.
            ("stale allowed edge",
             [("layers.txt", None, "allow internal/areas/beta -> internal/areas/alpha: once needed")],
             {"layers.txt:15: stale"}),
            ("stale exception",
             [("layers.txt", None, "exception internal/foundation/json -> internal/areas/beta: once needed")],
             {"layers.txt:15: stale"}),
            ("file in no package",
             [("internal/areas/gamma/gamma.cpp", 1, '#include "internal/foundation/base/error.h"')],
             {"internal/areas/gamma/gamma.cpp:1: listed"}),
            ("include of no package",
             [("internal/areas/beta/beta.cpp", 2, '#include "internal/areas/gamma/gamma.h"')],
             {"internal/areas/beta/beta.cpp:2: listed"}),
            ("source no target compiles",
             [("internal/areas/beta/orphan.cpp", 1, '#include "internal/areas/beta/beta.h"')],
             {"internal/areas/beta/orphan.cpp:1: link"}),
            ("listed package that does not exist",
             [("layers.txt", 10, "  internal/areas/gone")],
             {"layers.txt:10: listed"}),
        ]
        for name, plants, expected in cases:
            with self.subTest(name):
                code, out, err = self.check_planted(name, plants)
                self.assertEqual((code, err), (1, ""), out)
                self.assertEqual(violations(out), expected, out)

    def test_listed_edges_let_the_tree_pass(self):
        cases = [
            ("exception for a foundation that includes an area",
             JSON_INCLUDES_BETA
             + [("layers.txt", None, "exception internal/foundation/json -> internal/areas/beta: until the records move down")]),
            ("allowed area edge",
             BETA_INCLUDES_ALPHA
             + [("layers.txt", None, "allow internal/areas/beta -> internal/areas/alpha: beta reads alpha's records")]),
            ("include without a link, listed",
             BETA_INCLUDES_JSON
             + [("layers.txt", None, "unlinked tolv_beta -> internal/foundation/json: header-only types")]),
            # A test may include what its package's library links directly.
            ("test includes its library's links",
             [("internal/areas/alpha/alpha_test.cpp", 2, '#include "internal/areas/beta/beta.h"')]),
            # Sources added later with target_sources count as the target's.
            ("later sources of a library",
             [("internal/areas/beta/records.cpp", 2, '#include "internal/foundation/base/error.h"')]),
        ]
        for name, plants in cases:
            with self.subTest(name):
                code, out, err = self.check_planted(name, plants)
                self.assertEqual((code, err), (0, ""), out)
                self.assertIn(" 0 violations", out)

    def test_a_list_that_breaks_its_own_rules_is_refused(self):
        cases = [
            ("allow between an area and a foundation",
             "allow internal/areas/alpha -> internal/foundation/json: no need", "allow names an edge between two areas"),
            ("exception that goes down", "exception internal/areas/alpha -> internal/foundation/json: no need",
             "does not go up a layer"),
            ("edge without a reason", "allow internal/areas/beta -> internal/areas/alpha:", "needs its reason"),
            ("edge to an unlisted package", "allow internal/areas/alpha -> internal/areas/gamma: why", "not a package of the list"),
        ]
        for name, line, message in cases:
            with self.subTest(name):
                code, out, err = self.check_planted(name, [("layers.txt", None, line)])
                self.assertEqual(code, 2, out + err)
                self.assertIn(message, err)


# The fixture's three group folders, planted at the end of its list.
GROUPS = [("layers.txt", None, "groups:"), ("layers.txt", None, "  internal/areas"),
          ("layers.txt", None, "  internal/foundation"), ("layers.txt", None, "  internal/service")]
# The list's last line before anything is planted.
LIST_END = 14
# Beta declares the header alpha's header includes, and the one alpha.cpp does.
BETA_INTERFACE = "interface internal/areas/beta: beta.h records.h"
# A header of beta that beta does not declare.
BETA_DETAIL = ("internal/areas/beta/detail.h", 1, "#pragma once")


class InterfaceGroupAndCoreRulesTest(unittest.TestCase):
    """The rules of a tree grouped by subsystem: an area reaches another only
    through the headers the other declares, every package sits in a group
    folder, and under its rule the core includes no area."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="layering-")

    def tearDown(self):
        self.tmp.cleanup()

    def check_planted(self, name, plants):
        root = os.path.join(self.tmp.name, name.replace(" ", "-"))
        shutil.copytree(FIXTURE, root)
        for path, line, text in plants:
            plant(root, path, line, text)
        return run_check(root)

    def test_each_violation_is_named_with_its_file_and_line(self):
        cases = [
            # alpha.h includes beta's records.h along the allowed edge; beta
            # declares only beta.h.
            ("include of an undeclared header from a header",
             [("layers.txt", None, "interface internal/areas/beta: beta.h")],
             {"internal/areas/alpha/alpha.h:3: iface"}),
            ("include of an undeclared header from a source",
             [("layers.txt", None, BETA_INTERFACE), BETA_DETAIL,
              ("internal/areas/alpha/alpha.cpp", 2, '#include "internal/areas/beta/detail.h"')],
             {"internal/areas/alpha/alpha.cpp:2: iface"}),
            # An area's test is part of the area and bound alike.
            ("test includes an undeclared header",
             [("layers.txt", None, BETA_INTERFACE), BETA_DETAIL,
              ("internal/areas/alpha/alpha_test.cpp", 2, '#include "internal/areas/beta/detail.h"')],
             {"internal/areas/alpha/alpha_test.cpp:2: iface"}),
            # Without an allowed edge the area rule answers, not the interface.
            ("declared header without an allowed edge",
             BETA_INCLUDES_ALPHA + [("layers.txt", None, "interface internal/areas/alpha: alpha.h")],
             {"internal/areas/beta/records.cpp:2: area"}),
            ("declared header that does not exist",
             [("layers.txt", None, "interface internal/areas/beta: beta.h records.h gone.h")],
             {f"layers.txt:{LIST_END + 1}: listed"}),
            ("core that includes areas, under its rule",
             [("layers.txt", None, "rule core-includes-no-area")],
             {"internal/service/workbench/server.cpp:3: layer", "internal/service/workbench/server.cpp:4: layer"}),
            # Every package of the fixture is in a group left out of the list.
            ("packages outside the listed groups",
             [("layers.txt", None, "groups:"), ("layers.txt", None, "  internal/areas")],
             {"layers.txt:5: group", "layers.txt:10: group", "layers.txt:12: group",
              "internal/foundation:1: group", "internal/service:1: group"}),
            # A package right under internal/, planted with a file of its own.
            ("package in no group folder",
             GROUPS + [("layers.txt", 8, "  internal/gamma"),
                       ("internal/gamma/CMakeLists.txt", None, "tolv_library(gamma SOURCES gamma.cpp DEPS tolv::base)"),
                       ("internal/gamma/gamma.cpp", 1, '#include "internal/foundation/base/error.h"')],
             {"layers.txt:8: group", "internal/gamma:1: group"}),
            ("folder under internal/ that is no group",
             GROUPS + [("internal/gamma/gamma.cpp", 1, '#include "internal/foundation/base/error.h"')],
             {"internal/gamma:1: group", "internal/gamma/gamma.cpp:1: listed"}),
            ("listed group that does not exist",
             GROUPS + [("layers.txt", None, "  internal/tools")],
             {f"layers.txt:{LIST_END + 5}: listed"}),
        ]
        for name, plants, expected in cases:
            with self.subTest(name):
                code, out, err = self.check_planted(name, plants)
                self.assertEqual((code, err), (1, ""), out)
                self.assertEqual(violations(out), expected, out)

    def test_each_violation_says_what_to_do(self):
        cases = [
            ([("layers.txt", None, "interface internal/areas/beta: beta.h")],
             "internal/areas/alpha/alpha.h:3: iface: internal/areas/alpha includes internal/areas/beta/records.h, "
             "which internal/areas/beta does not declare as its interface (declared: beta.h)"),
            ([("layers.txt", None, "rule core-includes-no-area")],
             "internal/service/workbench/server.cpp:3: layer: internal/service/workbench (core) includes "
             "internal/areas/alpha/alpha.h of the area internal/areas/alpha; "
             "the core includes only foundations and base"),
            (GROUPS + [("internal/gamma/gamma.cpp", 1, "int Gamma();")],
             "internal/gamma:1: group: internal/gamma is a folder under internal/ that is no group of the list"),
        ]
        for plants, message in cases:
            with self.subTest(message.split(":", 1)[0]):
                code, out, err = self.check_planted(message[:20], plants)
                self.assertEqual(code, 1, out + err)
                self.assertIn(message, out)

    def test_declared_and_grouped_trees_pass(self):
        cases = [
            ("includes of declared headers", [("layers.txt", None, BETA_INTERFACE)]),
            # The interface binds areas only: until its rule is on, the core
            # may include any header of an area, and so may an entry.
            ("core includes an undeclared header",
             [("layers.txt", None, BETA_INTERFACE), BETA_DETAIL,
              ("internal/service/workbench/server.cpp", 2, '#include "internal/areas/beta/detail.h"'),
              ("internal/service/workbench/CMakeLists.txt", None,
               "target_link_libraries(tolv_workbench PRIVATE tolv::beta)")]),
            # A package includes its own headers whatever it declares.
            ("own undeclared header",
             [("layers.txt", None, BETA_INTERFACE), BETA_DETAIL,
              ("internal/areas/beta/beta.cpp", 2, '#include "internal/areas/beta/detail.h"')]),
            ("grouped tree", GROUPS),
            ("grouped tree with declared interfaces and a slash", GROUPS[:1]
             + [("layers.txt", None, "  internal/areas/"), ("layers.txt", None, "  internal/foundation"),
                ("layers.txt", None, "  internal/service/"), ("layers.txt", None, BETA_INTERFACE)]),
            # The groups section may come first; the layer headings end it.
            ("groups before the layers",
             [("layers.txt", 2, "groups:"), ("layers.txt", 3, "  internal/areas"),
              ("layers.txt", 4, "  internal/foundation"), ("layers.txt", 5, "  internal/service")]),
        ]
        for name, plants in cases:
            with self.subTest(name):
                code, out, err = self.check_planted(name, plants)
                self.assertEqual((code, err), (0, ""), out)
                self.assertIn(" 0 violations", out)

    def test_a_list_with_a_bad_interface_group_or_rule_is_refused(self):
        cases = [
            ("interface of an unlisted package", "interface internal/areas/gamma: gamma.h",
             "not a package of the list"),
            ("interface of a foundation", "interface internal/foundation/json: codec.h", "which is no area"),
            ("interface without headers", "interface internal/areas/beta:", "names no header"),
            ("interface without a colon", "interface internal/areas/beta beta.h", "write `interface AREA: HEADER"),
            ("interface listed twice", BETA_INTERFACE + "\n" + BETA_INTERFACE, "is listed twice"),
            ("interface outside its package", "interface internal/areas/beta: ../alpha/alpha.h",
             "no header path inside the package"),
            ("interface of a source", "interface internal/areas/beta: beta.cpp", "no header path"),
            ("unknown rule", "rule everything-goes", "unknown rule everything-goes"),
            ("rule without a name", "rule", "write `rule NAME`"),
            ("rule listed twice", "rule core-includes-no-area\nrule core-includes-no-area", "is listed twice"),
            ("group below a group", "groups:\n  internal/areas/alpha", "one folder directly under internal/"),
            ("group outside internal/", "groups:\n  shell", "one folder directly under internal/"),
            ("group listed twice", "groups:\n  internal/areas\n  internal/areas", "is listed twice"),
        ]
        for name, lines, message in cases:
            with self.subTest(name):
                code, out, err = self.check_planted(name, [("layers.txt", None, line) for line in lines.split("\n")])
                self.assertEqual(code, 2, out + err)
                self.assertIn(message, err)


if __name__ == "__main__":
    unittest.main()
