#!/usr/bin/env python3
"""Sums the native, web and end-to-end results into one line: N passed, N failed, N skipped."""
import json
import os
import sys
import xml.etree.ElementTree as ET

out = sys.argv[1]
passed = failed = skipped = 0
failures = []  # named at the end, so the last lines of a run say what broke

native_files = sorted(os.path.join(out, n) for n in os.listdir(out) if n.startswith("native") and n.endswith(".xml"))
for native in native_files:
    for case in ET.parse(native).getroot().iter("testcase"):
        st = case.get("status", "run")
        if case.find("failure") is not None or st == "fail":
            failed += 1
            failures.append(f"native: {case.get('name')}")
        elif st in ("notrun", "disabled") or case.find("skipped") is not None:
            skipped += 1
        else:
            passed += 1
if not native_files:
    failed += 1  # the native suite did not report at all

e2e = sorted(n for n in os.listdir(out) if n.startswith("e2e-") and n.endswith(".json"))
if not e2e:
    failed += 1  # no end-to-end results at all
for name in ["typecheck.json", "lint.json", "web.json", "backend-typecheck.json", "backend.json"] + e2e:
    path = os.path.join(out, name)
    if not os.path.exists(path):
        if name not in ("typecheck.json", "lint.json", "backend-typecheck.json"):
            failed += 1
            failures.append(f"{name}: no report")
        continue
    with open(path) as f:
        data = json.load(f)
    passed += data.get("numPassedTests", 0)
    failed += data.get("numFailedTests", 0)
    skipped += data.get("numPendingTests", 0) + data.get("numTodoTests", 0)
    for suite in data.get("testResults", []):
        where = os.path.relpath(suite.get("name", "?"), os.path.dirname(os.path.dirname(os.path.abspath(out))))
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
