"""The file store over HTTP, spoken to by an outside client.

Runs the relay fixture on a fresh folder and a loopback port, signs requests
with the `cryptography` package and sends them with http.client (and curl for
the routes that need only a token). Usage: files_api_test.py RELAY_FIXTURE
"""

import base64
import hashlib
import http.client
import json
import os
import secrets
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from fixture_relay import FixtureRelay, read_to_close

FIXTURE = None
# Where the relay is reached; the door test points these tests at the
# local-network door instead of loopback.
HOST = "127.0.0.1"
LABEL = b"talvo files v1\n"  # the file-request label, 15 bytes
EMPTY_HASH = hashlib.sha256(b"").hexdigest()
T0 = 1_767_225_600_000 + 12 * 3_600_000  # 2026-01-01 12:00 UTC


class Relay(FixtureRelay):
    """One fixture process over a folder, on a clock the test sets."""

    def __init__(self, folder=None, clock=T0):
        super().__init__(FIXTURE, folder=folder, prefix="files-api-")
        self.clock_file = os.path.join(self.folder, "clock")
        # Many clients at once, all from one loopback address.
        self.extra = ["--clock-file", self.clock_file, "--per-address", "64"]
        self.set_clock(clock)
        self.start()

    def set_clock(self, ms):
        self.now = ms
        self.skew = 0
        with open(self.clock_file + ".tmp", "w") as f:
            f.write(str(ms))
        os.replace(self.clock_file + ".tmp", self.clock_file)

    def sign_time(self):
        """Now, moved on by a millisecond per request, so that two requests
        with equal words are never taken for a replay."""
        self.skew += 1
        return self.now + self.skew

    def stop(self, sig=signal.SIGTERM):
        return super().stop(sig, timeout=20)

    def close(self):
        if self.proc.poll() is None:
            self.stop()
        self.remove()


class Device:
    """A member's key: signs requests the way the apps do."""

    def __init__(self):
        self.key = ec.generate_private_key(ec.SECP256R1())
        self.pub = self.key.public_key().public_bytes(Encoding.X962, PublicFormat.CompressedPoint)
        self.id = hashlib.sha256(self.pub).digest()[:16].hex()

    def sign(self, method, uri, t, body_hash):
        words = LABEL + f"{method}\n{uri}\n{t}\n{body_hash}".encode()
        r, s = decode_dss_signature(self.key.sign(words, ec.ECDSA(hashes.SHA256())))
        return r.to_bytes(32, "big") + s.to_bytes(32, "big")

    def headers(self, method, uri, t, body=b"", body_hash=None):
        h = body_hash or hashlib.sha256(body).hexdigest()
        return {"x-talvo-key": base64.b64encode(self.pub).decode(),
                "x-talvo-sig": base64.b64encode(self.sign(method, uri, t, h)).decode(),
                "x-talvo-time": str(t)}


def new_space():
    return secrets.token_hex(16), secrets.token_hex(32)


def call(relay, method, uri, body=b"", headers=None, token=None, device=None, t=None, conn=None):
    """One request; answers (status, parsed body or raw text, headers)."""
    h = dict(headers or {})
    if token is not None:
        h["authorization"] = "Talvo " + token
    if device is not None:
        h.update(device.headers(method, uri, relay.sign_time() if t is None else t, body))
    own = conn is None
    c = conn or http.client.HTTPConnection(HOST, relay.port, timeout=30)
    try:
        c.request(method, uri, body=body if body or method in ("PUT", "POST") else None, headers=h)
        res = c.getresponse()
        raw = res.read()
        try:
            data = json.loads(raw) if raw else None
        except ValueError:
            data = raw.decode(errors="replace")
        return res.status, data, res
    finally:
        if own:
            c.close()


class RelayCase(unittest.TestCase):
    """One fixture per test class; each test starts in a minute of its own,
    so rate counts never carry over."""

    @classmethod
    def setUpClass(cls):
        cls.relay = Relay()

    @classmethod
    def tearDownClass(cls):
        cls.relay.close()

    def setUp(self):
        self.relay.set_clock(self.relay.now + 60_000)


class FilesApi(RelayCase):

    def make(self, device=None, body=b"", forwarded=None):
        device = device or Device()
        space, token = new_space()
        headers = {"x-forwarded-for": forwarded} if forwarded else None
        status, data, _ = call(self.relay, "PUT", f"/files/{space}", body, headers, token, device)
        self.assertEqual(status, 201, data)
        return space, token, device

    def test_limits_without_a_token(self):
        for method, uri in (("GET", "/files"), ("POST", "/files/"), ("GET", "/files//")):
            status, data, res = call(self.relay, method, uri)
            self.assertEqual((status, data["files"], data["quota"]), (200, 1, 4_000_000_000), uri)
            self.assertEqual(res.getheader("Cache-Control"), "no-store")
            self.assertTrue(res.getheader("Content-Type").startswith("application/json"))
        status, _, _ = call(self.relay, "GET", "/other")
        self.assertEqual(status, 404)

    def test_space_ids_and_tokens(self):
        space, token, device = self.make()
        good = "a" * 64
        cases = [  # (path, authorization, status, err)
            (f"/files/{space.upper()}", "Talvo " + token, 404, "No such space."),
            (f"/files/{space[:31]}", "Talvo " + token, 404, "No such space."),
            (f"/files/{space}0", "Talvo " + token, 404, "No such space."),
            (f"/files/{space}", "talvo " + token, 401, "No token."),
            (f"/files/{space}", "Talvo " + token.upper(), 401, "No token."),
            (f"/files/{space}", "Talvo " + token[:63], 401, "No token."),
            (f"/files/{space}", "", 401, "No token."),
            (f"/files/{space}", "Talvo " + good, 404, "No such space."),
            (f"/files/{space}", "Talvo  " + token + " ", 200, None),
        ]
        for path, auth, want, err in cases:
            status, data, _ = call(self.relay, "GET", path, headers={"authorization": auth} if auth else None)
            self.assertEqual(status, want, (path, auth, data))
            if err:
                self.assertEqual(data, {"err": err})
        status, data, _ = call(self.relay, "GET", f"/files/{space}/nothing", token=token)
        self.assertEqual((status, data), (404, {"err": "No."}))
        # A route that does not take a method says which it takes (RFC 9110
        # 15.5.6); HEAD is answered as GET.
        status, data, res = call(self.relay, "POST", f"/files/{space}/blobs", b"{\"size\": 20}", token=token, device=device)
        self.assertEqual(status, 201, data)
        blob = data["id"]
        cases = [  # (method, path, status, Allow)
            ("PATCH", f"/files/{space}", 405, "GET, HEAD, PUT, DELETE"),
            ("POST", f"/files/{space}", 405, "GET, HEAD, PUT, DELETE"),
            ("HEAD", f"/files/{space}", 200, None),
            ("PUT", f"/files/{space}/log", 405, "GET, HEAD, POST"),
            ("HEAD", f"/files/{space}/log", 200, None),
            ("GET", f"/files/{space}/blobs", 405, "POST"),
            ("POST", f"/files/{space}/blobs/{blob}", 405, "GET, HEAD, PUT, DELETE"),
            ("GET", f"/files/{space}/blobs/{blob}/done", 405, "POST"),
            ("POST", f"/files/{space}/blobs/{blob}/state", 405, "GET, HEAD"),
            ("HEAD", f"/files/{space}/blobs/{blob}/state", 200, None),
            ("DELETE", "/files", 405, "GET, HEAD, POST"),
            ("TRACE", "/files", 405, "GET, HEAD, POST"),
            ("OPTIONS", "/files", 405, "GET, HEAD, POST"),
        ]
        for method, path, want, allow in cases:
            status, data, res = call(self.relay, method, path, token=token)
            self.assertEqual((status, res.getheader("Allow")), (want, allow), (method, path, data))
            if want == 405:
                self.assertEqual(data, {"err": "No."}, (method, path))
        # A wrong token on PUT is refused only after the signature is checked.
        status, data, _ = call(self.relay, "PUT", f"/files/{space}", token=good, device=device)
        self.assertEqual((status, data), (404, {"err": "No such space."}))
        status, data, _ = call(self.relay, "PUT", f"/files/{space}", token=good)
        self.assertEqual((status, data), (401, {"err": "Bad signature."}))

    def test_signature_time_window_and_replay(self):
        space, token, device = self.make()
        now = self.relay.now
        for offset, want in ((-600_000, 200), (600_000, 200), (-600_001, 401), (600_001, 401)):
            status, data, _ = call(self.relay, "POST", f"/files/{space}/log", b"op", token=token,
                                   device=device, t=now + offset)
            self.assertEqual(status, want, (offset, data))
        # The same signed request twice: the second is a replay.
        h = device.headers("POST", f"/files/{space}/log", now, b"again")
        h["authorization"] = "Talvo " + token
        first = call(self.relay, "POST", f"/files/{space}/log", b"again", headers=h)
        second = call(self.relay, "POST", f"/files/{space}/log", b"again", headers=h)
        self.assertEqual((first[0], second[0], second[1]), (200, 401, {"err": "Bad signature."}))
        # A signature by another key, or over other bytes, does not verify.
        h = device.headers("POST", f"/files/{space}/log", now, b"signed")
        h["authorization"] = "Talvo " + token
        self.assertEqual(call(self.relay, "POST", f"/files/{space}/log", b"sent", headers=h)[0], 401)
        h = device.headers("POST", f"/files/{space}/log?after=1", now, b"x")
        h["authorization"] = "Talvo " + token
        self.assertEqual(call(self.relay, "POST", f"/files/{space}/log", b"x", headers=h)[0], 401)

    def test_rate_per_identity_and_minute(self):
        space, token, device = self.make()  # counted: 1
        conn = http.client.HTTPConnection("127.0.0.1", self.relay.port, timeout=30)
        for i in range(599):
            status, data, _ = call(self.relay, "POST", f"/files/{space}/log", b"o%d" % i, token=token,
                                   device=device, conn=conn)
            self.assertEqual(status, 200, (i, data))
        status, data, _ = call(self.relay, "POST", f"/files/{space}/log", b"late", token=token, device=device,
                               conn=conn)
        self.assertEqual((status, data), (429, {"err": "Slow down."}))
        # Another identity is counted apart.
        other = Device()
        self.assertEqual(call(self.relay, "POST", f"/files/{space}/log", b"o", token=token, device=other)[0], 200)
        conn.close()
        self.relay.set_clock((self.relay.now // 60_000 + 1) * 60_000)
        status, data, _ = call(self.relay, "POST", f"/files/{space}/log", b"next", token=token, device=device)
        self.assertEqual((status, data), (200, {"seq": 601}))

    def test_spaces_per_device_and_per_address(self):
        device = Device()
        made = [self.make(device, forwarded="192.0.2.1") for _ in range(20)]
        space, token = new_space()
        status, data, _ = call(self.relay, "PUT", f"/files/{space}", token=token, device=device)
        self.assertEqual((status, data), (403, {"err": "Too many Files spaces made by this device."}))
        # The owner removes one: the device may make another, but this
        # address has made its 20 today.
        gone, gone_token, _ = made[0]
        owner_body = json.dumps({"owner": device.pub.hex()}).encode()
        self.assertEqual(call(self.relay, "PUT", f"/files/{gone}", owner_body, token=gone_token, device=device)[0], 200)
        status, data, _ = call(self.relay, "DELETE", f"/files/{gone}", token=gone_token, device=device)
        self.assertEqual((status, data), (200, {"ok": True}))
        self.assertEqual(call(self.relay, "GET", f"/files/{gone}", token=gone_token)[0], 404)
        status, data, _ = call(self.relay, "PUT", f"/files/{space}", token=token, device=device,
                               headers={"x-forwarded-for": "192.0.2.1, 10.0.0.1"})
        self.assertEqual((status, data), (429, {"err": "Too many Files spaces made from here today."}))
        status, data, _ = call(self.relay, "PUT", f"/files/{space}", token=token, device=device,
                               headers={"x-forwarded-for": " 192.0.2.2 "})
        self.assertEqual(status, 201, data)

    def test_owner_claims_and_removal(self):
        a, b = Device(), Device()
        space, token, _ = self.make(a)
        status, data, _ = call(self.relay, "GET", f"/files/{space}", token=token)
        self.assertEqual(data["owner"], "")
        self.assertEqual(list(data), ["seq", "used", "quota", "maxFile", "files", "owner", "rv", "cas", "parts"])
        # Anyone may not remove a space without an owner.
        status, data, _ = call(self.relay, "DELETE", f"/files/{space}", token=token, device=a)
        self.assertEqual((status, data), (403, {"err": "Only the space's owner can remove it."}))
        # A body naming someone else's key changes nothing; one's own does.
        body = json.dumps({"owner": a.pub.hex()}).encode()
        status, data, _ = call(self.relay, "PUT", f"/files/{space}", body, token=token, device=b)
        self.assertEqual((status, data["owner"]), (200, ""))
        body = json.dumps({"owner": b.pub.hex()}).encode()
        status, data, _ = call(self.relay, "PUT", f"/files/{space}", body, token=token, device=b)
        self.assertEqual((status, data["owner"]), (200, b.pub.hex()))
        body = json.dumps({"owner": a.pub.hex()}).encode()
        status, data, _ = call(self.relay, "PUT", f"/files/{space}", body, token=token, device=a)
        self.assertEqual(data["owner"], b.pub.hex())
        self.assertEqual(call(self.relay, "DELETE", f"/files/{space}", token=token, device=a)[0], 403)
        self.assertEqual(call(self.relay, "DELETE", f"/files/{space}", token=token, device=b)[0], 200)
        self.assertFalse(os.path.exists(os.path.join(self.relay.folder, "files", space)))
        # An open body of more than 65,536 bytes is too big.
        space2, token2 = new_space()
        for size in (65_537, 300_000, 300_000):  # sent at once, unread: the answer still arrives
            status, data, _ = call(self.relay, "PUT", f"/files/{space2}", b" " * size, token=token2, device=a)
            self.assertEqual((status, data), (413, {"err": "Too big."}))

    def test_log_appends_and_pages(self):
        space, token, device = self.make()
        status, data, _ = call(self.relay, "POST", f"/files/{space}/log", b"", token=token, device=device)
        self.assertEqual((status, data), (413, {"err": "An operation is at most 32768 bytes."}))
        status, data, _ = call(self.relay, "POST", f"/files/{space}/log", b"x" * 32_769, token=token, device=device)
        self.assertEqual(status, 413)
        status, data, _ = call(self.relay, "POST", f"/files/{space}/log", b"x" * 32_768, token=token, device=device)
        self.assertEqual((status, data), (200, {"seq": 1}))
        # Compare-and-swap: only a writer who has seen seq 1 may append.
        status, data, _ = call(self.relay, "POST", f"/files/{space}/log?after=0", b"y", token=token, device=device)
        self.assertEqual((status, data), (409, {"err": "The list has moved on. Read it again.", "seq": 1}))
        status, data, _ = call(self.relay, "POST", f"/files/{space}/log?after=1", b"y", token=token, device=device)
        self.assertEqual((status, data), (200, {"seq": 2}))
        conn = http.client.HTTPConnection("127.0.0.1", self.relay.port, timeout=30)
        for i in range(3, 601):
            self.assertEqual(call(self.relay, "POST", f"/files/{space}/log", b"%d" % i, token=token,
                                  device=Device() if i % 100 == 0 else device, conn=conn)[0], 200)
        conn.close()

        def page(after):
            status, data, res = call(self.relay, "GET", f"/files/{space}/log?after={after}", token=token)
            self.assertEqual(status, 200)
            return data

        first = page(0)
        self.assertEqual((len(first["ops"]), first["seq"], first["more"]), (500, 600, True))
        self.assertEqual([op["s"] for op in first["ops"]], list(range(1, 501)))
        line = first["ops"][2]
        self.assertEqual(list(line), ["s", "by", "at", "c", "o"])
        self.assertEqual((line["by"], line["c"], base64.b64decode(line["o"])), (device.id, 1, b"3"))
        rest = page(500)
        self.assertEqual(([op["s"] for op in rest["ops"]], rest["more"]), (list(range(501, 601)), False))
        self.assertEqual(page(600), {"ops": [], "seq": 600, "more": False})
        for after in ("-5", "abc", ""):
            self.assertEqual(page(after)["ops"][0]["s"], 1)
        mid = page(299)
        self.assertEqual(mid["ops"][0]["s"], 300)
        # The 1 MiB page cap: a long first line is sent whole, then the page stops.
        status, data, _ = call(self.relay, "GET", f"/files/{space}/log", token=token)
        self.assertEqual(base64.b64decode(data["ops"][0]["o"]), b"x" * 32_768)

    def test_cas_race_from_threads(self):
        space, token, _ = self.make()
        wins, errors = [], []
        target = 150

        def writer(n):
            device = Device()
            conn = http.client.HTTPConnection("127.0.0.1", self.relay.port, timeout=30)
            seq = 0
            try:
                while True:
                    status, data, _ = call(self.relay, "POST", f"/files/{space}/log?after={seq}",
                                           b"w%d@%d" % (n, seq), token=token, device=device, conn=conn)
                    if status == 200:
                        wins.append((data["seq"], device.id))
                        seq = data["seq"]
                    elif status == 409:
                        seq = data["seq"]
                    else:
                        errors.append((status, data))
                        return
                    if seq >= target:
                        return
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(repr(e))
            finally:
                conn.close()

        threads = [threading.Thread(target=writer, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(errors, [])
        self.assertEqual(sorted(s for s, _ in wins), list(range(1, target + 1)))  # one winner per seq
        ops = []
        after = 0
        while True:
            status, data, _ = call(self.relay, "GET", f"/files/{space}/log?after={after}", token=token)
            ops += data["ops"]
            after = ops[-1]["s"]
            if not data["more"]:
                break
        self.assertEqual([(op["s"], op["by"]) for op in ops], sorted(wins))
        for op in ops:  # each writer wrote at the seq it had seen
            self.assertTrue(base64.b64decode(op["o"]).endswith(b"@%d" % (op["s"] - 1)))

    def test_expect_continue_only_after_the_checks(self):
        space, token, device = self.make()

        def raw(head, body=b""):
            s = socket.create_connection(("127.0.0.1", self.relay.port), timeout=10)
            s.sendall(head)
            first = s.recv(65536)
            if body and first.startswith(b"HTTP/1.1 100"):
                s.sendall(body)
                first += s.recv(65536)
            rest, closed = read_to_close(s, 5)
            if not closed:
                rest += b"<open>"
            s.close()
            return first + rest

        # Refused on its token: no 100 Continue, and the unread body closes the connection.
        out = raw(f"POST /files/{space}/log HTTP/1.1\r\nHost: x\r\nAuthorization: talvo {token}\r\n"
                  "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n".encode())
        self.assertTrue(out.startswith(b"HTTP/1.1 401"), out)
        self.assertNotIn(b"100 Continue", out)
        self.assertFalse(out.endswith(b"<open>"), out)
        # Admitted: 100 Continue, then the answer; the connection stays open.
        uri = f"/files/{space}/log"
        h = device.headers("POST", uri, self.relay.now, b"hello")
        head = (f"POST {uri} HTTP/1.1\r\nHost: x\r\nAuthorization: Talvo {token}\r\nExpect: 100-continue\r\n"
                f"Content-Length: 5\r\n" + "".join(f"{k}: {v}\r\n" for k, v in h.items()) + "\r\n").encode()
        out = raw(head, b"hello")
        self.assertTrue(out.startswith(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200"), out)
        self.assertTrue(out.endswith(b"<open>"), out)
        # A body over the limit announced by its length is refused unread and closed.
        out = raw(f"POST {uri} HTTP/1.1\r\nHost: x\r\nAuthorization: Talvo {token}\r\nExpect: 100-continue\r\n"
                  "Content-Length: 40000\r\n\r\n".encode())
        self.assertTrue(out.startswith(b"HTTP/1.1 413"), out)
        self.assertNotIn(b"100 Continue", out)
        self.assertFalse(out.endswith(b"<open>"), out)

    def test_curl_token_routes(self):
        space, token, device = self.make()
        self.assertEqual(call(self.relay, "POST", f"/files/{space}/log", b"hi", token=token, device=device)[0], 200)
        base = f"http://127.0.0.1:{self.relay.port}/files"

        def curl(url, *extra):
            out = subprocess.run(["curl", "-sS", "--max-time", "20", "-w", "\n%{http_code}", *extra, url],
                                 check=True, capture_output=True, text=True).stdout
            body, code = out.rsplit("\n", 1)
            return int(code), json.loads(body)

        self.assertEqual(curl(base), (200, {"files": 1, "maxFile": 4_000_000_000, "quota": 4_000_000_000}))
        auth = ["-H", f"Authorization: Talvo {token}"]
        code, info = curl(f"{base}/{space}", *auth)
        self.assertEqual((code, info["seq"], info["cas"]), (200, 1, 1))
        code, log = curl(f"{base}/{space}/log", *auth)
        self.assertEqual((code, [op["s"] for op in log["ops"]], log["more"]), (200, [1], False))
        code, err = curl(f"{base}/{space}/log", "-H", f"Authorization: Talvo {'0' * 64}")
        self.assertEqual((code, err), (404, {"err": "No such space."}))


class Persistence(unittest.TestCase):
    def test_sigkill_soon_after_a_change_keeps_the_space(self):
        relay = Relay()
        try:
            a = Device()
            space, token = new_space()
            self.assertEqual(call(relay, "PUT", f"/files/{space}", token=token, device=a)[0], 201)
            for i in range(3):
                self.assertEqual(call(relay, "POST", f"/files/{space}/log", b"%d" % i, token=token, device=a)[0], 200)
            relay.stop(signal.SIGKILL)  # well within the 2 s of the delayed save
            relay.start()
            status, data, _ = call(relay, "GET", f"/files/{space}", token=token)
            self.assertEqual((status, data["seq"]), (200, 3))
            self.assertEqual(call(relay, "POST", f"/files/{space}/log?after=3", b"more", token=token, device=a)[1],
                             {"seq": 4})
            # A clean stop writes what was waiting: here the new owner.
            body = json.dumps({"owner": a.pub.hex()}).encode()
            self.assertEqual(call(relay, "PUT", f"/files/{space}", body, token=token, device=a)[0], 200)
            self.assertEqual(relay.stop(), 0)
            with open(os.path.join(relay.folder, "files", space, "meta.json")) as f:
                meta = json.load(f)
            self.assertEqual((meta["o"], meta["seq"]), (a.pub.hex(), 4))
            relay.start()
            status, data, _ = call(relay, "GET", f"/files/{space}", token=token)
            self.assertEqual((data["owner"], data["seq"]), (a.pub.hex(), 4))
        finally:
            relay.close()

    def test_a_signed_request_is_not_taken_again_after_a_restart(self):
        relay = Relay()
        try:
            a = Device()
            space, token = new_space()
            self.assertEqual(call(relay, "PUT", f"/files/{space}", token=token, device=a)[0], 201)

            def signed(body):
                h = a.headers("POST", f"/files/{space}/log", relay.sign_time(), body)
                h["authorization"] = "Talvo " + token
                return h

            # A clean stop keeps the replay table.
            h = signed(b"once")
            self.assertEqual(call(relay, "POST", f"/files/{space}/log", b"once", headers=h)[:2], (200, {"seq": 1}))
            self.assertEqual(relay.stop(), 0)
            relay.start()
            self.assertEqual(call(relay, "POST", f"/files/{space}/log", b"once", headers=h)[:2],
                             (401, {"err": "Bad signature."}))
            # A crash loses it: what was signed before the next start is refused.
            h = signed(b"twice")
            self.assertEqual(call(relay, "POST", f"/files/{space}/log", b"twice", headers=h)[0], 200)
            relay.stop(signal.SIGKILL)
            relay.set_clock(relay.now + 5_000)
            relay.start()
            self.assertEqual(call(relay, "POST", f"/files/{space}/log", b"twice", headers=h)[0], 401)
            status, data, _ = call(relay, "GET", f"/files/{space}", token=token)
            self.assertEqual((status, data["seq"]), (200, 2))
            # Signed afresh, it goes through.
            self.assertEqual(call(relay, "POST", f"/files/{space}/log", b"twice", token=token, device=a)[:2],
                             (200, {"seq": 3}))
        finally:
            relay.close()

    def test_one_key_cannot_fill_the_replay_table(self):
        relay = Relay()
        try:
            flood, other = Device(), Device()
            space, token = new_space()
            self.assertEqual(call(relay, "PUT", f"/files/{space}", token=token, device=flood)[0], 201)
            conn = http.client.HTTPConnection(HOST, relay.port, timeout=30)
            codes = {}
            for i in range(700):
                status = call(relay, "POST", f"/files/{space}/log", b"%d" % i, token=token, device=flood, conn=conn)[0]
                codes[status] = codes.get(status, 0) + 1
            conn.close()
            # 599 appends fit this minute's allowance; the rest are told to slow
            # down, and those past it are refused before they are recorded.
            self.assertEqual(codes, {200: 599, 429: 101})
            self.assertEqual(call(relay, "POST", f"/files/{space}/log", b"o", token=token, device=other)[0], 200)
        finally:
            relay.close()


if __name__ == "__main__":
    FIXTURE = sys.argv.pop(1)
    unittest.main(verbosity=2)
