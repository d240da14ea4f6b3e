#!/usr/bin/env python3
"""The installer of `make package-windows` under Wine: a silent per-user install,
the installed Tendwell.exe started until its first log line, a silent uninstall
that leaves nothing of the program behind; and what the bundle (in the zip and
the installer) says about rights. TENDWELL_SETUP names the installer,
TENDWELL_ZIP the zip, TENDWELL_HOMEPAGE the project's homepage (see
winemachine.py for the rest of the environment)."""

import fnmatch
import os
import re
import shutil
import sys
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from winemachine import (BUNDLE, TendwellCase, kill_images, local_appdata, processes, wait_for,  # noqa: E402
                         windows_path, wine)

UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tendwell"


def bundle_files():
    found = set()
    for root, _, files in os.walk(BUNDLE):
        found |= {os.path.relpath(os.path.join(root, f), BUNDLE).replace(os.sep, "/") for f in files}
    return found


def copyright_paragraphs(text):
    """The paragraphs of a copyright file in Debian's format, as field -> value."""
    paragraphs = []
    for block in text.strip().split("\n\n"):
        fields, key = {}, None
        for line in block.splitlines():
            if line.startswith((" ", "\t")):
                fields[key] += "\n" + line.strip()
            else:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        paragraphs.append(fields)
    return paragraphs


class Installer(TendwellCase):
    images = ["Tendwell.exe", "Uninstall.exe", "Au_.exe"]

    def setUp(self):
        super().setUp()
        self.setup_exe = os.environ.get("TENDWELL_SETUP", "")
        self.assertTrue(os.path.exists(self.setup_exe), "no installer %r: run make package-windows" % self.setup_exe)
        self.install_dir = os.path.join(local_appdata(), "Programs", "Tendwell")
        self.shortcut = os.path.join(os.path.dirname(local_appdata()), "Roaming", "Microsoft", "Windows",
                                     "Start Menu", "Programs", "Tendwell.lnk")
        shutil.rmtree(self.install_dir, ignore_errors=True)

    def test_zip_holds_the_bundle_in_one_folder(self):
        archive = os.environ.get("TENDWELL_ZIP", "")
        with zipfile.ZipFile(archive) as z:
            names = {n[len("Tendwell/"):] for n in z.namelist() if not n.endswith("/")}
            self.assertTrue(all(n.startswith("Tendwell/") for n in z.namelist()))
        self.assertEqual(names, bundle_files())

    # COPYRIGHT.txt and licenses/ of the bundle, as the zip and the installer carry them.
    def test_copyright_covers_every_dll_and_names_present_texts(self):
        files = bundle_files()
        with open(os.path.join(BUNDLE, "COPYRIGHT.txt"), encoding="utf-8") as f:
            text = f.read()
        paragraphs = copyright_paragraphs(text)
        self.assertEqual(paragraphs[0]["Format"],
                         "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        self.assertEqual(paragraphs[0]["Upstream-Name"], "Tendwell")
        patterns = {p["Files"]: p for p in paragraphs if "Files" in p}
        self.assertIn("*", patterns)
        for pattern, paragraph in patterns.items():
            self.assertTrue(paragraph.get("Copyright") and paragraph.get("License"), pattern)
        # Every DLL of the bundle is named by a paragraph of its own, not only by Tendwell's "*".
        for dll in sorted(f for f in files if f.lower().endswith(".dll")):
            self.assertTrue(any(fnmatch.fnmatch(dll, p) for name in patterns if name != "*"
                                for p in name.split()), "%s is in no Files paragraph" % dll)
        # Every licence text it names is in the bundle, and not empty.
        named = set(re.findall(r"licenses/[\w.-]+\.txt", text))
        self.assertGreaterEqual(len(named), 5, named)
        for name in named:
            self.assertIn(name, files)
            self.assertGreater(os.path.getsize(os.path.join(BUNDLE, name)), 1000, name)

    def test_no_placeholder_address_in_any_text(self):
        for name in bundle_files():
            if name.lower().endswith(".txt"):
                with open(os.path.join(BUNDLE, name), "rb") as f:
                    self.assertNotIn(b"example.org", f.read(), name)

    def test_install_run_uninstall(self):
        # Silent, per user, without administrator rights.
        self.assertEqual(wine([self.setup_exe, "/S"], timeout=120).returncode, 0)
        installed = set()
        for root, _, files in os.walk(self.install_dir):
            installed |= {os.path.relpath(os.path.join(root, f), self.install_dir).replace(os.sep, "/")
                          for f in files}
        self.assertEqual(installed, bundle_files() | {"Uninstall.exe"})
        self.assertTrue(os.path.exists(self.shortcut))
        self.assertIn("Tendwell", wine(["reg", "query", UNINSTALL_KEY, "/v", "DisplayName"]).stdout)
        self.assertIn(os.environ["TENDWELL_HOMEPAGE"],
                      wine(["reg", "query", UNINSTALL_KEY, "/v", "URLInfoAbout"]).stdout)
        self.assertIn("COPYRIGHT.txt", installed)

        # The installed program runs from there, with its log next to itself.
        self.write_settings(self.logging_settings())
        run = self.start(os.path.join(self.install_dir, "Tendwell.exe"))
        logs = os.path.join(self.install_dir, "logs")

        def first_line():
            for root, _, files in os.walk(logs):
                for f in files:
                    with open(os.path.join(root, f), "rb") as text:
                        if b"Tendwell started" in text.read():
                            return True
            return False

        self.assertTrue(wait_for(first_line, 40), "no log in %s" % logs)
        uninstaller = os.path.join(self.install_dir, "Uninstall.exe")
        in_place = "_?=" + windows_path(self.install_dir)

        # While it runs, a silent install over it and an uninstall run in place
        # (and so waited for) change nothing and say so by their exit code.
        self.assertEqual(wine([self.setup_exe, "/S"], timeout=120).returncode, 2)
        self.assertEqual(wine([uninstaller, "/S", in_place], timeout=120).returncode, 2)
        self.assertTrue(os.path.exists(os.path.join(self.install_dir, "Tendwell.exe")))
        self.assertTrue(os.path.exists(self.shortcut))
        self.assertIsNone(run.poll())
        run.kill()
        run.wait(10)
        kill_images("Tendwell.exe")

        # An upgrade once it has ended: the files are replaced, the settings stay.
        self.assertEqual(wine([self.setup_exe, "/S"], timeout=120).returncode, 0)
        self.assertTrue(os.path.exists(self.settings_file()))
        self.assertTrue(os.path.exists(os.path.join(self.install_dir, "Tendwell.com")))

        # Run in place, the uninstaller's exit code says that everything went.
        self.assertEqual(wine([uninstaller, "/S", in_place], timeout=120).returncode, 0)
        self.assertFalse(os.path.exists(os.path.join(self.install_dir, "Tendwell.exe")))
        self.assertTrue(wait_for(lambda: not os.path.exists(self.install_dir), 60),
                        "left behind: %r" % (os.listdir(self.install_dir) if os.path.exists(self.install_dir) else []))
        self.assertEqual(wine([self.setup_exe, "/S"], timeout=120).returncode, 0)

        # The uninstaller goes on from a copy of itself in the temporary folder: wait for it.
        self.assertEqual(wine([os.path.join(self.install_dir, "Uninstall.exe"), "/S"], timeout=120).returncode, 0)
        self.assertTrue(wait_for(lambda: not os.path.exists(self.install_dir) and
                                 not any(n.lower() == "au_.exe" for _, n in processes()), 60),
                        "left behind: %r" % (os.listdir(self.install_dir) if os.path.exists(self.install_dir) else []))
        self.assertFalse(os.path.exists(self.shortcut))
        self.assertNotEqual(wine(["reg", "query", UNINSTALL_KEY]).returncode, 0)
        # The user's own settings and watch lists stay.
        self.assertTrue(os.path.exists(self.settings_file()))


if __name__ == "__main__":
    unittest.main()
