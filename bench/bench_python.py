"""The staging benchmark's copy case from Python (.ci/bench-python.sh compares it with RunKernel).

    bench_python.py array --dir DIR --name NAME
        the case built from numpy arrays (the input read from the case's input file first, as a user
        has it in memory), run with qel_profiling.run in a private folder
    bench_python.py name --dir DIR --name NAME
        the case folder run by name, qel_profiling.run(NAME, dir=DIR): the configuration and the input
        file read, the output file written, as RunKernel does

Prints key=value lines: seconds (the run, from the first array on), data_bytes (input and output
bytes), base_bytes (resident memory before any of the case's data existed) and peak_extra_bytes (the
process's peak resident memory above that: the arrays, the library's staging buffers and device
memory that this process touched).
"""

import argparse
import contextlib
import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python"))
import qel_profiling as qp  # noqa: E402


def status_bytes(field: str) -> int:
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    return 0


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("how", choices=("array", "name"))
    parser.add_argument("--dir", required=True)
    parser.add_argument("--name", default="bench_copy")
    args = parser.parse_args()
    meta = pathlib.Path(args.dir, "kernel_meta")
    input_file = meta / f"{args.name}_input.bin"
    size = input_file.stat().st_size
    qp._library()  # loaded before the baseline: it is there before any case in a real program
    base = status_bytes("VmRSS")
    start = time.perf_counter()
    if args.how == "array":
        data = np.fromfile(input_file, dtype=np.uint8)
        case = qp.Case(args.name, kernel=qp.Kernel.from_directory(meta, args.name))
        case.add_input(data).add_scalar(np.uint64(size)).add_output((size,), np.uint8, name="out")
        result = qp.run(case)
        seconds = time.perf_counter() - start
        ok = bool(np.array_equal(result["out"], data))
    else:
        output = meta / f"{args.name}_output.bin"
        with contextlib.suppress(FileNotFoundError):
            output.unlink()
        result = qp.run(args.name, dir=args.dir)
        seconds = time.perf_counter() - start
        ok = output.stat().st_size == size and len(result.outputs[0]) == size
    peak = status_bytes("VmHWM")
    if not ok:
        print("bench_python: the copy case's output differs from its input", file=sys.stderr)
        return 1
    print(f"seconds={seconds:.6f}")
    print(f"data_bytes={2 * size}")
    print(f"base_bytes={base}")
    print(f"peak_extra_bytes={max(peak - base, 0)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
