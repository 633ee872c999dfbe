"""A kernel's declared parameters from Python: the signature read through the library, a Case whose
array dtype differs from its parameter's element type refused before anything runs, and
a kernel called as GPU-array libraries call one, with outputs allocated from their declared types."""

import os

import numpy as np
import pytest

import case_dirs
import qel_profiling as qp


@pytest.fixture(autouse=True)
def quiet(monkeypatch):
    for key, value in case_dirs.quiet_env().items():
        if os.environ.get(key) != value:
            monkeypatch.setenv(key, value)


def add_kernel():
    return qp.Kernel.load(case_dirs.examples_dir() / "add" / "kernel_meta" / "add.o")


X = np.arange(128, dtype=np.float32)
Y = np.full(128, 0.5, dtype=np.float32)


def test_the_signature_reads_as_the_kernel_declares_it():
    params = add_kernel().signature()
    assert [p["c_type"] for p in params] == ["const float*", "const float*", "float*", "qel_sim::Workspace"]
    assert params[0]["element"] == qp.FLOAT32


def test_a_float64_array_for_a_float32_parameter_is_refused():
    case = qp.Case("add", kernel=add_kernel())
    case.add_input(X.astype(np.float64)).add_input(Y).add_output(np.float32, (128,))
    with pytest.raises(qp.QelCaseError, match=r"^parameter 0 \(const float\*\) takes float32; the array is "
                                              r"float64$"):
        qp.run(case)


def test_a_refused_case_leaves_nothing_when_saved(tmp_path):
    case = qp.Case("add", kernel=add_kernel())
    case.add_input(X).add_input(Y.astype(np.float16)).add_output(np.float32, (128,))
    with pytest.raises(qp.QelCaseError, match=r"parameter 1 \(const float\*\) takes float32; the array is float16"):
        case.save(tmp_path)
    assert not (tmp_path / "kernel_meta").exists()


def test_an_output_may_be_read_back_as_another_dtype():
    case = qp.Case("add", kernel=add_kernel())
    case.add_input(X).add_input(Y).add_output(np.uint32, (128,))
    np.testing.assert_array_equal(qp.run(case).outputs[0], (X + Y).view(np.uint32))


def test_a_case_of_the_declared_types_runs():
    case = qp.Case("add", kernel=add_kernel())
    case.add_input(X).add_input(Y).add_output(np.float32, (128,))
    np.testing.assert_array_equal(qp.run(case).outputs[0], X + Y)


def test_a_kernel_is_called_with_arrays_and_returns_its_output():
    k = add_kernel()
    z = k(X, Y, out_shapes=(128,))
    assert z.dtype == np.float32 and z.shape == (128,)
    np.testing.assert_array_equal(z, X + Y)
    # Fewer blocks than the descriptor's 8 compute the first 16 elements each; the rest stays as
    # the init cleared it.
    z = k(X, Y, blocks=4, out_shapes=(128,))
    np.testing.assert_array_equal(z[:64], (X + Y)[:64])
    np.testing.assert_array_equal(z[64:], np.zeros(64, dtype=np.float32))


@pytest.mark.parametrize("args, kwargs, message", [
    ((X,), {"out_shapes": (128,)}, r"takes an array for parameter 1 \(const float\*\) after the 1 arguments"),
    ((X, Y, Y), {"out_shapes": (128,)}, r"3 arguments for a kernel that takes 2"),
    ((X.astype(np.float64), Y), {"out_shapes": (128,)}, r"parameter 0 \(const float\*\) takes float32; the array "
                                                          r"is float64"),
])
def test_a_call_that_does_not_fit_the_parameters_is_refused(args, kwargs, message):
    with pytest.raises(qp.QelCaseError, match=message):
        add_kernel()(*args, **kwargs)
