#!/usr/bin/env python3
"""Checks the order in which a run at several at once starts the tests:
every end-to-end entry that CTest lists in BUILD_DIR starts by a cost, its
measurement in tests/test_costs.txt or a COST of its own (the one the build
gives an entry not measured yet, cmake/Tolv.cmake), so that no long entry
waits for every measured one and then runs alone at the end of the suite.

    scripts/check_test_costs.py BUILD_DIR"""
import json
import os
import subprocess
import sys

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = sys.argv[1]
measured = set()
with open(os.path.join(root, "tests", "test_costs.txt")) as f:
    for line in f:
        if line.strip() == "---":
            break
        if line.split():
            measured.add(line.split()[0])
listed = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, capture_output=True, text=True, check=True)
tests = json.loads(listed.stdout)["tests"]
missing = []
for test in tests:
    props = {p["name"]: p["value"] for p in test.get("properties", [])}
    labels = props.get("LABELS", [])
    if "e2e" not in labels and "slow" not in labels:
        continue
    if test["name"] in measured or float(props.get("COST", 0)) > 0:
        continue
    missing.append(test["name"])
if not tests:
    sys.exit("check_test_costs: ctest lists no test in %s" % build)
if missing:
    sys.exit("check_test_costs: end-to-end entries with neither a measured cost nor a COST of their own "
             "(they would start last): " + " ".join(sorted(missing)))
print("check_test_costs: %d entries, every end-to-end one starts by a cost" % len(tests))
