"""The window of the real program with a running relay, on a virtual
display, inside a network namespace of the test's own (as app_relay_test.py):
a click on "Pause" stops the relay (the door stops answering, and the relay
stays this program's); a click on "Resume" brings it back. Screenshots of the
window running and paused land in the folder given.

Usage: app_window_test.py PROGRAM OUTPUT_FOLDER, under xvfb-run. Exits 77
(skipped) only when this machine does not let an unprivileged user make the
namespaces.
"""

import json
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "interop"))
from app_relay_test import DOOR, PORT, PHRASE, door_open, network, write_json  # noqa: E402
from desktop import Home, Lines, check, fail, lock_held, start_secret_service, visible_windows, wait_until  # noqa

SKIP = 77
INSIDE = "ORVANE_WINDOW_NETNS"


def enter_namespace():
    probe = subprocess.run(["unshare", "-rn", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        print("skip: unshare -rn is not permitted here:", probe.stderr.strip() or probe.returncode)
        sys.exit(SKIP)
    env = dict(os.environ, **{INSIDE: "1"})
    os.execvpe("unshare", ["unshare", "-rn", "/usr/bin/python3", os.path.abspath(__file__)] + sys.argv[1:], env)


def column(env, window, x, height):
    """The colours down one pixel column of the window, top to bottom."""
    r = subprocess.run(["import", "-window", str(window), "-crop", "1x%d+%d+0" % (height, x), "-depth", "8",
                        "txt:-"], env=env, capture_output=True, text=True)
    check(r.returncode == 0, "import failed: %s" % r.stderr)
    out = {}
    for line in r.stdout.splitlines():
        m = re.match(r"0,(\d+): \((\d+),(\d+),(\d+)", line)
        if m:
            out[int(m.group(1))] = tuple(int(v) for v in m.group(2, 3, 4))
    return [out[y] for y in sorted(out)]


def first_row_centre(env, window, height):
    """The middle of the section's first row: a column just inside the card's
    left edge meets the page ground, then the card, then the rule under the
    first row."""
    col = column(env, window, 28, height)
    ground = col[2]
    top = next((y for y, c in enumerate(col) if c != ground), None)
    check(top is not None, "no card in the window")
    inside = col[top + 12]
    rule = next((y for y in range(top + 12, len(col)) if col[y] != inside), None)
    check(rule is not None, "no rule under the first row")
    return (top + rule) // 2


def geometry(env, window):
    r = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(window)], env=env, capture_output=True,
                       text=True)
    g = dict(line.split("=", 1) for line in r.stdout.split())
    return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])


def shot(env, window, path):
    subprocess.run(["import", "-window", str(window), path], env=env, check=True)


def click_first_row(env, window):
    x, y, w, h = geometry(env, window)
    centre = first_row_centre(env, window, h)
    subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + centre), "click", "1"], env=env, check=True)


def home_of(relay):
    with open(os.path.join(relay, "home.json")) as f:
        return json.load(f).get("home")


def main():
    program = os.path.abspath(sys.argv[1])
    out = os.path.abspath(sys.argv[2])
    if os.environ.get(INSIDE) != "1":
        enter_namespace()
    network()
    os.makedirs(out, exist_ok=True)
    home = Home()
    try:
        for proxy in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
            home.env.pop(proxy, None)
        home.env.pop("QT_QPA_PLATFORM", None)
        start_secret_service(home)
        relay = os.path.join(home.desk, "relay")
        limits = {"v": 1, "disk": 2_000_000_000, "up": 0, "down": 0, "month": 0, "resetDay": 1}
        write_json(os.path.join(home.app, "choices.json"), {
            "relay_host_on": "on", "relay_host_port": str(PORT),
            "relay_host_via": "ws://127.0.0.1:9/hub",
            "relay_host_limits": json.dumps(limits)})
        write_json(os.path.join(home.app, "secrets.json"), {"relay_host_pass": PHRASE})
        write_json(os.path.join(relay, "home.json"), {"v": 1, "home": "window", "at": int(time.time() * 1000)})
        write_json(os.path.join(relay, "limits.json"), limits)

        # No tray here: the window shows at start.
        p = home.spawn([program], stderr=subprocess.PIPE, text=True)
        p.lines = Lines(p.stderr)
        wait_until(door_open, 60, "the door at %s:%d" % (DOOR, PORT))
        wait_until(lambda: visible_windows(home.env) != [], 20, "the window")
        [window] = visible_windows(home.env)
        time.sleep(1)  # the page's entrance
        shot(home.env, window, os.path.join(out, "app-running.png"))

        click_first_row(home.env, window)  # "Pause"
        wait_until(lambda: not door_open(), 20, "the door closing after Pause")
        check(home_of(relay) == "window", "Pause gave the relay away: home is %r" % home_of(relay))
        time.sleep(1)
        shot(home.env, window, os.path.join(out, "app-paused.png"))

        click_first_row(home.env, window)  # "Resume"
        wait_until(door_open, 60, "the door after Resume")
        check(home_of(relay) == "window", "Resume moved the relay: home is %r" % home_of(relay))
        check(not p.lines.has("failed"), "a failure was logged: %s" % p.lines.all)

        p.send_signal(signal.SIGTERM)
        try:
            code = p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            fail("SIGTERM did not end the program")
        check(code == 0, "exit code after SIGTERM: %d" % code)
        check(not lock_held(home.app), "app.lock still held")
    finally:
        home.close()
    print("ok")


if __name__ == "__main__":
    main()
