"""The entry record as a dataclass, and its conversion to and from the C
record."""

import ctypes
from dataclasses import dataclass, field

from . import _native
from ._native import kess_entry

__all__ = ["Entry", "FIELD_LIMITS"]

# Text fields and the most UTF-8 bytes each holds (its size less the NUL).
TEXT_FIELDS = {
    "id": _native.KESS_ID_SIZE - 1,
    "title": _native.KESS_TITLE_SIZE - 1,
    "username": _native.KESS_USERNAME_SIZE - 1,
    "password": _native.KESS_PASSWORD_SIZE - 1,
    "notes": _native.KESS_NOTES_SIZE - 1,
    "url": _native.KESS_URL_SIZE - 1,
}
BYTES_FIELDS = {
    "extension_a": _native.KESS_EXTENSION_A_SIZE,
    "extension_b": _native.KESS_EXTENSION_B_SIZE,
}
TIME_FIELDS = ("created", "modified")
FIELD_LIMITS = {**TEXT_FIELDS, **BYTES_FIELDS}

_INT64_MIN = -(1 << 63)
_INT64_MAX = (1 << 63) - 1

# Text is UTF-8. Bytes that are not UTF-8 (a vault written by another host)
# come back as lone surrogates and are written back as the same bytes, the
# way Python treats file names.
ENCODING = "utf-8"
ERRORS = "surrogateescape"


@dataclass
class Entry:
    """One vault entry.

    The text fields are ``str``, stored as UTF-8 in fixed-size fields: each
    holds at most FIELD_LIMITS[name] bytes once encoded (id 36, title 255,
    username 255, password 1023, notes 4095, url 1023), and a longer text or
    one with a NUL character raises ValueError; nothing is cut. ``created``
    and ``modified`` are signed 64-bit seconds since the Unix epoch.
    ``extension_a`` (2059 bytes) and ``extension_b`` (34840 bytes) are
    carried unread by the library; shorter bytes are stored padded with
    zeros, and entries read from a vault always hold the full areas.

    Python ``str`` and ``bytes`` objects cannot be wiped: the password held
    here, and every copy Python makes of it, stays in the process's memory
    until the interpreter reuses it. The binding wipes the C records it
    fills and the arrays the library hands back, but cannot do the same for
    Python objects.
    """

    id: str = ""
    title: str = ""
    username: str = ""
    password: str = field(default="", repr=False)
    notes: str = ""
    url: str = ""
    created: int = 0
    modified: int = 0
    extension_a: bytes = field(
        default=bytes(_native.KESS_EXTENSION_A_SIZE), repr=False)
    extension_b: bytes = field(
        default=bytes(_native.KESS_EXTENSION_B_SIZE), repr=False)


def encode_text(name, value, limit=None):
    """|value| as the bytes to store, checked to fit |limit| bytes (no limit
    when None) and to hold no NUL, which would end the C string early."""
    if not isinstance(value, str):
        raise TypeError(f"{name} must be str, not {type(value).__name__}")
    data = value.encode(ENCODING, ERRORS)
    if b"\0" in data:
        raise ValueError(f"{name} contains a NUL character")
    if limit is not None and len(data) > limit:
        raise ValueError(f"{name} is {len(data)} bytes in UTF-8; the field "
                         f"holds at most {limit} bytes")
    return data


def decode_text(data):
    return data.decode(ENCODING, ERRORS)


def _area(name, value, size):
    if not isinstance(value, (bytes, bytearray, memoryview)):
        raise TypeError(f"{name} must be bytes, not {type(value).__name__}")
    data = bytes(value)
    if len(data) > size:
        raise ValueError(f"{name} is {len(data)} bytes; the field holds at "
                         f"most {size} bytes")
    return data


def _time(name, value):
    if not isinstance(value, int):
        raise TypeError(f"{name} must be int, not {type(value).__name__}")
    if not _INT64_MIN <= value <= _INT64_MAX:
        raise ValueError(f"{name} is {value}; the field holds a signed "
                         "64-bit number of seconds")
    return value


def fill_record(entry, record):
    """Write |entry| into the zeroed kess_entry |record|. Every field is
    checked before anything is written."""
    if not isinstance(entry, Entry):
        raise TypeError(f"expected a kessarin.Entry, not "
                        f"{type(entry).__name__}")
    texts = {name: encode_text(name, getattr(entry, name), limit)
             for name, limit in TEXT_FIELDS.items()}
    areas = {name: _area(name, getattr(entry, name), size)
             for name, size in BYTES_FIELDS.items()}
    times = {name: _time(name, getattr(entry, name)) for name in TIME_FIELDS}
    base = ctypes.addressof(record)
    for name, data in {**texts, **areas}.items():
        ctypes.memmove(base + getattr(kess_entry, name).offset, data,
                       len(data))
    for name, value in times.items():
        setattr(record, name, value)


def entry_from_record(record):
    """An Entry holding a copy of every field of the kess_entry |record|.

    A text field is read up to its first NUL, and never past its end.
    """
    # A c_char array field reads as bytes up to the first NUL, or the whole
    # field when it holds none.
    return Entry(
        **{name: decode_text(getattr(record, name)) for name in TEXT_FIELDS},
        created=record.created,
        modified=record.modified,
        extension_a=bytes(record.extension_a),
        extension_b=bytes(record.extension_b),
    )


def wipe(record):
    """Overwrite a ctypes record or buffer with zeros."""
    ctypes.memset(ctypes.addressof(record), 0, ctypes.sizeof(record))
