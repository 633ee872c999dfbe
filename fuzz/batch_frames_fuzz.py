"""Fuzz script: the reader of the messages between run_many's pool and its worker processes
(qel_profiling.batch: _read_frame, a length and a pickle, and _read_answer, a worker's answer to
one job), over random byte streams and over mutations of real messages (cut, bytes changed,
inserted, removed, the length rewritten), with Hypothesis.

Checked beyond "no crash":
- every stream reads as a value, or raises EOFError (it ended inside a frame) or the reader's
  _BadFrame (a whole frame that is no message): nothing else escapes, whatever the unpickling met;
- an answer that _read_answer returns is (True, a Result) or (False, a QelError);
- real messages written one after another read back as they were written, and a stream of them cut
  anywhere gives the messages before the cut and then EOFError, never a bad frame: a worker killed
  while it writes is "ended without an answer";
- a length that claims more than the stream holds is EOFError (read in pieces: no buffer of the
  claimed size).

Mutated pickles are unpickled with the names the real messages use and no others (batch._loads is
narrowed here): a changed byte cannot reach a function that no message names.

    python3 fuzz/batch_frames_fuzz.py [--seconds N] [--regression]

--seconds: how long to fuzz (default: FUZZ_SECONDS, else 60); --regression: one fixed, derandomized
pass over the seeds and a few hundred generated inputs (what CTest runs). Needs python3-hypothesis
and numpy; the package is found beside this folder (python/) unless it is importable already.
"""

import argparse
import io
import os
import pathlib
import pickle
import struct
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))

import numpy as np  # noqa: E402

try:
    from hypothesis import HealthCheck, given, settings, strategies as st
except ImportError:
    print("[fuzz] batch_frames skipped: no Hypothesis here (Debian's python3-hypothesis)")
    sys.exit(77)

from qel_profiling import batch  # noqa: E402
from qel_profiling.errors import QelCaseError, QelError, QelRunError  # noqa: E402
from qel_profiling.result import Result  # noqa: E402

JOB = batch._Job(3, "add", "add", None, {})


def frame(value) -> bytes:
    stream = io.BytesIO()
    batch._write_frame(stream, value)
    return stream.getvalue()


def seed_messages() -> list:
    """The messages the pool sends: jobs, the end of work, and answers of both kinds."""
    result = Result("add", [np.arange(6, dtype=np.float32).reshape(2, 3), b"\x00\x01", np.array([1, -2], np.int64)],
                    printf="block 0: 1.5\n", seconds=0.25, names=["z", "raw", "i"], printf_regions={"regions": []},
                    messages=["qel_sim: a finding", "[INFO] KPE: a line"])
    failure = QelRunError("kernel fault", call="rtStreamSynchronize(g_stream)", status=507015,
                          reason="block 1 of 2 memory fault", status_name="KERNEL_FAULT").in_case(3, "add")
    return [JOB, None, (3, True, result), (3, False, failure),
            (3, False, QelCaseError("no such case").in_case(3, "add")), (3, True, Result("empty", []))]


SEEDS = [frame(m) for m in seed_messages()]


def names_of(frames) -> set:
    """The (module, name) pairs that unpickling the frames resolves."""
    found = set()

    class Recording(pickle.Unpickler):
        def find_class(self, module, name):
            found.add((module, name))
            return super().find_class(module, name)

    for data in frames:
        Recording(io.BytesIO(data[8:])).load()
    return found


ALLOWED = names_of(SEEDS)


class _Narrow(pickle.Unpickler):
    def find_class(self, module, name):
        if (module, name) not in ALLOWED:
            raise pickle.UnpicklingError(f"{module}.{name} is not a name of the pool's messages")
        return super().find_class(module, name)


batch._loads = lambda body: _Narrow(io.BytesIO(body)).load()


def read_all(data: bytes, reader):
    """Every message of `data` by `reader`, and how the stream ended: "eof" or "bad"."""
    stream = io.BytesIO(data)
    values = []
    while True:
        try:
            values.append(reader(stream))
        except EOFError:
            return values, "eof"
        except batch._BadFrame:
            return values, "bad"
        # Anything else escapes and fails the script with the input.
        if len(values) > len(data):
            raise AssertionError("more messages than bytes")


def check_stream(data: bytes) -> None:
    read_all(data, batch._read_frame)
    answers, _ = read_all(data, lambda stream: batch._read_answer(stream, JOB))
    for ok, value in answers:
        assert type(ok) is bool and isinstance(value, Result if ok else QelError), (ok, value)


def same(a, b) -> bool:
    return pickle.dumps(a, protocol=pickle.HIGHEST_PROTOCOL) == pickle.dumps(b, protocol=pickle.HIGHEST_PROTOCOL)


def check_messages(indexes, cut) -> None:
    messages = [seed_messages()[k] for k in indexes]
    data = b"".join(frame(m) for m in messages)
    values, end = read_all(data, batch._read_frame)
    assert end == "eof" and len(values) == len(messages) and all(map(same, values, messages)), "a round trip"
    cut = min(cut, len(data))
    whole, offset = 0, 0
    for m in messages:
        offset += len(frame(m))
        whole += offset <= cut
    values, end = read_all(data[:cut], batch._read_frame)
    assert end == "eof" and len(values) == whole and all(map(same, values, messages)), (cut, len(values), end)


def check_claimed_length(claim: int, tail: bytes) -> None:
    data = struct.pack("<Q", claim) + tail
    if claim <= len(tail):
        return
    assert read_all(data, batch._read_frame) == ([], "eof")


@st.composite
def mutated(draw) -> bytes:
    data = bytearray(draw(st.sampled_from(SEEDS)))
    for _ in range(draw(st.integers(1, 6))):
        kind = draw(st.sampled_from(["set", "insert", "delete", "cut", "length", "splice"]))
        at = draw(st.integers(0, max(len(data) - 1, 0)))
        if kind == "set" and data:
            data[at] = draw(st.integers(0, 255))
        elif kind == "insert":
            data[at:at] = draw(st.binary(min_size=1, max_size=8))
        elif kind == "delete" and data:
            del data[at:at + draw(st.integers(1, 8))]
        elif kind == "cut":
            del data[at:]
        elif kind == "length" and len(data) >= 8:
            data[0:8] = struct.pack("<Q", draw(st.integers(0, 2 ** 64 - 1)))
        elif kind == "splice":
            data += draw(st.sampled_from(SEEDS))
    return bytes(data)


def tests(examples: int, derandomize: bool):
    options = settings(max_examples=examples, deadline=None, database=None, derandomize=derandomize,
                       suppress_health_check=list(HealthCheck), print_blob=True)

    @options
    @given(st.binary(max_size=512))
    def random_streams(data):
        check_stream(data)

    @options
    @given(mutated())
    def mutated_messages(data):
        check_stream(data)

    @options
    @given(st.lists(st.integers(0, len(SEEDS) - 1), min_size=1, max_size=5), st.integers(0, 4096))
    def real_messages_cut_anywhere(indexes, cut):
        check_messages(indexes, cut)

    @options
    @given(st.integers(0, 2 ** 64 - 1), st.binary(max_size=64))
    def claimed_lengths(claim, tail):
        check_claimed_length(claim, tail)

    return [random_streams, mutated_messages, real_messages_cut_anywhere, claimed_lengths]


# numpy's arrays over a pickled bytearray, dropped when a mutated pickle fails half-way, make CPython
# report "deallocated bytearray object has exported buffers" as unraisable: counted and said once,
# not fatal (no exception leaves the reader because of them).
UNRAISABLE = []
sys.unraisablehook = lambda report: UNRAISABLE.append(f"{report.exc_type.__name__}: {report.exc_value}")


def say_unraisable() -> None:
    if UNRAISABLE:
        kinds = sorted(set(UNRAISABLE))
        print(f"[fuzz] batch_frames: {len(UNRAISABLE)} unraisable errors while failed unpickles were dropped "
              f"({'; '.join(kinds[:3])})")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=float(os.environ.get("FUZZ_SECONDS", "60")))
    parser.add_argument("--regression", action="store_true")
    args = parser.parse_args()
    for data in SEEDS:
        check_stream(data)
    if args.regression:
        for test in tests(200, derandomize=True):
            test()
        print(f"[fuzz] batch_frames ok: {len(SEEDS)} seeds and 800 generated inputs (derandomized)")
        say_unraisable()
        return 0
    deadline = time.monotonic() + args.seconds
    rounds = 0
    while time.monotonic() < deadline:
        for test in tests(500, derandomize=False):
            test()
        rounds += 1
    print(f"[fuzz] batch_frames ok: {rounds * 4 * 500} inputs in {args.seconds:g}s")
    say_unraisable()
    return 0


if __name__ == "__main__":
    sys.exit(main())
