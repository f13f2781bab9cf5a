"""ctypes declarations of kessarin.so, and finding and loading it.

The two records are declared field by field as in include/kessarin.h; their
size and every offset are checked when this module is imported, because the
records are exchanged with the library, and stored in vault files, byte for
byte.
"""

import ctypes
import os
import sys
import sysconfig
import threading
from pathlib import Path

from .errors import CryptoError

KESS_ID_SIZE = 37
KESS_TITLE_SIZE = 256
KESS_USERNAME_SIZE = 256
KESS_PASSWORD_SIZE = 1024
KESS_NOTES_SIZE = 4096
KESS_URL_SIZE = 1024
KESS_EXTENSION_A_SIZE = 2059
KESS_EXTENSION_B_SIZE = 34840
KESS_ENTRY_SIZE = 43608
KESS_ENTRY_BASIC_SIZE = 6712
KESS_PASSWORD_MIN_LENGTH = 8
KESS_PASSWORD_MAX_LENGTH = 1024
KESS_MAX_SAVED_ENTRIES = 49245

LIBRARY_NAME = "kessarin.so"
LIBRARY_ENV = "KESSARIN_LIBRARY"


# The six text fields, at the same offsets in both records.
_TEXT_FIELDS = [
    ("id", ctypes.c_char * KESS_ID_SIZE),
    ("title", ctypes.c_char * KESS_TITLE_SIZE),
    ("username", ctypes.c_char * KESS_USERNAME_SIZE),
    ("password", ctypes.c_char * KESS_PASSWORD_SIZE),
    ("notes", ctypes.c_char * KESS_NOTES_SIZE),
    ("url", ctypes.c_char * KESS_URL_SIZE),
]


class kess_entry(ctypes.Structure):
    _fields_ = _TEXT_FIELDS + [
        ("extension_a", ctypes.c_uint8 * KESS_EXTENSION_A_SIZE),
        ("created", ctypes.c_int64),
        ("modified", ctypes.c_int64),
        ("extension_b", ctypes.c_uint8 * KESS_EXTENSION_B_SIZE),
    ]


class kess_entry_basic(ctypes.Structure):
    _fields_ = _TEXT_FIELDS + [
        ("reserved", ctypes.c_uint8 * 3),
        ("created", ctypes.c_int64),
        ("modified", ctypes.c_int64),
    ]


class kess_vault(ctypes.Structure):
    """The opaque handle: only ever held through a pointer."""

    _fields_ = []


ENTRY_LAYOUT = {
    "id": 0, "title": 37, "username": 293, "password": 549, "notes": 1573,
    "url": 5669, "extension_a": 6693, "created": 8752, "modified": 8760,
    "extension_b": 8768,
}
BASIC_LAYOUT = {
    "id": 0, "title": 37, "username": 293, "password": 549, "notes": 1573,
    "url": 5669, "reserved": 6693, "created": 6696, "modified": 6704,
}


def check_layout(record, size, offsets):
    """Raise ImportError unless |record| has |size| and the |offsets|."""
    name = record.__name__
    if ctypes.sizeof(record) != size:
        raise ImportError(f"{name} is {ctypes.sizeof(record)} bytes here, "
                          f"not the library's {size}")
    if ctypes.alignment(record) != 8:
        raise ImportError(f"{name} is aligned to {ctypes.alignment(record)} "
                          "bytes here, not 8")
    declared = [field for field, _ in record._fields_]
    if declared != list(offsets):
        raise ImportError(f"{name} declares the fields {declared}, not "
                          f"{list(offsets)}")
    for field, offset in offsets.items():
        actual = getattr(record, field).offset
        if actual != offset:
            raise ImportError(f"{name}.{field} lies at offset {actual} here, "
                              f"not the library's {offset}")


check_layout(kess_entry, KESS_ENTRY_SIZE, ENTRY_LAYOUT)
check_layout(kess_entry_basic, KESS_ENTRY_BASIC_SIZE, BASIC_LAYOUT)

_status = ctypes.c_int32
_vault_p = ctypes.POINTER(kess_vault)
_entry_p = ctypes.POINTER(kess_entry)
_basic_p = ctypes.POINTER(kess_entry_basic)
_char_p = ctypes.c_char_p
_out_char = ctypes.POINTER(ctypes.c_char)
_size_p = ctypes.POINTER(ctypes.c_size_t)

# name: (restype, argtypes), for each of the twenty exported operations.
PROTOTYPES = {
    "kess_crypto_init": (_status, []),
    "kess_crypto_cleanup": (None, []),
    "kess_current_timestamp": (ctypes.c_int64, []),
    "kess_vault_create": (_status, [_char_p, ctypes.POINTER(_vault_p)]),
    "kess_vault_close": (None, [_vault_p]),
    "kess_vault_add_entry": (_status, [_vault_p, _entry_p]),
    "kess_vault_update_entry": (_status, [_vault_p, _entry_p]),
    "kess_vault_delete_entry": (_status, [_vault_p, _char_p]),
    "kess_vault_get_entry": (_status, [_vault_p, _char_p, _entry_p]),
    "kess_vault_get_entries":
        (_status, [_vault_p, ctypes.POINTER(_entry_p), _size_p]),
    "kess_vault_search":
        (_status, [_vault_p, _char_p, ctypes.POINTER(_entry_p), _size_p]),
    "kess_vault_save": (_status, [_vault_p, _char_p]),
    "kess_vault_open":
        (_status, [_char_p, _char_p, ctypes.POINTER(_vault_p)]),
    "kess_generate_password":
        (_status, [ctypes.c_uint32, ctypes.c_bool, ctypes.c_bool,
                   ctypes.c_bool, ctypes.c_bool, _out_char, ctypes.c_size_t]),
    "kess_generate_uuid": (None, [_out_char]),
    "kess_vault_add_entry_basic": (_status, [_vault_p, _basic_p]),
    "kess_vault_update_entry_basic": (_status, [_vault_p, _basic_p]),
    "kess_vault_get_entry_basic": (_status, [_vault_p, _char_p, _basic_p]),
    "kess_vault_get_entries_basic":
        (_status, [_vault_p, ctypes.POINTER(_basic_p), _size_p]),
    "kess_vault_search_basic":
        (_status, [_vault_p, _char_p, ctypes.POINTER(_basic_p), _size_p]),
}


def _c_free():
    """The C library's free, the one that releases the library's calloc."""
    try:
        free = ctypes.CDLL(None).free
    except (OSError, AttributeError):
        free = ctypes.CDLL("libc.so.6").free
    free.argtypes = [ctypes.c_void_p]
    free.restype = None
    return free


class Library:
    """A loaded kessarin.so, with its twenty operations declared.

    Get one from kessarin.load(); each path is loaded, and its crypto
    start-up run, once per process. ``path`` is what was handed to the
    loader. The operations are attributes named as in the C header
    (``library.kess_vault_create``); ``free`` is the C library's free.
    """

    def __init__(self, path):
        self.path = path
        cdll = ctypes.CDLL(path)
        for name, (restype, argtypes) in PROTOTYPES.items():
            try:
                function = getattr(cdll, name)
            except AttributeError:
                raise OSError(f"{path} is not kessarin.so: it has no "
                              f"{name}") from None
            function.restype = restype
            function.argtypes = argtypes
            setattr(self, name, function)
        self._cdll = cdll
        self.free = _c_free()
        if self.kess_crypto_init() != 0:
            raise CryptoError("kess_crypto_init: the crypto library cannot "
                              "seed its random generator")

    def __repr__(self):
        return f"<kessarin.Library {self.path!r}>"


_loaded = {}
_lock = threading.Lock()


def _install_prefix():
    """The prefix this package is installed under, found from its own path
    (<prefix>/lib/pythonX.Y/site-packages/kessarin/...), or None."""
    here = Path(os.path.abspath(__file__)).parent
    for child, parent in zip(here.parents, list(here.parents)[1:]):
        if child.name.startswith("python") and parent.name == "lib":
            return parent.parent
    return None


def installed_candidates():
    """Library paths below the package's install prefix, in search order."""
    prefix = _install_prefix()
    if prefix is None:
        return []
    found = [prefix / "lib" / LIBRARY_NAME]
    multiarch = (sysconfig.get_config_var("MULTIARCH")
                 or getattr(sys.implementation, "_multiarch", None))
    if multiarch:
        found.append(prefix / "lib" / multiarch / LIBRARY_NAME)
    return [str(path) for path in found]


def _load_path(path):
    with _lock:
        library = _loaded.get(path)
        if library is None:
            library = Library(path)
            _loaded[path] = library
        return library


def load(path=None):
    """Load kessarin.so and return its Library.

    The library is looked for, in this order: |path| when given; the file
    named by the KESSARIN_LIBRARY environment variable; "kessarin.so" on the
    dynamic loader's search path (LD_LIBRARY_PATH, the loader cache, the
    system library directories); <prefix>/lib/kessarin.so and
    <prefix>/lib/<multiarch>/kessarin.so below the prefix this package is
    installed under. An explicit path or KESSARIN_LIBRARY that cannot be
    loaded is an error, not a reason to look elsewhere. Raises OSError when
    no library is found.
    """
    if path is not None:
        return _load_path(os.fsdecode(path))
    from_env = os.environ.get(LIBRARY_ENV)
    if from_env:
        return _load_path(from_env)
    tried = []
    for candidate in [LIBRARY_NAME] + installed_candidates():
        if candidate != LIBRARY_NAME and not os.path.exists(candidate):
            tried.append(f"{candidate}: no such file")
            continue
        try:
            return _load_path(candidate)
        except OSError as error:
            tried.append(str(error))
    raise OSError("kessarin.so not found; pass its path to kessarin.load() "
                  f"or set {LIBRARY_ENV}. Tried: " + "; ".join(tried))


def resolve(library):
    """A Library from None (kessarin.load()), a path, or a Library."""
    if library is None:
        return load()
    if isinstance(library, Library):
        return library
    if isinstance(library, (str, bytes, os.PathLike)):
        return load(library)
    raise TypeError("library must be a path or a kessarin.Library, not "
                    f"{type(library).__name__}")
