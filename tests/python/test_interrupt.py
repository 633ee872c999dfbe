"""Ctrl-C during a run from Python: the running launch is cancelled, KeyboardInterrupt reaches the
program once the library has cleaned up, and the next run in the same process works."""

import os
import pathlib
import signal
import subprocess
import sys

import pytest

import case_dirs
import qel_profiling as qp

PROGRAM = """
import os, signal, sys, threading
import qel_profiling as qp

spin = qp.Case("spin", kernel=qp.Kernel.from_directory(sys.argv[1], "spin"))
spin.add_output(size=16, init=True)
# Ctrl-C, as the terminal sends it, once the run is under way (or earlier: either way it must end).
threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    qp.run(spin)
except KeyboardInterrupt:
    print("interrupted")
add = qp.Case("add", kernel=qp.Kernel.from_directory(sys.argv[2], "add"), dump_print=True)
add.add_input(open(sys.argv[2] + "/x.bin", "rb").read())
add.add_input(open(sys.argv[2] + "/y.bin", "rb").read())
add.add_output("float32", (128,), init=True)
sys.stdout.write(qp.run(add).printf)
"""


def test_ctrl_c_cancels_the_running_launch_and_the_next_run_works(tmp_path):
    if not hasattr(qp._library()._dll, "qelSimCancel"):
        pytest.skip("this device runtime cannot cancel a launch (no qelSimCancel)")
    env = case_dirs.quiet_env(QEL_SIM_TIMEOUT="120")
    done = subprocess.run([sys.executable, "-c", PROGRAM, os.environ["QEL_SPIN_KERNEL_META"],
                           str(case_dirs.examples_dir() / "add" / "kernel_meta")],
                          env=env, capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    expected = (case_dirs.examples_dir() / "add" / "expected" / "add.txt").read_text()
    assert done.stdout == "interrupted\n" + expected
