"""The module as a user installs it: `pip install --no-build-isolation python/` into a fresh virtual
environment, offline, then a case run from that environment's interpreter. The environment sees the
system's packages (Debian's setuptools and wheel build the module without an index); the program
hides numpy from itself, so inputs go in and outputs come back as bytes, as on a machine without
numpy."""

import os
import pathlib
import subprocess
import sys

import case_dirs

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]

PROGRAM = """
import sys
sys.modules["numpy"] = None  # import numpy now fails, as without numpy
import qel_profiling as qp
assert qp._np is None, "the environment was to be without numpy"
assert qp.__file__.startswith(sys.prefix), qp.__file__
root = sys.argv[1]
case = qp.Case("add", kernel=qp.Kernel.from_directory(root + "/kernel_meta", "add"), dump_print=True)
case.add_input(open(root + "/kernel_meta/x.bin", "rb").read())
case.add_input(open(root + "/kernel_meta/y.bin", "rb").read())
case.add_output("float32", (128,), init=True)
result = qp.run(case)
assert isinstance(result.outputs[0], bytes)
assert result.outputs[0] == open(root + "/expected/z.bin", "rb").read()
sys.stdout.write(result.printf)
"""


def run(command, env, cwd=None):
    done = subprocess.run(command, env=env, cwd=cwd, capture_output=True, text=True)
    assert done.returncode == 0, f"{command}\n{done.stdout}\n{done.stderr}"
    return done


def test_pip_installs_the_module_offline_into_a_virtual_environment(tmp_path):
    # The tools run without the sanitizer runtime that an instrumented build preloads; only the
    # interpreter that loads the library needs it.
    tools_env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONPATH")}
    tools_env.update(PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INDEX="1", PIP_NO_CACHE_DIR="1")
    venv = tmp_path / "venv"
    run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], tools_env)
    python = str(venv / "bin" / "python")
    # A copy of the source folder: the build writes its metadata beside the sources.
    source = tmp_path / "source"
    subprocess.run(["cp", "-r", str(SOURCE_DIR / "python"), str(source)], check=True)
    run([python, "-m", "pip", "install", "--no-build-isolation", str(source)], tools_env)

    case = case_dirs.CaseCopy("add")
    try:
        env = dict(case_dirs.quiet_env())
        env.pop("PYTHONPATH", None)
        done = run([python, "-I", "-c", PROGRAM, str(case.root)], env, cwd=tmp_path)
        assert done.stdout == case.expected_printf()
    finally:
        case.close()
