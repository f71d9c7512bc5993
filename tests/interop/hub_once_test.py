"""Mail reaches a member's device once, in order, whatever ends its connection.

Runs the relay fixture on a loopback port. A sender speaks through the
`websockets` package; the recipient is a plain socket with a small receive
buffer, so that it can stop reading, reset its connection, be cut by the
relay, and say hello again. What the relay says it gave or held (`here`
true or false) must reach the recipient once: read by it, or held again and
handed over at its next hello. Bytes the recipient's own kernel took and it
threw away by resetting count as reached (the relay was told they arrived).
Usage: hub_once_test.py RELAY_FIXTURE
"""

import asyncio
import base64
import json
import os
import select
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture_relay import FixtureRelay  # noqa: E402
from hub_hello_test import Member  # noqa: E402
from members import admit, packet  # noqa: E402

FIXTURE = None
SIZE = 4000


def payload(n, size=SIZE):
    return struct.pack(">I", n) + bytes(size - 4)


def number_of(frame):
    # type, sender (16), payload
    return struct.unpack(">I", frame[17:21])[0]


class Device:
    """A member's device on a plain socket: WebSocket by hand, so that what
    it read, what its kernel took and how it ends are the test's to say."""

    # What devices threw away by resetting, over the run.
    thrown = set()

    def __init__(self, relay, member, device, rcvbuf=8192):
        self.s = socket.socket()
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.s.connect(("127.0.0.1", relay.port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall(("GET /hub HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (relay.host, key)).encode())
        self.buf = b""
        self.upgraded = False
        self.read_bytes = 0  # of the stream, the head included
        self.texts = []
        self.got = []  # numbers of the direct frames read
        self.ended = False
        while b"\r\n\r\n" not in self.buf:
            self._recv(20)
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 101"), head
        self.upgraded = True
        self._parse()
        greeting = self.next_text()
        self.send_text(json.dumps(member.hello(greeting, relay.host, device=device)))
        self.welcome = self.next_text()
        assert self.welcome.get("ok") is True, self.welcome

    def _recv(self, timeout):
        ready, _, _ = select.select([self.s], [], [], timeout)
        if not ready:
            return False
        try:
            data = self.s.recv(65536)
        except ConnectionResetError:
            data = b""
        if not data:
            self.ended = True
            return False
        self.read_bytes += len(data)
        self.buf += data
        if self.upgraded:
            self._parse()
        return True

    def _parse(self):
        while len(self.buf) >= 2:
            op, n = self.buf[0] & 0x0F, self.buf[1] & 0x7F
            at = 2
            if n == 126:
                if len(self.buf) < 4:
                    return
                n, at = struct.unpack(">H", self.buf[2:4])[0], 4
            elif n == 127:
                if len(self.buf) < 10:
                    return
                n, at = struct.unpack(">Q", self.buf[2:10])[0], 10
            if len(self.buf) < at + n:
                return
            body, self.buf = self.buf[at:at + n], self.buf[at + n:]
            if op == 1:
                self.texts.append(json.loads(body))
            elif op == 2 and body[0] == 1:
                self.got.append(number_of(body))
            elif op == 8:
                self.ended = True

    def next_text(self):
        end = time.monotonic() + 20
        while not self.texts:
            if time.monotonic() > end or (not self._recv(1) and self.ended):
                raise AssertionError("no text")
        return self.texts.pop(0)

    def send_text(self, text):
        data = text.encode()
        mask = os.urandom(4)
        n = len(data)
        head = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n))
        self.s.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def read_until(self, count, ceiling=60):
        """Reads until `count` direct frames were read in all."""
        end = time.monotonic() + ceiling
        while len(self.got) < count and time.monotonic() < end:
            if not self._recv(1) and self.ended:
                break
        return self.got

    def read_covering(self, want, ceiling=60):
        """Reads until every number of `want` was read."""
        end = time.monotonic() + ceiling
        while not set(want) <= set(self.got) and time.monotonic() < end:
            if not self._recv(1) and self.ended:
                break
        return self.got

    def kernel_took(self):
        """What the kernel took of the stream (read or not)."""
        info = self.s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 256)
        return struct.unpack_from("Q", info, 128)[0]

    def cut_by_relay(self, closing=False):
        """Whether the relay reset the connection (or, with closing, closed
        it in any way)."""
        info = self.s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)
        return info[0] in ((7, 8) if closing else (7,))

    def reset(self):
        """Ends the connection abortively, throwing away what the kernel
        holds unread. Frames wholly within that count as reached: the
        returned numbers. A pending acknowledgement leaves first, as far as
        the kernel sends it: frames read and never acknowledged the relay
        holds again (it counts them as frames that may arrive twice)."""
        try:
            self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        except OSError:
            pass
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        thrown = []
        buf, at = self.buf, 0
        # Parse what the kernel holds too, without reading it: what the
        # relay was told arrived. The relay may still be sending: look
        # until the count and the bytes agree, then reset at once.
        for _ in range(1000):
            pending = b""
            try:
                pending = self.s.recv(1 << 20, socket.MSG_PEEK | socket.MSG_DONTWAIT)
            except (BlockingIOError, ConnectionResetError):
                pass
            took = self.kernel_took()
            if self.read_bytes + len(pending) == took:
                break
            # Once the relay has closed, its FIN counts as one byte taken.
            if self.read_bytes + len(pending) == took - 1 and self.cut_by_relay(closing=True):
                took -= 1
                break
        assert self.read_bytes + len(pending) == took, (self.read_bytes, len(pending), took)
        self.s.close()
        stream = buf + pending
        while len(stream) - at >= 2:
            op, n = stream[at] & 0x0F, stream[at + 1] & 0x7F
            h = 2
            if n == 126:
                n, h = struct.unpack(">H", stream[at + 2:at + 4])[0], 4
            elif n == 127:
                n, h = struct.unpack(">Q", stream[at + 2:at + 10])[0], 10
            if len(stream) - at < h + n:
                break
            body = stream[at + h:at + h + n]
            if op == 2 and body[0] == 1:
                thrown.append(number_of(body))
            at += h + n
        Device.thrown.update(thrown)
        return thrown

    def close(self):
        self.s.close()


class Sender:
    """A member that sends numbered direct packets and keeps the answers."""

    def __init__(self, ws, size=SIZE):
        self.ws = ws
        self.size = size
        self.next = 0
        self.answers = {}
        self.reader = asyncio.ensure_future(self._read())

    async def _read(self):
        async for m in self.ws:
            if isinstance(m, str):
                o = json.loads(m)
                if "ack" in o or "nak" in o:
                    self.answers[o.get("ack", o.get("nak"))] = o

    async def send(self, to, count):
        for _ in range(count):
            await self.ws.send(packet(to, payload(self.next, self.size), self.next))
            self.next += 1
        end = time.monotonic() + 60
        while len(self.answers) < self.next:
            if time.monotonic() > end:
                raise AssertionError("unanswered: %d of %d" % (self.next - len(self.answers), self.next))
            await asyncio.sleep(0.02)

    def promised(self):
        """Numbers the relay said it gave or held."""
        return sorted(n for n, o in self.answers.items() if "ack" in o)

    async def close(self):
        await self.ws.close()
        self.reader.cancel()


async def stalled_until_full(device, sender, to, batch=50, ceiling=60):
    """Sends while the device reads nothing, until the relay's side of its
    connection holds a backlog (the kernel no longer takes more)."""
    end = time.monotonic() + ceiling
    last = -1
    while time.monotonic() < end:
        await sender.send(to, batch)
        took = device.kernel_took()
        if took == last:
            return
        last = took
        await asyncio.sleep(0.05)
    raise AssertionError("the device's buffer never filled")


class Relay(unittest.TestCase):
    extra = ()

    def setUp(self):
        Device.thrown = set()
        self.relay = FixtureRelay(FIXTURE, prefix="hub-once-", extra=self.extra)
        self.relay.start()

    def tearDown(self):
        self.relay.stop()
        self.relay.remove()

    def check_once(self, promised, *reached):
        """Every promised number reached once, each part in order, and the
        parts one after the other. A frame a device threw away by resetting
        may come again: the relay was told it arrived, and it never did."""
        seen = [n for part in reached for n in part]
        read = []
        for n in seen:
            if n in Device.thrown and seen.count(n) == 2 and n not in read:
                continue
            read.append(n)
        dup = sorted({n for n in read if read.count(n) > 1})
        self.assertEqual(dup, [], "delivered twice")
        self.assertEqual(sorted(set(promised) - set(seen)), [], "lost")
        self.assertEqual(read, sorted(read), "out of order")


class HubOnce(Relay):
    def test_stall_then_reset_and_hello_again_repeatedly(self):
        async def run():
            b, a = Member(), Member()
            sender = Sender(await admit(self.relay, a))
            reached = []
            for _ in range(5):
                d = Device(self.relay, b, "phone")
                await stalled_until_full(d, sender, b.id)
                reached.append(d.got + d.reset())
            d = Device(self.relay, b, "phone")
            reached.append(d.read_covering(set(sender.promised()) - {n for p in reached for n in p}))
            self.check_once(sender.promised(), *reached)
            d.close()
            await sender.close()
        asyncio.run(run())

    def test_stall_until_the_relay_cuts_then_read_on(self):
        async def run():
            b, a = Member(), Member()
            sender = Sender(await admit(self.relay, a))
            d = Device(self.relay, b, "phone")
            end = time.monotonic() + 120
            while not d.cut_by_relay():
                self.assertLess(time.monotonic(), end, "never cut")
                await sender.send(b.id, 100)
                await asyncio.sleep(0.1)
            # What reached the kernel before the reset is still read.
            first = d.read_until(10 ** 9, 30)
            d.close()
            d = Device(self.relay, b, "phone")
            second = d.read_covering(set(sender.promised()) - set(first))
            self.check_once(sender.promised(), first, second)
            d.close()
            await sender.close()
        asyncio.run(run())

    def test_held_mail_handed_to_a_device_that_reads_nothing(self):
        async def run():
            b, a = Member(), Member()
            sender = Sender(await admit(self.relay, a))
            await sender.send(b.id, 300)
            self.assertTrue(all(o.get("here") is False for o in sender.answers.values()))
            d = Device(self.relay, b, "phone")
            self.assertEqual(d.welcome["held"], 300)
            # The hand-over fills the device's buffer and stops there.
            before = d.kernel_took()
            end = time.monotonic() + 60
            while True:
                self.assertLess(time.monotonic(), end, "the hand-over never stopped")
                await asyncio.sleep(0.2)
                if d.kernel_took() == before:
                    break
                before = d.kernel_took()
            reached = d.got + d.reset()
            d = Device(self.relay, b, "phone")
            rest = d.read_covering(set(sender.promised()) - set(reached))
            self.check_once(sender.promised(), reached, rest)
            d.close()
            await sender.close()
        asyncio.run(run())

    def test_a_device_replacing_its_socket_gets_the_backlog_first(self):
        async def run():
            b, a = Member(), Member()
            sender = Sender(await admit(self.relay, a))
            old = Device(self.relay, b, "phone")
            await stalled_until_full(old, sender, b.id)
            # The old socket is left as it is: the relay ends it.
            new = Device(self.relay, b, "phone")
            await sender.send(b.id, 20)
            old_reached = old.got + old.reset()
            got = new.read_covering(set(sender.promised()) - set(old_reached))
            self.check_once(sender.promised(), old_reached, got)
            new.close()
            await sender.close()
        asyncio.run(run())

    def test_stall_then_the_relay_stops(self):
        async def run():
            b, a = Member(), Member()
            sender = Sender(await admit(self.relay, a))
            d = Device(self.relay, b, "phone")
            await stalled_until_full(d, sender, b.id)
            await sender.close()
            self.assertEqual(self.relay.stop(), 0)
            first = list(d.read_until(10 ** 9, 30))
            d.close()
            self.relay.start()
            d = Device(self.relay, b, "phone")
            rest = d.read_covering(set(sender.promised()) - set(first))
            self.check_once(sender.promised(), first, rest)
            d.close()
        asyncio.run(run())

    def test_two_devices_one_cut(self):
        async def run():
            b, a = Member(), Member()
            sender = Sender(await admit(self.relay, a))
            laptop = Device(self.relay, b, "laptop", rcvbuf=1 << 20)
            phone = Device(self.relay, b, "phone")
            await stalled_until_full(phone, sender, b.id)
            self.check_once(sender.promised(), laptop.read_until(len(sender.promised())))
            phone_reached = phone.got + phone.reset()
            laptop.close()
            # The device that read everything is owed nothing more.
            laptop = Device(self.relay, b, "laptop")
            self.assertEqual(laptop.welcome["held"], 0)
            phone = Device(self.relay, b, "phone")
            rest = phone.read_covering(set(sender.promised()) - set(phone_reached))
            self.check_once(sender.promised(), phone_reached, rest)
            phone.close()
            laptop.close()
            await sender.close()
        asyncio.run(run())


class HubOnceAtTheCap(Relay):
    """Held mail at its cap: what a cut hands back is held all the same."""
    extra = ("--held-cap", "1048576")

    def test_recalled_mail_is_held_past_the_cap(self):
        async def run():
            b, a, c = Member(), Member(), Member()
            sender = Sender(await admit(self.relay, a))
            d = Device(self.relay, b, "phone")
            await stalled_until_full(d, sender, b.id)
            to_b = sender.next
            # Fill the cap with mail for someone away.
            while not any(o.get("err") == "full" for o in sender.answers.values()):
                await sender.send(c.id, 20)
            promised_b = [n for n in sender.promised() if n < to_b]
            reached = d.got + d.reset()
            d = Device(self.relay, b, "phone")
            rest = d.read_covering(set(promised_b) - set(reached))
            self.check_once(promised_b, reached, rest)
            d.close()
            await sender.close()
        asyncio.run(run())


if __name__ == "__main__":
    FIXTURE = sys.argv.pop(1)
    unittest.main()
