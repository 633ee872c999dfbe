"""Cases built in Python: the kernel, inputs, scalars and outputs, the case configuration they
make, and saving a case into a folder and loading one from it."""

import dataclasses
import json
import math
import os
import pathlib
import re
import shutil
import tempfile
import typing
import warnings

from ._binding import LOCK, Library, Staging, _folder, _library
from ._dtypes import (_KIND_NAMES, _SCALAR_KINDS, _TENSOR_KINDS, TYPE_FT_SCALAR, TYPE_FT_TENSOR, TYPE_INPUT_SCALAR,
                      TYPE_TENSOR, _as_array, _buffer_bytes, _buffer_nbytes, _dtype_name, _is_np_integer,
                      _is_np_scalar, _item_size, _scalar_code, _scalar_value, _tensor_buffer, _type_named, _type_of,
                      _whole_number)
from .errors import QelCaseError, QelLibraryError, QelWarning, _os_errors


# A folder or file given as a path.
_PathLike = typing.Union[str, "os.PathLike[str]"]


@dataclasses.dataclass
class Kernel:
    """The kernel of a case: its descriptor file and its kernel object file.

    The object keeps its file name when the case is saved or run; it must be the name the
    descriptor gives it (binFileName followed by binFileSuffix), as qel_add_kernel writes it. From
    CMake, a qel_add_kernel target gives both: $<TARGET_PROPERTY:tgt,QEL_KERNEL_DESCRIPTOR> and
    $<TARGET_FILE:tgt>.
    """

    descriptor: str
    object: str
    # The files' bytes, for a kernel that travels to another machine (Case._whole): written in
    # place of the files when the case is placed.
    descriptor_data: typing.Optional[bytes] = dataclasses.field(default=None, repr=False, compare=False)
    object_data: typing.Optional[bytes] = dataclasses.field(default=None, repr=False, compare=False)

    @classmethod
    def from_directory(cls, directory: _PathLike, case_name: str, object_name: typing.Optional[str] = None,
                       *, library: typing.Optional["Library"] = None) -> "Kernel":
        """The kernel that qel_add_kernel(... CASE_NAME case_name OUTPUT_DIRECTORY directory) built:
        {directory}/{case_name}.json and the object file it names, as the launch layer's
        descriptor reader finds it ({case_name}.o when the descriptor cannot be read).

        directory:   the folder that holds the descriptor and the object
        case_name:   the descriptor's name without .json
        object_name: the object's file name, when it is not the one the descriptor names
        library:     the Library whose descriptor reader is asked (default: find_library()'s)"""
        directory = _folder(directory, "the kernel folder")
        descriptor = directory / f"{case_name}.json"
        if object_name is None:
            object_name = f"{case_name}.o"
            if descriptor.is_file():
                named = (library or _library()).descriptor_report(str(directory / case_name)).get("bin_file")
                if isinstance(named, str) and named:
                    object_name = os.path.basename(named)
        return cls(descriptor=str(descriptor), object=str(directory / object_name))

    @classmethod
    def load(cls, object_path, *, descriptor=None, library: typing.Optional["Library"] = None) -> "Kernel":
        """The kernel of the object file `object_path` ("kernel_meta/add.o") and its descriptor:
        `descriptor`, or the descriptor beside the object that names it (as qel_add_kernel writes
        them: add.json for add.o)."""
        obj = _folder(object_path, "the kernel object")
        if descriptor is None:
            candidates = [obj.with_suffix(".json")] + sorted(obj.parent.glob("*.json"))
            library = library or _library()
            for candidate in candidates:
                if candidate.is_file() and not candidate.name.endswith(".expect.json"):
                    named = library.descriptor_report(str(candidate.with_suffix(""))).get("bin_file")
                    if isinstance(named, str) and os.path.basename(named) == obj.name:
                        descriptor = candidate
                        break
            if descriptor is None:
                raise QelCaseError(f"no descriptor beside {obj} names it (its binFileName and binFileSuffix)")
        return cls(descriptor=str(descriptor), object=str(obj))

    def name(self, library: typing.Optional["Library"] = None) -> str:
        """The kernel function's name, as the descriptor's kernelName gives it."""
        report = (library or _library()).descriptor_report(str(pathlib.Path(self.descriptor).with_suffix("")))
        if not report.get("ok"):
            raise QelCaseError(f"the descriptor {self.descriptor} cannot be read: {report.get('error')}")
        return report["kernel_name"]

    def signature(self, library: typing.Optional["Library"] = None) -> typing.Optional[list]:
        """The parameters that the object declares for the kernel (QEL_KERNEL_PARAMS), as the
        library reads them: one dict per parameter ("index", "c_type", "role", "element" (dtype
        code or None), "const", "scalars"; see QelKernelSignatureReport). None when the kernel
        declares none, or only its count."""
        library = library or _library()
        if "QelKernelSignatureReport" not in library._optional:
            return None  # an older library: no reader of signatures, so nothing to hold the case to
        report = library.kernel_signature(self.object, self.name(library))
        if not report.get("ok"):
            raise QelCaseError(f"the kernel object {self.object}: {report.get('error')}")
        signature = report.get("signature")
        return None if signature is None else signature["params"]

    def __call__(self, *args, blocks: typing.Optional[int] = None, out_shapes=None, out_dtypes=None,
                 dump_print: bool = False, library: typing.Optional["Library"] = None):
        """Runs the kernel on `args` and returns its output arrays (one array for one output), the
        way GPU-array libraries call a kernel:

            k = qel_profiling.Kernel.load("kernel_meta/add.o")
            z = k(x, y, blocks=8, out_shapes=(128,))

        The kernel must declare its parameters (QEL_KERNEL_PARAMS); they say what each argument
        is. In parameter order: a pointer takes an input array of its element type, a
        qel_sim::Scalars<...> slot takes one value per scalar, a 64-bit integer one value; the
        last len(out_shapes) pointers are the outputs, allocated from their declared element type
        (`out_dtypes` for pointers of no element type, such as uint8_t*; default uint8) with their
        shape; Workspace parameters get the descriptor's workspaces. `blocks` overrides the
        descriptor's block count. The Result of the run is kept as `last_result`."""
        from .runner import run  # the runner imports this module
        library = library or _library()
        params = self.signature(library)
        if params is None:
            raise QelCaseError(f"the kernel in {self.object} declares no parameter types (QEL_KERNEL_PARAMS): "
                               "a call cannot tell its arguments apart; build a Case instead")
        if out_shapes is None:
            out_shapes = []
        elif isinstance(out_shapes, int) or _is_np_integer(out_shapes) or (
                isinstance(out_shapes, tuple) and all(isinstance(n, int) or _is_np_integer(n) for n in out_shapes)):
            out_shapes = [out_shapes]
        out_shapes = list(out_shapes)
        if out_dtypes is not None and not isinstance(out_dtypes, (list, tuple)):
            out_dtypes = [out_dtypes]
        pointers = [p for p in params if p["role"] == "pointer"]
        if len(out_shapes) > len(pointers):
            raise QelCaseError(f"{len(out_shapes)} output shapes for a kernel of {len(pointers)} pointer parameters")
        outputs = pointers[len(pointers) - len(out_shapes):]
        case = Case(pathlib.Path(self.descriptor).stem, kernel=self, dump_print=dump_print)
        pending = list(args)

        def take(what: str):
            if not pending:
                raise QelCaseError(f"the kernel takes {what} after the {len(args)} arguments given")
            return pending.pop(0)

        for p in params:
            if p["role"] == "pointer" and p not in outputs:
                case.add_input(take(f"an array for parameter {p['index']} ({p['c_type']})"))
            elif p["role"] == "scalars":
                for s in p["scalars"]:
                    case.add_scalar(take(f"a scalar for parameter {p['index']} ({p['c_type']})"), s["dtype"])
            elif p["role"] == "integer":
                case.add_scalar(take(f"a value for parameter {p['index']} ({p['c_type']})"),
                                "int64" if p["c_type"] == "int64_t" else "uint64")
        if pending:
            raise QelCaseError(f"{len(args)} arguments for a kernel that takes {len(args) - len(pending)}")
        for k, (p, shape) in enumerate(zip(outputs, out_shapes)):
            dtype = _type_of(p["element"]).name if p["element"] is not None else \
                (out_dtypes[k] if out_dtypes is not None and k < len(out_dtypes) else "uint8")
            case.add_output(dtype, shape, init=True)
        with tempfile.TemporaryDirectory(prefix="qel_profiling_kernel_") as folder:
            if blocks is not None:
                case.kernel = self._with_blocks(blocks, pathlib.Path(folder))
            self.last_result = run(case, library=library)
        results = self.last_result.outputs
        return results[0] if len(results) == 1 else tuple(results)

    def _with_blocks(self, blocks, folder: pathlib.Path) -> "Kernel":
        """This kernel with a copy of its descriptor in `folder` that says `blocks` blocks."""
        blocks = _whole_number(blocks, "the block count")
        text = pathlib.Path(self.descriptor).read_text(encoding="utf-8")
        changed, count = re.subn(r'("blockDim"\s*:\s*)\d+', lambda m: m.group(1) + str(blocks), text, count=1)
        if count != 1:
            raise QelCaseError(f"the descriptor {self.descriptor} has no blockDim line to change")
        descriptor = folder / pathlib.Path(self.descriptor).name
        descriptor.write_text(changed, encoding="utf-8")
        return Kernel(descriptor=str(descriptor), object=self.object)


class Input:
    """A tensor-like input of a case.

    kind:   TYPE_TENSOR, TYPE_TENSOR_ADDR_LIST, TYPE_TENSOR_ADDR, TYPE_DESC_TENSOR or TYPE_FT_TENSOR
    buffer: what the run stages, where it lies: bytes, or a numpy array (C-contiguous,
            little-endian) that the case holds without a copy, so a change made to the array
            before the run is what the run stages (give array.copy() to keep it as it is now)
    dtype:  the element type's name when known (its code goes into the configuration's dtype list)
    file:   the data file's path as the configuration names it, None for the default
    shape:  the array's shape, None for bytes
    name:   the name that Case.input() and Case.set_input() know it by, None for none (a loaded
            case's inputs are named after their data files: "x" for ./kernel_meta/x.bin)
    """

    def __init__(self, kind: int, data: typing.Any, dtype: typing.Optional[str] = None,
                 file: typing.Optional[str] = None, shape: typing.Optional[tuple] = None,
                 name: typing.Optional[str] = None) -> None:
        """Parameters as the attributes; `data` becomes `buffer`."""
        self.kind = kind
        self.buffer = data
        self.dtype = dtype
        self.file = file
        self.shape = shape
        self.name = name

    @property
    def data(self) -> bytes:
        """The input's bytes (for an array, a copy made at each call)."""
        return _buffer_bytes(self.buffer)

    @property
    def nbytes(self) -> int:
        """The input's byte size."""
        return _buffer_nbytes(self.buffer)

    @property
    def array(self):
        """The data as a numpy array of its dtype (and shape); bytes without numpy or dtype."""
        return _as_array(self.buffer, self.dtype, self.shape)

    def __eq__(self, other) -> bool:
        if not isinstance(other, Input):
            return NotImplemented
        return ((self.kind, self.dtype, self.file, self.shape, self.name) ==
                (other.kind, other.dtype, other.file, other.shape, other.name)
                and _same_bytes(self.buffer, other.buffer))

    __hash__ = None

    def __repr__(self) -> str:
        return (f"Input(kind={self.kind}, {self.nbytes} bytes, dtype={self.dtype!r}, shape={self.shape}, "
                f"file={self.file!r}, name={self.name!r})")


def _same_bytes(a, b) -> bool:
    return memoryview(a).cast("B") == memoryview(b).cast("B")


@dataclasses.dataclass
class Scalar:
    """An input scalar (flow_table False) or flow-table scalar, with the dtype code of its element
    type."""

    dtype: int
    value: typing.Union[int, float]
    flow_table: bool = False


@dataclasses.dataclass
class Output:
    """An output: `size` bytes, read back as `dtype` (a name) and `shape` when given; `init` clears
    its device memory before the launch; `file` is its result file's path; `name` the name that
    Result[name] and Case.output() know it by (None: a loaded case's outputs are named after their
    result files, "z" for ./output/z.bin)."""

    size: int
    dtype: typing.Optional[str] = None
    shape: typing.Optional[tuple] = None
    init: bool = False
    file: typing.Optional[str] = None
    name: typing.Optional[str] = None
    # What kernel_meta/{name}.expect.json says the output must hold, for a loaded case (None: no
    # expectation): "file" (relative to the case folder), "data" (its bytes, so that the case
    # carries them), "rtol", "atol", "ulp", "count" as the file gives them.
    expected: typing.Optional[dict] = dataclasses.field(default=None, repr=False, compare=False)


# Text that the case reader takes apart: a configuration line holds one item, and a key line's
# value loses its white space and ends at its first comma.
_NAME = re.compile(r"^[A-Za-z0-9_][A-Za-z0-9_.+-]*$")


# The reader takes a path's characters as they stand between the quotes, with no JSON escapes: a
# control character would have to be written as one, anything else is written as itself (UTF-8).
_CONTROL = re.compile(r"[\x00-\x1f\x7f]")


def _check_item_path(path: str, what: str) -> str:
    if not path or any(c in path for c in '"\\') or _CONTROL.search(path) or path != path.lstrip(" ") \
            or not path.isprintable() and _has_surrogates(path):
        raise QelCaseError(f"{what} {path!r} cannot stand in a case configuration "
                           "(empty, or with a quote, backslash, control character, leading blank or "
                           "bytes that are not UTF-8)")
    return path


def _has_surrogates(text: str) -> bool:
    # os.fsdecode keeps bytes that are not UTF-8 as lone surrogates, which no UTF-8 file can hold.
    try:
        text.encode("utf-8")
        return False
    except UnicodeEncodeError:
        return True


def _quoted(path: str) -> str:
    # Non-ASCII text as itself: json.dumps would write "\u00e9", which the reader takes literally.
    return json.dumps(path, ensure_ascii=False)


def _staged_limit() -> typing.Optional[int]:
    """The library's limit for one tensor or output, None when the library cannot be loaded (the
    run, which loads it, refuses then)."""
    try:
        return _library().max_staged_bytes()
    except QelLibraryError:
        return None


def _check_staged_size(what: str, index: int, nbytes: int):
    limit = _staged_limit()
    if limit is not None and nbytes > limit:
        raise QelCaseError(f"{what} {index} of {nbytes} bytes is larger than the {limit} bytes that the library "
                           "stages for one tensor, flow table or output")


def _dtype_and_shape(first, second, dtype, shape):
    """(dtype, shape) of add_output's arguments: positionals in either order, keywords by name."""
    positional = [value for value in (first, second) if value is not None]
    if dtype is not None or shape is not None:
        if len(positional) > 1:
            raise QelCaseError("add_output takes the shape and dtype either by position or by keyword")
        if positional:
            if dtype is not None and shape is not None:
                raise QelCaseError("add_output got the shape and dtype by keyword and another value by position")
            if dtype is not None:
                shape = positional[0]
            else:
                dtype = positional[0]
        return dtype, shape
    if not positional:
        return None, None
    if len(positional) == 1:
        value = positional[0]
        return (None, value) if isinstance(value, (tuple, list)) else (value, None)
    if isinstance(first, (tuple, list)) or _shape_like(first) and not _shape_like(second):
        return second, first
    return first, second


def _shape_like(value) -> bool:
    return isinstance(value, (int, tuple, list)) and not isinstance(value, bool) or _is_np_integer(value)


def _item_name(name, file, fallback: str) -> str:
    if name:
        return name
    if file:
        stem = os.path.basename(file)
        return stem.rsplit(".", 1)[0] if "." in stem.lstrip(".") else stem
    return fallback


def _find(key, names: typing.List[str], count: int, what: str, case: str) -> int:
    if isinstance(key, str):
        found = [i for i, name in enumerate(names) if name == key]
        if len(found) == 1:
            return found[0]
        if found:
            raise QelCaseError(f"case {case} has {len(found)} {what}s named {key!r}; give its index")
        raise QelCaseError(f"case {case} has no {what} named {key!r} (its {what}s: {', '.join(names) or 'none'})")
    if isinstance(key, bool) or not (isinstance(key, int) or _is_np_integer(key)):
        raise QelCaseError(f"an {what} is given by its index or name, not {key!r}")
    if not -count <= int(key) < count:
        raise QelCaseError(f"case {case} has {count} {what}s; there is no {what} {key}")
    return int(key) % count


class Case:
    """A case built in Python: inputs, scalars, outputs, switches and the kernel.

        case = Case("add", kernel=Kernel.from_directory(".../kernel_meta", "add"), dump_print=True)
        case.add_input(x, name="x")               # tensor (numpy array or bytes), held without a copy
        case.add_input(table, kind="flow_table")
        case.add_scalar(np.int32(3))              # dtype from the numpy scalar (or add_scalar(3, "int32"))
        case.add_output((8, 16), np.float32, init=True, name="z")   # numpy's order: shape, dtype
        result = run(case); z = result["z"]

    Inputs keep the order in which they are added, which is the order of the configuration's
    input list; the launch layer places tensors, scalars and flow tables in their own parts of the
    argument block in that order.
    """

    def __init__(self, name: str, kernel: typing.Optional[Kernel] = None, *, dump_print: bool = False,
                 print_index: int = 0, printf_dir: typing.Optional[str] = None, printf_to_screen: bool = True,
                 vector_core: bool = False, enable_l2: bool = False) -> None:
        """A case without inputs or outputs yet.

        name:             the case name: letters, digits and _.+- (not starting with .+-); its
                          files are kernel_meta/{name}.cfg, .json, ...
        kernel:           its Kernel (descriptor and object), needed to run or save it
        dump_print:       the kernel prints: dump its print workspace and decode the records
        print_index:      which of the descriptor's workspaces holds the print records
        printf_dir:       where a saved case's run_kernel writes its printf text file ("null": no
                          file; default ./kernel_meta/{name}_printf.data)
        printf_to_screen: a saved case's run_kernel also prints the text
        vector_core:      the kernel runs on the vector core
        enable_l2:        L2 argument mode; no configuration key sets it, so only `run` reaches it
        """
        if not isinstance(name, str) or not _NAME.match(name):
            raise QelCaseError(f"a case name is letters, digits and _.+- (not starting with .+-), not {name!r}")
        self.name = name
        self.kernel = kernel
        self.inputs: typing.List[typing.Union[Input, Scalar]] = []
        self.outputs: typing.List[Output] = []
        self.dump_print = bool(dump_print)
        self.print_index = print_index
        self.printf_dir = printf_dir if printf_dir is not None else f"./kernel_meta/{name}_printf.data"
        self.printf_to_screen = bool(printf_to_screen)
        self.vector_core = bool(vector_core)
        self.enable_l2 = bool(enable_l2)

    def __repr__(self) -> str:
        return (f"Case({self.name!r}, inputs={len(self.inputs)}, outputs={len(self.outputs)}, "
                f"dump_print={self.dump_print}, enable_l2={self.enable_l2})")

    # -- building ---------------------------------------------------------------------------------
    def add_input(self, data: typing.Any, kind: typing.Union[str, int] = "tensor", *, dtype: typing.Any = None,
                  file: typing.Optional[str] = None, name: typing.Optional[str] = None) -> "Case":
        """Adds a tensor-like input and returns the case.

        data:  a numpy array (of at least one dimension: a 0-d array is a scalar, see add_scalar)
               or bytes. The case holds the array itself, not a copy: the run stages it where it
               lies, and sees changes made to it before the run.
        kind:  "tensor", "address_list", "address", "descriptor", "flow_table" or the TYPE_ code
        dtype: the element type the case declares for it (its code goes into the configuration).
               An array must be of that dtype: one of another dtype is refused rather than staged
               with bytes the kernel would misread (convert it with array.astype(dtype)); bytes, or
               an array of uint8, stand for raw bytes and take any dtype.
        file:  the data file's path in a saved case (default ./kernel_meta/{name}_input{i}.bin)
        name:  the input's name, for input() and set_input()
        The byte size may not exceed the library's limit for one tensor (QelMaxStagedBytes,
        2147483647), which is refused before anything is copied."""
        code = _KIND_NAMES.get(kind, kind) if isinstance(kind, str) else kind
        if isinstance(code, bool) or code not in _TENSOR_KINDS + (TYPE_FT_TENSOR,):
            raise QelCaseError(f"input kind {kind!r} is not one of {', '.join(_KIND_NAMES)}")
        item = self._make_input(data, code, dtype, len(self.inputs))
        if file is not None:
            _check_item_path(file, "the data file")
        item.file = file
        self._check_new_name(name, self.inputs, "input")
        item.name = name
        self.inputs.append(item)
        return self

    def _make_input(self, data, code: int, dtype, index: int) -> Input:
        # Refused before anything is converted or copied: a strided view may stand for far more
        # memory than it holds.
        if hasattr(data, "nbytes") or isinstance(data, (bytes, bytearray)):
            _check_staged_size("input", index, data.nbytes if hasattr(data, "nbytes") else len(data))
        buffer, array_dtype, shape = _tensor_buffer(data)
        name = _dtype_name(dtype) if dtype is not None else array_dtype
        if name != array_dtype:
            if array_dtype is not None and array_dtype != "uint8":
                raise QelCaseError(f"input {index} is declared {name}, but the array is {array_dtype}: convert "
                                   f"it with array.astype(numpy.{name}) (bytes or a uint8 array stand for raw "
                                   "bytes and take any dtype)")
            shape = None
            if name is not None and _buffer_nbytes(buffer) % _item_size(name):
                raise QelCaseError(f"an input of {_buffer_nbytes(buffer)} bytes is not a whole number of "
                                   f"{name} elements")
        _check_staged_size("input", index, _buffer_nbytes(buffer))
        return Input(kind=code, data=buffer, dtype=name, shape=shape)

    def set_input(self, key: typing.Union[int, str], data: typing.Any) -> "Case":
        """Replaces the data of the tensor input `key` (its index among all inputs, or its name)
        with `data` (a numpy array or bytes, held as add_input holds it) and returns the case. The
        input keeps its kind, file, name and declared dtype: an array of another dtype (not uint8)
        is refused; its size may change."""
        index = self._input_index(key)
        old = self.inputs[index]
        if not isinstance(old, Input):
            raise QelCaseError(f"input {key!r} is a scalar; set its value with case.inputs[{index}].value")
        item = self._make_input(data, old.kind, old.dtype, index)
        item.file, item.name = old.file, old.name
        self.inputs[index] = item
        return self

    def input(self, key: typing.Union[int, str]) -> typing.Union[Input, Scalar]:
        """The input `key`: its index among all inputs, or its name (as given to add_input, or the
        stem of its data file: "x" for ./kernel_meta/x.bin)."""
        return self.inputs[self._input_index(key)]

    def output(self, key: typing.Union[int, str]) -> Output:
        """The output `key`: its index, or its name (see Output)."""
        return self.outputs[self.output_index(key)]

    def output_names(self) -> typing.List[str]:
        """Each output's name: the one it was given, else the stem of its result file ("z" for
        ./output/z.bin), else "output{i}"."""
        return [_item_name(out.name, out.file, f"output{i}") for i, out in enumerate(self.outputs)]

    def output_index(self, key: typing.Union[int, str]) -> int:
        """The index of output `key` (an index or a name)."""
        return _find(key, self.output_names(), len(self.outputs), "output", self.name)

    def _input_index(self, key) -> int:
        names = [_item_name(getattr(item, "name", None), getattr(item, "file", None), f"input{i}")
                 for i, item in enumerate(self.inputs)]
        return _find(key, names, len(self.inputs), "input", self.name)

    @staticmethod
    def _check_new_name(name, items, what: str):
        if name is None:
            return
        if not isinstance(name, str) or not name:
            raise QelCaseError(f"an {what} name is a non-empty str, not {name!r}")
        if any(getattr(item, "name", None) == name for item in items):
            raise QelCaseError(f"the case has an {what} named {name!r} already")

    def add_scalar(self, value: typing.Any, dtype: typing.Any = None, *, flow_table: bool = False) -> "Case":
        """Adds a scalar and returns the case.

        value:      a number: a numpy scalar (np.float32(2.5)) or 0-d array, whose dtype is the
                    scalar's unless `dtype` says otherwise, or a Python int or float with a dtype
        dtype:      one of uint8, int8, uint16, int16, uint32, int32, uint64, int64, float16,
                    float32, as a name, numpy dtype or code; the value must fit it
        flow_table: a flow-table scalar instead of an input scalar"""
        if _is_np_scalar(value):
            if dtype is None:
                dtype = value.dtype
            value = value.item()
        if dtype is None:
            raise QelCaseError(f"add_scalar({value!r}) needs a dtype: a Python number has none (give "
                               "add_scalar(value, 'int32'), or a numpy scalar such as numpy.int32(value))")
        code = _scalar_code(dtype)
        self.inputs.append(Scalar(dtype=code, value=_scalar_value(code, value, strict=True),
                                  flow_table=bool(flow_table)))
        return self

    def add_output(self, first: typing.Any = None, second: typing.Any = None, /, *, shape: typing.Any = None,
                   dtype: typing.Any = None, size: typing.Optional[int] = None,
                   init: bool = False, file: typing.Optional[str] = None,
                   name: typing.Optional[str] = None) -> "Case":
        """Adds an output and returns the case.

        shape, dtype: the output is read back as a numpy array of `dtype` and `shape` (an int or a
               tuple), as numpy.empty(shape, dtype) would make it. Positionally either order
               works: add_output((8, 16), np.float32) in numpy's order (the shape a tuple or list,
               or an int followed by a dtype that is not a number), and add_output(np.float32,
               (8, 16)) as before; two ints are a dtype code and a shape.
        size:  the byte size instead, for an output without a dtype (it comes back as bytes), or
               as a check of shape and dtype
        init:  clear its device memory before the launch
        file:  its result file in a saved case (default ./output/{name}_output{i}.bin)
        name:  its name, for Result[name] and output()
        The byte size may not exceed the library's limit for one output (QelMaxStagedBytes,
        2147483647, the same as for inputs)."""
        dtype, shape = _dtype_and_shape(first, second, dtype, shape)
        dtype_name = _dtype_name(dtype) if dtype is not None else None
        if shape is not None:
            extents = (shape,) if isinstance(shape, int) or _is_np_integer(shape) else shape
            try:
                shape = tuple(_whole_number(n, f"output shape {shape!r}") for n in extents)
            except TypeError:
                raise QelCaseError(f"output shape {shape!r} is not an int or a sequence of ints") from None
            if any(n < 0 for n in shape):
                raise QelCaseError(f"output shape {shape} has a negative extent")
        if dtype_name is not None:
            if size is not None:
                size = _whole_number(size, "an output size")
            count = math.prod(shape) if shape is not None else None
            if count is None:
                if size is None:
                    raise QelCaseError("an output with a dtype needs a shape or a size")
                if size % _item_size(dtype_name):
                    raise QelCaseError(f"output size {size} is not a whole number of {dtype_name} elements")
                count = size // _item_size(dtype_name)
                shape = (count,)
            nbytes = count * _item_size(dtype_name)
            if size is not None and size != nbytes:
                raise QelCaseError(f"output size {size} differs from {shape} of {dtype_name} ({nbytes} bytes)")
            size = nbytes
        elif size is None:
            raise QelCaseError("an output needs a dtype and shape, or a size in bytes")
        size = _whole_number(size, "an output size")
        limit = _staged_limit()
        if not 0 <= size <= (limit if limit is not None else size):
            raise QelCaseError(f"an output size is 0 to {limit} bytes (the library's limit for one tensor or "
                               f"output), not {size}")
        if file is not None:
            _check_item_path(file, "the output file")
        self._check_new_name(name, self.outputs, "output")
        self.outputs.append(Output(size=int(size), dtype=dtype_name, shape=shape, init=bool(init), file=file,
                                   name=name))
        return self

    # -- what the launch layer is given ------------------------------------------------------------
    def _input_file(self, index: int, item: Input) -> str:
        return item.file or f"./kernel_meta/{self.name}_input{index}.bin"

    def _output_file(self, index: int, item: Output) -> str:
        return item.file or f"./output/{self.name}_output{index}.bin"

    @property
    def output_files(self) -> typing.List[str]:
        """Each output's result file as a saved case names it."""
        return [self._output_file(i, out) for i, out in enumerate(self.outputs)]

    def _check_print_index(self):
        index = self.print_index
        if isinstance(index, bool) or not (isinstance(index, int) or _is_np_integer(index)) \
                or not 0 <= index <= 2**32 - 1:
            raise QelCaseError(f"print_index is a workspace number from 0 to 4294967295, not {index!r}")

    @property
    def staging(self) -> Staging:
        """The case in the terms of the staging interface."""
        self._check_print_index()
        return Staging(
            bin_path=f"./kernel_meta/{self.name}",
            tensors=[(i.kind, i.buffer) for i in self.inputs if isinstance(i, Input) and i.kind != TYPE_FT_TENSOR],
            input_scalars=[(s.dtype, s.value) for s in self.inputs if isinstance(s, Scalar) and not s.flow_table],
            flow_tables=[i.buffer for i in self.inputs if isinstance(i, Input) and i.kind == TYPE_FT_TENSOR],
            ft_scalars=[(s.dtype, s.value) for s in self.inputs if isinstance(s, Scalar) and s.flow_table],
            output_sizes=[o.size for o in self.outputs],
            output_need_init=[1 if o.init else 0 for o in self.outputs],
            enable_l2=self.enable_l2, vector_core=self.vector_core, dump_print=self.dump_print,
            print_index=self.print_index)

    # Compatibility with the case record that load_case returned before Case was a builder.
    @property
    def to_screen(self) -> bool:
        return self.printf_to_screen

    # -- files ------------------------------------------------------------------------------------
    def configuration(self) -> str:
        """The text of kernel_meta/{name}.cfg: one key or list item per line, in the line sequence
        the case reader follows (each list a header line, its items, a closing line)."""
        self._check_print_index()
        if not isinstance(self.printf_dir, str) or self.printf_dir != "null" and (
                not self.printf_dir or re.search(r'[\s,"\\]', self.printf_dir) or _CONTROL.search(self.printf_dir)):
            raise QelCaseError(f"printf_dir {self.printf_dir!r} cannot stand in a case configuration "
                               "(empty, or with white space, a comma, quote or backslash)")
        kinds, dtypes, sizes, data = [], [], [], []
        for index, item in enumerate(self.inputs):
            if isinstance(item, Scalar):
                kinds.append(TYPE_FT_SCALAR if item.flow_table else TYPE_INPUT_SCALAR)
                dtypes.append(item.dtype)
                sizes.append(_scalar_type(item).bytes)
                data.append(_scalar_text(item))
            else:
                kinds.append(item.kind)
                element = _type_named(item.dtype) if item.dtype else None
                dtypes.append(element.code if element is not None else 0)
                sizes.append(item.nbytes)
                data.append(_quoted(_check_item_path(self._input_file(index, item), "the data file")))
        for size in sizes:
            if size > 2**32 - 1:
                raise QelCaseError(f"an input of {size} bytes is larger than a case configuration can name")
        outputs = [_quoted(_check_item_path(f, "the output file")) for f in self.output_files]

        def listing(indent: str, key: str, items, last: bool) -> typing.List[str]:
            lines = [f'{indent}"{key}": [']
            lines += [f"{indent}  {item}" + ("," if i + 1 < len(items) else "") for i, item in enumerate(items)]
            return lines + [indent + ("]" if last else "],")]

        # With no inputs the reader stops after "num"; lists after it would be read as unknown keys.
        lines = ["{", '  "inputs": {', f'    "num": {len(self.inputs)}' + ("," if self.inputs else "")]
        if self.inputs:
            lines += listing("    ", "type", kinds, False) + listing("    ", "dtype", dtypes, False)
            lines += listing("    ", "size", sizes, False) + listing("    ", "data", data, True)
        # The outputs section keeps its list headers even when empty: the reader looks for them.
        lines += ["  },", '  "outputs": {', f'    "num": {len(self.outputs)},']
        lines += listing("    ", "size", [o.size for o in self.outputs], False)
        lines += listing("    ", "data", outputs, True) + ["  },"]
        lines += listing("  ", "output_need_init_list", [1 if o.init else 0 for o in self.outputs], False)
        lines += [f'  "need_dump_print_wksp": {json.dumps(self.dump_print)},',
                  f'  "print_wksp_index": {self.print_index},',
                  f'  "is_printf_to_screen": {json.dumps(self.printf_to_screen)},',
                  f'  "printf_file_path": {_quoted(self.printf_dir)},',
                  f'  "is_vector_core": {json.dumps(self.vector_core)}', "}"]
        return "\n".join(lines) + "\n"

    def save(self, directory: _PathLike, expected=None, *, rtol: typing.Optional[float] = None,
             atol: typing.Optional[float] = None, ulp: typing.Optional[int] = None,
             library: typing.Optional[Library] = None) -> pathlib.Path:
        """Writes the case into `directory` as run_kernel finds it there: kernel_meta/{name}.cfg,
        the input data files, the descriptor as kernel_meta/{name}.json and the kernel object, and
        creates the folders of the output files. Returns the configuration's path.

        The configuration has no output dtypes, so kernel_meta/{name}.expect.json (the file that
        `qel run` checks results against and Case.load reads dtypes from) keeps each output's dtype
        and shape, and a loaded case's expected values with their files; an output without a dtype
        gets no entry, and without any entry there is no such file (an earlier one is removed). A
        dtype that is no element type of the library's table cannot be named there: save warns
        (QelWarning).

        With `expected` (the Result of a run you trust), its outputs become the case's expected
        outputs, as `qel run NAME --save-expected` makes them: expected/{output file name} with the
        output's bytes and kernel_meta/{name}.expect.json, written by the library's writer of that
        file (QelWriteExpectFile), with each output's dtype and shape (an output without a dtype:
        uint8, byte for byte) and the tolerance given, or the library's default for the dtype
        (integers exact; float16 rtol 1e-3, atol 1e-5; float32 rtol 1e-5, atol 1e-8). `qel run`
        then compares later runs with them, and Case.load reads the dtypes and shapes back.

        rtol, atol, ulp: the tolerance written for each output with `expected` (None: the default
        of its dtype); library: the Library whose writer writes the file (None: the module's).

        L2 mode has no configuration key: for a case with enable_l2 the saved case runs without
        it under run_kernel, and save warns (QelWarning); `run` runs it with it."""
        if self.enable_l2:
            warnings.warn(f"case {self.name}: L2 mode has no configuration key; run_kernel runs the saved "
                          "case without it, qel_profiling.run(name, enable_l2=True) with it", QelWarning,
                          stacklevel=2)
        text = self.configuration()
        expect_text, expected_files, unnamed = _expect_document(self)
        if unnamed:
            warnings.warn(f"case {self.name}: the dtype of output {', '.join(map(str, unnamed))} is none of the "
                          "element types an expect file names; Case.load gives it back as bytes", QelWarning,
                          stacklevel=2)
        root = _folder(directory)
        meta = root / "kernel_meta"
        # Every file is planned before the first is written, so a refused case leaves nothing.
        reserved = {_absolute(meta / f"{self.name}.cfg"), _absolute(meta / f"{self.name}.json")}
        self._check_kernel()
        if self.kernel is not None:
            reserved.add(_absolute(meta / _folder(self.kernel.object, "the kernel object").name))
        planned = {}
        for index, item in enumerate(self.inputs):
            if not isinstance(item, Input):
                continue
            written = self._input_file(index, item)
            target = _absolute(_inside(root, written))
            if target in reserved:
                raise QelCaseError(f"the data file {written} would replace a file of the case itself")
            if target in planned and not _same_bytes(planned[target], item.buffer):
                raise QelCaseError(f"two inputs with different bytes name the same data file {written}")
            if not _is_within(target, root):
                # A file outside the folder (an absolute path or one with ..) is the user's own:
                # it is named, never written.
                if not _holds(target, item.buffer):
                    raise QelCaseError(f"the data file {written} lies outside {root} and does not hold the "
                                       "input's bytes; name a file inside the folder")
                continue
            planned[target] = item.buffer
        for relative in expected_files:
            target = _absolute(_inside(root, relative))
            if not _is_within(target, root) or target in reserved or target in planned:
                raise QelCaseError(f"the expected file {relative} of case {self.name} is to lie inside {root}, "
                                   "apart from the case's other files")
        self._check_signature()
        folders = [_absolute(_inside(root, path)).parent for path in self.output_files]
        if self.printf_dir != "null":
            folders.append(_absolute(_inside(root, self.printf_dir)).parent)
        with _os_errors(f"cannot save case {self.name} in {root}"):
            meta.mkdir(parents=True, exist_ok=True)
            self._place_kernel(meta)
            for target, data in planned.items():
                target.parent.mkdir(parents=True, exist_ok=True)
                with open(target, "wb") as data_file:
                    data_file.write(memoryview(data).cast("B"))
            # The case runner creates no folder for its outputs, and the printf analysis only the
            # last one of its text folder.
            for folder in folders:
                if _is_within(folder, root):
                    folder.mkdir(parents=True, exist_ok=True)
            for relative, data in expected_files.items():
                target = _inside(root, relative)
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_bytes(data)
            # The expect file belongs to the case: one of an earlier case of that name would give
            # this one its dtypes.
            expect = meta / f"{self.name}.expect.json"
            if expect_text is not None:
                expect.write_text(expect_text, encoding="utf-8")
            elif os.path.lexists(expect):
                expect.unlink()
            cfg = meta / f"{self.name}.cfg"
            cfg.write_text(text, encoding="utf-8")
        if expected is not None:
            self._save_expected(root, expected, rtol, atol, ulp, library or _library())
        return cfg

    def _check_signature(self, library: typing.Optional[Library] = None):
        """Holds the case against the parameters its kernel declares, slot by slot as the library's
        case reader lays out the argument block: a tensor input or flow table of another dtype than
        its parameter's element type is a QelCaseError (bytes and uint8 arrays stand for raw bytes of
        any dtype and are not held to it). A kernel that declares no types is not
        checked, nor a block of another number of slots than its parameters (the launch refuses
        it, saying both), nor one
        whose files are missing (saving or running it says so). Outputs may be read back as any
        dtype: that is a view of the bytes the kernel wrote."""
        self._check_kernel()
        if self.kernel is None or not os.path.isfile(self.kernel.object) or not os.path.isfile(self.kernel.descriptor):
            return
        library = library or _library()
        params = self.kernel.signature(library)
        if params is None:
            return
        # The library lays the block out from the case's files: a stand-in of the case with the same
        # lists and empty (sparse) data files of the same sizes, in a private folder.
        stand_in = Case.__new__(Case)
        stand_in.__dict__.update(self.__dict__)
        # The inputs' buffers are shared, not copied: only their sizes are read.
        stand_in.inputs = [Input(i.kind, i.buffer, dtype=i.dtype, shape=i.shape) if isinstance(i, Input) else i
                           for i in self.inputs]
        stand_in.outputs = [dataclasses.replace(o, file=None) for o in self.outputs]
        with tempfile.TemporaryDirectory(prefix="qel_profiling_check_") as folder:
            root = pathlib.Path(folder)
            meta = root / "kernel_meta"
            meta.mkdir()
            with _os_errors(f"cannot check case {self.name} against its kernel"):
                (meta / f"{self.name}.cfg").write_text(stand_in.configuration(), encoding="utf-8")
                shutil.copyfile(self.kernel.descriptor, meta / f"{self.name}.json")
                for index, item in enumerate(stand_in.inputs):
                    if isinstance(item, Input):
                        with open(_inside(root, stand_in._input_file(index, item)), "wb") as data:
                            data.truncate(self.inputs[index].nbytes)
            report = library.case_report(self.name, root)
        block = report.get("argument_block")
        if not isinstance(block, list):
            return  # the case or descriptor does not read: the run says why
        # L2 mode has no configuration key: its pairs follow the block, two per slot. A block of
        # another count is the launch's to refuse (with both counts); a saved case may be meant for
        # a run with other switches.
        if (3 * len(block) if self.enable_l2 else len(block)) != len(params):
            return
        for slot, p in zip(block, params):
            element = _type_of(p["element"]).name if p.get("element") is not None else None
            if element is None:
                continue
            where = f"parameter {p['index']} ({p['c_type']})"
            if slot["kind"] in ("input", "flow_table") and slot.get("input") is not None:
                item = self.inputs[slot["input"]]
                # A uint8 array, like bytes, stands for raw bytes of any dtype.
                if isinstance(item, Input) and item.kind in (TYPE_TENSOR, TYPE_FT_TENSOR) \
                        and item.dtype not in (None, "uint8") and item.dtype != element:
                    raise QelCaseError(f"{where} takes {element}; the array is {item.dtype}")

    def _save_expected(self, root: pathlib.Path, expected, rtol, atol, ulp, library: Library):
        from .result import _write_whole_file, _WriteFailed
        raw = getattr(expected, "raw", None)
        if not isinstance(raw, list) or len(raw) != len(self.outputs):
            raise QelCaseError(f"case {self.name}: expected= takes the Result of a run of this case "
                               f"({len(self.outputs)} outputs)")
        entries, names = [], set()
        for index, (output, data) in enumerate(zip(self.outputs, raw)):
            if len(data) != output.size:
                raise QelCaseError(f"case {self.name}: output {index} of the result holds {len(data)} bytes, "
                                   f"not the {output.size} of the case")
            name = os.path.basename(self._output_file(index, output))
            name = name if name not in names else f"{index}_{name}"
            names.add(name)
            entry = {"output": index, "file": f"expected/{name}", "dtype": output.dtype or "uint8"}
            if output.dtype is not None and output.shape is not None and len(output.shape) > 0 \
                    and math.prod(output.shape) > 0:
                entry["shape"] = list(output.shape)
            for key, value in (("rtol", rtol), ("atol", atol), ("ulp", ulp)):
                if value is not None:
                    entry[key] = value
            target = root / entry["file"]
            with _os_errors(f"cannot write the expected output {target}"):
                target.parent.mkdir(parents=True, exist_ok=True)
            try:
                _write_whole_file(str(target), bytes(data), library)
            except _WriteFailed as error:
                raise QelCaseError(f"cannot write the expected output {target}: {error.strerror or error}") from error
            entries.append(entry)
        library.write_expect_file(self.name, entries, root)

    def _check_kernel(self):
        if self.kernel is not None and not isinstance(self.kernel, Kernel):
            raise QelCaseError(f"case {self.name}: the kernel is a Kernel(descriptor, object), not {self.kernel!r}")

    def _place_kernel(self, meta: pathlib.Path):
        self._check_kernel()
        if self.kernel is None:
            raise QelCaseError(f"case {self.name} has no kernel (descriptor and object) to save or run")
        for source, data, target in (
                (self.kernel.descriptor, self.kernel.descriptor_data, meta / f"{self.name}.json"),
                (self.kernel.object, self.kernel.object_data,
                 meta / _folder(self.kernel.object, "the kernel object").name)):
            if data is not None:
                target.write_bytes(data)
                continue
            source = _folder(source, "a kernel file")
            if not source.is_file():
                raise QelCaseError(f"case {self.name}: the kernel file {source} does not exist")
            if not target.exists() or not os.path.samefile(source, target):
                shutil.copyfile(source, target)

    def _whole(self) -> "Case":
        """A copy of the case that carries its kernel's bytes, for a run where its files are not."""
        self._check_kernel()
        if self.kernel is None:
            raise QelCaseError(f"case {self.name} has no kernel (descriptor and object) to run")
        kernel = self.kernel
        if kernel.descriptor_data is None or kernel.object_data is None:
            with _os_errors(f"case {self.name}: cannot read its kernel"):
                kernel = dataclasses.replace(kernel, descriptor_data=pathlib.Path(kernel.descriptor).read_bytes(),
                                             object_data=pathlib.Path(kernel.object).read_bytes())
        copy = Case.__new__(Case)
        copy.__dict__.update(self.__dict__)
        copy.kernel = kernel
        copy.inputs = list(self.inputs)
        copy.outputs = list(self.outputs)
        return copy

    @classmethod
    def load(cls, directory: _PathLike, name: str, *, library: typing.Optional[Library] = None) -> "Case":
        """Reads the case {directory}/kernel_meta/{name}.cfg and its data files, as the library's
        own case reader reads them (through its report: the reader's answer, not a second reader).
        Output dtypes and shapes come from kernel_meta/{name}.expect.json, the file `qel run`
        checks results against, when it gives them (its "outputs" entries: "output", "dtype",
        optional "shape" and "count"), as the library's reader of that file reports them (the
        reader qel uses: a file qel refuses is a QelCaseError with its reason); outputs without an
        entry come back as bytes. L2 mode is off: no configuration key sets it."""
        library = library or _library()
        root = _folder(directory)
        with LOCK:
            parsed = _parsed_from_report(library.case_report(name, root), name, root)
            case = cls(name, kernel=None, **parsed["switches"])
            meta = root / "kernel_meta"
            # The object as the descriptor reader named it in the same report.
            named = parsed["object"]
            case.kernel = Kernel(descriptor=str(meta / f"{name}.json"),
                                 object=str(meta / (os.path.basename(named) if named else f"{name}.o")))
            expected = _expected_outputs(library, root, name)
            for entry in parsed["inputs"]:
                if entry["kind"] in _SCALAR_KINDS:
                    case.inputs.append(Scalar(dtype=entry["dtype"],
                                              value=_scalar_value(entry["dtype"], entry["value"], strict=False),
                                              flow_table=entry["kind"] == TYPE_FT_SCALAR))
                    continue
                data = _read_data(root, entry["path"], entry["size"])
                element = _type_of(entry["dtype"])
                dtype = element.name if element is not None else None
                if dtype is not None and len(data) % _item_size(dtype):
                    dtype = None
                case.inputs.append(Input(kind=entry["kind"], data=data, dtype=dtype, file=entry["path"]))
            for index, entry in enumerate(parsed["outputs"]):
                dtype, shape, found = _output_view(expected, index, entry["path"], entry["size"],
                                                   f"./kernel_meta/{name}.expect.json")
                case.outputs.append(Output(size=entry["size"], dtype=dtype, shape=shape, init=bool(entry["init"]),
                                           file=entry["path"], expected=_expectation(root, found)))
        return case


def _scalar_type(item: Scalar):
    element = _type_of(item.dtype)
    if element is None:
        raise QelCaseError(f"unknown scalar dtype {item.dtype}")
    return element


def _scalar_text(item: Scalar) -> str:
    if _scalar_type(item).is_float:
        if not math.isfinite(item.value):
            raise QelCaseError(f"the scalar {item.value!r} cannot be written into a case configuration, "
                               "whose reader takes only finite numbers; run the case with qel_profiling.run")
        return repr(float(item.value))
    return str(int(item.value))


def _inside(root: pathlib.Path, path: str) -> pathlib.Path:
    return pathlib.Path(path) if os.path.isabs(path) else root / path


def _absolute(path: pathlib.Path) -> pathlib.Path:
    return pathlib.Path(os.path.abspath(path))


def _is_within(path: pathlib.Path, root: pathlib.Path) -> bool:
    root = _absolute(root)
    return path == root or root in path.parents


def _holds(path: pathlib.Path, data) -> bool:
    try:
        return path.is_file() and path.stat().st_size == _buffer_nbytes(data) and _same_bytes(path.read_bytes(), data)
    except OSError:
        return False


def _normal(path: str) -> str:
    return os.path.normpath(path)


def _read_data(root: pathlib.Path, path: str, size: int) -> bytes:
    with _os_errors(f"cannot read the input file {path}"):
        with open(_inside(root, path), "rb") as data_file:
            data = data_file.read(size)
    if len(data) < size:
        raise QelCaseError(f"Parse .cfg error! Input file read failed: {path}")
    return data


def _expected_outputs(library: Library, root: pathlib.Path, name: str) -> list:
    """(output, dtype name, shape or None, count or None) per entry of kernel_meta/{name}.expect.json;
    `output` is the output's index or its path as the configuration writes it.

    The file is the one `qel run` checks results against, and it is read by the library's reader
    of that file (QelExpectReport), the one qel uses: a file qel refuses is a QelCaseError with the
    reader's reason as its message and the file (and line) as its `where`. No file: no entries."""
    if "QelExpectReport" not in library._optional:
        if not os.path.lexists(root / "kernel_meta" / f"{name}.expect.json"):
            return []
        raise QelLibraryError(f"the library {library.path} has no function QelExpectReport, which reads "
                              f"kernel_meta/{name}.expect.json")
    report = library.expect_report(name, root)
    path = str(report.get("path") or f"./kernel_meta/{name}.expect.json")
    if not report.get("ok"):
        error = report.get("error") or {}
        message = str(error.get("message") or f"the reader refused {path}")
        line = int(error.get("line") or 0)
        where = f"{path}:{line}" if line else path
        raise QelCaseError(message, where=where, text=f"{where}: {message}")
    try:
        return [{"output": entry["output"], "dtype": entry["dtype"], "file": entry["file"], "rtol": entry["rtol"],
                 "atol": entry["atol"], "ulp": entry["ulp"], "count": entry["count"],
                 "shape": tuple(entry["shape"]) if entry["shape"] is not None else None}
                for entry in report["outputs"]]
    except (KeyError, TypeError) as error:
        raise QelLibraryError(f"QelExpectReport({name!r}) gave an entry without {error}") from error


def _output_view(expected: list, index: int, output_path: str, size: int, where: str):
    """(dtype, shape, entry) of output `index` from the expect file's entries; (None, None, None)
    without one. The shape applies to the whole output only when the entry compares all of it."""
    for entry in expected:
        output, dtype, shape, count = entry["output"], entry["dtype"], entry["shape"], entry["count"]
        if output != index and not (isinstance(output, str) and _normal(output) == _normal(output_path)):
            continue
        item = _item_size(dtype)
        if size % item:
            raise QelCaseError(f"{where}: output {index} of {size} bytes is not a whole number of {dtype}")
        elements = size // item
        if shape is not None and math.prod(shape) != (count if count is not None else elements):
            raise QelCaseError(f"{where}: the shape {list(shape)} of output {index} does not hold "
                               f"{count if count is not None else elements} elements")
        whole = count is None or count == elements
        return dtype, (shape if shape is not None and whole else (elements,)), entry
    return None, None, None


def _expectation(root: pathlib.Path, entry: typing.Optional[dict]) -> typing.Optional[dict]:
    """Output.expected of an expect file's entry: its comparison, with the expected bytes when the
    entry names a file that can be read (qel check reports one that cannot)."""
    if entry is None or entry["file"] is None:
        return None
    expected = {key: entry[key] for key in ("file", "rtol", "atol", "ulp", "count")}
    try:
        expected["data"] = _inside(root, entry["file"]).read_bytes() if _inside(root, entry["file"]).is_file() \
            else None
    except OSError:
        expected["data"] = None
    return expected


def _expect_document(case: "Case") -> typing.Tuple[typing.Optional[str], typing.Dict[str, bytes], typing.List[int]]:
    """The text of kernel_meta/{name}.expect.json that keeps the outputs' dtypes and shapes (and
    the expectations of a loaded case), the expected files it names with their bytes, and the
    outputs whose dtype it cannot name (no element type of the library's table). None: nothing to
    say."""
    entries, files, unnamed = [], {}, []
    for index, out in enumerate(case.outputs):
        if out.dtype is None:
            continue
        if _type_named(out.dtype) is None:
            unnamed.append(index)
            continue
        entry = {"output": index, "dtype": out.dtype}
        expected = out.expected or {}
        count = expected.get("count")
        if out.shape is not None and all(n > 0 for n in out.shape) and len(out.shape) > 0 and count is None:
            entry["shape"] = list(out.shape)
        if expected.get("data") is not None:
            entry["file"] = _check_item_path(expected.get("file") or f"expected/{case.name}_output{index}.bin",
                                             "the expected file")
            files[entry["file"]] = expected["data"]
            for key in ("rtol", "atol", "ulp", "count"):
                if expected.get(key) is not None and (key not in ("rtol", "atol") or expected[key] != 0):
                    entry[key] = expected[key]
        entries.append(entry)
    if not entries:
        return None, files, unnamed
    lines = ['{"outputs": [']
    lines += ["  " + json.dumps(entry, ensure_ascii=False) + ("," if i + 1 < len(entries) else "")
              for i, entry in enumerate(entries)]
    return "\n".join(lines + ["]}"]) + "\n", files, unnamed


def _report_number(value):
    # The report writes what JSON cannot hold as "nan", "inf" or "-inf".
    return float(value) if isinstance(value, str) else value


def _parsed_from_report(report: dict, name: str, root: pathlib.Path) -> dict:
    """The inputs, outputs and switches that the case reader's report describes, or the reader's
    own error as a QelCaseError, whose one line says which configuration it read (the library's
    message does not)."""
    cfg = f"./kernel_meta/{name}.cfg"
    if not report.get("ok"):
        error = report.get("error") or {}
        message = str(error.get("message") or f"the case reader refused {cfg}")
        line = int(error.get("line") or 0)
        where = f"{cfg}:{line}" if line else ""
        place = f"{cfg} line {line}" if line else os.path.join(os.path.abspath(root), "kernel_meta", f"{name}.cfg")
        raise QelCaseError(message, where=where, text=f"{message} ({place})")
    try:
        switches = report["switches"]
        parsed = {"switches": dict(dump_print=bool(switches["need_dump_print_wksp"]),
                                   print_index=int(switches["print_wksp_index"]),
                                   printf_dir=str(switches["printf_file_path"]),
                                   printf_to_screen=bool(switches["is_printf_to_screen"]),
                                   vector_core=bool(switches["is_vector_core"]),
                                   enable_l2=bool(switches.get("enable_l2", False))),
                  "inputs": [], "outputs": [], "object": None}
        descriptor = report.get("descriptor")
        if isinstance(descriptor, dict) and isinstance(descriptor.get("bin_file"), str):
            parsed["object"] = descriptor["bin_file"]
        for item in (report.get("inputs") or {}).get("items", []):
            data = item["data"]
            entry = {"kind": int(item["type"]), "dtype": int(item["dtype"]), "size": int(item["size"]),
                     "path": None, "value": None}
            if data.get("scalar"):
                entry["value"] = _report_number(data["value"])
            else:
                entry["path"] = str(data["text"])
            parsed["inputs"].append(entry)
        for item in (report.get("outputs") or {}).get("items", []):
            parsed["outputs"].append({"size": int(item["size"]), "path": str(item["path"]),
                                      "init": int(item["init"])})
    except (KeyError, TypeError, ValueError, AttributeError) as error:
        raise QelLibraryError(f"the case report of {name} lacks what a case needs: {error!r}") from error
    return parsed
