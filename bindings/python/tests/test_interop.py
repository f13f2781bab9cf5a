"""Vault files shared with kess, the command-line host, in both directions.

CTest passes the kess binary in KESS_BINARY when the build has it.
"""

import json
import os
import subprocess
import unittest

import kessarin
from kessarin import Entry, FIELD_LIMITS, Vault
from support import MASTER, TempDirTest, sample_entry

KESS = os.environ.get("KESS_BINARY")


@unittest.skipUnless(KESS, "KESS_BINARY is not set: kess is not built")
class KessInteropTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.vault_path = self.path("shared.kess")
        self.master_file = self.write_line("master", MASTER)

    def write_line(self, name, text):
        path = self.path(name)
        # kess reads a password only from a file no one else may read.
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600),
                  "w", encoding="utf-8") as file:
            file.write(text + "\n")
        return path

    def kess(self, *arguments):
        result = subprocess.run(
            [KESS, arguments[0], self.vault_path, *arguments[1:],
             "--password-file", self.master_file],
            capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        return result.stdout.decode("utf-8")

    def test_kess_reads_a_vault_saved_by_the_binding(self):
        entries = [sample_entry(1, id=kessarin.generate_uuid()),
                   sample_entry(2, id=kessarin.generate_uuid(),
                                title="zweite Ä ☃")]
        with Vault.create(MASTER) as vault:
            for entry in entries:
                vault.add(entry)
            vault.save(self.vault_path)

        listed = json.loads(self.kess("ls", "--json"))
        self.assertEqual(
            [(row["id"], row["title"], row["username"], row["url"])
             for row in listed],
            [(e.id, e.title, e.username, e.url) for e in entries])
        for entry in entries:
            self.assertEqual(
                self.kess("show", entry.id, "--field", "password"),
                entry.password + "\n")

    def test_the_binding_reads_a_vault_saved_by_kess(self):
        self.kess("init")
        password_file = self.write_line("entry-password", "ënträ pässwörd")
        before = kessarin.current_timestamp()
        new_id = self.kess(
            "add", "--title", "Bänk ☃", "--username", "ich@例え.jp",
            "--url", "https://bank.example", "--notes", "pin in the drawer",
            "--entry-password-file", password_file).strip()
        after = kessarin.current_timestamp()

        with Vault.open(self.vault_path, MASTER) as vault:
            [entry] = vault.entries()
            self.assertEqual(vault.get(new_id), entry)
        self.assertEqual(
            entry,
            Entry(id=new_id, title="Bänk ☃", username="ich@例え.jp",
                  password="ënträ pässwörd", notes="pin in the drawer",
                  url="https://bank.example", created=entry.created,
                  modified=entry.created))
        self.assertTrue(before <= entry.created <= after)
        self.assertEqual(entry.extension_a,
                         bytes(FIELD_LIMITS["extension_a"]))
        self.assertEqual(entry.extension_b,
                         bytes(FIELD_LIMITS["extension_b"]))


if __name__ == "__main__":
    unittest.main()
