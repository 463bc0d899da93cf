"""What /proc says about a running tool (its CPU time in ticks and in nanoseconds, its wakeups,
its memory) and about the machine the bench runs on."""

import os

CLK_TCK = os.sysconf("SC_CLK_TCK")


def proc_stat_cpu(pid):
    """utime + stime of the whole process, in seconds."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            data = f.read()
    except OSError:
        return None
    fields = data[data.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def proc_tasks(pid):
    try:
        return os.listdir("/proc/%d/task" % pid)
    except OSError:
        return []


def proc_runtime_ns(pid):
    """Time on a CPU of the live threads, in nanoseconds (finer than ticks)."""
    total = 0
    for tid in proc_tasks(pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total


def proc_wakeups(pid):
    """Context switches of the live threads: how often it ran at all."""
    total = 0
    for tid in proc_tasks(pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if "ctxt_switches:" in line:
                        total += int(line.split()[1])
        except (OSError, ValueError, IndexError):
            pass
    return total


def proc_status_kb(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return None


def proc_meminfo(key):
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return None


def machine():
    m = {"nproc": os.cpu_count(), "kernel": os.uname().release, "cpu": "?", "memory": "?", "os": "?"}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    m["cpu"] = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    kb = proc_meminfo("MemTotal")
    if kb:
        m["memory"] = "%.1f GiB" % (kb / 1048576)
    try:
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("PRETTY_NAME="):
                    m["os"] = line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    return m
