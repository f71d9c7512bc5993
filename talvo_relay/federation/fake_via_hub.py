"""A via hub for tests, written from the relay-link protocol alone: it greets
with a server hello that names its relay (id and key) and a fresh nonce,
checks the dialling relay's hello and its signature over the dial text,
answers with its own signature over the answer text, then speaks link
frames: it records what it receives, answers forwarded packets (ack by
default) and can send any frame. Scriptable to refuse, stay silent, answer
"busy", sign badly, answer under another id, or pose as the dialler's own hub.
As a bridging hub it links two relays: packets and answers cross between
their links, and one relay that reads nothing holds the other back.

As a program (for the C++ tests):
  fake_via_hub.py [--mode MODE] [--record FILE] [--after JSON]
                  [--as-id ID --as-key B64 --as-nonce HEX] [--answer none]
                  [--standing circle] [--public STATE]
                  [--scheme wss] [--now MS] [--manager HEX] [--manage JSON]
                  [--then JSON] [--port N] [--mover HEX] [--acks N]
                  [--answers JSON]
prints "listening PORT" once it accepts (on --port when given, else on a port
of its own). --scheme wss makes the hub take
the URL the relay dialled as wss://127.0.0.1:PORT/PATH (tests dial it as
plain ws on loopback). --now is the relay's clock for what this hub signs;
--manager is a manager's private scalar in hex; --manage is a JSON list of
management requests to send once a link stands (see manage_request);
--then is a list of frames, as --after, sent after those.
--acks N answers only the first N packets (ack), none after them.
--answers is a JSON list of answers to the packets in the order they come
(frames sent again included): "ack", "none" (no answer) or a nak word; the
packets after the list are acked. Each is recorded ("answered", with the
frame's hex).
--mover is the private scalar in hex of an account that moved its home to
the dialling relay: a packet for it is answered with its record naming
that relay (talvo-relay://ID, signed at the hub's clock), then "moved".
Whois questions are answered by the asked name: "known..." names a fresh
key with its home record, "stray..." the same with another key's record,
"liar..." an id whose key is another, "busy..." {"none", "why": "busy"},
"silent..." nothing; any other name {"none": true}. --record writes one JSON line per
event; --after is a JSON list of frames to send once a link stands (or
"@FILE" naming a file that holds it):
{"text": T}, {"textlen": N} (a JSON string of N characters in all),
{"hex": H} (bytes), {"byteslen": N}, {"deaf": true} (stop reading: pings go
unanswered), {"kind": 5 or 6, "seq": N, "payload": LENGTH, "to": ID, "from": ID}
(a forwarded packet). A text {"t": "mark", "n": N} from the relay is recorded
as the event "mark" (tests send it to see that all before it arrived).
--standing circle takes the dialler on as a circle relay;
--standing grants does so only when its hello carries grants.
--public STATE puts "public": STATE (the hub's verdict on a public share
offer: "public", "waiting", "full") into the answer of acceptance.
"""

import asyncio
import base64
import hashlib
import json
import os
import struct
import sys
import time

import websockets
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

DIAL_LABEL = b"talvo relay dial 1"
ANSWER_LABEL = b"talvo answ v1"
assert len(DIAL_LABEL) == 18 and len(ANSWER_LABEL) == 13


def b64(b):
    return base64.b64encode(b).decode()


def ident(pub):
    return hashlib.sha256(pub).digest()[:16].hex()


def sized(text):
    raw = text.encode()
    n = min(len(raw), 255)
    return bytes([n]) + raw[:n]


def dial_bytes(their_nonce, dialler, answerer, c, stay, url, own_url=""):
    return (DIAL_LABEL + their_nonce + bytes.fromhex(dialler) + bytes.fromhex(answerer) + c
            + bytes([1 if stay else 0]) + sized(url) + sized(own_url))


def answer_bytes(c, dialler, answerer, url):
    return ANSWER_LABEL + c + bytes.fromhex(dialler) + bytes.fromhex(answerer) + sized(url)


class Key:
    def __init__(self, scalar_hex=None):
        if scalar_hex:
            self.private = ec.derive_private_key(int(scalar_hex, 16), ec.SECP256R1())
        else:
            self.private = ec.generate_private_key(ec.SECP256R1())
        self.pub = self.private.public_key().public_bytes(Encoding.X962, PublicFormat.CompressedPoint)
        self.id = ident(self.pub)

    def sign(self, message):
        r, s = decode_dss_signature(self.private.sign(message, ec.ECDSA(hashes.SHA256())))
        return r.to_bytes(32, "big") + s.to_bytes(32, "big")


def verify(pub, message, sig):
    if len(sig) != 64:
        return False
    try:
        key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), pub)
        key.verify(encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big")),
                   message, ec.ECDSA(hashes.SHA256()))
        return True
    except Exception:
        return False


def canonical_json(value):
    """Keys by UTF-16 code units, no white space, standard escapes."""
    if isinstance(value, dict):
        keys = sorted(value, key=lambda k: k.encode("utf-16-be"))
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + canonical_json(value[k]) for k in keys) + "}"
    if isinstance(value, list):
        return "[" + ",".join(canonical_json(v) for v in value) + "]"
    return json.dumps(value, ensure_ascii=False)


HOME_LABEL = b"talvo homes v1"


def home_record(key, addresses, n, t):
    signed = (HOME_LABEL + bytes.fromhex(key.id) + struct.pack(">I", n) + struct.pack(">Q", t)
              + bytes([len(addresses)]) + b"".join(bytes([len(a.encode())]) + a.encode() for a in addresses))
    return {"v": 1, "a": key.id, "k": b64(key.pub), "h": addresses, "n": n, "t": t, "s": b64(key.sign(signed))}


def forward_frame(seq, to, frm, payload, to_relay=None):
    head = bytes([6 if to_relay else 5]) + struct.pack(">I", seq) + bytes.fromhex(to) + bytes.fromhex(frm)
    if to_relay:
        head += bytes.fromhex(to_relay)
    return head + payload


# Guest room frames (kinds 40 to 42): what a hub sends for its members to the
# relay that is home to their rooms, and what comes back.

def guest_said(said):
    """0 and JSON text for a dict, 1 and the bytes for a binary frame."""
    if isinstance(said, (bytes, bytearray)):
        return b"\x01" + bytes(said)
    return b"\x00" + json.dumps(said).encode()


def guest_frame(channel, account, device, said):
    """A guest room frame (kind 40) for a member of this hub on one channel."""
    d = device.encode()
    return bytes([40]) + struct.pack(">I", channel) + bytes.fromhex(account) + bytes([len(d)]) + d + guest_said(said)


def guest_ended(channel):
    """The guest on the channel is gone (kind 42)."""
    return bytes([42]) + struct.pack(">I", channel)


def guest_back(frame):
    """A frame back to a guest (kind 41) as (channel, dict or bytes), or None."""
    if len(frame) < 6 or frame[0] != 41:
        return None
    channel = struct.unpack(">I", frame[1:5])[0]
    if frame[5] == 0:
        return channel, json.loads(frame[6:].decode())
    if frame[5] == 1:
        return channel, bytes(frame[6:])
    return None


class FakeViaHub:
    """Modes: good, badsig, idmismatch, busy, refuse, silent, self, notrelay.
    With `bridge` set it links two relays to each other (bridged)."""

    def __init__(self, mode="good", as_id=None, as_key=None, as_nonce=None, record=None):
        self.key = Key()
        self.mode = mode
        self.as_id, self.as_key, self.as_nonce = as_id, as_key, as_nonce
        self.record_file = record
        self.events = []
        self.links = []
        self.after = []
        self.dials = 0
        self.port = None
        self.url = None
        # Called with each kind 5 or 6 frame; returns the answer dict, a list
        # of messages to send in order, or None for no answer. Acks by default.
        self.on_packet = lambda frame: {"ack": struct.unpack(">I", frame[1:5])[0]}
        self.linked = asyncio.Event()
        self.server = None
        # Set to "circle" to take the dialler on as a circle relay.
        self.standing = None
        # The verdict on a public share offer, or None for no "public" key.
        self.public = None
        self.scheme = "ws"
        self.now = None
        self.manager = None
        self.manage = []
        self.then = []
        self.manage_request_sent = {}
        self.dialler = None
        # Bridging (see bridged): packets and their answers cross between
        # the links of two relays. The dialler of each live link, by link.
        self.bridge = False
        self.drop_answers = False
        self.diallers = {}

    def note(self, event):
        self.events.append(event)
        if self.record_file:
            with open(self.record_file, "a") as f:
                f.write(json.dumps(event) + "\n")

    async def start(self, port=0):
        self.server = await websockets.serve(self.handler, "127.0.0.1", port, max_size=None, ping_interval=None)
        self.port = self.server.sockets[0].getsockname()[1]
        self.url = "ws://127.0.0.1:%d/hub" % self.port
        return self

    async def stop(self):
        self.server.close()
        await self.server.wait_closed()

    async def handler(self, ws, path=None):
        self.dials += 1
        self.note({"event": "dial"})
        try:
            await self.serve(ws)
        except websockets.ConnectionClosed:
            pass
        finally:
            if ws in self.links:
                self.links.remove(ws)
            self.diallers.pop(ws, None)
            self.note({"event": "closed", "code": ws.close_code, "reason": ws.close_reason})

    async def serve(self, ws):
        url = "%s://127.0.0.1:%d%s" % (self.scheme, self.port, ws.path)
        nonce = os.urandom(32)
        rid, rkey = self.key.id, b64(self.key.pub)
        if self.mode == "self":
            rid, rkey, nonce = self.as_id, self.as_key, bytes.fromhex(self.as_nonce)
        if self.mode == "notrelay":
            rid = Key().id  # a key that is not this id's
        await ws.send(json.dumps({"hello": nonce.hex(), "v": 2, "relay": {"id": rid, "key": rkey}}))
        if self.mode == "silent":
            await ws.wait_closed()
            return
        hello = json.loads(await ws.recv())
        good = self.check(hello, nonce, url)
        self.note({"event": "hello", "good": good, "hello": hello, "path": ws.path})
        if not good:
            await ws.send(json.dumps({"ok": False, "err": "bad hello"}))
            await ws.close(4403, "bad hello")
            return
        c = bytes.fromhex(hello["c"])
        if self.mode == "busy":
            await ws.send(json.dumps({"ok": False, "err": "busy"}))
            await ws.wait_closed()
            return
        if self.mode == "refuse":
            await ws.send(json.dumps({"ok": False}))
            await ws.wait_closed()
            return
        signed = answer_bytes(c, hello["id"], self.key.id, url)
        answer_id = self.key.id
        if self.mode == "badsig":
            signed = answer_bytes(c, hello["id"], self.key.id, url + "x")
        if self.mode == "idmismatch":
            answer_id = Key().id
        answer = {"ok": True, "fed": 1, "id": answer_id, "sig": b64(self.key.sign(signed)), "stay": True}
        if self.standing == "grants":
            if hello.get("grants"):
                answer["standing"] = "circle"
        elif self.standing:
            answer["standing"] = self.standing
        if self.public:
            answer["public"] = self.public
        await ws.send(json.dumps(answer))
        self.links.append(ws)
        self.dialler = hello["id"]
        self.diallers[ws] = hello["id"]
        self.linked.set()
        for frame in self.after:
            await self.send_scripted(ws, frame)
        for plan in self.manage:
            frame = self.manage_request(plan)
            self.manage_request_sent[plan.get("q")] = frame["m"]
            await ws.send(json.dumps(frame))
        for frame in self.then:
            await self.send_scripted(ws, frame)
        async for message in ws:
            if self.bridge and await self.bridged(ws, message):
                continue
            if isinstance(message, bytes):
                self.note({"event": "binary", "hex": message.hex()})
                if message and message[0] in (5, 6):
                    reply = self.on_packet(message)
                    for r in reply if isinstance(reply, list) else [] if reply is None else [reply]:
                        await ws.send(json.dumps(r))
            else:
                j = json.loads(message)
                if isinstance(j, dict) and j.get("t") == "mark":
                    # A test's mark: everything the relay wrote before it has arrived.
                    self.note({"event": "mark", "n": j.get("n")})
                    continue
                self.note({"event": "text", "json": j})
                if isinstance(j, dict) and j.get("t") == "manage-back":
                    self.note(self.check_manage_back(j))
                if isinstance(j, dict) and j.get("fed") == "whois" and isinstance(j.get("name"), str):
                    reply = self.whois_answer(j)
                    if reply is not None:
                        await ws.send(json.dumps(reply))

    async def bridged(self, ws, message):
        """Bridging: a forwarded packet (kind 5 or 6) goes across to the
        newest link of the other relay, unchanged, and an answer ("ack" or
        "nak") back the same way; each is recorded ("bridged", "answer").
        True when the message was one of those. Sends are awaited, as a
        hub's bounded buffers make it: while the other relay reads nothing,
        this link is not read either and its relay is held back.
        drop_answers loses answers on the way, as a link lost with them:
        True all of them, or a link those headed for it."""
        if isinstance(message, bytes):
            if not message or message[0] not in (5, 6) or len(message) < 37:
                return False
            self.note({"event": "bridged", "by": self.diallers.get(ws), "seq": struct.unpack(">I", message[1:5])[0],
                       "to": message[5:21].hex(), "from": message[21:37].hex(), "size": len(message)})
            await self.across(ws, message)
            return True
        j = json.loads(message)
        if not isinstance(j, dict) or ("ack" not in j and "nak" not in j):
            return False
        await self.across(ws, message, j)
        return True

    async def across(self, ws, message, answer=None):
        """Sends to the newest link of a relay other than ws's, waiting for
        one while there is none; a message for a link that closes is lost."""
        mine = self.diallers.get(ws)
        while True:
            others = [w for w in self.links if self.diallers.get(w) != mine]
            if others:
                break
            if ws.closed:
                return
            await asyncio.sleep(0.01)
        target = others[-1]
        if answer is not None:
            dropped = self.drop_answers is True or self.drop_answers is target
            self.note({"event": "answer", "by": mine, "json": answer, "dropped": dropped})
            if dropped:
                return
        try:
            await target.send(message)
        except websockets.ConnectionClosed:
            self.note({"event": "lost", "by": mine})

    def link_of(self, dialler):
        """The newest live link that relay dialled, or None."""
        mine = [w for w in self.links if self.diallers.get(w) == dialler]
        return mine[-1] if mine else None

    async def linked_by(self, dialler, ceiling=60):
        """Waits until the relay has a live link here; that link."""
        end = time.monotonic() + ceiling
        while self.link_of(dialler) is None:
            if time.monotonic() > end:
                raise AssertionError("relay %s did not link within %ss" % (dialler, ceiling))
            await asyncio.sleep(0.02)
        return self.link_of(dialler)

    async def send_scripted(self, ws, frame):
        if "text" in frame:
            await ws.send(frame["text"])
        elif "textlen" in frame:
            await ws.send(json.dumps("x" * (frame["textlen"] - 2)))
        elif "kind" in frame:
            to, frm = frame.get("to", "11" * 16), frame.get("from", "22" * 16)
            relay = "33" * 16 if frame["kind"] == 6 else None
            await ws.send(forward_frame(frame["seq"], to, frm, bytes(frame["payload"]), relay))
        elif "byteslen" in frame:
            await ws.send(bytes([0x99]) * frame["byteslen"])
        elif "hex" in frame:
            await ws.send(bytes.fromhex(frame["hex"]))
        elif frame.get("deaf"):
            ws.transport.pause_reading()

    def moved_here(self, mover, frame):
        """A packet for the mover: its record, now naming the dialling relay,
        then "moved"; any other packet is acked."""
        seq = struct.unpack(">I", frame[1:5])[0]
        if frame[5:21].hex() != mover.id:
            return {"ack": seq}
        rec = home_record(mover, ["talvo-relay://" + self.dialler], 2, self.clock())
        return [{"fed": "home", "rec": rec}, {"nak": seq, "err": "moved"}]

    def clock(self):
        return self.now if self.now is not None else int(time.time() * 1000)

    def manage_request(self, plan):
        """{"t": "manage", "q", "m"}: m is plan["raw"] when given; otherwise a
        request for this hub's dialler (or plan["relay"]) signed by the
        manager (plan["signer"]: "other" for a fresh key), with "at" the
        clock plus plan["at"], then plan["set"] laid over the signed fields,
        plan["drop"] removed, and "sig" as plan["sig"]: "good", "bad" (over
        other bytes), "none" or a given text."""
        if "raw" in plan:
            return {"t": "manage", "q": plan.get("q"), "m": plan["raw"]}
        signer = Key() if plan.get("signer") == "other" else self.manager
        m = {"op": plan.get("op", "stats"), "relay": plan.get("relay", self.dialler),
             "at": self.clock() + plan.get("at", 0), "n": plan.get("n", os.urandom(16).hex()),
             "key": signer.pub.hex()}
        if "body" in plan:
            m["body"] = plan["body"]
        m.update(plan.get("set", {}))
        for k in plan.get("drop", []):
            m.pop(k, None)
        sig = plan.get("sig", "good")
        if sig == "good":
            m["sig"] = b64(signer.sign(canonical_json(m).encode()))
        elif sig == "bad":
            m["sig"] = b64(signer.sign(canonical_json(m).encode() + b" "))
        elif sig != "none":
            m["sig"] = sig
        return {"t": "manage", "q": plan["q"], "m": m}

    def check_manage_back(self, j):
        """Whether the relay's signature holds over its answer, with the
        request's nonce when that is 32 lowercase hex (else "") and, apart,
        with the raw nonce."""
        plan = next((s for s in self.manage if s.get("q") == j.get("q")), {})
        sent = self.manage_request_sent.get(j.get("q"), {})
        n = sent.get("n") if isinstance(sent, dict) else None
        n = n if isinstance(n, str) else ""
        safe = n if len(n) == 32 and all(c in "0123456789abcdef" for c in n) else ""
        try:
            key = bytes.fromhex(j["rkey"])
            sig = base64.b64decode(j["rsig"], validate=True)
        except Exception:
            return {"event": "manage-back", "q": j.get("q"), "a": j.get("a"), "good": False, "raw": False}

        def holds(nonce):
            text = canonical_json({"a": j.get("a"), "n": nonce, "relay": self.dialler}).encode()
            return verify(key, text, sig)
        return {"event": "manage-back", "q": j.get("q"), "a": j.get("a"), "good": holds(safe),
                "raw": holds(n) if n != safe else None, "relay_key": ident(key) == self.dialler,
                "plan": plan.get("name")}

    def whois_answer(self, j):
        name, q = j["name"], j.get("q")
        if name.startswith("silent"):
            return None
        if name.startswith("busy"):
            return {"fed": "whois", "q": q, "none": True, "why": "busy"}
        if not name.startswith(("known", "stray", "liar")):
            return {"fed": "whois", "q": q, "none": True}
        key, other = Key(), Key()
        home = home_record(other if name.startswith("stray") else key, ["wss://far.example/hub"], 1, self.clock())
        return {"fed": "whois", "q": q, "id": key.id, "key": b64((other if name.startswith("liar") else key).pub),
                "home": home}

    def check(self, hello, nonce, url):
        """The dialler's hello: its key names its id and signs the dial text."""
        try:
            if hello.get("fed") != 1:
                return False
            key = base64.b64decode(hello["key"], validate=True)
            if len(key) != 33 or ident(key) != hello["id"]:
                return False
            c = bytes.fromhex(hello["c"])
            if len(c) != 32 or hello["c"] != c.hex():
                return False
            stay = hello.get("stay") is True
            answerer = self.as_id if self.mode == "self" else self.key.id
            signed = dial_bytes(nonce, hello["id"], answerer, c, stay, url)
            return verify(key, signed, base64.b64decode(hello["sig"], validate=True))
        except Exception:
            return False

    async def send(self, message):
        for ws in list(self.links):
            await ws.send(message if isinstance(message, (bytes, str)) else json.dumps(message))

    async def settled(self, ceiling=60):
        """Pings every link and waits for the pongs: the relay answers a ping
        after everything sent before it, so all of that has been taken."""
        for ws in list(self.links):
            await asyncio.wait_for(await ws.ping(), ceiling)


async def main(argv):
    args = dict(zip(argv[1::2], argv[2::2]))
    hub = FakeViaHub(args.get("--mode", "good"), args.get("--as-id"), args.get("--as-key"),
                     args.get("--as-nonce"), args.get("--record"))
    if "--after" in args:
        after = args["--after"]
        # "@FILE": the list is in a file (scripts too long for a command line).
        if after.startswith("@"):
            with open(after[1:], encoding="utf-8") as f:
                after = f.read()
        hub.after = json.loads(after)
    hub.standing = args.get("--standing")
    hub.public = args.get("--public")
    hub.scheme = args.get("--scheme", "ws")
    if "--now" in args:
        hub.now = int(args["--now"])
    if "--manager" in args:
        hub.manager = Key(args["--manager"])
    if "--manage" in args:
        hub.manage = json.loads(args["--manage"])
    if "--then" in args:
        hub.then = json.loads(args["--then"])
    if args.get("--answer") == "none":
        hub.on_packet = lambda frame: None
    if "--acks" in args:
        # The first N packets are acked, later ones never answered.
        acks = [int(args["--acks"])]

        def first_acked(frame):
            acks[0] -= 1
            return {"ack": struct.unpack(">I", frame[1:5])[0]} if acks[0] >= 0 else None
        hub.on_packet = first_acked
    if "--answers" in args:
        script = json.loads(args["--answers"])

        def scripted(frame):
            seq = struct.unpack(">I", frame[1:5])[0]
            word = script.pop(0) if script else "ack"
            answer = None if word == "none" else {"ack": seq} if word == "ack" else {"nak": seq, "err": word}
            hub.note({"event": "answered", "hex": frame.hex(), "json": answer})
            return answer
        hub.on_packet = scripted
    if "--mover" in args:
        mover = Key(args["--mover"])
        hub.on_packet = lambda frame: hub.moved_here(mover, frame)
    await hub.start(int(args.get("--port", "0")))
    print("listening %d" % hub.port, flush=True)
    await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main(sys.argv))
    except KeyboardInterrupt:
        pass
