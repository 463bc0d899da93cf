"""python3 limited.py LIMIT PIDFILE -- COMMAND...: COMMAND as uid 65534 in a user namespace of its
own whose user.max_inotify_watches is LIMIT (bench/run --budget). Standard library only: it runs as a
script of its own."""

import ctypes
import os
import signal
import sys

NOBODY = 65534
CLONE_NEWUSER = 0x10000000


def main(argv):
    """LIMIT PIDFILE -- COMMAND...: COMMAND as uid NOBODY in a new user namespace
    (root and NOBODY mapped onto themselves) whose user.max_inotify_watches is LIMIT; its pid goes
    to PIDFILE. This process waits for it and passes on the signals that end it."""
    limit, pidfile, command = argv[0], argv[1], argv[3:]
    libc = ctypes.CDLL(None, use_errno=True)
    go_r, go_w = os.pipe()
    ready_r, ready_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(go_w)
        os.close(ready_r)
        if libc.unshare(CLONE_NEWUSER) != 0:
            os._exit(121)
        os.write(ready_w, b"u")
        os.read(go_r, 1)
        with open("/proc/sys/user/max_inotify_watches", "w") as f:
            f.write(limit)
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)
        os.execvp(command[0], command)
    os.close(go_r)
    os.close(ready_w)
    os.read(ready_r, 1)
    for name in ("uid_map", "gid_map"):
        with open("/proc/%d/%s" % (pid, name), "w") as f:
            f.write("0 0 1\n%d %d 1\n" % (NOBODY, NOBODY))
    with open(pidfile, "w") as f:
        f.write(str(pid))
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, lambda signum, frame: os.kill(pid, signum))
    os.write(go_w, b"g")
    while True:
        try:
            _, status = os.waitpid(pid, 0)
            return os.waitstatus_to_exitcode(status) & 0xFF
        except InterruptedError:
            continue


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
