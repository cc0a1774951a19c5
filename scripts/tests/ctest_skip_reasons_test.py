#!/usr/bin/python3
"""scripts/ctest-skip-reasons on JUnit reports as CTest writes them."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ctest-skip-reasons")

GTEST_SKIP = """Running main() from gtest_main.cc
[ RUN      ] KeyFile.UnsearchableDirectoryGeneratesNothing
/src/strelix/tests/key_file_test.cpp:88: Skipped
run as root, which ignores the permissions
this test takes away
[  SKIPPED ] KeyFile.UnsearchableDirectoryGeneratesNothing (0 ms)
[  SKIPPED ] 1 test, listed below:
"""

REPORT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="4" failures="0" disabled="0" skipped="3">
  <testcase name="KeyFile.UnsearchableDirectoryGeneratesNothing" status="notrun">
    <skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
    <system-out>{gtest}</system-out>
  </testcase>
  <testcase name="Plain.Skip" status="notrun">
    <skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
    <system-out>[ RUN      ] Plain.Skip
/src/a.cpp:4: Skipped

[  SKIPPED ] Plain.Skip (0 ms)
</system-out>
  </testcase>
  <testcase name="noise_public_vector" status="notrun">
    <skipped message="SKIP_RETURN_CODE=77"/>
    <system-out>checking vectors
no vector file at /x/noise.json; skipped
</system-out>
  </testcase>
  <testcase name="Passing.Test" status="run">
    <system-out>/src/b.cpp:9: Skipped
this line is in a test that ran</system-out>
  </testcase>
</testsuite>
"""


def run(path):
    return subprocess.run([sys.executable, SCRIPT, path], capture_output=True, text=True, check=False)


class CtestSkipReasons(unittest.TestCase):
    def test_each_skipped_test_with_its_reason(self):
        with tempfile.NamedTemporaryFile("w", suffix=".xml") as report:
            report.write(REPORT.format(gtest=GTEST_SKIP))
            report.flush()
            result = run(report.name)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "\n".join([
            "",
            "Why 3 tests were skipped:",
            "  KeyFile.UnsearchableDirectoryGeneratesNothing: run as root, which ignores the permissions "
            "this test takes away",
            "  Plain.Skip: (no reason given)",
            "  noise_public_vector: no vector file at /x/noise.json; skipped",
            "",
        ]))

    def test_nothing_skipped_or_no_report_prints_nothing(self):
        with tempfile.TemporaryDirectory() as folder:
            nothing = os.path.join(folder, "none.xml")
            with open(nothing, "w", encoding="utf-8") as report:
                report.write('<testsuite><testcase name="A.B" status="run"/></testsuite>')
            for path in (nothing, os.path.join(folder, "missing.xml")):
                result = run(path)
                self.assertEqual((result.returncode, result.stdout), (0, ""), path)


if __name__ == "__main__":
    unittest.main()
