import ctypes
import os
import unittest

import kessarin
from kessarin import Entry, FIELD_LIMITS, Vault
from support import MASTER, TempDirTest, sample_entry, text_of_bytes

ENTRY_SIZE = ctypes.sizeof(kessarin._native.kess_entry)


class RoundTripTest(TempDirTest):
    def test_every_field_survives_add_get_and_save_open(self):
        rows = [
            ("utf-8 text, random extension areas, extreme times",
             sample_entry(1, created=-(1 << 63), modified=(1 << 63) - 1)),
            ("every field filled to its byte limit",
             sample_entry(
                 2, **{name: text_of_bytes(FIELD_LIMITS[name])
                       for name in ("id", "title", "username", "password",
                                    "notes", "url")})),
            ("empty text, zero areas, zero times", Entry(id="")),
            ("bytes that are not utf-8 come back as they went in",
             sample_entry(3, title="caf\udce9", notes="\udcff\udcfe")),
        ]
        path = self.path("round.kess")
        with Vault.create(MASTER) as vault:
            for name, entry in rows:
                with self.subTest(name):
                    vault.add(entry)
                    self.assertEqual(vault.get(entry.id), entry)
            vault.save(path)
        with Vault.open(path, MASTER) as vault:
            self.assertEqual(vault.entries(), [entry for _, entry in rows])

    def test_update_replaces_the_whole_entry(self):
        with Vault.create(MASTER) as vault:
            vault.add(sample_entry(1))
            replacement = sample_entry(2, id="id-1")
            vault.update(replacement)
            self.assertEqual(vault.get("id-1"), replacement)
            self.assertEqual(len(vault), 1)

    def test_short_extension_bytes_are_stored_padded_with_zeros(self):
        with Vault.create(MASTER) as vault:
            vault.add(Entry(id="a", extension_a=b"\x01\x02",
                            extension_b=bytearray(b"\xff")))
            got = vault.get("a")
        self.assertEqual(got.extension_a,
                         b"\x01\x02" + bytes(FIELD_LIMITS["extension_a"] - 2))
        self.assertEqual(got.extension_b,
                         b"\xff" + bytes(FIELD_LIMITS["extension_b"] - 1))

    def test_master_password_as_bytes_or_bytearray_opens_the_same_vault(self):
        path = self.path("bytes.kess")
        with Vault.create(MASTER.encode()) as vault:
            vault.add(Entry(id="a"))
            vault.save(path)
        for password in (MASTER, bytearray(MASTER.encode())):
            with self.subTest(type(password).__name__):
                with Vault.open(path, password) as vault:
                    self.assertEqual([e.id for e in vault], ["a"])
                if isinstance(password, bytearray):
                    password.clear()  # the binding holds no view of it


class FieldCheckTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.vault = Vault.create(MASTER)
        cls.stored = sample_entry(0, id="kept")
        cls.vault.add(cls.stored)

    @classmethod
    def tearDownClass(cls):
        cls.vault.close()

    def test_a_value_too_big_for_its_field_raises_value_error(self):
        rows = []
        for name, limit in FIELD_LIMITS.items():
            if name.startswith("extension"):
                rows.append((name, bytes(limit + 1), str(limit)))
            else:
                # limit characters, but one byte more than the field holds
                rows.append((name, "x" * (limit - 1) + "é", str(limit)))
        rows += [
            ("created", 1 << 63, "64-bit"),
            ("modified", -(1 << 63) - 1, "64-bit"),
        ]
        for name, value, limit_text in rows:
            with self.subTest(name):
                for operation in (self.vault.add, self.vault.update):
                    fields = {"id": "kept", name: value}
                    entry = sample_entry(0, **fields)
                    with self.assertRaises(ValueError) as caught:
                        operation(entry)
                    self.assertNotIsInstance(caught.exception,
                                             kessarin.KessarinError)
                    self.assertIn(name, str(caught.exception))
                    self.assertIn(limit_text, str(caught.exception))
                self.assertEqual(self.vault.entries(), [self.stored])

    def test_a_nul_character_in_text_raises_value_error(self):
        cases = [
            ("field", lambda: self.vault.add(Entry(id="n", title="a\0b"))),
            ("id to get", lambda: self.vault.get("kept\0tail")),
            ("id to delete", lambda: self.vault.delete("kept\0")),
            ("search text", lambda: self.vault.search("ti\0tle")),
            ("master password", lambda: Vault.create("pw\0more")),
            ("path", lambda: self.vault.save("v.kess\0.tmp")),
        ]
        for name, call in cases:
            with self.subTest(name):
                with self.assertRaisesRegex(ValueError, "NUL"):
                    call()
        self.assertEqual(self.vault.entries(), [self.stored])

    def test_wrong_types_raise_type_error(self):
        cases = [
            Entry(id="t", title=b"bytes"),
            Entry(id="t", created=1.5),
            Entry(id="t", extension_a="text"),
        ]
        for entry in cases:
            with self.subTest(repr(entry)):
                with self.assertRaises(TypeError):
                    self.vault.add(entry)
        with self.assertRaises(TypeError):
            self.vault.add({"id": "t"})


class StatusTest(TempDirTest):
    def test_missing_id_raises_not_found(self):
        with Vault.create(MASTER) as vault:
            vault.add(Entry(id="there"))
            calls = {
                "get": lambda: vault.get("There"),
                "update": lambda: vault.update(Entry(id="missing")),
                "delete": lambda: vault.delete("missing"),
            }
            for name, call in calls.items():
                with self.subTest(name):
                    with self.assertRaises(kessarin.NotFound) as caught:
                        call()
                    self.assertEqual(caught.exception.status, -3)
                    self.assertIsInstance(caught.exception, LookupError)
            self.assertEqual([e.id for e in vault], ["there"])

    def test_second_add_of_an_id_raises_duplicate_id(self):
        first = sample_entry(1, id="same")
        with Vault.create(MASTER) as vault:
            vault.add(first)
            with self.assertRaises(kessarin.DuplicateId) as caught:
                vault.add(sample_entry(2, id="same"))
            self.assertEqual(caught.exception.status, -4)
            self.assertIn("same", str(caught.exception))
            self.assertEqual(vault.entries(), [first])

    def test_unreadable_or_unwritable_file_raises_vault_io_error(self):
        not_a_vault = self.path("not-a-vault")
        with open(not_a_vault, "wb") as file:
            file.write(b"plain text, not a vault\n" * 10)
        missing_dir = self.path("no/such/dir/v.kess")
        with Vault.create(MASTER) as vault:
            calls = {
                "open a missing file":
                    (self.path("missing.kess"),
                     lambda p: Vault.open(p, MASTER)),
                "open a file that is no vault":
                    (not_a_vault, lambda p: Vault.open(p, MASTER)),
                "save into a missing directory": (missing_dir, vault.save),
            }
            for name, (path, call) in calls.items():
                with self.subTest(name):
                    with self.assertRaises(kessarin.VaultIOError) as caught:
                        call(path)
                    self.assertEqual(caught.exception.status, -5)
                    self.assertIsInstance(caught.exception, OSError)
                    self.assertEqual(caught.exception.filename, path)
                    self.assertIn(path, str(caught.exception))
        self.assertFalse(os.path.exists(missing_dir))

    def test_wrong_master_password_raises_crypto_error(self):
        path = self.path("v.kess")
        with Vault.create(MASTER) as vault:
            vault.save(path)
        with self.assertRaises(kessarin.CryptoError) as caught:
            Vault.open(path, MASTER + " ")
        self.assertEqual(caught.exception.status, -6)
        self.assertIn("wrong master password", str(caught.exception))


class OrderTest(unittest.TestCase):
    def test_listing_follows_slot_order_through_add_delete_update(self):
        with Vault.create(MASTER) as vault:
            for name in "abcd":
                vault.add(Entry(id=name))
            vault.delete("a")  # the last entry, d, takes a's slot
            vault.update(Entry(id="b", title="changed"))  # keeps its slot
            self.assertEqual([e.id for e in vault.entries()], list("dbc"))
            self.assertEqual([e.id for e in vault], list("dbc"))
            self.assertEqual(len(vault), 3)
            self.assertEqual(vault.get("b").title, "changed")

    def test_search_matches_title_username_url_exactly_in_slot_order(self):
        entries = [
            Entry(id="1", title="Mail ünï"),
            Entry(id="2", username="ünï", notes="mail"),
            Entry(id="3", url="https://mail.example", password="ünï"),
            Entry(id="4", notes="ünï", password="mail"),
        ]
        with Vault.create(MASTER) as vault:
            for entry in entries:
                vault.add(entry)
            cases = [
                ("ünï", ["1", "2"]),      # not in notes or password
                ("mail", ["3"]),          # case-sensitive
                ("Mail", ["1"]),
                ("", ["1", "2", "3", "4"]),
                (None, ["1", "2", "3", "4"]),
                ("nowhere", []),
            ]
            for text, ids in cases:
                with self.subTest(text):
                    self.assertEqual([e.id for e in vault.search(text)], ids)

    def test_empty_vault_lists_nothing(self):
        with Vault.create(MASTER) as vault:
            self.assertEqual(vault.entries(), [])
            self.assertEqual(vault.search(""), [])
            self.assertEqual(len(vault), 0)


class LifetimeTest(unittest.TestCase):
    def watch_close(self, library):
        closed = []
        real_close = library.kess_vault_close

        def recording_close(handle):
            closed.append(ctypes.addressof(handle.contents))
            real_close(handle)

        library.kess_vault_close = recording_close
        self.addCleanup(setattr, library, "kess_vault_close", real_close)
        return closed

    def test_context_manager_closes_the_handle_on_exit_and_on_error(self):
        library = kessarin.load()
        closed = self.watch_close(library)
        with Vault.create(MASTER) as vault:
            handle = ctypes.addressof(vault._handle.contents)
        self.assertTrue(vault.closed)
        self.assertEqual(closed, [handle])

        with self.assertRaisesRegex(RuntimeError, "inside"):
            with Vault.create(MASTER) as failing:
                raise RuntimeError("inside")
        self.assertTrue(failing.closed)
        self.assertEqual(len(closed), 2)

        vault.close()  # a second close does nothing
        self.assertEqual(len(closed), 2)

    def test_a_closed_vault_refuses_every_operation(self):
        vault = Vault.create(MASTER)
        vault.close()
        calls = {
            "add": lambda: vault.add(Entry(id="a")),
            "get": lambda: vault.get("a"),
            "entries": vault.entries,
            "len": lambda: len(vault),
            "save": lambda: vault.save("never-written.kess"),
            "with": lambda: vault.__enter__(),
        }
        for name, call in calls.items():
            with self.subTest(name):
                with self.assertRaisesRegex(ValueError, "closed"):
                    call()
        self.assertFalse(os.path.exists("never-written.kess"))


class ArrayReleaseTest(unittest.TestCase):
    def test_returned_arrays_are_wiped_then_freed_with_c_free(self):
        library = kessarin.load()
        real_free = library.free
        freed = []

        def checking_free(pointer):
            address = ctypes.cast(pointer, ctypes.c_void_p).value
            freed.append(ctypes.string_at(address, ENTRY_SIZE * 3)
                         == bytes(ENTRY_SIZE * 3))
            real_free(pointer)

        library.free = checking_free
        self.addCleanup(setattr, library, "free", real_free)
        with Vault.create(MASTER, library=library) as vault:
            for number in range(3):
                vault.add(sample_entry(number, title="shared title"))
            self.assertEqual(len(vault.entries()), 3)
            self.assertEqual(len(vault.search("shared")), 3)
            self.assertEqual(len(vault), 3)
            self.assertEqual(freed, [True, True, True])
            # An empty result is a null array: nothing to free.
            self.assertEqual(vault.search("nothing matches"), [])
            self.assertEqual(len(freed), 3)


if __name__ == "__main__":
    unittest.main()
