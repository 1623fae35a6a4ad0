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
and strings as strings, whatever they hold (a date of year 0, which no
``datetime`` holds, stays {"$date": "<text>"}). (The server reads such shapes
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


def _json_writer() -> Any:
    """The JSON text of a value that _plain has checked (or that holds only
    str, int, float, bool, None, dict and list values the checks pass)."""
    make = json.encoder.c_make_encoder
    if make is None:  # a Python without the C accelerator
        return json.JSONEncoder(ensure_ascii=False, allow_nan=False, check_circular=False,
                                separators=(",", ":")).encode
    # What JSONEncoder.encode sets up on every call, made once: no cycle
    # markers, no default, ensure_ascii off, no indent, ":" and ",", no key
    # sorting or skipping, NaN refused.
    chunks = make(None, None, json.encoder.encode_basestring, None, ":", ",", False, False, False)
    return lambda value: "".join(chunks(value, 0))


_dumps = _json_writer()


def encode_document(value: Mapping[str, Any]) -> bytes:
    """The UTF-8 JSON text of a document (filter, update, sort, ...).

    Raises InvalidDocument when `value` is not a mapping or holds anything
    the server cannot store.
    """
    if type(value) is dict:  # the usual filter: string values only, nothing to check
        for key, item in value.items():
            if type(key) is not str or type(item) is not str:
                break
        else:
            return _dumps(value).encode()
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


def _date(text: Any) -> datetime | None:
    """The datetime of a {"$date"} text; None when it is not one (or year 0,
    which no datetime holds)."""
    match = _DATE.fullmatch(text) if type(text) is str else None
    if match is None:
        return None
    year, month, day, hour, minute, second, fraction = match.groups()
    try:
        moment = datetime(int(year), int(month), int(day), int(hour), int(minute), int(second),
                          tzinfo=timezone.utc)
    except ValueError:
        return None
    if fraction:
        moment += timedelta(milliseconds=int(fraction.ljust(3, "0")))
    return moment


def _identifier(hex_text: Any) -> ObjectID | None:
    """The ObjectID of a {"$oid"} text; None when it is not one."""
    if type(hex_text) is not str or len(hex_text) != 24:
        return None
    try:
        raw = bytes.fromhex(hex_text)
    except ValueError:
        return None
    if len(raw) != 12:  # fromhex skips blanks
        return None
    oid = ObjectID.__new__(ObjectID)
    oid._bytes = raw
    return oid


def _binary(text: Any) -> bytes | None:
    """The bytes of a {"$binary"} text; None when it is not base64."""
    if type(text) is not str:
        return None
    try:
        return binascii.a2b_base64(text, strict_mode=True)
    except binascii.Error:
        return None


_FORMS = {"$oid": _identifier, "$date": _date, "$binary": _binary}


def _typed_forms_hook() -> Any:
    """An object hook for the JSON reader that maps the typed forms.

    The reader calls it for every object, innermost first, so it meets the
    content of an escape {"$doc": <document>} before the escape, and maps
    that content as if it stood for a value too. The escape then takes the
    content as it was instead (with its members mapped): the escape's only
    member is that content, so the mapping just before is the one to undo.
    One hook per thread: it keeps that last mapping between calls.
    """
    last_result: Any = None
    last_source: Any = None

    def hook(obj: dict[str, Any]) -> Any:
        nonlocal last_result, last_source
        if len(obj) != 1:
            return obj
        for key, inner in obj.items():
            pass
        if key == "$doc":  # an escape: its content is the object it stands for
            if inner is last_result and inner is not None:
                result = last_source
            elif type(inner) is dict:
                result = inner
            else:
                return obj
        else:
            read = _FORMS.get(key)
            if read is None:
                return obj
            result = read(inner)
            if result is None:  # not a typed form: left as the object it is
                return obj
        last_result, last_source = result, obj
        return result

    return hook


def _number(text: str) -> int | float:
    """An integer literal: an int within +-2**53, else a float; "-0" stays -0.0."""
    if len(text) < 16:  # fifteen digits lie within 2**53
        return -0.0 if text == "-0" else int(text)
    value = int(text)
    return value if -MAX_EXACT_INTEGER <= value <= MAX_EXACT_INTEGER else float(value)


_readers = threading.local()


def _make_reader() -> Any:
    # raw_decode: the server writes no blanks around a document, so the
    # reader's blank-skipping is left out (the end is checked instead).
    reader = json.JSONDecoder(object_hook=_typed_forms_hook(), parse_int=_number).raw_decode
    _readers.decode = reader
    return reader


def decode_document(text: bytes | str) -> dict[str, Any]:
    """A document the server sent in the typed form, its values mapped.

    Raises ValueError when the text is not a JSON object.
    """
    if type(text) is bytes:
        text = text.decode()
    try:
        decode = _readers.decode
    except AttributeError:
        decode = _make_reader()
    document, end = decode(text)
    if end != len(text):
        raise ValueError("extra data after the reply document")
    if type(document) is not dict:
        raise ValueError("reply document is not a JSON object")
    return document
