"""The Python module over the library: every example through run_kernel and through the staging
interface, byte-equal outputs and printf text, and failures raised as QelError with the library's
full fatal text while the interpreter goes on."""

import contextlib
import os
import subprocess
import sys
import tempfile
import unittest

import case_dirs
import qel_profiling as qp


@contextlib.contextmanager
def captured_stdout():
    """Captures what the library writes to file descriptor 1 into captured.text."""

    class Captured:
        text = ""

    captured = Captured()
    saved = os.dup(1)
    with tempfile.TemporaryFile() as sink:
        os.dup2(sink.fileno(), 1)
        try:
            yield captured
        finally:
            os.dup2(saved, 1)
            os.close(saved)
            sink.seek(0)
            captured.text = sink.read().decode()


class ModuleTest(unittest.TestCase):
    def setUp(self):
        # Quiet and without stack traces, so that texts compare exactly; the library reads both
        # variables at the time of each message.
        for key, value in case_dirs.quiet_env().items():
            if os.environ.get(key) != value:
                os.environ[key] = value
        for key in ("QEL_SIM_TRACE", "QEL_SIM_FAIL"):
            os.environ.pop(key, None)

    def open_case(self, name):
        case = case_dirs.CaseCopy(name)
        self.addCleanup(case.close)
        return case

    def assert_case_produced_expected(self, case, printed_text):
        for relative, expected in case.expected_outputs().items():
            with self.subTest(output=relative):
                self.assertEqual(expected, case.path(relative).read_bytes())
        self.assertEqual(case.expected_printf(), printed_text)
        if case.prints():
            self.assertEqual(case.expected_printf(), case.path(case.printf_file()).read_text())
            self.assertFalse(case.path(f"{case.name}_workspace.data").exists())

    def test_run_kernel_runs_each_runner_case(self):
        for name in case_dirs.RUNNER_CASES:
            with self.subTest(case=name):
                case = self.open_case(name)
                with captured_stdout() as out:
                    qp.run_kernel(name, directory=case.root)
                self.assert_case_produced_expected(case, out.text)

    def test_run_case_stages_each_case(self):
        for name in case_dirs.ALL_CASES:
            with self.subTest(case=name):
                case = self.open_case(name)
                with captured_stdout() as out:
                    outputs = qp.run_case(name, directory=case.root, enable_l2=(name == "sync"))
                self.assertEqual(list(case.expected_outputs().values()), outputs)
                self.assert_case_produced_expected(case, out.text)

    def test_stage_and_run_then_print_analysis(self):
        case = self.open_case("add")
        staging = qp.Staging(
            bin_path="./kernel_meta/add",
            tensors=[(qp.TYPE_TENSOR, case.path("kernel_meta/x.bin").read_bytes()),
                     (qp.TYPE_TENSOR, case.path("kernel_meta/y.bin").read_bytes())],
            output_sizes=[512], output_need_init=[True], dump_print=True, print_index=0)
        outputs = qp.stage_and_run(staging, directory=case.root)
        self.assertEqual([case.expected_outputs()["output/z.bin"]], outputs)
        self.assertTrue(case.path("add_workspace.data").exists())
        with captured_stdout() as out:
            qp.print_analysis("add", printf_dir="null", to_screen=True, directory=case.root)
        self.assertEqual(case.expected_printf(), out.text)
        self.assertFalse(case.path("add_workspace.data").exists())

    def test_failure_raises_the_full_fatal_text_and_the_next_run_succeeds(self):
        case = self.open_case("add")
        case.remove("kernel_meta/add.json")
        with self.assertRaises(qp.QelError) as raised:
            qp.run_kernel("add", directory=case.root)
        self.assertEqual(case_dirs.fatal("layer", "json file does not exist: ./kernel_meta/add.json"),
                         case_dirs.normalize_fatal(raised.exception.text))
        # str() is the one line of the failure; the date, position and stack are in the text only.
        self.assertEqual("json file does not exist: ./kernel_meta/add.json", str(raised.exception))

        good = self.open_case("add")
        with captured_stdout() as out:
            qp.run_kernel("add", directory=good.root)
        self.assert_case_produced_expected(good, out.text)

    def test_fatal_text_carries_the_stack_trace(self):
        os.environ.pop("DMLC_LOG_STACK_TRACE_DEPTH")
        case = self.open_case("add")
        case.truncate("kernel_meta/x.bin", 4)
        with self.assertRaises(qp.QelError) as raised:
            qp.run_kernel("add", directory=case.root)
        head, _, rest = case_dirs.normalize_fatal(raised.exception.text).partition("\n")
        self.assertEqual("[DATE] run_model:LINE: Parse .cfg error! Input file read failed: ./kernel_meta/x.bin",
                         head)
        self.assertTrue(rest.startswith("Stack trace:\n  [bt] (0) "), rest)

    def test_staging_a_missing_case_raises(self):
        case = self.open_case("add")
        with self.assertRaises(qp.QelError) as raised:
            qp.stage_and_run(qp.Staging(bin_path="./kernel_meta/nothing", output_sizes=[4]), directory=case.root)
        self.assertEqual(case_dirs.fatal("layer", "json file does not exist: ./kernel_meta/nothing.json"),
                         case_dirs.normalize_fatal(raised.exception.text))

    def test_print_analysis_without_a_dump_raises(self):
        case = self.open_case("add")
        with self.assertRaises(qp.QelError) as raised:
            qp.print_analysis("add", printf_dir="null", directory=case.root)
        self.assertEqual(
            case_dirs.fatal("analysis_printf_data",
                            "Check failed: ifs.is_open(): file open failed:add_workspace.data"),
            case_dirs.normalize_fatal(raised.exception.text))

    def test_the_working_directory_comes_back_after_a_run_and_after_a_failure(self):
        start = os.getcwd()
        good = self.open_case("add")
        with captured_stdout():
            qp.run_kernel("add", directory=good.root)
        self.assertEqual(start, os.getcwd())
        broken = self.open_case("add")
        broken.remove("kernel_meta/add.o")
        with self.assertRaises(qp.QelError):
            qp.run_kernel("add", directory=broken.root)
        self.assertEqual(start, os.getcwd())
        with self.assertRaises(qp.QelError):
            qp.stage_and_run(qp.Staging(bin_path="./kernel_meta/nothing"), directory=broken.root)
        self.assertEqual(start, os.getcwd())
        with self.assertRaises(qp.QelCaseError):
            qp.run_case("nothing", directory=broken.root)
        self.assertEqual(start, os.getcwd())

    def write_cfg(self, case, text):
        case.path(f"kernel_meta/{case.name}.cfg").write_text(text)

    def test_run_case_refuses_a_list_shorter_than_its_num(self):
        # run_kernel refuses these files too; reading them as JSON must not run fewer inputs.
        for short in ('"size": [512]', '"data": ["./kernel_meta/x.bin"]', '"dtype": []'):
            with self.subTest(list=short):
                case = self.open_case("add")
                cfg = case.path("kernel_meta/add.cfg").read_text()
                key = short.split(":")[0]
                start = cfg.index(key)
                self.write_cfg(case, cfg[:start] + short + cfg[cfg.index("]", start) + 1:])
                with self.assertRaises(ValueError):
                    qp.run_case("add", directory=case.root)
                self.assertFalse(case.path("output/z.bin").exists())
                kernel = case.run_kernel()
                self.assertEqual(1, kernel.returncode)
                self.assertIn("Parse .cfg error!", kernel.stderr)

    def test_run_case_refuses_a_case_without_its_lists_or_sections(self):
        case = self.open_case("add")
        for text in ('{"inputs": {"num": 2}, "outputs": {"num": 1, "size": [512], "data": ["./output/z.bin"]}}',
                     '{"inputs": {"num": 0}}',
                     '{"outputs": {"num": 0, "size": [], "data": []}}',
                     '[]'):
            with self.subTest(cfg=text):
                self.write_cfg(case, text)
                with self.assertRaises(ValueError):
                    qp.run_case("add", directory=case.root)

    def test_load_case_reads_a_switch_as_the_library_does(self):
        case = self.open_case("add")
        cfg = case.path("kernel_meta/add.cfg").read_text()
        self.write_cfg(case, cfg.replace('"need_dump_print_wksp": true', '"need_dump_print_wksp": "true"'))
        with contextlib.chdir(case.root):
            self.assertTrue(qp.load_case("add").staging.dump_print)
        self.write_cfg(case, cfg.replace('"need_dump_print_wksp": true', '"need_dump_print_wksp": "True"'))
        with contextlib.chdir(case.root):
            self.assertFalse(qp.load_case("add").staging.dump_print)

    def test_text_printed_before_a_call_comes_out_before_the_library_text(self):
        case = self.open_case("add")
        env = case_dirs.quiet_env()
        env.pop("PYTHONUNBUFFERED", None)
        with tempfile.TemporaryFile() as sink:
            subprocess.run([sys.executable, "-B", "-c",
                            "import qel_profiling as qp, sys\n"
                            "print('before')\n"
                            f"qp.run_kernel('add', directory={str(case.root)!r})\n"
                            "print('after')\n"],
                           stdout=sink, env=env, check=True)
            sink.seek(0)
            text = sink.read().decode()
        self.assertEqual("before\n" + case.expected_printf() + "after\n", text)

    def test_find_library_prefers_the_environment(self):
        self.assertEqual(os.environ["QEL_PROFILING_LIBRARY"], qp.find_library())


if __name__ == "__main__":
    unittest.main()
