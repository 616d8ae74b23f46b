"""The runner of the guest program tests: a run whose cases were skipped
exits with the code CTest reads as skipped, a failure wins over a skip, and
every guest program test of the build tells CTest that code.

python3 guestns_test.py CTEST BUILD_DIR
"""

import json
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

import guestns

HERE = os.path.dirname(os.path.abspath(__file__))

SUITE = textwrap.dedent("""\
    import sys
    import unittest
    sys.path.insert(0, %(here)r)
    import guestns

    class Cases(unittest.TestCase):
    %(cases)s

    if __name__ == "__main__":
        guestns.main()
    """)

CASES = {
    "pass": "    def test_pass(self):\n        self.assertTrue(True)\n",
    "skip": "    @unittest.skipUnless(False, 'needs a tool this runner lacks')\n"
            "    def test_skip(self):\n        pass\n",
    "skip_in_body": "    def test_skip_in_body(self):\n        self.skipTest('needs root')\n",
    "fail": "    def test_fail(self):\n        self.assertEqual(1, 2)\n",
    "error": "    def test_error(self):\n        raise RuntimeError('broken')\n",
    "none": "    pass\n",
}


class ExitCodes(unittest.TestCase):
    def run_suite(self, kinds):
        with tempfile.TemporaryDirectory(prefix="guestns-test-") as folder:
            path = os.path.join(folder, "suite_test.py")
            with open(path, "w") as f:
                f.write(SUITE % {"here": HERE, "cases": "".join(CASES[k] for k in kinds)})
            return subprocess.run([sys.executable, path], capture_output=True, text=True, timeout=60)

    def test_codes(self):
        table = [
            (["pass"], 0),
            (["pass", "pass"], 0),
            (["skip"], guestns.SKIPPED),
            (["skip_in_body"], guestns.SKIPPED),
            (["pass", "skip"], guestns.SKIPPED),
            (["none"], guestns.SKIPPED),
            (["pass", "skip", "fail"], 1),
            (["skip", "error"], 1),
            (["fail"], 1),
        ]
        for kinds, code in table:
            with self.subTest(kinds=kinds):
                r = self.run_suite(kinds)
                self.assertEqual(r.returncode, code, r.stderr)
        self.assertEqual(guestns.SKIPPED, 77)


class CTestProperties(unittest.TestCase):
    def test_every_guest_program_test_reads_the_skip_code(self):
        r = subprocess.run([CTEST, "--show-only=json-v1"], cwd=BUILD_DIR, capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        tests = json.loads(r.stdout)["tests"]
        scripts = {os.path.basename(arg) for t in tests for arg in t.get("command", [])
                   if arg.endswith("_test.py")}
        guest = [t for t in tests if any(
            arg.startswith(HERE + os.sep) and arg.endswith("_test.py") and not arg.endswith("guestns_test.py")
            for arg in t.get("command", []))]
        guest += [t for t in tests if t["name"] == "account_network_guest_programs_test"]
        # Every script here but this one is a registered test.
        here = {n for n in os.listdir(HERE) if n.endswith("_test.py") and n != "guestns_test.py"}
        self.assertEqual(here - scripts, set())
        self.assertGreaterEqual(len(guest), len(here) + 1)
        for t in guest:
            with self.subTest(test=t["name"]):
                props = {p["name"]: p["value"] for p in t.get("properties", [])}
                self.assertEqual(str(props.get("SKIP_RETURN_CODE")), str(guestns.SKIPPED))


if __name__ == "__main__":
    CTEST = sys.argv.pop(1)
    BUILD_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
