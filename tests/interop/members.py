"""Members of the fixture's hub for the end-to-end tests, speaking through
the `websockets` package: admission with a signed hello, direct packets, and
what a connection hears within a time."""

import asyncio
import json
import signal
import socket
import struct
import time

import websockets

from hub_hello_test import next_json


async def admit_welcomed(relay, member, connect=None, **extra):
    """An admitted connection and its welcome. `connect` goes to
    websockets.connect, `extra` into the hello."""
    ws = await websockets.connect(relay.url, max_size=None, **(connect or {}))
    greeting = json.loads(await ws.recv())
    await ws.send(json.dumps(member.hello(greeting, relay.host, **extra)))
    welcome = await next_json(ws)
    if welcome.get("ok") is not True:
        raise AssertionError("not admitted: %r" % welcome)
    return ws, welcome


async def admit(relay, member, **extra):
    """An admitted connection."""
    ws, _ = await admit_welcomed(relay, member, **extra)
    return ws


def packet(to, payload, seq, kind=1):
    """A direct packet: kind, sequence number, recipient id, payload."""
    return bytes([kind]) + struct.pack(">I", seq) + bytes.fromhex(to) + payload


async def send_until_killed(relay, ws, frame, rate, step, kill_after, read):
    """Sends frame(0), frame(1), ... on `ws` at `rate` a second, in ticks of
    `step` seconds, with the coroutine `read()` running beside it; kills the
    relay with SIGKILL after `kill_after` seconds. How many went out, once
    both ended."""
    async def send():
        n = 0
        start = time.monotonic()
        try:
            while True:
                due = int((time.monotonic() - start) * rate) + 1
                while n < due:
                    await ws.send(frame(n))
                    n += 1
                await asyncio.sleep(step)
        except websockets.ConnectionClosed:
            return n

    reader = asyncio.ensure_future(read())
    sender = asyncio.ensure_future(send())
    await asyncio.sleep(kill_after)
    relay.stop(signal.SIGKILL)
    sent = await asyncio.wait_for(sender, 20)
    await asyncio.wait_for(reader, 20)
    return sent


async def drain(ws):
    """Reads and drops what the connection gives until it ends, so that
    nothing backs up behind a member who only sends."""
    try:
        async for _ in ws:
            pass
    except Exception:  # the end of a cut connection, however the client words it
        pass


async def messages(ws, n, kind):
    """The next n messages of `kind` (bytes or str); the others are passed over."""
    out = []
    while len(out) < n:
        m = await asyncio.wait_for(ws.recv(), 20)
        if isinstance(m, kind):
            out.append(m)
    return out


async def binaries(ws, n):
    return await messages(ws, n, bytes)


async def heard(ws, seconds):
    """Every message that arrives within the time: dicts and bytes."""
    out = []
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return out
        try:
            m = await asyncio.wait_for(ws.recv(), left)
        except asyncio.TimeoutError:
            return out
        out.append(json.loads(m) if isinstance(m, str) else m)


async def texts(ws, seconds):
    """Every JSON text that arrives within the time."""
    return [m for m in await heard(ws, seconds) if not isinstance(m, bytes)]


async def settled(ws, ceiling=60):
    """Pings and waits for the pong: the relay answers a ping after every
    message sent before it on the same connection, so all of those were taken."""
    await asyncio.wait_for(await ws.ping(), ceiling)


async def eventually(predicate, ceiling=60):
    """Waits until predicate() holds, or fails after the ceiling."""
    end = time.monotonic() + ceiling
    while not predicate():
        if time.monotonic() > end:
            raise AssertionError("not reached within %ss" % ceiling)
        await asyncio.sleep(0.02)


def cut(ws):
    """Whether the relay ended the connection under a client that reads
    nothing (the TCP state that leads struct tcp_info is CLOSE)."""
    s = ws.transport.get_extra_info("socket")
    return s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0] == 7
