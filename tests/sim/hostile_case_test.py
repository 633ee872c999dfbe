"""Hostile kernels end to end: the `add` case with a kernel that ends the process, crashes, writes
outside its output, loops, breaks SyncAll, talks to the host through the device process's channel,
or with a cut or damaged kernel object. Through run_kernel each run must end with status 1 and the
reason on standard error, after the usual cleanup (the trace's last line is the reset, with nothing
leaked), without a core file. Through the Python module, a host process must get a QelError with
the reason and then run the good case. Neither may leave a process (of the ones this test started:
it is their subreaper), a /dev/shm entry or a temporary file behind.

Environment (set by CTest): QEL_EXAMPLES_DIR, QEL_RUN_KERNEL, QEL_TEST_EMULATOR (case_dirs.py);
QEL_HOSTILE_OBJECT, the hostile kernel object; QEL_PROFILING_LIBRARY, the library for the Python
part (empty in a cross build, where it is skipped); QEL_HOSTILE_PYTHON_PRELOAD, what a sanitized
build preloads into the interpreter.
"""

import ctypes
import os
import pathlib
import resource
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import case_dirs


# name, QEL_TEST_HOSTILE, extra environment, the reason on standard error
KERNEL_CASES = [
    ("null store", "null_store", {}, "block 1 of 8 memory fault (SIGSEGV) at null"),
    ("64 bytes past an output", "past_64", {},
     "wrote past the end of output 0 (parameter 2, d3, 512 bytes declared): its guard is damaged at d3+576"),
    ("8 KiB past an output", "past_8k", {},
     "8192 bytes past the end of output 0 (parameter 2, d3, 512 bytes declared), outside the simulated device's memory"),
    ("1 MiB past an output", "past_1m", {},
     "1048576 bytes past the end of output 0 (parameter 2, d3, 512 bytes declared), outside the simulated device's"),
    ("1 byte before an output", "before_1", {},
     "1 bytes before the start of output 0 (parameter 2, d3, 512 bytes declared)"),
    ("8 KiB before an output", "before_8k", {},
     "8192 bytes before the start of output 0 (parameter 2, d3, 512 bytes declared), outside the simulated device's"),
    ("1 MiB before an output", "before_1m", {},
     "1048576 bytes before the start of output 0 (parameter 2, d3, 512 bytes declared), outside the simulated"),
    ("exit(0)", "exit0", {}, "block 1 of 8 called exit(0)"),
    ("exit(3)", "exit3", {}, "block 1 of 8 called exit(3)"),
    ("_Exit", "_Exit", {}, "block 1 of 8 called _Exit(0)"),
    ("abort()", "abort", {}, "block 1 of 8 aborted"),
    ("a stack smash found by the stack protector", "stack_smash", {}, "block 1 of 8 smashed its stack"),
    ("a copy past a local found by _FORTIFY_SOURCE", "fortify", {},
     "block 1 of 8 failed a buffer check (_FORTIFY_SOURCE)"),
    ("a C++ throw", "throw", {}, "block 1 of 8 threw a C++ exception"),
    ("a call into device memory", "call_device", {},
     "block 1 of 8 memory fault (SIGSEGV) at d1, inside input 0 (parameter 0, d1, 512 bytes declared) at +0, an"),
    ("stack overflow", "stack_overflow", {}, "block 1 of 8 memory fault"),
    ("endless loop", "endless_loop", {"QEL_SIM_TIMEOUT": "2"},
     "the kernel ran past the 2 s limit (QEL_SIM_TIMEOUT); block 1 of 8 had not returned"),
    ("SyncAll in only some blocks", "sync_some", {}, "can never complete"),
    # Past what the device process can stop or name: the process ends, the host goes on.
    ("the exit system call", "exit_syscall", {}, "kernel add: the device process ended with status 7 during the launch"),
    ("std::terminate", "terminate", {}, "kernel add: the device process was killed by SIGABRT during the launch"),
    ("a block sleeping in the C library at the time limit", "sleep_forever", {"QEL_SIM_TIMEOUT": "2"},
     "block 1 could not be stopped (outside the kernel's own code) and is left running; the device process was ended to stop them"),
    ("1 byte past an output under QEL_SIM_CHECK=bounds", "past_1", {"QEL_SIM_CHECK": "bounds"},
     "wrote past the declared end of output 0 (parameter 2, d3, 512 bytes declared), into the padding at d3+512"),
    # What a kernel writes to the device process's channel: frames the device program never sends.
    ("a huge frame header, then SIGSTOP, without the filter", "huge_frame", {"QEL_SIM_SANDBOX": "0"},
     "kernel add: the device process sent a launch reply frame announcing 4294967295 bytes, more than such a "
     "message holds (at most 67108864); it was ended"),
    ("part of a frame, then SIGSTOP, without the filter", "partial_frame", {"QEL_SIM_SANDBOX": "0"},
     "kernel add: the device process sent the header of a launch reply frame and 4 of its 25 bytes, and the rest "
     "did not follow in time; it was ended"),
    # The device memory file is sealed against shrinking: the host's mapping of it cannot fault. The
    # kernel computes nothing, so the run fails at its empty print workspace.
    ("ftruncate of every descriptor, without the filter", "ftruncate", {"QEL_SIM_SANDBOX": "0"},
     "Not a valid workspace for printf"),
    # The filter off: the kernel does read the password file (it prints its first bytes).
    ("open of the password file with QEL_SIM_SANDBOX=0", "open_passwd", {"QEL_SIM_SANDBOX": "0"},
     "the kernel read the password file"),
    # The object's destructors, at unregistration: what went wrong is said, naming the kernel, and
    # the device process is replaced (the run fails at its empty print workspace all the same).
    ("a destructor that crashes", "", {"QEL_TEST_HOSTILE_UNLOAD": "crash"},
     "qel_sim: rtDevBinaryUnRegister: kernel add: unloading the kernel object crashed (SIGSEGV), in one of its "
     "destructors; the device process ended with it and is replaced"),
    ("a destructor that never returns", "", {"QEL_TEST_HOSTILE_UNLOAD": "loop", "QEL_SIM_TIMEOUT": "2"},
     "qel_sim: rtDevBinaryUnRegister: kernel add: the kernel object's destructor ran past the 2 s limit "
     "(QEL_SIM_TIMEOUT) while unloading; the device process was stopped and is replaced"),
    ("a read 1 byte past an input under QEL_SIM_CHECK=bounds", "read_past_input", {"QEL_SIM_CHECK": "bounds"},
     "at d1+512, past the end of input 0 (parameter 0, d1, 512 bytes declared), a"),
    # The object's constructor, at registration: found by the trial load in the probe process.
    ("a constructor that crashes", "", {"QEL_TEST_HOSTILE_LOAD": "crash"},
     "rtDevBinaryRegister: loading the kernel object crashed (SIGSEGV), in the dynamic loader or in one of its constructors"),
    ("a constructor that never returns", "", {"QEL_TEST_HOSTILE_LOAD": "loop", "QEL_SIM_TIMEOUT": "2"},
     "rtDevBinaryRegister: the kernel object's constructor ran past the 2 s limit (QEL_SIM_TIMEOUT) while loading"),
] + ([] if case_dirs.emulator() else [
    # An emulator may not tell a read from a write; then the check sees no read.
    ("a read of a workspace nothing wrote under QEL_SIM_CHECK=init", "read_workspace", {"QEL_SIM_CHECK": "init"},
     "block 1 of 8 read workspace 0 (parameter 3, d4, 16384 bytes declared) at +100 before anything wrote it"),
    ("a call into device memory under QEL_SIM_CHECK=init", "call_device", {"QEL_SIM_CHECK": "init"},
     "block 1 of 8 memory fault (SIGSEGV) at d1, inside input 0 (parameter 0, d1, 512 bytes declared) at +0, an instruction fetch"),
])


# The device process gets only the variables of an allow-list and those QEL_SIM_DEVICE_ENV names:
# the hostile kernel's own settings must be named.
DEVICE_ENV = "QEL_TEST_HOSTILE,QEL_TEST_HOSTILE_LOAD,QEL_TEST_HOSTILE_LOAD_COUNT,QEL_TEST_HOSTILE_UNLOAD,QEL_TEST_HOSTILE_DIR"


def hostile_env(**extra) -> dict:
    return case_dirs.quiet_env(QEL_SIM_DEVICE_ENV=DEVICE_ENV, **extra)


# Calls that a kernel on the device cannot make, refused by the device process's system-call filter:
# only where the system takes the filter (qemu-user may refuse it).
def refused(call: str) -> str:
    return f"block 1 of 8 made the system call {call}, which a kernel cannot make on the device (QEL_SIM_SANDBOX=0 allows it)"


FILTER_CASES = [
    ("kill(getppid(), SIGTERM)", "kill_parent", {}, refused("kill")),
    ("fork, the child returns", "fork_return", {}, refused("clone")),
    ("fork, the child sleeps", "fork_sleep", {}, refused("clone")),
    ("open of the password file", "open_passwd", {}, refused("openat")),
    ("a write to a file in the temporary directory", "write_tmp", {}, refused("openat")),
    ("socket", "socket", {}, refused("socket")),
    ("execve", "execve", {}, refused("execve")),
    ("ftruncate of every descriptor", "ftruncate", {}, refused("ftruncate")),
    ("a forged answer on the channel", "forged_answer", {}, refused("write")),
    ("a huge frame header on every descriptor, then SIGSTOP", "huge_frame", {}, refused("write")),
    ("part of a frame on every descriptor, then SIGSTOP", "partial_frame", {}, refused("write")),
    ("close of descriptors 0 to 9", "close_fds", {}, refused("close")),
    ("a constructor that writes a file", "", {"QEL_TEST_HOSTILE_LOAD": "count"},
     "rtDevBinaryRegister: a constructor of the kernel object made the system call openat, which a kernel cannot "
     "make on the device (QEL_SIM_SANDBOX=0 allows it)"),
    ("a destructor that writes a file", "", {"QEL_TEST_HOSTILE_UNLOAD": "write"},
     "rtDevBinaryUnRegister: kernel add: a destructor of the kernel object made the system call openat, which a "
     "kernel cannot make on the device (QEL_SIM_SANDBOX=0 allows it)"),
]

FILTER_REFUSED = "the system refuses the system-call filter"


def cut(data: bytes, length: int) -> bytes:
    return data[:length]


def damaged(data: bytes) -> bytes:
    """The object with its second loadable segment's file offset far past its end."""
    data = bytearray(data)
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    loads = 0
    for i in range(phnum):
        at = phoff + i * phentsize
        if struct.unpack_from("<I", data, at)[0] == 1:
            loads += 1
            if loads == 2:
                struct.pack_into("<Q", data, at + 8, 1 << 40)
                return bytes(data)
    raise AssertionError("the object has fewer than two loadable segments")


def program_header(data: bytearray, p_type: int) -> int:
    """The offset of the first program header of type p_type."""
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    for i in range(phnum):
        if struct.unpack_from("<I", data, phoff + i * phentsize)[0] == p_type:
            return phoff + i * phentsize
    raise AssertionError(f"the object has no program header of type {p_type:#x}")


def relro_past_its_segment(data: bytes) -> bytes:
    """PT_GNU_RELRO reaching 64 MiB past the object: the loader would make host memory read-only."""
    data = bytearray(data)
    struct.pack_into("<Q", data, program_header(data, 0x6474E552) + 40, 64 << 20)
    return bytes(data)


def property_note_outside_the_image(data: bytes) -> bytes:
    """The stack header retyped to PT_GNU_PROPERTY at an address far outside the image, which the
    loader reads while it maps the object."""
    data = bytearray(data)
    at = program_header(data, 0x6474E551)
    struct.pack_into("<I", data, at, 0x6474E553)
    struct.pack_into("<QQQQQ", data, at + 16, 0x40000000, 0x40000000, 0x1000, 0x1000, 8)
    return bytes(data)


# name, how the object's bytes are changed, the reason
OBJECT_CASES = [
    ("object cut to 1000 bytes", lambda data: cut(data, 1000), "outside the object's 1000 bytes"),
    ("object cut to half", lambda data: cut(data, len(data) // 2), "is the file cut short?"),
    ("damaged object", damaged, "loadable segment 1"),
    # Damage that the loader would act on before anything could catch it: refused by the object check.
    ("RELRO header past its segment", relro_past_its_segment,
     "is not inside the pages of one loadable segment"),
    ("property note outside the image", property_note_outside_the_image,
     "lies outside the object's loaded bytes"),
]

PYTHON_HOST = r"""
import sys
import qel_profiling
hostile, good = sys.argv[1], sys.argv[2]
try:
    qel_profiling.run_kernel("add", hostile)
    print("no error")
except qel_profiling.QelError as error:
    print("QelError:", str(error).splitlines()[0] if str(error) else "")
qel_profiling.run_kernel("add", good)
print("good case ran")
"""


# Ctrl-C one second into a registration whose constructor never returns (no QEL_SIM_TIMEOUT).
PYTHON_INTERRUPTED_HOST = r"""
import signal
import sys
import qel_profiling
def interrupt(signo, frame):
    raise KeyboardInterrupt
signal.signal(signal.SIGALRM, interrupt)
signal.setitimer(signal.ITIMER_REAL, 1.0)
try:
    qel_profiling.run_kernel("add", sys.argv[1])
    print("no interrupt")
except KeyboardInterrupt:
    print("interrupted")
"""


def allow_cores():
    # A crash of the program would leave a core file where the pattern allows one.
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


def become_subreaper():
    """Processes that the runs started and left behind become this process's children, so the
    check below sees them by their parent, this test's own pid."""
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def own_children() -> list:
    """(pid, command) of the live children of this process, zombies reaped."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid == 0:
            break
    children = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        comm, fields = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == os.getpid() and fields[0] != "Z":
            children.append((int(entry.name), comm))
    return children


def shm_entries() -> set:
    # Python's multiprocessing semaphores (sem.mp-*) of other tests running at the same time are not
    # this runtime's: it creates no /dev/shm entry of its own.
    return {p.name for p in pathlib.Path("/dev/shm").iterdir() if not p.name.startswith("sem.mp-")}


class Leftovers:
    """What one run may not leave behind: a process, a /dev/shm entry, a file in its temporary
    directory (TMPDIR and the kernel's QEL_TEST_HOSTILE_DIR) or a temporary file beside its outputs."""

    def __init__(self, test, case_root: pathlib.Path):
        self.test = test
        self.case_root = case_root
        self.tmp = tempfile.TemporaryDirectory(prefix="qel_hostile_tmp_")
        test.addCleanup(self.tmp.cleanup)
        self.shm = shm_entries()

    def env(self) -> dict:
        return {"TMPDIR": self.tmp.name, "QEL_TEST_HOSTILE_DIR": self.tmp.name}

    def check(self):
        # The device process ends when its host has gone: give it the time to notice.
        give_up = time.monotonic() + 10
        while own_children() and time.monotonic() < give_up:
            time.sleep(0.05)
        left = own_children()
        for pid, _ in left:
            os.kill(pid, signal.SIGKILL)
        own_children()
        self.test.assertEqual([], left, "processes left running")
        self.test.assertEqual(set(), shm_entries() - self.shm, "/dev/shm entries left")
        self.test.assertEqual([], sorted(p.name for p in pathlib.Path(self.tmp.name).iterdir()),
                              "files left in the temporary directory")
        self.test.assertEqual([], [p.name for p in self.case_root.rglob("*qel-tmp*")], "temporary files left")


class HostileCases:
    """The cases and their setting up, shared by the two halves below (each its own CTest entry, so
    they run side by side)."""

    @classmethod
    def setUpClass(cls):
        become_subreaper()
        # Whether the system takes the filter: a kernel's refused call shows it.
        case = case_dirs.CaseCopy("add")
        try:
            case.path("kernel_meta/add.o").write_bytes(pathlib.Path(os.environ["QEL_HOSTILE_OBJECT"]).read_bytes())
            result = subprocess.run(case_dirs.emulator() + [os.environ["QEL_RUN_KERNEL"], "add"], cwd=case.root,
                                    env=hostile_env(QEL_TEST_HOSTILE="open_passwd", QEL_SIM_SANDBOX="1"),
                                    capture_output=True, text=True, timeout=120)
            cls.filter_note = next((line for line in result.stderr.splitlines() if FILTER_REFUSED in line), "")
        finally:
            case.close()

    def hostile_case(self, object_bytes=None) -> case_dirs.CaseCopy:
        case = case_dirs.CaseCopy("add")
        self.addCleanup(case.close)
        hostile = pathlib.Path(os.environ["QEL_HOSTILE_OBJECT"]).read_bytes()
        case.path("kernel_meta/add.o").write_bytes(object_bytes(hostile) if object_bytes else hostile)
        return case

    def all_cases(self):
        # The filter's rows ask for it, whatever the environment says (.ci/arm.sh turns it off).
        filter_cases = [] if self.filter_note else [(name, how, dict(extra, QEL_SIM_SANDBOX="1"), reason)
                                                    for name, how, extra, reason in FILTER_CASES]
        for name, how, extra, reason in KERNEL_CASES + filter_cases:
            yield name, self.hostile_case(), dict(extra, QEL_TEST_HOSTILE=how), reason
        for name, change, reason in OBJECT_CASES:
            yield name, self.hostile_case(change), {}, reason


class HostileCase(HostileCases, unittest.TestCase):
    """Through run_kernel, and the device process's lot."""

    def test_run_kernel_fails_cleans_up_and_leaves_nothing_behind(self):
        for name, case, extra, reason in self.all_cases():
            with self.subTest(name):
                trace = case.path("trace.txt")
                leftovers = Leftovers(self, case.root)
                env = hostile_env(QEL_SIM_TRACE=str(trace), **leftovers.env(), **extra)
                result = subprocess.run(case_dirs.emulator() + [os.environ["QEL_RUN_KERNEL"], "add"],
                                        cwd=case.root, env=env, capture_output=True, text=True, errors="replace",
                                        preexec_fn=allow_cores, timeout=120)
                self.assertEqual(1, result.returncode, result.stderr)
                self.assertIn(reason, result.stderr + result.stdout)
                last = trace.read_text().splitlines()[-1]
                self.assertTrue(last.startswith("rtDeviceReset device=0 -> 0 "), last)
                self.assertIn("leakedDevice=0 leakedHost=0", last)
                self.assertEqual([], [p.name for p in case.root.rglob("core*")])
                leftovers.check()

    def test_filter_rows_run_where_the_system_takes_the_filter(self):
        if self.filter_note:
            self.skipTest(f"the rows of refused system calls are left out here: {self.filter_note}")

    def test_constructors_run_once_in_the_device_process_or_in_the_probe_and_the_host(self):
        # Without the device process (QEL_SIM_ISOLATE=0) the probe loads the object once before the host.
        # The constructor writes a file, which the filter refuses: it is off here.
        for isolate, probe, loads in (("1", "1", 1), ("0", "1", 2), ("0", "0", 1)):
            with self.subTest(QEL_SIM_ISOLATE=isolate, QEL_SIM_PROBE=probe):
                case = self.hostile_case()
                count = case.path("loads.txt")
                env = hostile_env(QEL_TEST_HOSTILE_LOAD="count", QEL_TEST_HOSTILE_LOAD_COUNT=str(count),
                                  QEL_SIM_PROBE=probe, QEL_SIM_ISOLATE=isolate, QEL_SIM_SANDBOX="0")
                result = subprocess.run(case_dirs.emulator() + [os.environ["QEL_RUN_KERNEL"], "add"],
                                        cwd=case.root, env=env, capture_output=True, text=True, timeout=120)
                # The kernel computes nothing, so the run fails later at its empty print workspace.
                self.assertNotIn("rtDevBinaryRegister", result.stderr)
                self.assertEqual(["loaded"] * loads, count.read_text().splitlines())

    @unittest.skipUnless(os.environ.get("QEL_PROFILING_LIBRARY"), "no Python host in a cross build")
    def test_ctrl_c_stops_a_constructor_that_never_returns(self):
        case = self.hostile_case()
        env = hostile_env(QEL_TEST_HOSTILE_LOAD="loop")
        env.pop("QEL_SIM_TIMEOUT", None)
        if os.environ.get("QEL_HOSTILE_PYTHON_PRELOAD"):
            env["LD_PRELOAD"] = os.environ["QEL_HOSTILE_PYTHON_PRELOAD"]
            env["ASAN_OPTIONS"] = "detect_leaks=0"
        result = subprocess.run([sys.executable, "-B", "-c", PYTHON_INTERRUPTED_HOST, str(case.root)],
                                env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertEqual("interrupted\n", result.stdout)
        self.assertIn("the registration was cancelled (qelSimCancel) while the kernel object's constructors ran",
                      result.stderr)

    def test_device_process_gets_no_host_variable_or_descriptor_it_does_not_need(self):
        # Without the filter, so the kernel can list /proc/self/fd and write to descriptor 100: what it
        # gets is the spawn's doing alone (0 to 2, the socket, the arena, the last words and the
        # report sink; the listing's own descriptor, and an emulator's, come after them).
        case = self.hostile_case()
        with tempfile.TemporaryFile() as inherited:
            os.dup2(inherited.fileno(), 100, inheritable=True)
            self.addCleanup(os.close, 100)
            env = hostile_env(QEL_TEST_HOSTILE="show_process", QEL_SIM_SANDBOX="0", SECRET="x")
            result = subprocess.run(case_dirs.emulator() + [os.environ["QEL_RUN_KERNEL"], "add"], cwd=case.root,
                                    env=env, capture_output=True, text=True, pass_fds=(100,), timeout=120)
            inherited.seek(0)
            self.assertEqual(b"", inherited.read())
        shown = result.stdout.splitlines()
        self.assertIn("env QEL_TEST_HOSTILE=show_process", shown)  # the listing works
        self.assertEqual([], [line for line in shown if "SECRET" in line])
        device_fds = [f"fd {n}" for n in range(7)]
        self.assertEqual(device_fds, [line for line in shown if line in device_fds + ["fd 100"]])

    def test_run_kernel_with_standard_output_closed_runs_the_good_case(self):
        good = case_dirs.CaseCopy("add")
        self.addCleanup(good.close)
        result = subprocess.run(case_dirs.emulator() + [os.environ["QEL_RUN_KERNEL"], "add"], cwd=good.root,
                                env=case_dirs.quiet_env(), stderr=subprocess.PIPE, text=True,
                                preexec_fn=lambda: os.close(1), timeout=120)
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertEqual(good.expected_outputs()["output/z.bin"], good.path("output/z.bin").read_bytes())


class HostilePythonHost(HostileCases, unittest.TestCase):
    """Through the Python module, in a host that then runs the good case."""

    @unittest.skipUnless(os.environ.get("QEL_PROFILING_LIBRARY"), "no Python host in a cross build")
    def test_python_host_gets_an_error_and_runs_the_good_case(self):
        good = case_dirs.CaseCopy("add")
        self.addCleanup(good.close)
        for name, case, extra, reason in self.all_cases():
            with self.subTest(name):
                leftovers = Leftovers(self, case.root)
                env = hostile_env(**leftovers.env(), **extra)
                if os.environ.get("QEL_HOSTILE_PYTHON_PRELOAD"):
                    env["LD_PRELOAD"] = os.environ["QEL_HOSTILE_PYTHON_PRELOAD"]
                    env["ASAN_OPTIONS"] = "detect_leaks=0"
                result = subprocess.run([sys.executable, "-B", "-c", PYTHON_HOST, str(case.root), str(good.root)],
                                        env=env, capture_output=True, text=True, errors="replace",
                                        preexec_fn=allow_cores, timeout=120)
                self.assertEqual(0, result.returncode, result.stderr)
                self.assertIn("QelError:", result.stdout)
                # The runtime's reason is on standard error, the library's own in the error's text.
                self.assertIn(reason, result.stderr + result.stdout)
                self.assertTrue(result.stdout.endswith("good case ran\n"), result.stdout)
                self.assertEqual(good.expected_outputs()["output/z.bin"], good.path("output/z.bin").read_bytes())
                good.path("output/z.bin").unlink()
                self.assertEqual([], [p.name for p in case.root.rglob("core*")])
                leftovers.check()


if __name__ == "__main__":
    unittest.main()
