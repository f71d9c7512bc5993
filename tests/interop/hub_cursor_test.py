"""Each device reads its mail from where its kernel's acknowledgements
stopped: whatever ends a connection or the relay, what was promised arrives
once, in order, and what a device does costs no more than its own window.

Runs the relay fixture on a loopback port, with the plain-socket devices and
the numbering sender of hub_once_test. Usage: hub_cursor_test.py RELAY_FIXTURE
"""

import asyncio
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hub_once_test as once  # noqa: E402
from hub_hello_test import Member  # noqa: E402
from hub_once_test import Device, Relay, Sender, stalled_until_full  # noqa: E402
from members import admit, admit_welcomed, packet  # noqa: E402

BIG = 60000  # bytes a packet
ACCOUNT_CAP = 8 * 1024 * 1024


def disk_bytes(folder):
    total = 0
    for root, _, files in os.walk(os.path.join(folder, "held")):
        total += sum(os.path.getsize(os.path.join(root, f)) for f in files)
    return total


def may_twice(said):
    """The count the fixture printed when it stopped."""
    for line in said.splitlines():
        if line.startswith("stopped; may arrive twice"):
            return int(line.split()[-1])
    raise AssertionError("no count in %r" % said)


def check_devices(test, promised, parts, twice=0):
    """Every promised frame reached the account (a device whose window was
    full is given no more while another reads); each device read in the
    sender's order, and none read a frame twice beyond `twice` in all."""
    reached = set()
    doubled = 0
    for name, read in parts.items():
        reached.update(read)
        doubled += len(read) - len(set(read))
        with test.subTest(device=name):
            firsts = [n for i, n in enumerate(read) if n not in read[:i]]
            test.assertEqual(firsts, sorted(firsts), "out of order")
    test.assertEqual(sorted(set(promised) - reached), [], "lost")
    test.assertLessEqual(doubled, twice, "read twice beyond the count")


class Cursor(Relay):
    def test_a_device_that_cycles_stall_abort_hello_costs_what_it_costs_once(self):
        async def run():
            b, a = Member(), Member()
            sender = Sender(await admit(self.relay, a), size=BIG)
            reached = []
            for _ in range(12):
                d = Device(self.relay, b, "phone")
                self.assertLessEqual(d.welcome["held"], 2000)
                await sender.send(b.id, 70)
                reached.append(d.got + d.reset())
            # However often it cycles, the relay holds no more for it than
            # the account's cap and the device's window.
            self.assertLess(disk_bytes(self.relay.folder), 3 * ACCOUNT_CAP)
            self.assertTrue(any(o.get("err") == "full" for o in sender.answers.values()))
            # Others still hold mail for an absent member.
            c, e = Member(), Member()
            other = Sender(await admit(self.relay, c))
            await other.send(e.id, 5)
            self.assertEqual([o.get("here") for o in other.answers.values()], [False] * 5)
            d = Device(self.relay, b, "phone", rcvbuf=1 << 20)
            reached.append(d.read_covering(set(sender.promised()) - {n for p in reached for n in p}))
            self.check_once(sender.promised(), *reached)
            d.close()
            await sender.close()
            await other.close()
        asyncio.run(run())

    def test_a_replacement_storm_gives_every_seat_back(self):
        # Everyone here comes from one address.
        self.relay.stop()
        self.relay.extra = ["--per-address", "1000"]
        self.relay.start()

        async def run():
            b, a = Member(), Member()
            sender = Sender(await admit(self.relay, a))
            d = Device(self.relay, b, "phone")
            await stalled_until_full(d, sender, b.id)
            reached = []
            # More replacements than the hub has seats, each of a socket
            # with mail it has not acknowledged.
            for _ in range(250):
                new = Device(self.relay, b, "phone")
                reached.append(d.got + d.reset())
                d = new
            reached.append(d.got + d.reset())
            await sender.close()
            d = Device(self.relay, b, "phone", rcvbuf=1 << 20)
            reached.append(d.read_covering(set(sender.promised()) - {n for p in reached for n in p}))
            self.check_once(sender.promised(), *reached)
            d.close()
            # Every seat comes back: the hub's 200, for fresh members.
            fresh = []
            for _ in range(200):
                fresh.append(await admit(self.relay, Member()))
            for ws in fresh:
                await ws.close()
        asyncio.run(run())

    def test_two_devices_across_a_stop_each_read_everything_once(self):
        async def run():
            b, a = Member(), Member()
            sender = Sender(await admit(self.relay, a))
            laptop = Device(self.relay, b, "laptop")
            phone = Device(self.relay, b, "phone")
            await stalled_until_full(phone, sender, b.id)
            await stalled_until_full(laptop, sender, b.id)
            await sender.close()
            self.assertEqual(self.relay.stop(), 0)
            twice = may_twice(self.relay.said[-1])
            parts = {}
            for name, dev in (("laptop", laptop), ("phone", phone)):
                parts[name] = [list(dev.read_until(10 ** 9, 30))]
                dev.close()
            self.relay.start()
            for name in parts:
                dev = Device(self.relay, b, name, rcvbuf=1 << 20)
                seen = {n for p in parts[name] for n in p}
                parts[name].append(dev.read_covering(set(sender.promised()) - seen))
                dev.close()
            check_devices(self, sender.promised(), {name: [n for p in part for n in p] for name, part in parts.items()},
                          twice)
        asyncio.run(run())

    def test_a_killed_relay_loses_nothing_of_stalled_devices(self):
        async def run():
            b, a = Member(), Member()
            sender = Sender(await admit(self.relay, a))
            laptop = Device(self.relay, b, "laptop", rcvbuf=1 << 20)
            phone = Device(self.relay, b, "phone")
            await stalled_until_full(phone, sender, b.id)
            await sender.send(b.id, 200)
            # The laptop reads as it goes; the phone reads nothing.
            laptop_first = list(laptop.read_covering(sender.promised()))
            self.assertEqual(self.relay.stop(signal.SIGKILL), -signal.SIGKILL)
            phone_first = list(phone.read_until(10 ** 9, 30))
            laptop.close()
            phone.close()
            self.relay.start()
            first = {"laptop": laptop_first, "phone": phone_first}
            devs = {name: Device(self.relay, b, name, rcvbuf=1 << 20) for name in first}
            want = set(sender.promised())
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                if want <= {n for name, d in devs.items() for n in first[name] + d.got}:
                    break
                for d in devs.values():
                    d._recv(0.05)
            parts = {}
            for name, d in devs.items():
                more = list(d.got)
                d.close()
                parts[name] = sorted(set(first[name] + more))
                with self.subTest(device=name):
                    # What the killed relay's last second acknowledged may
                    # come again (frames read before the kill); nothing new
                    # comes twice, and the sender's order holds.
                    self.assertEqual(len(more), len(set(more)), "given twice after the restart")
                    self.assertEqual(more, sorted(more), "out of order")
            check_devices(self, sender.promised(), parts)
            await sender.close()
        asyncio.run(run())

    def test_many_large_hand_overs_at_once_after_a_restart(self):
        async def run():
            members = [Member() for _ in range(8)]
            for m in members:
                # 2.7 MB each, within one sender's share; past the shared
                # budget together.
                sender = Sender(await admit(self.relay, Member()), size=BIG)
                await sender.send(m.id, 45)
                self.assertEqual(len(sender.promised()), 45)
                await sender.close()
            self.assertEqual(self.relay.stop(), 0)
            self.relay.start()
            devices = [Device(self.relay, m, "phone", rcvbuf=1 << 20) for m in members]
            for dev in devices:
                self.assertEqual(dev.welcome["held"], 45)
            deadline = time.monotonic() + 120
            while any(len(dev.got) < 45 for dev in devices) and time.monotonic() < deadline:
                for dev in devices:
                    if len(dev.got) < 45:
                        dev._recv(0.05)
            for i, dev in enumerate(devices):
                with self.subTest(member=i):
                    self.assertEqual(dev.got, list(range(45)))
                dev.close()
        asyncio.run(run())


if __name__ == "__main__":
    once.FIXTURE = sys.argv.pop(1)
    unittest.main(verbosity=2)
