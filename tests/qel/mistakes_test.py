"""Kernel mistakes through `qel run` with its defaults: the `add` case with a kernel of
tests/qel/kernels/mistakes.cpp in its place. Each mistake fails the run with a line that names the
block, the buffer or parameter, the offset where there is one, and the kernel's source line; none
passes silently. Each corrected kernel passes in every mode of the device checks with the outputs
`add` expects, the same in every mode.

With the kernels built with AddressSanitizer (SanitizedMistakes, QEL_MISTAKES_SANITIZED=address) each
mistake is caught too, the memory ones by the sanitizer at the access itself, where the device checks
see it only after the launch or not at all. With the kernels built with ThreadSanitizer (RacedMistakes,
QEL_MISTAKES_SANITIZED=thread) the reduction without SyncAll is a data race naming both blocks and
lines, and every other mistake is caught as without it.

Environment (set by CTest): QEL_PROGRAM (qel), QEL_EXAMPLES_DIR, QEL_MISTAKES (the built object),
QEL_MISTAKES_SOURCE (its source), QEL_TEST_EMULATOR, QEL_SOURCE_LINES (1 when reasons name source lines),
QEL_MISTAKES_SANITIZED (the sanitizer QEL_MISTAKES is built with: address, thread, unset for none).
"""

import os
import pathlib
import re
import shutil
import unittest

import case_dirs

OUTPUT_ONE = "output 0 \\(parameter 2, d3, 512 bytes declared\\)"
INPUT_ONE = "input 0 \\(parameter 0, d1, 512 bytes declared\\)"
SCRATCH = "workspace 1 \\(parameter 4, d5, 32768 bytes declared\\)"


def source_line(marker: str) -> int:
    lines = pathlib.Path(os.environ["QEL_MISTAKES_SOURCE"]).read_text().splitlines()
    return next(i + 1 for i, line in enumerate(lines) if f"// [mistake:{marker}]" in line)


def at(marker: str) -> str:
    """What a reason appends for the marked line: ', at mistakes.cpp:N in ...'."""
    if os.environ.get("QEL_SOURCE_LINES") != "1":
        return ", at "
    return f", at mistakes\\.cpp:{source_line(marker)} in "


# kernel, arguments of qel run after the case name, changes to the configuration (old, new), the
# exit status, and the patterns that standard error must hold. Three mistakes need more than the
# defaults, which the row says: a write into an input the kernel takes as a plain pointer is a
# warning (an in-place kernel may write one), which --strict fails (through a pointer to const it
# fails by default); a block reading what another block writes without SyncAll is caught
# deterministically only with its blocks one at a time (the order check); and the test waits 2 s for
# the endless kernel rather than the default minute.
MISTAKES = [
    ("underrun", [], [], 1,
     [f"kernel underrun: wrote before the start of {OUTPUT_ONE}: its front guard is damaged at 0x[0-9a-f]+, "
      f"4 bytes before it \\(block 0 wrote it" + "(, at mistakes\\.cpp:[0-9]+ in |; )"]),
    ("overrun", [], [], 1,
     [f"kernel overrun: block 7 of 8 memory fault \\(SIGSEGV\\) at d1\\+512, past the end of {INPUT_ONE}, "
      f"(a read|an access){at('overrun')}"]),
    ("input_write", [], [], 1,
     [f"kernel input_write: block [0-7] of 8 wrote into {INPUT_ONE} at \\+[0-9]+, which the kernel declares const "
      f"\\(QEL_SIM_CHECK=bounds\\){at('input_write')}"]),
    ("input_write_plain", [], [], 0,
     [f"kernel input_write_plain: block [0-7] wrote into {INPUT_ONE} at \\+[0-9]+{at('input_write')}",
      "qel run: add: the device checks gave [0-9]+ warnings? \\(above; QEL_SIM_CHECK=bounds,init,print\\); --strict "
      "fails on them"]),
    ("input_write_plain", ["--strict"], [], 1,
     [f"block [0-7] wrote into {INPUT_ONE} at \\+[0-9]+{at('input_write')}",
      "which --strict fails"]),
    ("padding", [], [], 1,
     [f"kernel padding: wrote past the declared end of {OUTPUT_ONE}, into the padding at d3\\+512 \\(block 7 wrote "
      f"it" + "(, at mistakes\\.cpp:[0-9]+ in |; )"]),
    ("no_sync_all", ["--device-checks=bounds,init,print,order"], [], 1,
     [f"kernel no_sync_all: block 0 of 8 read {SCRATCH} at \\+0 before anything wrote it "
      f"\\(QEL_SIM_CHECK=init\\){at('no_sync_all')}"]),
    ("accumulator", [], [], 1,
     [f"kernel accumulator: block [0-7] of 8 read {SCRATCH} at \\+[0-9]+ before anything wrote it "
      f"\\(QEL_SIM_CHECK=init\\){at('accumulator')}"]),
    ("output_read_first", [], [('"output_need_init_list": [\n    1\n  ]', '"output_need_init_list": [\n    0\n  ]')], 1,
     [f"kernel output_read_first: block [0-7] of 8 read {OUTPUT_ONE} at \\+[0-9]+ before anything wrote it "
      f"\\(QEL_SIM_CHECK=init\\){at('output_read_first')}"]),
    ("tile_past_workspace", [], [], 1,
     [f"kernel tile_past_workspace: block 7 of 8 memory fault \\(SIGSEGV\\) at d5\\+32768, past the end of "
      f"{SCRATCH}, (a write|an access){at('tile_past_workspace')}"]),
    ("print_unsigned", [], [], 1,
     [f"kernel print_unsigned: block [0-7]: Printf \"block %u done\\\\n\": u is not a conversion of the device "
      f"printf \\(d f o x s c\\){at('print_unsigned')}",
      "qel run: add failed: the device checks found 8 problems"]),
    ("print_float_as_integer", [], [], 1,
     [f"block [0-7]: Printf \"z\\[%d\\] = %d\\\\n\" gets a float32 argument \\(argument 2, for %d\\)"
      f"{at('print_float_as_integer')}"]),
    ("print_extra_argument", [], [], 1,
     [f"block [0-7]: Printf \"block %d: x %f y %f\\\\n\": 4 arguments for 3 conversions{at('print_extra_argument')}"]),
    ("never_returns", ["--timeout=2"], [], 1,
     [f"kernel never_returns: the kernel ran past the 2 s limit \\(QEL_SIM_TIMEOUT\\); block 3 of 8 had not "
      f"returned \\(block 3 at " + ("mistakes\\.cpp:[0-9]+ in " if os.environ.get("QEL_SOURCE_LINES") == "1" else "")]),
    ("stack_overflow", [], [], 1,
     # The stack runs out wherever the frame grows: in the body at -O2, at the function's start at -O0.
     [f"kernel stack_overflow: block 2 of 8 memory fault \\(SIGSEGV\\) at 0x[0-9a-f]+, a stack overflow: the "
      f"block's stack of [0-9]+ KiB is exhausted \\(the address is in its guard page\\), (a write|an access), at " +
      ("mistakes\\.cpp:[0-9]+ in Recurse" if os.environ.get("QEL_SOURCE_LINES") == "1" else "")]),
    ("assertion", [], [], 1,
     [f"kernel assertion: block [67] of 8 failed an assertion: .*mistakes\\.cpp:{source_line('assertion')}: .*: "
      f"b\\.first \\+ kPerBlock <= n{at('assertion')}"]),
    ("index_overflow", [], [], 1,
     [f"kernel index_overflow: block 7 of 8 memory fault \\(SIGSEGV\\) at 0x[0-9a-f]+, [0-9]+ bytes before the "
      f"start of {INPUT_ONE}, outside the simulated device's memory, (a read|an access){at('index_overflow')}"]),
]

MODES = ["none", "bounds", "init", "print", "order", "bounds,init,print,order"]

# With AddressSanitizer: the rows whose reason the sanitizer gives, at the access (the others are
# caught as without it: a guard page, a page of an input, the init check, ...), and rows the device
# checks alone miss: a read inside the page's slack before an input under bounds, and reads or writes
# into the guard bytes after a buffer without bounds, where each buffer starts a page.
# A vectorised access (clang's) is named by the byte the sanitizer checked, of the size of the vector.
ASAN = "AddressSanitizer: "
ASAN_ENDED = "; the sanitizer's report ended the device process, which is replaced"
SANITIZED_MISTAKES = {
    ("underrun", ()): (1, [f"kernel underrun: block 0 of 8 {ASAN}a write of 4 bytes at d3-4, before the start of "
                           f"{OUTPUT_ONE}{at('underrun')}.*{ASAN_ENDED} \\(QEL_SIM_SANITIZER_REPORT=full prints the "
                           f"whole report\\)"]),
    ("padding", ()): (1, [f"kernel padding: block 7 of 8 {ASAN}a write of 1 byte at d3\\+512, past the declared end "
                          f"of {OUTPUT_ONE}, in its padding{at('padding')}"]),
    ("read_underrun", ()): (1, [f"kernel read_underrun: block 0 of 8 {ASAN}a read of [0-9]+ bytes at d1-8, before the "
                                f"start of {INPUT_ONE}{at('read_underrun')}"]),
    ("overrun", ("--device-checks=none",)): (1, [f"kernel overrun: block 7 of 8 {ASAN}a read of [0-9]+ bytes at d1\\+51[2-5], "
                                                 f"past the declared end of {INPUT_ONE}{at('overrun')}"]),
    ("tile_past_workspace", ("--device-checks=none",)): (
        1, [f"kernel tile_past_workspace: block 7 of 8 {ASAN}a write of [0-9]+ bytes at d5\\+3276[89], past the declared "
            f"end of {SCRATCH}{at('tile_past_workspace')}"]),
}


class MistakeCases(unittest.TestCase):
    def case(self, kernel, cfg_changes=()):
        case = case_dirs.CaseCopy("add")
        self.addCleanup(case.close)
        shutil.copyfile(os.environ["QEL_MISTAKES"], case.path("kernel_meta/add.o"))
        case.set_descriptor_value("kernelName", f'"{kernel}"')
        # A second workspace, for scratch.
        descriptor = case.path("kernel_meta/add.json")
        text, count = re.subn(r'"num": 1,\s*"size":\[\s*16384\s*\]', '"num": 2,\n        "size":[\n            16384,\n'
                              '            32768\n        ]', descriptor.read_text())
        self.assertEqual(1, count, descriptor.read_text())
        descriptor.write_text(text)
        cfg = case.path("kernel_meta/add.cfg")
        text = cfg.read_text()
        for old, new in cfg_changes:
            self.assertIn(old, text)
            text = text.replace(old, new)
        cfg.write_text(text)
        return case

    def qel(self, case, *args):
        env = case_dirs.quiet_env()
        for key in ("QEL_SIM_CHECK", "QEL_SIM_TIMEOUT", "QEL_SIM_SCHEDULE"):
            env.pop(key, None)
        return case.run(os.environ["QEL_PROGRAM"], "run", "add", *args, env=env)



@unittest.skipIf(os.environ.get("QEL_MISTAKES_SANITIZED"), "the kernels are built with a sanitizer: SanitizedMistakes")
class Mistakes(MistakeCases):
    def test_each_mistake_fails_naming_block_buffer_offset_and_line(self):
        for kernel, args, cfg_changes, status, patterns in MISTAKES:
            with self.subTest(kernel=kernel, args=args):
                result = self.qel(self.case(kernel, cfg_changes), *args)
                self.assertEqual(status, result.returncode, result.stdout + result.stderr)
                for pattern in patterns:
                    self.assertRegex(result.stderr, pattern)
                if status == 0:
                    self.assertIn("expect output 0", result.stdout)

    def test_a_warning_is_in_the_summary_and_fails_only_under_strict(self):
        # The write into an input the kernel takes as a plain pointer: once per page it wrote.
        for args, status, summary in (
                ([], 0, r"\Aqel run: add ok in [0-9.]+ s, with [0-9]+ warnings? of the device checks \(on standard "
                        r"error; --strict fails on them\)\n"),
                (["--strict"], 1, r"\Aqel run: add ran in [0-9.]+ s; the device checks failed it\n")):
            with self.subTest(args=args):
                result = self.qel(self.case("input_write_plain"), *args)
                self.assertEqual(status, result.returncode, result.stdout + result.stderr)
                self.assertRegex(result.stdout, summary)
                self.assertRegex(result.stderr, r"wrote into input 0 .* \(the first write into its page: one is "
                                                r"seen per page\); an in-place kernel may")
        result = self.qel(self.case("input_write_plain_fixed"))
        self.assertEqual(0, result.returncode, result.stdout + result.stderr)
        self.assertRegex(result.stdout, r"\Aqel run: add ok in [0-9.]+ s\n")

    def test_a_failed_run_in_a_shuffled_order_names_its_seed(self):
        # QEL_SIM_SCHEDULE=shuffle gets its seed from qel run, which a failed run says on standard
        # error; a seed given is said as it is; a run that passes says nothing of it.
        seeds = []
        for kernel, schedule, status in (("assertion", "shuffle", 1), ("assertion", "shuffle:7", 1),
                                         ("assertion_fixed", "shuffle", 0)):
            with self.subTest(kernel=kernel, schedule=schedule):
                env = case_dirs.quiet_env()
                for key in ("QEL_SIM_CHECK", "QEL_SIM_TIMEOUT"):
                    env.pop(key, None)
                env["QEL_SIM_SCHEDULE"] = schedule
                result = self.case(kernel).run(os.environ["QEL_PROGRAM"], "run", "add", env=env)
                self.assertEqual(status, result.returncode, result.stdout + result.stderr)
                said = re.findall(r"qel run: add: the blocks ran in the order of QEL_SIM_SCHEDULE=shuffle:([0-9]+); "
                                  r"set it to run them in that order again\n", result.stderr)
                self.assertEqual(status, len(said), result.stderr)
                seeds += said
        self.assertEqual("7", seeds[1])

    def test_the_order_check_says_an_output_in_the_elements_its_parameter_declares(self):
        # Without an expectation qel run says no output types: a float* output is said in float32
        # elements all the same, from the kernel's signature; an output taken as bytes in bytes.
        for kernel, said in (
                ("order_dependent", f"{OUTPUT_ONE} element 0 \\(ascending: 7, descending: 0\\) differs between "
                                    "running blocks in ascending and in descending order"),
                ("order_dependent_bytes", f"{OUTPUT_ONE} at \\+2 \\(ascending: 0xe0, descending: 0x0\\) differs "
                                          "between running blocks in ascending and in descending order")):
            with self.subTest(kernel=kernel):
                case = self.case(kernel)
                case.path("kernel_meta/add.expect.json").unlink()
                result = self.qel(case, "--device-checks=order")
                self.assertEqual(1, result.returncode, result.stdout + result.stderr)
                self.assertRegex(result.stderr, f"kernel {kernel}: results depend on block order: {said}")

    def test_each_corrected_kernel_passes_in_every_mode_with_the_same_outputs(self):
        expected = case_dirs.CaseCopy("add")
        self.addCleanup(expected.close)
        want = expected.expected_outputs()["output/z.bin"]
        for kernel in sorted({row[0] for row in MISTAKES}):
            for mode in MODES:
                with self.subTest(kernel=f"{kernel}_fixed", mode=mode):
                    case = self.case(f"{kernel}_fixed")
                    result = self.qel(case, f"--device-checks={mode}", "--strict")
                    self.assertEqual(0, result.returncode, result.stdout + result.stderr)
                    self.assertNotIn("qel_sim:", result.stderr)
                    self.assertEqual(want, case.path("output/z.bin").read_bytes())


@unittest.skipUnless(os.environ.get("QEL_MISTAKES_SANITIZED") == "address", "needs the kernels built with "
                     "AddressSanitizer")
class SanitizedMistakes(MistakeCases):
    def test_each_mistake_is_caught_with_its_line_the_memory_ones_by_the_sanitizer(self):
        rows = [(kernel, tuple(args), cfg, status, patterns) for kernel, args, cfg, status, patterns in MISTAKES]
        rows = [(kernel, args, cfg, *SANITIZED_MISTAKES.get((kernel, args), (status, patterns)))
                for kernel, args, cfg, status, patterns in rows]
        rows += [(kernel, args, [], *outcome) for (kernel, args), outcome in SANITIZED_MISTAKES.items()
                 if (kernel, args) not in {(row[0], row[1]) for row in rows}]
        for kernel, args, cfg_changes, status, patterns in rows:
            with self.subTest(kernel=kernel, args=args):
                result = self.qel(self.case(kernel, cfg_changes), *args)
                self.assertEqual(status, result.returncode, result.stdout + result.stderr)
                for pattern in patterns:
                    self.assertRegex(result.stderr, pattern)
                if (kernel, args) not in SANITIZED_MISTAKES:
                    self.assertNotIn(ASAN, result.stderr)

    def test_the_sanitizer_report_is_printed_whole_when_asked(self):
        env = case_dirs.quiet_env(QEL_SIM_SANITIZER_REPORT="full")
        env.pop("QEL_SIM_CHECK", None)
        result = self.case("padding").run(os.environ["QEL_PROGRAM"], "run", "add", env=env)
        self.assertEqual(1, result.returncode, result.stderr)
        self.assertRegex(result.stderr, f"kernel padding: the sanitizer's report, which ended the device process:\n"
                                        f"=+\n==[0-9]+==ERROR: AddressSanitizer: use-after-poison on address 0x")
        self.assertRegex(result.stderr, f"block 7 of 8 {ASAN}a write of 1 byte at d3\\+512.*{ASAN_ENDED}\n")

    def test_each_corrected_kernel_passes_without_a_report(self):
        expected = case_dirs.CaseCopy("add")
        self.addCleanup(expected.close)
        want = expected.expected_outputs()["output/z.bin"]
        for kernel in sorted({row[0] for row in MISTAKES} | {key[0] for key in SANITIZED_MISTAKES}):
            for mode in ("none", "bounds,init,print,order"):
                with self.subTest(kernel=f"{kernel}_fixed", mode=mode):
                    case = self.case(f"{kernel}_fixed")
                    result = self.qel(case, f"--device-checks={mode}", "--strict")
                    self.assertEqual(0, result.returncode, result.stdout + result.stderr)
                    self.assertNotIn("qel_sim:", result.stderr)
                    self.assertEqual(want, case.path("output/z.bin").read_bytes())


# With ThreadSanitizer: a block reading what another block wrote with no SyncAll between them is a
# data race at both lines, whatever order the blocks ran in: at once in parallel, and one block at a
# time (block 1 reads the chunk block 0 wrote just before). Without the init check, which would
# otherwise fault on a read that comes first.
RACE_LINES = [("no_sync_all", "read", "no_sync_all_write", "wrote"), ("no_sync_all_write", "wrote", "no_sync_all", "read")]
RACE_PATTERNS = "|".join(
    f"kernel no_sync_all: block [0-7] of 8 {first} {SCRATCH} at \\+[0-9]+ \\(4 bytes\\){at(first_line)}[^\n]*?, "
    f"and block [0-7] of 8 {second} it{at(second_line)}[^\n]*?, with no SyncAll between them: a data race "
    f"\\(ThreadSanitizer\\)" for first_line, first, second_line, second in RACE_LINES)
RACED_MISTAKES = [
    # arguments of qel run, schedule, patterns
    (["--device-checks=none"], None, [RACE_PATTERNS]),
    (["--device-checks=bounds,print"], "serial",
     [f"kernel no_sync_all: block 1 of 8 read {SCRATCH} at \\+4096 \\(4 bytes\\){at('no_sync_all')}[^\n]*?, and "
      f"block 0 of 8 wrote it{at('no_sync_all_write')}"]),
]
RACE = "a data race (ThreadSanitizer)"
# A recursion that runs out of stack may first run past ThreadSanitizer's own shadow stack of the
# frames the instrumentation records (clang's code does), or the sanitizer's own handler may take the
# fault first and make calls the device's filter refuses (seen with GCC's runtime on a loaded machine):
# either ends the device process, which the host sees and replaces.
SHADOW_STACK_ENDED = re.compile(r"kernel stack_overflow: the device process was killed by SIG[A-Z]+[^\n]* during "
                                r"the launch")


@unittest.skipUnless(os.environ.get("QEL_MISTAKES_SANITIZED") == "thread", "needs the kernels built with "
                     "ThreadSanitizer")
class RacedMistakes(MistakeCases):
    def test_a_reduction_without_sync_all_is_a_data_race_at_both_lines(self):
        for args, schedule, patterns in RACED_MISTAKES:
            with self.subTest(args=args, schedule=schedule):
                env = case_dirs.quiet_env()
                for key in ("QEL_SIM_CHECK", "QEL_SIM_TIMEOUT", "QEL_SIM_SCHEDULE"):
                    env.pop(key, None)
                if schedule is not None:
                    env["QEL_SIM_SCHEDULE"] = schedule
                result = self.case("no_sync_all").run(os.environ["QEL_PROGRAM"], "run", "add", *args, env=env)
                self.assertEqual(1, result.returncode, result.stdout + result.stderr)
                for pattern in patterns:
                    self.assertRegex(result.stderr, pattern)
                self.assertNotIn("WARNING: ThreadSanitizer", result.stderr)

    def test_each_other_mistake_is_caught_as_without_the_sanitizer(self):
        for kernel, args, cfg_changes, status, patterns in MISTAKES:
            with self.subTest(kernel=kernel, args=args):
                result = self.qel(self.case(kernel, cfg_changes), *args)
                self.assertEqual(status, result.returncode, result.stdout + result.stderr)
                if kernel == "stack_overflow" and SHADOW_STACK_ENDED.search(result.stderr):
                    continue
                for pattern in patterns:
                    self.assertRegex(result.stderr, pattern)
                self.assertNotIn(RACE, result.stderr)
                self.assertNotIn("ThreadSanitizer:", result.stderr)

    def test_each_corrected_kernel_passes_without_a_report(self):
        expected = case_dirs.CaseCopy("add")
        self.addCleanup(expected.close)
        want = expected.expected_outputs()["output/z.bin"]
        for kernel in sorted({row[0] for row in MISTAKES} | {key[0] for key in SANITIZED_MISTAKES}):
            for mode in ("none", "bounds,init,print,order"):
                with self.subTest(kernel=f"{kernel}_fixed", mode=mode):
                    case = self.case(f"{kernel}_fixed")
                    result = self.qel(case, f"--device-checks={mode}", "--strict")
                    self.assertEqual(0, result.returncode, result.stdout + result.stderr)
                    self.assertNotIn("qel_sim:", result.stderr)
                    self.assertNotIn("ThreadSanitizer", result.stderr)
                    self.assertEqual(want, case.path("output/z.bin").read_bytes())


if __name__ == "__main__":
    unittest.main()
