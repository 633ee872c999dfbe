"""Every bundled example with its kernel built with AddressSanitizer, by GCC and by clang, runs in the
sanitizer's device program and gives exactly the outputs and printf text of the plain kernel, with
nothing on standard error: the poisoned slack of each buffer is never touched by a correct kernel,
and the runtime's own checks and copies read it without a report. Both placements of buffers are
run: the default (each buffer at a page start) and the device checks' (bounds puts the end at a page
end, so the slack lies before the start).

One host process runs plain and sanitized kernels one after the other: the runtime changes its
device program for the sanitized one, loads the live registrations into it again, and after a
sanitizer's report starts it anew. Without the device process a sanitized kernel is refused, saying
why, and so is one whose sanitizer's device program is not there.

Environment (set by CTest): QEL_SANITIZED_KERNELS, "|"-separated CASE:COMPILER=OBJECT entries (the
tree's compiler through qel_add_kernel, the other one by the same flags, and the other one through
qel_add_kernel in a project of its own);
QEL_PROFILING_LIBRARY and QEL_PYTHON_DIR (the Python module, for a host of several runs);
QEL_THREAD_KERNEL (add built with SANITIZE thread) and QEL_RUNTIME_DIR (where the device programs
are); and what case_dirs reads.
"""

import os
import pathlib
import shutil
import subprocess
import sys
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


    def sanitized_add(self):
        return next(path for case, compiler, path in sanitized_kernels() if case == "add")

    def test_without_the_device_process_a_sanitized_kernel_is_refused(self):
        case = case_dirs.CaseCopy("add")
        self.addCleanup(case.close)
        shutil.copyfile(self.sanitized_add(), case.path("kernel_meta/add.o"))
        result = case.run_kernel(env=case_dirs.quiet_env(QEL_SIM_ISOLATE="0"))
        self.assertNotEqual(0, result.returncode)
        self.assertIn("qel_sim: rtDevBinaryRegister: the kernel object is built with AddressSanitizer, whose runtime "
                      "this process does not carry: such a kernel runs in the device process (qel_sim_device_asan), "
                      "and kernels run in this process now (QEL_SIM_ISOLATE=0)\n", result.stderr)

    def test_a_kernel_whose_sanitizer_has_no_device_program_is_refused(self):
        if (pathlib.Path(os.environ["QEL_RUNTIME_DIR"]) / "qel_sim_device_tsan").exists():
            self.skipTest("qel_sim_device_tsan is built: its own tests run such kernels")
        case = case_dirs.CaseCopy("add")
        self.addCleanup(case.close)
        shutil.copyfile(os.environ["QEL_THREAD_KERNEL"], case.path("kernel_meta/add.o"))
        result = case.run_kernel()
        self.assertNotEqual(0, result.returncode)
        self.assertIn("qel_sim: rtDevBinaryRegister: the kernel object is built with ThreadSanitizer, whose device "
                      "program could not be started: the device program for kernels built with ThreadSanitizer "
                      "(qel_sim_device_tsan) is not next to the runtime library\n", result.stderr)

    def test_one_host_runs_plain_and_sanitized_kernels_and_survives_a_report(self):
        # add plain, add sanitized (the device program changes), the padding mistake sanitized (its
        # report ends the device process), add plain again (a new one): each run as run_kernel's.
        plain = case_dirs.CaseCopy("add")
        sanitized = case_dirs.CaseCopy("add")
        broken = case_dirs.CaseCopy("add")
        for case in (plain, sanitized, broken):
            self.addCleanup(case.close)
        shutil.copyfile(self.sanitized_add(), sanitized.path("kernel_meta/add.o"))
        shutil.copyfile(self.sanitized_add(), broken.path("kernel_meta/add.o"))
        host = """
import sys
import qel_profiling
library = qel_profiling._binding._library()
for folder in sys.argv[1:]:
    try:
        library.run_kernel("add", folder)
        print("ok")
    except qel_profiling.QelError as error:
        print("failed:", str(error).splitlines()[0])
    sys.stdout.flush()
"""
        env = case_dirs.quiet_env()
        env["PYTHONPATH"] = os.environ["QEL_PYTHON_DIR"]
        env.pop("QEL_SIM_CHECK", None)
        # The third run fails on its launch: the sanitized add gets an output one element short of
        # what the kernel writes, so its last block writes into the padding, which is poisoned.
        cfg = broken.path("kernel_meta/add.cfg")
        text = cfg.read_text()
        output = '"outputs": {\n    "num": 1,\n    "size": [\n      512'
        self.assertIn(output, text)
        cfg.write_text(text.replace(output, output[:-3] + "508"))
        result = subprocess.run([sys.executable, "-c", host, str(plain.root), str(sanitized.root), str(broken.root),
                                 str(plain.root)], env=env, capture_output=True, text=True, timeout=120)
        lines = result.stdout.splitlines()
        outcomes = [line for line in lines if line == "ok" or line.startswith("failed:")]
        self.assertEqual(["ok", "ok"], outcomes[:2], result.stdout + result.stderr)
        self.assertRegex(outcomes[2], "failed:", result.stderr)
        self.assertEqual("ok", outcomes[3], result.stdout + result.stderr)
        self.assertRegex(result.stderr, "AddressSanitizer: a write of [0-9]+ bytes at d3\\+5[01][0-9], past the "
                                        "declared end of output 0 \\(parameter 2, d3, 508 bytes declared\\), in its "
                                        "padding, at add\\.cpp:[0-9]+ in add; the sanitizer's report ended the device process, which is "
                                        "replaced")


if __name__ == "__main__":
    unittest.main()
