#!/usr/bin/env python3
"""End-to-end tests of dirwatch.exe under Wine.

Each case runs the real program as a user would: through wine-run, stdout
on a pipe, real directories on the prefix's C: drive, exact bytes compared,
exit statuses checked. Standard output of a Windows console program is in
text mode, so every line ends in CR LF; the paths are UTF-8.

    e2e.py --wine-run WINE_RUN --prefix PREFIX --exe DIRWATCH_EXE
           [--boxtext BOXTEXT_EXE] CASE

CASE is one of: usage, directory, console, tree, missing, output, messagebox.
"""

import argparse
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

# Generous: Wine starts slowly, more so while its server starts.
START_DEADLINE = 60.0
EVENT_DEADLINE = 30.0
SKIP = 77

WAITING = "\nWaiting for notification...\n"


def windows_text(text):
    """The bytes that the program's text becomes on a redirected stdout."""
    return text.replace("\n", "\r\n").encode("utf-8")


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


class Program:
    """dirwatch.exe running under Wine, its stdout read as it comes."""

    def __init__(self, config, args, display=None, stdout=subprocess.PIPE, close_stdout=False, cwd=None):
        env = dict(os.environ)
        env.pop("DIRWATCH_WINE_DISPLAY", None)
        if display is not None:
            env["DIRWATCH_WINE_DISPLAY"] = display
        self.proc = subprocess.Popen(
            [config.wine_run, config.prefix, config.exe] + list(args),
            stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE, env=env, cwd=cwd,
            preexec_fn=(lambda: os.close(1)) if close_stdout else None)
        self.out = b""
        self.err = b""
        self.lock = threading.Lock()
        streams = [(self.proc.stdout, "out"), (self.proc.stderr, "err")]
        self.readers = [threading.Thread(target=self._read, args=stream, daemon=True)
                        for stream in streams if stream[0] is not None]
        for reader in self.readers:
            reader.start()

    def _read(self, stream, name):
        while True:
            chunk = os.read(stream.fileno(), 65536)
            if not chunk:
                return
            with self.lock:
                setattr(self, name, getattr(self, name) + chunk)

    def stdout(self):
        with self.lock:
            return self.out

    def wait_for_output(self, expected, deadline):
        """Waits until stdout holds at least as many bytes as expected, then
        requires it to be exactly that."""
        end = time.monotonic() + deadline
        while len(self.stdout()) < len(expected) and time.monotonic() < end:
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        got = self.stdout()
        check(got == expected, "stdout is %r, expected %r (exit status %r, stderr %r)"
              % (got, expected, self.proc.poll(), self.err))

    def wait_for_exit(self, deadline):
        try:
            status = self.proc.wait(timeout=deadline)
        except subprocess.TimeoutExpired:
            raise Failure("still running after %d s; stdout %r" % (deadline, self.stdout()))
        for reader in self.readers:
            reader.join(timeout=EVENT_DEADLINE)
        return status

    def check_running(self):
        check(self.proc.poll() is None, "ended with status %r; stdout %r, stderr %r"
              % (self.proc.poll(), self.stdout(), self.err))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        for reader in self.readers:
            reader.join(timeout=EVENT_DEADLINE)


class Drive:
    """A fresh directory directly under the prefix's C:\\, removed afterwards."""

    def __init__(self, config):
        self.drive_c = os.path.join(config.prefix, "drive_c")
        self.root = tempfile.mkdtemp(prefix="dw-", dir=self.drive_c)
        self.name = os.path.basename(self.root)

    def unix(self, *parts):
        return os.path.join(self.root, *parts)

    def windows(self, *parts):
        return "\\".join(["C:", self.name] + list(parts))

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


def case_usage(config):
    """The usage for a wrong count of arguments, the options, and a directory
    named as an option."""
    # Under Wine argv[0] is the program's full DOS path; / is drive Z:.
    argv0 = "Z:" + os.path.abspath(config.exe).replace("/", "\\")
    expected = windows_text("Change notification for directory\nUsage: %s <dir>\n" % argv0)
    for name, args in [("no argument", []), ("two arguments", ["C:\\", "C:\\windows"])]:
        program = Program(config, args)
        status = program.wait_for_exit(START_DEADLINE)
        check(status == 1, "%s: exit status %r, expected 1" % (name, status))
        check(program.stdout() == expected, "%s: stdout %r, expected %r" % (name, program.stdout(), expected))
        print("ok: usage, %s" % name)

    # The options, where no directory of their name exists: the usage or the
    # version on stdout, status 0.
    version = re.search(r"^project\(dirwatch VERSION ([0-9.]+)", open(
        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")).read(), re.M)
    check(version is not None, "no version in CMakeLists.txt")
    for option in ["--help", "-h", "--version"]:
        program = Program(config, [option])
        status = program.wait_for_exit(START_DEADLINE)
        out = program.stdout()
        check(status == 0, "%s: exit status %r, expected 0" % (option, status))
        if option == "--version":
            check(out == windows_text("dirwatch %s\n" % version.group(1)), "%s: stdout %r" % (option, out))
        else:
            check(out.startswith(expected) and b"--version" in out, "%s: stdout %r" % (option, out))
        print("ok: %s" % option)

    # A directory named --help is watched, as typed.
    drive = Drive(config)
    program = None
    try:
        os.mkdir(drive.unix("--help"))
        program = Program(config, ["--help"], cwd=drive.unix())
        program.wait_for_output(windows_text(WAITING), START_DEADLINE)
        with open(drive.unix("--help", "f"), "x"):
            pass
        program.wait_for_output(windows_text(WAITING + "Directory --help changed!\n" + WAITING), EVENT_DEADLINE)
        print("ok: a directory named --help is watched")
    finally:
        if program is not None:
            program.stop()
        drive.remove()


def case_directory(config):
    # A file created, then removed: each fires the directory watch once, the
    # second after the re-arm. Files never fire the tree watch (directory
    # names only).
    for label, name in [("plain name", "x"), ("non-ASCII name", "\u00e9\u20ac")]:
        drive = Drive(config)
        program = None
        try:
            os.mkdir(drive.unix(name))
            path = drive.windows(name)
            notice = "Directory %s changed!\n" % path
            program = Program(config, [path])
            expected = WAITING
            program.wait_for_output(windows_text(expected), START_DEADLINE)

            with open(drive.unix(name, "f1"), "x"):
                pass
            expected += notice + WAITING
            program.wait_for_output(windows_text(expected), EVENT_DEADLINE)

            os.remove(drive.unix(name, "f1"))
            expected += notice + WAITING
            program.wait_for_output(windows_text(expected), EVENT_DEADLINE)
            program.check_running()
            print("ok: directory notice, re-arm and second notice, %s" % label)
        finally:
            if program is not None:
                program.stop()
            drive.remove()


def visible(terminal_bytes):
    """What a terminal shows of the bytes, less its control sequences."""
    return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", terminal_bytes)


def case_console(config):
    # On a terminal, Wine's console draws the text with cursor movements of
    # its own; the path shows as itself, in the terminal's UTF-8.
    drive = Drive(config)
    pid = None
    try:
        name = "\u00e9\u20ac"
        os.mkdir(drive.unix(name))
        path = drive.windows(name)
        pid, terminal = pty.fork()
        if pid == 0:
            try:
                os.environ.pop("DIRWATCH_WINE_DISPLAY", None)
                os.execv(config.wine_run, [config.wine_run, config.prefix, config.exe, path])
            finally:
                os._exit(127)
        shown = b""

        def read_until(wanted, deadline):
            nonlocal shown
            end = time.monotonic() + deadline
            while wanted not in visible(shown) and time.monotonic() < end:
                ready, _, _ = select.select([terminal], [], [], 0.1)
                if ready:
                    try:
                        shown += os.read(terminal, 65536)
                    except OSError:
                        break
            check(wanted in visible(shown),
                  "the terminal shows %r, without %r" % (shown, wanted))

        read_until(b"Waiting for notification...", START_DEADLINE)
        with open(drive.unix(name, "f1"), "x"):
            pass
        read_until((path + " changed!").encode("utf-8"), EVENT_DEADLINE)
        print("ok: a non-ASCII path shows as itself on the console")
    finally:
        if pid is not None:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(terminal)
        drive.remove()


def case_tree(config):
    # Wine's tree watch sees directories made directly under the root, and
    # below it only those made after the watch; its first firing is tested.
    drive = Drive(config)
    program = None
    made = None
    try:
        os.mkdir(drive.unix("x"))
        program = Program(config, [drive.windows("x")])
        program.wait_for_output(windows_text(WAITING), START_DEADLINE)
        made = tempfile.mkdtemp(prefix="dw-tree-", dir=drive.drive_c)
        program.wait_for_output(windows_text(WAITING + "Directory tree C:\\ changed!\n" + WAITING),
                                EVENT_DEADLINE)
        program.check_running()
        print("ok: tree notice")
    finally:
        if program is not None:
            program.stop()
        if made is not None:
            os.rmdir(made)
        drive.remove()


def case_missing(config):
    # Without a display the failure report's box returns at once; the
    # program then ends with the code. A Unix exit status keeps its low 8 bits.
    drive = Drive(config)
    try:
        with open(drive.unix("file"), "x"):
            pass
        cases = [
            ("missing directory", drive.windows("missing"), 2),
            ("missing parent", drive.windows("no", "such"), 3),
            ("a file, not a directory", drive.windows("file"), 267),
        ]
        for name, path, code in cases:
            program = Program(config, [path])
            status = program.wait_for_exit(START_DEADLINE)
            check(status == code & 0xFF, "%s: exit status %r, expected %r" % (name, status, code & 0xFF))
            check(program.stdout() == b"", "%s: stdout %r, expected nothing" % (name, program.stdout()))
            print("ok: failure report, %s" % name)
    finally:
        drive.remove()


def system_text(config, code):
    """The system's text for an error code, as the program gets it, less
    its line break."""
    got = subprocess.run([config.wine_run, config.prefix, config.boxtext, "--system-text", str(code)],
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=START_DEADLINE)
    check(got.returncode == 0, "no system text for code %d: %r" % (code, got))
    return got.stdout.decode("utf-8").rstrip("\r\n ")


def case_output(config):
    # Standard output that cannot be written: the program says why on
    # standard error, with the system's text for the code of the failed
    # write, and ends with status 1. (Under Wine a write to /dev/full does
    # not fail.)
    check(config.boxtext is not None, "--boxtext is needed for this case")
    drive = Drive(config)
    try:
        os.mkdir(drive.unix("x"))
        # Closed, the handle is invalid (6); its reader gone, Windows says
        # the pipe is being closed (232), Wine that it is not connected
        # (233) or broken (109).
        for name, codes in [("standard output closed", [6]), ("the reader of the pipe gone", [109, 232, 233])]:
            if codes == [6]:
                program = Program(config, [drive.windows("x")], stdout=None, close_stdout=True)
            else:
                read_end, write_end = os.pipe()
                program = Program(config, [drive.windows("x")], stdout=write_end)
                os.close(write_end)
                os.close(read_end)
            status = program.wait_for_exit(START_DEADLINE)
            check(status == 1, "%s: exit status %r, expected 1 (stderr %r)" % (name, status, program.err))
            lines = ["dirwatch: standard output: %s\r\n" % system_text(config, code) for code in codes]
            got = program.err.decode("utf-8", "replace")
            check(got in lines, "%s: stderr %r, expected one of %r" % (name, got, lines))
            print("ok: %s: status 1 and %r" % (name, got.rstrip()))
    finally:
        drive.remove()


def start_xvfb():
    """Starts Xvfb on a free display; returns (process, ":N")."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp",
                             "-screen", "0", "800x600x24"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, pass_fds=(write_end,))
    os.close(write_end)
    number = b""
    end = time.monotonic() + EVENT_DEADLINE
    while not number.endswith(b"\n") and time.monotonic() < end:
        chunk = os.read(read_end, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_end)
    if not number.strip().isdigit():
        xvfb.kill()
        xvfb.wait()
        raise Failure("Xvfb gave no display number (status %r)" % xvfb.poll())
    return xvfb, ":" + number.strip().decode()


def helper(config, display, *args):
    env = dict(os.environ, DIRWATCH_WINE_DISPLAY=display)
    return subprocess.run([config.wine_run, config.prefix, config.boxtext] + list(args),
                          stdin=subprocess.DEVNULL, capture_output=True, env=env,
                          timeout=START_DEADLINE + EVENT_DEADLINE)


def case_messagebox(config):
    missing = [tool for tool in ("Xvfb", "xdotool") if shutil.which(tool) is None]
    if missing:
        message = "needs %s, which is not installed" % " and ".join(missing)
        if os.environ.get("CI") == "true":
            raise Failure(message)
        print("skipped: message box on a virtual display: " + message)
        sys.exit(SKIP)
    check(config.boxtext is not None, "--boxtext is needed for this case")

    xvfb, display = start_xvfb()
    drive = Drive(config)
    program = None
    try:
        x_env = dict(os.environ, DISPLAY=display)
        program = Program(config, [drive.windows("missing")], display=display)
        search = subprocess.run(["xdotool", "search", "--sync", "--name", "^Error$"],
                                stdin=subprocess.DEVNULL, capture_output=True, env=x_env,
                                timeout=START_DEADLINE)
        windows = search.stdout.split()
        check(search.returncode == 0 and windows, "no window titled Error: %r" % (search,))
        print("ok: a window titled Error appears")

        text = helper(config, display, "Error", str(int(EVENT_DEADLINE)))
        check(text.returncode == 0, "the box's text could not be read: %r" % (text,))
        system = helper(config, display, "--system-text", "2")
        check(system.returncode == 0, "no system text for code 2: %r" % (system,))
        expected = b"FindFirstChangeNotification() 1 failed with error 2: " + system.stdout
        check(text.stdout == expected, "the box says %r, expected %r" % (text.stdout, expected))
        print("ok: its text names the label, the code and the system's text")

        # The box is modal: the program waits for it.
        program.check_running()
        press = subprocess.run(["xdotool", "key", "--window", windows[0], "Return"],
                               stdin=subprocess.DEVNULL, capture_output=True, env=x_env,
                               timeout=EVENT_DEADLINE)
        check(press.returncode == 0, "xdotool could not press Return: %r" % (press,))
        status = program.wait_for_exit(EVENT_DEADLINE)
        check(status == 2, "exit status %r after OK, expected 2" % status)
        check(program.stdout() == b"", "stdout %r, expected nothing" % program.stdout())
        print("ok: pressing OK ends the program with status 2")
    finally:
        if program is not None:
            program.stop()
        xvfb.terminate()
        try:
            xvfb.wait(timeout=EVENT_DEADLINE)
        except subprocess.TimeoutExpired:
            xvfb.kill()
            xvfb.wait()
        drive.remove()


CASES = {
    "usage": case_usage,
    "directory": case_directory,
    "console": case_console,
    "tree": case_tree,
    "missing": case_missing,
    "output": case_output,
    "messagebox": case_messagebox,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--boxtext")
    parser.add_argument("case", choices=sorted(CASES))
    config = parser.parse_args()
    config.prefix = os.path.abspath(config.prefix)
    # A case may run the program from a directory of its own.
    config.wine_run = os.path.abspath(config.wine_run)
    config.exe = os.path.abspath(config.exe)
    # The prefix is made ready before any case looks at its drive.
    subprocess.run([config.wine_run, config.prefix, "--init"], stdin=subprocess.DEVNULL, check=True)
    try:
        CASES[config.case](config)
    except Failure as failure:
        print("FAIL: %s: %s" % (config.case, failure))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
