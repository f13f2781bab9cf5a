"""Shared helpers of the binding's tests.

The library under test comes from KESSARIN_LIBRARY, which CTest sets to the
kessarin.so of the build.
"""

import os
import tempfile
import unittest

import kessarin

MASTER = "correct horse ☃ battery"


def text_of_bytes(size):
    """A str of exactly |size| UTF-8 bytes, mostly three-byte characters."""
    return "€" * (size // 3) + "x" * (size % 3)


def sample_entry(number, **fields):
    """A distinct entry with every field set; |fields| override."""
    values = dict(
        id=f"id-{number}",
        title=f"title {number} ünïcödé",
        username=f"user{number}@例え.jp",
        password=f"pässwörd {number} 🔑",
        notes=f"line one\nline two {number} ✓",
        url=f"https://host{number}.example/ä",
        created=1_700_000_000 + number,
        modified=1_700_000_100 + number,
        extension_a=os.urandom(kessarin.FIELD_LIMITS["extension_a"]),
        extension_b=os.urandom(kessarin.FIELD_LIMITS["extension_b"]),
    )
    values.update(fields)
    return kessarin.Entry(**values)


class TempDirTest(unittest.TestCase):
    """A test case with a fresh directory in self.dir."""

    def setUp(self):
        temp = tempfile.TemporaryDirectory(prefix="kessarin-py-")
        self.addCleanup(temp.cleanup)
        self.dir = temp.name

    def path(self, name):
        return os.path.join(self.dir, name)
