"""Independent runs side by side, each in a worker process of its own."""

import collections.abc
import os
import typing

from .errors import QelCaseError, QelError, QelRunError, _oserror
from .result import Result
from .runner import run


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
