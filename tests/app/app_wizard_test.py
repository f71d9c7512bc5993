"""A first run of the real program on a virtual display, with fresh folders
and a Secret Service of its own, inside a network namespace of the test's
own (as app_window_test.py): the set-up wizard in the window is walked with
real pointer clicks through its five steps, a pass phrase is typed, and
"Start relay" is pressed. Then "choices.json" holds relay_host_on "on", the
limits are kept, the pane says it is set up, and the pass phrase is in no
file.
Buttons and the field are found through the accessibility bus. Screenshots
of each step land in the folder given.

Usage: app_wizard_test.py PROGRAM OUTPUT_FOLDER, under xvfb-run. Exits 77
(skipped) only when this machine does not let an unprivileged user make the
namespaces.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "interop"))
from app_relay_test import PORT, network, write_json  # noqa: E402
from app_window_test import Tree, click, shot, start_accessibility  # noqa: E402
from desktop import enter_namespace, Home, Lines, check, fail, start_secret_service, visible_windows, wait_until  # noqa: E402

SKIP = 77
INSIDE = "ORVANE_WIZARD_NETNS"
PASS = "quiet harbour lamps"


def to_bottom(env, window):
    """Wheels the page down: the wizard's buttons sit below the fold."""
    subprocess.run(["xdotool", "mousemove", "--window", str(window), "320", "360"], env=env, check=True)
    subprocess.run(["xdotool", "click", "--repeat", "30", "--delay", "10", "5"], env=env, check=True)
    time.sleep(0.5)


def files_holding(root, text):
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            try:
                with open(path, "rb") as f:
                    if text.encode() in f.read():
                        found.append(path)
            except OSError:
                continue
    return found


def main():
    program = os.path.abspath(sys.argv[1])
    out = os.path.abspath(sys.argv[2])
    if os.environ.get(INSIDE) != "1":
        enter_namespace(INSIDE)
    network()
    os.makedirs(out, exist_ok=True)
    home = Home()
    try:
        for proxy in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
            home.env.pop(proxy, None)
        home.env.pop("QT_QPA_PLATFORM", None)
        start_secret_service(home)
        tree = Tree(start_accessibility(home))
        # Fresh: only where the relay listens and a via hub that goes nowhere.
        write_json(os.path.join(home.app, "choices.json"), {
            "relay_host_port": str(PORT), "relay_host_via": "ws://127.0.0.1:9/hub"})

        p = home.spawn([program], stderr=subprocess.PIPE, text=True)
        p.lines = Lines(p.stderr)
        wait_until(lambda: visible_windows(home.env) != [], 20, "the window")
        [window] = visible_windows(home.env)
        wait_until(lambda: tree.has("push button", "Next"), 20, "the wizard's Next button")
        for step in range(5):
            time.sleep(0.5)
            shot(home.env, window, os.path.join(out, "app-wizard-step-%d.png" % step))
            if step < 4:
                to_bottom(home.env, window)
                click(home.env, tree, "Next")
                wait_until(lambda: tree.has("label", "Step %d of 5" % (step + 2)), 20, "step %d" % (step + 2))

        field = None
        for role, name, node in tree.nodes():
            if name == "The relay's pass phrase" and "text" in role:
                field = node
        check(field is not None, "no pass phrase field")
        to_bottom(home.env, window)
        box = field.get_extents(tree.atspi.CoordType.SCREEN)
        subprocess.run(["xdotool", "mousemove", str(box.x + box.width // 2), str(box.y + box.height // 2), "click",
                        "1"], env=home.env, check=True)
        subprocess.run(["xdotool", "type", "--delay", "20", "  " + PASS + "  "], env=home.env, check=True)

        to_bottom(home.env, window)
        click(home.env, tree, "Start relay")
        choices_path = os.path.join(home.app, "choices.json")

        def hosting_on():
            try:
                with open(choices_path) as f:
                    return json.load(f).get("relay_host_on") == "on"
            except (OSError, ValueError):
                return False
        wait_until(hosting_on, 30, 'relay_host_on "on" in choices.json')
        # The pane turns to its set-up side once the limits are kept.
        wait_until(lambda: tree.has("push button", "Edit"), 20, "the dashboard's limits")
        with open(choices_path) as f:
            choices = json.load(f)
        kept = [choices.get("relay_host_limits", "")]
        for folder, _, names in os.walk(home.root):
            if "limits.json" in names:
                with open(os.path.join(folder, "limits.json")) as f:
                    kept.append(f.read())
        # The proposed limit depends on this drive's free space: any the
        # wizard could propose (above 0, within the drive) was kept.
        disks = []
        for k in kept:
            try:
                disks.append(json.loads(k).get("disk", 0))
            except (ValueError, AttributeError):
                pass
        size = shutil.disk_usage(home.root).total
        check(any(isinstance(d, int) and 0 < d <= size for d in disks), "the limits were not kept: %s" % kept)
        check(files_holding(home.root, PASS) == [], "the pass phrase is in files: %s" % files_holding(home.root, PASS))
        time.sleep(0.5)
        shot(home.env, window, os.path.join(out, "app-wizard-done.png"))

        p.send_signal(signal.SIGTERM)
        try:
            code = p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            fail("SIGTERM did not end the program")
        check(code == 0, "exit code after SIGTERM: %d" % code)
    finally:
        home.close()
    print("ok")


if __name__ == "__main__":
    main()
