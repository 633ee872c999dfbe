"""Every bundled example runs from a private copy of its folder and produces exactly the expected
output bytes and printf text: add, scalars and addr through run_kernel, sync (L2 mode) through the
run_sync host program of the staging interface."""

import os
import unittest

import case_dirs


class ExampleRun(unittest.TestCase):
    def open_case(self, name):
        case = case_dirs.CaseCopy(name)
        self.addCleanup(case.close)
        return case

    def assert_outputs_equal_expected(self, case):
        for relative, expected in case.expected_outputs().items():
            with self.subTest(output=relative):
                self.assertTrue(case.path(relative).exists(), f"{relative} was not written")
                self.assertEqual(expected, case.path(relative).read_bytes())

    def assert_only_new_files(self, case, before, new):
        self.assertEqual(sorted(before | set(new)), sorted(case.files()))

    def test_runner_cases(self):
        for name in case_dirs.RUNNER_CASES:
            with self.subTest(case=name):
                case = self.open_case(name)
                before = case.files()
                result = case.run_kernel()
                self.assertEqual("", result.stderr)
                self.assertEqual(0, result.returncode)
                self.assertEqual(case_dirs.BANNER + case.expected_printf(), result.stdout)
                self.assert_outputs_equal_expected(case)
                new = list(case.expected_outputs())
                if case.prints():
                    # The analysis writes the text file and deletes the dump it read.
                    self.assertEqual(case.expected_printf(), case.path(case.printf_file()).read_text())
                    new.append(case.printf_file())
                self.assert_only_new_files(case, before, new)

    def test_sync_through_the_staging_interface(self):
        case = self.open_case("sync")
        before = case.files()
        result = case.run(os.environ["QEL_RUN_SYNC"])
        self.assertEqual("", result.stderr)
        self.assertEqual(0, result.returncode)
        self.assertEqual(case.expected_printf(), result.stdout)
        self.assert_outputs_equal_expected(case)
        self.assertEqual(case.expected_printf(), case.path(case.printf_file()).read_text())
        self.assert_only_new_files(case, before, list(case.expected_outputs()) + [case.printf_file()])

    def test_second_run_replaces_the_outputs(self):
        case = self.open_case("add")
        case.path("output/z.bin").write_bytes(b"stale bytes that are longer than nothing" * 20)
        case.run_kernel()
        result = case.run_kernel()
        self.assertEqual(0, result.returncode)
        self.assert_outputs_equal_expected(case)
        self.assertEqual(case.expected_printf(), case.path(case.printf_file()).read_text())


if __name__ == "__main__":
    unittest.main()
