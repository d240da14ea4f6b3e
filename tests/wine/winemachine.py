"""The Windows machine of the end-to-end tests: one Wine prefix, driven from Linux.

Every test gets a folder of its own (a copy of the bundle, so that the log
folder next to Tendwell.exe is its own too) and a clean data folder under
%LOCALAPPDATA%\\Vesmark\\Tendwell (the prefix has one user, so the tests run one
at a time). Every process a test starts in the prefix is ended when it ends.
Every wait is bounded.

The environment names the programs (set by tests/wine/CMakeLists.txt):
  TENDWELL_WINE64, TENDWELL_WINESERVER, WINEPREFIX   Wine and its prefix
  TENDWELL_BUNDLE      the folder with Tendwell.exe and its DLLs
  TENDWELL_LINK        tendwell-link.exe
  TW_HELPER            tw-helper.exe (the supervised stand-in program)
  WINE_PROBE           wine_probe.exe (process list, kill, crash)
  TENDWELL_E2E_WORK    a folder for the tests' files
"""

import os
import re
import shutil
import socket
import subprocess
import time
import unittest

WINE64 = os.environ.get("TENDWELL_WINE64", "/usr/lib/wine/wine64")
BUNDLE = os.environ.get("TENDWELL_BUNDLE", "")
LINK = os.environ.get("TENDWELL_LINK", "")
HELPER = os.environ.get("TW_HELPER", "")
PROBE = os.environ.get("WINE_PROBE", "")
WORK = os.environ.get("TENDWELL_E2E_WORK", "/tmp/tendwell-wine-e2e")

LOG_LINE = re.compile(r"^\[(\d{4})\.(\d\d)\.(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3})\]: (.*)$")


def windows_path(path):
    """The Linux file `path` as Windows programs in the prefix see it (drive Z:)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for(condition, timeout=20.0, step=0.1):
    """Polls `condition` until it is true or `timeout` seconds have passed; its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def wine(args, timeout=60, **kwargs):
    """Runs a Windows program to its end; its CompletedProcess (text output)."""
    return subprocess.run([WINE64] + list(args), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          errors="replace", timeout=timeout, **kwargs)


def processes():
    """[(pid, image name)] of every process in the prefix."""
    out = wine([PROBE, "list"]).stdout
    result = []
    for line in out.splitlines():
        pid, _, name = line.strip().partition(" ")
        if pid.isdigit():
            result.append((int(pid), name))
    return result


def running(image):
    return any(name.lower() == image.lower() for _, name in processes())


def kill_images(*images):
    if images:
        wine([PROBE, "kill"] + list(images))


_local_appdata = None


def local_appdata():
    """The Linux folder of %LOCALAPPDATA% in the prefix."""
    global _local_appdata
    if _local_appdata is None:
        text = wine(["cmd", "/c", "echo", "%LOCALAPPDATA%"]).stdout.strip()
        drive, _, rest = text.partition(":")
        assert drive.lower() == "c", text
        _local_appdata = os.path.join(os.environ["WINEPREFIX"], "drive_c", *rest.strip("\\").split("\\"))
    return _local_appdata


def registry_value(key, name):
    """The data of a REG_SZ value, or None when it does not exist."""
    result = wine(["reg", "query", key, "/v", name])
    for line in result.stdout.splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) == 3 and parts[0].lower() == name.lower() and parts[1].startswith("REG_"):
            return parts[2]
    return None


class TendwellCase(unittest.TestCase):
    """A test with a folder of its own, a copy of the bundle and a clean data folder."""

    # Image names this test may leave running; tearDown ends them.
    images = ["Tendwell.exe", "tendwell-link.exe"]

    def setUp(self):
        for need in (BUNDLE, LINK, HELPER, PROBE):
            self.assertTrue(need and os.path.exists(need), "missing: %r" % need)
        self.folder = os.path.join(WORK, self.id().split(".", 1)[-1])
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.folder)
        # Hard links: the bundle is some 30 MB, the tests copy it often.
        self.bin = os.path.join(self.folder, "bin")
        shutil.copytree(BUNDLE, self.bin, copy_function=os.link)
        self.data = os.path.join(local_appdata(), "Vesmark", "Tendwell")
        shutil.rmtree(self.data, ignore_errors=True)
        self.runs = []
        self.extra_images = []
        self.port = free_port()

    def tearDown(self):
        for run in self.runs:
            if run.poll() is None:
                run.kill()
                run.wait(10)
        kill_images(*(self.images + self.extra_images))
        for run in self.runs:
            run.output.close()

    # -- files -------------------------------------------------------------

    def write_settings(self, groups):
        """Writes Tendwell.ini: {"APP": {"LogViewEnabled": "true"}, ...}. The link
        port is this test's own unless given."""
        groups = {group: dict(keys) for group, keys in groups.items()}
        groups.setdefault("Network", {}).setdefault("Port", str(self.port))
        os.makedirs(self.data, exist_ok=True)
        with open(self.settings_file(), "w", encoding="utf-8", newline="\r\n") as f:
            for group, keys in groups.items():
                f.write("[%s]\n" % group)
                for key, value in keys.items():
                    f.write("%s=%s\n" % (key, value))
                f.write("\n")

    def logging_settings(self, **more):
        groups = {"APP": {"LogViewEnabled": "true", "LogWriteEnabled": "true"}}
        for group, keys in more.items():
            groups.setdefault(group, {}).update(keys)
        return groups

    def settings_file(self):
        return os.path.join(self.data, "Tendwell.ini")

    def write_list(self, name, lines):
        os.makedirs(self.data, exist_ok=True)
        with open(os.path.join(self.data, name), "w", encoding="utf-8") as f:
            f.write("".join(line + "\n" for line in lines))

    def helper(self, name, args, subfolder="programs"):
        """A copy of tw-helper called `name` that, started without arguments, uses
        `args` (its "<name>.args" file). Returns its Linux path."""
        folder = os.path.join(self.folder, subfolder)
        os.makedirs(folder, exist_ok=True)
        target = os.path.join(folder, name)
        shutil.copy(HELPER, target)
        with open(target + ".args", "w") as f:
            f.write(" ".join(args))
        self.extra_images.append(name)
        return target

    def record_file(self, name):
        return os.path.join(self.folder, name + ".starts")

    def starts(self, name):
        """How often the helper that records to `name` has started."""
        try:
            with open(self.record_file(name)) as f:
                return len([line for line in f if line.strip()])
        except OSError:
            return 0

    # -- Tendwell ------------------------------------------------------------

    def executable(self):
        return os.path.join(self.bin, "Tendwell.exe")

    def start(self, program=None, args=(), env=None, cwd=None):
        """Starts a Windows program (Tendwell.exe by default) in the prefix, in
        the Linux folder `cwd` (this test's folder by default)."""
        program = program or self.executable()
        environment = dict(os.environ)
        environment.pop("WINEPATH", None)  # the bundle must bring everything itself
        # Wine hands the program no QT_* variable of Linux; WINEQT_* reach it as QT_*.
        wanted = {"QT_QPA_PLATFORM": "offscreen"}
        wanted.update(env or {})
        for name, value in wanted.items():
            environment["WINE" + name if name.startswith("QT_") else name] = value
        output = open(os.path.join(self.folder, "output-%d.txt" % len(self.runs)), "w")
        run = subprocess.Popen([WINE64, program] + list(args), stdin=subprocess.DEVNULL, stdout=output,
                               stderr=subprocess.STDOUT, cwd=cwd or self.folder, env=environment)
        run.output = output
        self.runs.append(run)
        return run

    def log_files(self):
        found = []
        for root, _, files in os.walk(os.path.join(self.bin, "logs")):
            found += [os.path.join(root, f) for f in files if f.endswith(".txt")]
        return sorted(found)

    def log_lines(self):
        """The texts of all log lines so far (after the time stamp), oldest file first."""
        lines = []
        for name in self.log_files():
            with open(name, "rb") as f:
                for raw in f.read().decode("utf-8", "replace").split("\n"):
                    match = LOG_LINE.match(raw)
                    if match:
                        lines.append(match.group(8))
        return lines

    def wait_for_log(self, pattern, timeout=20.0, count=1):
        """Waits until `count` log lines match `pattern` (a regular expression)."""
        regex = re.compile(pattern)
        found = wait_for(lambda: len([l for l in self.log_lines() if regex.search(l)]) >= count, timeout)
        self.assertTrue(found, "no log line %r (x%d) in:\n%s" % (pattern, count, "\n".join(self.log_lines())))

    def wait_started(self, timeout=30.0):
        self.wait_for_log(r"^Tendwell started$", timeout)
