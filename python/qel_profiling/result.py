"""What a run produced, and the writing of its result files as the case runner writes them."""

import ctypes
import os
import pathlib
import tempfile
import typing
import warnings

from ._binding import Library, _library
from ._dtypes import _buffer_bytes
from .case import Case
from .errors import QelCaseError, QelOutputError, QelWarning, _os_errors


class Result:
    """What one run produced.

    outputs:      per output a numpy array of its dtype and shape, writable and owned by the
                  caller (the run wrote into it directly); bytes for an output without a dtype,
                  or without numpy
    names:        per output its name (Case.output_names()): result["z"] is the output named z,
                  result[0] the first
    printf:       the printf text ("" when the case does not print)
    seconds:      wall time of staging, launch and analysis
    output_files: the result files written (absolute paths), empty for a run in a private folder
    printf_file:  the printf text file written, None when none
    case:         the Case that ran
    printf_regions: where each block's text lies in `printf` (QelLastPrintfRegions), None when the
                  case does not print
    profile_file: the QEL_SIM_PROFILE file the run wrote its timeline to, None when not profiled
    case_folder:  the folder the case ran in, None for a run in a private folder
    messages:     the run's standard error, line by line: the library's log lines and the device
                  runtime's check lines while the case was staged, launched and analysed (held
                  while the run goes on and written to standard error when it ends); None when
                  it could not be caught
    raw:          per output its bytes, as the outputs hold them now (a copy made at each access)

    report(path) writes the run's page; Case.save(folder, expected=result) keeps the outputs as the
    expected ones.
    """

    def __init__(self, name: str, outputs: list, printf: str = "", seconds: float = 0.0,
                 output_files: typing.Optional[typing.List[str]] = None, printf_file: typing.Optional[str] = None,
                 names: typing.Optional[typing.List[str]] = None, case: typing.Optional[Case] = None,
                 printf_regions: typing.Optional[dict] = None, profile_file: typing.Optional[str] = None,
                 case_folder: typing.Optional[str] = None,
                 messages: typing.Optional[typing.List[str]] = None) -> None:
        """Parameters as the attributes (names default to output0, output1, ...)."""
        self.name = name
        self.outputs = outputs
        self.printf = printf
        self.seconds = seconds
        self.output_files = list(output_files or [])
        self.printf_file = printf_file
        self.names = list(names) if names is not None else [f"output{i}" for i in range(len(outputs))]
        self.case = case
        self.printf_regions = printf_regions
        self.profile_file = profile_file
        # The folder the case ran in (whose kernel_meta/ the report reads), None for a private run.
        self.case_folder = case_folder
        self.messages = None if messages is None else list(messages)

    @property
    def raw(self) -> typing.List[bytes]:
        return [_buffer_bytes(out) for out in self.outputs]

    def __getitem__(self, key: typing.Union[int, str]):
        """The output `key`: its index or its name."""
        if isinstance(key, str):
            found = [i for i, name in enumerate(self.names) if name == key]
            if len(found) != 1:
                raise KeyError(f"case {self.name} has {'no' if not found else len(found)} outputs named {key!r} "
                               f"(its outputs: {', '.join(self.names) or 'none'})")
            return self.outputs[found[0]]
        return self.outputs[key]

    def __len__(self) -> int:
        return len(self.outputs)

    def keys(self) -> typing.List[str]:
        """The outputs' names, in order."""
        return list(self.names)

    def __repr__(self) -> str:
        return (f"Result(name={self.name!r}, outputs={self.names}, seconds={self.seconds:.6f}, "
                f"output_files={self.output_files!r}, printf_file={self.printf_file!r})")

    def report(self, path, *, library: typing.Optional["Library"] = None) -> pathlib.Path:
        """Writes one self-contained HTML page about this run to `path` and returns its absolute
        path: the library's page generator (QelWriteRunReport, the one `qel run --report` uses)
        over the case, each output against the case folder's kernel_meta/{name}.expect.json (for a
        case run from a folder), the printf text by block and the profile's timeline when the run
        was profiled (QEL_SIM_PROFILE), and the run's standard error (`messages`). The outputs
        are this result's bytes, whatever the files hold now. Raises QelOutputError when the page
        cannot be written."""
        library = library or _library()
        if self.case is None:
            raise QelCaseError("this Result does not know its case; run it with qel_profiling.run")
        target = pathlib.Path(os.path.abspath(os.fspath(path)))
        with tempfile.TemporaryDirectory(prefix="qel_report_") as private:
            folder = pathlib.Path(self.case_folder) if self.case_folder else pathlib.Path(private, "case")
            if not self.case_folder:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", QelWarning)
                    self.case.save(folder)
            outputs = []
            for index, data in enumerate(self.raw):
                file = pathlib.Path(private, f"output{index}.bin")
                file.write_bytes(data)
                outputs.append({"index": index, "file": str(file)})
            printf = None
            if self.case.dump_print:
                text = pathlib.Path(private, "printf.txt")
                text.write_bytes(self.printf.encode("utf-8", "surrogateescape"))
                printf = {"file": str(text), "regions": self.printf_regions}
            checks = os.environ.get("QEL_SIM_CHECK")
            run = {"case": self.name, "ok": True, "seconds": self.seconds,
                   "checks": [{"name": "device checks",
                               "result": f"QEL_SIM_CHECK={checks}" if checks else "off (QEL_SIM_CHECK unset)"}],
                   "messages": self.messages, "printf": printf, "profile": self.profile_file, "outputs": outputs}
            library.write_run_report(run, target, directory=folder)
        return target


class _WriteFailed(OSError):
    """A result file could not be written; `opened` tells whether the target could be opened."""

    def __init__(self, opened: bool, code: int):
        super().__init__(code, os.strerror(code) if code else "write failed")
        self.opened = opened


def _write_whole_file(path: str, data, library: "Library"):
    """Writes `data` (bytes or a C-contiguous buffer, written where it lies) to `path` through the
    library's own writer of result files (a missing or regular target is written beside itself and
    renamed over, so a reader finds the old content or the whole new one; any other target is
    written in place). Raises _WriteFailed."""
    from ._binding import _read_buffer
    address, size, keep = _read_buffer(data, "output", 0, None)
    status = library._dll.QelWriteWholeFile(os.fsencode(path), address if size else None, size)
    del keep
    if status != 0:
        raise _WriteFailed(status != 1, ctypes.get_errno())


def _write_outputs(case: Case, outputs: typing.List, library: "Library") -> typing.List[str]:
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
