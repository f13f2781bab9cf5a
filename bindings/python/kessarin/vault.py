"""The vault handle as a Python object."""

import ctypes
import os

from . import _native
from .entry import encode_text, entry_from_record, fill_record, wipe
from .errors import error_for_status

__all__ = ["Vault"]


def _check(status, messages=None, *, filename=None):
    if status != 0:
        error = error_for_status(status, (messages or {}).get(status))
        if filename is not None and isinstance(error, OSError):
            error.filename = filename
        raise error


def _path_bytes(path):
    data = os.fsencode(path)
    if b"\0" in data:
        raise ValueError("path contains a NUL character")
    return data


class _Secret:
    """A master password in a C buffer that is wiped when the block ends.

    A str password is encoded first, and that bytes copy cannot be wiped; a
    bytearray is read in place, so a caller who wipes it afterwards leaves
    no copy from this binding behind.
    """

    def __init__(self, password):
        if isinstance(password, str):
            password = password.encode("utf-8")
        elif not isinstance(password, (bytes, bytearray)):
            raise TypeError("master_password must be str, bytes or "
                            f"bytearray, not {type(password).__name__}")
        if b"\0" in password:
            raise ValueError("master_password contains a NUL character")
        self.buffer = ctypes.create_string_buffer(len(password) + 1)
        if isinstance(password, bytearray) and password:
            # Read in place; the view must go before the caller may resize.
            view = (ctypes.c_char * len(password)).from_buffer(password)
            ctypes.memmove(self.buffer, view, len(password))
            del view
        else:
            ctypes.memmove(self.buffer, password, len(password))

    def __enter__(self):
        return self.buffer

    def __exit__(self, *exc):
        wipe(self.buffer)


class Vault:
    """An open vault: the library's handle, its key and its entries.

    Make one with Vault.create() or Vault.open(), and end it with close(),
    best by using it as a context manager; closing wipes the key, the salt
    and every entry held by the library. Entries are found by id; the order
    of entries(), search() and iteration is the library's slot order: an add
    appends, a delete moves the last entry into the freed place, an update
    keeps the place.

    The binding wipes every C record it fills or receives, and every array
    the library returns, before releasing it. It cannot wipe Python objects:
    the str and bytes of an Entry (its password included), and a str master
    password, stay in memory until the interpreter reuses it. Pass the
    master password as a bytearray and clear it yourself to keep that copy
    out of reach.

    A handle must not be used by two threads at once.
    """

    def __init__(self, handle, library):
        """Not for direct use: see Vault.create() and Vault.open()."""
        self._handle = handle
        self._library = library

    @classmethod
    def create(cls, master_password, *, library=None):
        """A new, empty vault whose key is derived from |master_password|
        (str, bytes or bytearray). |library| is a kessarin.Library or the
        path of kessarin.so; by default kessarin.load() finds it."""
        lib = _native.resolve(library)
        handle = _native._vault_p()
        with _Secret(master_password) as password:
            status = lib.kess_vault_create(password, ctypes.byref(handle))
        _check(status, {-6: "cannot derive the vault key: the crypto "
                            "library failed"})
        return cls(handle, lib)

    @classmethod
    def open(cls, path, master_password, *, library=None):
        """The vault saved in the file at |path|, opened with
        |master_password|. Raises VaultIOError when the file is missing,
        unreadable or not a vault file, and CryptoError when the master
        password is wrong or the file was altered."""
        lib = _native.resolve(library)
        file_path = _path_bytes(path)
        handle = _native._vault_p()
        with _Secret(master_password) as password:
            status = lib.kess_vault_open(password, file_path,
                                         ctypes.byref(handle))
        shown = os.fsdecode(path)
        _check(status, {
            -5: f"cannot read the vault file {shown!r}: it is missing, "
                "unreadable or not a vault file",
            -6: f"wrong master password for {shown!r}, or the file has "
                "been altered",
        }, filename=shown)
        return cls(handle, lib)

    @property
    def closed(self):
        return self._handle is None

    @property
    def library(self):
        return self._library

    def close(self):
        """Wipe and release the handle. Closing again does nothing."""
        handle, self._handle = self._handle, None
        if handle is not None:
            self._library.kess_vault_close(handle)

    def __enter__(self):
        self._open_handle()
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        if getattr(self, "_handle", None) is not None:
            self.close()

    def __repr__(self):
        return f"<kessarin.Vault {'closed' if self.closed else 'open'}>"

    def _open_handle(self):
        if self._handle is None:
            raise ValueError("the vault is closed")
        return self._handle

    def save(self, path):
        """Encrypt every entry into the file at |path|. The file is replaced
        only once the new content is complete and on disk."""
        handle = self._open_handle()
        shown = os.fsdecode(path)
        status = self._library.kess_vault_save(handle, _path_bytes(path))
        _check(status, {
            -5: f"cannot write the vault file {shown!r}",
            -6: "cannot encrypt the vault: the crypto library failed, or it "
                f"holds more than {_native.KESS_MAX_SAVED_ENTRIES} entries",
        }, filename=shown)

    def _with_record(self, function, entry):
        handle = self._open_handle()
        record = _native.kess_entry()
        try:
            fill_record(entry, record)
            return function(handle, ctypes.byref(record))
        finally:
            wipe(record)

    def add(self, entry):
        """Append a copy of |entry|. Raises DuplicateId when an entry with
        its id is already in the vault."""
        status = self._with_record(self._library.kess_vault_add_entry, entry)
        _check(status, {
            -4: f"an entry with id {entry.id!r} is already in the vault"})

    def update(self, entry):
        """Replace, whole, the entry whose id is |entry|'s. Raises NotFound
        when there is none."""
        status = self._with_record(self._library.kess_vault_update_entry,
                                   entry)
        _check(status, {-3: f"no entry has id {entry.id!r}"})

    def delete(self, id):
        """Remove the entry with |id|; the last entry takes its place."""
        handle = self._open_handle()
        status = self._library.kess_vault_delete_entry(
            handle, encode_text("id", id))
        _check(status, {-3: f"no entry has id {id!r}"})

    def get(self, id):
        """A copy of the entry with |id|. Raises NotFound when there is
        none."""
        handle = self._open_handle()
        key = encode_text("id", id)
        record = _native.kess_entry()
        try:
            status = self._library.kess_vault_get_entry(
                handle, key, ctypes.byref(record))
            _check(status, {-3: f"no entry has id {id!r}"})
            return entry_from_record(record)
        finally:
            wipe(record)

    def _take(self, array, count, read):
        """Copy out (when |read|), wipe and free an array from the library."""
        try:
            return [entry_from_record(array[i]) for i in range(count)] \
                if read else []
        finally:
            if array:
                ctypes.memset(array, 0, count * ctypes.sizeof(
                    _native.kess_entry))
                self._library.free(array)

    def _list(self, search, text, read):
        handle = self._open_handle()
        array = _native._entry_p()
        count = ctypes.c_size_t(0)
        if search:
            query = None if text is None else encode_text("search text", text)
            status = self._library.kess_vault_search(
                handle, query, ctypes.byref(array), ctypes.byref(count))
        else:
            status = self._library.kess_vault_get_entries(
                handle, ctypes.byref(array), ctypes.byref(count))
        _check(status)
        return self._take(array, count.value, read), count.value

    def entries(self):
        """A list of copies of every entry, in slot order."""
        return self._list(False, None, True)[0]

    def search(self, text):
        """Copies of the entries whose title, username or url contains
        |text| (exactly, case-sensitively), each once, in slot order. An
        empty |text|, or None, gives every entry."""
        return self._list(True, text, True)[0]

    def __iter__(self):
        return iter(self.entries())

    def __len__(self):
        return self._list(False, None, False)[1]
