"""Random passwords and ids, and the clock, from kessarin.so."""

import ctypes

from . import _native
from .entry import wipe
from .errors import InvalidArgument, error_for_status

__all__ = ["generate_password", "generate_uuid", "current_timestamp"]

_UINT32_MAX = (1 << 32) - 1


def generate_password(length, *, upper=True, lower=True, digits=True,
                      symbols=True, library=None):
    """A password of |length| characters (8 to 1024) drawn uniformly from the
    selected classes; symbols are !@#$%^&*()-_=+[]{}|;:,.<>?. Nothing
    ensures that every selected class occurs. Raises InvalidArgument for a
    length out of range or no class selected.

    The result is a str, which cannot be wiped (see kessarin.Entry); the C
    buffer it was made in is. An entry's password field holds at most 1023
    characters.
    """
    lib = _native.resolve(library)
    if not isinstance(length, int) or isinstance(length, bool):
        raise TypeError(f"length must be int, not {type(length).__name__}")
    if not 0 <= length <= _UINT32_MAX:
        # Out of the library's range too; passing it on would wrap it.
        raise InvalidArgument(
            f"password length {length} is outside "
            f"{_native.KESS_PASSWORD_MIN_LENGTH}.."
            f"{_native.KESS_PASSWORD_MAX_LENGTH}")
    # The library refuses a length over its maximum whatever the buffer, so
    # a bigger buffer than that would only cost memory.
    buffer = ctypes.create_string_buffer(
        min(length, _native.KESS_PASSWORD_MAX_LENGTH) + 1)
    try:
        status = lib.kess_generate_password(
            length, bool(upper), bool(lower), bool(digits), bool(symbols),
            buffer, ctypes.sizeof(buffer))
        if status != 0:
            raise error_for_status(status, {
                -2: f"password length {length} is outside "
                    f"{_native.KESS_PASSWORD_MIN_LENGTH}.."
                    f"{_native.KESS_PASSWORD_MAX_LENGTH}, or no character "
                    "class is selected",
                -6: "the random generator failed",
            }.get(status))
        return buffer.value.decode("ascii")
    finally:
        wipe(buffer)


def generate_uuid(*, library=None):
    """A random version-4 UUID as 36 lower-case characters: an entry id.
    If the random generator fails the library gives the nil UUID."""
    lib = _native.resolve(library)
    buffer = ctypes.create_string_buffer(_native.KESS_ID_SIZE)
    lib.kess_generate_uuid(buffer)
    return buffer.value.decode("ascii")


def current_timestamp(*, library=None):
    """The wall-clock time in whole seconds since the Unix epoch, the form
    of Entry.created and Entry.modified."""
    return _native.resolve(library).kess_current_timestamp()
