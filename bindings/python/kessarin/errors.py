"""Exceptions for the statuses of kessarin.so.

Every non-zero status of the library becomes an instance of its own class,
all under KessarinError, and the number is kept in ``status``. Where a
Python built-in exception means the same thing, the class derives from it
too, so ``except OSError`` also catches a vault file that cannot be read.
"""

__all__ = [
    "KessarinError",
    "InvalidArgument",
    "NotFound",
    "DuplicateId",
    "VaultIOError",
    "CryptoError",
    "OutOfMemory",
    "error_for_status",
]


class KessarinError(Exception):
    """A status other than KESS_OK from kessarin.so.

    ``status`` holds the library's number (always negative).
    """

    status = None
    default_message = "kessarin.so reported a failure"

    def __init__(self, message=None, *, status=None):
        self.status = type(self).status if status is None else status
        if message is None:
            message = self.default_message
            if type(self).status is None:
                message = f"kessarin.so returned status {self.status}"
        super().__init__(message)

    def __str__(self):
        # OSError would otherwise render "[Errno None] ..." once filename is
        # set; the message alone is what callers want to see.
        return str(self.args[0]) if self.args else self.default_message


class InvalidArgument(KessarinError, ValueError):
    """KESS_ERR_INVALID_ARG (-2): a null pointer or a generator argument out
    of range."""

    status = -2
    default_message = "invalid argument"


class NotFound(KessarinError, LookupError):
    """KESS_ERR_NOT_FOUND (-3): no entry has the given id."""

    status = -3
    default_message = "no entry has the given id"


class DuplicateId(KessarinError):
    """KESS_ERR_DUPLICATE (-4): an entry with the same id is already in the
    vault."""

    status = -4
    default_message = "an entry with the same id is already in the vault"


class VaultIOError(KessarinError, OSError):
    """KESS_ERR_IO (-5): a file cannot be opened, read or written, or is not
    a vault file. ``filename`` names the file when the operation had one."""

    status = -5
    default_message = ("the file cannot be opened, read or written, or is "
                       "not a vault file")


class CryptoError(KessarinError):
    """KESS_ERR_CRYPTO (-6): the crypto library failed, or a vault file
    failed authentication (wrong master password or an altered file)."""

    status = -6
    default_message = ("the crypto library failed, or the vault file failed "
                       "authentication")


class OutOfMemory(KessarinError, MemoryError):
    """KESS_ERR_NOMEM (-7): an allocation in the library failed."""

    status = -7
    default_message = "kessarin.so ran out of memory"


_BY_STATUS = {
    cls.status: cls
    for cls in (InvalidArgument, NotFound, DuplicateId, VaultIOError,
                CryptoError, OutOfMemory)
}


def error_for_status(status, message=None):
    """Return (not raise) the exception for a non-zero library status.

    A status the library does not document gives a plain KessarinError that
    still carries the number.
    """
    if status == 0:
        raise ValueError("status 0 (KESS_OK) is not an error")
    cls = _BY_STATUS.get(status)
    if cls is None:
        return KessarinError(message, status=status)
    return cls(message)
