"""Anchored rooms and presence over real WebSockets, from outside clients.

Runs the relay fixture on a fresh folder and a loopback port; members speak
to its hub with the `websockets` package, and the room owner signs its
grants with the `cryptography` package: readers and writers of a read-only
room, grant sets sent later, admins-only rooms that refuse and push out,
watchers told of arrivals, away, invisible accounts and departures, and the
directory requests the hub does not serve.
Usage: hub_anchored_presence_test.py RELAY_FIXTURE
"""

import asyncio
import hashlib
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hub_direct_test  # noqa: E402
from hub_direct_test import Relay, admit  # noqa: E402
from hub_hello_test import Member  # noqa: E402
from hub_rooms_test import next_text, quiet, room_frame, room_packet  # noqa: E402
from members import binaries, settled  # noqa: E402

READ_ONLY = b"talvo ro1"
ADMINS_ONLY = b"talvo adm1"
GRANT = b"talvo room grant v1"
GRANTS = b"talvo room grants v1"


def room_name(label, base, owner):
    return hashlib.sha256(label + bytes.fromhex(base) + owner.key).digest()[:16].hex()


def grants(owner, ids):
    return {i: owner.sign(GRANT + owner.key.hex().encode() + b"|" + i.encode()).hex() for i in ids}


def grant_set(owner, version, ids):
    g = grants(owner, ids)
    compact = json.dumps(dict(sorted(g.items())), separators=(",", ":"))
    signed = GRANTS + owner.key.hex().encode() + b"|" + str(version).encode() + b"|" + compact.encode()
    return {"gv": version, "g": g, "gs": owner.sign(signed).hex()}


def ro(owner, base, only=False, **grant_fields):
    out = {"base": base, "owner": owner.key.hex()}
    if only:
        out["only"] = True
    out.update(grant_fields)
    return out


async def join(relay, member, room, token, ro_object, **extra):
    ws, _ = await admit(relay, member)
    await ws.send(json.dumps(dict({"join": room, "token": token, "ro": ro_object}, **extra)))
    return ws, await next_text(ws)


async def texts(ws, seconds=0.5):
    return [json.loads(m) for m in await quiet(ws, seconds) if isinstance(m, str)]


class AnchoredRooms(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.relay = Relay()

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()
        cls.relay.remove()

    def test_readers_get_refused_until_a_grant_set_names_them(self):
        owner, reader, later = Member(), Member(), Member()
        base, token = os.urandom(16).hex(), os.urandom(32).hex()
        room = room_name(READ_ONLY, base, owner)

        async def go():
            wo, jo = await join(self.relay, owner, room, token, ro(owner, base))
            self.assertEqual((jo["ok"], jo["ro"]), (True, "writer"))
            wr, jr = await join(self.relay, reader, room, token, ro(owner, base))
            self.assertEqual((jr["ok"], jr["members"], jr["ro"]), (True, [owner.id], "reader"))

            await wr.send(room_packet(3, room, b"not kept"))
            self.assertEqual(await next_text(wr), {"room": room, "ro": "refused"})
            await wr.send(room_packet(2, room, b"to writers"))
            self.assertEqual(await binaries(wo, 1), [room_frame(room, reader.id, b"to writers")])

            await wo.send(json.dumps(dict({"anchor": room}, **grant_set(owner, 1, [reader.id]))))
            await settled(wo)
            await wr.send(room_packet(3, room, b"kept"))
            self.assertEqual(await binaries(wo, 1), [room_frame(room, reader.id, b"kept")])
            self.assertEqual(await texts(wr), [], "a writer's kept packet is not refused")

            wl, jl = await join(self.relay, later, room, token, ro(owner, base), after=0)
            self.assertEqual(jl["ro"], "reader")
            self.assertEqual(await binaries(wl, 1), [room_frame(room, reader.id, b"kept")])
            for ws in (wo, wr, wl):
                await ws.close()

        asyncio.run(go())

    def test_admins_only_refuses_and_pushes_out(self):
        owner, a, b, outsider = Member(), Member(), Member(), Member()
        base, token = os.urandom(16).hex(), os.urandom(32).hex()
        room = room_name(ADMINS_ONLY, base, owner)

        async def go():
            set1 = grant_set(owner, 1, [a.id, b.id])
            wa, ja = await join(self.relay, a, room, token, ro(owner, base, True, **set1))
            self.assertEqual((ja["ok"], ja["ro"]), (True, "writer"))
            wb, jb = await join(self.relay, b, room, token, ro(owner, base, True))
            self.assertEqual((jb["ok"], jb["members"]), (True, [a.id]))
            self.assertEqual(await next_text(wa), {"room": room, "came": b.id})
            _, refused = await join(self.relay, outsider, room, token, ro(owner, base, True, **set1))
            self.assertEqual(refused, {"room": room, "ok": False, "err": "admins only"})
            # The read-only variant's id with "only" is a bad anchor.
            _, bad = await join(self.relay, outsider, room_name(READ_ONLY, base, owner), token,
                                ro(owner, base, True))
            self.assertEqual(bad["err"], "bad anchor")

            await wa.send(json.dumps(dict({"anchor": room}, **grant_set(owner, 2, [a.id]))))
            self.assertEqual(await next_text(wb), {"room": room, "out": "admins only"})
            self.assertEqual(await next_text(wa), {"room": room, "went": b.id})
            for ws in (wa, wb):
                await ws.close()

        asyncio.run(go())


class Presence(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.relay = Relay()

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()
        cls.relay.remove()

    def test_came_away_went(self):
        a, b = Member(), Member()

        async def go():
            wa, _ = await admit(self.relay, a)
            await wa.send(json.dumps({"watch": [b.id]}))
            self.assertEqual(await next_text(wa), {"here": [], "away": [], "busy": [], "seen": {}})
            b1, _ = await admit(self.relay, b, device="phone")
            b2, _ = await admit(self.relay, b, device="laptop")
            self.assertEqual(await texts(wa), [{"came": b.id}], "two devices come once")

            await b1.send(json.dumps({"away": True}))
            self.assertEqual(await texts(wa, 0.3), [])
            await b2.send(json.dumps({"away": True}))
            away = await next_text(wa)
            self.assertEqual((away["away"], away["is"], list(away)), (b.id, True, ["away", "is", "at"]))

            await b1.close()
            await b2.close()
            self.assertEqual(await next_text(wa), {"went": b.id, "at": away["at"]})
            await wa.send(json.dumps({"watch": [b.id]}))
            self.assertEqual(await next_text(wa), {"here": [], "away": [], "busy": [], "seen": {b.id: away["at"]}})
            await wa.close()

        asyncio.run(go())

    def test_invisible_accounts_show_only_went_and_last_seen(self):
        a, b = Member(), Member()

        async def go():
            wa, _ = await admit(self.relay, a)
            await wa.send(json.dumps({"watch": [b.id]}))
            await next_text(wa)
            b1, _ = await admit(self.relay, b, device="phone")
            self.assertEqual(await next_text(wa), {"came": b.id})
            await b1.send(json.dumps({"mode": "invisible"}))
            went = await next_text(wa)
            self.assertEqual((list(went), went["went"]), (["went", "at"], b.id))

            # Away, a second device, back and gone: none of it shows.
            await b1.send(json.dumps({"away": True}))
            b2, _ = await admit(self.relay, b, device="laptop")
            await b2.send(json.dumps({"away": True}))
            await b2.send(json.dumps({"away": False}))
            await wa.send(json.dumps({"watch": [b.id]}))
            self.assertEqual(await next_text(wa), {"here": [], "away": [], "busy": [], "seen": {b.id: went["at"]}})
            await b1.close()
            await b2.close()
            self.assertEqual(await texts(wa), [])
            await wa.close()

        asyncio.run(go())

    def test_directory_refusals(self):
        async def go():
            ws, _ = await admit(self.relay, Member())
            cases = [("acct-find", "This server keeps no accounts."), ("acct-delete", "This server keeps no accounts."),
                     ("word-drop", "This server keeps no invite words."), ("invites", "This server keeps no invites."),
                     ("whois", "This server keeps no handles."), ("handle", "This server keeps no handles.")]
            for word, text in cases:
                await ws.send(json.dumps({"dir": word}))
                self.assertEqual(await next_text(ws), {"dir": "err", "about": word, "err": text})
            await ws.close()

        asyncio.run(go())


if __name__ == "__main__":
    hub_direct_test.FIXTURE = sys.argv.pop(1)
    unittest.main(verbosity=2)
