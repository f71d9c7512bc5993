"""Directory requests of members, end to end: members speak to the relay
fixture's hub (linked to the fake via hub of talvo_relay/federation) through
the `websockets` and `cryptography` packages and post, read back and ask
about home records. Usage: fed_directory_test.py RELAY_FIXTURE
"""

import asyncio
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "talvo_relay", "federation"))
import fed_links_test  # noqa: E402
from fed_links_test import Fixture, admit, home_record, texts  # noqa: E402
from fake_via_hub import FakeViaHub  # noqa: E402
from hub_hello_test import Member  # noqa: E402


class FedDirectory(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="fed-dir-")
        first = Fixture(self.folder)
        first.start()
        first.stop()
        with open(os.path.join(self.folder, "relay-key.json")) as f:
            self.relay_id = json.load(f)["id"]

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_members_post_read_back_and_ask(self):
        async def go():
            hub = await FakeViaHub().start()
            relay = Fixture(self.folder, hub.url)
            relay.start()
            try:
                await asyncio.wait_for(hub.linked.wait(), 20)
                a, b = Member(), Member()
                now = int(time.time() * 1000)
                rec = home_record(a, ["talvo-relay://" + self.relay_id], 1, now)
                ws = await admit(relay, a)
                for _ in range(8):
                    await ws.send(json.dumps({"dir": "home", "rec": rec}))
                got = await texts(ws, 2)
                self.assertEqual(got, [{"dir": "home", "a": a.id, "ok": True, "n": 1}] * 8)
                await ws.send(json.dumps({"dir": "home?", "a": a.id}))
                self.assertEqual(await texts(ws, 1), [{"dir": "home?", "a": a.id, "rec": rec}])
                # Another account's record: kept, never read back by others.
                await ws.send(json.dumps({"dir": "home", "rec": home_record(b, ["wss://far.example/hub"], 1, now)}))
                await ws.send(json.dumps({"dir": "home?", "a": b.id}))
                self.assertEqual(await texts(ws, 1), [{"dir": "home", "a": b.id, "ok": True, "n": 1},
                                                      {"dir": "home?", "a": b.id, "none": True}])
                ahead = home_record(a, ["talvo-relay://" + self.relay_id], 2, now + 400_000)
                await ws.send(json.dumps({"dir": "home", "rec": ahead}))
                await ws.send(json.dumps({"dir": "home", "rec": "text"}))
                self.assertEqual(await texts(ws, 1), [{"dir": "home", "a": a.id, "ok": False, "err": "bad"},
                                                      {"dir": "home", "ok": False, "err": "bad"}])
                await ws.send(json.dumps({"dir": "whois", "name": "ab", "at": "hub.example"}))
                await ws.send(json.dumps({"dir": "whois", "name": " @Alice ", "at": "hub.example"}))
                self.assertEqual(await texts(ws, 1), [
                    {"dir": "whois", "name": "ab", "at": "hub.example", "none": True},
                    {"dir": "whois", "name": "alice", "at": "hub.example", "none": True, "why": "off"}])
                await ws.close()
            finally:
                relay.stop()
                await hub.stop()
            with open(os.path.join(self.folder, "homes.json")) as f:
                self.assertIn(a.id, f.read())
        asyncio.run(asyncio.wait_for(go(), 120))


if __name__ == "__main__":
    fed_links_test.FIXTURE = sys.argv.pop(1)
    unittest.main()
