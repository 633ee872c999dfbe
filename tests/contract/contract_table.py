"""The contract mistakes of a kernel's declared parameters against its case, as a table run by
contract_test.py. Each row is a dict:

  name      what it shows
  kernel    the folder of the kernel object under QEL_CONTRACT_KERNELS (kernels/contract.cpp,
            CMakeLists.txt): its kernel_meta/ holds the object and its descriptor
  case      the case: inputs [(type, dtype, size, data)], where data is bytes for a tensor and the
            value text for a scalar, and outputs [size]
  check     (exit status, [regular expressions]) of `qel check --strict NAME`; in the patterns
            {dtype:K}, {size:K}, {type:K} and {out:J} stand for the .cfg line of that list item
  run       (exit status, [regular expressions on standard error]) of `run_kernel NAME`
  output    when set, the bytes run_kernel must write to output 0

The last mistake of the family, a float64 array given from Python for a float32 parameter, is
tests/python/test_signature.py's (the Python module refuses it before anything runs).

A row of a mistake that the launch cannot see (it knows no dtypes) expects run_kernel to run and
to write wrong numbers: that is what the mistake costs without qel check.
"""

import struct


def f32(*values):
    return struct.pack(f"<{len(values)}f", *values)


def f16(*bits):
    return struct.pack(f"<{len(bits)}H", *bits)


X = [float(i) for i in range(16)]
TENSOR, SCALAR = 0, 1
UINT32, FLOAT16, FLOAT32 = 4, 8, 9


def scale_case(n_dtype=UINT32, k_dtype=FLOAT32, swapped=False, x_size=64, n=16):
    scalars = [(SCALAR, n_dtype, 4, str(n)), (SCALAR, k_dtype, 4 if k_dtype == FLOAT32 else 2, "2.0")]
    if swapped:
        scalars = [(SCALAR, k_dtype, 4, "2.0"), (SCALAR, n_dtype, 4, str(n))]
    return dict(inputs=[(TENSOR, FLOAT32, x_size, f32(*X)[:x_size])] + scalars, outputs=[64])


def copy_case(dtype=FLOAT32, data=f32(*X), size=64):
    return dict(inputs=[(TENSOR, dtype, size, data)], outputs=[64])


SCALE_PARAM = r"parameter 1 \(qel_sim::Scalars<uint32_t, float>\)"

CASES = [
    # ---- the corrected kernels and cases pass qel check and run ------------------------------------
    dict(name="scalars packed as the kernel reads them", kernel="scale", case=scale_case(),
         check=(0, [r"\A\Z"]), run=(0, []), output=f32(*[2 * x for x in X])),
    dict(name="float16 data for a Half input", kernel="half_in",
         case=copy_case(FLOAT16, f16(*[0x3C00] * 16), 32), check=(0, [r"\A\Z"]), run=(0, []),
         output=f32(*[1.0] * 16)),
    dict(name="an output at a writable pointer", kernel="copy", case=copy_case(), check=(0, [r"\A\Z"]),
         run=(0, []), output=f32(*X)),
    dict(name="one workspace for one workspace parameter", kernel="prints", case=copy_case(),
         check=(0, [r"\A\Z"]), run=(0, [r"\A\Z"]), output=f32(*X)),

    # ---- the mistakes ---------------------------------------------------------------------------------
    dict(name="float32 data for a Half input", kernel="half_in", case=copy_case(FLOAT32),
         check=(1, [r"^(\./)?kernel_meta/half_in.cfg:{dtype:0}: error: input 0 is float32 \(dtype 9\), but parameter 0 "
                    r"\(const qel_sim::Half\*\) reads float16"]),
         run=(0, [])),
    dict(name="a float16 scalar for a float32 one", kernel="scale", case=scale_case(k_dtype=FLOAT16),
         check=(1, [r"^(\./)?kernel_meta/scale.cfg:{dtype:2}: error: scalar input 2 is float16 at byte 4 of slot 1, "
                    r"but " + SCALE_PARAM + r" reads float32 there"]),
         run=(0, [])),
    dict(name="two scalars in swapped order", kernel="scale", case=scale_case(swapped=True),
         check=(1, [r"^(\./)?kernel_meta/scale.cfg:{dtype:1}: error: scalar input 1 is float32 at byte 0 of slot 1, "
                    r"but " + SCALE_PARAM + r" reads uint32 there",
                    r"^(\./)?kernel_meta/scale.cfg:{dtype:2}: error: scalar input 2 is uint32 at byte 4 of slot 1, "
                    r"but " + SCALE_PARAM + r" reads float32 there"]),
         # The count n is read from the bits of 2.0f: the kernel runs off its buffers, and the fault
         # says nothing of the cause.
         run=(1, [r"memory fault \(SIGSEGV\)"])),
    dict(name="an output bound to a const parameter", kernel="const_out", case=copy_case(),
         check=(1, [r"^(\./)?kernel_meta/const_out.cfg:{out:0}: error: output 0 is passed in slot 1 to parameter 1 "
                    r"\(const float\*\), a pointer to const: the kernel cannot write its output there"]),
         run=(1, [r"qel_sim: rtKernelLaunch: kernel 'const_out': parameter 1 \(const float\*\) receives output 0 "
                  r"\(parameter 1, d\d+, 64 bytes declared\), an output that the kernel is to write, but the "
                  r"parameter points to const; declare it float\*"])),
    dict(name="a tensor size that is not a whole number of elements", kernel="scale", case=scale_case(x_size=62, n=15),
         check=(1, [r"^(\./)?kernel_meta/scale.cfg:{size:0}: error: input 0 size 62 is not a whole number of the 4-byte "
                    r"elements of parameter 0 \(const float\*\)"]),
         run=(0, [])),
    dict(name="one workspace too few", kernel="prints_no_workspace", case=copy_case(),
         check=(1, [r"^(\./)?kernel_meta/prints.json:\d+: error: kernel \"prints\" takes 1 workspace \(parameter 2 "
                    r"\(qel_sim::Workspace\)\), the case has 0",
                    r"^(\./)?kernel_meta/prints.o: error: kernel \"prints\" takes 3 parameters, the argument block of the "
                    r"case holds 2 slots"]),
         run=(1, [r"kernel 'prints' takes 3 parameters, the argument block holds 2 slots"])),
    dict(name="one workspace too many", kernel="prints_two_workspaces", case=copy_case(),
         check=(1, [r"^(\./)?kernel_meta/prints.json:\d+: error: kernel \"prints\" takes 1 workspace \(parameter 2 "
                    r"\(qel_sim::Workspace\)\), the case has 2"]),
         run=(1, [r"kernel 'prints' takes 3 parameters, the argument block holds 4 slots"])),
    dict(name="a forgotten declaration", kernel="undeclared", case=copy_case(),
         check=(1, [r"^(\./)?kernel_meta/undeclared.o: warning: kernel \"undeclared\" declares no parameters, so nothing "
                    r"checks the case against them: write QEL_KERNEL_PARAMS\(undeclared\); after its definition"]),
         run=(0, []), output=f32(*X)),
]
