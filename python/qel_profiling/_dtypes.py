"""Input kinds, dtype codes and names, and the conversions of arrays, bytes and scalar values
between Python, numpy and the case configuration."""

import math
import sys
import typing

try:
    import numpy as _np
except ImportError:  # the module works on bytes without numpy
    _np = None

from .errors import QelCaseError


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

# Scalar dtype codes ("dtype" list, and the tags of the staged scalars).
UINT8, INT8, UINT16, INT16, UINT32, INT32, UINT64, INT64, FLOAT16, FLOAT32 = range(10)
_UNSIGNED = (UINT8, UINT16, UINT32, UINT64)
_SIGNED = (INT8, INT16, INT32, INT64)
_FLOATING = (FLOAT16, FLOAT32)
_CODE_NAMES = ("uint8", "int8", "uint16", "int16", "uint32", "int32", "uint64", "int64", "float16", "float32")
_CODES = {name: code for code, name in enumerate(_CODE_NAMES)}
# Element sizes of the dtypes an output can be given by name when numpy is missing.
_ITEM_SIZES = {"uint8": 1, "int8": 1, "uint16": 2, "int16": 2, "uint32": 4, "int32": 4, "uint64": 8,
               "int64": 8, "float16": 2, "float32": 4, "float64": 8, "bool": 1}
_FLOAT_LIMITS = {FLOAT16: 65504.0, FLOAT32: 3.4028234663852886e38}


def _dtype_name(dtype) -> str:
    """The canonical name ("float32") of a dtype given as a name, a numpy dtype or type, or one of
    the ten scalar codes."""
    if dtype is None or isinstance(dtype, bool):
        raise QelCaseError(f"{dtype!r} is not a dtype")
    if isinstance(dtype, int):
        if 0 <= dtype < len(_CODE_NAMES):
            return _CODE_NAMES[dtype]
        raise QelCaseError(f"dtype code {dtype} is not one of 0 to 9")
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
    if isinstance(dtype, str) and dtype in _ITEM_SIZES:
        return dtype
    raise QelCaseError(f"{dtype!r} is not a dtype this module knows without numpy")


def _item_size(name: str) -> int:
    if _np is not None:
        return _np.dtype(name).itemsize
    return _ITEM_SIZES[name]


def _scalar_code(dtype) -> int:
    name = _dtype_name(dtype)
    if name not in _CODES:
        raise QelCaseError(f"a scalar dtype is one of {', '.join(_CODE_NAMES)}, not {name}")
    return _CODES[name]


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


_INTEGER_RANGES = {UINT8: (0, 2**8 - 1), INT8: (-2**7, 2**7 - 1), UINT16: (0, 2**16 - 1),
                   INT16: (-2**15, 2**15 - 1), UINT32: (0, 2**32 - 1), INT32: (-2**31, 2**31 - 1),
                   UINT64: (0, 2**64 - 1), INT64: (-2**63, 2**63 - 1)}


def _scalar_value(code: int, value, strict: bool):
    """`value` as the Python number the configuration holds for a scalar of `code`. `strict` asks
    for the dtype's own range; otherwise the 64-bit range that the case reader stores."""
    if code in _FLOATING:
        if isinstance(value, (bool, str)) or not isinstance(value, (int, float)) and not _is_np_number(value):
            raise QelCaseError(f"a {_CODE_NAMES[code]} scalar is a number, not {value!r}")
        number = float(value)
        if strict and math.isfinite(number) and abs(number) > _FLOAT_LIMITS[code]:
            raise QelCaseError(f"{number!r} is out of the range of {_CODE_NAMES[code]}")
        return number
    if isinstance(value, bool) or not (isinstance(value, int) or _is_np_integer(value)):
        raise QelCaseError(f"a {_CODE_NAMES[code]} scalar is an integer, not {value!r}")
    number = int(value)
    low, high = _INTEGER_RANGES[code] if strict else _INTEGER_RANGES[UINT64 if code in _UNSIGNED else INT64]
    if not low <= number <= high:
        raise QelCaseError(f"{number} is out of the range of {_CODE_NAMES[code]} ({low} to {high})")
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
