"""The qel command as a table of cases, run by cli_test.py. Each case is a dict:

  name     what it shows
  base     an example case to start from (a private copy of its built folder), or None for an
           empty folder
  files    path -> content written before the run: str or bytes, None (delete the file),
           ("copy", path under QEL_TEST_KERNELS), ("sparse", size) for a file of zeros that takes no
           disk space, ("fifo",) for a FIFO in its place, ("symlink", target) for a symbolic link,
           ("patch", [(offset, byte), ...]) to change bytes of the file in place, or
           ("replace", [(old, new), ...]) to edit its text
  args     the arguments of qel (the folder is the working directory)
  env      more environment variables
  exit     the expected exit status
  stdout, stderr   lists of regular expressions (multi-line mode) that must each match somewhere;
                   \A and \Z anchor the whole output
  absent   regular expressions that must match neither stream
  same_reading     when true, qel check must be silent and run_kernel must stage exactly what the
                   configuration's JSON says (see cli_test.py)
  timeout  seconds qel may take before the case fails (default 120); short for the cases that show
           a FIFO is not waited on

The configurations of the broken cases are the `add` example's with one change each; their line
numbers are those of examples/add/add.cfg.
"""

import json
import struct


def f32(*values):
    return struct.pack(f"<{len(values)}f", *values)


def f16(*bits):
    return struct.pack(f"<{len(bits)}H", *bits)


def i32(*values):
    return struct.pack(f"<{len(values)}i", *values)


def i64(*values):
    return struct.pack(f"<{len(values)}q", *values)


def u64(*values):
    return struct.pack(f"<{len(values)}Q", *values)


# What qel may take on a FIFO before the case fails: it must refuse it at once, never wait on it.
FIFO_TIMEOUT = 20

INF = float("inf")
NAN = float("nan")

CFG = "kernel_meta/add.cfg"
DESC = "kernel_meta/add.json"
OBJ = "kernel_meta/add.o"
EXPECT = "kernel_meta/add.expect.json"


def cfg_edit(*pairs):
    return {CFG: ("replace", list(pairs))}


def scalar_cfg(dtype, value, size):
    """The add case with a third input, a scalar of `dtype` written as `value`."""
    return {CFG: ("replace", [
        ('"num": 2,', '"num": 3,'),
        ("      0,\n      0\n", "      0,\n      0,\n      1\n"),
        ("      9,\n      9\n", f"      9,\n      9,\n      {dtype}\n"),
        ("      512,\n      512\n", f"      512,\n      512,\n      {size}\n"),
        ('"./kernel_meta/y.bin"\n', f'"./kernel_meta/y.bin",\n      {value}\n'),
    ])}


def expect(entry):
    return {EXPECT: json.dumps({"outputs": [entry]})}


def elf_header(elf_type, machine_from_object=True, machine=40):
    """A 64-byte ELF64 little-endian header without sections; the machine of the example object
    (patched in by cli_test.py) or `machine`."""
    header = bytearray(64)
    header[0:4] = b"\x7fELF"
    header[4], header[5], header[6] = 2, 1, 1
    struct.pack_into("<HH", header, 16, elf_type, 0 if machine_from_object else machine)
    return ("elf", bytes(header), machine_from_object)


CASES = [
    # ---- qel check: each finding kind -------------------------------------------------------------
    dict(name="every example is fine", base="add", args=["check", "add"], exit=0, stdout=[r"\A\Z"],
         same_reading=True),
    dict(name="missing configuration", base="add", files={CFG: None}, args=["check", "add"], exit=1,
         stdout=[r"kernel_meta/add.cfg: error: no such file"]),
    dict(name="not valid JSON (the reader would still read it)", base="add",
         files=cfg_edit(('"print_wksp_index": 0', '"print_wksp_index": 0,')), args=["check", "add"], exit=1,
         stdout=[r"kernel_meta/add.cfg:35: error: not valid JSON"], absent=[r"reader fails"]),
    dict(name="a number JSON cannot hold", base="add",
         files=cfg_edit(('"print_wksp_index": 0', '"print_wksp_index": 1e999999')), args=["check", "add"], exit=1,
         stdout=[r"kernel_meta/add.cfg: error: not readable as JSON: .*number overflow"]),
    dict(name="one-line JSON is not seen by the reader", base="add",
         files={CFG: json.dumps({"inputs": {"num": 2, "type": [0, 0], "dtype": [9, 9], "size": [512, 512],
                                            "data": ["./kernel_meta/x.bin", "./kernel_meta/y.bin"]},
                                 "outputs": {"num": 1, "size": [512], "data": ["./output/z.bin"]}})},
         args=["check", "add"], exit=1,
         stdout=[r"add.cfg:1: error: the reader does not see the inputs section",
                 r"add.cfg: error: the case reader fails: Parse .cfg error! Cannot find inputs!"]),
    dict(name="list items on one line", base="add", files=cfg_edit(('"type": [\n      0,\n      0\n    ],',
                                                                     '"type": [0, 0],')),
         args=["check", "add"], exit=1,
         stdout=[r"add.cfg:4: error: the reader expects the inputs type list to start here .* holds \"type\": \[0, 0\],",
                 r"error: the case reader fails: Parse .cfg error! Cannot find inputs dtype"]),
    dict(name="lists in another order", base="add",
         files=cfg_edit(('"type": [\n      0,\n      0\n    ],\n    "dtype": [\n      9,\n      9\n    ],',
                         '"dtype": [\n      9,\n      9\n    ],\n    "type": [\n      0,\n      0\n    ],')),
         args=["check", "add"], exit=1,
         stdout=[r"add.cfg:4: error: the reader expects the inputs type list to start here .*order type, dtype, "
                 r"size, data.* holds \"dtype\": \["]),
    dict(name="num disagrees with the list lengths", base="add", files=cfg_edit(('"num": 2,', '"num": 1,')),
         args=["check", "add"], exit=1,
         stdout=[r"add.cfg:6: error: the reader skips this line as the end of the inputs type list, but it holds "
                 r"0 \(does the list hold more than num values\?\)",
                 r"add.cfg:4: error: inputs.num is 1 but \"type\" lists 2 values; the reader reads 1"]),
    dict(name="unknown top-level key (a warning)", base="add",
         files=cfg_edit(('"print_wksp_index": 0', '"print_wksp_index": 0,\n  "is_vectorcore": true')),
         args=["check", "add"], exit=0,
         stdout=[r"add.cfg:35: warning: unknown key \"is_vectorcore\", the reader ignores it "
                 r"\(did you mean \"is_vector_core\"\?\)"], same_reading=True),
    dict(name="warnings fail with --strict", base="add",
         files=cfg_edit(('"print_wksp_index": 0', '"print_wksp_index": 0,\n  "is_vectorcore": true')),
         args=["check", "add", "--strict"], exit=1, stdout=[r"warning: unknown key"]),
    dict(name="unknown key in a section", base="add",
         files=cfg_edit(('"./output/z.bin"\n    ]', '"./output/z.bin"\n    ],\n    "names": ["z"]')),
         args=["check", "add"], exit=0, stdout=[r"add.cfg:29: warning: unknown key \"names\" in outputs"],
         same_reading=True),
    dict(name="a switch that is not true or false", base="add",
         files=cfg_edit(('"need_dump_print_wksp": true', '"need_dump_print_wksp": 1')), args=["check", "add"],
         exit=1, stdout=[r"add.cfg:33: error: need_dump_print_wksp is 1: the reader reads true only from the word "
                         r"true, so it takes false"]),
    dict(name="a nested key that the reader takes anyway", base="add",
         files=cfg_edit(('"print_wksp_index": 0', '"print_wksp_index": 0,\n  "extra": {\n    "is_vector_core": true\n  }')),
         args=["check", "add"], exit=1,
         stdout=[r"warning: unknown key \"extra\"",
                 r"add.cfg:36: error: is_vector_core is not a top-level key, the reader takes true"]),
    dict(name="print workspace index names no workspace", base="add",
         files=cfg_edit(('"print_wksp_index": 0', '"print_wksp_index": 1')), args=["check", "add"], exit=1,
         stdout=[r"add.cfg:34: error: print_wksp_index 1 names no workspace \(kernel_meta/add.json lists 1\)"]),
    dict(name="a scalar that is not a number becomes 0", base="add", files=scalar_cfg(5, '"abc"', 4),
         args=["check", "add"], exit=1,
         stdout=[r"add.cfg:22: error: scalar input 2 \"abc\" is not a number int32 holds: the run passes 0"]),
    dict(name="trailing text of a scalar is dropped", base="add", files=scalar_cfg(5, '"12x"', 4),
         args=["check", "add"], exit=1,
         stdout=[r"add.cfg:22: error: scalar input 2 \"12x\": the reader takes 12 and ignores \"x\""]),
    dict(name="-1 for a uint32 wraps", base="add", files=scalar_cfg(4, "-1", 4), args=["check", "add"], exit=1,
         stdout=[r"add.cfg:22: error: scalar input 2 \"-1\" does not fit uint32: it wraps to 4294967295"]),
    dict(name="300 for a uint8 wraps", base="add", files=scalar_cfg(0, "300", 1), args=["check", "add"], exit=1,
         stdout=[r"error: scalar input 2 \"300\" does not fit uint8: it wraps to 44"]),
    dict(name="-129 for an int8 wraps", base="add", files=scalar_cfg(1, "-129", 1), args=["check", "add"], exit=1,
         stdout=[r"error: scalar input 2 \"-129\" does not fit int8: it wraps to 127"]),
    dict(name="a float16 beyond its range", base="add", files=scalar_cfg(8, "70000", 2), args=["check", "add"],
         exit=1, stdout=[r"error: scalar input 2 \"70000\" is beyond the largest finite float16 value"]),
    dict(name="a scalar size that is not its dtype's", base="add", files=scalar_cfg(5, "7", 2),
         args=["check", "add"], exit=1,
         stdout=[r"add.cfg:17: error: scalar input 2 is int32 \(4 bytes\) but its size is 2; the run passes 4 "
                 r"bytes"]),
    dict(name="a valid scalar raises no scalar finding, but takes a slot the kernel does not declare", base="add",
         files=scalar_cfg(5, "-7", 4), args=["check", "add"], exit=1,
         stdout=[r"\A\./kernel_meta/add.o: error: kernel \"add\" takes 4 parameters, the argument block of the case "
                 r"holds 5 slots\n\Z"]),
    dict(name="a case that needs L2 mode, which run_kernel cannot set", base="sync", args=["check", "sync"],
         exit=1, stdout=[r"kernel_meta/sync.o: error: kernel \"sync\" takes 15 parameters, the argument block of "
                         r"the case holds 5 slots"]),
    # Against a kernel that declares no element types (the count alone), the case's own oddities are
    # warnings; against the example's typed kernel they are errors (tests/contract).
    dict(name="unusual dtype code of a tensor (a warning)", base="add",
         files={**cfg_edit(("      9,\n      9\n", "      9,\n      12\n")), OBJ: ("copy", "params4/add.o")},
         args=["check", "add"], exit=0,
         stdout=[r"add.cfg:10: warning: input 1 has the unusual dtype code 12"], same_reading=True),
    dict(name="an unusual dtype code against a typed parameter", base="add",
         files=cfg_edit(("      9,\n      9\n", "      9,\n      12\n")), args=["check", "add"], exit=1,
         stdout=[r"add.cfg:10: error: input 1 has the dtype code 12, but parameter 1 \(const float\*\) reads float32"]),
    dict(name="a flow table of another dtype than its parameter", base="scalars",
         files={"kernel_meta/scalars.cfg": ("replace", [("      4,\n      7,\n      5,", "      5,\n      7,\n      5,")])},
         args=["check", "scalars"], exit=1,
         stdout=[r"\Akernel_meta/scalars.cfg:\d+: error: flow-table input 10 is int32 \(dtype 5\), but parameter 8 "
                 r"\(const uint32_t\*\) reads uint32: the kernel would read its bytes as uint32\n\Z"]),
    dict(name="unknown type code", base="add", files=cfg_edit(("      0,\n      0\n", "      0,\n      9\n")),
         args=["check", "add"], exit=1,
         stdout=[r"add.cfg:18: error: the case reader fails: Parse .cfg error! Cannot find inputs data \[1\] for "
                 r"type \(type codes: 0 tensor"]),
    dict(name="missing input file", base="add", files={"kernel_meta/y.bin": None}, args=["check", "add"], exit=1,
         stdout=[r"add.cfg:18: error: the case reader fails: Parse .cfg error! Input file path not exists"]),
    dict(name="input file shorter than its size", base="add", files={"kernel_meta/y.bin": bytes(100)},
         args=["check", "add"], exit=1,
         stdout=[r"add.cfg:18: error: the case reader fails: Parse .cfg error! Input file read failed: "
                 r"./kernel_meta/y.bin"]),
    dict(name="input file longer than its size (a warning)", base="add",
         files={"kernel_meta/y.bin": bytes(600)}, args=["check", "add"], exit=0,
         stdout=[r"add.cfg:18: warning: input file ./kernel_meta/y.bin holds 600 bytes, the case reads the first 512"],
         same_reading=True),
    dict(name="a 1 GiB input file is measured, not read", base="add",
         files={"kernel_meta/y.bin": ("sparse", 1 << 30)}, args=["check", "add"], exit=0,
         stdout=[r"\Akernel_meta/add.cfg:18: warning: input file ./kernel_meta/y.bin holds 1073741824 bytes, the case "
                 r"reads the first 512\n\Z"]),
    dict(name="printf text neither shown nor kept", base="add",
         files=cfg_edit(('"print_wksp_index": 0', '"print_wksp_index": 0,\n  "is_printf_to_screen": false,\n'
                                                   '  "printf_file_path": "null"')),
         args=["run", "add"], exit=0, stdout=[r"  printf text: decoded, neither shown nor kept"],
         absent=[r"block 0:"]),
    dict(name="a size that is no whole number of elements (a warning)", base="add",
         files={**cfg_edit(("      512,\n      512\n", "      512,\n      510\n")), OBJ: ("copy", "params4/add.o")},
         args=["check", "add"], exit=0,
         stdout=[r"add.cfg:14: warning: input 1 size 510 is not a whole number of float32 elements",
                 r"warning: input file ./kernel_meta/y.bin holds 512 bytes, the case reads the first 510"]),
    dict(name="missing output directory", base="add",
         files=cfg_edit(('"./output/z.bin"', '"./nowhere/z.bin"')), args=["check", "add"], exit=1,
         stdout=[r"add.cfg:27: error: the directory of output 0 \(./nowhere/z.bin\) does not exist: the run would "
                 r"fail after the kernel ran"]),
    dict(name="an output directly under / names an empty directory, which the writer cannot resolve", base="add",
         files=cfg_edit(('"./output/z.bin"', '"/z.bin"')), args=["check", "add"], exit=1,
         stdout=[r"add.cfg:27: error: the directory of output 0 \(/z.bin\) does not exist"]),
    dict(name="missing descriptor", base="add", files={DESC: None}, args=["check", "add"], exit=1,
         stdout=[r"kernel_meta/add.json: error: the descriptor reader fails: json file does not exist"]),
    dict(name="unknown descriptor key (a warning)", base="add",
         files={DESC: ("replace", [('"blockDim": 8,', '"blockDim": 8,\n    "blockdim": 4,')])},
         args=["check", "add"], exit=0,
         stdout=[r"kernel_meta/add.json:5: warning: unknown key \"blockdim\", the launch ignores it \(did you mean "
                 r"\"blockDim\"\?\)"]),
    dict(name="zero blocks", base="add", files={DESC: ("replace", [('"blockDim": 8,', '"blockDim": 0,')])},
         args=["check", "add"], exit=1,
         stdout=[r"kernel_meta/add.json:4: error: blockDim is 0: a launch needs at least one block"]),
    dict(name="descriptor value the reader misreads", base="add",
         files={DESC: ("replace", [('"blockDim": 8,', '"blockDim": "8x",')])}, args=["check", "add"], exit=1,
         stdout=[r"kernel_meta/add.json:4: error: blockDim is \"8x\" in the file, the launch takes 8"]),
    # A number written as text that the readers take as the same number: the run is as the file says,
    # so only a warning about the style (qel run goes on).
    dict(name="a quoted block count is a style warning", base="add",
         files={DESC: ("replace", [('"blockDim": 8,', '"blockDim": "8",')])}, args=["check", "add"], exit=0,
         stdout=[r"\Akernel_meta/add.json:4: warning: blockDim is written as text, \"8\", which the run reads as "
                 r"8 all the same; write it as a number\n\Z"]),
    dict(name="a quoted workspace size is a style warning", base="add",
         files={DESC: ("replace", [('"size":[\n            16384\n        ]', '"size":["16384"]')])},
         args=["check", "add"], exit=0,
         stdout=[r"kernel_meta/add.json:\d+: warning: a workspace size is written as text, \[\"16384\"\], which the "
                 r"run reads as \[16384\] all the same"]),
    dict(name="a quoted init flag is a style warning", base="add",
         files=cfg_edit(('"output_need_init_list": [\n    1', '"output_need_init_list": [\n    "1"')),
         args=["check", "add"], exit=0,
         stdout=[r"add.cfg:\d+: warning: output_need_init_list\[0\] is written as text, \"1\", which the run reads "
                 r"as 1 all the same"]),
    dict(name="a quoted tensor size is a style warning", base="add",
         files=cfg_edit(('"size": [\n      512,', '"size": [\n      "512",')),
         args=["check", "add"], exit=0,
         stdout=[r"add.cfg:\d+: warning: inputs.size\[0\] is written as text, \"512\", which the run reads as 512 "
                 r"all the same"]),
    dict(name="a quoted block count does not stop qel run", base="add",
         files={DESC: ("replace", [('"blockDim": 8,', '"blockDim": "8",')])}, args=["run", "add"], exit=0,
         stdout=[r"expect output 0 .*: ok"]),
    dict(name="a descriptor text value the launch reads without its blanks", base="add",
         files={DESC: ("replace", [('"kernelName": "add"', '"kernelName": "a dd"')])}, args=["check", "add"],
         exit=1, stdout=[r"\Akernel_meta/add.json:7: error: kernelName is \"a dd\" in the file, the launch takes "
                         r"\"add\"\n\Z"]),
    dict(name="a descriptor switch that is not a number", base="add",
         files={DESC: ("replace", [('"intercoreSync": 0', '"intercoreSync": true')])}, args=["check", "add"],
         exit=1, stdout=[r"\Akernel_meta/add.json:6: error: intercoreSync is true in the file, the launch takes 0\n\Z"]),
    dict(name="a descriptor whose suffix comes before its name loses the suffix", base="add",
         files={DESC: ("replace", [('    "binFileName": "add",\n    "binFileSuffix": ".o",',
                                    '    "binFileSuffix": ".o",\n    "binFileName": "add",')])},
         args=["check", "add"], exit=1,
         stdout=[r"kernel_meta/add.json:3: error: the kernel object is \"./kernel_meta/add.o\" by the file's "
                 r"binFileName and binFileSuffix, the launch takes \"./kernel_meta/add\""]),
    dict(name="missing kernel object", base="add", files={OBJ: None}, args=["check", "add"], exit=1,
         stdout=[r"kernel_meta/add.o: error: the kernel object does not exist"]),
    dict(name="kernel object that is not ELF", base="add", files={OBJ: b"not an object"}, args=["check", "add"],
         exit=1, stdout=[r"kernel_meta/add.o: error: the kernel object is not an ELF file"]),
    dict(name="kernel object for another machine", base="add", files={OBJ: elf_header(3, False, 40)},
         args=["check", "add"], exit=1,
         stdout=[r"kernel_meta/add.o: error: the kernel object is built for machine 40, this machine runs "]),
    dict(name="kernel object that is not a shared object", base="add", files={OBJ: elf_header(1)},
         args=["check", "add"], exit=1,
         stdout=[r"kernel_meta/add.o: error: the kernel object is not a shared object \(ELF type 1\)"]),
    dict(name="kernel function missing", base="add",
         files={DESC: ("replace", [('"kernelName": "add"', '"kernelName": "sub"')])}, args=["check", "add"],
         exit=1, stdout=[r"kernel_meta/add.o: error: the kernel object exports no function \"sub\""]),
    dict(name="no parameter count declared: a warning", base="add",
         files={OBJ: ("copy", "params_none/add.o")}, args=["check", "add"], exit=0,
         stdout=[r"\A\./kernel_meta/add.o: warning: kernel \"add\" declares no parameters, so nothing checks the "
                 r"case against them: write QEL_KERNEL_PARAMS\(add\); after its definition\n\Z"]),
    dict(name="no parameter count declared: fails under --strict", base="add",
         files={OBJ: ("copy", "params_none/add.o")}, args=["check", "add", "--strict"], exit=1),
    dict(name="a count without a signature: only the count is checked", base="add",
         files={OBJ: ("copy", "params4/add.o")}, args=["check", "add", "-v"], exit=0,
         stdout=[r"kernel_meta/add.o: note: kernel \"add\" declares its parameter count but not their types"]),
    dict(name="declared parameter count matches", base="add", files={OBJ: ("copy", "params4/add.o")},
         args=["check", "add"], exit=0, stdout=[r"\A\Z"], same_reading=True),
    dict(name="what only the runtime's loader knows is a note", base="add",
         args=["check", "add", "-v"], exit=0,
         stdout=[r"\A\./kernel_meta/add.o: note: what the device runtime's loader makes of the object: not "
                 r"checked\n(kernel_meta/add.cfg(:\d+)?: note: a run writes [^\n]*\n)*\Z"]),
    dict(name="declared parameter count disagrees", base="add", files={OBJ: ("copy", "params5/add.o")},
         args=["check", "add"], exit=1,
         stdout=[r"kernel_meta/add.o: error: kernel \"add\" takes 5 parameters, the argument block of the case "
                 r"holds 4 slots"]),
    dict(name="expectation with a misspelt key", base="add",
         files=expect({"output": 0, "file": "expected/z.bin", "dtype": "float32", "rtoll": 1e-6}),
         args=["check", "add"], exit=1,
         stdout=[r"kernel_meta/add.expect.json:1: error: outputs\[0\] unknown key \"rtoll\" \(keys: .*\) \(did you "
                 r"mean \"rtol\"\?\)"]),
    dict(name="expectation file with a misspelt top-level key", base="add",
         files={EXPECT: json.dumps({"output": []})}, args=["check", "add"], exit=1,
         stdout=[r"kernel_meta/add.expect.json: error: unknown key \"output\" .* \(did you mean \"outputs\"\?\)"]),
    dict(name="expectation of a missing file", base="add",
         files=expect({"output": 0, "file": "expected/none.bin", "dtype": "float32"}), args=["check", "add"],
         exit=1, stdout=[r"add.expect.json:1: error: outputs\[0\] expected file expected/none.bin does not exist"]),
    dict(name="expectation of another size", base="add",
         files={**expect({"output": 0, "file": "expected/z.bin", "dtype": "float32"}), "expected/z.bin": bytes(8)},
         args=["check", "add"], exit=1,
         stdout=[r"outputs\[0\] expected file expected/z.bin holds 8 bytes, output 0 is 512 bytes"]),
    dict(name="expectation of an output by its path written another way", base="add",
         files=expect({"output": "output//z.bin", "file": "expected/z.bin", "dtype": "float32"}),
         args=["run", "add"], exit=0,
         stdout=[r"expect output 0 \(./output/z.bin against expected/z.bin\): ok, 128 float32 exactly equal"]),
    dict(name="expectation of no output", base="add",
         files=expect({"output": 3, "file": "expected/z.bin", "dtype": "float32"}), args=["check", "add"], exit=1,
         stdout=[r"outputs\[0\] names no output of the case \(index 3\)"]),
    dict(name="expectation shape of another count", base="add",
         files=expect({"output": 0, "file": "expected/z.bin", "dtype": "float32", "shape": [3, 16]}),
         args=["check", "add"], exit=1, stdout=[r"outputs\[0\] shape of 48 elements does not match output 0"]),
    dict(name="expectation ulp of an integer type", base="add",
         files=expect({"output": 0, "file": "expected/z.bin", "dtype": "int32", "ulp": 1}), args=["check", "add"],
         exit=1, stdout=[r"outputs\[0\] \"ulp\" applies to float types only, not int32"]),
    dict(name="an expectation's finding names the line of its entry", base="add",
         files={EXPECT: '{\n  "outputs": [\n    {"output": 0, "file": "expected/z.bin", "dtype": "float32"},\n'
                        '    {"file": "expected/z.bin",\n     "output": 3, "dtype": "float32"}\n  ]\n}\n'},
         args=["check", "add"], exit=1,
         stdout=[r"\Akernel_meta/add.expect.json:5: error: outputs\[1\] names no output of the case \(index 3\)\n\Z"]),
    dict(name="an expectation the reader refuses names the line of its entry", base="add",
         files={EXPECT: '{\n  "outputs": [\n    {"output": 0, "file": "expected/z.bin", "dtype": "float32"},\n'
                        '    {"output": "./output/z.bin", "file": "expected/z.bin",\n     "dtype": "complex64"}\n'
                        '  ]\n}\n'},
         args=["check", "add"], exit=1,
         stdout=[r"\Akernel_meta/add.expect.json:4: error: outputs\[1\] unknown dtype \"complex64\""]),
    dict(name="an expectation without its output key is the file's, not the next entry's line", base="add",
         files={EXPECT: '{\n  "outputs": [\n    {"file": "expected/z.bin", "dtype": "float32"},\n'
                        '    {"output": 0, "file": "expected/z.bin", "dtype": "float32"}\n  ]\n}\n'},
         args=["check", "add"], exit=1,
         stdout=[r"\Akernel_meta/add.expect.json: error: outputs\[0\] has no \"output\""]),
    dict(name="an expect file that is not JSON names the line", base="add",
         files={EXPECT: '{\n  "outputs": [\n    {"output": 0,, "file": "expected/z.bin"}\n  ]\n}\n'},
         args=["check", "add"], exit=1,
         stdout=[r"\Akernel_meta/add.expect.json:3: error: not valid JSON: "]),
    dict(name="--no-check names the line of a refused expectation too", base="add",
         files={EXPECT: '{\n  "outputs": [\n    {"output": 0, "file": "expected/z.bin",\n'
                        '     "dtype": "float32", "rtoll": 1}\n  ]\n}\n'},
         args=["run", "add", "--no-check"], exit=1,
         stderr=[r"\Akernel_meta/add.expect.json:3: error: outputs\[0\] unknown key \"rtoll\""], absent=[r"block 0:"]),
    dict(name="an expect file that is a FIFO is refused, not waited on", base="add", files={EXPECT: ("fifo",)},
         args=["check", "add"], exit=1,
         stdout=[r"\Akernel_meta/add.expect.json: error: is not a regular file\n\Z"]),
    dict(name="--no-check refuses an expect file that is a FIFO too", base="add", files={EXPECT: ("fifo",)},
         args=["run", "add", "--no-check"], exit=1,
         stderr=[r"\Akernel_meta/add.expect.json: error: is not a regular file\n\Z"], absent=[r"block 0:"]),
    dict(name="a configuration that is a FIFO is refused, not taken for a missing one", base="add",
         files={CFG: ("fifo",)}, args=["check", "add"], exit=1, timeout=FIFO_TIMEOUT,
         stdout=[r"\Akernel_meta/add.cfg: error: is a FIFO, not a regular file: the case reader refuses it\n\Z"]),
    dict(name="a descriptor that is a FIFO is refused, not waited on", base="add", files={DESC: ("fifo",)},
         args=["check", "add"], exit=1, timeout=FIFO_TIMEOUT,
         stdout=[r"\Akernel_meta/add.json: error: is a FIFO, not a regular file; the descriptor reader fails: "]),
    dict(name="a kernel object that is a FIFO is refused, not taken for a missing one", base="add",
         files={OBJ: ("fifo",)}, args=["check", "add"], exit=1, timeout=FIFO_TIMEOUT,
         stdout=[r"\A\./kernel_meta/add.o: error: the kernel object is a FIFO, not a regular file \(named by "
                 r"kernel_meta/add.json\)\n\Z"]),
    dict(name="an expected file that is a FIFO is refused, not taken for a missing one", base="add",
         files={"expected/z.bin": ("fifo",)}, args=["check", "add"], exit=1, timeout=FIFO_TIMEOUT,
         stdout=[r"\Akernel_meta/add.expect.json:3: error: outputs\[0\] expected file expected/z.bin is a FIFO, not "
                 r"a regular file\n\Z"]),
    dict(name="an expected file that is a directory is refused", base="add",
         files=expect({"output": 0, "file": "expected", "dtype": "float32"}), args=["check", "add"], exit=1,
         stdout=[r"outputs\[0\] expected file expected is a directory, not a regular file"],
         absent=[r"does not exist"]),
    dict(name="check -v lists every file a run writes, from the library's reading of the case", base="add",
         args=["check", "add", "-v"], exit=0,
         stdout=[r"\A\./kernel_meta/add.o: note: what the device runtime's loader makes of the object: not checked\n"
                 r"kernel_meta/add.cfg: note: a run writes the lock file to (/[^\n]+)/case/add_workspace.data.lock, "
                 r"removed when the run ends\n"
                 r"kernel_meta/add.cfg:33: note: a run writes the print workspace dump to \1/case/add_workspace.data, "
                 r"removed once its printf text is decoded\n"
                 r"kernel_meta/add.cfg: note: a run writes the printf text to "
                 r"\1/case/kernel_meta/add_printf.data/add.txt, making its directory first\n"
                 r"kernel_meta/add.cfg:27: note: a run writes output 0 to \1/case/output/z.bin\n\Z"]),
    dict(name="an output outside the case directory is a warning", base="add",
         files=cfg_edit(('"./output/z.bin"', '"../z.bin"')), args=["check", "add"], exit=0,
         stdout=[r"\Akernel_meta/add.cfg:27: warning: output 0 is written to (/[^\n]+)/z.bin, outside the case "
                 r"directory \1/case\n\Z"]),
    dict(name="an output through a symbolic link out of the case directory is a warning", base="add",
         files={**cfg_edit(('"./output/z.bin"', '"./output/link.bin"')), "output/link.bin": ("symlink", "../../z.bin")},
         args=["check", "add", "-v"], exit=0,
         stdout=[r"kernel_meta/add.cfg:27: note: a run writes output 0 to (/[^\n]+)/case/output/link.bin \(a symbolic "
                 r"link to \1/z.bin\)\n"
                 r"kernel_meta/add.cfg:27: warning: output 0 is written through the symbolic link "
                 r"\1/case/output/link.bin, which points to \1/z.bin, outside the case directory \1/case\n"]),
    dict(name="a symbolic link that stays in the case directory is no warning", base="add",
         files={**cfg_edit(('"./output/z.bin"', '"./output/link.bin"')), "output/link.bin": ("symlink", "../z.bin")},
         args=["check", "add"], exit=0, stdout=[r"\A\Z"]),
    dict(name="a printf directory outside the case directory is a warning", base="add",
         files=cfg_edit(('"print_wksp_index": 0', '"print_wksp_index": 0,\n  "printf_file_path": "./pf/../../pf"')),
         args=["check", "add", "--strict"], exit=1,
         stdout=[r"\Akernel_meta/add.cfg:35: warning: the printf text is written to (/[^\n]+)/pf/add.txt, outside "
                 r"the case directory \1/case\n\Z"]),
    dict(name="an output to /dev/null is no warning", base="add",
         files={**cfg_edit(('"./output/z.bin"', '"/dev/null"')), EXPECT: None}, args=["check", "add", "--strict"],
         exit=0, stdout=[r"\A\Z"]),
    dict(name="a case directory that does not exist", base=None, args=["check", "add", "-C", "nowhere"], exit=2,
         stderr=[r"qel: cannot enter the case directory nowhere"]),

    # ---- qel run ----------------------------------------------------------------------------------
    dict(name="run passes its expectations", base="add", args=["run", "add"], exit=0,
         stdout=[r"block 0: z\[0..3\] = 1000.000000", r"qel run: add ok in [0-9.]+ s",
                 r"  output 0: ./output/z.bin \(512 bytes\)",
                 r"  printf text: on the screen and in ./kernel_meta/add_printf.data/add.txt",
                 r"expect output 0 \(./output/z.bin against expected/z.bin\): ok, 128 float32 "
                 r"\|got - want\| <= 0 \+ 1e-06 \* \|want\|"]),
    dict(name="one byte changed fails and names the index", base="add",
         files={"expected/z.bin": ("patch", [(4 * 37 + 3, 0x45)])}, args=["run", "add"], exit=1,
         stdout=[r"expect output 0 \(./output/z.bin against expected/z.bin\): MISMATCH", r"  mismatches: 1",
                 r"    \[2, 5\] got 935.25 want "]),
    dict(name="with --no-check, a shape that does not hold the output gives flat indexes, not wrapped ones",
         base="add",
         files={"expected/z.bin": ("patch", [(4 * 100 + 3, 0x45)]),
                **expect({"output": 0, "file": "expected/z.bin", "dtype": "float32", "shape": [3, 16]})},
         args=["run", "add", "--no-check"], exit=1,
         stdout=[r"  mismatches: 1", r"    \[100\] got 825 want "], absent=[r"\[0, 4\]"]),
    dict(name="quiet run shows only the kernel's text", base="add", args=["run", "add", "--quiet"], exit=0,
         stdout=[r"block 0:"], absent=[r"qel run:", r"expect output"]),
    dict(name="a case with errors is not run", base="add", files=cfg_edit(('"./output/z.bin"', '"./nowhere/z.bin"')),
         args=["run", "add"], exit=1,
         stderr=[r"error: the directory of output 0", r"qel run: add not run: qel check found errors"],
         absent=[r"block 0:"]),
    dict(name="--no-check runs it and shows the library's message", base="add",
         files=cfg_edit(('"./output/z.bin"', '"./nowhere/z.bin"')), args=["run", "add", "--no-check"], exit=1,
         stdout=[r"block 0:"],
         stderr=[r"qel run: add failed: generate output file error! Output file path not exists: ./nowhere",
                 r"\(raised at run_model.cpp:[0-9]+; -v shows the full text\)"], absent=[r"Stack trace"]),
    dict(name="a failed runtime call is named", base="add", env={"QEL_SIM_FAIL": "rtMalloc:2"},
         args=["run", "add", "-v"], exit=1,
         stderr=[r"qel run: add failed: rtMalloc\(.*\) failed, errorCode=107000",
                 r"  runtime call rtMalloc\(.*\) returned 107000", r"Stack trace:"]),
    dict(name="an entry without an expected file only says how the output reads", base="add",
         files=expect({"output": 0, "dtype": "float32", "shape": [8, 16]}), args=["run", "add"], exit=0,
         stdout=[r"expect output 0 \(./output/z.bin\): not compared, no expected file \(read as float32\)"]),
    dict(name="an injected failure says so, with the status's name", base="add", env={"QEL_SIM_FAIL": "rtMalloc:2"},
         args=["run", "add"], exit=1,
         stderr=[r"qel run: add failed: rtMalloc\(.*\) failed, errorCode=107000\n"
                 r"  reason: injected by QEL_SIM_FAIL=rtMalloc:2\n",
                 r"  runtime call rtMalloc\(.*\) returned 107000 \(INJECTED\)"]),
    dict(name="a kernel's failure shows the device's reason", base="add",
         files=cfg_edit(('"size": [\n      512\n    ]', '"size": [\n      16\n    ]')),
         args=["run", "add", "--no-check"], exit=1,
         stderr=[r"  reason: kernel add: block \d+ of 8 memory fault \(SIGSEGV\) at d3\+\d+, past the end of output 0 "
                 # Under qemu-user the fault's kind is not known: "an access".
                 r"\(parameter 2, d3, 16 bytes declared\), (a write|an access)",
                 r"returned 107015 \(KERNEL_FAULT\)"]),
    dict(name="the reader's failure names its line", base="add", files={"kernel_meta/y.bin": None},
         args=["run", "add", "--no-check"], exit=1,
         stderr=[r"failed: Parse .cfg error! Input file path not exists", r"concerns: ./kernel_meta/add.cfg:18"]),
    dict(name="device checks can be turned off", base="add", args=["run", "add", "--device-checks=none", "--quiet"],
         exit=0),
    dict(name="an option with nothing after its '=' is a usage error, not the next word", base="add",
         args=["run", "--device-checks=", "add"], exit=2,
         stderr=[r"\Aqel: --device-checks= has no value after the '='\n"]),
    dict(name="the declared parameter count runs", base="add", files={OBJ: ("copy", "params4/add.o")},
         args=["run", "add"], exit=0, stdout=[r"expect output 0 .*: ok"]),

    dict(name="run refuses an expected file that is a FIFO before it runs", base="add",
         files={"expected/z.bin": ("fifo",)}, args=["run", "add"], exit=1, timeout=FIFO_TIMEOUT,
         stderr=[r"expected file expected/z.bin is a FIFO, not a regular file",
                 r"qel run: add not run: qel check found errors"], absent=[r"block 0:"]),
    dict(name="--no-check runs, then refuses an expected file that is a FIFO", base="add",
         files={"expected/z.bin": ("fifo",)}, args=["run", "add", "--no-check"], exit=1, timeout=FIFO_TIMEOUT,
         stdout=[r"block 0:", r"expect output 0 \(./output/z.bin against expected/z.bin\): MISMATCH\n"
                 r"  error: expected/z.bin is a FIFO, not a regular file\n"]),
    dict(name="an output to /dev/null keeps working", base="add",
         files={**cfg_edit(('"./output/z.bin"', '"/dev/null"')), EXPECT: None}, args=["run", "add"], exit=0,
         stdout=[r"qel run: add ok in", r"  output 0: /dev/null \(512 bytes\)"]),
    dict(name="an expectation of an output written to /dev/null is refused, not read as empty", base="add",
         files=cfg_edit(('"./output/z.bin"', '"/dev/null"')), args=["run", "add"], exit=1,
         stdout=[r"qel run: add ok in", r"MISMATCH\n  error: /dev/null is a character device, not a regular file"]),

    # ---- qel compare: hand-computed reports ------------------------------------------------------
    dict(name="float32 equal with -0.0, NaN and infinities", base=None,
         files={"got.bin": f32(1.0, -0.0, NAN, INF, -INF), "want.bin": f32(1.0, 0.0, NAN, INF, -INF)},
         args=["compare", "got.bin", "want.bin", "--dtype", "float32"], exit=0,
         stdout=[r"\Aelements: 5 float32, rule: exactly equal \(-0 = \+0, NaN = NaN\)\nmismatches: 0\n"
                 r"max abs error: 0 at \[0\]\nmax rel error: 0 at \[0\]\nresult: ok\n\Z"]),
    dict(name="float32 at the tolerance edge passes", base=None,
         files={"got.bin": f32(1.5, 100.5, 0.25), "want.bin": f32(1.0, 100.0, 0.0)},
         args=["compare", "got.bin", "want.bin", "--dtype", "float32", "--atol", "0.25", "--rtol", "0.25"], exit=0,
         stdout=[r"rule: \|got - want\| <= 0.25 \+ 0.25 \* \|want\|\nmismatches: 0\nmax abs error: 0.5 at \[0\]\n"
                 r"max rel error: inf at \[2\]\nresult: ok"]),
    dict(name="float32 just beyond the tolerance fails", base=None,
         files={"got.bin": f32(1.5, 100.5, 0.25), "want.bin": f32(1.0, 100.0, 0.0)},
         args=["compare", "got.bin", "want.bin", "--dtype", "float32", "--atol", "0.125", "--rtol", "0.25"], exit=1,
         stdout=[r"mismatches: 2\n", r"first 2 mismatches:\n  \[0\] got 1.5 want 1 diff 0.5\n"
                 r"  \[2\] got 0.25 want 0 diff 0.25\nresult: MISMATCH"]),
    dict(name="NaN equals only NaN", base=None, files={"got.bin": f32(NAN, 1.0), "want.bin": f32(1.0, NAN)},
         args=["compare", "got.bin", "want.bin", "--dtype", "float32", "--atol", "1e30"], exit=1,
         stdout=[r"mismatches: 2\nfirst 2 mismatches:\n  \[0\] got nan want 1 diff nan\n  \[1\] got 1 want nan diff nan"],
         absent=[r"max abs error"]),
    dict(name="infinity equals only the same infinity", base=None,
         files={"got.bin": f32(INF, -INF), "want.bin": f32(3e38, INF)},
         args=["compare", "got.bin", "want.bin", "--dtype", "float32", "--rtol", "1"], exit=1,
         stdout=[r"mismatches: 2\nmax abs error: inf at \[0\]\nmax rel error: inf at \[0\]\n",
                 r"  \[0\] got inf want 3e\+38 diff inf\n  \[1\] got -inf want inf diff -inf"]),
    dict(name="sizes that differ come first", base=None, files={"got.bin": f32(1, 2, 3), "want.bin": f32(1, 2, 3, 4)},
         args=["compare", "got.bin", "want.bin", "--dtype", "float32"], exit=1,
         stdout=[r"\Asizes differ: got.bin holds 12 bytes, want.bin holds 16 bytes; comparing the first 3 elements\n"
                 r"elements: 3 float32", r"mismatches: 0\n", r"result: MISMATCH"]),
    dict(name="a file of no whole number of elements", base=None, files={"got.bin": bytes(6), "want.bin": bytes(6)},
         args=["compare", "got.bin", "want.bin", "--dtype", "float32"], exit=1,
         stdout=[r"not a whole number of float32 elements \(4 bytes each\): got.bin \(6 bytes\) want.bin \(6 bytes\)"]),
    dict(name="float32 ulp distance", base=None,
         files={"got.bin": f32(1.0000001192092896, -1.401298464324817e-45), "want.bin": f32(1.0, 1.401298464324817e-45)},
         args=["compare", "got.bin", "want.bin", "--dtype", "float32", "--ulp", "1"], exit=1,
         stdout=[r"rule: at most 1 ulp\nmismatches: 1\n", r"  \[1\] got -1e-45 want 1e-45 diff -2.80259693e-45"]),
    dict(name="float32 ulp distance within the bound", base=None,
         files={"got.bin": f32(1.0000001192092896, -1.401298464324817e-45), "want.bin": f32(1.0, 1.401298464324817e-45)},
         args=["compare", "got.bin", "want.bin", "--dtype", "float32", "--ulp", "2"], exit=0, stdout=[r"mismatches: 0"]),
    dict(name="float16 decoded exactly", base=None,
         files={"got.bin": f16(0x3C00, 0x3C00, 0x7BFF, 0x0000, 0x7E00, 0x0000),
                "want.bin": f16(0x3C00, 0x3C01, 0x7BFF, 0x0001, 0x7E00, 0x8000)},
         args=["compare", "got.bin", "want.bin", "--dtype", "float16", "--shape", "2,3"], exit=1,
         stdout=[r"elements: 6 float16, rule: exactly equal", r"mismatches: 2\nmax abs error: 0.0009765625 at \[0, 1\]\n"
                 r"max rel error: 1 at \[1, 0\]\nfirst 2 mismatches:\n  \[0, 1\] got 1 want 1.001 diff -0.0009765625\n"
                 r"  \[1, 0\] got 0 want 6e-08 diff -5.96046448e-08\n"]),
    dict(name="float16 at the absolute tolerance edge", base=None,
         files={"got.bin": f16(0x3C00, 0x0000), "want.bin": f16(0x3C01, 0x0001)},
         args=["compare", "got.bin", "want.bin", "--dtype", "float16", "--atol", "0.0009765625"], exit=0,
         stdout=[r"mismatches: 0"]),
    dict(name="int32 compared exactly", base=None,
         files={"got.bin": i32(0, -3, -2147483648, -2147483648), "want.bin": i32(0, -5, 2147483647, -2147483648)},
         args=["compare", "got.bin", "want.bin", "--dtype", "int32"], exit=1,
         stdout=[r"rule: exactly equal\nmismatches: 2\nmax abs error: 4294967295 at \[2\]\nmax rel error: 2 at \[2\]\n"
                 r"first 2 mismatches:\n  \[1\] got -3 want -5 diff \+2\n  \[2\] got -2147483648 want 2147483647 "
                 r"diff -4294967295\n"]),
    dict(name="int32 at the tolerance edge", base=None,
         files={"got.bin": i32(0, -3, -2147483648), "want.bin": i32(0, -5, 2147483647)},
         args=["compare", "got.bin", "want.bin", "--dtype", "int32", "--atol", "2"], exit=1,
         stdout=[r"mismatches: 1\n", r"  \[2\] got"], absent=[r"  \[1\] got"]),
    dict(name="int64 in integer arithmetic, not through double", base=None,
         files={"got.bin": i64(2 ** 53), "want.bin": i64(2 ** 53 + 1)},
         args=["compare", "got.bin", "want.bin", "--dtype", "int64"], exit=1,
         stdout=[r"  \[0\] got 9007199254740992 want 9007199254740993 diff -1\n"]),
    dict(name="uint64 extremes", base=None, files={"got.bin": u64(0), "want.bin": u64(2 ** 64 - 1)},
         args=["compare", "got.bin", "want.bin", "--dtype", "uint64"], exit=1,
         stdout=[r"max abs error: 18446744073709551615 at \[0\]", r"diff -18446744073709551615"]),
    dict(name="--ulp is for float types only", base=None, files={"got.bin": i32(1), "want.bin": i32(1)},
         args=["compare", "got.bin", "want.bin", "--dtype", "int32", "--ulp", "1"], exit=2,
         stderr=[r"--ulp applies to float types only, not int32"]),
    dict(name="--ulp excludes --atol", base=None, files={"got.bin": f32(1), "want.bin": f32(1)},
         args=["compare", "got.bin", "want.bin", "--dtype", "float32", "--ulp", "1", "--atol", "1"], exit=2,
         stderr=[r"excludes"]),
    dict(name="a NaN absolute tolerance is a usage error (it would fail equal values)", base=None,
         files={"got.bin": f32(1), "want.bin": f32(1)},
         args=["compare", "got.bin", "want.bin", "--dtype", "float32", "--atol", "nan"], exit=2,
         stderr=[r"a tolerance is a finite number >= 0, not nan"]),
    dict(name="a NaN relative tolerance is a usage error (it would pass every integer)", base=None,
         files={"got.bin": i32(1), "want.bin": i32(5)},
         args=["compare", "got.bin", "want.bin", "--dtype", "int32", "--rtol", "nan"], exit=2,
         stderr=[r"a tolerance is a finite number >= 0, not nan"]),
    dict(name="an infinite tolerance is a usage error", base=None, files={"got.bin": f32(0), "want.bin": f32(0)},
         args=["compare", "got.bin", "want.bin", "--dtype", "float32", "--rtol", "inf"], exit=2,
         stderr=[r"a tolerance is a finite number >= 0, not inf"]),
    dict(name="a negative ulp count is a usage error, not the largest count", base=None,
         files={"got.bin": f32(1), "want.bin": f32(2)},
         args=["compare", "got.bin", "want.bin", "--dtype", "float32", "--ulp", "-1"], exit=2,
         stderr=[r"an ulp count is a whole number >= 0, not -1"]),
    dict(name="unknown dtype is a usage error", base=None, files={"got.bin": f32(1), "want.bin": f32(1)},
         args=["compare", "got.bin", "want.bin", "--dtype", "complex64"], exit=2, stderr=[r"unknown dtype complex64"]),
    dict(name="a missing file is a failure", base=None, files={"want.bin": f32(1)},
         args=["compare", "got.bin", "want.bin", "--dtype", "float32"], exit=1,
         stdout=[r"\Aerror: got.bin does not exist\n\Z"]),
    dict(name="compare refuses an output that is a FIFO, not waited on", base=None,
         files={"got.bin": ("fifo",), "want.bin": f32(1)}, args=["compare", "got.bin", "want.bin", "--dtype", "float32"],
         exit=1, timeout=FIFO_TIMEOUT, stdout=[r"\Aerror: got.bin is a FIFO, not a regular file\n\Z"]),
    dict(name="compare refuses an expected file that is a FIFO, not waited on", base=None,
         files={"got.bin": f32(1), "want.bin": ("fifo",)}, args=["compare", "got.bin", "want.bin", "--dtype", "float32"],
         exit=1, timeout=FIFO_TIMEOUT, stdout=[r"\Aerror: want.bin is a FIFO, not a regular file\n\Z"]),
    dict(name="compare refuses a device, which would read as empty or endless", base=None,
         files={"want.bin": f32(1)}, args=["compare", "/dev/zero", "want.bin", "--dtype", "float32"], exit=1,
         timeout=FIFO_TIMEOUT, stdout=[r"\Aerror: /dev/zero is a character device, not a regular file\n\Z"]),

    # ---- qel show ---------------------------------------------------------------------------------
    dict(name="show int8 rows by shape", base=None, files={"v.bin": struct.pack("<6b", 1, -2, 3, 4, 5, -6)},
         args=["show", "v.bin", "--dtype", "int8", "--shape", "2x3"], exit=0,
         stdout=[r"\A\[0, 0\]  1 -2 3\n\[1, 0\]  4 5 -6\ncount 6, min -6, max 5, mean 0.833333333\n\Z"]),
    dict(name="show float32 with NaN and infinity", base=None, files={"v.bin": f32(1.0, NAN, 3.0, -INF)},
         args=["show", "v.bin", "--dtype", "float32"], exit=0,
         stdout=[r"\A\[0\]  1 nan 3 -inf\ncount 4, min -inf, max 3, mean -inf, nan 1, inf 1\n\Z"]),
    dict(name="show float16 summary", base=None, files={"v.bin": f16(0x3C00, 0x3555, 0xC000)},
         args=["show", "v.bin", "--dtype", "float16", "--summary"], exit=0,
         stdout=[r"\Acount 3, min -2, max 1, mean -0.222249349, nan 0, inf 0\n\Z"]),
    dict(name="a .npy of more dimensions than numpy makes arrays of is refused", base=None,
         files={"v.bin": f32(1, 2), "old.npy": b"keep"},
         args=["show", "v.bin", "--dtype", "float32", "--shape", "2" + "x1" * 32, "--npy", "old.npy"], exit=1,
         stderr=[r"\Aqel show: a .npy file that numpy loads has at most 32 dimensions, the shape has 33\n\Z"]),
    dict(name="show refuses a FIFO, not waited on", base=None, files={"v.bin": ("fifo",)},
         args=["show", "v.bin", "--dtype", "float32"], exit=1, timeout=FIFO_TIMEOUT,
         stderr=[r"\Aqel show: v.bin is a FIFO, not a regular file\n\Z"]),
    dict(name="show --npy refuses a FIFO before it writes the .npy", base=None, files={"v.bin": ("fifo",)},
         args=["show", "v.bin", "--dtype", "float32", "--npy", "v.npy"], exit=1, timeout=FIFO_TIMEOUT,
         stderr=[r"\Aqel show: v.bin is a FIFO, not a regular file\n\Z"]),
    dict(name="show refuses a directory", base=None, args=["show", ".", "--dtype", "float32"], exit=1,
         stderr=[r"\Aqel show: \. is a directory, not a regular file\n\Z"]),
    dict(name="a shape of another count", base=None, files={"v.bin": f32(1, 2, 3)},
         args=["show", "v.bin", "--dtype", "float32", "--shape", "2,2"], exit=1,
         stderr=[r"the shape holds 4 elements, v.bin holds 3 float32 elements"]),

    # ---- the command line -------------------------------------------------------------------------
    dict(name="--help", base=None, args=["--help"], exit=0, stdout=[r"check", r"run", r"compare", r"show",
                                                                   r"Exit status: 0 ok, 1 a finding"]),
    dict(name="subcommand --help", base=None, args=["compare", "--help"], exit=0, stdout=[r"--ulp", r"--rtol"]),
    dict(name="run --help names its defaults: the checks, the time limit, --strict and --debug", base=None,
         args=["run", "--help"], exit=0,
         stdout=[r"default bounds,init,print", r"--timeout", r"default 60", r"--strict", r"--debug"]),
    dict(name="a time limit that is not a whole number is a usage error", base="add", args=["run", "add", "--timeout=abc"],
         exit=2),
    dict(name="--version", base=None, args=["--version"], exit=0, stdout=[r"\Aqel \d+\.\d+\.\d+\n\Z"]),
    dict(name="no subcommand", base=None, args=[], exit=2, stderr=[r"subcommand"]),
    dict(name="unknown option", base=None, args=["check", "add", "--frobnicate"], exit=2, stderr=[r"frobnicate"]),

    # ---- qel profile ------------------------------------------------------------------------------
    dict(name="profile tables a launch: blocks, waits, the slowest by running time, calls by total",
         base=None, files={"p.json": json.dumps({"traceEvents": [
             {"ph": "X", "name": "rtStreamSynchronize", "tid": 0, "ts": 100, "dur": 50},
             {"ph": "X", "name": "kernel k", "tid": 1, "ts": 110, "dur": 10},
             {"ph": "X", "name": "SyncAll", "tid": 1, "ts": 111, "dur": 8},
             {"ph": "X", "name": "kernel k", "tid": 2, "ts": 111, "dur": 9},
             {"ph": "X", "name": "SyncAll", "tid": 2, "ts": 119, "dur": 1}]})},
         args=["profile", "p.json"], exit=0,
         stdout=[r"^launch 1: kernel k$", r"^      0     0\.000     0\.010     0\.010        1       0\.008       0\.002$",
                 r"^      1     0\.001     0\.010     0\.009        1       0\.001       0\.008  slowest$",
                 r"^  the launch: 0\.010 ms over 2 blocks; slowest block 1: 0\.008 ms running$",
                 r"^  rtStreamSynchronize +1 +0\.050 +100\.0%$"]),
    dict(name="profile of a file that is no profile names its line", base=None,
         files={"p.json": '{"traceEvents": [\n  {"ph": "X",'}, args=["profile", "p.json"], exit=1,
         stderr=[r"\Ap\.json:2: error: not valid JSON: "]),
    dict(name="profile of a FIFO is refused without waiting", base=None, files={"p.json": ("fifo",)},
         args=["profile", "p.json"], exit=1, timeout=FIFO_TIMEOUT,
         stderr=[r"\Ap\.json: error: is not a regular file\n\Z"]),
    dict(name="run options of --save-expected need it", base="add", args=["run", "add", "--rtol", "0.1"], exit=2,
         stderr=[r"--rtol requires --save-expected"]),
]
