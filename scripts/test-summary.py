#!/usr/bin/env python3
"""Sums the native, web and end-to-end results into one line: N passed, N failed, N skipped."""
import json
import os
import sys
import xml.etree.ElementTree as ET

args = sys.argv[1:]
check = "--check" in args  # the fast part: no backend stand-in, no end-to-end files
out = [a for a in args if a != "--check"][0]
passed = failed = skipped = 0
failures = []  # named at the end, so the last lines of a run say what broke

# Native: each test binary's process writes its cases (gtest XML, native-NAME.xml); CTest's own
# report (ctest.xml) has one line per process, and a process that failed without a failing case
# (it crashed, timed out, or did not start) counts as one failure.
failed_cases = {}
for name in sorted(n for n in os.listdir(out) if n.startswith("native-") and n.endswith(".xml")):
    process = name[len("native-"):-len(".xml")]
    failed_cases[process] = 0
    for case in ET.parse(os.path.join(out, name)).getroot().iter("testcase"):
        if case.find("failure") is not None:
            failed += 1
            failed_cases[process] += 1
            failures.append(f"native: {case.get('classname')}.{case.get('name')}")
        elif case.get("result") == "skipped" or case.get("status") == "notrun" or case.find("skipped") is not None:
            skipped += 1
        else:
            passed += 1
ctest = os.path.join(out, "ctest.xml")
if os.path.exists(ctest):
    for case in ET.parse(ctest).getroot().iter("testcase"):
        process = case.get("name")
        if case.get("status") == "fail" or case.find("failure") is not None:
            if not failed_cases.get(process):
                failed += 1
                failures.append(f"native: test process {process} failed without a failing case (crash or time-out)")
else:
    failed += 1  # the native suite did not report at all
    failures.append("native: no report")

e2e = sorted(n for n in os.listdir(out) if n.startswith("e2e-") and n.endswith(".json"))
e2e_files = [n for n in e2e if n != "e2e-typecheck.json"]
if not e2e_files and not check:
    failed += 1  # no end-to-end results at all
    failures.append("end-to-end: no report")
expected = ["web.json"] + (["web-contract.json"] if check else ["backend.json"])
model = sorted(n for n in os.listdir(out) if n.startswith("web-model-") and n.endswith(".json"))
for name in ["format.json", "native-build.json", "typecheck.json", "lint.json", "typed-lint.json", "web.json", "web-backend.json", "web-contract.json"] + model + ["backend-typecheck.json", "backend.json"] + e2e:
    path = os.path.join(out, name)
    if not os.path.exists(path):
        if name in expected:
            failed += 1
            failures.append(f"{name}: no report")
        continue
    with open(path) as f:
        data = json.load(f)
    passed += data.get("numPassedTests", 0)
    failed += data.get("numFailedTests", 0)
    skipped += data.get("numPendingTests", 0) + data.get("numTodoTests", 0)
    for suite in data.get("testResults", []):
        where = os.path.relpath(suite.get("name", "?"), os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        for case in suite.get("assertionResults", []):
            if case.get("status") == "failed":
                why = next(iter(case.get("failureMessages") or []), "").strip().splitlines()
                reason = f" ({why[0][:160]})" if why else ""
                failures.append(f"{where}: {case.get('fullName') or case.get('title')}{reason}")
        if suite.get("status") == "failed" and not suite.get("assertionResults"):
            failures.append(f"{where}: {(suite.get('message') or 'failed to load').splitlines()[0][:200]}")
    if data.get("numFailedTestSuites", 0) and not data.get("numFailedTests", 0):
        failed += data["numFailedTestSuites"]

for failure in failures:
    print(f"FAILED {failure}")
line = f"{passed} passed, {failed} failed"
if skipped:
    line += f", {skipped} skipped"
print(line)
sys.exit(1 if failed else 0)
