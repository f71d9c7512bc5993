"""A soak of the hub's promise: what it said it gave or held reaches the
member's device once, in each sender's order, whatever ends the connection.

Runs the relay fixture. Senders send numbered direct packets to recipients at
a steady rate; each recipient's device (a plain socket with a small receive
buffer) reads for a while, stalls, and then reads on, resets its connection,
or closes it, and says hello again. Midway the relay is stopped and started.
At the end every device reads what is left, and the script counts what was
promised (answered "here" true or false) and never reached its device, and
what reached it twice, and prints the relay's memory and descriptors over
the run. Usage: soak_once.py RELAY_FIXTURE [SECONDS] [RECIPIENTS] [SENDERS]
"""

import os
import random
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "interop"))
import hub_once_test  # noqa: E402
from fixture_relay import FixtureRelay  # noqa: E402
from hub_hello_test import Member  # noqa: E402

SIZE = 1000


def numbered(frame):
    # type, sender id (16), payload: the sending member's index and number
    return struct.unpack(">II", frame[17:25])


hub_once_test.number_of = numbered
Device = hub_once_test.Device


def direct(to, sender, n):
    payload = struct.pack(">II", sender, n) + bytes(SIZE - 8)
    return bytes([1]) + struct.pack(">I", n & 0xFFFFFFFF) + bytes.fromhex(to) + payload


def send_binary(device, data):
    mask = os.urandom(4)
    n = len(data)
    head = bytes([0x82]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n))
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
    device.s.sendall(head + mask + masked)


class Soak:
    def __init__(self, fixture, seconds, recipients, senders):
        self.relay = FixtureRelay(fixture, prefix="soak-once-", extra=["--per-address", "100000"])
        self.seconds = seconds
        self.recipients = [Member() for _ in range(recipients)]
        self.senders = [Member() for _ in range(senders)]
        self.promised = {i: set() for i in range(recipients)}
        # What each device read, and what its kernel took that it threw away
        # by resetting (the relay was told it arrived; it may come again).
        self.read = {i: [] for i in range(recipients)}
        # Each connection's end and what it read, for SOAK_DEBUG.
        self.conns = {i: [] for i in range(recipients)}
        self.answered = {}
        self.thrown = {i: set() for i in range(recipients)}
        self.lock = threading.Lock()
        self.stop_at = 0
        self.paused = threading.Event()
        self.paused.set()
        self.samples = []

        self.events = {"stalls": 0, "resets": 0, "hellos": 0, "restarts": 0}

    def sender(self, k):
        member = self.senders[k]
        rnd = random.Random(k)
        n = 0
        sent = {}
        d = None
        while time.monotonic() < self.stop_at:
            self.paused.wait()
            try:
                if d is None:
                    d = Device(self.relay, member, "s")
                i = rnd.randrange(len(self.recipients))
                n += 1
                sent[n] = i
                send_binary(d, direct(self.recipients[i].id, k, n))
                # Each answer says what became of one packet.
                while d.texts or d._recv(0):
                    for o in d.texts:
                        if "ack" in o and o["ack"] in sent:
                            with self.lock:
                                self.promised[sent.pop(o["ack"])].add((k, o["ack"]))
                                self.answered[(k, o["ack"])] = (round(time.monotonic() - self.start, 1), o.get("here"))
                        elif "nak" in o:
                            sent.pop(o["nak"], None)
                    d.texts.clear()
                time.sleep(0.01)
            except (OSError, AssertionError):
                d = None
                time.sleep(0.2)

    def recipient(self, i):
        member = self.recipients[i]
        rnd = random.Random(1000 + i)
        while time.monotonic() < self.stop_at:
            self.paused.wait()
            d = None
            thrown = []
            how = "error"
            try:
                # Made in two steps so that a hello that fails midway (the
                # relay may already have handed mail over) is still reset and
                # counted below.
                d = Device.__new__(Device)
                d.__init__(self.relay, member, "phone", rcvbuf=8192)
                self.events["hellos"] += 1
                end = time.monotonic() + rnd.uniform(1, 10)
                while time.monotonic() < end and not d.ended:
                    d._recv(0.2)
                if rnd.random() < 0.5 and not d.ended:
                    self.events["stalls"] += 1
                    time.sleep(rnd.uniform(1, 20))
                if rnd.random() < 0.5:
                    # Reads on a while before it goes.
                    end = time.monotonic() + rnd.uniform(0.5, 3)
                    while time.monotonic() < end and not d.ended:
                        d._recv(0.2)
                if d.ended:
                    how = "ended"
                    d.read_until(10 ** 9, 5)
                    d.close()
                else:
                    how = "reset"
                    self.events["resets"] += 1
                    thrown = d.reset()
            except (OSError, AssertionError) as e:
                if os.environ.get("SOAK_DEBUG"):
                    print("%.1f recipient %d: %r" % (time.monotonic() - self.start, i, e), flush=True)
                if d is not None:
                    # What its kernel took was acknowledged to the relay:
                    # throw it away as a reset does, counted.
                    try:
                        thrown = d.reset()
                    except (OSError, AssertionError, AttributeError):
                        d.close()
                time.sleep(0.2)
            with self.lock:
                got = getattr(d, "got", [])
                if d is not None:
                    self.read[i].extend(got)
                    self.conns[i].append((round(time.monotonic() - self.start, 1), how, list(got), thrown))
                self.thrown[i].update(thrown)

    def watch(self):
        while time.monotonic() < self.stop_at:
            try:
                pid = self.relay.proc.pid
                with open("/proc/%d/status" % pid) as f:
                    rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
                fds = len(os.listdir("/proc/%d/fd" % pid))
                self.samples.append((time.monotonic(), rss / 1024, fds))
            except (OSError, StopIteration):
                pass
            time.sleep(5)

    def run(self):
        self.relay.start()
        start = self.start = time.monotonic()
        self.stop_at = start + self.seconds
        threads = [threading.Thread(target=self.sender, args=(k,)) for k in range(len(self.senders))]
        threads += [threading.Thread(target=self.recipient, args=(i,)) for i in range(len(self.recipients))]
        threads.append(threading.Thread(target=self.watch))
        for t in threads:
            t.start()
        # Midway the relay stops and starts again.
        time.sleep(self.seconds / 2)
        self.paused.clear()
        time.sleep(1)
        self.relay.stop()
        self.relay.start()
        self.events["restarts"] += 1
        self.paused.set()
        for t in threads:
            t.join()
        # Every device reads what is left.
        time.sleep(2)
        for i, member in enumerate(self.recipients):
            d = Device(self.relay, member, "phone", rcvbuf=1 << 20)
            d.read_covering(self.promised[i] - set(self.read[i]) - self.thrown[i], 10)
            self.read[i].extend(d.got)
            self.conns[i].append((round(time.monotonic() - self.start, 1), "final", list(d.got), []))
            d.close()
        self.relay.stop()
        self.relay.remove()

        promised = sum(len(p) for p in self.promised.values())
        lost = twice = disorder = 0
        for i in self.promised:
            seen = self.read[i]
            missing = self.promised[i] - set(seen) - self.thrown[i]
            lost += len(missing)
            if missing and os.environ.get("SOAK_DEBUG"):
                m = sorted(missing)
                print("lost", i, len(m), m[:4], m[-2:], "read", len(seen), "last read", seen[-3:])
                mine = sorted(self.promised[i])
                for k, n in m[:3]:
                    at = mine.index((k, n))
                    before = [f for f in mine[:at] if f[0] == k][-1:]
                    after = [f for f in mine[at + 1:] if f[0] == k][:1]
                    near = [(f, t, how, g.index(f), len(g)) for t, how, g, th in self.conns[i]
                            for f in before + after if f in g]
                    print("  near", (k, n), self.answered.get((k, n)), near, "ends", [(t, how, len(g)) for t, how, g, th in self.conns[i]])
            twice += len(seen) - len(set(seen))
            if len(seen) != len(set(seen)) and os.environ.get("SOAK_DEBUG"):
                once = set()
                for f in seen:
                    if f in once:
                        where = [(t, how, g.index(f), len(g), f in th) for t, how, g, th in self.conns[i] if f in g]
                        print("twice", i, f, where)
                    once.add(f)
            last = {}
            for k, n in seen:
                if n < last.get(k, 0):
                    disorder += 1
                last[k] = n
        print("soak %ds: %d recipients, %d senders; %s" % (self.seconds, len(self.recipients), len(self.senders),
                                                           ", ".join("%s %d" % kv for kv in self.events.items())))
        thrown = sum(len(t) for t in self.thrown.values())
        may_twice = sum(int(line.split()[-1]) for said in self.relay.said for line in said.splitlines()
                        if line.startswith("stopped; may arrive twice "))
        print("the relay held again %d frames that may arrive twice (read, and never acknowledged before the end)"
              % may_twice)
        print("promised %d: lost %d, read twice %d, out of order %d (%d thrown away by a device's reset)"
              % (promised, lost, twice, disorder, thrown))
        if self.samples:
            rss = [s[1] for s in self.samples]
            fds = [s[2] for s in self.samples]
            q = max(1, len(self.samples) // 4)
            print("rss MiB first quarter %.1f, last quarter %.1f, max %.1f; descriptors first %d, last %d, max %d"
                  % (sum(rss[:q]) / q, sum(rss[-q:]) / q, max(rss), fds[0], fds[-1], max(fds)))
        # Read twice only where the relay could not know: what a device
        # read and reset before its acknowledgement left.
        return lost == 0 and twice <= may_twice and disorder == 0


if __name__ == "__main__":
    args = sys.argv[1:]
    soak = Soak(args[0], int(args[1]) if len(args) > 1 else 900, int(args[2]) if len(args) > 2 else 40,
                int(args[3]) if len(args) > 3 else 10)
    sys.exit(0 if soak.run() else 1)
