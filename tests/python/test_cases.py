"""Cases built in Python from numpy arrays: every bundled example as a Case, run in a private folder
and saved for run_kernel; every example loaded back through the library's case reader; broken cases
with the exception class and its fields; run_many over the examples in worker processes; and the
README's Python program, run exactly as written."""

import ctypes
import json
import os
import pathlib
import re
import subprocess
import sys
import warnings

import numpy as np
import pytest

import case_dirs
import qel_profiling as qp

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
REGISTER_CALL = ("rtFunctionRegister(binHandle, kernel.kernelName_.c_str(), kernel.kernelName_.c_str(), "
                 "kernel.kernelName_.c_str(), 0)")
LAUNCH_CALL = ("rtKernelLaunch(kernel.kernelName_.c_str(), kernel.blockDim_, g_args.data(), argsSize, nullptr, "
               "g_stream)")


@pytest.fixture(autouse=True)
def quiet(monkeypatch):
    for key, value in case_dirs.quiet_env().items():
        if os.environ.get(key) != value:
            monkeypatch.setenv(key, value)
    for key in ("QEL_SIM_TRACE", "QEL_SIM_FAIL"):
        monkeypatch.delenv(key, raising=False)


@pytest.fixture
def copy():
    """copy(name): a private copy of a built example case."""
    made = []

    def make(name):
        made.append(case_dirs.CaseCopy(name))
        return made[-1]

    yield make
    for case in made:
        case.close()


def kernel_meta(name) -> pathlib.Path:
    return case_dirs.examples_dir() / name / "kernel_meta"


def data(name, file, dtype):
    return np.fromfile(kernel_meta(name) / file, dtype=dtype)


# Each example built from arrays with the Case interface, the way a user writes it.
def build_add():
    case = qp.Case("add", kernel=qp.Kernel.from_directory(kernel_meta("add"), "add"), dump_print=True)
    case.add_input(data("add", "x.bin", np.float32))
    case.add_input(data("add", "y.bin", np.float32))
    case.add_output(np.float32, (8, 16), init=True)
    return case


def build_scalars():
    case = qp.Case("scalars", kernel=qp.Kernel.from_directory(kernel_meta("scalars"), "scalars"), dump_print=True)
    for value, dtype in [(200, np.uint8), (-5, np.int8), (65000, "uint16"), (-1234, "int16"),
                         (4000000000, np.uint32), (-123456789, np.int32), (0x0123456789ABCDEF, np.uint64),
                         (-8000000000, "int64"), (1.00146484375, np.float16), (0.1, "float32")]:
        case.add_scalar(value, dtype)
    case.add_input(np.array([10, 20, 30, 40], dtype=np.uint32), kind="flow_table")
    case.add_input(np.array([-1, 2, -3], dtype=np.int64), kind="flow_table")
    case.add_scalar(-7, qp.INT32, flow_table=True)
    case.add_scalar(2.5, np.float32, flow_table=True)
    case.add_scalar(1 << 40, np.uint64, flow_table=True)
    case.add_output(size=104, init=True)
    return case


def build_addr():
    case = qp.Case("addr", kernel=qp.Kernel.from_directory(kernel_meta("addr"), "addr"))
    case.add_input(bytes(16), kind="address_list", dtype="int32")
    case.add_input(np.arange(1, 9, dtype=np.int32), kind="address")
    case.add_input(np.arange(10, 90, 10, dtype=np.int32), kind="address")
    case.add_input(np.frombuffer(bytes(8) + np.array([8, 3], dtype=np.int32).tobytes(), dtype=np.int32),
                   kind="descriptor")
    case.add_input(np.arange(8, 0, -1, dtype=np.int32), kind=qp.TYPE_TENSOR_ADDR)
    case.add_output(np.int32, 8, init=True)
    return case


def build_sync():
    case = qp.Case("sync", kernel=qp.Kernel.from_directory(kernel_meta("sync"), "sync"), dump_print=True,
                   print_index=1, enable_l2=True)
    case.add_input(3 * np.arange(64, dtype=np.int32) - 50)
    case.add_output(np.uint64, (18,), init=True)
    return case


BUILDERS = {"add": build_add, "scalars": build_scalars, "addr": build_addr, "sync": build_sync}


def expected_outputs(name):
    """The bytes each output of the built example must hold, in output order."""
    expected = case_dirs.examples_dir() / name / "expected"
    return [p.read_bytes() for p in sorted(expected.iterdir()) if p.suffix != ".txt"]


def expected_printf(name):
    path = case_dirs.examples_dir() / name / "expected" / f"{name}.txt"
    return path.read_text() if path.exists() else ""


@pytest.mark.parametrize("name", case_dirs.ALL_CASES)
def test_a_case_built_from_arrays_runs_in_a_private_folder(name, capfd):
    case = BUILDERS[name]()
    result = qp.run(case)
    assert [bytes(b) for b in result.raw] == expected_outputs(name)
    assert result.printf == expected_printf(name)
    assert result.output_files == [] and result.printf_file is None
    assert isinstance(result.seconds, float) and result.seconds >= 0
    out = result.outputs[0]
    expected = case.outputs[0]
    if expected.dtype is None:
        assert out == result.raw[0]
    else:
        assert out.dtype == np.dtype(expected.dtype) and out.shape == expected.shape
        assert out.tobytes() == result.raw[0]
    # Nothing reached the terminal: the printf text came back through the private folder.
    assert capfd.readouterr().out == ""


def test_the_add_output_is_the_sum_of_its_inputs():
    case = build_add()
    result = qp.run(case)
    np.testing.assert_array_equal(result.outputs[0].ravel(), case.inputs[0].array + case.inputs[1].array)


def test_echo_prints_the_text_through_sys_stdout(capsys):
    result = qp.run(build_add(), echo=True)
    assert capsys.readouterr().out == result.printf == expected_printf("add")


@pytest.mark.parametrize("name", case_dirs.RUNNER_CASES)
def test_a_saved_case_runs_under_run_kernel(name, tmp_path):
    case = BUILDERS[name]()
    case.save(tmp_path)
    kernel = subprocess.run(case_dirs.emulator() + [os.environ["QEL_RUN_KERNEL"], name], cwd=tmp_path,
                            env=case_dirs.quiet_env(), capture_output=True, text=True)
    assert kernel.returncode == 0, kernel.stderr
    assert kernel.stdout == case_dirs.BANNER + expected_printf(name)
    assert [(tmp_path / f).read_bytes() for f in case.output_files] == expected_outputs(name)


@pytest.mark.parametrize("data_file, output_file, printf_dir", [
    ("./kernel_meta/é.bin", "./output/ü.bin", "./kernel_meta/ö_printf"),
    ("./kernel_meta/a b,c.bin", "./output/z 1,2.bin", "./kernel_meta/printf"),
    ("./kernel_meta/数据.bin", "./output/结果.bin", "./日志"),
])
def test_a_saved_case_names_its_files_as_the_reader_takes_them(data_file, output_file, printf_dir, tmp_path):
    case = qp.Case("add", kernel=qp.Kernel.from_directory(kernel_meta("add"), "add"), dump_print=True,
                   printf_dir=printf_dir)
    case.add_input(data("add", "x.bin", np.float32), file=data_file)
    case.add_input(data("add", "y.bin", np.float32))
    case.add_output(np.float32, (8, 16), init=True, file=output_file)
    case.save(tmp_path)
    report = qp.case_report("add", tmp_path)
    assert report["ok"], report["error"]
    assert report["inputs"]["items"][0]["data"]["text"] == data_file
    assert report["outputs"]["items"][0]["path"] == output_file
    assert report["switches"]["printf_file_path"] == printf_dir
    kernel = subprocess.run(case_dirs.emulator() + [os.environ["QEL_RUN_KERNEL"], "add"], cwd=tmp_path,
                            env=case_dirs.quiet_env(), capture_output=True, text=True)
    assert kernel.returncode == 0, kernel.stderr
    assert (tmp_path / output_file).read_bytes() == expected_outputs("add")[0]
    assert (tmp_path / printf_dir / "add.txt").read_text() == expected_printf("add")


def test_saving_an_l2_case_warns_and_run_in_its_folder_uses_l2(tmp_path):
    case = build_sync()
    with pytest.warns(qp.QelWarning, match="L2 mode has no configuration key"):
        case.save(tmp_path / "saved")
    result = qp.run(case, dir=tmp_path / "run")
    assert result.raw == expected_outputs("sync")
    assert [pathlib.Path(f).read_bytes() for f in result.output_files] == expected_outputs("sync")
    assert pathlib.Path(result.printf_file).read_text() == expected_printf("sync")
    assert result.printf_file == str(tmp_path / "run" / "kernel_meta" / "sync_printf.data" / "sync.txt")


def test_result_files_replace_the_old_ones_whole_and_keep_their_mode(copy):
    case = copy("add")
    z = case.path("output/z.bin")
    z.write_bytes(b"old")
    z.chmod(0o640)
    cfg = case.path("kernel_meta/add.cfg")
    cfg.write_text(cfg.read_text().replace('"need_dump_print_wksp": true',
                                           '"printf_file_path": "./deep/er/printf",\n  "need_dump_print_wksp": true'))
    result = qp.run("add", dir=case.root)
    assert z.read_bytes() == case.expected_outputs()["output/z.bin"]
    assert z.stat().st_mode & 0o777 == 0o640
    assert result.printf_file == str(case.path("deep/er/printf/add.txt"))
    assert case.path("deep/er/printf/add.txt").read_text() == case.expected_printf()
    assert [p.name for p in case.root.rglob("*") if ".qel-tmp-" in p.name] == []


def test_a_result_file_that_is_a_device_is_written_in_place(copy):
    case = copy("add")
    cfg = case.path("kernel_meta/add.cfg")
    cfg.write_text(cfg.read_text().replace('"./output/z.bin"', '"/dev/null"'))
    assert qp.run("add", dir=case.root).output_files == ["/dev/null"]


def test_a_result_file_that_cannot_take_its_bytes_is_an_output_error(copy):
    case = copy("add")
    cfg = case.path("kernel_meta/add.cfg")
    cfg.write_text(cfg.read_text().replace('"./output/z.bin"', '"/dev/full"'))
    with pytest.raises(qp.QelOutputError, match=r"Output file write failed: /dev/full: No space left on device"):
        qp.run("add", dir=case.root)


def describe(case: qp.Case):
    """Everything a Case holds, for comparisons."""
    inputs = [(type(i).__name__, getattr(i, "kind", None), i.dtype, getattr(i, "data", None),
               getattr(i, "value", None), getattr(i, "flow_table", None)) for i in case.inputs]
    outputs = [(o.size, o.init) for o in case.outputs]
    return (case.name, inputs, outputs, case.dump_print, case.print_index, case.printf_to_screen,
            case.vector_core)


@pytest.mark.parametrize("name", case_dirs.ALL_CASES)
def test_every_example_loads_saves_and_loads_back_the_same(name, tmp_path):
    loaded = qp.Case.load(case_dirs.examples_dir() / name, name)
    assert describe(loaded) == describe(qp.Case.load(case_dirs.examples_dir() / name, name))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        loaded.save(tmp_path)
    again = qp.Case.load(tmp_path, name)
    assert describe(again) == describe(loaded)
    # The case reader takes every line of the saved file where it was meant to go.
    report = qp.case_report(name, tmp_path)
    assert report["ok"], report["error"]
    assert [line["line"] for line in report["lines"] if line["use"] == "ignored_key"] == []
    assert {line["use"] for line in report["lines"] if line["use"] != "skipped"} >= {
        "inputs", "inputs.num", "inputs.type", "inputs.dtype", "inputs.size", "inputs.data", "outputs",
        "outputs.num", "outputs.size", "outputs.data", "output_need_init_list", "switch"}
    # The case built from arrays is the same case as the bundled configuration.
    built = BUILDERS[name]()
    assert [(i.kind if isinstance(i, qp.Input) else None, getattr(i, "data", None), getattr(i, "value", None))
            for i in built.inputs] == \
        [(i.kind if isinstance(i, qp.Input) else None, getattr(i, "data", None), getattr(i, "value", None))
         for i in loaded.inputs]
    assert [(o.size, o.init) for o in built.outputs] == [(o.size, o.init) for o in loaded.outputs]
    # And a saved built case reads back as built.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", qp.QelWarning)
        built.save(tmp_path / "built")
    assert describe(qp.Case.load(tmp_path / "built", name))[1] == describe(built)[1]


@pytest.mark.parametrize("name", case_dirs.ALL_CASES)
def test_every_example_runs_by_name_in_its_folder(name, copy):
    case = copy(name)
    result = qp.run(name, dir=case.root, enable_l2=(name == "sync"))
    assert result.raw == list(case.expected_outputs().values())
    assert result.printf == case.expected_printf()
    assert result.output_files == [str(case.path(f)) for f in case.expected_outputs()]
    for relative, expected in case.expected_outputs().items():
        assert case.path(relative).read_bytes() == expected
    if case.prints():
        assert result.printf_file == str(case.path(case.printf_file()))
        assert case.path(case.printf_file()).read_text() == case.expected_printf()
        assert not case.path(f"{name}_workspace.data").exists()


def test_a_case_by_name_runs_in_the_current_folder_by_default(copy, monkeypatch):
    case = copy("add")
    monkeypatch.chdir(case.root)
    result = qp.run("add")
    assert result.output_files == [str(case.path("output/z.bin"))]
    assert case.path("output/z.bin").read_bytes() == case.expected_outputs()["output/z.bin"]
    assert pathlib.Path.cwd() == case.root


@pytest.mark.parametrize("entry, dtype, shape", [
    ('{"output": 0, "file": "expected/z.bin", "dtype": "float32", "rtol": 1e-6, "shape": [8, 16]}',
     np.float32, (8, 16)),
    ('{"output": "./output/z.bin", "file": "expected/z.bin", "dtype": 5}', np.int32, (128,)),
    ('{"output": 0, "file": "expected/z.bin", "dtype": "9"}', np.float32, (128,)),
    ('{"output": "output/z.bin", "file": "expected/z.bin", "dtype": "uint8", "count": 8, "shape": [2, 4]}',
     np.uint8, (512,)),
    ('{"output": 0, "file": "expected/z.bin", "dtype": "uint16", "count": 256, "shape": [16, 16]}',
     np.uint16, (16, 16)),
])
def test_outputs_of_a_case_by_name_take_their_dtype_from_the_expect_file(copy, entry, dtype, shape):
    case = copy("add")
    case.path("kernel_meta/add.expect.json").write_text('{"outputs": [' + entry + ']}')
    result = qp.run("add", dir=case.root)
    assert result.outputs[0].dtype == dtype and result.outputs[0].shape == shape
    assert result.outputs[0].tobytes() == case.expected_outputs()["output/z.bin"]


@pytest.mark.parametrize("text", [
    '{"outputs": [{"output": 1, "file": "expected/z.bin", "dtype": "float32"}]}',
    '{"outputs": [{"output": "./output/other.bin", "file": "expected/z.bin", "dtype": "float32"}]}',
    '{"outputs": []}',
])
def test_an_output_without_a_dtype_in_the_expect_file_comes_back_as_bytes(copy, text):
    case = copy("add")
    case.path("kernel_meta/add.expect.json").write_text(text)
    assert qp.run("add", dir=case.root).outputs[0] == case.expected_outputs()["output/z.bin"]


# The examples' own expect files: dtype, and the shape when the whole output is compared; `sync`,
# which qel does not run, has none in its folder, so its output comes back as bytes.
EXAMPLE_OUTPUTS = {"add": (np.float32, (8, 16)), "addr": (np.int32, (8,)), "scalars": (np.uint8, (104,)),
                   "sync": (None, None)}


@pytest.mark.parametrize("name", case_dirs.ALL_CASES)
def test_the_examples_expect_files_give_their_outputs_dtypes(name, copy):
    case = copy(name)
    result = qp.run(name, dir=case.root, enable_l2=(name == "sync"))
    dtype, shape = EXAMPLE_OUTPUTS[name]
    if dtype is None:
        assert result.outputs[0] == result.raw[0]
    else:
        assert result.outputs[0].dtype == dtype and result.outputs[0].shape == shape
        assert result.outputs[0].tobytes() == result.raw[0]


def library_element_types():
    """The element types as the library itself describes them, read past the package."""
    dll = ctypes.CDLL(qp.find_library())
    dll.QelDtypeTable.restype = ctypes.c_char_p
    return json.loads(dll.QelDtypeTable())["dtypes"]


Z = '"file": "expected/z.bin"'
# The library's messages name the element types of its table, in code order.
DTYPES = ", ".join(t["name"] for t in library_element_types())
PAST_THE_TABLE = len(library_element_types())
KEYS = "keys: output, file, dtype, rtol, atol, ulp, count, shape"
O0 = '"output": 0, ' + Z
F32 = O0 + ', "dtype": "float32"'


def one(entry):
    """An expect file of one entry, from the text of its keys."""
    return '{"outputs": [{' + entry + '}]}'


# Expect files that qel refuses, each with the reason qel prints and its line (0: the file as a
# whole). The module reads the file through the same library reader, so it refuses each of them
# with exactly that reason; those marked "was accepted" the module's own reader used to let pass.
REFUSED_EXPECT_FILES = [
    ('{"outputs": 3}', 'needs "outputs", a list of expected outputs', 0),
    ("[]", 'must be a JSON object with "outputs"', 0),
    ('{"outputs": [], "comment": "x"}', 'unknown key "comment" (the file holds "outputs" only)', 0),  # was accepted
    ('{"outputs": [3]}', "outputs[0] is not an object", 0),
    (one('"dtype": "float32", ' + Z), 'outputs[0] has no "output" (its index or path)', 0),
    (one('"output": true, "dtype": "float32", ' + Z),
     'outputs[0] "output" must be an index >= 0 or a path', 1),
    (one('"output": "", "dtype": "float32", ' + Z),
     'outputs[0] "output" must be an index >= 0 or a path', 1),  # was accepted
    (one('"output": -1, "dtype": "float32", ' + Z),
     'outputs[0] "output" must be an index >= 0 or a path', 1),  # was accepted
    (one('"output": 4294967296, "dtype": "float32", ' + Z),
     'outputs[0] "output" index is out of range', 1),  # was accepted
    (one('"output": 0, "file": "", "dtype": "float32"'),
     'outputs[0] needs "file", the path of the expected bytes', 1),
    (one('"output": 0, "file": 3, "dtype": "float32"'),
     'outputs[0] needs "file", the path of the expected bytes', 1),
    (one(O0), f'outputs[0] needs "dtype" ({DTYPES})', 1),  # was accepted (bytes)
    (one(O0 + ', "dtype": 9.0'), f'outputs[0] needs "dtype" ({DTYPES})', 1),
    (one(O0 + ', "dtype": "no_such_type"'),
     f'outputs[0] unknown dtype "no_such_type" ({DTYPES})', 1),
    (one(O0 + ', "dtype": "f4"'), f'outputs[0] unknown dtype "f4" ({DTYPES})', 1),
    (one(O0 + ', "dtype": "complex64"'),
     f'outputs[0] unknown dtype "complex64" ({DTYPES})', 1),
    (one(O0 + f', "dtype": {PAST_THE_TABLE}'), f'outputs[0] unknown dtype {PAST_THE_TABLE} ({DTYPES})', 1),
    (one(F32 + ', "rtoll": 1e-6'),
     f'outputs[0] unknown key "rtoll" ({KEYS})', 1),  # was accepted
    (one(F32 + ', "rtol": -1'),
     'outputs[0] "rtol" must be a number >= 0', 1),  # was accepted
    (one(F32 + ', "atol": "0.1"'),
     'outputs[0] "atol" must be a number >= 0', 1),  # was accepted
    (one(O0 + ', "dtype": "int32", "ulp": 1'),
     'outputs[0] "ulp" applies to float types only, not int32', 1),  # was accepted
    (one(F32 + ', "ulp": 1, "atol": 0'),
     'outputs[0] "ulp" and "atol" exclude each other', 1),  # was accepted
    (one(F32 + ', "ulp": 1.5'),
     'outputs[0] "ulp" must be a whole number >= 0', 1),  # was accepted
    (one(F32 + ', "count": -1'),
     'outputs[0] "count" must be a whole number >= 0', 1),
    (one(F32 + ', "shape": "128"'),
     'outputs[0] "shape" must be a list of dimensions', 1),
    (one(F32 + ', "shape": []'),
     'outputs[0] "shape" must be a list of dimensions', 1),
    (one(F32 + ', "shape": [0]'),
     'outputs[0] "shape" dimensions must be whole numbers > 0', 1),
    (one(F32 + ', "shape": [4294967296, 4294967296]'),
     'outputs[0] "shape" holds more elements than 64 bits count', 1),  # was accepted
    # The refused entry's line is the line of its "output" key.
    ('{\n  "outputs": [\n    {"output": 0, ' + Z + ', "dtype": "float32"},\n    {' + Z + ',\n'
     '     "output": 3, "dtype": "complex64"}\n  ]\n}\n', f'outputs[1] unknown dtype "complex64" ({DTYPES})', 5),
    # An entry without its "output" key is the file's, not the line of the next entry's key.
    ('{\n  "outputs": [\n    {' + Z + ', "dtype": "float32"},\n    {"output": 0, ' + Z + ', "dtype": "float32"}'
     '\n  ]\n}\n', 'outputs[0] has no "output" (its index or path)', 0),
]


def expect_refusal(case):
    """The library's own reason for refusing the case's expect file, and its line."""
    report = qp._library().expect_report("add", case.root)
    assert report["present"] and not report["ok"] and report["outputs"] == []
    return report["error"]["message"], report["error"]["line"]


@pytest.mark.parametrize("text, message, line", REFUSED_EXPECT_FILES)
def test_an_expect_file_qel_refuses_is_a_case_error_with_qels_reason(copy, text, message, line):
    case = copy("add")
    case.path("kernel_meta/add.expect.json").write_text(text)
    assert expect_refusal(case) == (message, line)
    with pytest.raises(qp.QelCaseError) as caught:
        qp.run("add", dir=case.root)
    where = "./kernel_meta/add.expect.json" + (f":{line}" if line else "")
    assert (caught.value.message, caught.value.where) == (message, where)
    assert str(caught.value) == f"{where}: {message}"


@pytest.mark.parametrize("text, line", [
    ("{", 1),
    ('{\n  "outputs": [\n    {"output": 0,, "file": "expected/z.bin"}\n  ]\n}\n', 3),
    (one(F32 + ', "rtol": 1e999'), 0),
])
def test_an_expect_file_that_is_not_json_is_a_case_error_with_the_parsers_reason(copy, text, line):
    case = copy("add")
    case.path("kernel_meta/add.expect.json").write_text(text)
    message, reported_line = expect_refusal(case)
    assert message.startswith("not valid JSON: ") and reported_line == line
    with pytest.raises(qp.QelCaseError) as caught:
        qp.run("add", dir=case.root)
    assert caught.value.message == message
    assert caught.value.where == "./kernel_meta/add.expect.json" + (f":{line}" if line else "")


@pytest.mark.parametrize("make", [
    pytest.param(lambda path: path.mkdir(), id="directory"),
    pytest.param(lambda path: os.mkfifo(path), id="fifo"),
])
def test_an_expect_file_that_is_not_a_regular_file_is_refused_without_blocking(copy, make):
    case = copy("add")
    case.remove("kernel_meta/add.expect.json")
    make(case.path("kernel_meta/add.expect.json"))
    assert expect_refusal(case) == ("is not a regular file", 0)
    with pytest.raises(qp.QelCaseError) as caught:
        qp.run("add", dir=case.root)
    assert (caught.value.message, caught.value.where) == ("is not a regular file", "./kernel_meta/add.expect.json")


def test_the_library_reports_the_entries_of_an_expect_file(copy):
    case = copy("add")
    case.path("kernel_meta/add.expect.json").write_text(
        '{"outputs": [\n {"output": 0, "file": "expected/z.bin", "dtype": 9, "rtol": 1e-6, "atol": 0.25},\n'
        ' {"output": "output//z.bin", "file": "expected/z.bin", "dtype": "float16", "ulp": 18446744073709551615,'
        ' "count": 6, "shape": [2, 3]}]}')
    report = qp._library().expect_report("add", case.root)
    assert (report["schema"], report["path"], report["present"], report["ok"], report["error"]) == (
        1, "./kernel_meta/add.expect.json", True, True, None)
    assert report["outputs"] == [
        {"entry": 0, "line": 2, "output": 0, "file": "expected/z.bin", "dtype": "float32", "dtype_code": 9,
         "dtype_bytes": 4, "rtol": 1e-6, "atol": 0.25, "ulp": None, "count": None, "shape": None},
        {"entry": 1, "line": 3, "output": "output//z.bin", "file": "expected/z.bin", "dtype": "float16",
         "dtype_code": 8, "dtype_bytes": 2, "rtol": 0.0, "atol": 0.0, "ulp": 2 ** 64 - 1, "count": 6,
         "shape": [2, 3]}]


def test_a_case_without_an_expect_file_has_no_expectations(copy):
    case = copy("add")
    case.remove("kernel_meta/add.expect.json")
    report = qp._library().expect_report("add", case.root)
    assert (report["present"], report["ok"], report["outputs"]) == (False, True, [])
    assert qp.run("add", dir=case.root).outputs[0] == case.expected_outputs()["output/z.bin"]


# Files the reader takes whose entries do not fit the case's outputs: the module's view of the
# output, not the file's reading, refuses them.
@pytest.mark.parametrize("text, message", [
    (one(F32 + ', "shape": [7]'), "does not hold 128 elements"),
    (one(F32 + ', "count": 4, "shape": [3]'),
     "does not hold 4 elements"),
    (one(O0 + ', "dtype": "float16", "count": 4, "shape": [3]'),
     "does not hold 4 elements"),
])
def test_an_expect_file_that_does_not_fit_the_outputs_is_a_case_error(copy, text, message):
    case = copy("add")
    case.path("kernel_meta/add.expect.json").write_text(text)
    assert qp._library().expect_report("add", case.root)["ok"]
    with pytest.raises(qp.QelCaseError, match=re.escape(message)):
        qp.run("add", dir=case.root)


# A private copy of `add` broken in one way, run by name: the exception class and its fields.
BROKEN = [
    dict(id="missing configuration", break_it=lambda c: c.remove("kernel_meta/add.cfg"),
         error=qp.QelCaseError, message="Parse .cfg error! Cfg file path not exists", where=""),
    dict(id="input file too short", break_it=lambda c: c.truncate("kernel_meta/y.bin", 1),
         error=qp.QelCaseError, message="Parse .cfg error! Input file read failed: ./kernel_meta/y.bin",
         where="./kernel_meta/add.cfg:18"),
    dict(id="input file missing", break_it=lambda c: c.remove("kernel_meta/x.bin"),
         error=qp.QelCaseError, message="Parse .cfg error! Input file path not exists",
         where="./kernel_meta/add.cfg:17"),
    dict(id="missing descriptor", break_it=lambda c: c.remove("kernel_meta/add.json"),
         error=qp.QelRunError, message="json file does not exist: ./kernel_meta/add.json", where="layer"),
    dict(id="missing kernel object", break_it=lambda c: c.remove("kernel_meta/add.o"),
         error=qp.QelRunError, message="file:./kernel_meta/add.o does not exist!", where="layer"),
    dict(id="wrong function name", break_it=lambda c: c.set_descriptor_value("kernelName", '"add_v2"'),
         error=qp.QelRunError, message=REGISTER_CALL + " failed, errorCode=107011", where="layer",
         call=REGISTER_CALL, status=107011),
    dict(id="zero block count", break_it=lambda c: c.set_descriptor_value("blockDim", "0"),
         error=qp.QelRunError, message=LAUNCH_CALL + " failed, errorCode=107013", where="layer",
         call=LAUNCH_CALL, status=107013),
    dict(id="output directory missing", break_it=lambda c: c.remove("output"),
         error=qp.QelOutputError, message="generate output file error! Output file path not exists: ./output",
         where=""),
]


@pytest.mark.parametrize("broken", BROKEN, ids=[b["id"] for b in BROKEN])
def test_a_broken_case_raises_its_class_with_the_fields(broken, copy):
    case = copy("add")
    broken["break_it"](case)
    with pytest.raises(qp.QelError) as raised:
        qp.run("add", dir=case.root)
    error = raised.value
    assert type(error) is broken["error"]
    assert error.message == broken["message"]
    if broken["where"] == "" or broken["where"].startswith("./"):
        assert error.where == broken["where"]
    else:
        assert re.fullmatch(broken["where"] + r"(\.cpp)?:\d+", error.where), error.where
    assert error.call == broken.get("call", "")
    assert error.status == broken.get("status", 0)
    assert broken["message"] in error.text and broken["message"] in str(error)
    # str() is one line: what went wrong without the date, source position or stack of the text.
    assert "\n" not in str(error) and "Stack trace" not in str(error)
    # The library's failures carry its whole fatal text, head first.
    if broken["error"] is qp.QelRunError:
        assert case_dirs.normalize_fatal(error.text).startswith("[DATE] layer:LINE: " + broken["message"])
    # A case error is also a ValueError; none is a bare OSError.
    assert isinstance(error, ValueError) == (broken["error"] is qp.QelCaseError)
    assert not isinstance(error, OSError)


def test_an_analysis_failure_is_an_analysis_error(copy):
    case = copy("add")
    with pytest.raises(qp.QelAnalysisError) as raised:
        qp.print_analysis("add", directory=case.root)
    assert raised.value.message == "Check failed: ifs.is_open(): file open failed:add_workspace.data"
    assert re.fullmatch(r"analysis_printf_data(\.cpp)?:\d+", raised.value.where)


@pytest.mark.parametrize("entry_point", [
    lambda root: qp.run("add", dir=root / "nowhere"),
    lambda root: qp.run_kernel("add", directory=root / "nowhere"),
    lambda root: qp.run_case("add", directory=root / "nowhere"),
    lambda root: qp.print_analysis("add", directory=root / "nowhere"),
    lambda root: qp.stage_and_run(qp.Staging(bin_path="./kernel_meta/add"), directory=root / "nowhere"),
    lambda root: qp.Case.load(root / "nowhere", "add"),
    lambda root: qp.case_report("add", root / "nowhere"),
    lambda root: qp.Library(str(root / "no_library.so")),
    lambda root: build_add().save(root / "a_file" / "below"),
    lambda root: qp.run(qp.Case("k", kernel=qp.Kernel(str(root / "none.json"), str(root / "none.o")))),
    lambda root: qp.run_kernel(7),
    lambda root: qp.run_kernel("add\0", directory=root),
    lambda root: qp.stage_and_run(qp.Staging(bin_path="./kernel_meta/add", tensors=[(0, 7)])),
    lambda root: qp.run(7),
    lambda root: build_add().save(7),
    lambda root: qp.run(build_add(), dir=7),
    lambda root: qp.run("add", dir=7),
    lambda root: qp.run("add", dir=str(root) + "\0"),
    lambda root: qp.Case.load(7, "add"),
    lambda root: qp.Kernel.from_directory(7, "add"),
    lambda root: qp.run_kernel("add", directory=7),
    lambda root: qp.run(qp.Case("add", kernel=qp.Kernel(7, 8)).add_output(size=4)),
    lambda root: qp.Case("add", kernel=qp.Kernel(7, 8)).save(root),
    lambda root: qp.run(qp.Case("add", kernel="add.o").add_output(size=4)),
    lambda root: qp.Case("add", kernel="add.o").save(root),
    lambda root: qp.Library(7),
], ids=["run", "run_kernel", "run_case", "print_analysis", "stage_and_run", "Case.load", "case_report",
        "Library", "Case.save", "run without kernel files", "run_kernel of a number", "run_kernel with NUL",
        "stage_and_run of a number", "run of a number", "Case.save in a number", "run of a Case in a number",
        "run of a name in a number", "run in a folder with NUL", "Case.load from a number",
        "Kernel.from_directory of a number", "run_kernel in a number", "run of a kernel of numbers",
        "Case.save of a kernel of numbers", "run of a kernel that is no Kernel",
        "Case.save of a kernel that is no Kernel",
        "Library of a number"])
def test_no_entry_point_lets_an_oserror_through(entry_point, tmp_path):
    (tmp_path / "a_file").write_text("")
    with pytest.raises(qp.QelError) as raised:
        entry_point(tmp_path)
    assert raised.value.message


@pytest.mark.parametrize("build, message", [
    (lambda c: c.add_scalar(256, "uint8"), "out of the range of uint8"),
    (lambda c: c.add_scalar(-1, np.uint64), "out of the range of uint64"),
    (lambda c: c.add_scalar(1.5, "int32"), "is an integer"),
    (lambda c: c.add_scalar(1, "complex64"), "a scalar dtype is one of"),
    (lambda c: c.add_scalar(1e6, "float16"), "out of the range of float16"),
    (lambda c: c.add_scalar("7", "int32"), "is an integer"),
    (lambda c: c.add_scalar(True, "int32"), "is an integer"),
    (lambda c: c.add_input([1, 2, 3]), "numpy array or bytes"),
    (lambda c: c.add_input(b"x", kind="matrix"), "input kind 'matrix'"),
    (lambda c: c.add_input(b"x", kind=qp.TYPE_INPUT_SCALAR), "input kind 1"),
    (lambda c: c.add_input(np.array([object()])), "Python objects"),
    (lambda c: c.add_input(b"x", file='./a "quoted" name'), "cannot stand in a case configuration"),
    (lambda c: c.add_output(np.float32), "needs a shape or a size"),
    (lambda c: c.add_output(), "needs a dtype and shape, or a size"),
    (lambda c: c.add_output(np.float32, 4, size=8), "differs from (4,) of float32"),
    (lambda c: c.add_output(np.int32, size=6), "not a whole number of int32"),
    (lambda c: c.add_output(size=2**31), "0 to 2147483647 bytes (the library's limit for one tensor or output)"),
    (lambda c: c.add_output(np.int8, (-1,)), "negative extent"),
    (lambda c: c.add_output(np.float32, "ab"), "is made of whole numbers (int), not 'a'"),
    (lambda c: c.add_output(np.float32, (2.5,)), "is made of whole numbers (int), not 2.5"),
    (lambda c: c.add_output(np.float32, 2.5), "is not an int or a sequence of ints"),
    (lambda c: c.add_output(np.float32, size="12"), "an output size is made of whole numbers"),
    (lambda c: c.add_output(size="ab"), "an output size is made of whole numbers"),
    (lambda c: c.add_output(size=1.5), "an output size is made of whole numbers (int), not 1.5"),
    (lambda c: c.add_output("i4,,", 2), "'i4,,' is not a dtype"),
    (lambda c: c.add_input(b"1234", dtype="i4,,"), "'i4,,' is not a dtype"),
    (lambda c: c.add_scalar(1, "i4,,"), "'i4,,' is not a dtype"),
    (lambda c: c.add_input(b"1234", file="./kernel_meta/a\tb.bin"), "control character"),
    (lambda c: c.add_input(b"1234", file="./kernel_meta/a\x01b.bin"), "control character"),
    (lambda c: c.add_input(b"1234", file="./kernel_meta/" + os.fsdecode(b"\xff.bin")), "not UTF-8"),
    (lambda c: c.add_output(size=4, file="./output/a\tb.bin"), "control character"),
])
def test_a_case_that_cannot_be_built_is_a_case_error(build, message):
    with pytest.raises(qp.QelCaseError, match=re.escape(message)):
        build(qp.Case("add"))


@pytest.mark.parametrize("staging, message", [
    (dict(input_scalars=[(qp.UINT64, 2**64)]), "the scalar 18446744073709551616 is out of the range of uint64"),
    (dict(input_scalars=[(qp.UINT8, -1)]), "the scalar -1 is out of the range of uint8's 64-bit slot"),
    (dict(ft_scalars=[(qp.INT64, -2**63 - 1)]), "is out of the range of int64"),
    (dict(output_sizes=[-1]), "an output size is a number of bytes >= 0"),
    (dict(output_sizes=[4], output_need_init=5), "the staging cannot be handed to the launch layer"),
])
def test_a_staging_the_launch_layer_would_take_wrapped_is_a_case_error(staging, message, copy):
    case = copy("add")
    with pytest.raises(qp.QelCaseError, match=re.escape(message)):
        qp.stage_and_run(qp.Staging(bin_path="./kernel_meta/add", **staging), directory=case.root)


@pytest.mark.parametrize("name", ["", "a/b", "a b", ".hidden", 'q"uote', 7])
def test_a_case_name_the_reader_cannot_take_is_refused(name):
    with pytest.raises(qp.QelCaseError, match="a case name is"):
        qp.Case(name)


@pytest.mark.parametrize("change, message", [
    (lambda c: setattr(c, "printf_dir", "a dir"), "printf_dir"),
    (lambda c: setattr(c, "printf_dir", "a,b"), "printf_dir"),
    (lambda c: c.add_scalar(float("nan"), "float32"), "only finite numbers"),
    (lambda c: setattr(c, "print_index", -1), "print_index is a workspace number"),
    (lambda c: setattr(c, "print_index", "0"), "print_index is a workspace number"),
    (lambda c: c.add_input(b"1234", file="./kernel_meta/add.json"), "would replace a file of the case"),
    (lambda c: c.add_input(b"1234", file="./kernel_meta/add.cfg"), "would replace a file of the case"),
    (lambda c: (c.add_input(b"1234", file="./d.bin"), c.add_input(b"5678", file="d.bin")),
     "two inputs with different bytes name the same data file"),
    (lambda c: c.add_input(b"1234", file="../outside.bin"), "lies outside"),
    (lambda c: setattr(c, "printf_dir", "./a\x01b"), "printf_dir"),
])
def test_what_a_configuration_cannot_hold_is_refused_by_save_before_writing(change, message, tmp_path):
    case = build_add()
    change(case)
    with pytest.raises(qp.QelCaseError, match=message):
        case.save(tmp_path / "case")
    assert list(tmp_path.iterdir()) == []


def test_a_data_file_outside_the_folder_is_named_not_written(tmp_path):
    # A case loaded from a configuration that names its data by absolute path saves as a case that
    # still reads it there; the user's file is never rewritten.
    outside = tmp_path / "shared" / "x.bin"
    outside.parent.mkdir()
    x = np.arange(128, dtype=np.float32)
    x.tofile(outside)
    before = outside.stat().st_mtime_ns
    case = qp.Case("add", kernel=qp.Kernel.from_directory(kernel_meta("add"), "add"))
    case.add_input(x, file=str(outside))
    case.add_input(x)
    case.add_output(np.float32, 128)
    case.save(tmp_path / "case")
    assert outside.stat().st_mtime_ns == before
    loaded = qp.Case.load(tmp_path / "case", "add")
    assert loaded.inputs[0].file == str(outside)
    np.testing.assert_array_equal(qp.run(loaded).raw[0], (2 * x).tobytes())


def test_the_kernel_object_is_the_one_the_descriptor_names(copy):
    case = copy("add")
    case.path("kernel_meta/add.o").rename(case.path("kernel_meta/kernel.o"))
    case.set_descriptor_value("binFileName", '"kernel"')
    loaded = qp.Case.load(case.root, "add")
    assert loaded.kernel == qp.Kernel.from_directory(case.root / "kernel_meta", "add")
    assert pathlib.Path(loaded.kernel.object) == case.path("kernel_meta/kernel.o")
    assert qp.run(loaded).raw == list(case.expected_outputs().values())


def test_an_input_can_be_named_with_another_dtype():
    case = qp.Case("add")
    case.add_input(np.zeros((2, 4), dtype=np.uint8), dtype="int32")
    assert case.inputs[0].dtype == "int32" and case.inputs[0].array.shape == (2,)
    with pytest.raises(qp.QelCaseError, match="not a whole number of int32"):
        case.add_input(np.zeros(3, dtype=np.uint8), dtype="int32")


@pytest.mark.parametrize("dtype", ["S4", "U1", "V4"])
def test_an_output_comes_back_in_a_numpy_dtype_whose_name_numpy_does_not_read_back(dtype):
    case = qp.Case("add", kernel=qp.Kernel.from_directory(kernel_meta("add"), "add"))
    case.add_input(data("add", "x.bin", np.float32))
    case.add_input(data("add", "y.bin", np.float32))
    case.add_output(dtype, 128, init=True)
    result = qp.run(case)
    assert result.outputs[0].dtype == np.dtype(dtype)
    assert result.outputs[0].tobytes() == result.raw[0] and len(result.raw[0]) == 512


@pytest.mark.parametrize("outputs", [0, 2])
def test_a_case_without_inputs_is_read_without_a_stray_line(outputs, tmp_path):
    case = qp.Case("empty")
    for _ in range(outputs):
        case.add_output(size=4)
    (tmp_path / "kernel_meta").mkdir()
    (tmp_path / "kernel_meta" / "empty.cfg").write_text(case.configuration())
    report = qp.case_report("empty", tmp_path)
    assert report["ok"], report["error"]
    assert [line for line in report["lines"] if line["use"] == "ignored_key"] == []
    assert report["inputs"]["num"] == 0 and report["outputs"]["num"] == outputs
    assert describe(qp.Case.load(tmp_path, "empty")) == describe(case)


def test_every_scalar_dtype_round_trips_through_a_saved_configuration(tmp_path):
    case = qp.Case("values", kernel=None)
    values = [(0, 255), (1, -128), (2, 65535), (3, -32768), (4, 2**32 - 1), (5, -2**31), (6, 2**64 - 1),
              (7, -2**63), (8, 65504.0), (9, 1e-45)]
    for code, value in values:
        case.add_scalar(value, code)
        case.add_scalar(value, code, flow_table=True)
    (tmp_path / "kernel_meta").mkdir()
    (tmp_path / "kernel_meta" / "values.cfg").write_text(case.configuration())
    loaded = qp.Case.load(tmp_path, "values")
    assert [(s.dtype, s.value, s.flow_table) for s in loaded.inputs] == \
        [(s.dtype, s.value, s.flow_table) for s in case.inputs]


def test_the_package_knows_the_element_types_of_the_librarys_table(tmp_path):
    types = library_element_types()
    assert [t._asdict() for t in qp.element_types()] == [
        dict(code=t["code"], name=t["name"], bytes=t["bytes"], kind=t["kind"], is_float=t["float"],
             signed=t["signed"], float_max=t["float_max"]) for t in types]
    for t in types:
        name, code = t["name"], t["code"]
        assert getattr(qp, name.upper()) == code and name.upper() in qp.__all__
        assert np.dtype(name).str == t["typestr"] and np.dtype(name).itemsize == t["bytes"]
        case = qp.Case("types")
        for dtype in (name, code, np.dtype(name)):
            case.add_scalar(1, dtype)
        assert [s.dtype for s in case.inputs] == [code] * 3
        if t["float"]:
            case.add_scalar(t["float_max"], code)
            if t["float_max"] * 2 < float("inf"):  # an infinity is a value of every float type
                with pytest.raises(qp.QelCaseError, match=f"out of the range of {name}"):
                    case.add_scalar(t["float_max"] * 2, code)
        else:
            bits = 8 * t["bytes"]
            low, high = (-2**(bits - 1), 2**(bits - 1) - 1) if t["signed"] else (0, 2**bits - 1)
            case.add_scalar(low, code)
            case.add_scalar(high, code)
            for outside in (low - 1, high + 1):
                with pytest.raises(qp.QelCaseError, match=f"out of the range of {name}"):
                    case.add_scalar(outside, code)
        # The configuration gives each scalar its type's size, and the case reader its kind.
        (tmp_path / "kernel_meta").mkdir(exist_ok=True)
        (tmp_path / "kernel_meta" / "types.cfg").write_text(case.configuration())
        items = qp.case_report("types", tmp_path)["inputs"]["items"]
        assert {(i["size"], i["dtype_class"]) for i in items} == {(t["bytes"], t["kind"])}
    with pytest.raises(qp.QelCaseError, match=f"dtype code {len(types)} is not one of 0 to {len(types) - 1}"):
        qp.Case("types").add_scalar(1, len(types))
    with pytest.raises(AttributeError):
        qp.NOT_A_TYPE


def test_a_library_with_other_element_types_is_refused():
    types = library_element_types()
    types[0]["bytes"] += 1
    with pytest.raises(qp.QelLibraryError, match="other.so has other element types than"):
        qp._dtypes._adopt_table(json.dumps({"schema": 1, "dtypes": types}), "other.so")


def test_threads_of_one_process_take_turns():
    # The launch layer's state and the working directory are process-wide: overlapping runs would
    # mix their staged inputs. Under the module's lock every run gets its own results.
    import concurrent.futures
    names = list(case_dirs.ALL_CASES) * 4
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(lambda name: qp.run(BUILDERS[name]()), names))
    for name, result in zip(names, results):
        assert result.raw == expected_outputs(name)
        assert result.printf == expected_printf(name)


def test_run_many_returns_the_results_in_order():
    names = list(case_dirs.ALL_CASES) * 2
    results = qp.run_many([BUILDERS[name]() for name in names], processes=4)
    assert [r.name for r in results] == names
    for name, result in zip(names, results):
        assert result.raw == expected_outputs(name)
        assert result.printf == expected_printf(name)


def test_run_many_runs_cases_by_name_in_their_folders(copy):
    cases = [copy(name) for name in case_dirs.RUNNER_CASES]
    results = qp.run_many([(c.name, c.root) for c in cases], processes=4)
    for case, result in zip(cases, results):
        assert result.raw == list(case.expected_outputs().values())


def test_runs_of_one_case_folder_in_several_processes_take_turns(copy):
    # They share the folder's print workspace dump, so each holds the case's lock for its run.
    case = copy("add")
    results = qp.run_many([("add", case.root)] * 8, processes=4)
    for result in results:
        assert result.raw == list(case.expected_outputs().values())
        assert result.printf == case.expected_printf()
    leftovers = [p.name for p in case.root.rglob("*") if ".qel-tmp-" in p.name or p.name.endswith(".lock")
                 or p.name.endswith("_workspace.data")]
    assert leftovers == []


def test_run_many_raises_the_first_failure_with_its_fields(copy):
    good, broken = copy("add"), copy("add")
    broken.remove("kernel_meta/add.json")
    with pytest.raises(qp.QelRunError) as raised:
        qp.run_many([("add", good.root), ("add", broken.root)], processes=4)
    assert raised.value.message == "json file does not exist: ./kernel_meta/add.json"
    assert raised.value.where.startswith("layer")


@pytest.mark.parametrize("cases, processes, message", [
    (["add"], 0, "processes is a number"),
    (["add"], "4", "processes is a number"),
    ([("add",)], 4, "a run_many pair is"),
    ("add", 4, "run_many takes a list of cases"),
    (7, 4, "run_many takes a list of cases"),
])
def test_run_many_refuses_what_it_cannot_run(cases, processes, message):
    with pytest.raises(qp.QelCaseError, match=message):
        qp.run_many(cases, processes=processes)


@pytest.mark.parametrize("options", [dict(verbose=True), dict(library=None), dict(case_or_name="add")])
def test_run_many_refuses_an_option_that_run_does_not_take_before_starting_workers(options):
    with pytest.raises(qp.QelCaseError,
                       match="run_many passes enable_l2, vector_core, echo and timeout on to run, not"):
        qp.run_many(["add"], processes=1, **options)


def test_run_many_of_no_cases_is_empty():
    assert qp.run_many([], processes=4) == []


def readme_program() -> str:
    text = (SOURCE_DIR / "README.md").read_text()
    section = text[text.index("\n## Python\n"):]
    section = section[:section.find("\n## ", 1)] if "\n## " in section[1:] else section
    blocks = re.findall(r"```python\n(.*?)```", section, re.DOTALL)
    assert len(blocks) == 1, "the README's Python section holds one complete program"
    return blocks[0]


def test_the_readme_program_runs_as_written(tmp_path):
    program = tmp_path / "add_from_numpy.py"
    program.write_text(readme_program())
    env = case_dirs.quiet_env()
    done = subprocess.run([sys.executable, str(program)], cwd=SOURCE_DIR, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout == expected_printf("add")
