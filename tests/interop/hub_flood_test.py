"""One member floods another over real WebSockets: the relay's memory stays
bounded whatever a recipient reads (a direct recipient is given its window
of unacknowledged mail and no more; a room member that falls too far behind
is cut), never by holding its sender back.

Runs the relay fixture (16 MiB pool, 4 MiB per socket) on a loopback port.
Member A sends 64 KiB packets to member B as fast as its socket takes them:
- B reads nothing for a while: the fixture's peak resident memory (VmHWM from
  /proc) grows by less than a bound over a baseline taken in the same run,
  A is answered for every packet, and B, reading then, gets each packet
  answered here;
- B reads at a steady 5 MB/s what A sends at a lower rate: it stays connected
  and gets every packet;
- the same for room packets, with C reading all along: B is cut, A is read
  on, and C gets every packet.
Usage: hub_flood_test.py RELAY_FIXTURE
"""

import asyncio
import json
import os
import struct
import sys
import time
import unittest

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture_relay import FixtureRelay  # noqa: E402
from hub_hello_test import Member, next_json  # noqa: E402
from members import binaries  # noqa: E402

FIXTURE = None
PAYLOAD = 65568 - 21  # the largest direct packet
# Growth of the peak over the baseline: the pool (16 MiB), a frame per
# sender past it, and room for the allocator. Without backpressure the same
# floods grew it by more than 200 MiB.
GROWTH_MIB = 32


def packet(to, payload, seq):
    return bytes([1]) + struct.pack(">I", seq) + bytes.fromhex(to) + payload


def status_mib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024.0
    raise AssertionError("no %s in /proc/%d/status" % (key, pid))


def sanitized(pid):
    """Whether the process runs under AddressSanitizer (its shadow memory
    reserves terabytes): its resident memory is then far above a release
    build's, and only growth is compared."""
    return status_mib(pid, "VmSize") > 1024 * 1024


async def admit(relay, member, **connect):
    ws = await websockets.connect(relay.url, max_size=None, **connect)
    greeting = json.loads(await ws.recv())
    await ws.send(json.dumps(member.hello(greeting, relay.host)))
    welcome = await next_json(ws)
    if welcome.get("ok") is not True:
        raise AssertionError("not admitted: %r" % welcome)
    return ws


class Flood:
    """A sends to B for `seconds` (or `most` packets); its answers are read
    as they come."""

    def __init__(self, wa, b, seconds, most=None, rate=None):
        self.wa, self.b, self.seconds, self.most, self.rate = wa, b, seconds, most, rate
        self.sent = 0
        self.answers = {}

    async def send(self):
        body = b"\x5a" * PAYLOAD
        start = time.monotonic()
        end = start + self.seconds
        while time.monotonic() < end and (self.most is None or self.sent < self.most):
            if self.rate:
                ahead = self.sent * PAYLOAD / self.rate - (time.monotonic() - start)
                if ahead > 0:
                    await asyncio.sleep(ahead)
            try:
                left = max(end - time.monotonic(), 0.01)
                await asyncio.wait_for(self.wa.send(packet(self.b.id, body, self.sent)), left)
            except asyncio.TimeoutError:
                # Held back by the relay: what went out stays counted.
                break
            self.sent += 1

    async def read(self):
        try:
            async for m in self.wa:
                if isinstance(m, str):
                    o = json.loads(m)
                    if "ack" in o or "nak" in o:
                        self.answers[o.get("ack", o.get("nak"))] = o
        except websockets.ConnectionClosed:
            pass

    async def all_answered(self, timeout):
        end = time.monotonic() + timeout
        while len(self.answers) < self.sent and time.monotonic() < end:
            await asyncio.sleep(0.05)


class HubFlood(unittest.TestCase):
    def setUp(self):
        # Under AddressSanitizer freed memory waits in a quarantine (256 MiB
        # by default) and stays resident: without it, resident memory is what
        # the relay keeps, as in a release build.
        asan = os.environ.get("ASAN_OPTIONS")
        os.environ["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "quarantine_size_mb=0"
        try:
            self.relay = FixtureRelay(FIXTURE, prefix="hub-flood-", extra=["--per-address", "64"])
            self.relay.start()
        finally:
            if asan is None:
                del os.environ["ASAN_OPTIONS"]
            else:
                os.environ["ASAN_OPTIONS"] = asan

    def tearDown(self):
        self.relay.stop()
        self.relay.remove()

    def test_a_recipient_that_reads_nothing_costs_its_window_and_its_sender_read_on(self):
        pid = self.relay.proc.pid

        async def go():
            a, b = Member(), Member()
            wa = await admit(self.relay, a)
            # B's client buffers at most one message, then stops reading.
            wb = await admit(self.relay, b, max_queue=1, read_limit=65536)
            # Warm up: the same path with B reading, so the baseline has the
            # buffers a working relay keeps anyway.
            flood = Flood(wa, b, 30, most=64)
            reader = asyncio.ensure_future(flood.read())
            await flood.send()
            for _ in range(64):
                await asyncio.wait_for(wb.recv(), 20)
            await flood.all_answered(20)
            baseline = status_mib(pid, "VmRSS")

            # Then 200 MiB at most, for 8 s at most: the relay may take far
            # less.
            flood.seconds, flood.most = 8, 64 + 3200
            await flood.send()
            # Every packet is answered: given, held, or refused as "full"
            # once B's held mail is, never left waiting for B.
            await flood.all_answered(20)
            peak = status_mib(pid, "VmHWM")
            here = sum(1 for s, o in flood.answers.items() if s >= 64 and o.get("here") is True)
            # B was given its window and no more: reading now, it gets what
            # was answered here.
            got = 0
            b_closed = False
            try:
                while got < here:
                    m = await asyncio.wait_for(wb.recv(), 30)
                    if isinstance(m, bytes):
                        got += 1
            except (websockets.ConnectionClosed, asyncio.TimeoutError):
                b_closed = True
            drain = asyncio.ensure_future(Flood(wb, a, 0).read())
            await wa.close()
            await wb.close()
            reader.cancel()
            drain.cancel()
            return baseline, peak, flood.sent - 64, here, got, b_closed, len(flood.answers) - 64

        baseline, peak, sent, here, got, b_closed, answered = asyncio.run(go())
        print("flood: baseline %.1f MiB, peak %.1f MiB, %d packets sent, %d answered here, %d delivered"
              % (baseline, peak, sent, here, got), file=sys.stderr)
        self.assertLess(peak - baseline, GROWTH_MIB)
        self.assertGreater(here, 0)
        self.assertEqual(answered, sent)
        self.assertFalse(b_closed)
        self.assertEqual(got, here)

    def test_a_member_reading_at_5_mb_per_s_is_not_flooded_off(self):
        rate = 5_000_000
        seconds = 6

        async def go():
            a, b = Member(), Member()
            wa = await admit(self.relay, a)
            wb = await admit(self.relay, b, max_queue=1, read_limit=65536)
            # A sends below B's reading rate: B keeps up and is never cut.
            flood = Flood(wa, b, seconds, rate=rate // 2)
            reader = asyncio.ensure_future(flood.read())
            sender = asyncio.ensure_future(flood.send())
            got = 0
            start = time.monotonic()
            b_closed = False
            # Reads until the sender is done and everything it sent has
            # come; a slow sender on a loaded machine is waited for, not
            # taken for a relay that stopped giving B its packets.
            incoming = None
            try:
                while not sender.done() or got < max(flood.sent, len(flood.answers)):
                    incoming = incoming or asyncio.ensure_future(wb.recv())
                    waits = {incoming} if sender.done() else {incoming, sender}
                    done, _ = await asyncio.wait(waits, timeout=30, return_when=asyncio.FIRST_COMPLETED)
                    if not done:
                        raise asyncio.TimeoutError
                    if incoming not in done:
                        continue
                    m, incoming = incoming.result(), None
                    if isinstance(m, bytes):
                        got += 1
                        ahead = got * len(m) / rate - (time.monotonic() - start)
                        if ahead > 0:
                            await asyncio.sleep(ahead)
            except (websockets.ConnectionClosed, asyncio.TimeoutError):
                b_closed = True
            if incoming:
                incoming.cancel()
            await sender
            await flood.all_answered(20)
            here_seqs = [s for s, o in flood.answers.items() if o.get("here") is True]
            reader.cancel()
            here = len(here_seqs)
            await wa.close()
            await wb.close()
            return flood.sent, here, got, b_closed, time.monotonic() - start

        sent, here, got, b_closed, took = asyncio.run(go())
        print("steady reader: %d sent, %d answered here, %d read in %.1f s" % (sent, here, got, took),
              file=sys.stderr)
        self.assertFalse(b_closed)
        # A send cut short by the 6 s may still have gone out and been
        # answered.
        self.assertIn(here, (sent, sent + 1))
        self.assertEqual(got, here)

    def test_a_room_member_that_reads_nothing_is_cut_and_the_room_sender_read_on(self):
        pid = self.relay.proc.pid
        room, token = os.urandom(16).hex(), os.urandom(32).hex()
        payload = 65568 - 17  # the largest room packet

        async def join(member, **connect):
            ws = await admit(self.relay, member, **connect)
            await ws.send(json.dumps({"join": room, "token": token}))
            while True:
                m = await asyncio.wait_for(ws.recv(), 20)
                if isinstance(m, str) and json.loads(m).get("room") == room:
                    return ws

        async def read_all(ws, n, got):
            while got[0] < n:
                m = await asyncio.wait_for(ws.recv(), 30)
                if isinstance(m, bytes):
                    got[0] += 1

        async def go():
            a, b, c = Member(), Member(), Member()
            wa = await join(a)
            wb = await join(b, max_queue=1, read_limit=65536)
            wc = await join(c)
            body = b"\x5a" * payload
            got_b, got_c = [0], [0]
            for i in range(32):
                await wa.send(bytes([2]) + bytes.fromhex(room) + body)
            await read_all(wb, 32, got_b)
            await read_all(wc, 32, got_c)
            baseline = status_mib(pid, "VmRSS")
            # C reads all along; B reads nothing for 6 s.
            reading_c = asyncio.ensure_future(read_all(wc, 10**9, got_c))
            sent = 32
            end = time.monotonic() + 6
            while time.monotonic() < end and sent < 32 + 3200:
                try:
                    await asyncio.wait_for(wa.send(bytes([2]) + bytes.fromhex(room) + body),
                                           max(end - time.monotonic(), 0.01))
                except asyncio.TimeoutError:
                    break
                sent += 1
            peak = status_mib(pid, "VmHWM")
            # C gets every packet that was sent; B was cut and gets what
            # reached it before.
            reading_b = asyncio.ensure_future(read_all(wb, 10**9, got_b))
            deadline = time.monotonic() + 30
            # A send cut short by the 6 s may still have gone out: then C
            # gets one more.
            while got_c[0] < sent and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            await asyncio.wait([reading_b], timeout=30)
            b_cut = reading_b.done() and isinstance(reading_b.exception(), websockets.ConnectionClosed)
            for task in (reading_b, reading_c):
                task.cancel()
            for ws in (wa, wb, wc):
                await ws.close()
            return baseline, peak, sent, got_b[0], got_c[0], b_cut

        baseline, peak, sent, got_b, got_c, b_cut = asyncio.run(go())
        print("room flood: baseline %.1f MiB, peak %.1f MiB, %d sent, B got %d, C got %d"
              % (baseline, peak, sent, got_b, got_c), file=sys.stderr)
        self.assertLess(peak - baseline, GROWTH_MIB)
        # A send cut short by the 6 s may still have gone out.
        self.assertIn(got_c, (sent, sent + 1))
        self.assertTrue(b_cut)
        self.assertLess(got_b, got_c)

    def test_rejoining_a_room_over_and_over_queues_its_history_once(self):
        pid = self.relay.proc.pid
        room, token = os.urandom(16).hex(), os.urandom(32).hex()
        kept, joins = 5000, 3000  # the most a room keeps; each join asks for all of it

        async def join(member, **connect):
            ws = await admit(self.relay, member, **connect)
            await ws.send(json.dumps({"join": room, "token": token, "after": 0}))
            while True:
                m = await asyncio.wait_for(ws.recv(), 20)
                if isinstance(m, str) and json.loads(m).get("room") == room:
                    return ws

        async def go():
            a, b, n = Member(), Member(), Member()
            wa, wb = await join(a), await join(b)
            for i in range(kept):
                await wa.send(bytes([3]) + bytes.fromhex(room) + b"%05d" % i + b"\x5a" * 1000)
            await binaries(wb, kept)
            baseline = status_mib(pid, "VmRSS")
            # N reads nothing (its client buffers one message) and joins
            # again and again, each time asking for the whole history.
            wn = await join(n, max_queue=1, read_limit=65536)
            for _ in range(joins):
                await wn.send(json.dumps({"join": room, "token": token, "after": 0}))
            # Its next packet reaches B once the relay has read every join.
            await wn.send(bytes([2]) + bytes.fromhex(room) + b"last")
            last = await binaries(wb, 1)
            peak = status_mib(pid, "VmHWM")
            for ws in (wa, wb, wn):
                await ws.close()
            return baseline, peak, last[0]

        baseline, peak, last = asyncio.run(go())
        print("re-joins: baseline %.1f MiB, peak %.1f MiB" % (baseline, peak), file=sys.stderr)
        self.assertTrue(last.endswith(b"last"))
        # Unfixed, the queued copies of the history grew it by some 330 MiB.
        self.assertLess(peak - baseline, GROWTH_MIB)
        if not sanitized(self.relay.proc.pid):
            self.assertLess(peak, 128)


if __name__ == "__main__":
    FIXTURE = sys.argv.pop(1)
    unittest.main(verbosity=2)
