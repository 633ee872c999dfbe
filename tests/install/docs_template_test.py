"""The kernel project of docs/examples.md ("Your own kernel") as a user builds it: its C++ and CMake
blocks written out as they stand, the case files its text describes, and its shell block run with
{prefix} an installed tree. `qel run` passes it with its default device checks, every block's Printf
text is there, and so it is with a four-argument Printf added, so the template cannot drift into
one whose print workspace or slot is too small for what it prints.

Environment (set by CTest): QEL_BUILD_DIR (the build tree to install), QEL_SOURCE_DIR (the project's
source tree), QEL_WORK_DIR, QEL_CXX_COMPILER, QEL_SANITIZE (ON when the build is instrumented, so
must be the kernel).
"""

import os
import pathlib
import re
import shutil
import struct
import subprocess
import unittest

SOURCE_DIR = pathlib.Path(os.environ["QEL_SOURCE_DIR"])
WORK_DIR = pathlib.Path(os.environ["QEL_WORK_DIR"])
DOCUMENT = SOURCE_DIR / "docs" / "examples.md"

# What the text says of scale.cfg: laid out like examples/add/add.cfg, one float32 tensor input of
# 32 bytes, one output of 32 bytes, the print workspace dumped.
SCALE_CFG = """{
  "inputs": {
    "num": 1,
    "type": [
      0
    ],
    "dtype": [
      9
    ],
    "size": [
      32
    ],
    "data": [
      "./kernel_meta/in.bin"
    ]
  },
  "outputs": {
    "num": 1,
    "size": [
      32
    ],
    "data": [
      "./output/out.bin"
    ]
  },
  "output_need_init_list": [
    1
  ],
  "need_dump_print_wksp": true,
  "print_wksp_index": 0
}
"""

FOUR_ARGUMENTS = 'qel_sim::Printf("%d: %f -> %f of %d\\n", i, in[i], out[i], qel_sim::BlockNum());'


def fenced(text, language, holding):
    found = [m.group(1) for m in re.finditer(rf"^```{language}\n(.*?)^```", text, re.DOTALL | re.MULTILINE)
             if holding in m.group(1)]
    if len(found) != 1:
        raise AssertionError(f"{DOCUMENT}: {len(found)} ```{language} blocks hold {holding!r}, not one")
    return found[0]


def run(command, cwd, env=None, shell=False):
    done = subprocess.run(command, cwd=cwd, env=env, shell=shell, capture_output=True, text=True, timeout=600,
                          executable="/bin/bash" if shell else None)
    return done


class DocsTemplate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORK_DIR, ignore_errors=True)
        WORK_DIR.mkdir(parents=True)
        cls.prefix = WORK_DIR / "prefix"
        done = run(["cmake", "--install", os.environ["QEL_BUILD_DIR"], "--prefix", str(cls.prefix)], WORK_DIR)
        assert done.returncode == 0, done.stdout + done.stderr
        cls.text = DOCUMENT.read_text()

    def project(self, name, edit=lambda source: source):
        """The documents' project in WORK_DIR/name, built and run by its shell block."""
        folder = WORK_DIR / name
        folder.mkdir()
        source = fenced(self.text, "cpp", "QEL_KERNEL void scale(")
        (folder / "scale.cpp").write_text(edit(source))
        (folder / "CMakeLists.txt").write_text(fenced(self.text, "cmake", "project(scale"))
        (folder / "scale.cfg").write_text(SCALE_CFG)
        expect = re.search(r"`scale\.expect\.json`,\s*`(\{.*?\})`", self.text, re.DOTALL)
        self.assertIsNotNone(expect, "the text no longer gives scale.expect.json")
        (folder / "scale.expect.json").write_text(expect.group(1).replace("\n", " ") + "\n")
        shell = fenced(self.text, "sh", "cmake -S . -B build").replace("{prefix}", str(self.prefix))
        env = dict(os.environ, CXX=os.environ["QEL_CXX_COMPILER"])
        for key in ("QEL_SIM_CHECK", "QEL_SIM_TIMEOUT", "QEL_SIM_SCHEDULE", "CMAKE_PREFIX_PATH"):
            env.pop(key, None)
        if os.environ.get("QEL_SANITIZE") == "ON":
            env["CXXFLAGS"] = "-fsanitize=address,undefined"
        done = run("set -eo pipefail\n" + shell, folder, env=env, shell=True)
        self.assertEqual(0, done.returncode, shell + "\n" + done.stdout + done.stderr)
        return done

    def expect_a_clean_run(self, done):
        self.assertRegex(done.stdout, r"qel run: scale ok in [0-9.]+ s\n")
        self.assertNotRegex(done.stderr, r"(?i)warning|discard|trap|fail")
        self.assertNotRegex(done.stdout, r"(?i)warning|discard|trap")
        for block in range(8):
            self.assertIn(f"block {block} of 8\n", done.stdout)

    def test_the_documents_kernel_project_builds_and_passes_qel_run(self):
        done = self.project("as-written")
        self.expect_a_clean_run(done)
        self.assertEqual(struct.pack("<8f", *range(0, 16, 2)),
                         (WORK_DIR / "as-written" / "build" / "scale" / "output" / "out.bin").read_bytes())

    def test_its_print_workspace_holds_a_four_argument_printf_too(self):
        def add_printf(source):
            last = 'qel_sim::Printf("block %d of %d\\n", i, qel_sim::BlockNum());'
            self.assertIn(last, source)
            return source.replace(last, last + "\n    " + FOUR_ARGUMENTS)
        done = self.project("four-arguments", add_printf)
        self.expect_a_clean_run(done)
        for block in range(8):
            self.assertIn(f"{block}: {float(block):f} -> {2.0 * block:f} of 8\n", done.stdout)


if __name__ == "__main__":
    unittest.main()
