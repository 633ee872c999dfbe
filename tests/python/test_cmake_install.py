"""`cmake --install` puts the package where the system's Python looks: under the prefix /usr/local
(staged with DESTDIR) into the interpreter's dist-packages folder, knowing where the installed
library lies relative to itself; under a prefix the interpreter does not search, into
{libdir}/qel_profiling/python, printing the line that puts that folder on the path."""

import os
import pathlib
import subprocess
import sys

import case_dirs

BUILD_DIR = pathlib.Path(os.environ["QEL_BUILD_DIR"])
PACKAGE_DIR = pathlib.Path(__file__).resolve().parents[2] / "python" / "qel_profiling"
CMAKE = os.environ.get("QEL_CMAKE", "cmake")

PROGRAM = """
import os, sys
import qel_profiling as qp
prefix = os.path.realpath(sys.argv[1]) + os.sep
assert os.path.realpath(qp.__file__).startswith(prefix), qp.__file__
assert os.path.realpath(qp.find_library()).startswith(prefix), qp.find_library()
result = qp.run("add", dir=sys.argv[2])
sys.stdout.write(result.printf)
"""


def install(env_extra, *args):
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD",)}
    env.update(env_extra)
    done = subprocess.run([CMAKE, "--install", str(BUILD_DIR), *args], env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def run_module(module_dir, prefix):
    case = case_dirs.CaseCopy("add")
    try:
        # The build tree's library stays named: the installed module takes the one installed with it.
        env = case_dirs.quiet_env()
        assert os.path.isfile(env["QEL_PROFILING_LIBRARY"])
        env["PYTHONPATH"] = str(module_dir)
        done = subprocess.run([sys.executable, "-c", PROGRAM, str(prefix), str(case.root)], env=env,
                              capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        assert done.stdout == case.expected_printf()
        # And with nothing naming the library, from another folder.
        del env["QEL_PROFILING_LIBRARY"]
        done = subprocess.run([sys.executable, "-c", PROGRAM, str(prefix), str(case.root)], env=env,
                              capture_output=True, text=True, cwd="/")
        assert done.returncode == 0, done.stderr
        assert done.stdout == case.expected_printf()
    finally:
        case.close()


def site_folder(prefix: str) -> str:
    """The first site-packages or dist-packages folder of sys.path under `prefix`, "" when none."""
    for entry in sys.path:
        if entry.endswith(("site-packages", "dist-packages")) and (entry + "/").startswith(prefix + "/"):
            return entry
    return ""


def test_under_a_searched_prefix_the_module_goes_onto_the_interpreters_path(tmp_path):
    prefix = "/usr/local"
    site = site_folder(prefix)
    assert site, f"{sys.executable} searches no folder under {prefix}: {sys.path}"
    stage = tmp_path / "stage"
    install({"DESTDIR": str(stage)}, "--prefix", prefix)
    module_dir = pathlib.Path(str(stage) + site)
    # Every module of the package, not only the ones a run happens to import.
    installed = sorted(p.name for p in (module_dir / "qel_profiling").glob("*.py"))
    assert installed == sorted(p.name for p in PACKAGE_DIR.glob("*.py"))
    # Moved out of the staging folder, as a package would be unpacked elsewhere: the path to the
    # library is relative, so the module still finds it.
    moved = tmp_path / "moved"
    (stage).rename(moved)
    run_module(pathlib.Path(str(moved) + site), moved)


def test_under_another_prefix_the_install_prints_the_line_to_add(tmp_path):
    prefix = tmp_path / "prefix"
    output = install({}, "--prefix", str(prefix))
    module_dir = next(prefix.glob("lib*/qel_profiling/python"))
    assert f"export PYTHONPATH={module_dir}" in output
    run_module(module_dir, prefix)
