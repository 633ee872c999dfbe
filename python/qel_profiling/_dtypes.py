"""Input kinds, dtype codes and names, and the conversions of arrays, bytes and scalar values
between Python, numpy and the case configuration."""

import math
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


def _tensor_bytes(data) -> typing.Tuple[bytes, typing.Optional[str]]:
    """The bytes of an input (little-endian, C order) and its dtype name when it is an array."""
    if _np is not None and isinstance(data, _np.ndarray):
        if data.dtype.hasobject:
            raise QelCaseError("an input array of Python objects has no bytes to stage")
        little = data.astype(data.dtype.newbyteorder("<"), copy=False)
        return little.tobytes(order="C"), _dtype_name(data.dtype)
    if isinstance(data, (bytes, bytearray, memoryview)):
        return bytes(data), None
    raise QelCaseError(f"an input is a numpy array or bytes, not {type(data).__name__}")


def _as_array(data: bytes, dtype: typing.Optional[str], shape):
    """`data` as a numpy array of `dtype` and `shape`; the bytes themselves without numpy or dtype."""
    if _np is None or dtype is None:
        return data
    array = _np.frombuffer(data, dtype=_np.dtype(dtype).newbyteorder("<")).astype(dtype, copy=False)
    return array.reshape(shape) if shape is not None else array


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


def _is_np_number(value) -> bool:
    return _np is not None and isinstance(value, (_np.integer, _np.floating))
