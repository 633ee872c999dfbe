"""Arrays in and out as numpy users expect them: inputs refused when they would be staged wrong (a
0-d array, a dtype other than the declared one, a size beyond the library's limit, before
anything is copied), outputs as writable arrays the caller owns, named inputs and outputs, numpy's
argument order, scalar dtypes from numpy scalars, and dtypes and shapes that survive save and load.
The module's own surface: documented parameters, annotations, py.typed, __version__."""

import inspect
import os
import pathlib
import re
import typing
import warnings

import numpy as np
import pytest

import case_dirs
import qel_profiling as qp

ADD_META = case_dirs.examples_dir() / "add" / "kernel_meta"


@pytest.fixture(autouse=True)
def quiet(monkeypatch):
    for key, value in case_dirs.quiet_env().items():
        if os.environ.get(key) != value:
            monkeypatch.setenv(key, value)
    for key in ("QEL_SIM_TRACE", "QEL_SIM_FAIL"):
        monkeypatch.delenv(key, raising=False)


def add_case(x=None, y=None) -> qp.Case:
    case = qp.Case("add", kernel=qp.Kernel.from_directory(ADD_META, "add"))
    case.add_input(np.arange(128, dtype=np.float32) if x is None else x, name="x")
    case.add_input(np.ones(128, dtype=np.float32) if y is None else y, name="y")
    return case.add_output((8, 16), np.float32, init=True, name="z")


LIMIT = 2**31 - 1


@pytest.mark.parametrize("build, message", [
    (lambda c: c.add_input(np.array(2.5, dtype=np.float32)), "a 0-d array (float32 array(2.5"),
    (lambda c: c.add_input(np.arange(4, dtype=np.float64), dtype="float32"),
     "input 0 is declared float32, but the array is float64: convert it with array.astype(numpy.float32)"),
    (lambda c: c.add_input(np.arange(4, dtype=np.int64), dtype=np.int32), "is declared int32, but the array is int64"),
    # Strided views that stand for more than the library stages: refused before any copy is made.
    (lambda c: c.add_input(np.broadcast_to(np.float32(0), ((LIMIT + 1) // 4 + 1,))),
     f"input 0 of {4 * ((LIMIT + 1) // 4 + 1)} bytes is larger than the {LIMIT} bytes that the library stages"),
    (lambda c: c.add_input(np.broadcast_to(np.uint8(0), (4, 2**30)), kind="flow_table"),
     f"input 0 of {2**32} bytes is larger than the {LIMIT} bytes"),
    (lambda c: c.add_output((LIMIT // 4 + 1,), np.float32), f"an output size is 0 to {LIMIT} bytes"),
    (lambda c: c.add_scalar(2.5), "add_scalar(2.5) needs a dtype"),
])
def test_what_would_be_staged_wrong_is_refused_when_added(build, message):
    case = qp.Case("add")
    with pytest.raises(qp.QelCaseError, match=re.escape(message)):
        build(case)
    assert case.inputs == [] and case.outputs == []


def test_a_declared_dtype_holds_for_an_input_set_later():
    case = qp.Case.load(case_dirs.examples_dir() / "add", "add")
    assert case.input("x").dtype == "float32"
    with pytest.raises(qp.QelCaseError, match="input 0 is declared float32, but the array is float64"):
        case.set_input("x", np.zeros(128))
    case.set_input("x", np.full(128, 2, dtype=np.float32))
    np.testing.assert_array_equal(qp.run(case)["z"].ravel(), case.input("y").array + 2)


def test_bytes_and_uint8_arrays_stand_for_raw_bytes_of_any_dtype():
    raw = np.arange(128, dtype=np.float32)
    case = add_case(x=raw.view(np.uint8))
    case.set_input("y", np.ones(128, dtype=np.float32).tobytes())
    np.testing.assert_array_equal(qp.run(case)["z"].ravel(), raw + 1)


def test_an_input_is_staged_where_it_lies_and_changes_before_the_run_count():
    x = np.zeros(128, dtype=np.float32)
    case = add_case(x=x)
    assert case.input("x").buffer is x
    x[:] = 5
    np.testing.assert_array_equal(qp.run(case)["z"].ravel(), np.full(128, 6, dtype=np.float32))


def test_a_big_endian_or_strided_array_is_staged_as_its_values():
    x = np.arange(256, dtype=">f4")[::2]
    np.testing.assert_array_equal(qp.run(add_case(x=x))["z"].ravel(), np.arange(0, 256, 2, dtype=np.float32) + 1)


def test_outputs_are_writable_arrays_the_caller_owns_by_name_and_index():
    result = qp.run(add_case())
    z = result["z"]
    assert z is result[0] is result.outputs[0]
    assert z.flags.writeable and z.flags.owndata and z.base is None
    assert (z.dtype, z.shape) == (np.float32, (8, 16))
    z += 1  # an ordinary array: its bytes are the caller's
    assert result.raw[0] == z.tobytes()
    assert result.keys() == ["z"]
    with pytest.raises(KeyError, match="has no outputs named 'w'"):
        result["w"]


@pytest.mark.parametrize("add", [
    lambda c: c.add_output((8, 16), np.float32),
    lambda c: c.add_output(np.float32, (8, 16)),
    lambda c: c.add_output(shape=(8, 16), dtype=np.float32),
    lambda c: c.add_output(dtype="float32", shape=[8, 16]),
    lambda c: c.add_output((8, 16), dtype=np.float32),
    lambda c: c.add_output(np.float32, shape=(8, 16)),
], ids=["numpy order", "dtype first", "keywords", "keywords reversed", "shape then keyword", "dtype then keyword"])
def test_add_output_takes_shape_and_dtype_in_either_order(add):
    case = qp.Case("add", kernel=qp.Kernel.from_directory(ADD_META, "add"))
    case.add_input(np.arange(128, dtype=np.float32)).add_input(np.ones(128, dtype=np.float32))
    add(case)
    assert (case.outputs[0].dtype, case.outputs[0].shape, case.outputs[0].size) == ("float32", (8, 16), 512)


@pytest.mark.parametrize("value, dtype, code, stored", [
    (np.float32(2.5), None, qp.FLOAT32, 2.5),
    (np.int8(-3), None, qp.INT8, -3),
    (np.array(7, dtype=np.uint16), None, qp.UINT16, 7),
    (np.array(1.5, dtype=np.float16), None, qp.FLOAT16, 1.5),
    (np.int64(3), "int32", qp.INT32, 3),
    (3, np.uint32, qp.UINT32, 3),
])
def test_a_scalars_dtype_comes_from_a_numpy_scalar_or_0d_array(value, dtype, code, stored):
    case = qp.Case("s").add_scalar(value, dtype)
    assert (case.inputs[0].dtype, case.inputs[0].value) == (code, stored)
    assert type(case.inputs[0].value) in (int, float)


def test_names_are_unique_and_lookups_say_what_there_is():
    case = add_case()
    with pytest.raises(qp.QelCaseError, match="has an input named 'x' already"):
        case.add_input(np.zeros(4, dtype=np.float32), name="x")
    with pytest.raises(qp.QelCaseError, match=r"has no output named 'w' \(its outputs: z\)"):
        case.output("w")
    assert case.input(1).name == "y" and case.output_index("z") == 0


def test_save_and_load_keep_output_dtypes_shapes_and_names(tmp_path):
    case = add_case()
    case.add_output(np.int32, 4, name="extra")
    case.save(tmp_path)
    loaded = qp.Case.load(tmp_path, "add")
    assert [(o.dtype, o.shape) for o in loaded.outputs] == [("float32", (8, 16)), ("int32", (4,))]
    # A loaded case names its inputs and outputs after their files.
    assert [loaded.input(i).name or pathlib.Path(loaded.input(i).file).stem for i in range(2)] == \
        ["add_input0", "add_input1"]
    assert loaded.output_names() == ["add_output0", "add_output1"]
    report = qp._library().expect_report("add", tmp_path)
    assert report["ok"] and [(e["dtype"], e["shape"], e["file"]) for e in report["outputs"]] == \
        [("float32", [8, 16], None), ("int32", [4], None)]


def test_a_loaded_cases_expectations_are_saved_with_their_files(tmp_path):
    loaded = qp.Case.load(case_dirs.examples_dir() / "add", "add")
    expected = loaded.outputs[0].expected
    assert expected["file"] == "expected/z.bin" and expected["rtol"] > 0
    assert expected["data"] == (case_dirs.examples_dir() / "add" / "expected" / "z.bin").read_bytes()
    loaded.save(tmp_path)
    again = qp.Case.load(tmp_path, "add")
    assert again.outputs[0].expected == expected
    assert (again.outputs[0].dtype, again.outputs[0].shape) == (loaded.outputs[0].dtype, loaded.outputs[0].shape)


def test_save_warns_about_a_dtype_the_expect_file_cannot_name(tmp_path):
    case = qp.Case("add", kernel=qp.Kernel.from_directory(ADD_META, "add"))
    case.add_input(np.arange(128, dtype=np.float32)).add_input(np.ones(128, dtype=np.float32))
    case.add_output((64,), np.float64)
    with pytest.warns(qp.QelWarning, match="the dtype of output 0 is none of the element types"):
        case.save(tmp_path)
    assert not (tmp_path / "kernel_meta" / "add.expect.json").exists()
    assert qp.Case.load(tmp_path, "add").outputs[0].dtype is None


PUBLIC_CALLABLES = [qp.Case.__init__, qp.Case.add_input, qp.Case.add_output, qp.Case.add_scalar, qp.Case.set_input,
                    qp.Case.save, qp.Case.load, qp.run, qp.run_many, qp.run_kernel, qp.time_limit,
                    qp.Kernel.from_directory, qp.Library.__init__, qp.Library.stage_and_run]


@pytest.mark.parametrize("function", PUBLIC_CALLABLES, ids=lambda f: f.__qualname__)
def test_help_documents_every_parameter(function):
    doc = inspect.getdoc(function) or ""
    assert doc and "Initialize self" not in doc
    parameters = [p for p in inspect.signature(function).parameters.values()
                  if p.name not in ("self", "cls") and p.kind not in (p.VAR_POSITIONAL,)]
    for parameter in parameters:
        name = "options" if parameter.kind is parameter.VAR_KEYWORD else parameter.name
        if name in ("first", "second"):  # add_output's positionals are its shape and dtype
            name = "shape"
        assert re.search(rf"\b{name}\b", doc), f"{function.__qualname__}: {name} is not documented"


@pytest.mark.parametrize("cls", [qp.Case, qp.Input, qp.Output, qp.Scalar, qp.Kernel, qp.Result, qp.QelError])
def test_the_public_classes_are_annotated(cls):
    hints = typing.get_type_hints(cls.__init__)
    parameters = [p for p in inspect.signature(cls.__init__).parameters if p not in ("self",)]
    assert parameters and set(parameters) - {"first", "second"} <= set(hints), (cls, hints)


def test_the_package_says_its_version_and_that_it_is_typed():
    assert re.fullmatch(r"\d+\.\d+\.\d+", qp.__version__)
    assert (pathlib.Path(qp.__file__).parent / "py.typed").is_file()
    text = (pathlib.Path(__file__).resolve().parents[2] / "python" / "pyproject.toml").read_text()
    assert 'version = {attr = "qel_profiling.__version__"}' in text
