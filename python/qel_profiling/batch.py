"""Independent runs side by side: in worker processes of this module's own pool, or on any
concurrent.futures.Executor (a Dask cluster's, for example).

The pool's workers are fresh interpreters (`python -c ...`), not forks of this process (which may
hold device state: the launch layer's globals, the simulated device's process) and not
multiprocessing children, which import the caller's __main__ again: so a script needs no
`if __name__ == "__main__":` guard. Each worker talks to this process over two pipes of its own and
watches a third, the liveness pipe, whose writing end only this process holds: when this process
ends in any way (SIGTERM, SIGKILL), the pipe reads end-of-file and the worker ends at once, and with
it its device process, which ends with the connection to its host.
"""

import collections.abc
import concurrent.futures
import contextlib
import os
import pathlib
import pickle
import select
import signal
import struct
import subprocess
import sys
import threading
import time
import typing

from ._binding import LOCK, _folder, _library, _working_directory
from .case import Case
from .errors import QelCaseError, QelError, QelRunError, _oserror
from .result import Result, _write_outputs, _write_printf_file
from .runner import _timeout, run

_OPTIONS = ("enable_l2", "vector_core", "echo", "timeout")
# How long workers get to end on their own (after a Ctrl-C: to cancel their launch and clean up)
# before they are killed.
_GRACE_SECONDS = 0.8
_STOP_SECONDS = 10.0


class _Job(typing.NamedTuple):
    index: int
    name: str
    item: typing.Union[Case, str]
    folder: typing.Optional[str]
    options: dict


def run_many(cases: typing.Iterable, processes: typing.Optional[int] = None, *,
             dir: typing.Optional[typing.Union[str, os.PathLike]] = None, return_exceptions: bool = False,
             executor: typing.Optional[concurrent.futures.Executor] = None, **options) -> typing.List:
    """Runs independent cases side by side and returns their Results in the order of `cases`.

    cases:             each a Case, a case name (in `dir`), or a pair (case or name, folder)
    processes:         worker processes of the module's own pool (default: the processor count,
                       at most one per case); not with `executor`
    dir:               the folder of the cases given by name alone
    return_exceptions: give each failed case's exception in its place in the list instead of
                       raising; without it the first failure (by case order) is raised once the
                       runs already started have ended, and no further case starts
    executor:          any concurrent.futures.Executor to run the cases on instead of the pool
                       (a Dask distributed Client's get_executor(), a ProcessPoolExecutor): each
                       case travels whole, its kernel object's and descriptor's bytes, its inputs
                       and its outputs' dtypes and shapes, so no shared file system is needed. A
                       case given by name is read here, runs on the executor in a private folder,
                       and its result files are written here, in its folder, afterwards.
    options:           run's enable_l2, vector_core, echo and timeout, for every case

    A failure is the QelError of its case with case_index and case_name set ("case 57 (add): ..."),
    or a QelRunError for a worker that ended without an answer. Ctrl-C (or KeyboardInterrupt in
    this thread) stops the whole batch: no queued case starts, the launches in flight are
    cancelled, the workers and their device processes end, and KeyboardInterrupt is raised (on an
    executor: queued futures are cancelled; what already runs there is the executor's to end)."""
    if isinstance(cases, (str, bytes, os.PathLike)) or not isinstance(cases, collections.abc.Iterable):
        raise QelCaseError(f"run_many takes a list of cases, names or (case or name, folder) pairs, not {cases!r}")
    unknown = sorted(set(options) - set(_OPTIONS))
    if unknown:
        raise QelCaseError(f"run_many passes {', '.join(_OPTIONS[:-1])} and {_OPTIONS[-1]} on to run, not "
                           f"{', '.join(unknown)}")
    options = dict(options)
    options["timeout"] = _timeout(options.get("timeout"))
    if options["timeout"] is not None:
        from ._binding import _whole_seconds
        _whole_seconds(options["timeout"])
    jobs = []
    for index, item in enumerate(cases):
        folder = dir
        if isinstance(item, tuple):
            if len(item) != 2:
                raise QelCaseError("a run_many pair is (case or name, folder)")
            item, folder = item
        if not isinstance(item, (Case, str)):
            raise QelCaseError(f"case {index} of run_many is a Case, a name or a (case or name, folder) pair, "
                               f"not {item!r}")
        folder = None if folder is None else os.fspath(_folder(folder).absolute())
        jobs.append(_Job(index, item.name if isinstance(item, Case) else item, item, folder, options))
    if executor is not None:
        if processes is not None:
            raise QelCaseError("run_many takes processes or an executor, not both")
        if not isinstance(executor, concurrent.futures.Executor):
            raise QelCaseError(f"executor is a concurrent.futures.Executor, not {executor!r}")
        return _run_on_executor(jobs, executor, return_exceptions) if jobs else []
    if processes is not None and (isinstance(processes, bool) or not isinstance(processes, int) or processes < 1):
        raise QelCaseError(f"processes is a number of worker processes from 1 on, not {processes!r}")
    if not jobs:
        return []
    workers = min(processes or os.cpu_count() or 1, len(jobs))
    return _Pool(workers).run(jobs, return_exceptions)


def _failure(job: _Job, error: BaseException) -> QelError:
    """`error` of case `job` as a QelError that names the case."""
    if not isinstance(error, QelError):
        error = QelRunError(f"{type(error).__name__}: {error}")
    return error.in_case(job.index, job.name)


def _run_job(job: _Job) -> Result:
    """What a worker does with one job: run it as run() would here."""
    return run(job.item, dir=job.folder, **job.options)


# -- the module's own pool -------------------------------------------------------------------------

def _write_frame(stream, value) -> None:
    """One value on the stream: its pickle's length (8 bytes, little-endian), then the pickle."""
    data = pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL)
    stream.write(struct.pack("<Q", len(data)))
    stream.write(data)
    stream.flush()


def _read_exactly(stream, count: int) -> typing.Optional[bytes]:
    """`count` bytes of the stream, None when it ends first. Read in pieces, so that a length that
    is not what the other side wrote (a worker killed while writing) costs no memory of that size."""
    parts = []
    while count:
        part = stream.read(min(count, 1 << 26))
        if not part:
            return None
        parts.append(part)
        count -= len(part)
    return b"".join(parts)


class _BadFrame(pickle.UnpicklingError):
    """A whole frame came, but not a message of the pool: its body is no pickle this process can
    rebuild, or not the answer that was due."""


# How a frame's body becomes a value; the fuzz script (fuzz/batch_frames_fuzz.py) narrows the names
# it may resolve, so that mutated messages cannot call what no message names.
_loads = pickle.loads


def _read_frame(stream):
    """The next value on the stream. Raises EOFError when the stream ends before the frame does (the
    other side has gone), and _BadFrame, whatever the unpickling raised, when the frame is whole
    but its body cannot be rebuilt."""
    head = _read_exactly(stream, 8)
    if head is None:
        raise EOFError
    body = _read_exactly(stream, struct.unpack("<Q", head)[0])
    if body is None:
        raise EOFError
    try:
        return _loads(body)
    except Exception as error:  # a pickle's failures are of any type: truncated, unknown names, bad arguments
        raise _BadFrame(f"a message that cannot be read: {type(error).__name__}: {error}") from error


def _read_answer(stream, job: _Job) -> typing.Tuple[bool, typing.Any]:
    """A worker's answer to `job`, as _worker_main writes it: (True, its Result) or (False, its
    QelError). Raises EOFError as _read_frame does, and _BadFrame when what came is not that."""
    answer = _read_frame(stream)
    if not (isinstance(answer, tuple) and len(answer) == 3 and type(answer[0]) is int and answer[0] == job.index
            and type(answer[1]) is bool):
        raise _BadFrame(f"the answer to case {job.index} is not (index, ok, value): {type(answer).__name__}")
    ok, value = answer[1], answer[2]
    if not isinstance(value, Result if ok else QelError):
        raise _BadFrame(f"the answer to case {job.index} carries a {type(value).__name__}, not a "
                        f"{'Result' if ok else 'QelError'}")
    return ok, value


def _watch_parent(alive_fd: int) -> None:
    """Ends this worker as soon as the process that started it has ended: the liveness pipe's
    writing end, which only that process held, is then closed."""
    while True:
        try:
            if os.read(alive_fd, 1) == b"":
                break
        except InterruptedError:
            continue
        except OSError:
            break
    os._exit(70)


def _worker_main(task_fd: int, result_fd: int, alive_fd: int) -> None:
    """A worker: runs the jobs that come on task_fd, one at a time, and answers each on result_fd
    with (job index, True, Result) or (job index, False, exception). Ends at the end of the tasks,
    on Ctrl-C (after run() has cancelled the launch and cleaned up), or when the liveness pipe
    says the parent has gone."""
    for fd in (task_fd, result_fd, alive_fd):
        os.set_inheritable(fd, False)  # not for the device process or anything else it starts
    threading.Thread(target=_watch_parent, args=(alive_fd,), name="qel_profiling parent watch", daemon=True).start()
    tasks = os.fdopen(task_fd, "rb", buffering=0)
    results = os.fdopen(result_fd, "wb")
    try:
        while True:
            job = _read_frame(tasks)
            if not isinstance(job, _Job):
                break  # None: no more work
            try:
                answer = (job.index, True, _run_job(job))
            except KeyboardInterrupt:
                raise
            except BaseException as error:  # every failure goes back to the parent
                answer = (job.index, False, _failure(job, error))
            try:
                _write_frame(results, answer)
            except (pickle.PicklingError, TypeError, AttributeError) as error:
                _write_frame(results, (job.index, False, _failure(job, QelRunError(
                    f"the result could not be sent back from the worker process: {error!r}"))))
    except (KeyboardInterrupt, EOFError, BrokenPipeError, pickle.UnpicklingError):
        pass
    finally:
        for stream in (sys.stdout, sys.stderr):
            with contextlib.suppress(Exception):
                stream.flush()
        # Nothing of the interpreter's own shutdown is needed, and nothing may keep the worker.
        os._exit(0)


def _signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return str(number)


class _Worker:
    def __init__(self, process: subprocess.Popen, tasks, results):
        self.process = process
        self.tasks = tasks
        self.results = results
        self.job: typing.Optional[_Job] = None


class _Pool:
    """Worker processes started for one batch and ended with it."""

    def __init__(self, count: int):
        self.count = count
        self.workers: typing.List[_Worker] = []
        self.alive_read: typing.Optional[int] = None
        self.alive_write: typing.Optional[int] = None

    def _start_worker(self) -> _Worker:
        task_read, task_write = os.pipe()
        result_read, result_write = os.pipe()
        package_parent = str(pathlib.Path(__file__).resolve().parent.parent)
        env = dict(os.environ)
        env["PYTHONPATH"] = package_parent + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
        code = (f"from qel_profiling.batch import _worker_main; "
                f"_worker_main({task_read}, {result_write}, {self.alive_read})")
        try:
            process = subprocess.Popen([sys.executable, "-c", code], pass_fds=(task_read, result_write,
                                                                               self.alive_read), env=env)
        finally:
            os.close(task_read)
            os.close(result_write)
        worker = _Worker(process, os.fdopen(task_write, "wb"), os.fdopen(result_read, "rb", buffering=0))
        self.workers.append(worker)
        return worker

    def run(self, jobs: typing.List[_Job], return_exceptions: bool) -> typing.List:
        results: typing.List = [None] * len(jobs)
        failures: typing.Dict[int, QelError] = {}
        queue = collections.deque(jobs)
        interrupted = False
        try:
            self.alive_read, self.alive_write = os.pipe()
            try:
                for _ in range(self.count):
                    self._start_worker()
            except OSError as error:
                raise _oserror(error, "cannot start the run_many worker processes", QelRunError) from error
            while True:
                stopping = bool(failures) and not return_exceptions
                for worker in self.workers:
                    if worker.job is None and queue and not stopping:
                        self._send(worker, queue.popleft(), failures)
                busy = [w for w in self.workers if w.job is not None]
                if not busy:
                    if queue and not stopping:
                        continue
                    break
                ready, _, _ = select.select([w.results for w in busy], [], [], 0.2)
                for worker in busy:
                    if worker.results in ready:
                        self._receive(worker, results, failures, bool(queue) and not stopping)
        except BaseException:
            # Ctrl-C, or anything else that ends the batch early: the runs in flight are ended too.
            interrupted = True
            raise
        finally:
            self._stop(interrupted)
        if failures and not return_exceptions:
            raise failures[min(failures)]
        for index, error in failures.items():
            results[index] = error
        return results

    def _send(self, worker: _Worker, job: _Job, failures: dict) -> None:
        try:
            _write_frame(worker.tasks, job)
        except (pickle.PicklingError, TypeError, AttributeError) as error:
            failures[job.index] = _failure(job, QelCaseError(
                f"the case cannot be sent to a worker process: {error!r}"))
            return
        except OSError:
            # The worker has gone; its end is seen when its answer is read.
            pass
        worker.job = job

    def _receive(self, worker: _Worker, results: list, failures: dict, replace: bool) -> None:
        job = worker.job
        try:
            ok, value = _read_answer(worker.results, job)
        except (EOFError, OSError, pickle.UnpicklingError) as error:
            worker.job = None
            if not isinstance(error, EOFError) and worker.process.poll() is None:
                # Alive after a message that is none: it is ended, not waited for.
                with contextlib.suppress(OSError):
                    worker.process.kill()
            code = worker.process.wait()
            how = f"by signal {_signal_name(-code)}" if code < 0 else f"with status {code}"
            failures[job.index] = _failure(job, QelRunError(
                f"the worker process running it ({worker.process.pid}) ended {how} without an answer"
                + ("" if isinstance(error, EOFError) else f": {error!r}")))
            self._close(worker)
            self.workers.remove(worker)
            if replace:
                self._start_worker()
            return
        worker.job = None
        if ok:
            results[job.index] = value
        else:
            failures[job.index] = value

    @staticmethod
    def _close(worker: _Worker) -> None:
        for stream in (worker.tasks, worker.results):
            with contextlib.suppress(OSError):
                stream.close()

    def _stop(self, interrupted: bool) -> None:
        """Ends every worker: after Ctrl-C the busy ones are interrupted (their run cancels its
        launch and cleans up); all are told there is no more work, given a moment, and killed
        when they have not ended by then. Only the processes this pool started are signalled."""
        if interrupted:
            for worker in self.workers:
                if worker.job is not None and worker.process.poll() is None:
                    with contextlib.suppress(OSError):
                        worker.process.send_signal(signal.SIGINT)
        for worker in self.workers:
            if not interrupted:
                with contextlib.suppress(OSError, ValueError):
                    _write_frame(worker.tasks, None)
            self._close(worker)
        deadline = time.monotonic() + (_GRACE_SECONDS if interrupted else _STOP_SECONDS)
        for worker in self.workers:
            while worker.process.poll() is None and time.monotonic() < deadline:
                time.sleep(0.01)
            if worker.process.poll() is None:
                with contextlib.suppress(OSError):
                    worker.process.kill()
                worker.process.wait()
        self.workers = []
        for fd in (self.alive_read, self.alive_write):
            if fd is not None:
                with contextlib.suppress(OSError):
                    os.close(fd)
        self.alive_read = self.alive_write = None


# -- any executor ----------------------------------------------------------------------------------

def _run_whole(job: _Job) -> Result:
    """What an executor's worker does with one job: the case, whole, in a private folder."""
    try:
        return run(job.item, **job.options)
    except QelError as error:
        raise error.in_case(job.index, job.name) from None


def _whole_job(job: _Job) -> _Job:
    """The job as a case that carries everything it needs: its kernel's bytes, its inputs, its
    outputs' dtypes and shapes. A case by name is read from its folder here."""
    case = job.item if isinstance(job.item, Case) else Case.load(job.folder or ".", job.item)
    return job._replace(item=case._whole(), folder=None)


def _run_on_executor(jobs: typing.List[_Job], executor: concurrent.futures.Executor,
                     return_exceptions: bool) -> typing.List:
    whole = []
    for job in jobs:
        try:
            whole.append(_whole_job(job))
        except QelError as error:
            if not return_exceptions:
                raise error.in_case(job.index, job.name) from None
            whole.append(error.in_case(job.index, job.name))
    futures: typing.List[typing.Optional[concurrent.futures.Future]] = []
    try:
        for job in whole:
            futures.append(None if isinstance(job, QelError) else executor.submit(_run_whole, job))
        results: typing.List = []
        first_failure = None
        for job, original, future in zip(whole, jobs, futures):
            if future is None:
                results.append(job)
                continue
            try:
                result = future.result()
            except concurrent.futures.CancelledError:
                result = None
            except Exception as error:
                result = _failure(original, error)
            if isinstance(result, QelError):
                if not return_exceptions and first_failure is None:
                    first_failure = result
                    for later in futures:
                        if later is not None:
                            later.cancel()
            elif result is not None and original.folder is not None and isinstance(original.item, str):
                try:
                    _write_result_files(whole[original.index].item, result, original.folder)
                except QelError as error:
                    result = error.in_case(original.index, original.name)
                    if not return_exceptions and first_failure is None:
                        first_failure = result
            results.append(result)
        if first_failure is not None:
            raise first_failure
        return results
    except KeyboardInterrupt:
        for future in futures:
            if future is not None:
                future.cancel()
        raise


def _write_result_files(case: Case, result: Result, folder: str) -> None:
    """Writes the printf text file and the output files of a case by name that ran elsewhere, as
    its run in its folder would have."""
    library = _library()
    with LOCK, _working_directory(folder):
        if case.dump_print:
            result.printf_file = _write_printf_file(case, result.printf, library)
        result.output_files = _write_outputs(case, result.outputs, library)
