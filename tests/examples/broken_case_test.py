"""A user's case folder broken in each common way: run_kernel ends with the failing step's exact
message on standard error and status 1, prints nothing but its banner (and what the printf analysis
printed before the failing step), and leaves no file behind except those that the steps before the
failure write."""

import unittest

import case_dirs

REGISTER_CALL = ("rtFunctionRegister(binHandle, kernel.kernelName_.c_str(), kernel.kernelName_.c_str(), "
                 "kernel.kernelName_.c_str(), 0)")
LAUNCH_CALL = ("rtKernelLaunch(kernel.kernelName_.c_str(), kernel.blockDim_, g_args.data(), argsSize, nullptr, "
               "g_stream)")

# Each case breaks a private copy of the `add` example.
#   break_it:  what the user did to the folder
#   stderr:    the whole standard error, fatal heads normalized (case_dirs.normalize_fatal)
#   printed:   whether the printf analysis ran (and so printed and wrote its text file) first
BROKEN_CASES = [
    dict(name="missing configuration",
         break_it=lambda case: case.remove("kernel_meta/add.cfg"),
         stderr=case_dirs.fatal("run_model", "Parse .cfg error! Cfg file path not exists"),
         printed=False),
    dict(name="missing descriptor",
         break_it=lambda case: case.remove("kernel_meta/add.json"),
         stderr=case_dirs.fatal("layer", "json file does not exist: ./kernel_meta/add.json"),
         printed=False),
    dict(name="missing kernel object",
         break_it=lambda case: case.remove("kernel_meta/add.o"),
         stderr=case_dirs.fatal("layer", "file:./kernel_meta/add.o does not exist!"),
         printed=False),
    dict(name="wrong function name",
         break_it=lambda case: case.set_descriptor_value("kernelName", '"add_v2"'),
         stderr="qel_sim: rtFunctionRegister: the object has no function 'add_v2' in b1\n"
                + case_dirs.fatal("layer", REGISTER_CALL + " failed, errorCode=107011"),
         printed=False),
    dict(name="zero block count",
         break_it=lambda case: case.set_descriptor_value("blockDim", "0"),
         stderr="qel_sim: rtKernelLaunch: 0 blocks (1 to 1024 are accepted)\n"
                + case_dirs.fatal("layer", LAUNCH_CALL + " failed, errorCode=107013"),
         printed=False),
    dict(name="input file too short",
         break_it=lambda case: case.truncate("kernel_meta/y.bin", 1),
         stderr=case_dirs.fatal("run_model", "Parse .cfg error! Input file read failed: ./kernel_meta/y.bin"),
         printed=False),
    dict(name="output directory missing",
         break_it=lambda case: case.remove("output"),
         stderr=case_dirs.fatal("run_model",
                                "generate output file error! Output file path not exists: ./output"),
         printed=True),
]


class BrokenCase(unittest.TestCase):
    def test_each_broken_case_fails_with_its_message(self):
        for broken in BROKEN_CASES:
            with self.subTest(broken["name"]):
                case = case_dirs.CaseCopy("add")
                self.addCleanup(case.close)
                broken["break_it"](case)
                before = case.files()

                result = case.run_kernel()

                self.assertEqual(broken["stderr"], case_dirs.normalize_fatal(result.stderr))
                self.assertEqual(1, result.returncode)
                if broken["printed"]:
                    self.assertEqual(case_dirs.BANNER + case.expected_printf(), result.stdout)
                    self.assertEqual(sorted(before | {case.printf_file()}), sorted(case.files()))
                    self.assertEqual(case.expected_printf(), case.path(case.printf_file()).read_text())
                else:
                    self.assertEqual(case_dirs.BANNER, result.stdout)
                    self.assertEqual(sorted(before), sorted(case.files()))


if __name__ == "__main__":
    unittest.main()
