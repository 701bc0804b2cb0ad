"""Prints "PASSED FAILED" summed over the JUnit XML reports named on the command line.

With TOVAN_FAILED_LIST set, the name of each failed case is appended to that file, one a line,
so that the run's last lines can name them."""
import os
import sys
import xml.etree.ElementTree as ET

passed = failed = 0
names = []
for path in sys.argv[1:]:
    try:
        tree = ET.parse(path)
    except (OSError, ET.ParseError):
        failed += 1  # a report that is missing or unreadable is a failure, not silence
        names.append(f"(report {os.path.basename(path)} unreadable)")
        continue
    for case in tree.iter("testcase"):
        if case.find("failure") is not None or case.find("error") is not None:
            failed += 1
            names.append(case.get("name", "?"))
        elif case.find("skipped") is None:
            passed += 1
print(passed, failed)
listing = os.environ.get("TOVAN_FAILED_LIST")
if listing and names:
    with open(listing, "a", encoding="utf-8") as out:
        out.writelines(name + "\n" for name in names)
