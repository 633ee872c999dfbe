"""Kernels built from ordinary third-party code keep running unchanged under the device process's
system-call filter: the `add` case with its kernel computed by a C library that allocates with
malloc, calloc and realloc and sorts with qsort, and by a header-only C++ template library whose
expressions make heap temporaries (tests/sim/thirdparty/). Each run must succeed with z equal to
numpy's x + y, and no system call refused.

Environment (set by CTest): QEL_EXAMPLES_DIR, QEL_RUN_KERNEL, QEL_TEST_EMULATOR (case_dirs.py);
QEL_THIRDPARTY_OBJECTS, the kernel objects separated by "|".
"""

import os
import pathlib
import subprocess
import unittest

import numpy as np

import case_dirs


class ThirdPartyCase(unittest.TestCase):
    def test_kernels_of_ordinary_libraries_run_under_the_filter(self):
        for path in os.environ["QEL_THIRDPARTY_OBJECTS"].split("|"):
            with self.subTest(pathlib.Path(path).parent.parent.name):
                case = case_dirs.CaseCopy("add")
                self.addCleanup(case.close)
                case.path("kernel_meta/add.o").write_bytes(pathlib.Path(path).read_bytes())
                result = subprocess.run(case_dirs.emulator() + [os.environ["QEL_RUN_KERNEL"], "add"], cwd=case.root,
                                        env=case_dirs.quiet_env(), capture_output=True, text=True, timeout=120)
                self.assertEqual(0, result.returncode, result.stderr)
                self.assertNotIn("made the system call", result.stderr)
                x = np.fromfile(case.path("kernel_meta/x.bin"), dtype="<f4")
                y = np.fromfile(case.path("kernel_meta/y.bin"), dtype="<f4")
                z = np.fromfile(case.path("output/z.bin"), dtype="<f4")
                np.testing.assert_array_equal(x + y, z)


if __name__ == "__main__":
    unittest.main()
