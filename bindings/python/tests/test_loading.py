import ctypes
import os
import shutil
import subprocess
import sys
import sysconfig
import unittest
from unittest import mock

import kessarin
from kessarin import _native
from support import TempDirTest

LIBRARY = os.path.abspath(os.environ["KESSARIN_LIBRARY"])
PACKAGE = os.path.dirname(os.path.abspath(kessarin.__file__))


class LoadTest(unittest.TestCase):
    def test_an_explicit_path_wins_over_the_environment(self):
        with mock.patch.dict(os.environ, {"KESSARIN_LIBRARY": "/no/such.so"}):
            library = kessarin.load(LIBRARY)
            self.assertEqual(library.path, LIBRARY)
            with kessarin.Vault.create("pw", library=LIBRARY) as vault:
                self.assertIs(vault.library, library)
            # Set but not loadable: an error, not a reason to look further.
            with self.assertRaises(OSError):
                kessarin.load()

    def test_the_environment_names_the_library_when_no_path_is_given(self):
        with mock.patch.dict(os.environ, {"KESSARIN_LIBRARY": LIBRARY}):
            self.assertEqual(kessarin.load().path, LIBRARY)
            self.assertIs(kessarin.load(), kessarin.load(LIBRARY))

    def test_a_path_that_is_not_kessarin_raises_os_error(self):
        rows = [
            ("missing file", "/no/such/kessarin.so", "such"),
            ("another library", "libc.so.6", "kess_"),
        ]
        for name, path, wording in rows:
            with self.subTest(name):
                with self.assertRaisesRegex(OSError, wording):
                    kessarin.load(path)
        with self.assertRaises(TypeError):
            kessarin.Vault.create("pw", library=42)


class InstalledLocationTest(TempDirTest):
    """kessarin.load() with neither a path nor KESSARIN_LIBRARY, run in a
    fresh interpreter: the loader's search path is read at start-up."""

    def load_in_child(self, pythonpath, extra_env):
        env = {k: v for k, v in os.environ.items()
               if k not in ("KESSARIN_LIBRARY", "LD_LIBRARY_PATH")}
        env.update(PYTHONPATH=pythonpath, PYTHONDONTWRITEBYTECODE="1",
                   **extra_env)
        script = ("import kessarin; library = kessarin.load(); "
                  "print(library.path); print(kessarin.generate_uuid())")
        result = subprocess.run([sys.executable, "-c", script], env=env,
                                cwd=self.dir,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        path, uuid = result.stdout.split()
        self.assertEqual(len(uuid), 36)
        return path

    def test_the_loader_search_path_is_tried(self):
        directory = self.path("libdir")
        os.mkdir(directory)
        shutil.copy(LIBRARY, os.path.join(directory, "kessarin.so"))
        path = self.load_in_child(os.path.dirname(PACKAGE),
                                  {"LD_LIBRARY_PATH": directory})
        self.assertEqual(path, "kessarin.so")

    def test_the_lib_directories_of_the_install_prefix_are_tried(self):
        multiarch = sysconfig.get_config_var("MULTIARCH")
        rows = [("lib", os.path.join("lib", "kessarin.so"))]
        if multiarch:
            rows.append(("lib/multiarch",
                         os.path.join("lib", multiarch, "kessarin.so")))
        for name, relative in rows:
            with self.subTest(name):
                prefix = self.path(name.replace("/", "-"))
                site = os.path.join(prefix, "lib", "python3",
                                    "dist-packages")
                shutil.copytree(PACKAGE, os.path.join(site, "kessarin"))
                target = os.path.join(prefix, relative)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copy(LIBRARY, target)
                path = self.load_in_child(site, {})
                if path == "kessarin.so":
                    self.skipTest("a kessarin.so is on the system's loader "
                                  "path")
                self.assertEqual(path, target)


class LayoutCheckTest(unittest.TestCase):
    def test_a_record_that_differs_from_the_header_raises_import_error(self):
        def variant(**sizes):
            fields = []
            for name, kind in _native.kess_entry._fields_:
                if name in sizes:
                    kind = kind._type_ * sizes[name]
                fields.append((name, kind))
            return type("variant", (ctypes.Structure,), {"_fields_": fields})

        rows = [
            ("the size", variant(extension_b=34841), "bytes"),
            ("an offset, at the same size", variant(id=36, title=257),
             "title"),
        ]
        for name, record, wording in rows:
            with self.subTest(name):
                with self.assertRaisesRegex(ImportError, wording):
                    _native.check_layout(record, _native.KESS_ENTRY_SIZE,
                                         _native.ENTRY_LAYOUT)
        _native.check_layout(_native.kess_entry, _native.KESS_ENTRY_SIZE,
                             _native.ENTRY_LAYOUT)


if __name__ == "__main__":
    unittest.main()
