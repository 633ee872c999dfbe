"""Runs the contract table (contract_table.py): for each row a case folder with the row's kernel
object, descriptor and a .cfg written as json.dumps(indent=2) writes it, then `qel check --strict`
and `run_kernel` in it.

Environment (set by CTest): QEL_PROGRAM, QEL_RUN_KERNEL, QEL_CONTRACT_KERNELS (the build folder of
the kernels) and QEL_TEST_EMULATOR (a cross build's emulator, words joined with "|").
"""

import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import contract_table  # noqa: E402


def emulator():
    words = os.environ.get("QEL_TEST_EMULATOR", "")
    return words.split("|") if words else []


def write_case(root, name, case):
    """The case's files under root; returns the .cfg text."""
    meta = root / "kernel_meta"
    data = []
    for k, (kind, dtype, size, value) in enumerate(case["inputs"]):
        if isinstance(value, bytes):
            (meta / f"in{k}.bin").write_bytes(value)
            data.append(f"./kernel_meta/in{k}.bin")
        else:
            data.append(json.loads(value))
    (root / "output").mkdir(exist_ok=True)
    inputs = case["inputs"]
    cfg = {
        "inputs": {"num": len(inputs), "type": [i[0] for i in inputs], "dtype": [i[1] for i in inputs],
                   "size": [i[2] for i in inputs], "data": data},
        "outputs": {"num": len(case["outputs"]), "size": case["outputs"],
                    "data": [f"./output/out{j}.bin" for j in range(len(case["outputs"]))]},
        "output_need_init_list": [1] * len(case["outputs"]),
    }
    text = json.dumps(cfg, indent=2) + "\n"
    (meta / f"{name}.cfg").write_text(text)
    return text


def list_lines(text):
    """{"dtype:K": line, ...} for the items of the inputs' type/dtype/size lists and the outputs' sizes."""
    lines = text.splitlines()
    found = {}
    for key, list_key, section in (("type", "type", "inputs"), ("dtype", "dtype", "inputs"),
                                   ("size", "size", "inputs"), ("out", "size", "outputs")):
        start = lines.index(f'  "{section}": {{')
        header = next(i for i in range(start, len(lines)) if lines[i].strip() == f'"{list_key}": [')
        k = 0
        while not lines[header + 1 + k].strip().startswith("]"):
            found[f"{key}:{k}"] = header + 2 + k
            k += 1
    return found


class ContractTable(unittest.TestCase):
    def run_row(self, row):
        source = pathlib.Path(os.environ["QEL_CONTRACT_KERNELS"]) / row["kernel"] / "kernel_meta"
        root = pathlib.Path(tempfile.mkdtemp(prefix="qel-contract-"))
        self.addCleanup(shutil.rmtree, root, True)
        shutil.copytree(source, root / "kernel_meta")
        name = next(p.stem for p in (root / "kernel_meta").glob("*.json"))
        text = write_case(root, name, row["case"])
        lines = list_lines(text)

        def run(program, args):
            return subprocess.run(emulator() + [program] + args, cwd=root, capture_output=True, text=True,
                                  errors="replace", timeout=120)

        check = run(os.environ["QEL_PROGRAM"], ["check", "--strict", name])
        shown = f"--- cfg\n{text}--- qel check\n{check.stdout}{check.stderr}"
        status, patterns = row["check"]
        self.assertEqual(status, check.returncode, shown)
        for pattern in patterns:
            pattern = re.sub(r"\{(\w+:\d+)\}", lambda m: str(lines[m.group(1)]), pattern)
            self.assertRegex(check.stdout, re.compile(pattern, re.MULTILINE), shown)

        kernel = run(os.environ["QEL_RUN_KERNEL"], [name])
        shown = f"--- run_kernel\n{kernel.stdout}{kernel.stderr}"
        status, patterns = row["run"]
        self.assertEqual(status, kernel.returncode, shown)
        for pattern in patterns:
            self.assertRegex(kernel.stderr, re.compile(pattern, re.MULTILINE), shown)
        if "output" in row:
            self.assertEqual(row["output"], (root / "output" / "out0.bin").read_bytes())

    def test_table(self):
        for row in contract_table.CASES:
            with self.subTest(row=row["name"]):
                self.run_row(row)


if __name__ == "__main__":
    unittest.main()
