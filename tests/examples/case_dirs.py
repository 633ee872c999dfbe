"""Helpers shared by the example tests: private copies of built example cases, running a case, and
the comparisons that make a fault visible.

Configuration comes from the environment that CTest sets:
  QEL_EXAMPLES_DIR   the build folder of the examples (one subfolder per case)
  QEL_RUN_KERNEL     the run_kernel program
  QEL_RUN_SYNC       the run_sync program
  QEL_TEST_EMULATOR  what runs those programs on this machine when they are built for another one,
                     its words separated by "|"; empty or unset for a native build
"""

import os
import pathlib
import re
import shutil
import subprocess
import tempfile

BANNER = ("run_kernel: start.\n"
          "Make sure [ ./kernel_meta/ ] exist, and contains .o .json .cfg files.\n"
          "Set the environment path [ export QUORIX_GLOBAL_LOG_LEVEL=0 ] to print LOG.\n"
          "\n")

# The cases that run_kernel can run; `sync` needs L2 mode, which only the staging interface reaches.
RUNNER_CASES = ("add", "scalars", "addr")
ALL_CASES = RUNNER_CASES + ("sync",)

# The head of a fatal text: "[date] file:line: ". Dates and line numbers change; the file does not.
_FATAL_HEAD = re.compile(r"^\[\d{4}-\d{2}-\d{2}-\d{2}:\d{2}:\d{2}\] ([a-z_]+):\d+: ", re.MULTILINE)


def examples_dir() -> pathlib.Path:
    return pathlib.Path(os.environ["QEL_EXAMPLES_DIR"])


def emulator() -> list:
    """The words that go in front of a program of the build to run it here; none for a native build."""
    words = os.environ.get("QEL_TEST_EMULATOR", "")
    return words.split("|") if words else []


def quiet_env(**extra) -> dict:
    """The environment of a run whose output is compared exactly: no log lines, no stack trace,
    no simulator trace or injected failures from the caller's shell."""
    env = dict(os.environ)
    for key in ("QEL_SIM_TRACE", "QEL_SIM_FAIL"):
        env.pop(key, None)
    env["QUORIX_GLOBAL_LOG_LEVEL"] = "3"
    env["DMLC_LOG_STACK_TRACE_DEPTH"] = "0"
    env.update(extra)
    return env


def normalize_fatal(text: str) -> str:
    """`text` with the date and line number of every fatal head replaced by DATE and LINE."""
    return _FATAL_HEAD.sub(lambda m: f"[DATE] {m.group(1)}:LINE: ", text)


def fatal(source: str, message: str) -> str:
    """The whole normalized fatal text of `message` raised in `source`, without a stack trace."""
    return f"[DATE] {source}:LINE: {message}\n\n"


class CaseCopy:
    """A private copy of one built example case in a temporary folder, without any outputs."""

    def __init__(self, name: str):
        self.name = name
        self._tmp = tempfile.TemporaryDirectory(prefix=f"qel_{name}_")
        self.root = pathlib.Path(self._tmp.name) / name
        shutil.copytree(examples_dir() / name, self.root, symlinks=False,
                        ignore=shutil.ignore_patterns(f"{name}_printf.data", "*_workspace.data"))
        for leftover in (self.root / "output").iterdir():
            leftover.unlink()
        self.expected = self.root / "expected"

    def close(self):
        self._tmp.cleanup()

    # -- what the case is expected to produce -----------------------------------------------------
    def expected_outputs(self) -> dict:
        """output file (relative to the case folder) -> expected bytes."""
        return {f"output/{p.name}": p.read_bytes()
                for p in sorted(self.expected.iterdir()) if p.suffix != ".txt"}

    def expected_printf(self) -> str:
        path = self.expected / f"{self.name}.txt"
        return path.read_text() if path.exists() else ""

    def prints(self) -> bool:
        return (self.expected / f"{self.name}.txt").exists()

    def printf_file(self) -> str:
        """The printf text file that the case runner's default printf_file_path leads to."""
        return f"kernel_meta/{self.name}_printf.data/{self.name}.txt"

    # -- breaking it -----------------------------------------------------------------------------
    def path(self, relative: str) -> pathlib.Path:
        return self.root / relative

    def remove(self, relative: str):
        target = self.path(relative)
        if target.is_dir():
            shutil.rmtree(target)
        else:
            target.unlink()

    def truncate(self, relative: str, drop: int):
        data = self.path(relative).read_bytes()
        self.path(relative).write_bytes(data[:len(data) - drop])

    def set_descriptor_value(self, key: str, value: str):
        """Replaces the value of `key` in the kernel descriptor; `value` is written as it is."""
        descriptor = self.path(f"kernel_meta/{self.name}.json")
        text, count = re.subn(rf'("{key}"\s*:\s*)("[^"]*"|[0-9]+)', lambda m: m.group(1) + value,
                              descriptor.read_text(), count=1)
        if count != 1:
            raise AssertionError(f"{descriptor} has no key {key}")
        descriptor.write_text(text)

    # -- running it ------------------------------------------------------------------------------
    def files(self) -> set:
        return {str(p.relative_to(self.root)) for p in self.root.rglob("*") if p.is_file()}

    def run(self, program, *args, env=None) -> subprocess.CompletedProcess:
        """Runs `program`, a program of the build, in the case folder."""
        return subprocess.run(emulator() + [program, *args], cwd=self.root, env=env or quiet_env(),
                              capture_output=True, text=True)

    def run_kernel(self, env=None) -> subprocess.CompletedProcess:
        return self.run(os.environ["QEL_RUN_KERNEL"], self.name, env=env)
