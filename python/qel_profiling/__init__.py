"""Host-side access to libqel_profiling for Python tools, through ctypes (numpy optional).

A case built from arrays, run, its outputs back as arrays and its printf text as a string:

    import numpy as np
    import qel_profiling as qp

    case = qp.Case("add", kernel=qp.Kernel.from_directory("build/default/examples/add/kernel_meta", "add"),
                   dump_print=True)
    case.add_input(np.arange(128, dtype=np.float32))
    case.add_input(np.ones(128, dtype=np.float32))
    case.add_output(np.float32, (128,), init=True)
    result = qp.run(case)
    print(result.printf, end="")
    z = result.outputs[0]                       # numpy.ndarray of float32, shape (128,)

    qp.run("add", dir="build/default/examples/add")   # a case folder's kernel_meta/add.cfg
    case.save("my_case")                        # my_case/kernel_meta/add.cfg: `run_kernel add` runs it
    qp.run_many([case, case], processes=2)      # independent runs in worker processes

`run` stages the case itself through the launch layer's staging functions and has the printf
analysis write its text into a private temporary folder, which it reads back: the text is
returned, and reaches the terminal only when asked (echo=True). The older entry points keep
working: `run_kernel` (the library's case runner, as `run_kernel NAME` does it), `run_case`,
`stage_and_run`, `print_analysis`, `load_case`.

Failures. Every failure of every function here raises QelError or one of its subclasses, never a
bare OSError: QelCaseError (a case that is missing, cannot be read or cannot be built; also a
ValueError), QelRunError (the launch failed: descriptor, kernel object, device runtime),
QelAnalysisError (the printf analysis failed), QelOutputError (a result file could not be written)
and QelLibraryError (the library cannot be loaded or lacks a function). Each carries `message`
(the failure alone), `where` (the library's source and line, "layer.cpp:412", or the configuration
line the case reader refused, "./kernel_meta/add.cfg:18"; "" when none), `call`
and `status` (the runtime call that failed and its status; "" and 0 otherwise) and `text` (the
library's full fatal text with date, position and stack trace; also str(error)).

Runs never overlap inside one process. The launch layer keeps its run state in process-wide
globals and a run changes the process's working directory, so every function here that calls the
library holds one module-level lock (qel_profiling.LOCK, re-entrant) for the whole call; threads
that call them simply take turns. Runs that should proceed side by side go to `run_many`, which
gives each one its own worker process (started with forkserver, or spawn where that is missing,
never as a fork of a process that may hold device state). Between processes, a run in a case folder
holds the library's per-case lock there, as run_kernel does, so two runs of one case in one folder
take turns. Ctrl-C during a run started from the main thread asks the simulated device to end the
launch, and KeyboardInterrupt is raised once the library has cleaned up.

The library is found, in this order: the path given to Library(); for a module that `cmake
--install` installed, the library installed with it (the installation writes its place into this
file, relative to it, so the installed tree can move); the environment variable
QEL_PROFILING_LIBRARY; a library two folders above this module; the dynamic loader's search path.
A module installed with pip, or used from the source tree, takes QEL_PROFILING_LIBRARY.

Without numpy the module works on bytes: inputs are given as bytes, and outputs come back as bytes.
"""

import collections.abc
import contextlib
import ctypes
import dataclasses
import json
import math
import os
import pathlib
import re
import shutil
import sys
import tempfile
import threading
import time
import typing
import warnings

try:
    import numpy as _np
except ImportError:  # the module works on bytes without numpy
    _np = None

__all__ = [
    "QelError", "QelCaseError", "QelRunError", "QelAnalysisError", "QelOutputError", "QelLibraryError",
    "QelWarning", "LOCK",
    "Case", "Kernel", "Input", "Scalar", "Output", "Result", "run", "run_many",
    "Library", "Staging", "find_library", "run_kernel", "run_case", "stage_and_run", "print_analysis",
    "load_case", "case_report",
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
_SCALAR_KINDS = (TYPE_INPUT_SCALAR, TYPE_FT_SCALAR)
_KIND_NAMES = {"tensor": TYPE_TENSOR, "address_list": TYPE_TENSOR_ADDR_LIST, "address": TYPE_TENSOR_ADDR,
               "descriptor": TYPE_DESC_TENSOR, "flow_table": TYPE_FT_TENSOR}

# Scalar dtype codes ("dtype" list, and the tags of the staged scalars).
UINT8, INT8, UINT16, INT16, UINT32, INT32, UINT64, INT64, FLOAT16, FLOAT32 = range(10)
_UNSIGNED = (UINT8, UINT16, UINT32, UINT64)
_SIGNED = (INT8, INT16, INT32, INT64)
_FLOATING = (FLOAT16, FLOAT32)
_CODE_NAMES = ("uint8", "int8", "uint16", "int16", "uint32", "int32", "uint64", "int64", "float16", "float32")
_CODES = {name: code for code, name in enumerate(_CODE_NAMES)}
# Element sizes of the dtypes an output can be given by name when numpy is missing.
_ITEM_SIZES = {"uint8": 1, "int8": 1, "uint16": 2, "int16": 2, "uint32": 4, "int32": 4, "uint64": 8,
               "int64": 8, "float16": 2, "float32": 4, "float64": 8, "bool": 1}
_FLOAT_LIMITS = {FLOAT16: 65504.0, FLOAT32: 3.4028234663852886e38}

_LIBRARY_ENV = "QEL_PROFILING_LIBRARY"
_LIBRARY_NAME = "libqel_profiling.so.0"
# Rewritten by `cmake --install`: the installed library relative to the installed module.
_INSTALLED_LIBRARY = None

LOCK = threading.RLock()
"""Held by every call into the library: runs in one process take turns (see the module text)."""


# ---------------------------------------------------------------------------------------------
# Errors
# ---------------------------------------------------------------------------------------------

class QelError(RuntimeError):
    """A failure of this module or of the library.

    message: the failure alone ("json file does not exist: ./kernel_meta/add.json")
    where:   the library's source file and line that raised it ("layer.cpp:412"); for a case the
             case reader refuses, the configuration line it was reading ("./kernel_meta/add.cfg:18");
             for an expected-outputs file its reader refuses, the file and line as qel names them
             ("./kernel_meta/add.expect.json:3", without ":LINE" when it is the whole file);
             "" when none
    call:    the runtime call that failed, as the library names it, "" when none
    status:  that call's status, 0 when none
    text:    everything: the library's full fatal text (date, position, message, stack trace), or
             the message for a failure found by this module; also str(error)
    """

    def __init__(self, message: str, *, where: str = "", call: str = "", status: int = 0,
                 text: typing.Optional[str] = None):
        self.message = message
        self.where = where
        self.call = call
        self.status = int(status)
        self.text = message if text is None else text
        super().__init__(self.text)

    def __str__(self):
        return self.text

    def __reduce__(self):
        # Keyword fields must survive the trip back from a run_many worker.
        return (_rebuild_error, (type(self), self.message, self.where, self.call, self.status, self.text))


def _rebuild_error(cls, message, where, call, status, text):
    return cls(message, where=where, call=call, status=status, text=text)


class QelCaseError(QelError, ValueError):
    """The case is missing, its configuration or a data file cannot be read, or a Case cannot be
    built or saved as asked."""


class QelRunError(QelError):
    """Staging or launching the case failed: descriptor, kernel object, device runtime."""


class QelAnalysisError(QelError):
    """The printf analysis of the print workspace failed."""


class QelOutputError(QelError):
    """A result file (output or printf text) could not be written."""


class QelLibraryError(QelError):
    """The library cannot be loaded, or lacks a function this module calls."""


class QelWarning(UserWarning):
    """Something about a case that works, but not the way it may be expected to (Case.save)."""


# The head of a fatal text: "[date] source:line: ".
_FATAL_HEAD = re.compile(r"\[[^\]\n]*\] ([^:\n]*):(\d+): ")
_FAILED_CALL = re.compile(r"^(.*\)) failed, errorCode=(-?\d+)$", re.DOTALL)


def _split_fatal(text: str):
    """(message, where, call, status) read from a full fatal text, for a library without the
    QelLastError* parts."""
    head = _FATAL_HEAD.match(text)
    if head is None:
        return text.strip(), "", "", 0
    body = text[head.end():]
    trace = body.find("\nStack trace:\n")
    message = (body[:trace] if trace >= 0 else body).rstrip("\n")
    failed = _FAILED_CALL.match(message)
    call, status = (failed.group(1), int(failed.group(2))) if failed else ("", 0)
    return message, f"{head.group(1)}:{head.group(2)}", call, status


def _oserror(error: OSError, what: str, cls=QelCaseError) -> QelError:
    return cls(f"{what}: {error.strerror or error}" + (f": {error.filename}" if error.filename else ""))


@contextlib.contextmanager
def _os_errors(what: str, cls=None):
    """Turns an OSError of the block into a QelError (QelCaseError unless `cls`)."""
    try:
        yield
    except OSError as error:
        raise _oserror(error, what, cls or QelCaseError) from error


# ---------------------------------------------------------------------------------------------
# The library
# ---------------------------------------------------------------------------------------------

def find_library() -> str:
    """The path (or bare name, for the dynamic loader) of the library that Library() loads: the
    library installed with this module, else QEL_PROFILING_LIBRARY, else one two folders above this
    module, else the loader's search path."""
    # The folder that holds the package: the installed layout ({libdir}/qel_profiling/python) and the
    # relative path that the installation records are both counted from it.
    here = pathlib.Path(__file__).resolve().parent.parent
    if _INSTALLED_LIBRARY:
        # A module that `cmake --install` installed belongs to the library installed with it.
        installed = here / _INSTALLED_LIBRARY
        if installed.exists():
            return str(installed.resolve())
    from_env = os.environ.get(_LIBRARY_ENV)
    if from_env:
        return from_env
    beside = here.parent.parent / _LIBRARY_NAME
    if beside.exists():
        return str(beside)
    return _LIBRARY_NAME


def _folder(value, what: str = "a case folder") -> pathlib.Path:
    """`value` as a path: a str or os.PathLike naming a folder (pathlib would raise a bare
    TypeError for anything else, and os.chdir would take an int as a file descriptor)."""
    if isinstance(value, os.PathLike):
        value = os.fspath(value)
    if not isinstance(value, str) or "\0" in value:
        raise QelCaseError(f"{what} is a path (str or os.PathLike) without NUL characters, not {value!r}")
    return pathlib.Path(value)


@contextlib.contextmanager
def _working_directory(directory):
    if directory is None:
        yield
        return
    directory = _folder(directory)
    previous = os.getcwd()
    with _os_errors("cannot change to the case folder"):
        os.chdir(directory)
    try:
        yield
    finally:
        os.chdir(previous)


def _c_text(value, what: str) -> bytes:
    """`value` as the C string the library takes: a str without NUL characters."""
    if isinstance(value, os.PathLike):
        value = os.fspath(value)
    if not isinstance(value, str) or "\0" in value:
        raise QelCaseError(f"{what} is a text without NUL characters, not {value!r}")
    return value.encode()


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


class Library:
    """The loaded library. Every method holds LOCK for its whole call. run_kernel and
    stage_and_run, called from the main thread, run the library call on a worker thread so that
    Ctrl-C can end a running launch."""

    def __init__(self, path: typing.Optional[str] = None):
        self.path = path or find_library()
        try:
            self._dll = ctypes.CDLL(self.path, use_errno=True)
        except (OSError, TypeError) as error:
            raise QelLibraryError(f"cannot load the library {self.path}: {error}") from error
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
            # The library's own writer of whole result files, which run() uses for its outputs.
            "QelWriteWholeFile": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_uint64]),
        }
        # Parts of the last failure and the case reader's report: newer libraries have them; an
        # older one still works, with the parts read from the full text.
        optional = {
            "QelLastErrorMessage": (ctypes.c_char_p, []),
            "QelLastErrorFile": (ctypes.c_char_p, []),
            "QelLastErrorLine": (ctypes.c_int, []),
            "QelLastErrorCall": (ctypes.c_char_p, []),
            "QelLastErrorStatus": (ctypes.c_int64, []),
            "QelCaseReport": (ctypes.c_char_p, [ctypes.c_char_p]),
            "QelDescriptorReport": (ctypes.c_char_p, [ctypes.c_char_p]),
            # The reader of expected-output files that qel uses too.
            "QelExpectReport": (ctypes.c_char_p, [ctypes.c_char_p]),
            # The per-case lock between processes that RunKernel also takes.
            "QelLockCase": (ctypes.c_int, [ctypes.c_char_p]),
            "QelUnlockCase": (ctypes.c_int, [ctypes.c_char_p]),
        }
        for name, (restype, argtypes) in signatures.items():
            try:
                function = getattr(dll, name)
            except AttributeError as error:
                raise QelLibraryError(f"the library {self.path} has no function {name}") from error
            function.restype = restype
            function.argtypes = argtypes
        self._optional = set()
        for name, (restype, argtypes) in optional.items():
            function = getattr(dll, name, None)
            if function is not None:
                function.restype = restype
                function.argtypes = argtypes
                self._optional.add(name)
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

    @staticmethod
    def _text(value) -> str:
        return (value or b"").decode("utf-8", "replace")

    def _error_parts(self):
        """(message, where, call, status, text) of this thread's last failure. The library keeps
        it per thread, so it is read on the thread whose call failed."""
        dll = self._dll
        text = self._text(dll.QelLastError())
        if "QelLastErrorMessage" not in self._optional:
            return _split_fatal(text) + (text,)
        source = self._text(dll.QelLastErrorFile())
        where = f"{source}:{dll.QelLastErrorLine()}" if source else ""
        return (self._text(dll.QelLastErrorMessage()), where, self._text(dll.QelLastErrorCall()),
                dll.QelLastErrorStatus(), text)

    def last_error(self, cls=QelError, parts=None) -> QelError:
        """A failure (`parts` from _error_parts, default this thread's last one) as a `cls`; the
        base class QelError picks the subclass from the message."""
        message, where, call, status, text = parts or self._error_parts()
        if cls is QelError:
            cls = _error_class(message)
        return cls(message, where=where, call=call, status=status, text=text)

    def _check(self, status: int, cls=QelError, parts=None):
        self._flush_c_streams()
        if status != 0:
            raise self.last_error(cls, parts)

    def _call_interruptibly(self, function, *args):
        """Runs a long library call so that Ctrl-C still reaches Python: a ctypes call cannot raise
        until it returns, so on the main thread the call runs on a worker thread. On
        KeyboardInterrupt the simulated device is asked to end its running launch (qelSimCancel,
        absent from a real runtime), the call is waited for (it fails and cleans up as usual) and
        the KeyboardInterrupt is raised. Returns the call's status and, when it failed, the parts of
        the library's error, read on the thread that failed (the library keeps them per thread)."""
        def call():
            status = function(*args)
            return status, (self._error_parts() if status != 0 else None)

        if threading.current_thread() is not threading.main_thread():
            return call()
        result = {}
        done = threading.Event()

        def work():
            try:
                result["value"] = call()
            except BaseException as error:  # handed to the caller's thread
                result["error"] = error
            finally:
                done.set()

        worker = threading.Thread(target=work, name="qel_profiling call", daemon=True)
        worker.start()
        interrupted = None
        # Waited for on an Event, not with Thread.join: a join that Ctrl-C interrupts can mark the
        # thread as ended while it still runs (Python 3.11), and the next run would then overlap
        # the interrupted one's cleanup.
        while not done.is_set():
            try:
                done.wait(0.1)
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

    @contextlib.contextmanager
    def _case_lock(self, name: str):
        """Holds the library's lock of case `name` in the working directory, so that a run of the
        same case by another process (run_kernel, another host) waits; re-entrant."""
        if "QelLockCase" not in self._optional or "QelUnlockCase" not in self._optional:
            yield
            return
        encoded = _c_text(name, "a case name")
        self._dll.QelLockCase(encoded)
        try:
            yield
        finally:
            self._dll.QelUnlockCase(encoded)

    def run_kernel(self, name: str, directory=None) -> None:
        """Runs the case ./kernel_meta/{name}.cfg of `directory` (default: the current one) with the
        library's case runner, exactly as `run_kernel NAME` does there, without the banner."""
        with LOCK:
            self._flush_python_streams()
            with _working_directory(directory):
                status, parts = self._call_interruptibly(self._dll.RunKernelNoThrow, _c_text(name, "a case name"))
                self._check(status, QelError, parts)

    def print_analysis(self, name: str, printf_dir: str = "null", to_screen: bool = True,
                       directory=None) -> None:
        """Decodes {name}_workspace.data of `directory`; the text goes to standard output when
        `to_screen` and into {printf_dir}/{name}.txt unless `printf_dir` is "null". The dump is
        deleted after a successful analysis."""
        name, printf_dir = _c_text(name, "a case name"), _c_text(printf_dir, "the printf folder")
        with LOCK:
            self._flush_python_streams()
            with _working_directory(directory):
                self._check(self._dll.PrintAnalysisValueForPython(name, printf_dir, bool(to_screen)),
                            QelAnalysisError)

    def _report(self, function: str, argument: str, directory=None) -> dict:
        if function not in self._optional:
            raise QelLibraryError(f"the library {self.path} has no function {function}")
        encoded = _c_text(argument, f"the argument of {function}")
        with LOCK:
            with _working_directory(directory):
                text = self._text(getattr(self._dll, function)(encoded))
        try:
            report = json.loads(text)
        except ValueError as error:
            raise QelLibraryError(f"{function}({argument!r}) did not give JSON: {error}") from error
        if not isinstance(report, dict):
            raise QelLibraryError(f"{function}({argument!r}) did not give a JSON object")
        return report

    def case_report(self, name: str, directory=None) -> dict:
        """What the library's case reader finds in ./kernel_meta/{name}.cfg of `directory`: the
        JSON document of QelCaseReport (see include/qel_profiling.h), parsed."""
        return self._report("QelCaseReport", name, directory)

    def descriptor_report(self, bin_path: str, directory=None) -> dict:
        """What the launch layer's descriptor reader finds in {bin_path}.json: the JSON document of
        QelDescriptorReport, parsed."""
        return self._report("QelDescriptorReport", bin_path, directory)

    def expect_report(self, name: str, directory=None) -> dict:
        """What the library's reader of expected outputs finds in ./kernel_meta/{name}.expect.json
        of `directory` (the file `qel run` checks results against): the JSON document of
        QelExpectReport (see include/qel_profiling.h), parsed."""
        return self._report("QelExpectReport", name, directory)

    def stage_and_run(self, staging: Staging, directory=None) -> typing.List[bytes]:
        """Stages `staging` through the launch layer, in the case runner's order, runs it and
        returns the bytes of each output. When staging.dump_print is set the print workspace is
        left in {last part of bin_path}_workspace.data of `directory` for print_analysis."""
        dll = self._dll
        try:
            bin_path = _c_text(staging.bin_path, "the bin path")
            scalars = _split_scalars(staging.input_scalars)
            ft_scalars = _split_scalars(staging.ft_scalars)
            kinds = [int(kind) for kind, _ in staging.tensors]
            tensors = [bytes(data) for _, data in staging.tensors]
            tables = [ctypes.create_string_buffer(bytes(data), max(len(data), 1)) for data in staging.flow_tables]
            if any(int(size) < 0 for size in staging.output_sizes):
                raise QelCaseError(f"an output size is a number of bytes >= 0, not {list(staging.output_sizes)}")
            outputs = [ctypes.create_string_buffer(max(int(size), 1)) for size in staging.output_sizes]
            need_init = staging.output_need_init
            need_init = [0] * len(staging.output_sizes) if need_init is None else list(need_init)
        except (TypeError, ValueError, OverflowError, MemoryError) as error:
            if isinstance(error, QelError):
                raise
            raise QelCaseError(f"the staging cannot be handed to the launch layer: {error}") from error
        if len(need_init) != len(staging.output_sizes):
            raise QelCaseError("output_need_init needs one flag per output")

        with LOCK:
            self._flush_python_streams()
            with _working_directory(directory), self._case_lock(staging.bin_path.rsplit("/", 1)[-1]):
                dll.BuildBinPath(bin_path)
                dll.SaveEnableL2(bool(staging.enable_l2))
                dll.SaveCoreTypeInfo(bool(staging.vector_core))
                dll.SaveDumpPrintInfo(bool(staging.dump_print), int(staging.print_index))
                dll.SaveTensorVarList(_array(ctypes.c_uint32, kinds), len(kinds))
                _save_scalars(scalars, dll.SaveInputScalarValueUint, dll.SaveInputScalarValueInt,
                              dll.SaveInputScalarValueDouble, dll.SaveInputScalarValue)
                _save_scalars(ft_scalars, dll.SaveFtValueUint, dll.SaveFtValueInt,
                              dll.SaveFtValueDouble, dll.SaveFtValue)
                dll.SaveFlowTableTensor(len(tables),
                                        _array(ctypes.c_uint64, (len(t) for t in staging.flow_tables)),
                                        _array(ctypes.c_void_p, (ctypes.addressof(t) for t in tables)))
                dll.SaveOutputNeedInitList(_array(ctypes.c_uint32, (1 if f else 0 for f in need_init)),
                                           len(need_init))
                # The launch layer only reads the tensors, so it is handed the bytes objects' own
                # storage (never null, even when empty) instead of a copy; they and the output
                # buffers live until the run has returned.
                io_num = _array(ctypes.c_uint32, (len(tensors), len(outputs)))
                status, parts = self._call_interruptibly(
                    dll.InitAndReadAndExecuteNoThrow,
                    _array(ctypes.c_uint64, (len(data) for data in tensors)),
                    _array(ctypes.c_uint64, (int(size) for size in staging.output_sizes)),
                    io_num,
                    _array(ctypes.c_void_p, (ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p).value
                                             for data in tensors)),
                    _array(ctypes.c_void_p, (ctypes.addressof(b) for b in outputs)))
                self._check(status, QelRunError, parts)
        return [out.raw[:int(size)] for out, size in zip(outputs, staging.output_sizes)]

    def run_case(self, name: str, directory=None, enable_l2: bool = False,
                 vector_core: typing.Optional[bool] = None) -> typing.List[bytes]:
        """Runs the case ./kernel_meta/{name}.cfg of `directory` through the staging interface, as
        the case runner would, with the switches that no configuration key sets: stages it, runs
        it, runs the printf analysis when the case asks for it (to the screen and the text file
        that the configuration names) and writes the output files. Returns the bytes of each
        output. The configuration is read as Case.load reads it."""
        with LOCK:
            with _working_directory(directory), self._case_lock(name):
                case = Case.load(".", name, library=self)
                case.enable_l2 = bool(enable_l2)
                if vector_core is not None:
                    case.vector_core = bool(vector_core)
                outputs = self.stage_and_run(case.staging)
                if case.dump_print:
                    self.print_analysis(name, case.printf_dir, case.printf_to_screen)
                _write_outputs(case, outputs, self)
        return outputs


def _error_class(message: str):
    if message.startswith("Parse .cfg error!"):
        return QelCaseError
    if message.startswith("generate output file error!"):
        return QelOutputError
    return QelRunError


def _split_scalars(scalars):
    """The (dtype, value) list as the launch layer takes it: the dtypes in order, and the values
    split into the unsigned, signed and floating lists."""
    dtypes, uints, ints, doubles = [], [], [], []
    for dtype, value in scalars:
        dtypes.append(int(dtype))
        if dtype in _UNSIGNED or dtype in _SIGNED:
            # ctypes would store a value beyond the 64-bit slot wrapped, without a word.
            number = int(value)
            low, high = _INTEGER_RANGES[UINT64 if dtype in _UNSIGNED else INT64]
            if not low <= number <= high:
                raise QelCaseError(f"the scalar {number} is out of the range of {_CODE_NAMES[dtype]}'s "
                                   f"64-bit slot ({low} to {high})")
            (uints if dtype in _UNSIGNED else ints).append(number)
        elif dtype in _FLOATING:
            doubles.append(float(value))
        else:
            raise QelCaseError(f"unknown scalar dtype {dtype}")
    return dtypes, uints, ints, doubles


def _save_scalars(split, save_uint, save_int, save_double, save_dtypes):
    dtypes, uints, ints, doubles = split
    save_uint(_array(ctypes.c_uint64, uints), len(uints))
    save_int(_array(ctypes.c_int64, ints), len(ints))
    save_double(_array(ctypes.c_double, doubles), len(doubles))
    save_dtypes(_array(ctypes.c_uint32, dtypes), len(dtypes))


_default_library = None


def _library() -> Library:
    global _default_library
    with LOCK:
        if _default_library is None:
            _default_library = Library()
        return _default_library


# ---------------------------------------------------------------------------------------------
# Dtypes
# ---------------------------------------------------------------------------------------------

def _dtype_name(dtype) -> str:
    """The canonical name ("float32") of a dtype given as a name, a numpy dtype or type, or one of
    the ten scalar codes."""
    if dtype is None or isinstance(dtype, bool):
        raise QelCaseError(f"{dtype!r} is not a dtype")
    if isinstance(dtype, int):
        if 0 <= dtype < len(_CODE_NAMES):
            return _CODE_NAMES[dtype]
        raise QelCaseError(f"dtype code {dtype} is not one of 0 to 9")
    if _np is not None:
        try:
            resolved = _np.dtype(dtype)
        except (TypeError, ValueError, SyntaxError):
            # numpy reads a text with commas as a record's field list, and a malformed one raises
            # SyntaxError.
            raise QelCaseError(f"{dtype!r} is not a dtype") from None
        if resolved.hasobject or resolved.itemsize == 0:
            raise QelCaseError(f"{dtype!r} is not a dtype of fixed-size elements")
        if resolved.fields is not None or resolved.subdtype is not None:
            return resolved.str
        # Some names do not read back ("str128" of "U4"); their type string does.
        try:
            _np.dtype(resolved.name)
            return resolved.name
        except TypeError:
            return resolved.newbyteorder("<").str
    if isinstance(dtype, str) and dtype in _ITEM_SIZES:
        return dtype
    raise QelCaseError(f"{dtype!r} is not a dtype this module knows without numpy")


def _item_size(name: str) -> int:
    if _np is not None:
        return _np.dtype(name).itemsize
    return _ITEM_SIZES[name]


def _scalar_code(dtype) -> int:
    name = _dtype_name(dtype)
    if name not in _CODES:
        raise QelCaseError(f"a scalar dtype is one of {', '.join(_CODE_NAMES)}, not {name}")
    return _CODES[name]


def _tensor_bytes(data) -> typing.Tuple[bytes, typing.Optional[str]]:
    """The bytes of an input (little-endian, C order) and its dtype name when it is an array."""
    if _np is not None and isinstance(data, _np.ndarray):
        if data.dtype.hasobject:
            raise QelCaseError("an input array of Python objects has no bytes to stage")
        little = data.astype(data.dtype.newbyteorder("<"), copy=False)
        return little.tobytes(order="C"), _dtype_name(data.dtype)
    if isinstance(data, (bytes, bytearray, memoryview)):
        return bytes(data), None
    raise QelCaseError(f"an input is a numpy array or bytes, not {type(data).__name__}")


def _as_array(data: bytes, dtype: typing.Optional[str], shape):
    """`data` as a numpy array of `dtype` and `shape`; the bytes themselves without numpy or dtype."""
    if _np is None or dtype is None:
        return data
    array = _np.frombuffer(data, dtype=_np.dtype(dtype).newbyteorder("<")).astype(dtype, copy=False)
    return array.reshape(shape) if shape is not None else array


# ---------------------------------------------------------------------------------------------
# Cases
# ---------------------------------------------------------------------------------------------

@dataclasses.dataclass
class Kernel:
    """The kernel of a case: its descriptor file and its kernel object file.

    The object keeps its file name when the case is saved or run; it must be the name the
    descriptor gives it (binFileName followed by binFileSuffix), as qel_add_kernel writes it. From
    CMake, a qel_add_kernel target gives both: $<TARGET_PROPERTY:tgt,QEL_KERNEL_DESCRIPTOR> and
    $<TARGET_FILE:tgt>.
    """

    descriptor: str
    object: str

    @classmethod
    def from_directory(cls, directory, case_name: str, object_name: typing.Optional[str] = None,
                       *, library: typing.Optional["Library"] = None) -> "Kernel":
        """The kernel that qel_add_kernel(... CASE_NAME case_name OUTPUT_DIRECTORY directory) built:
        {directory}/{case_name}.json and the object file it names, as the launch layer's
        descriptor reader finds it ({case_name}.o when the descriptor cannot be read)."""
        directory = _folder(directory, "the kernel folder")
        descriptor = directory / f"{case_name}.json"
        if object_name is None:
            object_name = f"{case_name}.o"
            if descriptor.is_file():
                named = (library or _library()).descriptor_report(str(directory / case_name)).get("bin_file")
                if isinstance(named, str) and named:
                    object_name = os.path.basename(named)
        return cls(descriptor=str(descriptor), object=str(directory / object_name))


@dataclasses.dataclass
class Input:
    """A tensor-like input: kind one of TYPE_TENSOR, TYPE_TENSOR_ADDR_LIST, TYPE_TENSOR_ADDR,
    TYPE_DESC_TENSOR, TYPE_FT_TENSOR; `data` its bytes; `dtype` the element type's name when known
    (its code goes into the configuration's dtype list); `file` the data file's path as the
    configuration names it."""

    kind: int
    data: bytes = dataclasses.field(repr=False)
    dtype: typing.Optional[str] = None
    file: typing.Optional[str] = None
    shape: typing.Optional[tuple] = None

    @property
    def array(self):
        """The data as a numpy array of its dtype (and shape); bytes without numpy or dtype."""
        return _as_array(self.data, self.dtype, self.shape)


@dataclasses.dataclass
class Scalar:
    """An input scalar (flow_table False) or flow-table scalar, with its dtype code (0 to 9)."""

    dtype: int
    value: typing.Union[int, float]
    flow_table: bool = False


@dataclasses.dataclass
class Output:
    """An output: `size` bytes, read back as `dtype` (a name) and `shape` when given; `init` clears
    its device memory before the launch; `file` is its result file's path."""

    size: int
    dtype: typing.Optional[str] = None
    shape: typing.Optional[tuple] = None
    init: bool = False
    file: typing.Optional[str] = None


_INTEGER_RANGES = {UINT8: (0, 2**8 - 1), INT8: (-2**7, 2**7 - 1), UINT16: (0, 2**16 - 1),
                   INT16: (-2**15, 2**15 - 1), UINT32: (0, 2**32 - 1), INT32: (-2**31, 2**31 - 1),
                   UINT64: (0, 2**64 - 1), INT64: (-2**63, 2**63 - 1)}


def _scalar_value(code: int, value, strict: bool):
    """`value` as the Python number the configuration holds for a scalar of `code`. `strict` asks
    for the dtype's own range; otherwise the 64-bit range that the case reader stores."""
    if code in _FLOATING:
        if isinstance(value, (bool, str)) or not isinstance(value, (int, float)) and not _is_np_number(value):
            raise QelCaseError(f"a {_CODE_NAMES[code]} scalar is a number, not {value!r}")
        number = float(value)
        if strict and math.isfinite(number) and abs(number) > _FLOAT_LIMITS[code]:
            raise QelCaseError(f"{number!r} is out of the range of {_CODE_NAMES[code]}")
        return number
    if isinstance(value, bool) or not (isinstance(value, int) or _is_np_integer(value)):
        raise QelCaseError(f"a {_CODE_NAMES[code]} scalar is an integer, not {value!r}")
    number = int(value)
    low, high = _INTEGER_RANGES[code] if strict else _INTEGER_RANGES[UINT64 if code in _UNSIGNED else INT64]
    if not low <= number <= high:
        raise QelCaseError(f"{number} is out of the range of {_CODE_NAMES[code]} ({low} to {high})")
    return number


def _whole_number(value, what: str) -> int:
    """`value` as an int: a Python or numpy integer (not a bool, not a float or text that int()
    would cut or parse)."""
    if isinstance(value, bool) or not (isinstance(value, int) or _is_np_integer(value)):
        raise QelCaseError(f"{what} is made of whole numbers (int), not {value!r}")
    return int(value)


def _is_np_integer(value) -> bool:
    return _np is not None and isinstance(value, _np.integer)


def _is_np_number(value) -> bool:
    return _np is not None and isinstance(value, (_np.integer, _np.floating))


# Text that the case reader takes apart: a configuration line holds one item, and a key line's
# value loses its white space and ends at its first comma.
_NAME = re.compile(r"^[A-Za-z0-9_][A-Za-z0-9_.+-]*$")


# The reader takes a path's characters as they stand between the quotes, with no JSON escapes: a
# control character would have to be written as one, anything else is written as itself (UTF-8).
_CONTROL = re.compile(r"[\x00-\x1f\x7f]")


def _check_item_path(path: str, what: str) -> str:
    if not path or any(c in path for c in '"\\') or _CONTROL.search(path) or path != path.lstrip(" ") \
            or not path.isprintable() and _has_surrogates(path):
        raise QelCaseError(f"{what} {path!r} cannot stand in a case configuration "
                           "(empty, or with a quote, backslash, control character, leading blank or "
                           "bytes that are not UTF-8)")
    return path


def _has_surrogates(text: str) -> bool:
    # os.fsdecode keeps bytes that are not UTF-8 as lone surrogates, which no UTF-8 file can hold.
    try:
        text.encode("utf-8")
        return False
    except UnicodeEncodeError:
        return True


def _quoted(path: str) -> str:
    # Non-ASCII text as itself: json.dumps would write "\u00e9", which the reader takes literally.
    return json.dumps(path, ensure_ascii=False)


class Case:
    """A case built in Python: inputs, scalars, outputs, switches and the kernel.

        case = Case("add", kernel=Kernel.from_directory(".../kernel_meta", "add"), dump_print=True)
        case.add_input(x)                         # tensor (numpy array or bytes)
        case.add_input(table, kind="flow_table")
        case.add_scalar(3, "int32")
        case.add_output("float32", (128,), init=True)

    Inputs keep the order in which they are added, which is the order of the configuration's
    input list; the launch layer places tensors, scalars and flow tables in their own parts of the
    argument block in that order. Switches: dump_print (the kernel prints: dump its print
    workspace and decode it), print_index (which workspace it prints into), printf_dir (where a
    saved case's run_kernel writes its printf text file; "null" for none), printf_to_screen,
    vector_core, enable_l2 (L2 mode: no configuration key sets it, so only `run` reaches it).
    """

    def __init__(self, name: str, kernel: typing.Optional[Kernel] = None, *, dump_print: bool = False,
                 print_index: int = 0, printf_dir: typing.Optional[str] = None, printf_to_screen: bool = True,
                 vector_core: bool = False, enable_l2: bool = False):
        if not isinstance(name, str) or not _NAME.match(name):
            raise QelCaseError(f"a case name is letters, digits and _.+- (not starting with .+-), not {name!r}")
        self.name = name
        self.kernel = kernel
        self.inputs: typing.List[typing.Union[Input, Scalar]] = []
        self.outputs: typing.List[Output] = []
        self.dump_print = bool(dump_print)
        self.print_index = print_index
        self.printf_dir = printf_dir if printf_dir is not None else f"./kernel_meta/{name}_printf.data"
        self.printf_to_screen = bool(printf_to_screen)
        self.vector_core = bool(vector_core)
        self.enable_l2 = bool(enable_l2)

    def __repr__(self):
        return (f"Case({self.name!r}, inputs={len(self.inputs)}, outputs={len(self.outputs)}, "
                f"dump_print={self.dump_print}, enable_l2={self.enable_l2})")

    # -- building ---------------------------------------------------------------------------------
    def add_input(self, data, kind="tensor", *, dtype=None, file: typing.Optional[str] = None) -> "Case":
        """Adds a tensor-like input: `data` a numpy array or bytes; `kind` "tensor",
        "address_list", "address", "descriptor", "flow_table" or the TYPE_ code; `dtype` overrides
        the array's (it only names the element type in the configuration); `file` the data
        file's path in a saved case (default ./kernel_meta/{name}_input{i}.bin)."""
        code = _KIND_NAMES.get(kind, kind) if isinstance(kind, str) else kind
        if isinstance(code, bool) or code not in _TENSOR_KINDS + (TYPE_FT_TENSOR,):
            raise QelCaseError(f"input kind {kind!r} is not one of {', '.join(_KIND_NAMES)}")
        raw, array_dtype = _tensor_bytes(data)
        shape = tuple(data.shape) if array_dtype is not None else None
        name = _dtype_name(dtype) if dtype is not None else array_dtype
        if name != array_dtype:
            shape = None
            if name is not None and len(raw) % _item_size(name):
                raise QelCaseError(f"an input of {len(raw)} bytes is not a whole number of {name} elements")
        if file is not None:
            _check_item_path(file, "the data file")
        self.inputs.append(Input(kind=code, data=raw, dtype=name, file=file, shape=shape))
        return self

    def add_scalar(self, value, dtype, *, flow_table: bool = False) -> "Case":
        """Adds a scalar of `dtype` (one of uint8, int8, uint16, int16, uint32, int32, uint64,
        int64, float16, float32, as a name, numpy dtype or code); `flow_table` makes it a
        flow-table scalar. The value must fit the dtype."""
        code = _scalar_code(dtype)
        self.inputs.append(Scalar(dtype=code, value=_scalar_value(code, value, strict=True),
                                  flow_table=bool(flow_table)))
        return self

    def add_output(self, dtype=None, shape=None, *, size: typing.Optional[int] = None, init: bool = False,
                   file: typing.Optional[str] = None) -> "Case":
        """Adds an output read back as `dtype` and `shape` (an int or a tuple), or as `size` bytes
        (bytes come back) when no dtype is given. `init` clears its device memory before the
        launch; `file` is its result file in a saved case (default ./output/{name}_output{i}.bin)."""
        name = _dtype_name(dtype) if dtype is not None else None
        if shape is not None:
            extents = (shape,) if isinstance(shape, int) or _is_np_integer(shape) else shape
            try:
                shape = tuple(_whole_number(n, f"output shape {shape!r}") for n in extents)
            except TypeError:
                raise QelCaseError(f"output shape {shape!r} is not an int or a sequence of ints") from None
            if any(n < 0 for n in shape):
                raise QelCaseError(f"output shape {shape} has a negative extent")
        if name is not None:
            if size is not None:
                size = _whole_number(size, "an output size")
            count = math.prod(shape) if shape is not None else None
            if count is None:
                if size is None:
                    raise QelCaseError("an output with a dtype needs a shape or a size")
                if size % _item_size(name):
                    raise QelCaseError(f"output size {size} is not a whole number of {name} elements")
                count = size // _item_size(name)
                shape = (count,)
            nbytes = count * _item_size(name)
            if size is not None and size != nbytes:
                raise QelCaseError(f"output size {size} differs from {shape} of {name} ({nbytes} bytes)")
            size = nbytes
        elif size is None:
            raise QelCaseError("an output needs a dtype and shape, or a size in bytes")
        if not 0 <= _whole_number(size, "an output size") <= 2**32 - 1:
            raise QelCaseError(f"an output size is 0 to 4294967295 bytes, not {size}")
        if file is not None:
            _check_item_path(file, "the output file")
        self.outputs.append(Output(size=int(size), dtype=name, shape=shape, init=bool(init), file=file))
        return self

    # -- what the launch layer is given ------------------------------------------------------------
    def _input_file(self, index: int, item: Input) -> str:
        return item.file or f"./kernel_meta/{self.name}_input{index}.bin"

    def _output_file(self, index: int, item: Output) -> str:
        return item.file or f"./output/{self.name}_output{index}.bin"

    @property
    def output_files(self) -> typing.List[str]:
        return [self._output_file(i, out) for i, out in enumerate(self.outputs)]

    def _check_print_index(self):
        index = self.print_index
        if isinstance(index, bool) or not (isinstance(index, int) or _is_np_integer(index)) \
                or not 0 <= index <= 2**32 - 1:
            raise QelCaseError(f"print_index is a workspace number from 0 to 4294967295, not {index!r}")

    @property
    def staging(self) -> Staging:
        """The case in the terms of the staging interface."""
        self._check_print_index()
        return Staging(
            bin_path=f"./kernel_meta/{self.name}",
            tensors=[(i.kind, i.data) for i in self.inputs if isinstance(i, Input) and i.kind != TYPE_FT_TENSOR],
            input_scalars=[(s.dtype, s.value) for s in self.inputs if isinstance(s, Scalar) and not s.flow_table],
            flow_tables=[i.data for i in self.inputs if isinstance(i, Input) and i.kind == TYPE_FT_TENSOR],
            ft_scalars=[(s.dtype, s.value) for s in self.inputs if isinstance(s, Scalar) and s.flow_table],
            output_sizes=[o.size for o in self.outputs],
            output_need_init=[1 if o.init else 0 for o in self.outputs],
            enable_l2=self.enable_l2, vector_core=self.vector_core, dump_print=self.dump_print,
            print_index=self.print_index)

    # Compatibility with the case record that load_case returned before Case was a builder.
    @property
    def to_screen(self) -> bool:
        return self.printf_to_screen

    # -- files ------------------------------------------------------------------------------------
    def configuration(self) -> str:
        """The text of kernel_meta/{name}.cfg: one key or list item per line, in the line sequence
        the case reader follows (each list a header line, its items, a closing line)."""
        self._check_print_index()
        if not isinstance(self.printf_dir, str) or self.printf_dir != "null" and (
                not self.printf_dir or re.search(r'[\s,"\\]', self.printf_dir) or _CONTROL.search(self.printf_dir)):
            raise QelCaseError(f"printf_dir {self.printf_dir!r} cannot stand in a case configuration "
                               "(empty, or with white space, a comma, quote or backslash)")
        kinds, dtypes, sizes, data = [], [], [], []
        for index, item in enumerate(self.inputs):
            if isinstance(item, Scalar):
                kinds.append(TYPE_FT_SCALAR if item.flow_table else TYPE_INPUT_SCALAR)
                dtypes.append(item.dtype)
                sizes.append(_item_size(_CODE_NAMES[item.dtype]))
                data.append(_scalar_text(item))
            else:
                kinds.append(item.kind)
                dtypes.append(_CODES.get(item.dtype, 0) if item.dtype else 0)
                sizes.append(len(item.data))
                data.append(_quoted(_check_item_path(self._input_file(index, item), "the data file")))
        for size in sizes:
            if size > 2**32 - 1:
                raise QelCaseError(f"an input of {size} bytes is larger than a case configuration can name")
        outputs = [_quoted(_check_item_path(f, "the output file")) for f in self.output_files]

        def listing(indent: str, key: str, items, last: bool) -> typing.List[str]:
            lines = [f'{indent}"{key}": [']
            lines += [f"{indent}  {item}" + ("," if i + 1 < len(items) else "") for i, item in enumerate(items)]
            return lines + [indent + ("]" if last else "],")]

        # With no inputs the reader stops after "num"; lists after it would be read as unknown keys.
        lines = ["{", '  "inputs": {', f'    "num": {len(self.inputs)}' + ("," if self.inputs else "")]
        if self.inputs:
            lines += listing("    ", "type", kinds, False) + listing("    ", "dtype", dtypes, False)
            lines += listing("    ", "size", sizes, False) + listing("    ", "data", data, True)
        # The outputs section keeps its list headers even when empty: the reader looks for them.
        lines += ["  },", '  "outputs": {', f'    "num": {len(self.outputs)},']
        lines += listing("    ", "size", [o.size for o in self.outputs], False)
        lines += listing("    ", "data", outputs, True) + ["  },"]
        lines += listing("  ", "output_need_init_list", [1 if o.init else 0 for o in self.outputs], False)
        lines += [f'  "need_dump_print_wksp": {json.dumps(self.dump_print)},',
                  f'  "print_wksp_index": {self.print_index},',
                  f'  "is_printf_to_screen": {json.dumps(self.printf_to_screen)},',
                  f'  "printf_file_path": {_quoted(self.printf_dir)},',
                  f'  "is_vector_core": {json.dumps(self.vector_core)}', "}"]
        return "\n".join(lines) + "\n"

    def save(self, directory) -> pathlib.Path:
        """Writes the case into `directory` as run_kernel finds it there: kernel_meta/{name}.cfg,
        the input data files, the descriptor as kernel_meta/{name}.json and the kernel object, and
        creates the folders of the output files. Returns the configuration's path.

        L2 mode has no configuration key: for a case with enable_l2 the saved case runs without
        it under run_kernel, and save warns (QelWarning); `run` runs it with it."""
        if self.enable_l2:
            warnings.warn(f"case {self.name}: L2 mode has no configuration key; run_kernel runs the saved "
                          "case without it, qel_profiling.run(name, enable_l2=True) with it", QelWarning,
                          stacklevel=2)
        text = self.configuration()
        root = _folder(directory)
        meta = root / "kernel_meta"
        # Every file is planned before the first is written, so a refused case leaves nothing.
        reserved = {_absolute(meta / f"{self.name}.cfg"), _absolute(meta / f"{self.name}.json")}
        self._check_kernel()
        if self.kernel is not None:
            reserved.add(_absolute(meta / _folder(self.kernel.object, "the kernel object").name))
        planned = {}
        for index, item in enumerate(self.inputs):
            if not isinstance(item, Input):
                continue
            written = self._input_file(index, item)
            target = _absolute(_inside(root, written))
            if target in reserved:
                raise QelCaseError(f"the data file {written} would replace a file of the case itself")
            if planned.get(target, item.data) != item.data:
                raise QelCaseError(f"two inputs with different bytes name the same data file {written}")
            if not _is_within(target, root):
                # A file outside the folder (an absolute path or one with ..) is the user's own:
                # it is named, never written.
                if not _holds(target, item.data):
                    raise QelCaseError(f"the data file {written} lies outside {root} and does not hold the "
                                       "input's bytes; name a file inside the folder")
                continue
            planned[target] = item.data
        folders = [_absolute(_inside(root, path)).parent for path in self.output_files]
        if self.printf_dir != "null":
            folders.append(_absolute(_inside(root, self.printf_dir)).parent)
        with _os_errors(f"cannot save case {self.name} in {root}"):
            meta.mkdir(parents=True, exist_ok=True)
            self._place_kernel(meta)
            for target, data in planned.items():
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_bytes(data)
            # The case runner creates no folder for its outputs, and the printf analysis only the
            # last one of its text folder.
            for folder in folders:
                if _is_within(folder, root):
                    folder.mkdir(parents=True, exist_ok=True)
            cfg = meta / f"{self.name}.cfg"
            cfg.write_text(text, encoding="utf-8")
        return cfg

    def _check_kernel(self):
        if self.kernel is not None and not isinstance(self.kernel, Kernel):
            raise QelCaseError(f"case {self.name}: the kernel is a Kernel(descriptor, object), not {self.kernel!r}")

    def _place_kernel(self, meta: pathlib.Path):
        self._check_kernel()
        if self.kernel is None:
            raise QelCaseError(f"case {self.name} has no kernel (descriptor and object) to save or run")
        for source, target in ((self.kernel.descriptor, meta / f"{self.name}.json"),
                               (self.kernel.object, meta / _folder(self.kernel.object, "the kernel object").name)):
            source = _folder(source, "a kernel file")
            if not source.is_file():
                raise QelCaseError(f"case {self.name}: the kernel file {source} does not exist")
            if not target.exists() or not os.path.samefile(source, target):
                shutil.copyfile(source, target)

    @classmethod
    def load(cls, directory, name: str, *, library: typing.Optional[Library] = None) -> "Case":
        """Reads the case {directory}/kernel_meta/{name}.cfg and its data files, as the library's
        own case reader reads them (through its report: the reader's answer, not a second reader).
        Output dtypes and shapes come from kernel_meta/{name}.expect.json, the file `qel run`
        checks results against, when it gives them (its "outputs" entries: "output", "dtype",
        optional "shape" and "count"), as the library's reader of that file reports them (the
        reader qel uses: a file qel refuses is a QelCaseError with its reason); outputs without an
        entry come back as bytes. L2 mode is off: no configuration key sets it."""
        library = library or _library()
        root = _folder(directory)
        with LOCK:
            parsed = _parsed_from_report(library.case_report(name, root), name)
            case = cls(name, kernel=None, **parsed["switches"])
            meta = root / "kernel_meta"
            # The object as the descriptor reader named it in the same report.
            named = parsed["object"]
            case.kernel = Kernel(descriptor=str(meta / f"{name}.json"),
                                 object=str(meta / (os.path.basename(named) if named else f"{name}.o")))
            expected = _expected_outputs(library, root, name)
            for entry in parsed["inputs"]:
                if entry["kind"] in _SCALAR_KINDS:
                    case.inputs.append(Scalar(dtype=entry["dtype"],
                                              value=_scalar_value(entry["dtype"], entry["value"], strict=False),
                                              flow_table=entry["kind"] == TYPE_FT_SCALAR))
                    continue
                data = _read_data(root, entry["path"], entry["size"])
                dtype = _CODE_NAMES[entry["dtype"]] if 0 <= entry["dtype"] < len(_CODE_NAMES) else None
                if dtype is not None and len(data) % _item_size(dtype):
                    dtype = None
                case.inputs.append(Input(kind=entry["kind"], data=data, dtype=dtype, file=entry["path"]))
            for index, entry in enumerate(parsed["outputs"]):
                dtype, shape = _output_view(expected, index, entry["path"], entry["size"],
                                            f"./kernel_meta/{name}.expect.json")
                case.outputs.append(Output(size=entry["size"], dtype=dtype, shape=shape, init=bool(entry["init"]),
                                           file=entry["path"]))
        return case


def _scalar_text(item: Scalar) -> str:
    if item.dtype in _FLOATING:
        if not math.isfinite(item.value):
            raise QelCaseError(f"the scalar {item.value!r} cannot be written into a case configuration, "
                               "whose reader takes only finite numbers; run the case with qel_profiling.run")
        return repr(float(item.value))
    return str(int(item.value))


def _inside(root: pathlib.Path, path: str) -> pathlib.Path:
    return pathlib.Path(path) if os.path.isabs(path) else root / path


def _absolute(path: pathlib.Path) -> pathlib.Path:
    return pathlib.Path(os.path.abspath(path))


def _is_within(path: pathlib.Path, root: pathlib.Path) -> bool:
    root = _absolute(root)
    return path == root or root in path.parents


def _holds(path: pathlib.Path, data: bytes) -> bool:
    try:
        return path.is_file() and path.stat().st_size == len(data) and path.read_bytes() == data
    except OSError:
        return False


def _normal(path: str) -> str:
    return os.path.normpath(path)


def _read_data(root: pathlib.Path, path: str, size: int) -> bytes:
    with _os_errors(f"cannot read the input file {path}"):
        with open(_inside(root, path), "rb") as data_file:
            data = data_file.read(size)
    if len(data) < size:
        raise QelCaseError(f"Parse .cfg error! Input file read failed: {path}")
    return data


def _expected_outputs(library: Library, root: pathlib.Path, name: str) -> list:
    """(output, dtype name, shape or None, count or None) per entry of kernel_meta/{name}.expect.json;
    `output` is the output's index or its path as the configuration writes it.

    The file is the one `qel run` checks results against, and it is read by the library's reader
    of that file (QelExpectReport), the one qel uses: a file qel refuses is a QelCaseError with the
    reader's reason as its message and the file (and line) as its `where`. No file: no entries."""
    if "QelExpectReport" not in library._optional:
        if not os.path.lexists(root / "kernel_meta" / f"{name}.expect.json"):
            return []
        raise QelLibraryError(f"the library {library.path} has no function QelExpectReport, which reads "
                              f"kernel_meta/{name}.expect.json")
    report = library.expect_report(name, root)
    path = str(report.get("path") or f"./kernel_meta/{name}.expect.json")
    if not report.get("ok"):
        error = report.get("error") or {}
        message = str(error.get("message") or f"the reader refused {path}")
        line = int(error.get("line") or 0)
        where = f"{path}:{line}" if line else path
        raise QelCaseError(message, where=where, text=f"{where}: {message}")
    try:
        return [(entry["output"], entry["dtype"], tuple(entry["shape"]) if entry["shape"] is not None else None,
                 entry["count"]) for entry in report["outputs"]]
    except (KeyError, TypeError) as error:
        raise QelLibraryError(f"QelExpectReport({name!r}) gave an entry without {error}") from error


def _output_view(expected: list, index: int, output_path: str, size: int, where: str):
    """(dtype, shape) of output `index` from the expect file's entries; (None, None) without one.
    The shape applies to the whole output only when the entry compares all of it."""
    for output, dtype, shape, count in expected:
        if output != index and not (isinstance(output, str) and _normal(output) == _normal(output_path)):
            continue
        item = _item_size(dtype)
        if size % item:
            raise QelCaseError(f"{where}: output {index} of {size} bytes is not a whole number of {dtype}")
        elements = size // item
        if shape is not None and math.prod(shape) != (count if count is not None else elements):
            raise QelCaseError(f"{where}: the shape {list(shape)} of output {index} does not hold "
                               f"{count if count is not None else elements} elements")
        whole = count is None or count == elements
        return dtype, (shape if shape is not None and whole else (elements,))
    return None, None


def _report_number(value):
    # The report writes what JSON cannot hold as "nan", "inf" or "-inf".
    return float(value) if isinstance(value, str) else value


def _parsed_from_report(report: dict, name: str) -> dict:
    """The inputs, outputs and switches that the case reader's report describes, or the reader's
    own error as a QelCaseError."""
    cfg = f"./kernel_meta/{name}.cfg"
    if not report.get("ok"):
        error = report.get("error") or {}
        message = str(error.get("message") or f"the case reader refused {cfg}")
        line = int(error.get("line") or 0)
        where = f"{cfg}:{line}" if line else ""
        raise QelCaseError(message, where=where, text=message + (f" ({cfg} line {line})" if line else ""))
    try:
        switches = report["switches"]
        parsed = {"switches": dict(dump_print=bool(switches["need_dump_print_wksp"]),
                                   print_index=int(switches["print_wksp_index"]),
                                   printf_dir=str(switches["printf_file_path"]),
                                   printf_to_screen=bool(switches["is_printf_to_screen"]),
                                   vector_core=bool(switches["is_vector_core"]),
                                   enable_l2=bool(switches.get("enable_l2", False))),
                  "inputs": [], "outputs": [], "object": None}
        descriptor = report.get("descriptor")
        if isinstance(descriptor, dict) and isinstance(descriptor.get("bin_file"), str):
            parsed["object"] = descriptor["bin_file"]
        for item in (report.get("inputs") or {}).get("items", []):
            data = item["data"]
            entry = {"kind": int(item["type"]), "dtype": int(item["dtype"]), "size": int(item["size"]),
                     "path": None, "value": None}
            if data.get("scalar"):
                entry["value"] = _report_number(data["value"])
            else:
                entry["path"] = str(data["text"])
            parsed["inputs"].append(entry)
        for item in (report.get("outputs") or {}).get("items", []):
            parsed["outputs"].append({"size": int(item["size"]), "path": str(item["path"]),
                                      "init": int(item["init"])})
    except (KeyError, TypeError, ValueError, AttributeError) as error:
        raise QelLibraryError(f"the case report of {name} lacks what a case needs: {error!r}") from error
    return parsed


# ---------------------------------------------------------------------------------------------
# Running
# ---------------------------------------------------------------------------------------------

@dataclasses.dataclass
class Result:
    """What one run produced.

    outputs:      per output a numpy array of its dtype and shape (bytes without numpy or dtype)
    raw:          per output its bytes
    printf:       the printf text ("" when the case does not print)
    seconds:      wall time of staging, launch and analysis
    output_files: the result files written (absolute paths), empty for a run in a private folder
    printf_file:  the printf text file written, None when none
    """

    name: str
    outputs: list = dataclasses.field(repr=False)
    raw: typing.List[bytes] = dataclasses.field(repr=False)
    printf: str = dataclasses.field(repr=False)
    seconds: float
    output_files: typing.List[str] = dataclasses.field(default_factory=list)
    printf_file: typing.Optional[str] = None


class _WriteFailed(OSError):
    """A result file could not be written; `opened` tells whether the target could be opened."""

    def __init__(self, opened: bool, code: int):
        super().__init__(code, os.strerror(code) if code else "write failed")
        self.opened = opened


def _write_whole_file(path: str, data: bytes, library: "Library"):
    """Writes `data` to `path` through the library's own writer of result files (a missing or
    regular target is written beside itself and renamed over, so a reader finds the old content or
    the whole new one; any other target is written in place). Raises _WriteFailed."""
    buffer = ctypes.create_string_buffer(bytes(data), len(data)) if data else None
    status = library._dll.QelWriteWholeFile(os.fsencode(path), buffer, len(data))
    if status != 0:
        raise _WriteFailed(status != 1, ctypes.get_errno())


def _write_outputs(case: Case, outputs: typing.List[bytes], library: "Library") -> typing.List[str]:
    """Writes each output to its result file in the current folder, as the case runner does (its
    folder must exist; the same messages); returns the absolute paths written."""
    written = []
    for path, data in zip(case.output_files, outputs):
        slash = path.rfind("/")
        folder, name = ("./", "/" + path) if slash < 0 else (path[:slash], path[slash:])
        if not folder or not os.path.exists(folder):
            raise QelOutputError(f"generate output file error! Output file path not exists: {folder}")
        full = os.path.realpath(folder) + name
        try:
            _write_whole_file(full, data, library)
        except _WriteFailed as error:
            what = "write" if error.opened else "open"
            raise QelOutputError(f"generate output file error! Output file {what} failed: {full}: "
                                 f"{error.strerror or error}") from error
        written.append(full)
    return written


def _write_printf_file(case: Case, text: str, library: "Library") -> typing.Optional[str]:
    """Writes the printf text where the printf analysis would ({printf_dir}/{name}.txt, the folder
    created with its parents); None for the printf_dir "null"."""
    if case.printf_dir == "null":
        return None
    directory = os.path.abspath(case.printf_dir)
    path = os.path.join(directory, f"{case.name}.txt")
    with _os_errors(f"cannot write the printf text file {path}", QelOutputError):
        os.makedirs(directory, 0o775, exist_ok=True)
        _write_whole_file(path, text.encode("utf-8"), library)
    return path


def run(case_or_name, dir=None, *, enable_l2: typing.Optional[bool] = None,
        vector_core: typing.Optional[bool] = None, echo: bool = False,
        library: typing.Optional[Library] = None) -> Result:
    """Runs a case and returns its Result.

    - A Case: with `dir` None it runs in a private temporary folder that holds only its kernel, and
      writes no file; with `dir` the case is saved there first (Case.save) and runs there, writing
      its output files and printf text file as run_kernel would.
    - A name: the case {dir}/kernel_meta/{name}.cfg (dir default: the current folder), read as
      Case.load reads it; it runs in `dir` and writes its output files and printf text file.

    The case is staged through the staging functions; the printf analysis writes into a private
    folder whose text becomes Result.printf; `echo` also prints it to sys.stdout. `enable_l2` and
    `vector_core` override the case's switches. Holds LOCK for the whole run."""
    library = library or _library()
    if dir is not None:
        dir = _folder(dir)
    with LOCK:
        if isinstance(case_or_name, Case):
            case = case_or_name
        elif isinstance(case_or_name, str):
            case = Case.load(dir if dir is not None else ".", case_or_name, library=library)
        else:
            raise QelCaseError(f"run takes a Case or a case name, not {type(case_or_name).__name__}")
        if enable_l2 is not None or vector_core is not None:
            case = _with_switches(case, enable_l2, vector_core)
        try:
            with tempfile.TemporaryDirectory(prefix="qel_profiling_") as private:
                if isinstance(case_or_name, Case):
                    folder = None if dir is None else pathlib.Path(dir)
                else:
                    folder = pathlib.Path(dir if dir is not None else ".")
                result = _run_in_folder(case, library, private, folder, save=isinstance(case_or_name, Case))
        except OSError as error:
            raise _oserror(error, f"cannot run case {case.name}", QelRunError) from error
    result.outputs = [_as_array(data, out.dtype, out.shape) for data, out in zip(result.raw, case.outputs)]
    if echo and result.printf:
        sys.stdout.write(result.printf)
    return result


def _run_in_folder(case: Case, library: Library, private: str, folder: typing.Optional[pathlib.Path],
                   save: bool) -> Result:
    """Runs `case` in `folder` (saving it there first when `save`), or with no folder in a private
    one that holds only its kernel; the printf analysis writes into `private`."""
    if folder is None:
        workdir = pathlib.Path(private, "case")
        (workdir / "kernel_meta").mkdir(parents=True)
        case._place_kernel(workdir / "kernel_meta")
    else:
        workdir = folder
        if save:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", QelWarning)
                case.save(folder)
    printf_dir = os.path.join(private, "printf")
    with _working_directory(workdir), library._case_lock(case.name):
        start = time.perf_counter()
        raw = library.stage_and_run(case.staging)
        text = ""
        if case.dump_print:
            library.print_analysis(case.name, printf_dir, to_screen=False)
            with _os_errors("cannot read back the printf text", QelAnalysisError):
                text = pathlib.Path(printf_dir, f"{case.name}.txt").read_text(encoding="utf-8", errors="replace")
        result = Result(name=case.name, outputs=[], raw=raw, printf=text, seconds=time.perf_counter() - start)
        if folder is not None:
            # As the case runner: the printf text file first, then the output files.
            if case.dump_print:
                result.printf_file = _write_printf_file(case, text, library)
            result.output_files = _write_outputs(case, raw, library)
    return result


def _with_switches(case: Case, enable_l2, vector_core) -> Case:
    copy = Case.__new__(Case)
    copy.__dict__.update(case.__dict__)
    if enable_l2 is not None:
        copy.enable_l2 = bool(enable_l2)
    if vector_core is not None:
        copy.vector_core = bool(vector_core)
    return copy


def _run_job(job):
    item, directory, options = job
    return run(item, dir=directory, **options)


def run_many(cases, processes: typing.Optional[int] = None, *, dir=None, **options) -> typing.List[Result]:
    """Runs independent cases side by side, each in a worker process of its own, and returns their
    Results in the order of `cases`. An item is a Case, a case name (in `dir`), or a pair
    (case or name, folder). `options` are run's enable_l2, vector_core and echo. The first failure
    is raised (a QelError) once the runs already started have ended.

    Workers are started with forkserver (spawn where that is missing), never forked from this
    process, which may hold device state. As with any multiprocessing program, a script that calls
    this at its top level needs the `if __name__ == "__main__":` guard."""
    import concurrent.futures
    import multiprocessing

    if isinstance(cases, (str, bytes, os.PathLike)) or not isinstance(cases, collections.abc.Iterable):
        raise QelCaseError(f"run_many takes a list of cases, names or (case or name, folder) pairs, not {cases!r}")
    unknown = sorted(set(options) - {"enable_l2", "vector_core", "echo"})
    if unknown:
        raise QelCaseError(f"run_many passes enable_l2, vector_core and echo on to run, not {', '.join(unknown)}")
    jobs = []
    for item in cases:
        if isinstance(item, tuple):
            if len(item) != 2:
                raise QelCaseError("a run_many pair is (case or name, folder)")
            jobs.append((item[0], item[1], options))
        else:
            jobs.append((item, dir, options))
    if not jobs:
        return []
    if processes is not None and (isinstance(processes, bool) or not isinstance(processes, int) or processes < 1):
        raise QelCaseError(f"processes is a number of worker processes from 1 on, not {processes!r}")
    methods = multiprocessing.get_all_start_methods()
    context = multiprocessing.get_context("forkserver" if "forkserver" in methods else "spawn")
    workers = min(processes or os.cpu_count() or 1, len(jobs))
    try:
        with concurrent.futures.ProcessPoolExecutor(max_workers=workers, mp_context=context) as pool:
            return list(pool.map(_run_job, jobs))
    except QelError:
        raise
    except concurrent.futures.process.BrokenProcessPool as error:
        raise QelRunError(f"a run_many worker process ended abruptly: {error}") from error
    except OSError as error:
        raise _oserror(error, "cannot start the run_many worker processes", QelRunError) from error
    except Exception as error:
        # A case that cannot be sent to a worker (pickling) or a result that cannot come back.
        raise QelRunError(f"run_many could not hand a case to its workers: {error!r}") from error


# ---------------------------------------------------------------------------------------------
# The older entry points
# ---------------------------------------------------------------------------------------------

def load_case(name: str) -> Case:
    """Case.load of ./kernel_meta/{name}.cfg in the current folder."""
    return Case.load(".", name)


def case_report(name: str, directory=None) -> dict:
    """Library().case_report with the library that find_library() names."""
    return _library().case_report(name, directory)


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
