"""The program end to end on a virtual display (tests/app/own_display.sh), in a
temporary home with a private session bus and keyring.

  app_test.py PROGRAM --tray      with a tray (trayer)
  app_test.py PROGRAM --no-tray   without one

With a tray: a hidden start shows no window; a second launch exits 0 and
brings the first copy's window up; closing the window leaves the process
running; SIGTERM runs the quit path (exit 0, lock free); after kill -9 a new
launch claims the lock at once; the tray menu's quit ends the program with
exit 0; a launch by the login item ("--login-item") starts hidden. Without a
tray: one "relay: no system tray" line and the window shows although the
start asked for hidden, and a tray that comes up later gets the icon; a
lock that cannot be tried exits non-zero with one "relay: " line.
"""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from desktop import (Home, Lines, X11, check, end_with_sigterm, fail, lock_held,  # noqa: E402
                     start_secret_service, visible_windows, wait_until)

PROGRAM = None


def launch(home, *args):
    p = home.spawn([PROGRAM] + list(args), stderr=subprocess.PIPE, text=True)
    p.lines = Lines(p.stderr)
    return p


def alive(p):
    return p.poll() is None


def tray_icon_spot(home):
    """The middle of the icon trayer shows (the only one it holds). The
    trayer maps its window a moment after it takes the tray."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "trayer"], env=home.env,
                           capture_output=True, text=True)
        for w in r.stdout.split():
            g = subprocess.run(["xdotool", "getwindowgeometry", "--shell", w], env=home.env, capture_output=True,
                               text=True).stdout
            v = dict(line.split("=", 1) for line in g.split() if "=" in line)
            if int(v.get("WIDTH", 0)) > 4 and int(v.get("HEIGHT", 0)) > 4:
                x, y, wd, ht = (int(v[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
                return x + wd - ht // 2, y + ht // 2
        time.sleep(0.2)
    fail("no trayer window")


def start_trayer(home, x):
    home.spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "28",
                "--transparent", "false", "--tint", "0x303030"], stdout=subprocess.DEVNULL,
               stderr=subprocess.DEVNULL)
    wait_until(x.tray_runs, 60, "trayer takes the tray")


def quit_from_tray(home, p):
    """A left click on the icon opens the menu; its last item quits."""
    spot = tray_icon_spot(home)
    deadline = time.monotonic() + 20
    while alive(p) and time.monotonic() < deadline:
        subprocess.run(["xdotool", "mousemove", str(spot[0]), str(spot[1]), "click", "1"], env=home.env)
        time.sleep(0.7)
        subprocess.run(["xdotool", "key", "Up", "Return"], env=home.env)
        try:
            p.wait(timeout=3)
        except subprocess.TimeoutExpired:
            subprocess.run(["xdotool", "key", "Escape"], env=home.env)
    check(not alive(p), "the tray's quit did not end the program")
    check(p.returncode == 0, "exit code after the tray's quit: %d" % p.returncode)
    check(not lock_held(home.app), "the lock is held after the tray's quit")


def with_tray(home):
    x = X11()
    start_trayer(home, x)

    first = launch(home, "--hidden")
    wait_until(lambda: lock_held(home.app), 60, "the first copy claims the lock")
    time.sleep(2)
    check(alive(first), "the first copy ended")
    check(visible_windows(home.env) == [], "a hidden start showed a window")
    check(not first.lines.has("no system tray"), "a tray runs, yet the program found none")

    # A second launch: exit 0, and the first copy's window comes up.
    second = home.spawn([PROGRAM], stderr=subprocess.PIPE)
    code = second.wait(timeout=60)
    check(code == 0, "the second launch exited %d" % code)
    wait_until(lambda: visible_windows(home.env) != [], 60, "the first copy's window after a second launch")
    check(alive(first), "the first copy ended after the second launch")

    # The window's close button only hides it.
    [w] = visible_windows(home.env)
    x.close_window(w)
    wait_until(lambda: visible_windows(home.env) == [], 60, "closing hides the window")
    time.sleep(1)
    check(alive(first), "closing the window ended the process")
    check(lock_held(home.app), "closing the window let the lock go")

    # SIGTERM runs the quit path: exit 0 and the lock is free at once.
    end_with_sigterm(first, 30)
    check(not lock_held(home.app), "the lock is still held after SIGTERM")
    # (As the login item starts it: hidden as well.)
    third = launch(home, "--login-item")
    wait_until(lambda: lock_held(home.app), 60, "a launch after SIGTERM claims the lock")
    time.sleep(1.5)
    check(alive(third), "the launch after SIGTERM ended")
    check(visible_windows(home.env) == [], "a launch by the login item showed a window")

    # kill -9: nothing of the quit path runs, yet the next launch claims.
    third.kill()
    third.wait()
    check(os.path.exists(os.path.join(home.app, "app.lock")), "app.lock is gone")
    check(not lock_held(home.app), "a killed copy's lock still counts")
    fourth = launch(home, "--hidden")
    wait_until(lambda: lock_held(home.app), 60, "a launch after kill -9 claims the lock")
    time.sleep(1.5)
    check(alive(fourth), "the launch after kill -9 ended")

    # The tray: a left click opens the menu; its last item quits.
    quit_from_tray(home, fourth)
    x.close()


def without_tray(home):
    x = X11()
    check(not x.tray_runs(), "a tray runs on this display")
    first = launch(home, "--hidden")
    wait_until(lambda: first.lines.has("relay: no system tray"), 60, "the no-tray line")
    check(sum("no system tray" in line for line in first.lines.all) == 1, "one no-tray line")
    wait_until(lambda: visible_windows(home.env) != [], 60, "the window shows without a tray")
    # A tray that comes up later (a panel that starts after the program)
    # gets the icon, and its menu works.
    start_trayer(home, x)
    quit_from_tray(home, first)

    # A lock that cannot even be tried is no second copy: one line, exit 1.
    blocked = os.path.join(home.root, "not-a-folder")
    with open(blocked, "w") as f:
        f.write("in the way")
    env = dict(home.env, ORVANE_RELAY_DIR=blocked)
    r = subprocess.run([PROGRAM, "--hidden"], env=env, capture_output=True, text=True, timeout=60)
    lines = [line for line in r.stderr.splitlines() if line.startswith("relay: ")]
    check(r.returncode != 0, "a failed claim exited 0")
    check(len(lines) == 1 and "not-a-folder" in lines[0], "the failed claim's lines: %r" % r.stderr)
    x.close()


def main():
    global PROGRAM
    PROGRAM = os.path.abspath(sys.argv[1])
    mode = sys.argv[2] if len(sys.argv) > 2 else "--tray"
    check("DISPLAY" in os.environ, "run on a virtual display (own_display.sh)")
    home = Home()
    try:
        start_secret_service(home)
        if mode == "--tray":
            with_tray(home)
        else:
            without_tray(home)
    finally:
        home.close()
    print("ok")


if __name__ == "__main__":
    main()
