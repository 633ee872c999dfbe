"""Every bundled example with its kernel built with AddressSanitizer, by GCC and by clang, runs in the
sanitizer's device program and gives exactly the outputs and printf text of the plain kernel, with
nothing on standard error: the poisoned slack of each buffer is never touched by a correct kernel,
and the runtime's own checks and copies read it without a report. Both placements of buffers are
run: the default (each buffer at a page start) and the device checks' (bounds puts the end at a page
end, so the slack lies before the start).

Environment (set by CTest): QEL_SANITIZED_KERNELS, "|"-separated CASE:COMPILER=OBJECT entries, and
what case_dirs reads.
"""

import os
import shutil
import unittest

import case_dirs

MODES = [None, "bounds,init,print,order"]


def sanitized_kernels():
    for entry in os.environ["QEL_SANITIZED_KERNELS"].split("|"):
        case, rest = entry.split(":", 1)
        compiler, path = rest.split("=", 1)
        yield case, compiler, path


class SanitizedExamples(unittest.TestCase):
    def run_case(self, name, mode, kernel=None):
        case = case_dirs.CaseCopy(name)
        self.addCleanup(case.close)
        if kernel is not None:
            shutil.copyfile(kernel, case.path(f"kernel_meta/{name}.o"))
        env = case_dirs.quiet_env()
        env.pop("QEL_SIM_CHECK", None)
        if mode is not None:
            env["QEL_SIM_CHECK"] = mode
        if name == "sync":
            result = case.run(os.environ["QEL_RUN_SYNC"], env=env)
        else:
            result = case.run_kernel(env=env)
        outputs = {relative: case.path(relative).read_bytes() for relative in case.expected_outputs()}
        return result, outputs, case.expected_outputs()

    def test_every_example_runs_as_its_plain_kernel_does_without_a_report(self):
        kernels = list(sanitized_kernels())
        self.assertEqual(set(case_dirs.ALL_CASES), {case for case, _, _ in kernels})
        plain = {}
        for name, compiler, path in kernels:
            for mode in MODES:
                with self.subTest(case=name, compiler=compiler, checks=mode):
                    if (name, mode) not in plain:
                        plain[(name, mode)] = self.run_case(name, mode)
                    want, want_outputs, expected = plain[(name, mode)]
                    got, outputs, _ = self.run_case(name, mode, path)
                    self.assertNotIn("Sanitizer", got.stderr)
                    # The device checks' own lines (the sync example's Printf overflows its slot under
                    # print) are the plain kernel's too.
                    self.assertEqual(want.stderr, got.stderr)
                    self.assertEqual(want.stdout, got.stdout)
                    self.assertEqual(0, got.returncode)
                    self.assertEqual(expected, outputs)
                    self.assertEqual(want_outputs, outputs)


if __name__ == "__main__":
    unittest.main()
