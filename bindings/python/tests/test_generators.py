import ctypes
import re
import string
import unittest

import kessarin
from kessarin import generate_password

SYMBOLS = "!@#$%^&*()-_=+[]{}|;:,.<>?"


class PasswordTest(unittest.TestCase):
    def test_length_and_classes(self):
        rows = [
            ("lower only", dict(upper=False, digits=False, symbols=False),
             string.ascii_lowercase),
            ("upper only", dict(lower=False, digits=False, symbols=False),
             string.ascii_uppercase),
            ("digits only", dict(upper=False, lower=False, symbols=False),
             string.digits),
            ("symbols only", dict(upper=False, lower=False, digits=False),
             SYMBOLS),
            ("all by default", {},
             string.ascii_letters + string.digits + SYMBOLS),
        ]
        for name, flags, alphabet in rows:
            for length in (8, 1024):
                with self.subTest(name, length=length):
                    password = generate_password(length, **flags)
                    self.assertIsInstance(password, str)
                    self.assertEqual(len(password), length)
                    self.assertLessEqual(set(password), set(alphabet))
        # 1024 characters from a single class of 26 would all be one letter
        # with a chance of 26**-1023: every draw must not be the same.
        self.assertGreater(len(set(generate_password(1024, upper=False,
                                                     digits=False,
                                                     symbols=False))), 1)
        self.assertNotEqual(generate_password(32), generate_password(32))

    def test_bad_length_or_no_class_raises_invalid_argument(self):
        rows = [
            ("too short", 7, {}),
            ("too long", 1025, {}),
            ("zero", 0, {}),
            ("negative", -1, {}),
            ("wraps to 16 as uint32", (1 << 32) + 16, {}),
            ("no class", 16, dict(upper=False, lower=False, digits=False,
                                  symbols=False)),
        ]
        for name, length, flags in rows:
            with self.subTest(name):
                with self.assertRaises(kessarin.InvalidArgument) as caught:
                    generate_password(length, **flags)
                self.assertEqual(caught.exception.status, -2)

    def test_a_non_integer_length_raises_type_error(self):
        for length in (16.0, "16", True):
            with self.subTest(repr(length)):
                with self.assertRaises(TypeError):
                    generate_password(length)


class UuidAndClockTest(unittest.TestCase):
    def test_uuid_is_a_random_version_4_id(self):
        pattern = re.compile(
            r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
            r"[0-9a-f]{12}")
        first, second = kessarin.generate_uuid(), kessarin.generate_uuid()
        for uuid in (first, second):
            self.assertRegex(uuid, pattern)
            self.assertEqual(len(uuid), kessarin.FIELD_LIMITS["id"])
        self.assertNotEqual(first, second)

    def test_timestamp_is_the_wall_clock_in_seconds(self):
        # The C library's time() reads a coarse clock that may lag
        # time.time() across a second boundary: compare like with like.
        libc = ctypes.CDLL(None)
        libc.time.restype = ctypes.c_int64
        libc.time.argtypes = [ctypes.c_void_p]

        def seconds():
            return libc.time(None)
        before = seconds()
        now = kessarin.current_timestamp()
        after = seconds()
        self.assertIsInstance(now, int)
        self.assertTrue(before <= now <= after, (before, now, after))


if __name__ == "__main__":
    unittest.main()
