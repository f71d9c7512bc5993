"""The relay fixture as the end-to-end tests run it: one `relay_fixture hub`
process over a folder, serving on a loopback port it picks itself."""

import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile


class FixtureRelay:
    """One fixture process; `start` again after `stop` runs a new one on the
    same folder."""

    def __init__(self, fixture, folder=None, prefix="relay-", extra=(), files_limit=None):
        self.fixture = fixture
        self.folder = folder or tempfile.mkdtemp(prefix=prefix)
        self.extra = list(extra)
        self.files_limit = files_limit  # the process's descriptor limit, when set
        self.proc = None
        # What the fixture said on its way out, of each run.
        self.said = []

    def start(self):
        def limit():
            if self.files_limit is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (self.files_limit, self.files_limit))

        self.proc = subprocess.Popen([self.fixture, "hub", "--folder", self.folder, "--port", "0", *self.extra],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=limit)
        line = self.proc.stdout.readline()
        if not line.startswith("listening "):
            raise RuntimeError("fixture did not start: " + line + self.proc.stderr.read())
        self.port = int(line.split()[1])
        self.url = "ws://127.0.0.1:%d/hub" % self.port
        self.host = "127.0.0.1:%d" % self.port

    def stop(self, sig=signal.SIGTERM, timeout=30):
        """Signals the process and waits for it; its exit code."""
        self.proc.send_signal(sig)
        code = self.proc.wait(timeout=timeout)
        if code != 0 and sig != signal.SIGKILL:
            # What the fixture said on its way out is the failure's story.
            sys.stderr.write("fixture exit code %d:\n%s\n" % (code, self.proc.stderr.read()[-4000:]))
        if code == 0:
            self.said.append(self.proc.stdout.read())
        self.proc.stdout.close()
        self.proc.stderr.close()
        return code

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def discard(self):
        """Kills the process if it still runs, and removes the folder."""
        if self.proc is not None and self.proc.poll() is None:
            self.stop(signal.SIGKILL)
        self.remove()


def read_to_close(s, within):
    """What the socket receives until the relay closes it (a reset counts as
    a close), and whether it closed: False when `within` seconds pass
    without a byte first."""
    s.settimeout(within)
    out = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out, True
            out += chunk
    except ConnectionResetError:
        return out, True
    except socket.timeout:
        return out, False


def fixture_and_rounds(rounds):
    """Takes the fixture's path and an optional number of rounds (else
    `rounds`) off the command line, leaving the rest to unittest."""
    fixture = sys.argv.pop(1)
    if len(sys.argv) > 1 and sys.argv[1].isdigit():
        rounds = int(sys.argv.pop(1))
    return fixture, rounds
