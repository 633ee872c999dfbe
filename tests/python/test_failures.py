"""Why a run failed, in the exception itself: the device runtime's reason in str(e) and e.reason,
the status's name, a failure that QEL_SIM_FAIL injected, and the time limit of one run."""

import os
import pathlib
import re
import subprocess
import sys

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


def add_case(inputs=2, output_bytes=512, kernel=None):
    case = qp.Case("add", kernel=kernel or qp.Kernel.from_directory(ADD_META, "add"))
    for _ in range(inputs):
        case.add_input(np.ones(128, dtype=np.float32))
    case.add_output(size=output_bytes, init=True)
    return case


def fault_case(tmp_path):
    return qp.Case("fault", kernel=qp.Kernel.from_directory(FAULT_META, "fault")).add_output(size=16, init=True)


def missing_function(tmp_path):
    # The descriptor reader takes one key per line: the text is edited, not rewritten.
    text = (ADD_META / "add.json").read_text()
    assert '"kernelName": "add"' in text
    (tmp_path / "add.json").write_text(text.replace('"kernelName": "add"', '"kernelName": "add_v2"'))
    return add_case(kernel=qp.Kernel(descriptor=str(tmp_path / "add.json"), object=str(ADD_META / "add.o")))


def spin_case(tmp_path):
    return qp.Case("spin", kernel=qp.Kernel.from_directory(SPIN_META, "spin")).add_output(size=16, init=True)


SYNC = "rtStreamSynchronize(g_stream)"
# What goes wrong, the case, run's options, the failed call, the status's name and the reason.
FAILURES = [
    pytest.param(fault_case, {}, SYNC, "KERNEL_FAULT",
                 "kernel fault: block 1 of 2 memory fault (SIGSEGV) at null, a write", id="fault"),
    pytest.param(lambda tmp_path: add_case(inputs=1), {},
                 "rtKernelLaunch(kernel.kernelName_.c_str(), kernel.blockDim_, g_args.data(), argsSize, nullptr, "
                 "g_stream)", "BAD_LAUNCH", "kernel 'add' takes 4 parameters, the argument block holds 3 slots",
                 id="parameter count"),
    # The guard after the output catches it; with QEL_SIM_CHECK=bounds (.ci/sim-check.sh) the page
    # right after the declared bytes does, as a fault: the reason names the output either way.
    pytest.param(lambda tmp_path: add_case(output_bytes=16), {}, SYNC, ("GUARD_DAMAGED", "KERNEL_FAULT"),
                 "past the end of output 0 (parameter 2, d3, 16 bytes declared)", id="output too small"),
    pytest.param(missing_function, {},
                 "rtFunctionRegister(binHandle, kernel.kernelName_.c_str(), kernel.kernelName_.c_str(), "
                 "kernel.kernelName_.c_str(), 0)", "UNKNOWN_FUNCTION", "the object has no function 'add_v2'",
                 id="missing function"),
    pytest.param(spin_case, dict(timeout=1), SYNC, "KERNEL_TIMEOUT",
                 "kernel spin: the kernel ran past the 1 s limit (qelSimSetTimeout); blocks 0 and 1 of 2 had not "
                 "returned", id="time-out"),
]


@pytest.mark.parametrize("make, options, call, status_name, reason", FAILURES)
def test_the_reason_comes_first_in_the_one_line_of_the_error(make, options, call, status_name, reason, tmp_path):
    case = make(tmp_path)
    with pytest.raises(qp.QelRunError, match=re.escape(reason)) as raised:
        qp.run(case, **options)
    error = raised.value
    assert reason in error.reason and str(error).startswith(error.reason), error.reason
    assert error.call == call and error.status_name in (status_name if isinstance(status_name, tuple) else
                                                        (status_name,))
    assert error.message == f"{call} failed, errorCode={error.status}"
    assert str(error) == f"{error.reason}; {error.message} ({error.status_name})"
    # The library's own text is what it always was: it does not carry the runtime's reason.
    assert error.message in error.text and reason not in error.text
    # The process is fine: the next run works.
    assert qp.run(add_case()).raw[0] == np.full(128, 2, dtype=np.float32).tobytes()


@pytest.mark.parametrize("rule, status_name, status", [
    ("rtMalloc:2", "INJECTED", 107000),
    ("rtMalloc:2:107004", "OUT_OF_MEMORY", 107004),
])
def test_an_injected_failure_says_so(rule, status_name, status, monkeypatch):
    monkeypatch.setenv("QEL_SIM_FAIL", rule)
    reload_simulator = qp._library()._dll.qelSimReloadConfig
    reload_simulator()
    try:
        with pytest.raises(qp.QelRunError, match=f"^injected by QEL_SIM_FAIL={rule}; rtMalloc") as raised:
            qp.run(add_case())
    finally:
        monkeypatch.delenv("QEL_SIM_FAIL")
        reload_simulator()
    assert (raised.value.reason, raised.value.status_name, raised.value.status) == (
        f"injected by QEL_SIM_FAIL={rule}", status_name, status)


def test_a_failure_without_a_runtime_call_has_no_reason():
    case = case_dirs.CaseCopy("add")
    try:
        case.remove("kernel_meta/add.json")
        with pytest.raises(qp.QelRunError) as raised:
            qp.run("add", dir=case.root)
    finally:
        case.close()
    assert raised.value.reason == "" and raised.value.status_name == ""
    assert str(raised.value) == raised.value.message == "json file does not exist: ./kernel_meta/add.json"


def test_a_reason_survives_the_trip_from_a_worker_process(tmp_path):
    results = qp.run_many([fault_case(tmp_path)], processes=1, return_exceptions=True)
    error = results[0]
    assert isinstance(error, qp.QelRunError)
    assert error.reason.startswith("kernel fault: block 1 of 2 memory fault") and error.status_name == "KERNEL_FAULT"
    assert str(error).startswith("case 0 (fault): kernel fault: block 1 of 2")


@pytest.mark.parametrize("timeout, message", [
    (0, "timeout is a number of seconds > 0"),
    (-1, "timeout is a number of seconds > 0"),
    (float("nan"), "timeout is a number of seconds > 0"),
    ("2", "timeout is a number of seconds > 0"),
    (True, "timeout is a number of seconds > 0"),
    (10 ** 9, "more than a year"),
])
def test_a_timeout_that_is_no_time_limit_is_refused_before_the_run(timeout, message):
    with pytest.raises(qp.QelCaseError, match=message):
        qp.run(add_case(), timeout=timeout)


# The process reads QEL_SIM_TIMEOUT (120 s) at its first runtime call, during the first run; the
# spinning run's own limit must still hold, and the run after it has the environment's again.
TIME_LIMIT_PROGRAM = """
import sys, time
import numpy as np
import qel_profiling as qp
add = qp.Case("add", kernel=qp.Kernel.from_directory(sys.argv[1], "add"))
add.add_input(np.ones(128, dtype=np.float32)).add_input(np.ones(128, dtype=np.float32)).add_output(size=512)
qp.run(add)
spin = qp.Case("spin", kernel=qp.Kernel.from_directory(sys.argv[2], "spin")).add_output(size=16, init=True)
start = time.monotonic()
try:
    qp.run(spin, timeout=2)
except qp.QelRunError as error:
    print(time.monotonic() - start)
    print(error.status_name)
    print(error.reason)
with qp.time_limit(1):
    try:
        qp.run(spin)
    except qp.QelRunError as error:
        print(error.reason)
print(len(qp.run(add).raw[0]))
"""


def test_timeout_ends_a_spinning_kernel_after_an_earlier_run_read_the_environment():
    done = subprocess.run([sys.executable, "-c", TIME_LIMIT_PROGRAM, str(ADD_META), str(SPIN_META)],
                          env=case_dirs.quiet_env(QEL_SIM_TIMEOUT="120"), capture_output=True, text=True, timeout=100)
    assert done.returncode == 0, done.stderr
    seconds, status_name, reason, scoped, size = done.stdout.splitlines()
    assert status_name == "KERNEL_TIMEOUT"
    assert "the kernel ran past the 2 s limit (qelSimSetTimeout)" in reason
    # The limit of the run, not the environment's 120 s, ended it: the bound only tells the two apart
    # on a loaded machine, it measures no speed.
    assert float(seconds) < 60, seconds
    assert "the kernel ran past the 1 s limit (qelSimSetTimeout)" in scoped
    assert size == "512"
