"""A debugger stops inside a kernel: the `add` example under gdb -batch with its kernel loaded into
the host (QEL_SIM_ISOLATE=0), a breakpoint at the kernel's function, and the backtrace naming the
kernel's first line; and the documented one-liner `qel run add --debug` stops there too.

Environment (set by CTest): QEL_EXAMPLES_DIR, QEL_RUN_KERNEL, QEL_PROGRAM (qel), QEL_ADD_SOURCE (the
kernel's source), QEL_GDB (gdb).
"""

import os
import re
import subprocess
import unittest

import case_dirs


def kernel_lines(source: str) -> str:
    """The lines gdb may stop at, as a regular expression: the first statement of the kernel `add`,
    or, in an unoptimised build with AddressSanitizer (whose checks make up the prologue), the line
    of its signature."""
    with open(source) as file:
        lines = file.read().splitlines()
    head = next(i for i, line in enumerate(lines) if line.startswith("QEL_KERNEL void add("))
    body = next(i for i in range(head + 1, len(lines)) if lines[i].strip() not in ("", "{")) + 1
    return f"(?:{head + 1}|{body})"


class Debugger(unittest.TestCase):
    def setUp(self):
        self.case = case_dirs.CaseCopy("add")
        self.addCleanup(self.case.close)
        self.line = kernel_lines(os.environ["QEL_ADD_SOURCE"])

    def gdb(self, args, commands, **extra):
        env = case_dirs.quiet_env(**extra)
        env.pop("QEL_SIM_TIMEOUT", None)
        words = [os.environ["QEL_GDB"], "-q", "-batch", "-ex", "set breakpoint pending on"]
        for command in commands:
            words += ["-ex", command]
        return subprocess.run(words + ["--args"] + args, cwd=self.case.root, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=300)

    def test_gdb_stops_at_a_breakpoint_in_the_kernel_with_its_source_line(self):
        result = self.gdb([os.environ["QEL_RUN_KERNEL"], "add"], ["break -qualified add", "run", "bt"],
                          QEL_SIM_ISOLATE="0")
        self.assertRegex(result.stdout, r"hit Breakpoint 1(\.1)?, add \(x=", result.stdout + result.stderr)
        # The innermost frame is the kernel, at its first line, in its source.
        self.assertRegex(result.stdout, rf"(?m)^#0 +add \(.*\) at .*/add\.cpp:{self.line}$",
                         result.stdout + result.stderr)

    def test_qel_run_debug_stops_at_the_kernels_first_line(self):
        # gdb reads its commands from standard input once stopped; at its end it quits.
        env = case_dirs.quiet_env()
        env.pop("QEL_SIM_TIMEOUT", None)
        env["PATH"] = os.path.dirname(os.environ["QEL_GDB"]) + os.pathsep + env.get("PATH", "")
        result = subprocess.run([os.environ["QEL_PROGRAM"], "run", "add", "--debug"], cwd=self.case.root, env=env,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
        self.assertRegex(result.stdout, rf"(?s)hit Breakpoint 1, add \(x=.*?\)\s+at \S*/add\.cpp:({self.line})\n\1\t",
                         result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
