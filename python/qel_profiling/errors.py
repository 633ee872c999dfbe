"""The errors and warnings of qel_profiling, and the reading of the library's fatal texts."""

import contextlib
import re
import typing


class QelError(RuntimeError):
    """A failure of this module or of the library.

    message:     the failure alone ("json file does not exist: ./kernel_meta/add.json"; for a
                 failed runtime call "rtStreamSynchronize(g_stream) failed, errorCode=107015")
    reason:      the device runtime's own explanation of a failed runtime call ("block 1 of 2
                 memory fault (SIGSEGV) at null, a write"; "injected by QEL_SIM_FAIL=rtMalloc:2"),
                 read by the library right after the call; "" when none
    status_name: the runtime's name of the call's status ("KERNEL_FAULT"), "" when none
    where:       the library's source file and line that raised it ("layer.cpp:412"); for a case the
                 case reader refuses, the configuration line it was reading
                 ("./kernel_meta/add.cfg:18"); for an expected-outputs file its reader refuses, the
                 file and line as qel names them ("./kernel_meta/add.expect.json:3", without ":LINE"
                 when it is the whole file); "" when none
    call:        the runtime call that failed, as the library names it, "" when none
    status:      that call's status, 0 when none
    text:        everything: the library's full fatal text (date, position, message, stack trace),
                 or the message for a failure found by this module
    case_index, case_name: for a failure of one case of run_many, its index in the batch and its
                 name (None and "" otherwise)

    str(error) is one line: "case 57 (add): " for a case of a batch, then the reason, then the
    message (call and status), then the status name in parentheses, so that
    pytest.raises(QelRunError, match="memory fault") matches the reason. The stack trace is in
    `text` only.
    """

    def __init__(self, message: str, *, where: str = "", call: str = "", status: int = 0,
                 text: typing.Optional[str] = None, reason: str = "", status_name: str = "",
                 line: typing.Optional[str] = None, case_index: typing.Optional[int] = None,
                 case_name: str = "") -> None:
        """Parameters as the attributes of the same names; `line` is the one-line form of the
        failure without its reason and status name (default: `text` when that is one line, else
        `message`)."""
        self.message = message
        self.where = where
        self.call = call
        self.status = int(status)
        self.text = message if text is None else text
        self.reason = reason
        self.status_name = status_name
        self.case_index = case_index
        self.case_name = case_name
        if line is None:
            line = self.text if "\n" not in self.text.strip("\n") else message
        self._line = line
        super().__init__(str(self))

    def __str__(self) -> str:
        head = "" if self.case_index is None else f"case {self.case_index} ({self.case_name}): "
        body = f"{self.reason}; {self._line}" if self.reason else self._line
        tail = f" ({self.status_name})" if self.status_name else ""
        return head + body + tail

    def in_case(self, index: int, name: str) -> "QelError":
        """This failure as the failure of case `index` (named `name`) of a batch: a copy of the
        same class with case_index and case_name set."""
        return type(self)(self.message, where=self.where, call=self.call, status=self.status, text=self.text,
                          reason=self.reason, status_name=self.status_name, line=self._line, case_index=index,
                          case_name=name)

    def __reduce__(self):
        # Keyword fields must survive the trip back from a run_many worker.
        return (_rebuild_error, (type(self), self.message, self.where, self.call, self.status, self.text,
                                 self.reason, self.status_name, self._line, self.case_index, self.case_name))


def _rebuild_error(cls, message, where, call, status, text, reason="", status_name="", line=None, case_index=None,
                   case_name=""):
    return cls(message, where=where, call=call, status=status, text=text, reason=reason, status_name=status_name,
               line=line, case_index=case_index, case_name=case_name)


class QelCaseError(QelError, ValueError):
    """The case is missing, its configuration or a data file cannot be read, or a Case cannot be
    built or saved as asked."""


class QelRunError(QelError):
    """Staging or launching the case failed: descriptor, kernel object, device runtime (a fault,
    a time-out, an injected failure: see `reason`), or a run_many worker that ended."""


class QelAnalysisError(QelError):
    """The printf analysis of the print workspace failed."""


class QelOutputError(QelError):
    """A result file (output or printf text) could not be written."""


class QelLibraryError(QelError):
    """The library cannot be loaded, lacks a function this module calls, or its device runtime
    lacks a control a call asks for (timeout=); also numpy missing for a function that needs it."""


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


def _error_class(message: str):
    if message.startswith("Parse .cfg error!"):
        return QelCaseError
    if message.startswith("generate output file error!"):
        return QelOutputError
    return QelRunError
