"""Host-side access to libqel_profiling for Python tools, through ctypes (numpy optional).

A case built from arrays, run, its outputs back as arrays and its printf text as a string:

    import numpy as np
    import qel_profiling as qp

    case = qp.Case("add", kernel=qp.Kernel.from_directory("build/default/examples/add/kernel_meta", "add"),
                   dump_print=True)
    case.add_input(np.arange(128, dtype=np.float32), name="x")   # held as it is, not copied
    case.add_input(np.ones(128, dtype=np.float32), name="y")
    case.add_output((128,), np.float32, init=True, name="z")    # numpy's order: shape, dtype
    result = qp.run(case, timeout=30)
    print(result.printf, end="")
    z = result["z"]                             # a writable numpy.ndarray of float32 the caller owns

    k = qp.Kernel.load("build/default/examples/add/kernel_meta/add.o")
    z = k(np.arange(128, dtype=np.float32), np.ones(128, dtype=np.float32), out_shapes=(128,))
                                                # a kernel that declares its parameters, called
                                                # like a GPU kernel; its outputs from their types
    qp.run("add", dir="build/default/examples/add")   # a case folder's kernel_meta/add.cfg
    case.save("my_case")                        # my_case/kernel_meta/add.cfg: `run_kernel add` runs it
    case.save("my_case", expected=result)       # and its outputs as the expected ones (`qel run add`)
    result.report("add.html")                   # one self-contained page about the run
    qp.run_many([case, case], processes=2)      # independent runs in worker processes

docs/python.md describes the module as a whole; help() of each function its parameters.

`run` stages the case itself through the launch layer's staging functions, with the input arrays
where they lie and the outputs written into the arrays it returns, and has the printf analysis
write its text into a private temporary folder, which it reads back: the text is returned, and
reaches the terminal only when asked (echo=True). `timeout=` bounds a run (time_limit() every run
of a block). The older entry points keep working: `run_kernel` (the library's case runner, as
`run_kernel NAME` does it), `run_case`, `stage_and_run`, `print_analysis`, `load_case`.

Kernels that declare their parameters (QEL_KERNEL_PARAMS with typed parameters) are held to
them: a Case refuses, before it runs or is saved, an input array whose dtype differs from its
parameter's element type ("parameter 0 (const float*) takes float32; the array is float64"); the
argument block's layout comes from the library's case reader. Kernel.signature() gives the
parameters as the library reads them from the object.

Failures. Every failure of every function here raises QelError or one of its subclasses, never a
bare OSError: QelCaseError (a case that is missing, cannot be read or cannot be built; also a
ValueError), QelRunError (the launch failed: descriptor, kernel object, device runtime),
QelAnalysisError (the printf analysis failed), QelOutputError (a result file could not be written)
and QelLibraryError (the library cannot be loaded or lacks a function, or numpy is missing for a
function that needs it). Each carries `reason` (the device runtime's own explanation of a failed
runtime call), `status_name`, `message` (the failure alone), `where` (the library's source and line,
"layer.cpp:412", or the configuration line the case reader refused, "./kernel_meta/add.cfg:18"; ""
when none), `call` and `status` (the runtime call that failed and its status) and `text` (the
library's full fatal text with date, position and stack trace). str(error) is one line: the reason,
then the message and the status's name.

Runs never overlap inside one process. The launch layer keeps its run state in process-wide
globals and a run changes the process's working directory, so every function here that calls the
library holds one module-level lock (qel_profiling.LOCK, re-entrant) for the whole call; threads
that call them simply take turns. Runs that should proceed side by side go to `run_many`, which
gives each one a worker process of its own (a fresh interpreter, so no main guard is needed), or
to any concurrent.futures.Executor (executor=). Between processes, a run in a case folder holds the
library's per-case lock there, as run_kernel does, so two runs of one case in one folder take
turns. Ctrl-C during a run started from the main thread asks the simulated device to end the
launch, and KeyboardInterrupt is raised once the library has cleaned up.

The library is found, in this order: the path given to Library(); for a package that `cmake
--install` installed, the library installed with it (the installation writes its place, relative to
the folder that holds the package, into _binding.py, so the installed tree can move); the
environment variable QEL_PROFILING_LIBRARY; a library two folders above the folder that holds the
package ({prefix}/lib beside {prefix}/lib/pythonX.Y/site-packages: a package pip installed into the
prefix the library was installed into); {sys.prefix}/lib; the dynamic loader's search path. When
none loads, the error lists every place looked at and how to point elsewhere.

The package's modules, by concern: errors (QelError and its subclasses, QelWarning), case (Case,
Kernel, Input, Scalar, Output: building, saving and loading cases), result (Result and the result
files), runner (run, time_limit and the older entry points), batch (run_many), testing (a pytest
plugin: fixtures, assert_outputs_close, the qel_time_limit marker; imported on its own), _binding
(the library through ctypes: Library, Staging, find_library, LOCK) and _dtypes (the kind codes, and
the element types as the library gives them). Everything public but testing is imported here: use
it as qel_profiling.NAME.

Element types. The package keeps no list of its own: the dtype codes UINT8, INT8, ..., FLOAT32 (one
attribute per type the library knows, its name in upper case), element_types() and the names that
add_scalar and add_output take come from the library's table (QelDtypeTable). The first Library
made hands its table over; a dtype code asked for before that loads the library find_library()
names.

Without numpy the module works on bytes: inputs are given as bytes, and outputs come back as bytes.
What needs numpy (qel_profiling.testing's comparisons) says so when it is called, with how to get
it: `apt install python3-numpy` or `python3 -m pip install numpy`.
"""

# _library (the default Library) and _np (numpy, None without it) are for the tests.
from ._binding import LOCK, Library, Staging, _library, find_library
from ._dtypes import (TYPE_DESC_TENSOR, TYPE_FT_SCALAR, TYPE_FT_TENSOR, TYPE_INPUT_SCALAR, TYPE_TENSOR,
                      TYPE_TENSOR_ADDR, TYPE_TENSOR_ADDR_LIST, ElementType, _element_types, _np, _type_code_attribute)
from .batch import run_many
from .case import Case, Input, Kernel, Output, Scalar
from .errors import (QelAnalysisError, QelCaseError, QelError, QelLibraryError, QelOutputError, QelRunError,
                     QelWarning)
from .result import Result
from .runner import case_report, load_case, print_analysis, run, run_case, run_kernel, stage_and_run, time_limit

__version__ = "0.1.0"

_NAMES = [
    "QelError", "QelCaseError", "QelRunError", "QelAnalysisError", "QelOutputError", "QelLibraryError",
    "QelWarning", "LOCK",
    "Case", "Kernel", "Input", "Scalar", "Output", "Result", "run", "run_many", "time_limit", "__version__",
    "Library", "Staging", "find_library", "run_kernel", "run_case", "stage_and_run", "print_analysis",
    "load_case", "case_report", "element_types", "ElementType",
    "TYPE_TENSOR", "TYPE_INPUT_SCALAR", "TYPE_TENSOR_ADDR_LIST", "TYPE_TENSOR_ADDR", "TYPE_FT_TENSOR",
    "TYPE_FT_SCALAR", "TYPE_DESC_TENSOR",
]


def element_types():
    """The element types of a case, in code order, as the library's table gives them
    (ElementType: code, name, bytes, kind, is_float, signed, float_max)."""
    return _element_types()


def __getattr__(name):
    # The dtype codes (UINT8, ..., FLOAT32: the library's element types in upper case), and
    # __all__, which names them too, come from the library's table on first use.
    if name == "__all__":
        return _NAMES + [t.name.upper() for t in _element_types()]
    try:
        return _type_code_attribute(name)
    except AttributeError:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}") from None
