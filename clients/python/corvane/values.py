"""Python values <-> the JSON texts the server reads and writes.

Mapping, both ways:

============================  =================================================
Python                        on the wire
============================  =================================================
None, bool, str               null, true/false, string
int (|n| <= 2**53)            number; the server keeps every number as a
                              64-bit double, so larger integers are refused
float (finite)                number; NaN and infinities are refused
dict with str keys            object
list, tuple                   array
ObjectID                      {"$oid": "<24 hex digits>"}
datetime                      {"$date": "<RFC 3339, UTC, milliseconds>"};
                              a naive datetime is taken as UTC, microseconds
                              below the millisecond are dropped
bytes, bytearray, memoryview  {"$binary": "<base64>"}; read back as bytes
============================  =================================================

Numbers come back as ``int`` when they are whole and within +-2**53 (so 3.0
sent comes back as 3, equal in Python), otherwise as ``float`` (and -0.0
stays -0.0). The driver asks for replies in the server's typed form, in
which identifiers, dates and binary data are {"$oid": ...}, {"$date": ...}
and {"$binary": ...} and an ordinary document of one of those shapes comes
wrapped as {"$doc": <document>}; so every value reads back with its type:
dates as timezone-aware UTC ``datetime`` values, binary data as ``bytes``,
and strings as strings, whatever they hold. (The server reads such shapes
in what it is sent as typed values, so a dict such as {"$oid": "<24 hex>"}
is stored as an identifier.) Every other type is refused.
"""

from __future__ import annotations

import binascii
import json
import math
import os
import re
import threading
import time
from collections.abc import Mapping
from datetime import datetime, timedelta, timezone
from typing import Any

from .errors import InvalidDocument

MAX_EXACT_INTEGER = 2**53

_HEX_DIGITS = frozenset("0123456789abcdefABCDEF")


class ObjectID:
    """The 12-byte identifier of a stored document.

    Bytes 0-3 hold the creation time in seconds (big-endian), 4-8 random
    bytes chosen once per process, 9-11 a counter that starts at a random
    value. ``ObjectID()`` makes a fresh one; ``ObjectID("<24 hex>")`` or
    ``ObjectID(<12 bytes>)`` rebuilds a known one.
    """

    __slots__ = ("_bytes",)

    _counter_lock = threading.Lock()
    _counter = int.from_bytes(os.urandom(3), "big")
    _random = os.urandom(5)
    _random_pid = os.getpid()

    def __init__(self, value: str | bytes | ObjectID | None = None) -> None:
        if value is None:
            self._bytes = ObjectID._generate()
        elif isinstance(value, ObjectID):
            self._bytes = value._bytes
        elif isinstance(value, str):
            if len(value) != 24 or not _HEX_DIGITS.issuperset(value):
                raise InvalidDocument(f"an ObjectID needs 24 hexadecimal digits, got {value!r}")
            self._bytes = bytes.fromhex(value)
        elif isinstance(value, (bytes, bytearray)):
            if len(value) != 12:
                raise InvalidDocument(f"an ObjectID needs 12 bytes, got {len(value)}")
            self._bytes = bytes(value)
        else:
            raise InvalidDocument(f"cannot make an ObjectID from {type(value).__name__}")

    @classmethod
    def _generate(cls) -> bytes:
        with cls._counter_lock:
            if cls._random_pid != os.getpid():  # a forked child must not repeat its parent's ids
                cls._random, cls._random_pid = os.urandom(5), os.getpid()
            cls._counter = (cls._counter + 1) & 0xFFFFFF
            counter = cls._counter
            random_part = cls._random
        seconds = int(time.time()) & 0xFFFFFFFF
        return seconds.to_bytes(4, "big") + random_part + counter.to_bytes(3, "big")

    @property
    def binary(self) -> bytes:
        """The 12 bytes."""
        return self._bytes

    @property
    def generation_time(self) -> datetime:
        """The creation time held in the first four bytes, in UTC."""
        return datetime.fromtimestamp(int.from_bytes(self._bytes[:4], "big"), timezone.utc)

    def __str__(self) -> str:
        return self._bytes.hex()

    def __repr__(self) -> str:
        return f"ObjectID('{self._bytes.hex()}')"

    def __eq__(self, other: object) -> bool:
        return isinstance(other, ObjectID) and self._bytes == other._bytes

    def __lt__(self, other: ObjectID) -> bool:
        return self._bytes < other._bytes

    def __hash__(self) -> int:
        return hash(self._bytes)


# ---------------------------------------------------------------- encoding

def _date_text(value: datetime) -> str:
    if value.tzinfo is None:
        value = value.replace(tzinfo=timezone.utc)
    value = value.astimezone(timezone.utc)
    return (f"{value.year:04d}-{value.month:02d}-{value.day:02d}T{value.hour:02d}:"
            f"{value.minute:02d}:{value.second:02d}.{value.microsecond // 1000:03d}Z")


def _plain(value: Any, active: set[int]) -> Any:
    """The JSON-ready form of `value`; raises InvalidDocument."""
    kind = type(value)
    if kind is str or value is None or kind is bool:
        return value
    if kind is float:
        if not math.isfinite(value):
            raise InvalidDocument(f"{value!r} cannot be stored: the server keeps finite numbers only")
        return value
    if kind is int:
        if -MAX_EXACT_INTEGER <= value <= MAX_EXACT_INTEGER:
            return value
        raise InvalidDocument(
            f"integer {value} cannot be stored exactly: the server keeps numbers as 64-bit doubles"
        )
    if isinstance(value, Mapping):
        return _plain_object(value, active)
    if isinstance(value, (list, tuple)):
        return _plain_array(value, active)
    if kind is ObjectID:
        return {"$oid": str(value)}
    if isinstance(value, datetime):
        return {"$date": _date_text(value)}
    if isinstance(value, int):
        return _plain(int(value), active)
    if isinstance(value, float):
        return _plain(float(value), active)
    if isinstance(value, (bytes, bytearray, memoryview)):
        return {"$binary": binascii.b2a_base64(value, newline=False).decode("ascii")}
    raise InvalidDocument(f"values of type {kind.__name__} cannot be stored")


def _plain_object(value: Mapping[Any, Any], active: set[int]) -> dict[str, Any]:
    marker = id(value)
    if marker in active:
        raise InvalidDocument("the document contains itself (a cycle)")
    active.add(marker)
    out: dict[str, Any] = {}
    for key, item in value.items():
        if type(key) is not str:
            raise InvalidDocument(f"field names must be str, got {type(key).__name__} {key!r}")
        try:
            out[key] = _plain(item, active)
        except InvalidDocument as error:
            raise _at(error, key) from None
    active.discard(marker)
    return out


def _plain_array(value: list[Any] | tuple[Any, ...], active: set[int]) -> list[Any]:
    marker = id(value)
    if marker in active:
        raise InvalidDocument("the document contains itself (a cycle)")
    active.add(marker)
    out = []
    for index, item in enumerate(value):
        try:
            out.append(_plain(item, active))
        except InvalidDocument as error:
            raise _at(error, str(index)) from None
    active.discard(marker)
    return out


def _at(error: InvalidDocument, step: str) -> InvalidDocument:
    return InvalidDocument(error.reason, f"{step}.{error.path}" if error.path else step)


_dumps = json.JSONEncoder(
    ensure_ascii=False, allow_nan=False, check_circular=False, separators=(",", ":")
).encode


def encode_document(value: Mapping[str, Any]) -> bytes:
    """The UTF-8 JSON text of a document (filter, update, sort, ...).

    Raises InvalidDocument when `value` is not a mapping or holds anything
    the server cannot store.
    """
    if not isinstance(value, Mapping):
        raise InvalidDocument(f"a document must be a dict, got {type(value).__name__}")
    return _dumps(_plain_object(value, set())).encode()


def encode_value(value: Any) -> bytes:
    """The UTF-8 JSON text of any storable value (e.g. a pipeline list)."""
    return _dumps(_plain(value, set())).encode()


# ---------------------------------------------------------------- decoding

# The form the server writes dates in: seconds, then a fraction only when
# the milliseconds are not zero, trailing zeros removed, then Z.
_DATE = re.compile(r"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{1,3}))?Z")


def _date(text: Any) -> datetime:
    match = _DATE.fullmatch(text) if type(text) is str else None
    if match is None:
        raise ValueError(f"unreadable date {text!r}")
    year, month, day, hour, minute, second, fraction = match.groups()
    try:
        moment = datetime(int(year), int(month), int(day), int(hour), int(minute), int(second),
                          tzinfo=timezone.utc)
    except ValueError:  # year 0, which no datetime holds
        raise ValueError(f"the date {text} is outside the years datetime holds") from None
    if fraction:
        moment += timedelta(milliseconds=int(fraction.ljust(3, "0")))
    return moment


def _identifier(hex_text: Any) -> ObjectID:
    raw = bytes.fromhex(hex_text) if type(hex_text) is str and len(hex_text) == 24 else b""
    if len(raw) != 12:  # fromhex skips blanks
        raise ValueError(f"unreadable identifier {hex_text!r}")
    oid = ObjectID.__new__(ObjectID)
    oid._bytes = raw
    return oid


def _typed(value: dict[str, Any]) -> Any:
    """What a one-member object of the typed form stands for."""
    for key, inner in value.items():
        if key == "$oid":
            return _identifier(inner)
        if key == "$date":
            return _date(inner)
        if key == "$binary":
            if type(inner) is not str:
                raise ValueError(f"unreadable binary data {inner!r}")
            return binascii.a2b_base64(inner, strict_mode=True)
        if key == "$doc" and type(inner) is dict:  # an ordinary document of a typed shape
            _map_object(inner)
            return inner
    _map_object(value)
    return value


# Each walk maps, in place, the typed forms and whole numbers beyond 2**53
# (which read back as int and must be float).
def _map_object(obj: dict[str, Any]) -> None:
    for key, item in obj.items():
        kind = type(item)
        if kind is dict:
            if len(item) == 1:
                obj[key] = _typed(item)
            else:
                _map_object(item)
        elif kind is int:
            if not -MAX_EXACT_INTEGER <= item <= MAX_EXACT_INTEGER:
                obj[key] = float(item)
        elif kind is list:
            _map_array(item)


def _map_array(items: list[Any]) -> None:
    for index, item in enumerate(items):
        kind = type(item)
        if kind is dict:
            if len(item) == 1:
                items[index] = _typed(item)
            else:
                _map_object(item)
        elif kind is int:
            if not -MAX_EXACT_INTEGER <= item <= MAX_EXACT_INTEGER:
                items[index] = float(item)
        elif kind is list:
            _map_array(item)


def _signed_zero(text: str) -> int | float:
    return -0.0 if text == "-0" else int(text)


# raw_decode: the server writes no blanks around a document, so the
# reader's blank-skipping is left out (the end is checked instead).
_decode = json.JSONDecoder().raw_decode
# Only a text holding "-0" can hold the integer literal -0, which must stay
# a float to keep its sign; the others skip the per-integer hook.
_decode_signed_zero = json.JSONDecoder(parse_int=_signed_zero).raw_decode


def decode_document(text: bytes | str) -> dict[str, Any]:
    """A document the server sent in the typed form, its values mapped.

    Raises ValueError when the text is not such a document.
    """
    if type(text) is bytes:
        text = text.decode()
    document, end = (_decode_signed_zero if "-0" in text else _decode)(text)
    if end != len(text):
        raise ValueError("extra data after the reply document")
    if type(document) is not dict:
        raise ValueError("reply document is not a JSON object")
    if len(document) == 1 and type(document.get("$doc")) is dict:
        document = document["$doc"]
    _map_object(document)
    return document

