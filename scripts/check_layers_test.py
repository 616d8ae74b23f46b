#!/usr/bin/env python3
"""Tests of the layering check (check_layers.py) on the small tree in
testdata/layering: a base, a foundation (json), two areas (alpha, which may
include beta, and beta), the core and an entry program. Each case copies the
tree, plants lines into it and runs the check's command line on it."""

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
BETA_INCLUDES_JSON = [("internal/beta/beta.cpp", 2, '#include "internal/json/codec.h"')]
# The json foundation includes the area beta (and links it).
JSON_INCLUDES_BETA = [
    ("internal/json/codec.cpp", 2, '#include "internal/beta/beta.h"'),
    ("internal/json/CMakeLists.txt", None, "target_link_libraries(tolv_json PRIVATE tolv::beta)"),
]
# The area beta includes the area alpha (and links it).
BETA_INCLUDES_ALPHA = [
    ("internal/beta/records.cpp", 2, '#include "internal/alpha/alpha.h"'),
    ("internal/beta/CMakeLists.txt", None, "target_link_libraries(tolv_beta PUBLIC tolv::alpha)"),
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
             {"internal/beta/beta.cpp:2: link"}),
            # The same from a header: the library that holds it answers.
            ("unlinked from a header",
             [("internal/beta/records.h", 3, '#include "internal/json/codec.h"')],
             {"internal/beta/records.h:3: link"}),
            # A test links its package's library, not what that library
            # links only through other libraries.
            ("test includes the core",
             [("internal/alpha/alpha_test.cpp", 2, '#include "internal/workbench/server.h"')],
             {"internal/alpha/alpha_test.cpp:2: layer", "internal/alpha/alpha_test.cpp:2: link"}),
            # A foundation includes an area (linked, so only the layer breaks).
            ("foundation includes an area",
             JSON_INCLUDES_BETA,
             {"internal/json/codec.cpp:2: layer"}),
            ("area includes the core",
             [("internal/alpha/alpha.cpp", 3, '#include "internal/workbench/server.h"'),
              ("internal/alpha/CMakeLists.txt", None, "target_link_libraries(tolv_alpha PRIVATE tolv::workbench)")],
             {"internal/alpha/alpha.cpp:3: layer"}),
            ("base includes a foundation",
             [("internal/base/error.h", 2, '#include "internal/json/codec.h"')],
             {"internal/base/error.h:2: layer", "internal/base/error.h:2: link"}),
            # Areas side by side: beta may not include alpha, linked or not.
            ("area includes an area without an allowed edge",
             BETA_INCLUDES_ALPHA,
             {"internal/beta/records.cpp:2: area"}),
            # The list keeps only what the tree needs.
            ("stale allowed edge",
             [("layers.txt", None, "allow internal/beta -> internal/alpha: once needed")],
             {"layers.txt:15: stale"}),
            ("stale exception",
             [("layers.txt", None, "exception internal/json -> internal/beta: once needed")],
             {"layers.txt:15: stale"}),
            ("file in no package",
             [("internal/gamma/gamma.cpp", 1, '#include "internal/base/error.h"')],
             {"internal/gamma/gamma.cpp:1: listed"}),
            ("include of no package",
             [("internal/beta/beta.cpp", 2, '#include "internal/gamma/gamma.h"')],
             {"internal/beta/beta.cpp:2: listed"}),
            ("source no target compiles",
             [("internal/beta/orphan.cpp", 1, '#include "internal/beta/beta.h"')],
             {"internal/beta/orphan.cpp:1: link"}),
            ("listed package that does not exist",
             [("layers.txt", 10, "  internal/gone")],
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
             + [("layers.txt", None, "exception internal/json -> internal/beta: until the records move down")]),
            ("allowed area edge",
             BETA_INCLUDES_ALPHA
             + [("layers.txt", None, "allow internal/beta -> internal/alpha: beta reads alpha's records")]),
            ("include without a link, listed",
             BETA_INCLUDES_JSON
             + [("layers.txt", None, "unlinked tolv_beta -> internal/json: header-only types")]),
            # A test may include what its package's library links directly.
            ("test includes its library's links",
             [("internal/alpha/alpha_test.cpp", 2, '#include "internal/beta/beta.h"')]),
            # Sources added later with target_sources count as the target's.
            ("later sources of a library",
             [("internal/beta/records.cpp", 2, '#include "internal/base/error.h"')]),
        ]
        for name, plants in cases:
            with self.subTest(name):
                code, out, err = self.check_planted(name, plants)
                self.assertEqual((code, err), (0, ""), out)
                self.assertIn(" 0 violations", out)

    def test_a_list_that_breaks_its_own_rules_is_refused(self):
        cases = [
            ("allow between an area and a foundation",
             "allow internal/alpha -> internal/json: no need", "allow names an edge between two areas"),
            ("exception that goes down", "exception internal/alpha -> internal/json: no need",
             "does not go up a layer"),
            ("edge without a reason", "allow internal/beta -> internal/alpha:", "needs its reason"),
            ("edge to an unlisted package", "allow internal/alpha -> internal/gamma: why", "not a package of the list"),
        ]
        for name, line, message in cases:
            with self.subTest(name):
                code, out, err = self.check_planted(name, [("layers.txt", None, line)])
                self.assertEqual(code, 2, out + err)
                self.assertIn(message, err)


if __name__ == "__main__":
    unittest.main()
