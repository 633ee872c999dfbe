"""Cases built in Python: the kernel, inputs, scalars and outputs, the case configuration they
make, and saving a case into a folder and loading one from it."""

import dataclasses
import json
import math
import os
import pathlib
import re
import shutil
import typing
import warnings

from ._binding import LOCK, Library, Staging, _folder, _library
from ._dtypes import (_KIND_NAMES, _SCALAR_KINDS, _TENSOR_KINDS, TYPE_FT_SCALAR, TYPE_FT_TENSOR, TYPE_INPUT_SCALAR,
                      _as_array, _dtype_name, _is_np_integer, _item_size, _scalar_code, _scalar_value, _tensor_bytes,
                      _type_named, _type_of, _whole_number)
from .errors import QelCaseError, QelLibraryError, QelWarning, _os_errors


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

    @classmethod
    def from_directory(cls, directory, case_name: str, object_name: typing.Optional[str] = None,
                       *, library: typing.Optional["Library"] = None) -> "Kernel":
        """The kernel that qel_add_kernel(... CASE_NAME case_name OUTPUT_DIRECTORY directory) built:
        {directory}/{case_name}.json and the object file it names, as the launch layer's
        descriptor reader finds it ({case_name}.o when the descriptor cannot be read)."""
        directory = _folder(directory, "the kernel folder")
        descriptor = directory / f"{case_name}.json"
        if object_name is None:
            object_name = f"{case_name}.o"
            if descriptor.is_file():
                named = (library or _library()).descriptor_report(str(directory / case_name)).get("bin_file")
                if isinstance(named, str) and named:
                    object_name = os.path.basename(named)
        return cls(descriptor=str(descriptor), object=str(directory / object_name))


@dataclasses.dataclass
class Input:
    """A tensor-like input: kind one of TYPE_TENSOR, TYPE_TENSOR_ADDR_LIST, TYPE_TENSOR_ADDR,
    TYPE_DESC_TENSOR, TYPE_FT_TENSOR; `data` its bytes; `dtype` the element type's name when known
    (its code goes into the configuration's dtype list); `file` the data file's path as the
    configuration names it."""

    kind: int
    data: bytes = dataclasses.field(repr=False)
    dtype: typing.Optional[str] = None
    file: typing.Optional[str] = None
    shape: typing.Optional[tuple] = None

    @property
    def array(self):
        """The data as a numpy array of its dtype (and shape); bytes without numpy or dtype."""
        return _as_array(self.data, self.dtype, self.shape)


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
    its device memory before the launch; `file` is its result file's path."""

    size: int
    dtype: typing.Optional[str] = None
    shape: typing.Optional[tuple] = None
    init: bool = False
    file: typing.Optional[str] = None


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


class Case:
    """A case built in Python: inputs, scalars, outputs, switches and the kernel.

        case = Case("add", kernel=Kernel.from_directory(".../kernel_meta", "add"), dump_print=True)
        case.add_input(x)                         # tensor (numpy array or bytes)
        case.add_input(table, kind="flow_table")
        case.add_scalar(3, "int32")
        case.add_output("float32", (128,), init=True)

    Inputs keep the order in which they are added, which is the order of the configuration's
    input list; the launch layer places tensors, scalars and flow tables in their own parts of the
    argument block in that order. Switches: dump_print (the kernel prints: dump its print
    workspace and decode it), print_index (which workspace it prints into), printf_dir (where a
    saved case's run_kernel writes its printf text file; "null" for none), printf_to_screen,
    vector_core, enable_l2 (L2 mode: no configuration key sets it, so only `run` reaches it).
    """

    def __init__(self, name: str, kernel: typing.Optional[Kernel] = None, *, dump_print: bool = False,
                 print_index: int = 0, printf_dir: typing.Optional[str] = None, printf_to_screen: bool = True,
                 vector_core: bool = False, enable_l2: bool = False):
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

    def __repr__(self):
        return (f"Case({self.name!r}, inputs={len(self.inputs)}, outputs={len(self.outputs)}, "
                f"dump_print={self.dump_print}, enable_l2={self.enable_l2})")

    # -- building ---------------------------------------------------------------------------------
    def add_input(self, data, kind="tensor", *, dtype=None, file: typing.Optional[str] = None) -> "Case":
        """Adds a tensor-like input: `data` a numpy array or bytes; `kind` "tensor",
        "address_list", "address", "descriptor", "flow_table" or the TYPE_ code; `dtype` overrides
        the array's (it only names the element type in the configuration); `file` the data
        file's path in a saved case (default ./kernel_meta/{name}_input{i}.bin)."""
        code = _KIND_NAMES.get(kind, kind) if isinstance(kind, str) else kind
        if isinstance(code, bool) or code not in _TENSOR_KINDS + (TYPE_FT_TENSOR,):
            raise QelCaseError(f"input kind {kind!r} is not one of {', '.join(_KIND_NAMES)}")
        raw, array_dtype = _tensor_bytes(data)
        shape = tuple(data.shape) if array_dtype is not None else None
        name = _dtype_name(dtype) if dtype is not None else array_dtype
        if name != array_dtype:
            shape = None
            if name is not None and len(raw) % _item_size(name):
                raise QelCaseError(f"an input of {len(raw)} bytes is not a whole number of {name} elements")
        if file is not None:
            _check_item_path(file, "the data file")
        self.inputs.append(Input(kind=code, data=raw, dtype=name, file=file, shape=shape))
        return self

    def add_scalar(self, value, dtype, *, flow_table: bool = False) -> "Case":
        """Adds a scalar of `dtype` (one of uint8, int8, uint16, int16, uint32, int32, uint64,
        int64, float16, float32, as a name, numpy dtype or code); `flow_table` makes it a
        flow-table scalar. The value must fit the dtype."""
        code = _scalar_code(dtype)
        self.inputs.append(Scalar(dtype=code, value=_scalar_value(code, value, strict=True),
                                  flow_table=bool(flow_table)))
        return self

    def add_output(self, dtype=None, shape=None, *, size: typing.Optional[int] = None, init: bool = False,
                   file: typing.Optional[str] = None) -> "Case":
        """Adds an output read back as `dtype` and `shape` (an int or a tuple), or as `size` bytes
        (bytes come back) when no dtype is given. `init` clears its device memory before the
        launch; `file` is its result file in a saved case (default ./output/{name}_output{i}.bin)."""
        name = _dtype_name(dtype) if dtype is not None else None
        if shape is not None:
            extents = (shape,) if isinstance(shape, int) or _is_np_integer(shape) else shape
            try:
                shape = tuple(_whole_number(n, f"output shape {shape!r}") for n in extents)
            except TypeError:
                raise QelCaseError(f"output shape {shape!r} is not an int or a sequence of ints") from None
            if any(n < 0 for n in shape):
                raise QelCaseError(f"output shape {shape} has a negative extent")
        if name is not None:
            if size is not None:
                size = _whole_number(size, "an output size")
            count = math.prod(shape) if shape is not None else None
            if count is None:
                if size is None:
                    raise QelCaseError("an output with a dtype needs a shape or a size")
                if size % _item_size(name):
                    raise QelCaseError(f"output size {size} is not a whole number of {name} elements")
                count = size // _item_size(name)
                shape = (count,)
            nbytes = count * _item_size(name)
            if size is not None and size != nbytes:
                raise QelCaseError(f"output size {size} differs from {shape} of {name} ({nbytes} bytes)")
            size = nbytes
        elif size is None:
            raise QelCaseError("an output needs a dtype and shape, or a size in bytes")
        if not 0 <= _whole_number(size, "an output size") <= 2**32 - 1:
            raise QelCaseError(f"an output size is 0 to 4294967295 bytes, not {size}")
        if file is not None:
            _check_item_path(file, "the output file")
        self.outputs.append(Output(size=int(size), dtype=name, shape=shape, init=bool(init), file=file))
        return self

    # -- what the launch layer is given ------------------------------------------------------------
    def _input_file(self, index: int, item: Input) -> str:
        return item.file or f"./kernel_meta/{self.name}_input{index}.bin"

    def _output_file(self, index: int, item: Output) -> str:
        return item.file or f"./output/{self.name}_output{index}.bin"

    @property
    def output_files(self) -> typing.List[str]:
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
            tensors=[(i.kind, i.data) for i in self.inputs if isinstance(i, Input) and i.kind != TYPE_FT_TENSOR],
            input_scalars=[(s.dtype, s.value) for s in self.inputs if isinstance(s, Scalar) and not s.flow_table],
            flow_tables=[i.data for i in self.inputs if isinstance(i, Input) and i.kind == TYPE_FT_TENSOR],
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
                sizes.append(len(item.data))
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

    def save(self, directory, expected=None, *, rtol: typing.Optional[float] = None,
             atol: typing.Optional[float] = None, ulp: typing.Optional[int] = None,
             library: typing.Optional[Library] = None) -> pathlib.Path:
        """Writes the case into `directory` as run_kernel finds it there: kernel_meta/{name}.cfg,
        the input data files, the descriptor as kernel_meta/{name}.json and the kernel object, and
        creates the folders of the output files. Returns the configuration's path.

        With `expected` (the Result of a run you trust), its outputs become the case's expected
        outputs, as `qel run NAME --save-expected` makes them: expected/{output file name} with the
        output's bytes and kernel_meta/{name}.expect.json, written by the library's writer of that
        file (QelWriteExpectFile), with each output's dtype and shape (an output without a dtype:
        uint8, byte for byte) and the tolerance given, or the library's default for the dtype
        (integers exact; float16 rtol 1e-3, atol 1e-5; float32 rtol 1e-5, atol 1e-8). `qel run`
        then compares later runs with them, and Case.load reads the dtypes and shapes back.

        L2 mode has no configuration key: for a case with enable_l2 the saved case runs without
        it under run_kernel, and save warns (QelWarning); `run` runs it with it."""
        if self.enable_l2:
            warnings.warn(f"case {self.name}: L2 mode has no configuration key; run_kernel runs the saved "
                          "case without it, qel_profiling.run(name, enable_l2=True) with it", QelWarning,
                          stacklevel=2)
        text = self.configuration()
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
            if planned.get(target, item.data) != item.data:
                raise QelCaseError(f"two inputs with different bytes name the same data file {written}")
            if not _is_within(target, root):
                # A file outside the folder (an absolute path or one with ..) is the user's own:
                # it is named, never written.
                if not _holds(target, item.data):
                    raise QelCaseError(f"the data file {written} lies outside {root} and does not hold the "
                                       "input's bytes; name a file inside the folder")
                continue
            planned[target] = item.data
        folders = [_absolute(_inside(root, path)).parent for path in self.output_files]
        if self.printf_dir != "null":
            folders.append(_absolute(_inside(root, self.printf_dir)).parent)
        with _os_errors(f"cannot save case {self.name} in {root}"):
            meta.mkdir(parents=True, exist_ok=True)
            self._place_kernel(meta)
            for target, data in planned.items():
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_bytes(data)
            # The case runner creates no folder for its outputs, and the printf analysis only the
            # last one of its text folder.
            for folder in folders:
                if _is_within(folder, root):
                    folder.mkdir(parents=True, exist_ok=True)
            cfg = meta / f"{self.name}.cfg"
            cfg.write_text(text, encoding="utf-8")
        if expected is not None:
            self._save_expected(root, expected, rtol, atol, ulp, library or _library())
        return cfg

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
        for source, target in ((self.kernel.descriptor, meta / f"{self.name}.json"),
                               (self.kernel.object, meta / _folder(self.kernel.object, "the kernel object").name)):
            source = _folder(source, "a kernel file")
            if not source.is_file():
                raise QelCaseError(f"case {self.name}: the kernel file {source} does not exist")
            if not target.exists() or not os.path.samefile(source, target):
                shutil.copyfile(source, target)

    @classmethod
    def load(cls, directory, name: str, *, library: typing.Optional[Library] = None) -> "Case":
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
            parsed = _parsed_from_report(library.case_report(name, root), name)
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
                dtype, shape = _output_view(expected, index, entry["path"], entry["size"],
                                            f"./kernel_meta/{name}.expect.json")
                case.outputs.append(Output(size=entry["size"], dtype=dtype, shape=shape, init=bool(entry["init"]),
                                           file=entry["path"]))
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


def _holds(path: pathlib.Path, data: bytes) -> bool:
    try:
        return path.is_file() and path.stat().st_size == len(data) and path.read_bytes() == data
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
        return [(entry["output"], entry["dtype"], tuple(entry["shape"]) if entry["shape"] is not None else None,
                 entry["count"]) for entry in report["outputs"]]
    except (KeyError, TypeError) as error:
        raise QelLibraryError(f"QelExpectReport({name!r}) gave an entry without {error}") from error


def _output_view(expected: list, index: int, output_path: str, size: int, where: str):
    """(dtype, shape) of output `index` from the expect file's entries; (None, None) without one.
    The shape applies to the whole output only when the entry compares all of it."""
    for output, dtype, shape, count in expected:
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
        return dtype, (shape if shape is not None and whole else (elements,))
    return None, None


def _report_number(value):
    # The report writes what JSON cannot hold as "nan", "inf" or "-inf".
    return float(value) if isinstance(value, str) else value


def _parsed_from_report(report: dict, name: str) -> dict:
    """The inputs, outputs and switches that the case reader's report describes, or the reader's
    own error as a QelCaseError."""
    cfg = f"./kernel_meta/{name}.cfg"
    if not report.get("ok"):
        error = report.get("error") or {}
        message = str(error.get("message") or f"the case reader refused {cfg}")
        line = int(error.get("line") or 0)
        where = f"{cfg}:{line}" if line else ""
        raise QelCaseError(message, where=where, text=message + (f" ({cfg} line {line})" if line else ""))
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
