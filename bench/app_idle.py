"""The idle cost of the tray application that runs all day: the release
program, with a tray, no traffic, measured for 60 s with the relay running
(a) window hidden and (b) window shown and idle (the live dot has breathed
its few breaths before the measure starts),
and, as the reference, hidden with hosting off. Prints the UI thread's
wakeups a second (its voluntary and involuntary context switches, from
/proc/PID/task/PID/status), CPU seconds used in the measured minute and
resident memory (from /proc), each beside its target.

  app_idle.py PROGRAM [SECONDS]

Runs inside a network namespace of its own when the machine allows it (the
door then listens on 10.77.0.1, as it would on a home network); otherwise
the door stays shut (relay_host_lan "off") so that nothing listens on this
machine's interfaces. Targets with the relay running: hidden, at most 1
wakeup a second on the UI thread and 0.05 CPU seconds a minute; shown, at
most 5 wakeups a second and 0.5 CPU seconds a minute (a window left open on
a second screen all day); either, at most 80 MiB resident.
"""

import json
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "app"))
from desktop import Home, X11, check, lock_held, start_secret_service, visible_windows, wait_until  # noqa: E402

INSIDE = "ORVANE_BENCH_NETNS"
DOOR = "10.77.0.1"
TICKS = os.sysconf("SC_CLK_TCK")


def reexec():
    if os.environ.get(INSIDE) is None:
        env = dict(os.environ)
        if subprocess.run(["unshare", "-rn", "true"], capture_output=True).returncode == 0:
            env[INSIDE] = "1"
            os.execvpe("unshare", ["unshare", "-rn", "/usr/bin/python3", os.path.abspath(__file__)] + sys.argv[1:],
                       env)
        env[INSIDE] = "0"
        os.execvpe("/usr/bin/python3", ["/usr/bin/python3", os.path.abspath(__file__)] + sys.argv[1:], env)
    if "DISPLAY" not in os.environ:
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "/usr/bin/python3",
                               os.path.abspath(__file__)] + sys.argv[1:])


def network():
    def ip(*args):
        subprocess.run(["ip"] + list(args), check=True)
    ip("link", "set", "lo", "up")
    ip("link", "add", "v0", "type", "veth", "peer", "name", "v1")
    ip("addr", "add", DOOR + "/24", "dev", "v0")
    ip("link", "set", "v0", "up")
    ip("link", "set", "v1", "up")


def write_json(path, doc):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump(doc, f)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime, all threads


def wakeups(pid):
    """The UI thread's (the main thread's) context switches so far."""
    n = 0
    with open("/proc/%d/task/%d/status" % (pid, pid)) as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"):
                n += int(v)
    return n


def memory(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "VmHWM", "Threads"):
                out[k] = int(v.split()[0])
    return out


def run(program, on, shown, seconds, netns):
    home = Home()
    try:
        start_secret_service(home)
        x = X11()
        home.spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "28"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(x.tray_runs, 10, "trayer")
        x.close()
        relay = os.path.join(home.desk, "relay")
        limits = {"v": 1, "disk": 2_000_000_000, "up": 0, "down": 0, "month": 0, "resetDay": 1}
        choices = {"relay_host_on": "on" if on else "", "relay_host_via": "ws://127.0.0.1:9/hub"}
        if not netns:
            choices["relay_host_lan"] = "off"
        write_json(os.path.join(home.app, "choices.json"), choices)
        write_json(os.path.join(relay, "home.json"), {"v": 1, "home": "window", "at": int(time.time() * 1000)})
        write_json(os.path.join(relay, "limits.json"), limits)
        p = home.spawn([program] + ([] if shown else ["--hidden"]), stderr=subprocess.DEVNULL)
        wait_until(lambda: lock_held(home.app), 30, "the program claims its lock")
        if on:
            wait_until(lambda: os.path.exists(os.path.join(relay, "runner.json")), 30, "the relay runs")
        if shown:
            wait_until(lambda: visible_windows(home.env) != [], 30, "the window shows")
        time.sleep(8)  # start-up settles, and the live dot ends its few breaths
        start, woke = cpu_seconds(p.pid), wakeups(p.pid)
        time.sleep(seconds)
        used = cpu_seconds(p.pid) - start
        woke = wakeups(p.pid) - woke
        mem = memory(p.pid)
        check(p.poll() is None, "the program ended while measured")
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=60)
        return used * 60.0 / seconds, woke / seconds, mem
    finally:
        home.close()


def main():
    reexec()
    program = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    netns = os.environ.get(INSIDE) == "1"
    if netns:
        network()
    print("app idle, %g s each, tray up, %s" %
          (seconds, "door open in a namespace" if netns else "door shut (no namespace here)"))
    # (relay on, window shown, targets: wakeups/s, cpu s/min)
    cases = [("relay on, hidden", True, False, 1.0, 0.05),
             ("relay on, shown", True, True, 5.0, 0.5),
             ("relay off, hidden (reference)", False, False, None, None)]
    rows = []
    missed = False
    for name, on, shown, most_wakeups, most_cpu in cases:
        cpu, woke, mem = run(program, on, shown, seconds, netns)
        rows.append((name, cpu, woke, mem))

        def beside(value, most, form):
            if most is None:
                return form % value
            return (form + " (target <= " + form + ")") % (value, most)
        print("  %-30s ui wakeups %s/s  cpu %s s/min  rss %.1f MiB (target <= 80)  peak %.1f MiB  threads %d" %
              (name, beside(woke, most_wakeups, "%.2f"), beside(cpu, most_cpu, "%.3f"), mem["VmRSS"] / 1024,
               mem["VmHWM"] / 1024, mem["Threads"]), flush=True)
        if on:
            missed |= (most_wakeups is not None and woke > most_wakeups) or \
                      (most_cpu is not None and cpu > most_cpu) or mem["VmRSS"] > 80 * 1024
    _, cpu_on, woke_on, mem_on = rows[0]
    _, cpu_off, woke_off, mem_off = rows[2]
    ratio = "x%.2f" % (cpu_on / cpu_off) if cpu_off > 0 else "+%.3f s/min over none" % cpu_on
    print("  hidden, relay on against off: cpu %s, ui wakeups %+.2f/s, rss +%.1f MiB" %
          (ratio, woke_on - woke_off, (mem_on["VmRSS"] - mem_off["VmRSS"]) / 1024))
    print("  targets: %s" % ("MISSED" if missed else "met"))


if __name__ == "__main__":
    main()
