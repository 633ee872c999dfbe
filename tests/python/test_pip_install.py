"""The module as a user installs it, offline: a fresh virtual environment that sees the system's
packages (Debian's setuptools, wheel and numpy: nothing comes from an index), the library installed
into it with `cmake --install --prefix`, then `pip install --no-build-isolation python/`; a case is
run from another folder, with no QEL_PROFILING_LIBRARY and no PYTHONPATH, so the package finds the
library by itself. Without the library the error says where it looked and how to point it
elsewhere; without numpy, which function needs it and how to install it."""

import os
import pathlib
import subprocess
import sys

import pytest

import case_dirs

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ["QEL_BUILD_DIR"])
CMAKE = os.environ.get("QEL_CMAKE", "cmake")

PROGRAM = """
import sys
sys.modules["numpy"] = None  # import numpy now fails, as without numpy
import qel_profiling as qp
assert qp._np is None, "the environment was to be without numpy"
assert qp.__file__.startswith(sys.prefix), qp.__file__
assert qp.find_library().startswith(sys.prefix), qp.find_library()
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

NO_NUMPY = """
import sys
sys.modules["numpy"] = None
import qel_profiling.testing
try:
    qel_profiling.testing.assert_outputs_close(None, {})
except qel_profiling.QelLibraryError as error:
    print(error)
"""


def run(command, env, cwd=None):
    done = subprocess.run(command, env=env, cwd=cwd, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, f"{command}\n{done.stdout}\n{done.stderr}"
    return done


def tools_env() -> dict:
    # The tools run without the sanitizer runtime that an instrumented build preloads; only the
    # interpreter that loads the library needs it.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONPATH", "QEL_PROFILING_LIBRARY")}
    env.update(PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INDEX="1", PIP_NO_CACHE_DIR="1")
    return env


def user_env() -> dict:
    """A user's shell: nothing that points at the library or the module."""
    env = dict(case_dirs.quiet_env())
    env.pop("PYTHONPATH", None)
    env.pop("QEL_PROFILING_LIBRARY", None)
    return env


def make_venv(root: pathlib.Path) -> pathlib.Path:
    """A fresh environment under `root` with the package pip-installed, and nothing else of the
    project."""
    venv = root / "venv"
    run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], tools_env())
    # A copy of the source folder: the build writes its metadata beside the sources.
    source = root / "source"
    subprocess.run(["cp", "-r", str(SOURCE_DIR / "python"), str(source)], check=True)
    run([str(venv / "bin" / "python"), "-m", "pip", "install", "--no-build-isolation", str(source)], tools_env())
    return venv


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    return make_venv(tmp_path_factory.mktemp("pip"))


def test_without_the_library_the_error_says_where_it_looked_and_how_to_point_elsewhere(venv, tmp_path):
    done = subprocess.run([str(venv / "bin" / "python"), "-c", "import qel_profiling as qp; qp.Library()"],
                          env=user_env(), cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode != 0
    error = done.stderr
    assert "QelLibraryError: cannot load the library libqel_profiling.so.0" in error
    assert "looked at, in this order:" in error
    assert f"two folders above the folder that holds the package: {venv}/lib/libqel_profiling.so.0 (no such file)" \
        in error
    assert "the environment variable QEL_PROFILING_LIBRARY: none" in error
    assert "point to it with QEL_PROFILING_LIBRARY=/path/to/libqel_profiling.so.0, or qel_profiling.Library(path)" \
        in error


def test_pip_installs_the_module_offline_and_it_finds_the_library_installed_beside_it(tmp_path):
    venv = make_venv(tmp_path)
    # The library under the environment's prefix, as `cmake --install --prefix "$VIRTUAL_ENV"` puts it.
    done = subprocess.run([CMAKE, "--install", str(BUILD_DIR), "--prefix", str(venv)], env=tools_env(),
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    case = case_dirs.CaseCopy("add")
    try:
        elsewhere = tmp_path / "elsewhere"
        elsewhere.mkdir()
        done = run([str(venv / "bin" / "python"), "-I", "-c", PROGRAM, str(case.root)], user_env(), cwd=elsewhere)
        assert done.stdout == case.expected_printf()
    finally:
        case.close()


def test_without_numpy_a_function_that_needs_it_says_so_and_how_to_install_it(venv, tmp_path):
    done = run([str(venv / "bin" / "python"), "-I", "-c", NO_NUMPY], user_env(), cwd=tmp_path)
    assert done.stdout.startswith("qel_profiling.testing.assert_outputs_close needs numpy, which this Python (")
    assert "apt install python3-numpy" in done.stdout and "python3 -m pip install numpy" in done.stdout
