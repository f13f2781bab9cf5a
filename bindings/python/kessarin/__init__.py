"""kessarin: an encrypted password vault, from Python.

A pure-Python binding of kessarin.so on ctypes. The library is found by
kessarin.load() (an explicit path, else KESSARIN_LIBRARY, else the installed
location), or per call with library=PATH.

    import kessarin

    with kessarin.Vault.create("master password") as vault:
        now = kessarin.current_timestamp()
        vault.add(kessarin.Entry(id=kessarin.generate_uuid(), title="mail",
                                 password=kessarin.generate_password(20),
                                 created=now, modified=now))
        vault.save("vault.kess")

Every failure of the library raises a subclass of KessarinError that keeps
the status number; text too long for its field raises ValueError.
"""

from ._native import Library, load
from .entry import FIELD_LIMITS, Entry
from .errors import (CryptoError, DuplicateId, InvalidArgument,
                     KessarinError, NotFound, OutOfMemory, VaultIOError,
                     error_for_status)
from .generators import current_timestamp, generate_password, generate_uuid
from .vault import Vault

__all__ = [
    "CryptoError", "DuplicateId", "Entry", "FIELD_LIMITS", "InvalidArgument",
    "KessarinError", "Library", "NotFound", "OutOfMemory", "Vault",
    "VaultIOError", "current_timestamp", "error_for_status",
    "generate_password", "generate_uuid", "load",
]
