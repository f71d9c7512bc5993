"""The idle cost of the tray application that runs all day: the release
program, window hidden, with a tray, no traffic, measured for 60 s with the
relay running and, as the reference, with hosting off. Prints CPU seconds
used in the measured minute and resident memory (from /proc).

  app_idle.py PROGRAM [SECONDS]

Runs inside a network namespace of its own when the machine allows it (the
door then listens on 10.77.0.1, as it would on a home network); otherwise
the door stays shut (relay_host_lan "off") so that nothing listens on this
machine's interfaces. Targets with the relay running: at most 0.3 CPU
seconds a minute and 80 MiB resident.
"""

import json
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "app"))
from desktop import Home, X11, check, lock_held, start_secret_service, wait_until  # noqa: E402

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


def memory(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "VmHWM", "Threads"):
                out[k] = int(v.split()[0])
    return out


def run(program, on, seconds, netns):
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
        p = home.spawn([program, "--hidden"], stderr=subprocess.DEVNULL)
        wait_until(lambda: lock_held(home.app), 30, "the program claims its lock")
        if on:
            wait_until(lambda: os.path.exists(os.path.join(relay, "runner.json")), 30, "the relay runs")
        time.sleep(5)  # start-up settles
        start = cpu_seconds(p.pid)
        time.sleep(seconds)
        used = cpu_seconds(p.pid) - start
        mem = memory(p.pid)
        check(p.poll() is None, "the program ended while measured")
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=60)
        return used * 60.0 / seconds, mem
    finally:
        home.close()


def main():
    reexec()
    program = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    netns = os.environ.get(INSIDE) == "1"
    if netns:
        network()
    print("app idle, %g s each, window hidden, tray up, %s" %
          (seconds, "door open in a namespace" if netns else "door shut (no namespace here)"))
    rows = []
    for on in (True, False):
        cpu, mem = run(program, on, seconds, netns)
        rows.append((on, cpu, mem))
        print("  relay %-3s  cpu %.3f s/min  rss %.1f MiB  peak %.1f MiB  threads %d" %
              ("on" if on else "off", cpu, mem["VmRSS"] / 1024, mem["VmHWM"] / 1024, mem["Threads"]), flush=True)
    (_, cpu_on, mem_on), (_, cpu_off, mem_off) = rows
    ratio = "x%.2f" % (cpu_on / cpu_off) if cpu_off > 0 else "+%.3f s/min over none" % cpu_on
    print("  relay on against off: cpu %s, rss +%.1f MiB" % (ratio, (mem_on["VmRSS"] - mem_off["VmRSS"]) / 1024))
    ok = cpu_on <= 0.3 and mem_on["VmRSS"] <= 80 * 1024
    print("  targets (relay on: <= 0.3 cpu s/min, <= 80 MiB rss): %s" % ("met" if ok else "MISSED"))


if __name__ == "__main__":
    main()
