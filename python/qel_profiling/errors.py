"""The errors and warnings of qel_profiling, and the reading of the library's fatal texts."""

import contextlib
import re
import typing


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


def _error_class(message: str):
    if message.startswith("Parse .cfg error!"):
        return QelCaseError
    if message.startswith("generate output file error!"):
        return QelOutputError
    return QelRunError
