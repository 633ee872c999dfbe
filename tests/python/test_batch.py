"""run_many as a batch runner: results and failures per case, in order; Ctrl-C and the death of
the calling process end every worker and device process it started; scripts without a main guard
work; nothing hangs at exit. Every program here runs in a session of its own, and only the
processes found below it are ever signalled."""

import os
import pathlib
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import case_dirs
import qel_profiling as qp

ADD_META = case_dirs.examples_dir() / "add" / "kernel_meta"
FAULT_META = pathlib.Path(os.environ["QEL_FAULT_KERNEL_META"])
SPIN_META = pathlib.Path(os.environ["QEL_SPIN_KERNEL_META"])


@pytest.fixture(autouse=True)
def quiet(monkeypatch):
    for key, value in case_dirs.quiet_env().items():
        if os.environ.get(key) != value:
            monkeypatch.setenv(key, value)
    for key in ("QEL_SIM_TRACE", "QEL_SIM_FAIL"):
        monkeypatch.delenv(key, raising=False)


def add_case(value: float) -> qp.Case:
    case = qp.Case("add", kernel=qp.Kernel.from_directory(ADD_META, "add"))
    case.add_input(np.full(128, value, dtype=np.float32)).add_input(np.ones(128, dtype=np.float32))
    return case.add_output((128,), np.float32, name="z")


def fault_case() -> qp.Case:
    return qp.Case("fault", kernel=qp.Kernel.from_directory(FAULT_META, "fault")).add_output(size=16, init=True)


def test_return_exceptions_gives_each_case_its_result_or_its_failure_in_order():
    results = qp.run_many([add_case(1), fault_case(), add_case(3)], processes=2, return_exceptions=True)
    assert [type(r) for r in results] == [qp.Result, qp.QelRunError, qp.Result]
    np.testing.assert_array_equal(results[0]["z"], np.full(128, 2, dtype=np.float32))
    np.testing.assert_array_equal(results[2]["z"], np.full(128, 4, dtype=np.float32))
    failure = results[1]
    assert (failure.case_index, failure.case_name, failure.status_name) == (1, "fault", "KERNEL_FAULT")
    assert str(failure).startswith("case 1 (fault): kernel fault: block 1 of 2 memory fault")


def test_the_first_failure_names_its_case_by_index_and_name():
    cases = [add_case(i) for i in range(60)]
    cases[57] = fault_case()
    with pytest.raises(qp.QelRunError, match=r"^case 57 \(fault\): kernel fault: block 1 of 2") as raised:
        qp.run_many(cases, processes=4)
    assert (raised.value.case_index, raised.value.case_name) == (57, "fault")


def test_an_unknown_item_is_refused_naming_its_index():
    with pytest.raises(qp.QelCaseError, match="case 1 of run_many is a Case, a name or a"):
        qp.run_many([add_case(1), 7])


def test_a_case_that_cannot_be_read_fails_alone(tmp_path):
    results = qp.run_many([add_case(1), ("add", tmp_path / "missing"), add_case(2)], processes=1,
                          return_exceptions=True)
    assert isinstance(results[0], qp.Result) and isinstance(results[2], qp.Result)
    assert isinstance(results[1], qp.QelCaseError) and results[1].case_index == 1


# -- processes ------------------------------------------------------------------------------------

def _stat(pid: int):
    """(parent pid, state, start time) of a process, or None once it is gone."""
    try:
        text = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[1]), fields[0], int(fields[19])


def descendants(root: int) -> dict:
    """pid -> start time of every process below `root` now."""
    children = {}
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            stat = _stat(int(entry.name))
            if stat is not None:
                children.setdefault(stat[0], []).append((int(entry.name), stat[2]))
    found, todo = {}, [root]
    while todo:
        for pid, start in children.get(todo.pop(), []):
            found[pid] = start
            todo.append(pid)
    return found


def still_running(pids: dict) -> list:
    """The processes of `pids` (pid -> start time) that still run (a zombie has ended)."""
    alive = []
    for pid, start in pids.items():
        stat = _stat(pid)
        if stat is not None and stat[2] == start and stat[1] != "Z":
            alive.append(pid)
    return alive


def kill_leftovers(pids: dict):
    for pid in still_running(pids):
        os.kill(pid, signal.SIGKILL)


# A script as users write them: no main guard. Three spinning cases run, three more wait.
SPIN_BATCH = """
import sys
import qel_profiling as qp
spin = qp.Case("spin", kernel=qp.Kernel.from_directory(sys.argv[1], "spin")).add_output(size=16, init=True)
print("batch", flush=True)
qp.run_many([spin] * 6, processes=int(sys.argv[2]))
print("returned", flush=True)
"""


def start_spinning_batch(tmp_path, processes: int):
    script = tmp_path / "spin_batch.py"
    script.write_text(SPIN_BATCH)
    program = subprocess.Popen([sys.executable, str(script), str(SPIN_META), str(processes)],
                               env=case_dirs.quiet_env(QEL_SIM_TIMEOUT="300"), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    assert program.stdout.readline() == "batch\n"
    # Each worker, and below it its device process, whose launch then spins.
    deadline = time.monotonic() + 60
    while True:
        found = descendants(program.pid)
        workers = [pid for pid in found if _stat(pid) and _stat(pid)[0] == program.pid]
        devices = [pid for pid in found if pid not in workers]
        if len(workers) == processes and len(devices) >= processes:
            break
        assert program.poll() is None, program.communicate()
        assert time.monotonic() < deadline, f"workers {workers}, below them {devices}"
        time.sleep(0.05)
    time.sleep(0.5)
    return program, descendants(program.pid)


@pytest.mark.parametrize("processes", [1, 3])
def test_ctrl_c_stops_the_batch_and_leaves_no_process(processes, tmp_path):
    program, started = start_spinning_batch(tmp_path, processes)
    try:
        os.killpg(program.pid, signal.SIGINT)  # as the terminal sends it: to the whole group
        sent = time.monotonic()
        out, err = program.communicate(timeout=30)
        stopped = time.monotonic() - sent
        assert "returned" not in out and "KeyboardInterrupt" in err, err
        deadline = time.monotonic() + 10
        while still_running(started) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert still_running(started) == []
        # Within a second of the signal the batch is over (with room for a loaded machine).
        assert stopped < 5, stopped
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
        kill_leftovers(started)


@pytest.mark.parametrize("how", [signal.SIGTERM, signal.SIGKILL])
def test_the_death_of_the_calling_process_ends_its_workers_and_device_processes(how, tmp_path):
    program, started = start_spinning_batch(tmp_path, 3)
    try:
        os.kill(program.pid, how)
        program.communicate(timeout=30)
        assert program.returncode == -how
        deadline = time.monotonic() + 20
        while still_running(started) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert still_running(started) == []
    finally:
        kill_leftovers(started)


def test_a_worker_killed_from_outside_fails_its_case_and_the_batch_goes_on():
    import threading
    spin = qp.Case("spin", kernel=qp.Kernel.from_directory(SPIN_META, "spin")).add_output(size=16, init=True)
    outcome = {}
    batch = threading.Thread(target=lambda: outcome.update(results=qp.run_many(
        [spin, add_case(1), add_case(2)], processes=1, return_exceptions=True, timeout=60)))
    batch.start()
    deadline = time.monotonic() + 60
    worker = None
    while worker is None:
        for pid in descendants(os.getpid()):
            stat = _stat(pid)
            command = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes() if stat else b""
            # This test's own worker, once its device process (below it) runs the spinning launch.
            if stat and stat[0] == os.getpid() and b"qel_profiling.batch" in command and descendants(pid):
                worker = pid
        assert time.monotonic() < deadline and batch.is_alive()
        time.sleep(0.05)
    time.sleep(0.3)
    os.kill(worker, signal.SIGKILL)
    batch.join(timeout=120)
    assert not batch.is_alive()
    results = outcome["results"]
    assert isinstance(results[0], qp.QelRunError)
    assert f"the worker process running it ({worker}) ended by signal SIGKILL without an answer" in str(results[0])
    assert [float(r["z"][0]) for r in results[1:]] == [2.0, 3.0]


UNGUARDED = """
import sys
import numpy as np
import qel_profiling as qp
case = qp.Case("add", kernel=qp.Kernel.from_directory(sys.argv[1], "add"))
case.add_input(np.ones(128, dtype=np.float32)).add_input(np.ones(128, dtype=np.float32))
case.add_output((128,), np.float32, name="z")
results = qp.run_many([case] * 3, processes=int(sys.argv[2]))
print(sorted({float(v) for r in results for v in r["z"]}))
"""


@pytest.mark.parametrize("processes", [1, 2])
def test_a_script_without_a_main_guard_runs_its_batch_and_exits(processes, tmp_path):
    script = tmp_path / "unguarded.py"
    script.write_text(UNGUARDED)
    done = subprocess.run([sys.executable, str(script), str(ADD_META), str(processes)], env=case_dirs.quiet_env(),
                          capture_output=True, text=True, timeout=120, start_new_session=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "[2.0]\n"
