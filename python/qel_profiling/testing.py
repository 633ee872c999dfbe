"""A pytest plugin for kernel tests in Python: cases built and run in each test's temporary
folder, outputs compared with per-dtype tolerances and reported as numpy.testing reports, and a
time limit per test.

Enable it in a conftest.py (`pytest_plugins = ["qel_profiling.testing"]`) or on the command line
(`pytest -p qel_profiling.testing`); a pip-installed package registers it by itself.

    import numpy as np
    import pytest
    import qel_profiling as qp
    from qel_profiling.testing import assert_outputs_close

    @pytest.mark.qel_time_limit(10)              # every run of the test stops after 10 s
    def test_add(qel_run):
        case = qp.Case("add", kernel=qp.Kernel.from_directory("build/examples/add/kernel_meta", "add"))
        case.add_input(x, name="x").add_input(y, name="y").add_output((8, 16), np.float32, name="z")
        result = qel_run(case)                   # saved and run in the test's tmp_path/add
        assert_outputs_close(result, {"z": (x + y).reshape(8, 16)})

Fixtures: `qel_run(case_or_name, **run_options)` runs a Case saved into tmp_path/{name} (its files
stay there for a look after a failure) or a case folder's case by name, and returns the Result;
`qel_case_dir(name)` is that folder. Marker: `qel_time_limit(seconds)` is the timeout of every run
of the test that gives none (qel_profiling.time_limit). Function: assert_outputs_close. They need
numpy, except qel_time_limit.
"""

import pathlib
import typing

import pytest

from ._dtypes import _require_numpy
from .result import Result
from .runner import run, time_limit

# Tolerances by element type when none are given: what its arithmetic rounds to.
DEFAULT_TOLERANCES: typing.Dict[str, typing.Tuple[float, float]] = {
    "float16": (1e-3, 1e-5),
    "float32": (1e-6, 1e-7),
    "float64": (1e-12, 1e-15),
}


def tolerances(dtype) -> typing.Tuple[float, float]:
    """(rtol, atol) for comparing elements of `dtype`: DEFAULT_TOLERANCES for floats, (0, 0),
    exact, for integers and anything else."""
    np = _require_numpy("qel_profiling.testing.tolerances")
    return DEFAULT_TOLERANCES.get(np.dtype(dtype).name, (0.0, 0.0))


def assert_outputs_close(result: Result, expected: typing.Union[typing.Mapping, typing.Sequence], *,
                         rtol: typing.Optional[float] = None, atol: typing.Optional[float] = None) -> None:
    """Asserts that the outputs of `result` hold the values of `expected`.

    result:   the Result of a run
    expected: {output name or index: array}, or a sequence with one array (or None, for an output
              not to compare) per output in order
    rtol, atol: the tolerances, |got - want| <= atol + rtol * |want| as in numpy.allclose; by
              default per dtype (DEFAULT_TOLERANCES: floats to their rounding, integers exact)

    An AssertionError names the output and reports as numpy.testing.assert_allclose does: the
    mismatched elements and their share, the largest absolute and relative difference, the
    arrays. A shape or dtype that differs is reported as such."""
    np = _require_numpy("qel_profiling.testing.assert_outputs_close")
    pairs = expected.items() if isinstance(expected, typing.Mapping) else enumerate(expected)
    for key, want in pairs:
        if want is None:
            continue
        got = result[key]
        label = f"output {key!r}" if isinstance(key, str) else f"output {key}"
        if not isinstance(got, np.ndarray):
            got = np.frombuffer(got, dtype=np.asarray(want).dtype)
        want = np.asarray(want)
        if got.shape != want.shape:
            raise AssertionError(f"{label} of case {result.name}: shape {got.shape}, expected {want.shape}")
        if got.dtype != want.dtype:
            raise AssertionError(f"{label} of case {result.name}: dtype {got.dtype}, expected {want.dtype}")
        default_rtol, default_atol = tolerances(got.dtype)
        r = default_rtol if rtol is None else rtol
        a = default_atol if atol is None else atol
        if got.dtype.kind in "fc":
            np.testing.assert_allclose(got, want, rtol=r, atol=a, err_msg=f"{label} of case {result.name}")
        elif r == 0 and a == 0:
            np.testing.assert_array_equal(got, want, err_msg=f"{label} of case {result.name}")
        else:
            np.testing.assert_allclose(got.astype(np.float64), want.astype(np.float64), rtol=r, atol=a,
                                       err_msg=f"{label} of case {result.name}")


def pytest_configure(config) -> None:
    config.addinivalue_line("markers", "qel_time_limit(seconds): every qel_profiling run of the test that gives "
                                       "no timeout= stops after this many seconds")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_call(item):
    marker = item.get_closest_marker("qel_time_limit")
    if marker is None:
        yield
        return
    if len(marker.args) != 1 or marker.kwargs:
        raise pytest.UsageError(f"{item.nodeid}: qel_time_limit takes one number of seconds, not "
                                f"{marker.args}{marker.kwargs or ''}")
    with time_limit(marker.args[0]):
        yield


@pytest.fixture
def qel_case_dir(tmp_path: pathlib.Path) -> typing.Callable[[str], pathlib.Path]:
    """qel_case_dir(name): the folder in the test's tmp_path that qel_run saves case `name` into."""
    return lambda name: tmp_path / name


@pytest.fixture
def qel_run(qel_case_dir) -> typing.Callable[..., Result]:
    """qel_run(case_or_name, dir=None, **run_options): a Case saved into qel_case_dir(case.name) and
    run there (its output and printf files stay for a look); a name runs the case folder `dir`.
    Returns the Result; run_options as qel_profiling.run's."""
    def run_case(case_or_name, dir=None, **options):
        if dir is None and not isinstance(case_or_name, str):
            dir = qel_case_dir(case_or_name.name)
        return run(case_or_name, dir=dir, **options)

    return run_case
