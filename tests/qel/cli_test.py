"""Runs the table of qel cases (cli_table.py): each in a private folder, through the emulator of a
cross build, checking exit status and output patterns. Cases marked same_reading (and every
example) also show that when qel check finds nothing wrong, run_kernel reads the configuration
exactly as its JSON says: the tensor input sizes it copies to the device, the scalar slots of the
argument block it launches with (packed here from the JSON values, as examples/make_case_data.py
packs them) and the output buffers it allocates, all taken from the simulated device's trace.

Environment (set by CTest): QEL_PROGRAM, QEL_RUN_KERNEL, QEL_EXAMPLES_DIR, QEL_EXAMPLES_SOURCE,
QEL_TEST_KERNELS, QEL_TEST_EMULATOR (words separated by "|", empty for a native build).
"""

import importlib.util
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cli_table  # noqa: E402

# sync needs L2 mode, which run_kernel (and so qel run) cannot set: the table checks that qel check
# says so.
EXAMPLES = ("add", "scalars", "addr")
OUTPUT_SLACK = 32  # bytes the launch layer allocates behind every output


def emulator():
    words = os.environ.get("QEL_TEST_EMULATOR", "")
    return words.split("|") if words else []


def make_case_data():
    """examples/make_case_data.py as a module, for its packing of scalar argument slots."""
    path = pathlib.Path(os.environ["QEL_EXAMPLES_SOURCE"]) / "make_case_data.py"
    spec = importlib.util.spec_from_file_location("make_case_data", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def environment(extra=None):
    env = dict(os.environ)
    for key in ("QEL_SIM_TRACE", "QEL_SIM_FAIL", "QEL_SIM_CHECK"):
        env.pop(key, None)
    env["QUORIX_GLOBAL_LOG_LEVEL"] = "3"
    env.update(extra or {})
    return env


class Folder:
    """A private working folder: a copy of a built example case without outputs, or empty."""

    def __init__(self, base):
        self._tmp = tempfile.TemporaryDirectory(prefix="qel_cli_")
        self.root = pathlib.Path(self._tmp.name) / "case"
        if base is None:
            self.root.mkdir()
        else:
            shutil.copytree(pathlib.Path(os.environ["QEL_EXAMPLES_DIR"]) / base, self.root,
                            ignore=shutil.ignore_patterns("*_printf.data", "*_workspace.data"))
            for leftover in (self.root / "output").iterdir():
                leftover.unlink()

    def close(self):
        self._tmp.cleanup()

    def apply(self, files):
        for relative, content in files.items():
            path = self.root / relative
            if content is None:
                path.unlink()
            elif isinstance(content, str):
                path.write_text(content)
            elif isinstance(content, bytes):
                path.write_bytes(content)
            elif content[0] == "copy":
                shutil.copyfile(pathlib.Path(os.environ["QEL_TEST_KERNELS"]) / content[1], path)
            elif content[0] == "patch":
                data = bytearray(path.read_bytes())
                for offset, byte in content[1]:
                    data[offset] = byte
                path.write_bytes(bytes(data))
            elif content[0] == "fifo":
                if path.exists():
                    path.unlink()
                os.mkfifo(path)
            elif content[0] == "symlink":
                if path.is_symlink() or path.exists():
                    path.unlink()
                os.symlink(content[1], path)
            elif content[0] == "sparse":
                with open(path, "wb") as sparse:
                    sparse.truncate(content[1])
            elif content[0] == "replace":
                text = path.read_text()
                for old, new in content[1]:
                    assert old in text, f"{relative} does not hold {old!r}"
                    text = text.replace(old, new, 1)
                path.write_text(text)
            elif content[0] == "elf":
                header = bytearray(content[1])
                if content[2]:
                    # The machine of the object this build made, so only the type is wrong.
                    header[18:20] = path.read_bytes()[18:20]
                path.write_bytes(bytes(header))
            else:
                raise ValueError(content)

    def run(self, program, args, env=None, timeout=120):
        return subprocess.run(emulator() + [program] + list(args), cwd=self.root, env=environment(env),
                              capture_output=True, text=True, errors="replace", timeout=timeout)


class SameReading:
    """What run_kernel staged, from the simulated device's trace, against the configuration's JSON."""

    def __init__(self, test, folder, name):
        self.test, self.folder, self.name = test, folder, name
        self.cfg = json.loads((folder.root / "kernel_meta" / f"{name}.cfg").read_text())

    def trace(self):
        trace_path = self.folder.root / "trace.txt"
        self.folder.run(os.environ["QEL_RUN_KERNEL"], [self.name], env={"QEL_SIM_TRACE": str(trace_path)})
        return trace_path.read_text().splitlines()

    def check(self):
        lines = self.trace()
        launch = [line for line in lines if line.startswith("rtKernelLaunch ")]
        self.test.assertEqual(1, len(launch), "\n".join(lines))
        before_launch = lines[:lines.index(launch[0])]
        inputs, outputs = self.cfg["inputs"], self.cfg["outputs"]
        kinds = inputs["type"]

        # Plain tensors (kind 0) are copied to the device one by one, in order, at their sizes.
        if all(kind in (0, 1) for kind in kinds):
            copies = [int(re.search(r" count=(\d+)", line).group(1)) for line in before_launch
                      if line.startswith("rtMemcpy ") and "kind=h2d" in line]
            want = [size for kind, size in zip(kinds, inputs["size"]) if kind == 0]
            self.test.assertEqual(want, copies, "tensor input sizes")

        # Each output gets a device buffer of its size and the slack behind it.
        malloc_sizes = [int(re.search(r" size=(\d+)", line).group(1)) for line in before_launch
                        if line.startswith("rtMalloc ")]
        for size in outputs["size"]:
            self.test.assertIn(size + OUTPUT_SLACK, malloc_sizes, "output buffer sizes")

        # The input scalars' slots of the argument block, as the JSON values pack.
        args = re.search(r" args=(\S+)", launch[0]).group(1).split(",")
        scalars = [(dtype, value) for kind, dtype, value in zip(kinds, inputs["dtype"], inputs["data"]) if kind == 1]
        if scalars:
            packed = make_case_data().pack_scalar_slots(
                [(dtype, float(value) if dtype >= 8 else int(value)) for dtype, value in scalars])
            want = [bytes(slot).hex() for slot in packed]
            got = [arg for arg in args if re.fullmatch(r"[0-9a-f]{16}", arg)][:len(want)]
            self.test.assertEqual(want, got, "scalar argument slots")


class QelTable(unittest.TestCase):
    def check_case(self, case):
        folder = Folder(case["base"])
        self.addCleanup(folder.close)
        folder.apply(case.get("files", {}))
        timeout = case.get("timeout", 120)
        try:
            result = folder.run(os.environ["QEL_PROGRAM"], case["args"], case.get("env"), timeout)
        except subprocess.TimeoutExpired:
            self.fail(f"args {case['args']}: qel did not end within {timeout} s (waiting on a file?)")
        shown = f"args {case['args']}\n--- stdout\n{result.stdout}--- stderr\n{result.stderr}"
        self.assertEqual(case["exit"], result.returncode, shown)
        for pattern in case.get("stdout", []):
            self.assertRegex(result.stdout, re.compile(pattern, re.MULTILINE), shown)
        for pattern in case.get("stderr", []):
            self.assertRegex(result.stderr, re.compile(pattern, re.MULTILINE), shown)
        for pattern in case.get("absent", []):
            self.assertNotRegex(result.stdout + result.stderr, re.compile(pattern, re.MULTILINE), shown)
        if case.get("same_reading"):
            check = folder.run(os.environ["QEL_PROGRAM"], ["check", case["base"]])
            self.assertEqual(0, check.returncode, check.stdout)
            self.assertNotIn("error:", check.stdout)
            SameReading(self, folder, case["base"]).check()

    def test_table(self):
        names = [case["name"] for case in cli_table.CASES]
        self.assertEqual(len(names), len(set(names)), "case names are unique")
        for case in cli_table.CASES:
            with self.subTest(case=case["name"]):
                self.check_case(case)

    def test_every_example_checks_silently_runs_and_reads_as_its_json_says(self):
        for name in EXAMPLES:
            with self.subTest(example=name):
                folder = Folder(name)
                self.addCleanup(folder.close)
                check = folder.run(os.environ["QEL_PROGRAM"], ["check", name])
                self.assertEqual((0, "", ""), (check.returncode, check.stdout, check.stderr))
                run = folder.run(os.environ["QEL_PROGRAM"], ["run", name])
                self.assertEqual(0, run.returncode, run.stdout + run.stderr)
                self.assertRegex(run.stdout, r"expect output 0 .*: ok")
                SameReading(self, folder, name).check()

    def test_npy_export_loads_in_numpy(self):
        numpy_python = shutil.which("python3", path="/usr/bin")
        probe = subprocess.run([numpy_python or sys.executable, "-c", "import numpy"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no Python with numpy")
        folder = Folder(None)
        self.addCleanup(folder.close)
        folder.apply({"v.bin": cli_table.f16(0x3C00, 0x7E00, 0xC000, 0x0001, 0x7BFF, 0x8000)})
        for shape, want in ((None, "(6,)"), ("2,3", "(2, 3)")):
            args = ["show", "v.bin", "--dtype", "float16", "--npy", "v.npy"] + (["--shape", shape] if shape else [])
            result = folder.run(os.environ["QEL_PROGRAM"], args)
            self.assertEqual(0, result.returncode, result.stderr)
            loaded = subprocess.run(
                [numpy_python, "-c", "import numpy as np; a = np.load('v.npy'); "
                 "print(a.dtype, a.shape, a.ravel().tolist())"],
                cwd=folder.root, capture_output=True, text=True)
            self.assertEqual(f"float16 {want} [1.0, nan, -2.0, 5.960464477539063e-08, 65504.0, -0.0]\n",
                             loaded.stdout, loaded.stderr)


if __name__ == "__main__":
    unittest.main()
