"""The library through ctypes: finding and loading it, the staging of a run, and the per-process
lock that every call into it holds."""

import contextlib
import ctypes
import dataclasses
import json
import math
import os
import pathlib
import sys
import threading
import typing

from ._dtypes import _adopt_table, _np, _type_of
from .errors import (QelAnalysisError, QelCaseError, QelError, QelLibraryError, QelOutputError, QelRunError,
                     _error_class, _os_errors, _split_fatal)


_LIBRARY_ENV = "QEL_PROFILING_LIBRARY"
_LIBRARY_NAME = "libqel_profiling.so.0"
# Rewritten by `cmake --install`: the installed library relative to the folder that holds the
# installed package.
_INSTALLED_LIBRARY = None

LOCK = threading.RLock()
"""Held by every call into the library: runs in one process take turns (see the package's text)."""


def _library_places() -> typing.List[typing.Tuple[str, typing.Optional[str]]]:
    """Where Library() looks for the library, in order: (what the place is, the path there or None
    when that place names none)."""
    # The folder that holds the package: the installed layout ({libdir}/qel_profiling/python,
    # {prefix}/lib/pythonX.Y/site-packages) and the relative path that the installation records
    # are both counted from it.
    here = pathlib.Path(__file__).resolve().parent.parent
    places = []
    installed = str((here / _INSTALLED_LIBRARY).resolve()) if _INSTALLED_LIBRARY else None
    places.append(("the library installed with this package", installed))
    places.append((f"the environment variable {_LIBRARY_ENV}", os.environ.get(_LIBRARY_ENV) or None))
    # A package installed beside the library under one prefix ({prefix}/lib/pythonX.Y/site-packages
    # and {prefix}/lib), also a virtual environment's.
    places.append(("two folders above the folder that holds the package", str(here.parent.parent / _LIBRARY_NAME)))
    prefix_lib = str(pathlib.Path(sys.prefix, "lib", _LIBRARY_NAME))
    if prefix_lib != places[-1][1]:
        places.append(("the interpreter's prefix", prefix_lib))
    return places


def find_library() -> str:
    """The path (or bare name, for the dynamic loader) of the library that Library() loads: the
    library installed with this package (by `cmake --install`), else QEL_PROFILING_LIBRARY, else
    one two folders above the folder that holds this package ({prefix}/lib beside
    {prefix}/lib/pythonX.Y/site-packages), else one in the interpreter's {sys.prefix}/lib, else the
    dynamic loader's search path (LD_LIBRARY_PATH, /etc/ld.so.cache: /usr/local/lib after ldconfig)."""
    for what, path in _library_places():
        if path is None:
            continue
        if what.startswith("the environment variable") or os.path.exists(path):
            return path
    return _LIBRARY_NAME


def _not_found_text(path: str, error: Exception) -> str:
    """Why the library could not be loaded from `path`, with every place that was looked at and how
    to point the module elsewhere."""
    lines = [f"cannot load the library {path}: {error}", "looked at, in this order:"]
    for what, place in _library_places():
        if place is None:
            lines.append(f"  {what}: none")
        else:
            lines.append(f"  {what}: {place}" + ("" if os.path.exists(place) else " (no such file)"))
    lines.append(f"  the dynamic loader's search path for {_LIBRARY_NAME} (LD_LIBRARY_PATH, /etc/ld.so.cache)")
    lines.append(f"point to it with {_LIBRARY_ENV}=/path/to/{_LIBRARY_NAME}, or qel_profiling.Library(path)")
    return "\n".join(lines)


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

    tensors:       (kind, data) per tensor input, kind one of TYPE_TENSOR, TYPE_TENSOR_ADDR_LIST,
                   TYPE_TENSOR_ADDR, TYPE_DESC_TENSOR, in input order; data bytes or any
                   C-contiguous buffer (a numpy array), staged where it lies
    input_scalars: (dtype, value) per input scalar, in argument order
    flow_tables:   bytes (or a buffer, as tensors) per flow-table tensor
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
        """Loads the library at `path` (a path or a bare name for the dynamic loader; default:
        find_library()). Raises QelLibraryError, naming every place looked at, when it cannot."""
        self.path = path or find_library()
        try:
            self._dll = ctypes.CDLL(self.path, use_errno=True)
        except (OSError, TypeError) as error:
            text = _not_found_text(self.path, error) if path is None else f"cannot load the library {path}: {error}"
            raise QelLibraryError(text) from error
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
            "QelLastErrorReason": (ctypes.c_char_p, []),
            "QelLastErrorStatusName": (ctypes.c_char_p, []),
            # The time limit per run, through the device runtime's control when it has one.
            "QelSetLaunchTimeout": (ctypes.c_int, [ctypes.c_int64]),
            "QelMaxStagedBytes": (ctypes.c_uint64, []),
            "QelCaseReport": (ctypes.c_char_p, [ctypes.c_char_p]),
            "QelDescriptorReport": (ctypes.c_char_p, [ctypes.c_char_p]),
            # The reader of expected-output files that qel uses too.
            "QelExpectReport": (ctypes.c_char_p, [ctypes.c_char_p]),
            # What a kernel object declares about its parameters (the one reader of signatures).
            "QelKernelSignatureReport": (ctypes.c_char_p, [ctypes.c_char_p, ctypes.c_char_p]),
            # The per-case lock between processes that RunKernel also takes.
            "QelLockCase": (ctypes.c_int, [ctypes.c_char_p]),
            "QelUnlockCase": (ctypes.c_int, [ctypes.c_char_p]),
            # The run report and what it is made of: the comparison of outputs, the writer of
            # expected-output files, where the printf text of each block lies, the profile reader.
            "QelCompareReport": (ctypes.c_char_p, [ctypes.c_char_p]),
            "QelWriteExpectFile": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p]),
            "QelLastPrintfRegions": (ctypes.c_char_p, []),
            "QelProfileReport": (ctypes.c_char_p, [ctypes.c_char_p]),
            "QelWriteRunReport": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p]),
            # The element types of a case, which this package takes from the library.
            "QelDtypeTable": (ctypes.c_char_p, []),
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
        if "QelDtypeTable" in self._optional:
            _adopt_table(self._text(dll.QelDtypeTable()), self.path)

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

    def _error_parts(self) -> dict:
        """The parts of this thread's last failure, as QelError's keyword arguments (and message).
        The library keeps them per thread, so they are read on the thread whose call failed."""
        dll = self._dll
        text = self._text(dll.QelLastError())
        if "QelLastErrorMessage" not in self._optional:
            message, where, call, status = _split_fatal(text)
            return dict(message=message, where=where, call=call, status=status, text=text, line=message)
        source = self._text(dll.QelLastErrorFile())
        message = self._text(dll.QelLastErrorMessage())
        parts = dict(message=message, where=f"{source}:{dll.QelLastErrorLine()}" if source else "",
                     call=self._text(dll.QelLastErrorCall()), status=dll.QelLastErrorStatus(), text=text,
                     line=message)
        if "QelLastErrorReason" in self._optional:
            parts.update(reason=self._text(dll.QelLastErrorReason()),
                         status_name=self._text(dll.QelLastErrorStatusName()))
        return parts

    def last_error(self, cls=QelError, parts: typing.Optional[dict] = None) -> QelError:
        """A failure (`parts` from _error_parts, default this thread's last one) as a `cls`; the
        base class QelError picks the subclass from the message."""
        parts = dict(parts or self._error_parts())
        message = parts.pop("message")
        if cls is QelError:
            cls = _error_class(message)
        return cls(message, **parts)

    def _check(self, status: int, cls=QelError, parts=None):
        self._flush_c_streams()
        if status != 0:
            raise self.last_error(cls, parts)

    def max_staged_bytes(self) -> typing.Optional[int]:
        """The largest byte size of one tensor input, flow table or output that a run stages (the
        same limit for all: the library copies each through bounds-checked functions that take no
        more: 2147483647); None for an older library that does not say (it still refuses them)."""
        if "QelMaxStagedBytes" in self._optional:
            return int(self._dll.QelMaxStagedBytes())
        return None

    @contextlib.contextmanager
    def time_limit(self, seconds: typing.Optional[float]):
        """Runs of the block stop after `seconds` (launches, and kernel object loads whose
        constructors run): the device runtime counts whole seconds, so a fraction is rounded up.
        None leaves the runtime's own setting (QEL_SIM_TIMEOUT on the simulated device). Other
        settings of the runtime stay as they are. Hold LOCK around it: the limit is the process's.
        Raises QelCaseError for a value that is not a number of seconds > 0, and QelLibraryError
        when the device runtime has no such control."""
        if seconds is None:
            yield
            return
        whole = _whole_seconds(seconds)
        if "QelSetLaunchTimeout" not in self._optional or self._dll.QelSetLaunchTimeout(whole) != 0:
            raise QelLibraryError(f"the device runtime behind {self.path} offers no time limit per run "
                                  "(timeout=); on the simulated device it is qelSimSetTimeout")
        try:
            yield
        finally:
            self._dll.QelSetLaunchTimeout(-1)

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

    def run_kernel(self, name: str, directory=None, *, timeout: typing.Optional[float] = None) -> None:
        """Runs the case ./kernel_meta/{name}.cfg of `directory` (default: the current one) with the
        library's case runner, exactly as `run_kernel NAME` does there, without the banner.
        `timeout`: seconds the launch may run (see time_limit), None for the runtime's own limit."""
        with LOCK:
            self._flush_python_streams()
            with _working_directory(directory), self.time_limit(timeout):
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

    def kernel_signature(self, object_path: str, kernel_name: str) -> dict:
        """What the kernel object at `object_path` declares about its function `kernel_name`, read
        from the file without loading it: the JSON document of QelKernelSignatureReport (see
        include/qel_profiling.h), parsed."""
        function = "QelKernelSignatureReport"
        if function not in self._optional:
            raise QelLibraryError(f"the library {self.path} has no function {function}")
        path = _c_text(object_path, "the kernel object's path")
        name = _c_text(kernel_name, "the kernel's name")
        with LOCK:
            text = self._text(self._dll.QelKernelSignatureReport(path, name))
        try:
            report = json.loads(text)
        except ValueError as error:
            raise QelLibraryError(f"{function}({object_path!r}) did not give JSON: {error}") from error
        if not isinstance(report, dict):
            raise QelLibraryError(f"{function}({object_path!r}) did not give a JSON object")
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

    def compare_report(self, request: dict, directory=None) -> dict:
        """The library's comparison of an output file with its expected bytes (the one qel and the
        run report judge by): the JSON document of QelCompareReport for `request` ({"got", "want",
        "dtype", "rtol", "atol", "ulp", "count", "listed"}), parsed."""
        return self._report("QelCompareReport", json.dumps(request), directory)

    def profile_report(self, path, directory=None) -> dict:
        """What the library's reader finds in a QEL_SIM_PROFILE file: the launches block by block
        and the runtime calls by total time (the JSON document of QelProfileReport), parsed."""
        return self._report("QelProfileReport", os.fspath(path), directory)

    def printf_regions(self) -> dict:
        """Where each core region's (each block's) text lies in the text of this thread's last
        printf analysis: the JSON document of QelLastPrintfRegions, parsed."""
        if "QelLastPrintfRegions" not in self._optional:
            raise QelLibraryError(f"the library {self.path} has no function QelLastPrintfRegions")
        with LOCK:
            return json.loads(self._text(self._dll.QelLastPrintfRegions()))

    def _call_writer(self, function: str, *texts, directory=None):
        if function not in self._optional:
            raise QelLibraryError(f"the library {self.path} has no function {function}")
        encoded = [_c_text(t, f"an argument of {function}") for t in texts]
        with LOCK:
            with _working_directory(directory):
                status = getattr(self._dll, function)(*encoded)
                parts = self._error_parts() if status != 0 else None
        if status != 0:
            raise self.last_error(QelOutputError, parts)

    def write_expect_file(self, name: str, entries: typing.List[dict], directory=None) -> None:
        """Writes ./kernel_meta/{name}.expect.json of `directory` through the library's writer of
        that file (QelWriteExpectFile): `entries` as the file's "outputs", an entry without rtol,
        atol and ulp given the default of its dtype. Raises QelOutputError when the library refuses."""
        self._call_writer("QelWriteExpectFile", name, json.dumps({"outputs": entries}), directory=directory)

    def write_run_report(self, run: dict, path, directory=None) -> None:
        """Writes the run report page (QelWriteRunReport) for the description `run` ({"case", "ok",
        "seconds", "checks", "messages", "printf", "profile", "outputs"}), reading the case from
        `directory`. Raises QelOutputError when the page cannot be written."""
        self._call_writer("QelWriteRunReport", json.dumps(run), os.fspath(path), directory=directory)

    def stage_and_run(self, staging: Staging, directory=None, *, out: typing.Optional[typing.Sequence] = None,
                      timeout: typing.Optional[float] = None) -> typing.List:
        """Stages `staging` through the launch layer, in the case runner's order, runs it and
        returns each output: the buffers of `out` when given (one writable, C-contiguous buffer per
        output of exactly its size: a numpy array, bytearray or memoryview, written in place), else
        the bytes of each output. When staging.dump_print is set the print workspace is left in
        {last part of bin_path}_workspace.data of `directory` for print_analysis.

        The tensors and flow tables are handed to the library where they lie (bytes, or any
        C-contiguous buffer: a numpy array, bytearray, memoryview), not copied first; a size above
        max_staged_bytes() is refused before anything is staged. `timeout` as run_kernel's."""
        dll = self._dll
        limit = self.max_staged_bytes()
        try:
            bin_path = _c_text(staging.bin_path, "the bin path")
            scalars = _split_scalars(staging.input_scalars)
            ft_scalars = _split_scalars(staging.ft_scalars)
            kinds = [int(kind) for kind, _ in staging.tensors]
            tensors = [_read_buffer(data, "input tensor", i, limit) for i, (_, data) in enumerate(staging.tensors)]
            tables = [_read_buffer(data, "flow table", i, limit) for i, data in enumerate(staging.flow_tables)]
            sizes = [int(size) for size in staging.output_sizes]
            for i, size in enumerate(sizes):
                if size < 0:
                    raise QelCaseError(f"an output size is a number of bytes >= 0, not {list(staging.output_sizes)}")
                if limit is not None and size > limit:
                    raise QelCaseError(_too_large("output", i, size, limit))
            if out is None:
                buffers = [bytearray(size) for size in sizes]
            else:
                buffers = list(out)
                if len(buffers) != len(sizes):
                    raise QelCaseError(f"out holds {len(buffers)} buffers for {len(sizes)} outputs")
            outputs = [_write_buffer(buffer, i, size) for i, (buffer, size) in enumerate(zip(buffers, sizes))]
            need_init = staging.output_need_init
            need_init = [0] * len(sizes) if need_init is None else list(need_init)
        except (TypeError, ValueError, OverflowError, MemoryError) as error:
            if isinstance(error, QelError):
                raise
            raise QelCaseError(f"the staging cannot be handed to the launch layer: {error}") from error
        if len(need_init) != len(sizes):
            raise QelCaseError("output_need_init needs one flag per output")

        with LOCK:
            self._flush_python_streams()
            with _working_directory(directory), self._case_lock(staging.bin_path.rsplit("/", 1)[-1]), \
                    self.time_limit(timeout):
                dll.BuildBinPath(bin_path)
                dll.SaveEnableL2(bool(staging.enable_l2))
                dll.SaveCoreTypeInfo(bool(staging.vector_core))
                dll.SaveDumpPrintInfo(bool(staging.dump_print), int(staging.print_index))
                dll.SaveTensorVarList(_array(ctypes.c_uint32, kinds), len(kinds))
                _save_scalars(scalars, dll.SaveInputScalarValueUint, dll.SaveInputScalarValueInt,
                              dll.SaveInputScalarValueDouble, dll.SaveInputScalarValue)
                _save_scalars(ft_scalars, dll.SaveFtValueUint, dll.SaveFtValueInt,
                              dll.SaveFtValueDouble, dll.SaveFtValue)
                # The flow tables' addresses are stored, not their bytes: `tables` keeps them alive
                # until the run has returned, as `tensors` and `outputs` keep theirs.
                dll.SaveFlowTableTensor(len(tables), _array(ctypes.c_uint64, (size for _, size, _ in tables)),
                                        _array(ctypes.c_void_p, (address for address, _, _ in tables)))
                dll.SaveOutputNeedInitList(_array(ctypes.c_uint32, (1 if f else 0 for f in need_init)),
                                           len(need_init))
                io_num = _array(ctypes.c_uint32, (len(tensors), len(outputs)))
                status, parts = self._call_interruptibly(
                    dll.InitAndReadAndExecuteNoThrow,
                    _array(ctypes.c_uint64, (size for _, size, _ in tensors)),
                    _array(ctypes.c_uint64, sizes),
                    io_num,
                    _array(ctypes.c_void_p, (address for address, _, _ in tensors)),
                    _array(ctypes.c_void_p, (address for address, _ in outputs)))
                self._check(status, QelRunError, parts)
        if out is None:
            return [bytes(buffer) for buffer in buffers]
        return buffers

    def run_case(self, name: str, directory=None, enable_l2: bool = False,
                 vector_core: typing.Optional[bool] = None) -> typing.List[bytes]:
        """Runs the case ./kernel_meta/{name}.cfg of `directory` through the staging interface, as
        the case runner would, with the switches that no configuration key sets: stages it, runs
        it, runs the printf analysis when the case asks for it (to the screen and the text file
        that the configuration names) and writes the output files. Returns the bytes of each
        output. The configuration is read as Case.load reads it."""
        # Cases and their result files are built over this module, so they are imported late.
        from .case import Case
        from .result import _write_outputs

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


def _whole_seconds(seconds) -> int:
    """`seconds` (a number > 0) as the whole seconds the device runtime counts, rounded up."""
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)) and not hasattr(seconds, "__float__"):
        raise QelCaseError(f"timeout is a number of seconds > 0 (or None), not {seconds!r}")
    value = float(seconds)
    if not math.isfinite(value) or value <= 0:
        raise QelCaseError(f"timeout is a number of seconds > 0 (or None), not {seconds!r}")
    # A year, as the simulated device's own limit: more is a typing error, not a wish.
    if value > 365 * 24 * 3600:
        raise QelCaseError(f"timeout of {seconds!r} seconds is more than a year")
    return int(math.ceil(value))


def _too_large(what: str, index: int, size: int, limit: int) -> str:
    return (f"{what} {index} of {size} bytes is larger than the {limit} bytes that the library stages "
            "for one tensor, flow table or output")


def _read_buffer(data, kind: str, index: int, limit: typing.Optional[int]):
    """(address, byte count, object that keeps the bytes alive) of a buffer the launch layer only
    reads: bytes, or any C-contiguous buffer, where it lies (a copy only for a buffer that is not
    contiguous, or read-only and not bytes)."""
    if isinstance(data, bytes):
        if limit is not None and len(data) > limit:
            raise QelCaseError(_too_large(kind, index, len(data), limit))
        # A bytes object's own storage, never null even when empty.
        return ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p).value, len(data), data
    if _np is not None and isinstance(data, _np.ndarray):
        if limit is not None and data.nbytes > limit:
            raise QelCaseError(_too_large(kind, index, data.nbytes, limit))
        array = data if data.flags.c_contiguous else _np.ascontiguousarray(data)
        return array.ctypes.data, array.nbytes, array
    try:
        view = memoryview(data)
    except TypeError:
        raise QelCaseError(f"{kind} {index} is bytes or a buffer (a numpy array, bytearray, memoryview), "
                           f"not {type(data).__name__}") from None
    if limit is not None and view.nbytes > limit:
        raise QelCaseError(_too_large(kind, index, view.nbytes, limit))
    if view.readonly or not view.c_contiguous:
        return _read_buffer(view.tobytes(), kind, index, limit)
    chars = (ctypes.c_char * view.nbytes).from_buffer(view.cast("B")) if view.nbytes else None
    if chars is None:
        return _read_buffer(b"", kind, index, limit)
    return ctypes.addressof(chars), view.nbytes, chars


def _write_buffer(buffer, index: int, size: int):
    """(address, object that keeps it alive) of the writable, C-contiguous buffer of `size` bytes
    that receives output `index`."""
    if _np is not None and isinstance(buffer, _np.ndarray):
        if not buffer.flags.c_contiguous or not buffer.flags.writeable or buffer.nbytes != size:
            raise QelCaseError(f"out[{index}] is to be a writable, C-contiguous array of {size} bytes, not "
                               f"{buffer.nbytes} bytes (writable {buffer.flags.writeable}, contiguous "
                               f"{buffer.flags.c_contiguous})")
        return buffer.ctypes.data, buffer
    try:
        view = memoryview(buffer)
    except TypeError:
        raise QelCaseError(f"out[{index}] is a writable buffer, not {type(buffer).__name__}") from None
    if view.readonly or not view.c_contiguous or view.nbytes != size:
        raise QelCaseError(f"out[{index}] is to be a writable, contiguous buffer of {size} bytes, not "
                           f"{view.nbytes} bytes (read-only {view.readonly})")
    if size == 0:
        # Nothing is written; any address that is not null will do.
        keep = ctypes.create_string_buffer(1)
        return ctypes.addressof(keep), keep
    chars = (ctypes.c_char * size).from_buffer(view.cast("B"))
    return ctypes.addressof(chars), chars


def _split_scalars(scalars):
    """The (dtype, value) list as the launch layer takes it: the dtypes in order, and the values
    split into the unsigned, signed and floating lists."""
    dtypes, uints, ints, doubles = [], [], [], []
    for dtype, value in scalars:
        dtypes.append(int(dtype))
        element = _type_of(dtype)
        if element is None:
            raise QelCaseError(f"unknown scalar dtype {dtype}")
        if element.is_float:
            doubles.append(float(value))
            continue
        # ctypes would store a value beyond the 64-bit slot wrapped, without a word.
        number = int(value)
        low, high = element.slot_range()
        if not low <= number <= high:
            raise QelCaseError(f"the scalar {number} is out of the range of {element.name}'s "
                               f"64-bit slot ({low} to {high})")
        (ints if element.signed else uints).append(number)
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
