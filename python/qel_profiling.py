"""Host-side access to libqel_profiling for Python tools (standard library only, through ctypes).

Three things a host tool does with a case:

    import qel_profiling as qp
    qp.run_kernel("add", directory="build/default/examples/add")   # `run_kernel add`, in-process
    outputs = qp.run_case("sync", directory="build/default/examples/sync", enable_l2=True)
    qp.print_analysis("add", printf_dir="null", to_screen=True)

`run_kernel` hands the whole case to the library's case runner. `run_case` reads the case
configuration itself (as JSON: see load_case for where that differs from the library's reader) and
stages it through the launch layer's exported Save... functions, which also reaches the switches
that no configuration key sets (L2 mode). `stage_and_run` is the staging interface with every input
given directly.

Every failure of the library raises QelError, whose `text` is the library's full fatal text
(date, source position, message, stack trace). The library is only called through its
non-throwing entry points, so a failure never aborts the interpreter.

The library is found, in this order: the path given to Library(), the environment variable
QEL_PROFILING_LIBRARY, the installed layout (this module in {libdir}/qel_profiling/python), then
the dynamic loader's search path. Runs must not overlap: the library keeps its run state in
process-wide globals, and the directory changes below are process-wide too. A call given a
`directory` works there and changes back afterwards, also when it fails; a directory that does not
exist raises OSError before the library is called.
"""

import contextlib
import ctypes
import dataclasses
import json
import os
import pathlib
import sys
import threading
import typing

__all__ = [
    "QelError", "Library", "Staging", "find_library", "run_kernel", "run_case", "stage_and_run",
    "print_analysis", "load_case",
    "TYPE_TENSOR", "TYPE_INPUT_SCALAR", "TYPE_TENSOR_ADDR_LIST", "TYPE_TENSOR_ADDR", "TYPE_FT_TENSOR",
    "TYPE_FT_SCALAR", "TYPE_DESC_TENSOR",
    "UINT8", "INT8", "UINT16", "INT16", "UINT32", "INT32", "UINT64", "INT64", "FLOAT16", "FLOAT32",
]

# Input kind codes of the case configuration ("type" list).
TYPE_TENSOR = 0
TYPE_INPUT_SCALAR = 1
TYPE_TENSOR_ADDR_LIST = 2
TYPE_TENSOR_ADDR = 3
TYPE_FT_TENSOR = 4
TYPE_FT_SCALAR = 5
TYPE_DESC_TENSOR = 6
_TENSOR_KINDS = (TYPE_TENSOR, TYPE_TENSOR_ADDR_LIST, TYPE_TENSOR_ADDR, TYPE_DESC_TENSOR)

# Scalar dtype codes ("dtype" list, and the tags of the staged scalars).
UINT8, INT8, UINT16, INT16, UINT32, INT32, UINT64, INT64, FLOAT16, FLOAT32 = range(10)
_UNSIGNED = (UINT8, UINT16, UINT32, UINT64)
_SIGNED = (INT8, INT16, INT32, INT64)
_FLOATING = (FLOAT16, FLOAT32)

_LIBRARY_ENV = "QEL_PROFILING_LIBRARY"
_LIBRARY_NAME = "libqel_profiling.so.0"


class QelError(RuntimeError):
    """A call into the library failed. `text` (also str(error)) is the library's full fatal text."""

    def __init__(self, text: str):
        super().__init__(text)
        self.text = text


def find_library() -> str:
    """The path (or bare name, for the dynamic loader) of the library that Library() loads."""
    from_env = os.environ.get(_LIBRARY_ENV)
    if from_env:
        return from_env
    installed = pathlib.Path(__file__).resolve().parent.parent.parent / _LIBRARY_NAME
    if installed.exists():
        return str(installed)
    return _LIBRARY_NAME


@contextlib.contextmanager
def _working_directory(directory):
    if directory is None:
        yield
        return
    previous = os.getcwd()
    os.chdir(directory)
    try:
        yield
    finally:
        os.chdir(previous)


def _array(ctype, values):
    """A C array of `values` (never zero-length, so its address is always a real one)."""
    values = list(values)
    array = (ctype * max(len(values), 1))()
    for i, value in enumerate(values):
        array[i] = value
    return array


@dataclasses.dataclass
class Staging:
    """Everything the launch layer is given for one run, in the terms of the case configuration.

    tensors:       (kind, bytes) per tensor input, kind one of TYPE_TENSOR, TYPE_TENSOR_ADDR_LIST,
                   TYPE_TENSOR_ADDR, TYPE_DESC_TENSOR, in input order
    input_scalars: (dtype, value) per input scalar, in argument order
    flow_tables:   bytes per flow-table tensor
    ft_scalars:    (dtype, value) per flow-table scalar
    output_sizes:  byte size per output
    output_need_init: per output, clear its device memory before the launch (default: none)
    """

    bin_path: str
    tensors: typing.Sequence = ()
    input_scalars: typing.Sequence = ()
    flow_tables: typing.Sequence = ()
    ft_scalars: typing.Sequence = ()
    output_sizes: typing.Sequence = ()
    output_need_init: typing.Optional[typing.Sequence] = None
    enable_l2: bool = False
    vector_core: bool = False
    dump_print: bool = False
    print_index: int = 0


@dataclasses.dataclass
class Case:
    """A case configuration read by load_case: its staging and what the runner does afterwards."""

    name: str
    staging: Staging
    output_files: typing.List[str]
    printf_dir: str
    to_screen: bool


class Library:
    """The loaded library. Calls must not overlap. run_kernel and stage_and_run, called from the main
    thread, run the library call on a worker thread so that Ctrl-C can end a running launch."""

    def __init__(self, path: typing.Optional[str] = None):
        self.path = path or find_library()
        self._dll = ctypes.CDLL(self.path)
        try:
            self._libc = ctypes.CDLL(None)
        except OSError:
            self._libc = None
        self._declare()

    def _declare(self):
        dll = self._dll
        u32p = ctypes.POINTER(ctypes.c_uint32)
        u64p = ctypes.POINTER(ctypes.c_uint64)
        i64p = ctypes.POINTER(ctypes.c_int64)
        dblp = ctypes.POINTER(ctypes.c_double)
        vpp = ctypes.POINTER(ctypes.c_void_p)
        signatures = {
            "RunKernelNoThrow": (ctypes.c_int, [ctypes.c_char_p]),
            "InitAndReadAndExecuteNoThrow": (ctypes.c_int, [u64p, u64p, u32p, vpp, vpp]),
            "PrintAnalysisValueForPython": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_bool]),
            "QelLastError": (ctypes.c_char_p, []),
            "BuildBinPath": (None, [ctypes.c_char_p]),
            "SaveTensorVarList": (None, [u32p, ctypes.c_uint32]),
            "SaveInputScalarValue": (None, [u32p, ctypes.c_uint32]),
            "SaveInputScalarValueUint": (None, [u64p, ctypes.c_uint32]),
            "SaveInputScalarValueInt": (None, [i64p, ctypes.c_uint32]),
            "SaveInputScalarValueDouble": (None, [dblp, ctypes.c_uint32]),
            "SaveFtValue": (None, [u32p, ctypes.c_uint32]),
            "SaveFtValueUint": (None, [u64p, ctypes.c_uint32]),
            "SaveFtValueInt": (None, [i64p, ctypes.c_uint32]),
            "SaveFtValueDouble": (None, [dblp, ctypes.c_uint32]),
            "SaveFlowTableTensor": (None, [ctypes.c_uint32, u64p, vpp]),
            "SaveOutputNeedInitList": (None, [u32p, ctypes.c_uint32]),
            "SaveEnableL2": (None, [ctypes.c_bool]),
            "SaveCoreTypeInfo": (None, [ctypes.c_bool]),
            "SaveDumpPrintInfo": (None, [ctypes.c_bool, ctypes.c_uint32]),
        }
        for name, (restype, argtypes) in signatures.items():
            function = getattr(dll, name)
            function.restype = restype
            function.argtypes = argtypes
        # The per-case lock that RunKernel also takes (absent from libraries built before it).
        self._has_case_lock = hasattr(dll, "QelLockCase") and hasattr(dll, "QelUnlockCase")
        if self._has_case_lock:
            for name in ("QelLockCase", "QelUnlockCase"):
                getattr(dll, name).restype = ctypes.c_int
                getattr(dll, name).argtypes = [ctypes.c_char_p]
        if self._libc is not None:
            self._libc.fflush.restype = ctypes.c_int
            self._libc.fflush.argtypes = [ctypes.c_void_p]

    def _flush_c_streams(self):
        # The library writes its printf text through C++ streams; flush them so the text comes out
        # in order with whatever the Python side prints next.
        if self._libc is not None:
            self._libc.fflush(None)

    @staticmethod
    def _flush_python_streams():
        # The library writes to file descriptors 1 and 2 directly; what Python has printed but
        # still holds in its own buffers (a pipe or file is block-buffered) must come out first.
        for stream in (sys.stdout, sys.stderr):
            if stream is not None:
                with contextlib.suppress(OSError, ValueError):
                    stream.flush()

    @contextlib.contextmanager
    def _case_lock(self, name: str):
        """Holds the library's lock of case `name` in the working directory, so that a run of the
        same case by another process (run_kernel, another host) waits; re-entrant."""
        if not self._has_case_lock:
            yield
            return
        self._dll.QelLockCase(name.encode())
        try:
            yield
        finally:
            self._dll.QelUnlockCase(name.encode())

    def _check(self, status: int, message: typing.Optional[bytes] = None):
        self._flush_c_streams()
        if status != 0:
            if message is None:
                message = self._dll.QelLastError()
            raise QelError(message.decode("utf-8", "replace"))

    def _call_interruptibly(self, function, *args):
        """Runs a long library call so that Ctrl-C still reaches Python: a ctypes call cannot raise
        until it returns, so on the main thread the call runs on a worker thread. On
        KeyboardInterrupt the simulated device is asked to end its running launch (qelSimCancel,
        absent from a real runtime), the call is waited for (it fails and cleans up as usual) and
        the KeyboardInterrupt is raised. Returns the call's status and, when it failed, the
        library's error text, read on the thread that failed (the library keeps it per thread)."""
        def call():
            status = function(*args)
            return status, (self._dll.QelLastError() if status != 0 else None)

        if threading.current_thread() is not threading.main_thread():
            return call()
        result = {}

        def work():
            try:
                result["value"] = call()
            except BaseException as error:  # handed to the caller's thread
                result["error"] = error

        worker = threading.Thread(target=work, name="qel_profiling call", daemon=True)
        worker.start()
        interrupted = None
        while worker.is_alive():
            try:
                worker.join(0.1)
            except KeyboardInterrupt as error:
                interrupted = interrupted or error
                cancel = getattr(self._dll, "qelSimCancel", None)
                if cancel is not None:
                    cancel.restype = None
                    cancel.argtypes = []
                    cancel()
        if interrupted is not None:
            raise interrupted
        if "error" in result:
            raise result["error"]
        return result["value"]

    def run_kernel(self, name: str, directory=None) -> None:
        """Runs the case ./kernel_meta/{name}.cfg of `directory` (default: the current one) with the
        library's case runner, exactly as `run_kernel NAME` does there, without the banner."""
        self._flush_python_streams()
        with _working_directory(directory):
            self._check(*self._call_interruptibly(self._dll.RunKernelNoThrow, name.encode()))

    def print_analysis(self, name: str, printf_dir: str = "null", to_screen: bool = True,
                       directory=None) -> None:
        """Decodes {name}_workspace.data of `directory`; the text goes to standard output when
        `to_screen` and into {printf_dir}/{name}.txt unless `printf_dir` is "null". The dump is
        deleted after a successful analysis."""
        self._flush_python_streams()
        with _working_directory(directory):
            self._check(self._dll.PrintAnalysisValueForPython(name.encode(), printf_dir.encode(),
                                                              bool(to_screen)))

    def stage_and_run(self, staging: Staging, directory=None) -> typing.List[bytes]:
        """Stages `staging` through the launch layer, in the case runner's order, runs it and
        returns the bytes of each output. When staging.dump_print is set the print workspace is
        left in {last part of bin_path}_workspace.data of `directory` for print_analysis."""
        dll = self._dll
        scalars = _split_scalars(staging.input_scalars)
        ft_scalars = _split_scalars(staging.ft_scalars)
        kinds = [kind for kind, _ in staging.tensors]
        tensors = [bytes(data) for _, data in staging.tensors]
        tables = [ctypes.create_string_buffer(bytes(data), max(len(data), 1)) for data in staging.flow_tables]
        outputs = [ctypes.create_string_buffer(max(int(size), 1)) for size in staging.output_sizes]
        need_init = staging.output_need_init
        if need_init is None:
            need_init = [0] * len(staging.output_sizes)
        if len(need_init) != len(staging.output_sizes):
            raise ValueError("output_need_init needs one flag per output")

        self._flush_python_streams()
        with _working_directory(directory), self._case_lock(staging.bin_path.rsplit("/", 1)[-1]):
            dll.BuildBinPath(staging.bin_path.encode())
            dll.SaveEnableL2(bool(staging.enable_l2))
            dll.SaveCoreTypeInfo(bool(staging.vector_core))
            dll.SaveDumpPrintInfo(bool(staging.dump_print), int(staging.print_index))
            dll.SaveTensorVarList(_array(ctypes.c_uint32, kinds), len(kinds))
            _save_scalars(scalars, dll.SaveInputScalarValueUint, dll.SaveInputScalarValueInt,
                          dll.SaveInputScalarValueDouble, dll.SaveInputScalarValue)
            _save_scalars(ft_scalars, dll.SaveFtValueUint, dll.SaveFtValueInt,
                          dll.SaveFtValueDouble, dll.SaveFtValue)
            dll.SaveFlowTableTensor(len(tables), _array(ctypes.c_uint64, (len(t) for t in staging.flow_tables)),
                                    _array(ctypes.c_void_p, (ctypes.addressof(t) for t in tables)))
            dll.SaveOutputNeedInitList(_array(ctypes.c_uint32, (1 if f else 0 for f in need_init)),
                                       len(need_init))
            # The tensor bytes and the output buffers must live until the run has returned.
            tensor_buffers = [ctypes.create_string_buffer(data, max(len(data), 1)) for data in tensors]
            io_num = _array(ctypes.c_uint32, (len(tensors), len(outputs)))
            self._check(*self._call_interruptibly(
                dll.InitAndReadAndExecuteNoThrow,
                _array(ctypes.c_uint64, (len(data) for data in tensors)),
                _array(ctypes.c_uint64, (int(size) for size in staging.output_sizes)),
                io_num,
                _array(ctypes.c_void_p, (ctypes.addressof(b) for b in tensor_buffers)),
                _array(ctypes.c_void_p, (ctypes.addressof(b) for b in outputs))))
        return [out.raw[:int(size)] for out, size in zip(outputs, staging.output_sizes)]

    def run_case(self, name: str, directory=None, enable_l2: bool = False,
                 vector_core: typing.Optional[bool] = None) -> typing.List[bytes]:
        """Runs the case ./kernel_meta/{name}.cfg of `directory` through the staging interface, as
        the case runner would, with the switches that no configuration key sets: stages it, runs
        it, runs the printf analysis when the case asks for it and writes the output files.
        Returns the bytes of each output.

        The configuration is read here, by load_case, as JSON, not by the library's line-based
        reader that `run_kernel` uses. For files laid out like the bundled examples both read the
        same case; load_case's docstring lists where they differ, including files that this
        function runs and `run_kernel` refuses. A configuration this reader refuses raises
        ValueError (or OSError) before anything is staged."""
        with _working_directory(directory), self._case_lock(name):
            case = load_case(name)
            staging = case.staging
            staging.enable_l2 = enable_l2
            if vector_core is not None:
                staging.vector_core = vector_core
            outputs = self.stage_and_run(staging)
            if staging.dump_print:
                self.print_analysis(name, case.printf_dir, case.to_screen)
            for path, data in zip(case.output_files, outputs):
                pathlib.Path(path).write_bytes(data)
        return outputs


def _split_scalars(scalars):
    """The (dtype, value) list as the launch layer takes it: the dtypes in order, and the values
    split into the unsigned, signed and floating lists."""
    dtypes, uints, ints, doubles = [], [], [], []
    for dtype, value in scalars:
        dtypes.append(int(dtype))
        if dtype in _UNSIGNED:
            uints.append(int(value))
        elif dtype in _SIGNED:
            ints.append(int(value))
        elif dtype in _FLOATING:
            doubles.append(float(value))
        else:
            raise ValueError(f"unknown scalar dtype {dtype}")
    return dtypes, uints, ints, doubles


def _save_scalars(split, save_uint, save_int, save_double, save_dtypes):
    dtypes, uints, ints, doubles = split
    save_uint(_array(ctypes.c_uint64, uints), len(uints))
    save_int(_array(ctypes.c_int64, ints), len(ints))
    save_double(_array(ctypes.c_double, doubles), len(doubles))
    save_dtypes(_array(ctypes.c_uint32, dtypes), len(dtypes))


def _refuse_repeated_sections(pairs):
    keys = [key for key, _ in pairs]
    for section in ("inputs", "outputs"):
        if keys.count(section) > 1:
            raise ValueError(f"the configuration has more than one {section} section")
    return dict(pairs)


def _switch(value) -> bool:
    # The library's reader takes a switch as true only when its text is exactly "true", so a JSON
    # true and the string "true" are both on and anything else is off.
    return value is True or value == "true"


def _entries(section: dict, where: str, key: str, count: int, extra_ignored: bool = False) -> list:
    # The library's reader reads "num" items of each list and then expects the next header, so it
    # refuses a list that is short, or a long one that has a header after it; the items after the
    # last list of a section it skips.
    values = section.get(key)
    if not isinstance(values, list):
        raise ValueError(f"{where} has no {key} list")
    if len(values) < count or (len(values) > count and not extra_ignored):
        raise ValueError(f"{where} {key} has {len(values)} entries, its num is {count}")
    return values[:count]


def _integer(text, what: str) -> int:
    try:
        return int(str(text).strip(), 10)
    except ValueError:
        raise ValueError(f"{what} is not an integer: {text!r}") from None


def _count(text, what: str) -> int:
    value = _integer(text, what)
    if value < 0:
        raise ValueError(f"{what} is negative: {text!r}")
    return value


def load_case(name: str) -> Case:
    """Reads ./kernel_meta/{name}.cfg and its input files into a Case; raises ValueError (or OSError)
    for what it cannot read.

    The file is read as JSON, with the keys of the library's reader and the same defaults
    (printf_file_path ./kernel_meta/{name}_printf.data, is_printf_to_screen true, the others off
    or 0). The type, dtype and size lists and the outputs size list must have exactly "num"
    entries, the data lists at least that many (the rest is ignored); output_need_init_list may be
    shorter (missing flags are 0). A switch is on when it is true or "true"; a scalar is an integer
    (a float for dtypes 8 and 9), bare or in quotes; counts and sizes are not negative. For a file
    laid out like the bundled examples (one key or list item per line, inputs with num, type,
    dtype, size, data, then outputs with num, size, data, then the switches) this gives the case
    that the library's reader gives. Where the two readers differ:

    - Files this reader takes and the library's reader refuses or reads otherwise: any JSON layout
      other than the one above, such as lists or keys on a single line, the lists of a section in
      another order, or output_need_init_list before the outputs section.
    - Files the library's reader takes and this one refuses: anything that is not JSON (a trailing
      comma, a missing quote), a scalar or number with trailing text, or with a fraction where an
      integer belongs (the library reads the leading number, or 0).
    - Switches are read only at the top level of the file; the library's reader finds a switch
      key on any line outside the inputs and outputs lists.
    - printf_file_path is used as written; the library's reader drops its white space and cuts it
      at its first comma.
    """
    bin_path = f"./kernel_meta/{name}"
    with open(bin_path + ".cfg", encoding="utf-8") as cfg_file:
        cfg = json.load(cfg_file, object_pairs_hook=_refuse_repeated_sections)
    if not isinstance(cfg, dict):
        raise ValueError("the configuration is not a JSON object")
    inputs = cfg.get("inputs")
    if not isinstance(inputs, dict) or "num" not in inputs:
        raise ValueError("the configuration has no inputs section with a num")
    count = _count(inputs["num"], "inputs num")
    types = dtypes = sizes = data = []
    if count > 0:
        types = [_integer(t, "an inputs type") for t in _entries(inputs, "inputs", "type", count)]
        dtypes = [_integer(d, "an inputs dtype") for d in _entries(inputs, "inputs", "dtype", count)]
        sizes = [_count(s, "an inputs size") for s in _entries(inputs, "inputs", "size", count)]
        data = _entries(inputs, "inputs", "data", count, extra_ignored=True)
    staging = Staging(bin_path=bin_path)
    tensors, scalars, tables, ft_scalars = [], [], [], []
    for index, (kind, dtype, size, entry) in enumerate(zip(types, dtypes, sizes, data)):
        if kind in _TENSOR_KINDS or kind == TYPE_FT_TENSOR:
            content = pathlib.Path(str(entry)).read_bytes()
            if len(content) < size:
                raise ValueError(f"input file {entry} is shorter than its size {size}")
            if kind == TYPE_FT_TENSOR:
                tables.append(content[:size])
            else:
                tensors.append((kind, content[:size]))
        elif kind in (TYPE_INPUT_SCALAR, TYPE_FT_SCALAR):
            if dtype in _FLOATING:
                try:
                    if isinstance(entry, bool):
                        raise ValueError(entry)
                    value = float(entry)
                except (TypeError, ValueError):
                    raise ValueError(f"input {index}: {entry!r} is not a number") from None
            elif dtype in _UNSIGNED or dtype in _SIGNED:
                value = _integer(entry, f"input {index}")
            else:
                raise ValueError(f"input {index}: scalar dtype {dtype} is not known")
            (scalars if kind == TYPE_INPUT_SCALAR else ft_scalars).append((dtype, value))
        else:
            raise ValueError(f"input {index}: input kind {kind} is not known")
    outputs = cfg.get("outputs")
    if not isinstance(outputs, dict) or "num" not in outputs:
        raise ValueError("the configuration has no outputs section with a num")
    output_count = _count(outputs["num"], "outputs num")
    output_sizes = [_count(s, "an outputs size") for s in _entries(outputs, "outputs", "size", output_count)]
    output_files = [str(f) for f in _entries(outputs, "outputs", "data", output_count, extra_ignored=True)]
    staging.tensors = tensors
    staging.input_scalars = scalars
    staging.flow_tables = tables
    staging.ft_scalars = ft_scalars
    staging.output_sizes = output_sizes
    init = [_integer(f, "an output_need_init_list flag")
            for f in cfg.get("output_need_init_list", [])[:output_count]]
    # Flags the file does not give count as 0, as in the library's reader.
    staging.output_need_init = init + [0] * (output_count - len(init))
    staging.dump_print = _switch(cfg.get("need_dump_print_wksp"))
    staging.print_index = _count(cfg.get("print_wksp_index", 0), "print_wksp_index")
    staging.vector_core = _switch(cfg.get("is_vector_core"))
    return Case(name=name, staging=staging, output_files=output_files,
                printf_dir=str(cfg.get("printf_file_path", bin_path + "_printf.data")),
                to_screen=_switch(cfg.get("is_printf_to_screen", True)))


_default_library = None


def _library() -> Library:
    global _default_library
    if _default_library is None:
        _default_library = Library()
    return _default_library


def run_kernel(name: str, directory=None) -> None:
    """Library().run_kernel with the library that find_library() names."""
    _library().run_kernel(name, directory)


def run_case(name: str, directory=None, enable_l2: bool = False,
             vector_core: typing.Optional[bool] = None) -> typing.List[bytes]:
    """Library().run_case with the library that find_library() names."""
    return _library().run_case(name, directory, enable_l2, vector_core)


def stage_and_run(staging: Staging, directory=None) -> typing.List[bytes]:
    """Library().stage_and_run with the library that find_library() names."""
    return _library().stage_and_run(staging, directory)


def print_analysis(name: str, printf_dir: str = "null", to_screen: bool = True, directory=None) -> None:
    """Library().print_analysis with the library that find_library() names."""
    _library().print_analysis(name, printf_dir, to_screen, directory)
