"""The pytest plugin qel_profiling.testing as a user's test suite meets it: run in a pytest of its
own (pytester), with the fixtures, the comparison's report and the time-limit marker."""

import os

import pytest

import case_dirs

pytest_plugins = ["pytester"]

ADD_META = case_dirs.examples_dir() / "add" / "kernel_meta"
SPIN_META = os.environ["QEL_SPIN_KERNEL_META"]

SUITE = f'''
import numpy as np
import pytest
import qel_profiling as qp
from qel_profiling.testing import assert_outputs_close

pytest_plugins = ["qel_profiling.testing"]


def add_case():
    case = qp.Case("add", kernel=qp.Kernel.from_directory({str(ADD_META)!r}, "add"), dump_print=True)
    case.add_input(np.arange(128, dtype=np.float32), name="x").add_input(np.ones(128, dtype=np.float32))
    return case.add_output((8, 16), np.float32, init=True, name="z")


def test_close(qel_run, qel_case_dir):
    result = qel_run(add_case())
    assert_outputs_close(result, {{"z": (np.arange(128, dtype=np.float32) + 1).reshape(8, 16)}})
    assert (qel_case_dir("add") / "kernel_meta" / "add.cfg").is_file()
    assert result.output_files and result.printf


def test_within_tolerance(qel_run):
    want = (np.arange(128, dtype=np.float32) + 1).reshape(8, 16) * np.float32(1 + 1e-7)
    assert_outputs_close(qel_run(add_case()), [want])


def test_off_by_some(qel_run):
    want = (np.arange(128, dtype=np.float32) + 1).reshape(8, 16)
    want[2, 5] += 0.5
    want[7, 0] -= 3
    assert_outputs_close(qel_run(add_case()), {{"z": want}})


def test_wrong_shape(qel_run):
    assert_outputs_close(qel_run(add_case()), {{0: np.zeros(128, dtype=np.float32)}})


@pytest.mark.qel_time_limit(1)
def test_spin(qel_run):
    spin = qp.Case("spin", kernel=qp.Kernel.from_directory({SPIN_META!r}, "spin")).add_output(size=16, init=True)
    with pytest.raises(qp.QelRunError, match=r"ran past the 1 s limit \\(qelSimSetTimeout\\)"):
        qel_run(spin)
'''


def test_the_plugins_fixtures_comparison_and_time_limit_in_a_suite(pytester):
    pytester.makepyfile(test_suite=SUITE)
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider", timeout=300)
    result.assert_outcomes(passed=3, failed=2)
    result.stdout.fnmatch_lines([
        "*output 'z' of case add*",
        "*Not equal to tolerance rtol=1e-06, atol=1e-07*",
        "*Mismatched elements: 2 / 128 (1.56%)*",
        "*Max absolute difference: 3.*",
    ])
    result.stdout.fnmatch_lines(["*output 0 of case add: shape (8, 16), expected (128,)*"])


def test_the_marker_is_registered(pytester):
    result = pytester.runpytest_subprocess("-p", "qel_profiling.testing", "--markers", timeout=120)
    result.stdout.fnmatch_lines(["@pytest.mark.qel_time_limit(seconds):*"])
