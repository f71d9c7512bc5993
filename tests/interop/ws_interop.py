"""Our WebSocket roles against Python's websockets library, both ways.

Usage: /usr/bin/python3 ws_interop.py PATH/TO/ws_peer

Server role: ws_peer serve, and websockets clients connect to it.
Client role: a websockets server here, and ws_peer dial connects to it.
Loopback only; every wait is bounded.
"""

import asyncio
import sys

import websockets

PEER = sys.argv[1]
WAIT = 20

SERVER_LIMIT = 1_048_576  # later messages our server role takes
CLIENT_LIMIT = 131_072    # later messages our client role takes
FIRST_LIMIT = 16_384      # the first message, both roles


def text_of(n):
    """A text of exactly n UTF-8 bytes, mostly two-byte characters."""
    return "\u00e9" * (n // 2) + "a" * (n % 2)


def sizes(limit):
    return [0, 1, 125, 126, 127, 65535, 65536, 65537, limit]


async def drive(ws, limit):
    """Runs the common script against one of our WebSockets, which echoes."""
    # The first message is held to the first-message limit.
    await ws.send("x" * FIRST_LIMIT)
    assert await ws.recv() == "x" * FIRST_LIMIT
    for n in sizes(limit):
        t = text_of(n)
        await ws.send(t)
        got = await ws.recv()
        assert got == t, f"text of {n} bytes came back different"
        b = bytes((i * 31) & 0xFF for i in range(n))
        await ws.send(b)
        got = await ws.recv()
        assert got == b, f"binary of {n} bytes came back different"
    # Fragmented messages come back whole.
    await ws.send(["ab", "", "c\u00e9", "d" * 1000])
    assert await ws.recv() == "abc\u00e9" + "d" * 1000
    await ws.send([b"\x00" * 1000, b"\xff" * 70000, b"\x01"])
    assert await ws.recv() == b"\x00" * 1000 + b"\xff" * 70000 + b"\x01"
    # Our pong answers their ping, with its payload.
    waiter = await ws.ping(b"are you there")
    await asyncio.wait_for(waiter, WAIT)
    # Their pongs answer our pings: with pings every 250 ms an unanswered one
    # would close the connection long before this sleep ends.
    await ws.send("ping-interval:250")
    assert await ws.recv() == "ok"
    await asyncio.sleep(1.6)
    await ws.send("still here")
    assert await ws.recv() == "still here"


def masked_frame_head(opcode, length, key):
    head = bytes([0x80 | opcode])
    if length < 126:
        head += bytes([0x80 | length])
    elif length < 65536:
        head += bytes([0x80 | 126]) + length.to_bytes(2, "big")
    else:
        head += bytes([0x80 | 127]) + length.to_bytes(8, "big")
    return head + key


def masked(data, key, offset=0):
    return bytes(b ^ key[(offset + i) % 4] for i, b in enumerate(data))


async def bad_byte_closes_at_once(uri):
    port = port_of(uri)
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        writer.write(b"GET /hub HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), WAIT)
        assert head.startswith(b"HTTP/1.1 101"), head
        key = b"\x01\x02\x03\x04"
        writer.write(masked_frame_head(1, 2, key) + masked(b"hi", key))
        assert await asyncio.wait_for(reader.readexactly(4), WAIT) == b"\x81\x02hi"
        # 960 KiB announced; the first KiB sent, with 0xFF in it.
        first = b"a" * 100 + b"\xff" + b"a" * 923
        writer.write(masked_frame_head(1, 960 * 1024, key) + masked(first, key))
        await writer.drain()
        frame = await asyncio.wait_for(reader.readexactly(4), WAIT)
        assert frame[0] == 0x88 and int.from_bytes(frame[2:4], "big") == 1007, frame
    finally:
        writer.close()


def port_of(uri):
    return int(uri.split(":")[2].split("/")[0])


async def handshake_refusals(port):
    """Requests an RFC 6455 server must refuse: the status, and for another
    version the version it speaks."""
    base = {"Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Version": "13",
            "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}
    cases = [
        ("the key and version taken", {}, b"101", None),
        ("version 8", {"Sec-WebSocket-Version": "8"}, b"400", b"13"),
        ("no version", {"Sec-WebSocket-Version": None}, b"400", b"13"),
        ("a key of 8 bytes", {"Sec-WebSocket-Key": "MTIzNDU2Nzg="}, b"400", None),
        ("a key that is not base64", {"Sec-WebSocket-Key": "not*base64"}, b"400", None),
    ]
    for name, change, status, version in cases:
        fields = dict(base, **change)
        request = "GET /hub HTTP/1.1\r\nHost: 127.0.0.1\r\n" + "".join(
            "%s: %s\r\n" % (k, v) for k, v in fields.items() if v is not None) + "\r\n"
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        try:
            writer.write(request.encode())
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), WAIT)
        finally:
            writer.close()
        lines = head.split(b"\r\n")
        assert lines[0].split(b" ")[1] == status, (name, head)
        said = [line.split(b":", 1)[1].strip() for line in lines[1:] if line.lower().startswith(b"sec-websocket-version:")]
        assert said == ([version] if version else []), (name, head)


async def read_line(proc):
    line = await asyncio.wait_for(proc.stdout.readline(), WAIT)
    return line.decode().rstrip("\n")


async def server_role():
    proc = await asyncio.create_subprocess_exec(PEER, "serve", stdout=asyncio.subprocess.PIPE)
    try:
        first = await read_line(proc)
        assert first.startswith("listening "), first
        uri = f"ws://127.0.0.1:{int(first.split()[1])}/hub"

        # The whole script, then a close from the client with code and reason.
        async with websockets.connect(uri, max_size=None, ping_interval=None) as ws:
            await drive(ws, SERVER_LIMIT)
            await ws.close(4000, "bye from python")
            assert ws.close_code == 4000, ws.close_code
        assert await read_line(proc) == "closed 4000 bye from python"

        # A close that our side starts.
        async with websockets.connect(uri, max_size=None, ping_interval=None) as ws:
            await ws.send("close:4001:see you \u00e9")
            await asyncio.wait_for(ws.wait_closed(), WAIT)
            assert ws.close_code == 4001, ws.close_code
            assert ws.close_reason == "see you \u00e9", ws.close_reason
        assert await read_line(proc) == "closed 4001 see you \u00e9"

        # Messages over the limits, whole or in pieces: one answer, 1009
        # "too big" in a close frame, then the connection closes.
        for name, first, message in [
            ("a first message over 16 KiB", None, "y" * (FIRST_LIMIT + 1)),
            ("a first message over 16 KiB in pieces", None, ["y" * FIRST_LIMIT, "y"]),
            ("a later message over 1 MiB", "hi", b"z" * (SERVER_LIMIT + 1)),
            ("a later message over 1 MiB in pieces", "hi", [b"z" * 65536] * 16 + [b"z"]),
        ]:
            async with websockets.connect(uri, max_size=None, ping_interval=None) as ws:
                if first:
                    await ws.send(first)
                    assert await ws.recv() == first
                try:
                    await ws.send(message)
                    await asyncio.wait_for(ws.recv(), WAIT)
                    raise AssertionError(name + " was taken")
                except websockets.ConnectionClosed:
                    pass
                assert (ws.close_code, ws.close_reason) == (1009, "too big"), (name, ws.close_code, ws.close_reason)
            assert await read_line(proc) == "cut a message longer than this door takes", name

        # Handshakes answered as RFC 6455 4.2.1 and 4.4 have them.
        await handshake_refusals(port_of(uri))

        # A bad byte early in a long text message: closed 1007 while the rest
        # of the message has not been sent.
        await bad_byte_closes_at_once(uri)
    finally:
        proc.terminate()
        await proc.wait()
    print("server role: ok")


async def client_role():
    results = {}
    done = {}

    async def handler(ws, path=None):
        path = ws.path
        try:
            if path.startswith("/script"):
                await drive(ws, CLIENT_LIMIT)
                await ws.close(4002, "bye from the server")
            elif path == "/they-close":
                await ws.send("close:4003:client leaves")
                await asyncio.wait_for(ws.wait_closed(), WAIT)
            elif path == "/too-big":
                await ws.send("first")
                assert await ws.recv() == "first"
                await ws.send(b"q" * (CLIENT_LIMIT + 1))
                await asyncio.wait_for(ws.wait_closed(), WAIT)
            results[path] = (ws.close_code, ws.close_reason)
        except Exception as e:  # reported by the test below
            results[path] = ("error", repr(e))
        finally:
            done[path] = True

    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None, ping_interval=None) as server:
        port = server.sockets[0].getsockname()[1]

        async def dial(path):
            proc = await asyncio.create_subprocess_exec(PEER, "dial", str(port), path, stdout=asyncio.subprocess.PIPE)
            out = await asyncio.wait_for(proc.stdout.read(), WAIT * 3)
            await asyncio.wait_for(proc.wait(), WAIT)
            return out.decode().strip()

        out = await dial("/script?x=1")
        # Our side answers a close with the peer's code and no reason.
        assert results.get("/script?x=1") == (4002, ""), results
        assert out == "closed 4002 bye from the server", out

        out = await dial("/they-close")
        assert results.get("/they-close") == (4003, "client leaves"), results
        assert out == "closed 4003 client leaves", out

        out = await dial("/too-big")
        assert results.get("/too-big") == (1009, "too big"), results
        assert out == "cut a message longer than this door takes", out
    print("client role: ok")


async def main():
    await asyncio.wait_for(server_role(), 90)
    await asyncio.wait_for(client_role(), 90)


asyncio.run(main())
