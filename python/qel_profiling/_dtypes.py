"""Input kinds, the element types of a case (read from the library), and the conversions of arrays,
bytes and scalar values between Python, numpy and the case configuration.

The element types are the library's table (QelDtypeTable): the first Library loaded hands it over,
or, when a type is needed before any, the library that find_library() names is loaded for it. Each
type's code is also an attribute named after the type in upper case (UINT8, FLOAT32, ...)."""

import json
import math
import re
import sys
import threading
import typing

try:
    import numpy as _np
except ImportError:  # the module works on bytes without numpy
    _np = None

from .errors import QelCaseError, QelLibraryError


# Input kind codes of the case configuration ("type" list).
TYPE_TENSOR = 0
TYPE_INPUT_SCALAR = 1
TYPE_TENSOR_ADDR_LIST = 2
TYPE_TENSOR_ADDR = 3
TYPE_FT_TENSOR = 4
TYPE_FT_SCALAR = 5
TYPE_DESC_TENSOR = 6
_TENSOR_KINDS = (TYPE_TENSOR, TYPE_TENSOR_ADDR_LIST, TYPE_TENSOR_ADDR, TYPE_DESC_TENSOR)
_SCALAR_KINDS = (TYPE_INPUT_SCALAR, TYPE_FT_SCALAR)
_KIND_NAMES = {"tensor": TYPE_TENSOR, "address_list": TYPE_TENSOR_ADDR_LIST, "address": TYPE_TENSOR_ADDR,
               "descriptor": TYPE_DESC_TENSOR, "flow_table": TYPE_FT_TENSOR}

# numpy types that an output can be read back as without numpy, beyond the element types of a case.
_OTHER_ITEM_SIZES = {"float64": 8, "bool": 1}


class ElementType(typing.NamedTuple):
    """One element type of the library's table (see QelDtypeTable in qel_profiling.h)."""

    code: int  # the dtype code of the case configuration and of the staged scalars
    name: str  # "float16", numpy's name too
    bytes: int
    kind: str  # "uint", "int" or "float": how the case reader holds a scalar of the type
    is_float: bool
    signed: bool
    float_max: typing.Optional[float]  # a float type's largest finite value

    def integer_range(self) -> typing.Tuple[int, int]:
        bits = 8 * self.bytes
        return (-2**(bits - 1), 2**(bits - 1) - 1) if self.signed else (0, 2**bits - 1)

    def slot_range(self) -> typing.Tuple[int, int]:
        """What the case reader and the launch layer's 64-bit value lists hold for an integer type."""
        return (-2**63, 2**63 - 1) if self.signed else (0, 2**64 - 1)


_TYPES: typing.Optional[typing.Tuple[ElementType, ...]] = None
_TYPES_SOURCE = ""
_TYPES_LOCK = threading.Lock()


def _adopt_table(text: str, source: str):
    """Takes the element types from a library's QelDtypeTable() text. A second library must have
    the same table: a process holds one set of codes."""
    global _TYPES, _TYPES_SOURCE
    try:
        table = json.loads(text)
        types = tuple(ElementType(code=t["code"], name=t["name"], bytes=t["bytes"], kind=t["kind"],
                                  is_float=t["float"], signed=t["signed"],
                                  float_max=None if t["float_max"] is None else float(t["float_max"]))
                      for t in table["dtypes"])
    except (ValueError, KeyError, TypeError) as error:
        raise QelLibraryError(f"the library {source} describes its element types in a way this module "
                              f"cannot read: {error}") from error
    if [t.code for t in types] != list(range(len(types))):
        raise QelLibraryError(f"the library {source} gives element types whose codes do not run from 0")
    with _TYPES_LOCK:
        if _TYPES is None:
            _TYPES, _TYPES_SOURCE = types, source
        elif _TYPES != types:
            raise QelLibraryError(f"the library {source} has other element types than {_TYPES_SOURCE}, "
                                  "which this process already uses")


def _element_types() -> typing.Tuple[ElementType, ...]:
    """The library's element types, in code order."""
    if _TYPES is None:
        from ._binding import _library  # its Library hands its table over when it loads
        library = _library()
        if _TYPES is None:
            raise QelLibraryError(f"the library {library.path} has no function QelDtypeTable, which "
                                  "describes the element types of a case")
    return _TYPES


def _type_of(code) -> typing.Optional[ElementType]:
    """The element type of a dtype code; None when no type has it."""
    types = _element_types()
    if isinstance(code, bool) or not isinstance(code, int) or not 0 <= code < len(types):
        return None
    return types[code]


def _type_named(name) -> typing.Optional[ElementType]:
    for t in _element_types():
        if t.name == name:
            return t
    return None


def _type_names() -> str:
    return ", ".join(t.name for t in _element_types())


def _type_code_attribute(attribute: str) -> int:
    """The code of the element type that `attribute` names in upper case ("FLOAT16"); an
    AttributeError for any other name (without asking the library unless it is such a name)."""
    if re.fullmatch(r"[A-Z][A-Z0-9]*", attribute):
        for t in _element_types():
            if t.name.upper() == attribute:
                return t.code
    raise AttributeError(attribute)


def __getattr__(attribute: str):
    try:
        return _type_code_attribute(attribute)
    except AttributeError:
        raise AttributeError(f"module {__name__!r} has no attribute {attribute!r}") from None


def _dtype_name(dtype) -> str:
    """The canonical name ("float32") of a dtype given as a name, a numpy dtype or type, or the
    code of an element type."""
    if dtype is None or isinstance(dtype, bool):
        raise QelCaseError(f"{dtype!r} is not a dtype")
    if isinstance(dtype, int):
        element = _type_of(dtype)
        if element is not None:
            return element.name
        raise QelCaseError(f"dtype code {dtype} is not one of 0 to {len(_element_types()) - 1}")
    if _np is not None:
        try:
            resolved = _np.dtype(dtype)
        except (TypeError, ValueError, SyntaxError):
            # numpy reads a text with commas as a record's field list, and a malformed one raises
            # SyntaxError.
            raise QelCaseError(f"{dtype!r} is not a dtype") from None
        if resolved.hasobject or resolved.itemsize == 0:
            raise QelCaseError(f"{dtype!r} is not a dtype of fixed-size elements")
        if resolved.fields is not None or resolved.subdtype is not None:
            return resolved.str
        # Some names do not read back ("str128" of "U4"); their type string does.
        try:
            _np.dtype(resolved.name)
            return resolved.name
        except TypeError:
            return resolved.newbyteorder("<").str
    if isinstance(dtype, str) and (dtype in _OTHER_ITEM_SIZES or _type_named(dtype) is not None):
        return dtype
    raise QelCaseError(f"{dtype!r} is not a dtype this module knows without numpy")


def _item_size(name: str) -> int:
    if _np is not None:
        return _np.dtype(name).itemsize
    element = _type_named(name)
    return element.bytes if element is not None else _OTHER_ITEM_SIZES[name]


def _scalar_code(dtype) -> int:
    name = _dtype_name(dtype)
    element = _type_named(name)
    if element is None:
        raise QelCaseError(f"a scalar dtype is one of {_type_names()}, not {name}")
    return element.code


def _tensor_buffer(data) -> typing.Tuple[typing.Any, typing.Optional[str], typing.Optional[tuple]]:
    """What an input stages: (buffer, dtype name or None, shape or None). A numpy array is kept as
    it is when it is C-contiguous and little-endian (else one converted copy is made), so the run
    stages it where it lies; bytes, bytearray and memoryview stand for their raw bytes and are
    kept as they are (bytes) or as one bytes copy of a mutable or strided buffer. A 0-d array is
    refused: it is a scalar, and staged as a tensor the kernel would read past its one element."""
    if _np is not None and isinstance(data, _np.ndarray):
        if data.dtype.hasobject:
            raise QelCaseError("an input array of Python objects has no bytes to stage")
        if data.ndim == 0:
            raise QelCaseError(f"a 0-d array ({data.dtype} {data!r}) is a scalar, not a tensor: add it with "
                               "add_scalar(value), or as a one-element tensor with numpy.atleast_1d(value)")
        little = data.dtype.newbyteorder("<")
        if data.dtype != little or not data.flags.c_contiguous:
            data = _np.ascontiguousarray(data.astype(little, copy=False))
        return data, _dtype_name(data.dtype), tuple(data.shape)
    if isinstance(data, bytes):
        return data, None, None
    if isinstance(data, (bytearray, memoryview)):
        return bytes(data), None, None
    raise QelCaseError(f"an input is a numpy array or bytes, not {type(data).__name__}")


def _buffer_bytes(buffer) -> bytes:
    """The bytes of a staged buffer (a copy for an array)."""
    if isinstance(buffer, bytes):
        return buffer
    if _np is not None and isinstance(buffer, _np.ndarray):
        return buffer.tobytes(order="C")
    return bytes(buffer)


def _buffer_nbytes(buffer) -> int:
    return buffer.nbytes if hasattr(buffer, "nbytes") else len(buffer)


def _as_array(data, dtype: typing.Optional[str], shape):
    """`data` (bytes or an array) as a numpy array of `dtype` and `shape`; the bytes themselves
    without numpy or dtype."""
    if _np is None or dtype is None:
        return _buffer_bytes(data)
    if isinstance(data, _np.ndarray):
        array = data.reshape(-1).view(_np.uint8) if data.dtype != _np.dtype(dtype) else data
        if array.dtype != _np.dtype(dtype):
            array = array.view(_np.dtype(dtype).newbyteorder("<")).astype(dtype, copy=False)
    else:
        array = _np.frombuffer(data, dtype=_np.dtype(dtype).newbyteorder("<")).astype(dtype, copy=False)
    return array.reshape(shape) if shape is not None else array


def _output_buffer(size: int, dtype: typing.Optional[str], shape):
    """A fresh, writable buffer that receives an output of `size` bytes: a numpy array of `dtype`
    and `shape` (owned by whoever takes it), or a bytearray without numpy or dtype."""
    if _np is None or dtype is None:
        return bytearray(size)
    little = _np.dtype(dtype).newbyteorder("<")
    count = size // little.itemsize if little.itemsize else 0
    return _np.empty(shape if shape is not None else (count,), dtype=little)


def _output_value(buffer, dtype: typing.Optional[str]):
    """What a run hands back for an output whose bytes are in `buffer` (from _output_buffer): the
    array in `dtype` itself, or bytes."""
    if _np is None or dtype is None:
        return bytes(buffer)
    if buffer.dtype != _np.dtype(dtype):
        return buffer.astype(dtype)
    return buffer


def _require_numpy(what: str):
    """numpy, or a QelLibraryError that says which function needs it and how to get it."""
    if _np is None:
        from .errors import QelLibraryError
        raise QelLibraryError(f"{what} needs numpy, which this Python ({sys.executable}) cannot import: install "
                              "it with `apt install python3-numpy` (Debian) or `python3 -m pip install numpy`; "
                              "without numpy, inputs are given as bytes and outputs come back as bytes")
    return _np


def _scalar_value(code: int, value, strict: bool):
    """`value` as the Python number the configuration holds for a scalar of `code`. `strict` asks
    for the dtype's own range; otherwise the 64-bit range that the case reader stores."""
    element = _type_of(code)
    if element.is_float:
        if isinstance(value, (bool, str)) or not isinstance(value, (int, float)) and not _is_np_number(value):
            raise QelCaseError(f"a {element.name} scalar is a number, not {value!r}")
        number = float(value)
        if strict and math.isfinite(number) and abs(number) > element.float_max:
            raise QelCaseError(f"{number!r} is out of the range of {element.name}")
        return number
    if isinstance(value, bool) or not (isinstance(value, int) or _is_np_integer(value)):
        raise QelCaseError(f"a {element.name} scalar is an integer, not {value!r}")
    number = int(value)
    low, high = element.integer_range() if strict else element.slot_range()
    if not low <= number <= high:
        raise QelCaseError(f"{number} is out of the range of {element.name} ({low} to {high})")
    return number


def _whole_number(value, what: str) -> int:
    """`value` as an int: a Python or numpy integer (not a bool, not a float or text that int()
    would cut or parse)."""
    if isinstance(value, bool) or not (isinstance(value, int) or _is_np_integer(value)):
        raise QelCaseError(f"{what} is made of whole numbers (int), not {value!r}")
    return int(value)


def _is_np_integer(value) -> bool:
    return _np is not None and isinstance(value, _np.integer)


def _is_np_scalar(value) -> bool:
    """A numpy scalar (numpy.float32(2.5)) or a 0-d array of numbers."""
    if _np is None:
        return False
    if isinstance(value, _np.ndarray):
        return value.ndim == 0 and (value.dtype.kind in "biuf")
    return isinstance(value, _np.generic) and value.dtype.kind in "biuf"


def _is_np_number(value) -> bool:
    return _np is not None and isinstance(value, (_np.integer, _np.floating))
