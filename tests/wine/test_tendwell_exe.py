#!/usr/bin/env python3
"""End-to-end tests of Tendwell.exe under Wine: the bundle as a Windows user gets
it, real child and tracked programs, real linked clients, the status page read
from Linux. See winemachine.py for the set-up; run one class with
`tests/wine/test_tendwell_exe.py -v Supervision` (the environment of ctest)."""

import datetime
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from winemachine import (LINK, TendwellCase, free_port, kill_images, processes, registry_value, running,  # noqa: E402
                         wait_for, windows_path, wine)

RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"


class Entry(TendwellCase):
    """Where the files go, the single instance, the start-at-logon value."""

    def test_settings_and_log_where_the_readme_says(self):
        self.write_settings(self.logging_settings())
        self.start()
        self.wait_started()

        # Tendwell.ini under %LOCALAPPDATA%\Vesmark\Tendwell, with every key and the Windows default dump folder.
        with open(self.settings_file(), encoding="utf-8") as f:
            ini = f.read()
        for key in ("DumpEnabled=false", "DumpPath=c:/Temp", "LogViewEnabled=true", "SingleApp=true",
                    "WinTitle=Tendwell", "Port=%d" % self.port, "Enabled=true"):
            self.assertIn(key, ini)

        # One log file, logs\yyyy_MM_dd\hh_mm_ss_zzz.txt next to Tendwell.exe, lines ending with LF alone.
        files = self.log_files()
        self.assertEqual(len(files), 1, files)
        relative = os.path.relpath(files[0], self.bin).replace(os.sep, "/")
        self.assertRegex(relative, r"^logs/\d{4}_\d\d_\d\d/\d\d_\d\d_\d\d_\d{3}\.txt$")
        day = datetime.datetime.strptime(relative.split("/")[1], "%Y_%m_%d").date()
        self.assertLessEqual(abs((day - datetime.date.today()).days), 1)
        with open(files[0], "rb") as f:
            raw = f.read()
        self.assertNotIn(b"\r", raw)
        self.assertEqual(self.log_lines()[:2], ["Server started on port %d" % self.port, "Tendwell started"])

    def test_second_start_gives_way(self):
        self.write_settings(self.logging_settings())
        first = self.start()
        self.wait_started()
        second = self.start()
        # Nobody could see a refusal box on the offscreen platform: the second
        # start says so and ends at once with 1, with no window, no log and no
        # link of its own.
        self.assertEqual(second.wait(30), 1)
        second.output.flush()
        with open(second.output.name, encoding="utf-8", errors="replace") as f:
            self.assertIn("Tendwell: another Tendwell is already running; this one ends", f.read())
        self.assertIsNone(first.poll())
        self.assertEqual(len(self.log_files()), 1)
        self.assertEqual(self.log_lines().count("Tendwell started"), 1)

        # Without the single-instance rule a second instance runs (and logs).
        first.kill()
        first.wait(10)
        kill_images("Tendwell.exe")
        self.write_settings(self.logging_settings(APP={"SingleApp": "false"}, Network={"Enabled": "false"}))
        self.start()
        self.wait_for_log(r"^Tendwell started$", count=2)
        self.start()
        self.wait_for_log(r"^Tendwell started$", count=3)

    def test_start_at_logon_value_follows_the_program(self):
        # An entry left by an older copy: the start rewrites it with this copy's quoted path.
        self.addCleanup(wine, ["reg", "delete", RUN_KEY, "/v", "Tendwell", "/f"])
        wine(["reg", "add", RUN_KEY, "/v", "Tendwell", "/t", "REG_SZ", "/d", '"C:\\old place\\Tendwell.exe"', "/f"])
        self.write_settings(self.logging_settings())
        self.start()
        self.wait_started()
        value = wait_for(lambda: (registry_value(RUN_KEY, "Tendwell") or "").lower().find("old place") < 0 and
                         registry_value(RUN_KEY, "Tendwell"))
        self.assertTrue(value)
        self.assertTrue(value.startswith('"') and value.endswith('"'), value)
        self.assertEqual(value.strip('"').replace("/", "\\").lower(), windows_path(self.executable()).lower())


class Supervision(TendwellCase):
    """Children, tracked programs and linked clients, all real Windows processes."""

    def test_children_restart_after_crash_and_when_marked_true(self):
        crasher = self.helper("crasher.exe", ["--record", windows_path(self.record_file("crasher")),
                                              "--sleep", "300", "--crash"])
        # A path with a blank, quoted, and the key "true": restarted after a normal end too.
        repeater = self.helper("repeater.exe", ["--record", windows_path(self.record_file("repeater")),
                                                "--sleep", "300", "--exit", "0"], subfolder="my tools")
        once = self.helper("once.exe", ["--record", windows_path(self.record_file("once")), "--exit", "0"])
        crasher_path = windows_path(crasher).replace("\\", "/")
        repeater_path = windows_path(repeater).replace("\\", "/")
        once_path = windows_path(once).replace("\\", "/")
        self.write_list("extern(child).txt", ["# children", crasher_path, '"%s" true' % repeater_path, once_path])
        self.write_settings(self.logging_settings())
        self.start()
        self.wait_started()

        self.assertTrue(wait_for(lambda: self.starts("crasher") >= 3, 30), self.starts("crasher"))
        self.assertTrue(wait_for(lambda: self.starts("repeater") >= 3, 30), self.starts("repeater"))
        self.assertEqual(self.starts("once"), 1)
        self.wait_for_log(r"^%s is stoped$" % re.escape(once_path))

        lines = self.log_lines()
        # The order of a start: the link, one line per child, "Tendwell started", then
        # each child's "is started" (Windows reports a start at once; the log does not).
        self.assertEqual(lines[:5], ["Server started on port %d" % self.port, "Run child app: " + crasher_path,
                                     "Run child app: " + repeater_path, "Run child app: " + once_path,
                                     "Tendwell started"])
        self.assertIn(crasher_path + " is started", lines[5:])
        self.assertGreaterEqual(lines.count("Restart " + crasher_path), 2)
        self.assertGreaterEqual(lines.count("Restart " + repeater_path), 2)
        self.assertNotIn("Restart " + once_path, lines)

    def test_tracked_program_that_is_killed_is_started_again(self):
        tracked = self.helper("tracked.exe", ["--record", windows_path(self.record_file("tracked"))])
        tracked_path = windows_path(tracked).replace("\\", "/")
        self.write_list("extern(pid).txt", [tracked_path])
        self.write_settings(self.logging_settings())
        self.start()
        self.wait_started()
        self.assertTrue(wait_for(lambda: self.starts("tracked") == 1, 20))
        self.wait_for_log(r"^Restart pid app: %s$" % re.escape(tracked_path))
        self.assertTrue(running("tracked.exe"))

        kill_images("tracked.exe")
        self.assertTrue(wait_for(lambda: self.starts("tracked") == 2, 20), self.starts("tracked"))
        self.wait_for_log(r"^Restart pid app: %s$" % re.escape(tracked_path), count=2)
        # One process again, not one per tick.
        time.sleep(2)
        self.assertEqual(self.starts("tracked"), 2)

    def test_frozen_client_is_ended_with_its_error_reporter_and_started_again(self):
        replacement = self.helper("replacement.exe", ["--record", windows_path(self.record_file("replacement"))])
        replacement_path = windows_path(replacement).replace("\\", "/")
        # Stand-ins of Windows's error reporter (tw-helper named WerFault.exe, which waits).
        reporter = self.helper("WerFault.exe", [])
        self.write_settings(self.logging_settings())
        self.start()
        self.wait_started()
        client = self.start(LINK, ["--port", str(self.port), "--timeout", "1500", "--interval", "200",
                                   "--freeze-after", "3", "--path", replacement_path])
        self.wait_for_log(r"^Receive parametrs: App\. ")
        client_pid = int(re.search(r", pid (\d+)$", [line for line in self.log_lines()
                                                     if line.startswith("Receive parametrs")][0]).group(1))
        # One reports on the client, one on another program (Tendwell's own pid serves).
        ours = self.start(reporter, ["-u", "-p", str(client_pid), "-s", "568"])
        theirs = self.start(reporter, ["-u", "-p", str(self.tendwell_pid()), "-s", "568"])

        # Frozen: after 1.5 s of silence the client is ended, its reporter with it, and its path started.
        self.assertEqual(client.wait(30), 259 & 0xFF)
        self.assertIsNotNone(wait_for(lambda: ours.poll() is not None, 20))
        self.wait_for_log(r"^Restart %s, pid \d+$" % re.escape(replacement_path))
        self.assertTrue(wait_for(lambda: self.starts("replacement") == 1, 20))
        # The reporter of another program is left alone.
        time.sleep(1)
        self.assertIsNone(theirs.poll())

    def tendwell_pid(self):
        return [pid for pid, name in processes() if name.lower() == "tendwell.exe"][0]

    def test_crashed_child_is_restarted_at_once_with_wines_crash_dialog_on(self):
        # Wine's crash dialog left on, and its debugger allowed (the other tests
        # keep it off): a crashed child must not be held by the debugger and
        # its dialog (without a display, Wine's debugger alone holds it some
        # 20 s while it writes a backtrace; with one, the dialog until closed).
        key = r"HKCU\Software\Wine\WineDbg"
        self.addCleanup(wine, ["reg", "delete", key, "/v", "ShowCrashDialog", "/f"])
        wine(["reg", "add", key, "/v", "ShowCrashDialog", "/t", "REG_DWORD", "/d", "1", "/f"])
        self.extra_images.append("winedbg.exe")
        stamps = os.path.join(self.folder, "crasher.stamps")
        crasher = self.helper("crasher.exe", ["--stamp", windows_path(stamps), "--sleep", "300", "--crash"])
        crasher_path = windows_path(crasher).replace("\\", "/")
        self.write_list("extern(child).txt", [crasher_path])
        self.write_settings(self.logging_settings())
        # "winedbg.exe,mscoree,mshtml=" without winedbg.exe: the others stay off.
        overrides = re.sub(r"(?i)\bwinedbg(\.exe)?,?", "", os.environ.get("WINEDLLOVERRIDES", ""))
        self.start(env={"WINEDLLOVERRIDES": overrides})
        self.wait_started()

        def starts():
            try:
                with open(stamps) as f:
                    return [int(line.split()[1]) for line in f if len(line.split()) == 2]
            except OSError:
                return []

        self.assertTrue(wait_for(lambda: len(starts()) >= 2, 30), starts())
        # The first restart is made at once: 300 ms of life, the crash, the start.
        first, second = starts()[:2]
        self.assertLess(second - first, 300 + 5000, starts())
        self.wait_for_log(r"^%s crashed with code 0xC0000005 \(access violation\)$" % re.escape(crasher_path))

    def test_tracked_program_listed_in_other_letter_case_is_found(self):
        # Listed as Tracked2.exe, on disk (and running) as tracked2.exe: one process, found and never started again.
        tracked = self.helper("tracked2.exe", ["--record", windows_path(self.record_file("tracked2"))])
        listed = os.path.join(os.path.dirname(windows_path(tracked)), "Tracked2.exe").replace("\\", "/")
        self.start(tracked)
        self.assertTrue(wait_for(lambda: self.starts("tracked2") == 1, 20))
        self.write_list("extern(pid).txt", [listed])
        self.write_settings(self.logging_settings())
        self.start()
        self.wait_started()
        time.sleep(3)
        self.assertEqual(self.starts("tracked2"), 1)
        self.assertNotIn("Restart pid app: " + listed, self.log_lines())

    def test_client_that_drops_the_link_is_started_again(self):
        replacement = self.helper("replacement.exe", ["--record", windows_path(self.record_file("replacement"))])
        replacement_path = windows_path(replacement).replace("\\", "/")
        self.write_settings(self.logging_settings())
        self.start()
        self.wait_started()
        client = self.start(LINK, ["--port", str(self.port), "--timeout", "30000", "--interval", "200",
                                   "--path", replacement_path])
        self.wait_for_log(r"^Receive parametrs: App\. ")
        client.kill()
        client.wait(10)
        self.wait_for_log(r"^Disconnect %s, pid \d+$" % re.escape(replacement_path))
        self.assertTrue(wait_for(lambda: self.starts("replacement") == 1, 20))

    def test_client_is_started_again_with_its_arguments_and_folder(self):
        # The helper as a linked client announcing itself; each start writes its
        # arguments and its working folder. Started without arguments it ends at once.
        client_path = self.helper("linked.exe", ["--exit", "0"])
        folder = os.path.join(self.folder, "work place")
        os.makedirs(folder)
        arguments_file = os.path.join(self.folder, "arguments.txt")
        folder_file = os.path.join(self.folder, "folder.txt")
        arguments = ["--link", str(self.port), "--timeout", "3000", "--args", windows_path(arguments_file),
                     "--env", "TW_UNSET", windows_path(folder_file), "--record",
                     windows_path(self.record_file("linked")), "marker with spaces", "", 'say "hi"',
                     "C:\\dir with space\\"]
        self.write_settings(self.logging_settings())
        self.start()
        self.wait_started()
        client = self.start(client_path, arguments, cwd=folder)
        self.wait_for_log(r"^Receive parametrs: App\. ")
        self.assertEqual(self.lines_of(arguments_file), arguments)
        os.remove(arguments_file)
        os.remove(folder_file)

        client.kill()
        client.wait(10)
        self.wait_for_log(r"^Disconnect .*linked\.exe, pid \d+$")
        self.assertTrue(wait_for(lambda: self.starts("linked") == 2 and len(self.lines_of(folder_file)) == 2, 30),
                        self.starts("linked"))
        # The same arguments, one by one, and the same folder.
        self.assertEqual(self.lines_of(arguments_file), arguments)
        self.assertEqual(self.lines_of(folder_file)[1].lower(), windows_path(folder).lower())
        self.wait_for_log(r"^Receive parametrs: App\. ", count=2)
        # Arguments may be secrets: the log names the program only.
        self.assertNotIn("marker", "\n".join(self.log_lines()))

    @staticmethod
    def lines_of(path):
        try:
            with open(path, encoding="utf-8") as f:
                return f.read().splitlines()
        except OSError:
            return []


class ProcessTree(TendwellCase):
    """What a child starts belongs to it: ended when it is started again, and with Tendwell."""

    def count(self, image):
        return sum(1 for _, name in processes() if name.lower() == image.lower())

    def test_grandchild_ends_on_restart_and_when_tendwell_is_killed(self):
        worker = self.helper("worker.exe", ["--record", windows_path(self.record_file("worker"))])
        # The wrapper crashes 2 s after each start (after starting its worker).
        wrapper = self.helper("wrapper.exe", ["--record", windows_path(self.record_file("wrapper")),
                                              "--spawn", windows_path(worker), "--sleep", "2000", "--crash"])
        self.write_list("extern(child).txt", [windows_path(wrapper).replace("\\", "/")])
        self.write_settings(self.logging_settings())
        run = self.start()
        self.wait_started()
        self.assertTrue(wait_for(lambda: self.starts("worker") == 1, 30), self.starts("worker"))

        # Each next start's worker does not run beside the old ones.
        self.assertTrue(wait_for(lambda: self.starts("worker") >= 3, 30), self.starts("worker"))
        self.assertTrue(wait_for(lambda: self.count("worker.exe") == 1, 20), self.count("worker.exe"))

        # Tendwell itself is killed: nothing of the child's tree is left.
        run.kill()
        run.wait(10)
        self.assertTrue(wait_for(lambda: self.count("worker.exe") + self.count("wrapper.exe") == 0, 20),
                        processes())


class StatusPage(TendwellCase):
    """The JSON status page of Tendwell.exe, read from Linux."""

    def test_status_page_answers_curl_on_loopback(self):
        child = self.helper("worker.exe", ["--sleep", "600000"])
        self.write_list("extern(child).txt", [windows_path(child).replace("\\", "/")])
        http_port = free_port()
        self.write_settings(self.logging_settings(HTTP={"Enabled": "true", "Host": "127.0.0.1",
                                                        "Port": str(http_port)}))
        self.start()
        self.wait_started()

        def fetch():
            result = subprocess.run(["curl", "-s", "-i", "--max-time", "5", "http://127.0.0.1:%d/" % http_port],
                                    capture_output=True, text=True)
            return result.stdout if result.returncode == 0 and "worker.exe" in result.stdout else None

        answer = wait_for(fetch, 20, 0.5)
        self.assertTrue(answer, "no status page on port %d" % http_port)
        self.assertIn("HTTP/1.1 200 OK", answer)
        self.assertIn("application/json", answer)


class CrashDump(TendwellCase):
    """A crash of Tendwell.exe itself with APP/DumpEnabled."""

    def test_crash_leaves_a_full_memory_dump(self):
        dumps = os.path.join(self.folder, "dumps")
        os.makedirs(dumps)
        self.addCleanup(shutil.rmtree, dumps, True)  # some hundred MB
        self.write_settings(self.logging_settings(APP={"DumpEnabled": "true",
                                                       "DumpPath": windows_path(dumps).replace("\\", "/")}))
        run = self.start()
        self.wait_started()
        before = datetime.datetime.now()
        self.assertEqual(wine([os.environ["WINE_PROBE"], "crash", "Tendwell.exe"]).returncode, 0)
        # 0xC0000005: wine64 gives its low byte. Under Wine a full-memory dump of
        # Tendwell.exe is some hundred MB and takes one to two minutes to write.
        self.assertEqual(run.wait(300), 0x05)
        after = datetime.datetime.now()
        # One dump, whole: every thread the probe made fault enters the filter,
        # and only the first may write (a later one would start the file anew).
        names = os.listdir(dumps)
        self.assertEqual(len(names), 1, names)
        stamps = {(before + datetime.timedelta(seconds=s)).strftime("Tendwell_%m%d_%H%M%S.dmp")
                  for s in range(int((after - before).total_seconds()) + 2)}
        self.assertIn(names[0], stamps)
        path = os.path.join(dumps, names[0])
        self.assertGreater(os.path.getsize(path), 1 << 20)
        with open(path, "rb") as f:
            self.assertEqual(f.read(4), b"MDMP")


def xwininfo(*args):
    return subprocess.run(["xwininfo"] + list(args), capture_output=True, text=True).stdout


def xdotool(*args):
    return subprocess.run(["xdotool"] + list(args), capture_output=True, text=True).stdout.split()


def tray_icons():
    """The tray icons that Wine has embedded in the tray host (trayer), as X window ids.

    trayer's panel (WM_CLASS "panel", "trayer") holds one socket window per icon,
    and in it the icon itself. Under Wine every program's notification-area icon
    is a window of the prefix's explorer.exe (which owns the Shell_NotifyIcon
    side), docked over XEMBED; Wine names an X window's class after its process."""
    icons = []
    for host in xdotool("search", "--class", "^trayer$"):
        for line in xwininfo("-tree", "-id", host).splitlines():
            match = re.match(r'\s*(0x[0-9a-f]+) .*\("explorer\.exe" "explorer\.exe"\)', line)
            if match:
                icons.append(match.group(1))
    return icons


def mapped(window):
    return "IsViewable" in xwininfo("-id", window)


def geometry(window):
    """(x, y, width, height) of an X window on the screen; None when it is gone."""
    fields = dict(line.strip().split(":", 1) for line in xwininfo("-id", window).splitlines()
                  if line.strip().startswith(("Absolute upper-left", "Width:", "Height:")))
    if len(fields) < 4:
        return None
    return tuple(int(fields[key]) for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))


def shown_windows():
    """Tendwell.exe's shown top-level windows, named "Tendwell" (the main window and
    any open menu), largest first, as [(id, (x, y, width, height))]."""
    found = []
    for window in xdotool("search", "--onlyvisible", "--name", "^Tendwell$"):
        box = geometry(window)
        if box:
            found.append((window, box))
    return sorted(found, key=lambda item: item[1][2] * item[1][3], reverse=True)


def save_screen_png(path):
    """The whole X screen as a PNG file (xwd's dump of a TrueColor screen, 24 or
    32 bits a pixel, turned into PNG by hand)."""
    import struct
    import zlib
    dump = subprocess.run(["xwd", "-root", "-silent"], capture_output=True, check=True).stdout
    header = struct.unpack(">25I", dump[:100])
    header_size, width, height = header[0], header[4], header[5]
    byte_order, bits_per_pixel, bytes_per_line = header[7], header[11], header[12]
    masks, ncolors = header[14:17], header[19]
    assert bits_per_pixel in (24, 32), bits_per_pixel
    size = bits_per_pixel // 8
    order = "little" if byte_order == 0 else "big"
    shifts = [(mask, (mask & -mask).bit_length() - 1) for mask in masks]
    pixels = dump[header_size + ncolors * 12:]
    rows = []
    for y in range(height):
        line = pixels[y * bytes_per_line:y * bytes_per_line + width * size]
        rgb = bytearray(b"\0")
        for x in range(0, width * size, size):
            value = int.from_bytes(line[x:x + size], order)
            rgb += bytes((value & mask) >> shift for mask, shift in shifts)
        rows.append(bytes(rgb))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


class Console(TendwellCase):
    """The command line from cmd.exe: `tendwell status` runs Tendwell.com, the
    console companion beside Tendwell.exe, which prints into cmd's console and
    which cmd waits for."""

    def test_status_from_cmd_prints_into_its_console(self):
        worker = self.helper("worker.exe", [])
        self.write_list("extern(child).txt", [windows_path(worker).replace("\\", "/")])
        self.write_settings(self.logging_settings())
        self.start()
        self.wait_started()
        self.wait_for_log(r"worker\.exe is started$")

        self.assertTrue(os.path.exists(os.path.join(self.bin, "Tendwell.com")))
        # A bare "tendwell" in the program's folder: cmd takes Tendwell.com first.
        result = wine(["cmd", "/c", "cd /d %s && tendwell status" % windows_path(self.bin)], timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        rows = [line.split() for line in result.stdout.splitlines() if line.strip()]
        self.assertTrue(any(row[:3] == ["worker.exe", "child", "running"] for row in rows), result.stdout)

        # A usage error goes to the console too, with its exit code.
        result = wine(["cmd", "/c", "cd /d %s && tendwell stop" % windows_path(self.bin)], timeout=120)
        self.assertEqual(result.returncode, 64, result.stdout + result.stderr)
        self.assertIn('"stop" takes one NAME.', result.stderr)


class HangWindow(TendwellCase):
    """A child whose window stops taking messages: Windows calls it hung, and after
    its hang time-out Tendwell writes a minidump of it and starts it again. Wine
    makes windows only on a display: run by tests/support/with-tray.sh, with the
    machine restarted on that display (see Window)."""

    @classmethod
    def setUpClass(cls):
        Window.restart_machine()

    @classmethod
    def tearDownClass(cls):
        Window.restart_machine()

    def test_hung_window_is_dumped_and_restarted(self):
        if not os.environ.get("DISPLAY"):
            self.skipTest("needs an X display (tests/support/with-tray.sh)")
        hanger = self.helper("hanger.exe", ["--record", windows_path(self.record_file("hanger")),
                                            "--window-hang-after", "1000"])
        hanger_path = windows_path(hanger).replace("\\", "/")
        dumps = os.path.join(self.folder, "dumps")
        os.makedirs(dumps)
        # Restart rule "never": a hang is restarted whatever the rule says.
        self.write_list("programs.ini", ["[hanger]", "program=" + hanger_path, "restart=never", "hang-timeout=2"])
        self.write_settings(self.logging_settings(APP={"DumpEnabled": "true",
                                                       "DumpPath": windows_path(dumps).replace("\\", "/")}))
        self.start()
        self.wait_started()

        self.assertTrue(wait_for(lambda: self.starts("hanger") >= 2, 120), self.log_lines())
        lines = self.log_lines()
        ending = [l for l in lines if re.match(r"^%s: window not responding for (\d+) s; ending it$"
                                               % re.escape(hanger_path), l)]
        self.assertTrue(ending, lines)
        self.assertGreaterEqual(int(re.search(r"for (\d+) s", ending[0]).group(1)), 2)
        self.assertIn(hanger_path + " was ended: window not responding for " + ending[0].split(" for ")[1]
                      .split(";")[0], lines)
        written = [l for l in lines if l.startswith("Dump of hanger written to ")]
        self.assertTrue(written, lines)
        files = [f for f in os.listdir(dumps) if re.match(r"^hanger_hung_\d{8}_\d{6}\.dmp$", f)]
        self.assertEqual(len(files), 1, os.listdir(dumps))
        with open(os.path.join(dumps, files[0]), "rb") as f:
            self.assertEqual(f.read(4), b"MDMP")
        # The dump comes before the end, the end before the new start.
        self.assertLess(lines.index(written[0]), lines.index(ending[0]))


class Window(TendwellCase):
    """The window on a real (virtual) X display with a tray host: run by
    tests/support/with-tray.sh, with Qt's windows platform under Wine's X11 driver.
    Wine's desktop process, which hosts the tray icons, takes its display when the
    machine starts: the machine is restarted on this display, and again after."""

    @staticmethod
    def restart_machine():
        server = os.environ.get("TENDWELL_WINESERVER", "/usr/lib/wine/wineserver")
        subprocess.run([server, "-k"], stdin=subprocess.DEVNULL, capture_output=True)
        subprocess.run([server, "-w"], stdin=subprocess.DEVNULL, capture_output=True)

    @classmethod
    def setUpClass(cls):
        cls.restart_machine()

    @classmethod
    def tearDownClass(cls):
        cls.restart_machine()

    def test_tray_icon_and_window_hides_and_comes_back(self):
        if not os.environ.get("DISPLAY"):
            self.skipTest("needs an X display with a tray (tests/support/with-tray.sh)")
        backup = self.helper("backup-agent.exe", [])
        kiosk = self.helper("kiosk-display.exe", [])
        self.write_list("extern(child).txt", [windows_path(p).replace("\\", "/") for p in (backup, kiosk)])
        self.write_list("extern(pid).txt", ["C:/windows/explorer.exe", "C:/windows/system32/services.exe"])
        self.write_settings(self.logging_settings())
        run = self.start(env={"QT_QPA_PLATFORM": "windows"})
        self.wait_started()

        windows = wait_for(shown_windows, 30)
        self.assertTrue(windows, "no window named Tendwell")
        window, box = windows[0]
        self.assertGreater(box[2], 200, box)
        icons = wait_for(tray_icons, 30)
        self.assertEqual(len(icons), 1, "Tendwell's tray icon is not in the tray host")
        icon = icons[0]
        time.sleep(2)  # the children's rows, the tray icon drawn
        if os.environ.get("TENDWELL_SCREENSHOT"):
            save_screen_png(os.environ["TENDWELL_SCREENSHOT"])

        # Closing the window only hides it: Tendwell keeps running in the tray.
        xdotool("windowfocus", "--sync", window)
        xdotool("key", "--window", window, "alt+F4")
        self.wait_for_log(r"^Close event received$")
        self.assertTrue(wait_for(lambda: not mapped(window), 20), "the window did not hide")
        self.assertFalse(shown_windows())
        self.assertIsNone(run.poll())
        self.assertEqual(tray_icons(), [icon])

        # A click on the tray icon brings it back at its size.
        xdotool("mousemove", "--window", icon, "8", "8", "click", "1")
        windows = wait_for(shown_windows, 20)
        self.assertTrue(windows, "the tray icon did not bring the window back")
        self.assertEqual(windows[0][1][2:], box[2:])
        self.assertIsNone(run.poll())

        # The tray icon's menu: its last entry, Exit, ends the program, and the icon
        # leaves the tray host with it.
        self.exit_through_tray_menu(icon, run)
        self.assertEqual(run.returncode, 0)
        self.assertIn("Tendwell closed", self.log_lines())
        self.assertTrue(wait_for(lambda: not tray_icons(), 20), "the tray icon stayed after the end")

    def exit_through_tray_menu(self, icon, run):
        """Right-clicks the tray icon and picks the menu's last entry ("Exit").
        The pointer rests on the entry before the click, as a hand's would. Under
        Wine on a display without a window manager the first menu after the
        window came back is now and then unmapped right after it was mapped,
        before it ever has the focus; the next right-click opens it for good.
        So the menu is opened anew when it does not show, a few times at most."""
        for attempt in range(3):
            if attempt:
                print("note: the tray menu is opened again (try %d)" % (attempt + 1), file=sys.stderr)
            before = {window for window, _ in shown_windows()}
            xdotool("mousemove", "--window", icon, "8", "8", "click", "3")
            menus = wait_for(lambda: [w for w in shown_windows() if w[0] not in before], 5)
            if not menus:
                continue
            menu, (x, y, width, height) = menus[0]
            for dy in (14, 12):
                xdotool("mousemove", str(x + width // 2), str(y + height - dy))
                time.sleep(0.3)
            if not mapped(menu):
                continue
            xdotool("click", "1")
            # Without a window manager Wine waits for every hidden window to be
            # withdrawn (2 s each), so the end takes some seconds.
            if wait_for(lambda: run.poll() is not None, 30):
                return
        self.fail("Exit in the tray menu did not end Tendwell")


if __name__ == "__main__":
    unittest.main()
