"""Running one case: `run`, and the older entry points over the default library."""

import contextlib
import contextvars
import os
import pathlib
import sys
import tempfile
import time
import typing
import warnings

from ._binding import LOCK, Library, Staging, _folder, _library, _working_directory
from ._dtypes import _output_buffer, _output_value
from .case import Case
from .errors import QelAnalysisError, QelCaseError, QelRunError, QelWarning, _oserror, _os_errors
from .result import Result, _write_outputs, _write_printf_file


_DEFAULT_TIMEOUT: "contextvars.ContextVar[typing.Optional[float]]" = contextvars.ContextVar(
    "qel_profiling_default_timeout", default=None)


@contextlib.contextmanager
def time_limit(seconds: typing.Optional[float]) -> typing.Iterator[None]:
    """Runs in the block (run, run_many, run_kernel) that give no timeout= of their own get
    `seconds` (None: the device runtime's own limit). The pytest marker qel_time_limit of
    qel_profiling.testing sets it for one test."""
    if seconds is not None:
        from ._binding import _whole_seconds
        _whole_seconds(seconds)
    token = _DEFAULT_TIMEOUT.set(seconds)
    try:
        yield
    finally:
        _DEFAULT_TIMEOUT.reset(token)


def _timeout(timeout: typing.Optional[float]) -> typing.Optional[float]:
    return timeout if timeout is not None else _DEFAULT_TIMEOUT.get()


def run(case_or_name: typing.Union[Case, str], dir: typing.Optional[typing.Union[str, os.PathLike]] = None, *,
        enable_l2: typing.Optional[bool] = None, vector_core: typing.Optional[bool] = None, echo: bool = False,
        timeout: typing.Optional[float] = None, library: typing.Optional[Library] = None) -> Result:
    """Runs a case and returns its Result.

    case_or_name: a Case, or the name of a case folder's case
    dir:          for a Case: None runs it in a private temporary folder that holds only its
                  kernel and writes no file; a folder saves the case there first (Case.save) and
                  runs it there, writing its output files and printf text file as run_kernel
                  would. For a name: the folder of {dir}/kernel_meta/{name}.cfg (default: the
                  current folder), read as Case.load reads it; it runs there and writes its
                  output files and printf text file.
    enable_l2, vector_core: override the case's switches (None: the case's)
    echo:         also print the printf text to sys.stdout
    timeout:      seconds the launch (and each kernel object load) may take, counted by the device
                  runtime in whole seconds (a fraction rounds up); past it the run fails with
                  QelRunError, status_name "KERNEL_TIMEOUT". None: the time_limit() in force, else
                  the runtime's own (QEL_SIM_TIMEOUT). The runtime's other settings stay as they are.
    library:      the Library to run with (default: the one find_library() names)

    The case is staged through the staging functions with its arrays where they lie, and each
    output is written straight into the array that Result.outputs hands back; the printf analysis
    writes into a private folder whose text becomes Result.printf. Holds LOCK for the whole run."""
    library = library or _library()
    timeout = _timeout(timeout)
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
        if isinstance(case_or_name, Case):
            case._check_signature(library)
        try:
            with tempfile.TemporaryDirectory(prefix="qel_profiling_") as private:
                if isinstance(case_or_name, Case):
                    folder = None if dir is None else pathlib.Path(dir)
                else:
                    folder = pathlib.Path(dir if dir is not None else ".")
                result = _run_in_folder(case, library, private, folder, save=isinstance(case_or_name, Case),
                                        timeout=timeout)
        except OSError as error:
            raise _oserror(error, f"cannot run case {case.name}", QelRunError) from error
    if echo and result.printf:
        sys.stdout.write(result.printf)
    return result


def _run_in_folder(case: Case, library: Library, private: str, folder: typing.Optional[pathlib.Path],
                   save: bool, timeout: typing.Optional[float] = None) -> Result:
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
    buffers = [_output_buffer(out.size, out.dtype, out.shape) for out in case.outputs]
    with _working_directory(workdir), library._case_lock(case.name):
        start = time.perf_counter()
        with _StandardError(private) as caught:
            library.stage_and_run(case.staging, out=buffers, timeout=timeout)
            text = ""
            regions = None
            if case.dump_print:
                library.print_analysis(case.name, printf_dir, to_screen=False)
                with _os_errors("cannot read back the printf text", QelAnalysisError):
                    text = pathlib.Path(printf_dir, f"{case.name}.txt").read_text(encoding="utf-8", errors="replace")
                if "QelLastPrintfRegions" in library._optional:
                    regions = library.printf_regions()
        outputs = [_output_value(buffer, out.dtype) for buffer, out in zip(buffers, case.outputs)]
        result = Result(name=case.name, outputs=outputs, printf=text, seconds=time.perf_counter() - start,
                        names=case.output_names(), case=case, printf_regions=regions,
                        profile_file=_profile_file(),
                        case_folder=str(workdir.resolve()) if folder is not None else None,
                        messages=caught.lines)
        if folder is not None:
            # As the case runner: the printf text file first, then the output files.
            if case.dump_print:
                result.printf_file = _write_printf_file(case, text, library)
            result.output_files = _write_outputs(case, buffers, library)
    return result


class _StandardError:
    """The standard error of one run, for its report: what the library's log lines, the device
    runtime's check lines and its device process write to file descriptor 2 while the case is
    staged, launched and its printf records analysed.
    They go to a file in `folder` meanwhile (the device process is handed the host's descriptors
    with each load, so its lines land there too), and when the run ends, also by an exception,
    that file is written where descriptor 2 pointed before, so the caller's terminal or log gets
    every line, only at the run's end. `lines` is the text's lines afterwards, None when the
    descriptor could not be redirected (the run then goes on uncaptured). The descriptor is the
    process's: another thread's writes to it during the run are caught (and passed on) too."""

    def __init__(self, folder: str) -> None:
        self._path = os.path.join(folder, "stderr.txt")
        self._file: typing.Optional[int] = None
        self._saved: typing.Optional[int] = None
        self.lines: typing.Optional[typing.List[str]] = None

    def __enter__(self) -> "_StandardError":
        _flush_standard_error()
        try:
            self._file = os.open(self._path, os.O_RDWR | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)
            self._saved = os.dup(2)
            os.dup2(self._file, 2)
        except OSError:
            self._restore()
        return self

    def __exit__(self, *exc) -> None:
        _flush_standard_error()
        if self._saved is None:
            self._restore()
            return
        os.dup2(self._saved, 2)
        try:
            data = b""
            with contextlib.suppress(OSError):
                os.lseek(self._file, 0, os.SEEK_SET)
                data = _read_all(self._file)
            _write_all(2, data)
            self.lines = data.decode("utf-8", "replace").splitlines()
        finally:
            self._restore()

    def _restore(self) -> None:
        if self._saved is not None:
            with contextlib.suppress(OSError):
                os.dup2(self._saved, 2)
                os.close(self._saved)
            self._saved = None
        if self._file is not None:
            with contextlib.suppress(OSError):
                os.close(self._file)
            self._file = None


def _flush_standard_error() -> None:
    for stream in (sys.stderr, sys.__stderr__):
        with contextlib.suppress(Exception):
            if stream is not None:
                stream.flush()


def _read_all(fd: int) -> bytes:
    parts = []
    while True:
        part = os.read(fd, 1 << 20)
        if not part:
            return b"".join(parts)
        parts.append(part)


def _write_all(fd: int, data: bytes) -> None:
    """`data` to `fd`; what cannot be written (a closed terminal) is dropped, as a print would be."""
    view = memoryview(data)
    while view:
        try:
            view = view[os.write(fd, view):]
        except InterruptedError:
            continue
        except OSError:
            return


def _profile_file() -> typing.Optional[str]:
    """The QEL_SIM_PROFILE file the simulated device writes this run's timeline to, if any."""
    path = os.environ.get("QEL_SIM_PROFILE")
    return os.path.abspath(path) if path else None


def _with_switches(case: Case, enable_l2, vector_core) -> Case:
    copy = Case.__new__(Case)
    copy.__dict__.update(case.__dict__)
    if enable_l2 is not None:
        copy.enable_l2 = bool(enable_l2)
    if vector_core is not None:
        copy.vector_core = bool(vector_core)
    return copy


def load_case(name: str) -> Case:
    """Case.load of ./kernel_meta/{name}.cfg in the current folder."""
    return Case.load(".", name)


def case_report(name: str, directory: typing.Optional[typing.Union[str, os.PathLike]] = None) -> dict:
    """Library().case_report with the library that find_library() names."""
    return _library().case_report(name, directory)


def run_kernel(name: str, directory: typing.Optional[typing.Union[str, os.PathLike]] = None, *,
               timeout: typing.Optional[float] = None) -> None:
    """Library().run_kernel with the library that find_library() names: runs
    {directory}/kernel_meta/{name}.cfg with the library's case runner, as `run_kernel NAME` does.
    `timeout` as run's."""
    _library().run_kernel(name, directory, timeout=_timeout(timeout))


def run_case(name: str, directory: typing.Optional[typing.Union[str, os.PathLike]] = None, enable_l2: bool = False,
             vector_core: typing.Optional[bool] = None) -> typing.List[bytes]:
    """Library().run_case with the library that find_library() names."""
    return _library().run_case(name, directory, enable_l2, vector_core)


def stage_and_run(staging: Staging, directory: typing.Optional[typing.Union[str, os.PathLike]] = None) -> typing.List:
    """Library().stage_and_run with the library that find_library() names."""
    return _library().stage_and_run(staging, directory)


def print_analysis(name: str, printf_dir: str = "null", to_screen: bool = True,
                   directory: typing.Optional[typing.Union[str, os.PathLike]] = None) -> None:
    """Library().print_analysis with the library that find_library() names."""
    _library().print_analysis(name, printf_dir, to_screen, directory)
