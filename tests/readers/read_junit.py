#!/usr/bin/python3
"""Reads a JUnit XML file with junitparser, the JUnit reader of CI tooling, and prints what a
CI system takes from it: the suite's counts, then one line per test case: its name, "failure",
"error", "skipped" or "passed", and the failure's, the error's or the skip's message."""
import sys

from junitparser import Error, Failure, JUnitXml, Skipped, TestSuite

document = JUnitXml.fromfile(sys.argv[1])
suites = [document] if isinstance(document, TestSuite) else list(document)
for suite in suites:
    print(f"suite {suite.name}: tests={suite.tests} failures={suite.failures} "
          f"errors={suite.errors} skipped={suite.skipped}")
    for case in suite:
        failures = [result for result in case.result if isinstance(result, Failure)]
        errors = [result for result in case.result if isinstance(result, Error)]
        skips = [result for result in case.result if isinstance(result, Skipped)]
        if failures:
            print(f"{case.name}\tfailure\t{failures[0].message}")
        elif errors:
            print(f"{case.name}\terror\t{errors[0].message}")
        elif skips:
            print(f"{case.name}\tskipped\t{skips[0].message}")
        else:
            print(f"{case.name}\tpassed")
