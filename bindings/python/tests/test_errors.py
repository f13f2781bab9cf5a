import unittest

import kessarin
from kessarin import error_for_status


class StatusMappingTest(unittest.TestCase):
    def test_each_status_maps_to_its_own_class_keeping_the_number(self):
        rows = [
            (-2, kessarin.InvalidArgument, ValueError),
            (-3, kessarin.NotFound, LookupError),
            (-4, kessarin.DuplicateId, kessarin.KessarinError),
            (-5, kessarin.VaultIOError, OSError),
            (-6, kessarin.CryptoError, kessarin.KessarinError),
            (-7, kessarin.OutOfMemory, MemoryError),
        ]
        for status, cls, builtin in rows:
            with self.subTest(cls.__name__):
                error = error_for_status(status)
                self.assertIs(type(error), cls)
                self.assertIsInstance(error, kessarin.KessarinError)
                self.assertIsInstance(error, builtin)
                self.assertEqual(error.status, status)
                self.assertTrue(str(error))
                with_message = error_for_status(status, "what went wrong")
                self.assertEqual(str(with_message), "what went wrong")
                self.assertEqual(with_message.status, status)
        self.assertEqual(len({cls for _, cls, _ in rows}), len(rows))

    def test_an_undocumented_status_gives_the_base_class(self):
        error = error_for_status(-99)
        self.assertIs(type(error), kessarin.KessarinError)
        self.assertEqual(error.status, -99)
        self.assertIn("-99", str(error))

    def test_ok_is_not_an_error(self):
        with self.assertRaises(ValueError):
            error_for_status(0)

    def test_raised_error_is_caught_by_the_base_class(self):
        with self.assertRaises(kessarin.KessarinError) as caught:
            raise error_for_status(-7)
        self.assertIsInstance(caught.exception, kessarin.OutOfMemory)


if __name__ == "__main__":
    unittest.main()
