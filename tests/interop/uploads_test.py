"""Uploads and reads of files over HTTP, spoken to by outside clients.

Runs the relay fixture on a fresh folder and a loopback port; signs with the
`cryptography` package, sends pieces with http.client and raw sockets, reads
with curl. Rosters are made and signed here too.

Usage: uploads_test.py RELAY_FIXTURE [--big-mib N]
The big upload is 64 MiB by default; the bench runs it with 1024.
"""

import base64
import hashlib
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

import files_api_test as api
from files_api_test import Device, Relay, RelayCase, call, new_space

PIECE = 8 * 1024 * 1024
BIG_MIB = 64
ROSTER_LABEL = b"talvo file roster v1|"
ADMIN_LABEL = b"talvo file admin v1|"
N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551


def sign_raw(device, data):
    r, s = decode_dss_signature(device.key.sign(data, ec.ECDSA(hashes.SHA256())))
    return r, s


def grant(owner, admin):
    r, s = sign_raw(owner, ADMIN_LABEL + owner.pub.hex().encode() + b"|" + admin.id.encode())
    return (r.to_bytes(32, "big") + s.to_bytes(32, "big")).hex()


def roster(signer, owner, v, roles=None, a=None, g=None, b=None, twin=False):
    body = {"o": owner.pub.hex(), "v": v, "by": signer.id, "k": signer.pub.hex(),
            "roles": roles if roles is not None else [
                {"id": "admin", "r": 30, "p": ["manageFiles"]},
                {"id": "moderator", "r": 20, "p": ["manageFiles"]},
                {"id": "member", "r": 10, "p": []}],
            "a": a or {}, "g": g or {}}
    if b is not None:
        body["b"] = b
    doc = ROSTER_LABEL + json.dumps(body).encode()
    r, s = sign_raw(signer, doc)
    if twin:
        s = N - s
    return {"r": base64.b64encode(doc).decode(), "s": (r.to_bytes(32, "big") + s.to_bytes(32, "big")).hex()}


class Uploads(RelayCase):
    def call(self, *args, **kw):
        return call(self.relay, *args, **kw)

    def make_space(self, owner=None):
        device = owner or Device()
        space, token = new_space()
        body = json.dumps({"owner": device.pub.hex()}).encode() if owner else b""
        status, data, _ = self.call("PUT", f"/files/{space}", body, token=token, device=device)
        self.assertEqual(status, 201, data)
        return space, token, device

    def make_blob(self, space, token, device, size, pre=False):
        body = json.dumps({"size": size, "pre": True} if pre else {"size": size}).encode()
        status, data, _ = self.call("POST", f"/files/{space}/blobs", body, token=token, device=device)
        self.assertEqual(status, 201, data)
        self.assertEqual(data["have"], 0)
        return data["id"]

    def piece_headers(self, device, uri, data, hashed=True):
        h = {"x-talvo-body-sha256": hashlib.sha256(data).hexdigest()} if hashed else {}
        h.update(device.headers("PUT", uri, self.relay.sign_time(), body=data))
        return h

    def put_piece(self, space, token, device, blob, offset, data, hashed=True, conn=None):
        uri = f"/files/{space}/blobs/{blob}?offset={offset}"
        return self.call("PUT", uri, data, headers=self.piece_headers(device, uri, data, hashed), token=token,
                         conn=conn)

    def raw_piece(self, space, token, device, blob, offset, data, send, expect=False):
        """A piece over a raw socket whose body is sent only up to `send` bytes."""
        uri = f"/files/{space}/blobs/{blob}?offset={offset}"
        h = self.piece_headers(device, uri, data)
        h["authorization"] = "Talvo " + token
        if expect:
            h["expect"] = "100-continue"
        head = (f"PUT {uri} HTTP/1.1\r\nHost: x\r\nContent-Length: {len(data)}\r\n"
                + "".join(f"{k}: {v}\r\n" for k, v in h.items()) + "\r\n").encode()
        s = socket.create_connection((api.HOST, self.relay.port), timeout=30)
        s.sendall(head + data[:send])
        return s

    def part_size(self, space, blob):
        files = self.relay.files if hasattr(self.relay, "files") else os.path.join(self.relay.folder, "files")
        return os.path.getsize(os.path.join(files, space, "blobs", blob + ".part"))

    def state(self, space, token, blob):
        status, data, _ = self.call("GET", f"/files/{space}/blobs/{blob}/state", token=token)
        self.assertEqual(status, 200)
        return data

    def curl(self, *args):
        return subprocess.run(["curl", "-sS", "--max-time", "120", *args], check=True, capture_output=True)

    def test_big_upload_cut_mid_piece_then_resumed(self):
        space, token, device = self.make_space()
        size = BIG_MIB * 1024 * 1024 + 12_345  # a short last piece
        blob = self.make_blob(space, token, device, size)
        whole = hashlib.sha256()
        conn = http.client.HTTPConnection(api.HOST, self.relay.port, timeout=60)

        def piece_at(offset):
            n = min(PIECE, size - offset)
            seed = hashlib.sha256(b"%d" % offset).digest()
            return (seed * (n // 32 + 1))[:n]

        offset = 0
        cut_at = 2 * PIECE
        while offset < size:
            data = piece_at(offset)
            if offset == cut_at:
                # Cut mid-piece: the connection drops after half the bytes.
                s = self.raw_piece(space, token, device, blob, offset, data, len(data) // 2)
                time.sleep(0.2)
                s.close()
                uri = f"/files/{space}/blobs/{blob}?offset={offset}"
                for _ in range(100):
                    # A probe whose hash names other bytes: 409 while the cut
                    # piece is still busy, then refused on its hash.
                    h = self.piece_headers(device, uri, b"y" * 16)
                    status, _, _ = self.call("PUT", uri, b"x" * 16, headers=h, token=token)
                    if status != 409:
                        break
                    time.sleep(0.05)
                self.assertEqual(status, 400)
                self.assertEqual(self.state(space, token, blob), {"have": offset, "size": size, "done": False})
                self.assertEqual(self.part_size(space, blob), offset)  # torn bytes cut off
                # A piece whose bytes don't match its hash is cut off too.
                uri = f"/files/{space}/blobs/{blob}?offset={offset}"
                h = self.piece_headers(device, uri, data)
                bad = bytearray(data)
                bad[-1] ^= 1
                status, err, _ = self.call("PUT", uri, bytes(bad), headers=h, token=token, conn=conn)
                self.assertEqual((status, err), (400, {"err": "The body isn't what its hash said."}))
                self.assertEqual(self.part_size(space, blob), offset)
                cut_at = -1
            status, data_, _ = self.put_piece(space, token, device, blob, offset, data, conn=conn)
            self.assertEqual(status, 200, data_)
            offset += len(data)
            whole.update(data)
            self.assertEqual(data_, {"have": offset})
        conn.close()
        status, data, _ = self.call("POST", f"/files/{space}/blobs/{blob}/done", token=token, device=device)
        self.assertEqual((status, data), (200, {"have": size, "done": True}))
        out = subprocess.run(
            f"curl -sS --max-time 300 -H 'Authorization: Talvo {token}' "
            f"http://{api.HOST}:{self.relay.port}/files/{space}/blobs/{blob} | sha256sum",
            shell=True, check=True, capture_output=True, text=True).stdout.split()[0]
        self.assertEqual(out, whole.hexdigest())

    def test_ranges_with_curl(self):
        space, token, device = self.make_space()
        content = bytes(range(50))
        blob = self.make_blob(space, token, device, 50)
        self.assertEqual(self.put_piece(space, token, device, blob, 0, content)[0], 200)
        url = f"http://{api.HOST}:{self.relay.port}/files/{space}/blobs/{blob}"
        auth = ["-H", f"Authorization: Talvo {token}"]
        # Unfinished: not read yet. HEAD gets the same answer without its body,
        # and the connection goes on.
        status, data, _ = self.call("GET", f"/files/{space}/blobs/{blob}", token=token)
        self.assertEqual((status, data), (409, {"err": "Not all of it is here yet."}))
        conn = http.client.HTTPConnection(api.HOST, self.relay.port, timeout=30)
        status, data, res = call(self.relay, "HEAD", f"/files/{space}/blobs/{blob}", token=token, conn=conn)
        self.assertEqual((status, data, res.getheader("Content-Length")), (409, None, str(len('{"err":"Not all of it is here yet."}'))))
        self.assertEqual(call(self.relay, "GET", f"/files/{space}/blobs/{blob}/state", token=token,
                              conn=conn)[:2], (200, {"have": 50, "size": 50, "done": False}))
        conn.close()
        self.assertEqual(self.call("POST", f"/files/{space}/blobs/{blob}/done", token=token, device=device)[0], 200)

        cases = [  # (range header, status, content-range, bytes)
            (None, 200, None, content),
            ("bytes=0-0", 206, "bytes 0-0/50", content[:1]),
            ("bytes=10-1000", 206, "bytes 10-49/50", content[10:]),
            ("bytes=-100", 206, "bytes 0-49/50", content),
            ("bytes=-5", 206, "bytes 45-49/50", content[45:]),
            ("bytes=49-", 206, "bytes 49-49/50", content[49:]),
            (" bytes=3-4 ", 206, "bytes 3-4/50", content[3:5]),
            ("bytes=-0", 416, "bytes */50", b""),
            ("bytes=50-", 416, "bytes */50", b""),
            ("bytes=5-2", 416, "bytes */50", b""),
            ("bytes=0-1,5-6", 416, "bytes */50", b""),
            ("bytes=-", 416, "bytes */50", b""),
            ("items=0-1", 416, "bytes */50", b""),
            ("bytes=99999999999999999999-", 416, "bytes */50", b""),
        ]
        for rng, want, content_range, body in cases:
            extra = ["-H", f"Range: {rng}"] if rng else []
            out = self.curl("-D", "-", *auth, *extra, url).stdout
            head, _, got = out.partition(b"\r\n\r\n")
            lines = head.decode().split("\r\n")
            self.assertEqual(int(lines[0].split()[1]), want, rng)
            headers = {k.lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
            self.assertEqual(headers.get("content-range"), content_range, rng)
            self.assertEqual(got, body, rng)
            self.assertEqual(int(headers["content-length"]), len(body), rng)
            if want != 416:
                self.assertEqual((headers["accept-ranges"], headers["cache-control"], headers["content-type"]),
                                 ("bytes", "no-store", "application/octet-stream"))
        # A range under an If-Range that does not match (nothing here does: a
        # file carries no validator) is ignored: the whole file, 200.
        for validator in ['"stale"', 'W/"stale"', "Sat, 01 Jan 2000 00:00:00 GMT"]:
            out = self.curl("-D", "-", *auth, "-H", "Range: bytes=10-19", "-H", f"If-Range: {validator}", url).stdout
            head, _, got = out.partition(b"\r\n\r\n")
            self.assertTrue(head.startswith(b"HTTP/1.1 200 "), (validator, head))
            self.assertNotIn(b"content-range", head.lower(), validator)
            self.assertEqual(got, content, validator)
        # A download cut short and resumed with curl -C -: byte for byte.
        with tempfile.TemporaryDirectory() as tmp:
            partial = os.path.join(tmp, "partial")
            with open(partial, "wb") as f:
                f.write(content[:20])
            self.curl(*auth, "-C", "-", "-o", partial, url)
            with open(partial, "rb") as f:
                self.assertEqual(f.read(), content)
        # curl's own --range and HEAD.
        self.assertEqual(self.curl(*auth, "--range", "5-9", url).stdout, content[5:10])
        out = self.curl("-I", *auth, url).stdout.decode()
        self.assertTrue(out.startswith("HTTP/1.1 200"), out)
        self.assertIn("Content-Length: 50", out)
        out = self.curl("-I", *auth, "-H", "Range: bytes=-10", url).stdout.decode()
        self.assertIn("Content-Range: bytes 40-49/50", out)
        self.assertIn("Content-Length: 10", out)
        # Reading over one connection many times: answers end where they should.
        conn = http.client.HTTPConnection(api.HOST, self.relay.port, timeout=30)
        for i in range(5):
            status, _, res = call(self.relay, "GET", f"/files/{space}/blobs/{blob}", token=token,
                                  headers={"Range": f"bytes={i}-{i + 2}"}, conn=conn)
            self.assertEqual(status, 206)
        conn.close()

    def test_two_clients_at_one_offset(self):
        space, token, device = self.make_space()
        blob = self.make_blob(space, token, device, 2 * PIECE)
        data = os.urandom(PIECE)
        first = self.raw_piece(space, token, device, blob, 0, data, PIECE // 2)
        time.sleep(0.3)
        # The second client asks before sending its bytes, as a careful client does.
        second = self.raw_piece(space, token, device, blob, 0, data, 0, expect=True)
        answer = second.recv(4096)
        second.close()
        self.assertTrue(answer.startswith(b"HTTP/1.1 409"), answer)
        self.assertIn(b'{"err":"Send from where it has got to.","have":0}', answer)
        first.sendall(data[PIECE // 2:])
        answer = first.recv(4096)
        first.close()
        self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer)
        self.assertIn(b'{"have":%d}' % PIECE, answer)
        status, err, _ = self.put_piece(space, token, device, blob, 0, data[:16])
        self.assertEqual((status, err), (409, {"err": "Send from where it has got to.", "have": PIECE}))

    def test_making_and_piece_rules(self):
        # A relay of its own: the store's whole budget is at hand.
        relay, self.relay = self.relay, Relay()
        try:
            self.making_and_piece_rules()
        finally:
            self.relay.close()
            self.relay = relay

    def making_and_piece_rules(self):
        space, token, device = self.make_space()
        other = Device()
        make = lambda body, who=device: self.call("POST", f"/files/{space}/blobs", body, token=token, device=who)
        self.assertEqual(make(b'{"size":15}')[:2], (400, {"err": "Too small."}))
        self.assertEqual(make(b'{"size":"20"}')[:2], (400, {"err": "No size."}))
        self.assertEqual(make(b'[]')[:2], (400, {"err": "No size."}))
        self.assertEqual(make(b'{"size":4000000001}')[:2], (413, {"err": "A file may be at most 4000000000 bytes."}))
        self.assertEqual(make(b" " * 1025)[:2], (413, {"err": "Too big."}))
        big = make(b'{"size":4000000000}')
        self.assertEqual(big[0], 201)
        self.assertEqual(make(b'{"size":16}')[:2], (507, {"err": "This space is full."}))
        self.assertEqual(self.call("DELETE", f"/files/{space}/blobs/{big[1]['id']}", token=token,
                                   device=device)[:2], (200, {"ok": True}))
        blob = self.make_blob(space, token, device, 100)
        pre = self.make_blob(space, token, device, 100, pre=True)
        data = os.urandom(40)
        uri = f"/files/{space}/blobs/{blob}?offset=0"
        # Not the uploader, with and without a hash.
        self.assertEqual(self.put_piece(space, token, other, blob, 0, data)[:2], (403, {"err": "Not yours."}))
        self.assertEqual(self.put_piece(space, token, other, blob, 0, data, hashed=False)[:2],
                         (403, {"err": "Not yours."}))
        self.assertEqual(self.put_piece(space, token, device, pre, 0, data, hashed=False)[:2],
                         (403, {"err": "Say the piece's hash first."}))
        # Offsets.
        for off in ("1", "x", ""):
            u = f"/files/{space}/blobs/{blob}?offset={off}"
            status, err, _ = self.call("PUT", u, data, headers=self.piece_headers(device, u, data), token=token)
            self.assertEqual((status, err), (409, {"err": "Send from where it has got to.", "have": 0}), off)
        # Signed over other bytes, no hash header: 401 and cut off.
        h = self.piece_headers(device, uri, b"other bytes", hashed=False)
        self.assertEqual(self.call("PUT", uri, data, headers=h, token=token)[:2], (401, {"err": "Bad signature."}))
        self.assertEqual(self.part_size(space, blob), 0)
        # Declared length that is not the body's.
        h = self.piece_headers(device, uri, data)
        h["x-talvo-body-length"] = "41"
        self.assertEqual(self.call("PUT", uri, data, headers=h, token=token)[:2],
                         (400, {"err": "The body's hash and length don't match the request."}))
        # More than the file was said to be.
        self.assertEqual(self.put_piece(space, token, device, blob, 0, os.urandom(101))[:2],
                         (413, {"err": "More than the file was said to be."}))
        self.assertEqual(self.put_piece(space, token, device, blob, 0, data, hashed=False)[:2], (200, {"have": 40}))
        # Chunked bodies: with a hash header refused, without one taken.
        def chunked(body, hashed):
            u = f"/files/{space}/blobs/{blob}?offset={self.state(space, token, blob)['have']}"
            h = self.piece_headers(device, u, body, hashed)
            h["authorization"] = "Talvo " + token
            c = http.client.HTTPConnection(api.HOST, self.relay.port, timeout=30)
            c.request("PUT", u, body=iter([body[:7], body[7:]]), headers=h, encode_chunked=True)
            r = c.getresponse()
            out = (r.status, json.loads(r.read()))
            c.close()
            return out
        self.assertEqual(chunked(data, True), (400, {"err": "The body's hash and length don't match the request."}))
        self.assertEqual(chunked(data, False), (200, {"have": 80}))
        self.assertEqual(self.call("POST", f"/files/{space}/blobs/{blob}/done", token=token, device=device)[:2],
                         (409, {"err": "Not all of it is here yet."}))
        self.assertEqual(self.put_piece(space, token, device, blob, 80, data[:20])[:2], (200, {"have": 100}))
        self.assertEqual(self.call("POST", f"/files/{space}/blobs/{blob}/done", token=token, device=other)[:2],
                         (403, {"err": "Not yours."}))
        for _ in range(2):
            self.assertEqual(self.call("POST", f"/files/{space}/blobs/{blob}/done", token=token, device=device)[:2],
                             (200, {"have": 100, "done": True}))
        self.assertEqual(self.put_piece(space, token, device, blob, 100, data[:1])[:2],
                         (409, {"err": "Already finished.", "have": 100, "done": True}))
        status, info, _ = self.call("GET", f"/files/{space}", token=token)
        self.assertEqual((info["files"], [p["id"] for p in info["parts"]]), (1, [pre]))
        self.assertEqual(self.call("GET", f"/files/{space}/blobs/{'0' * 32}/state", token=token)[:2],
                         (404, {"err": "No such file."}))
        self.assertEqual(self.call("GET", f"/files/{space}/blobs/{blob}/nothing", token=token)[:2],
                         (404, {"err": "No."}))

    def test_chunked_piece_past_the_limit(self):
        space, token, device = self.make_space()
        blob = self.make_blob(space, token, device, 3 * PIECE)
        u = f"/files/{space}/blobs/{blob}?offset=0"
        h = self.piece_headers(device, u, b"", hashed=False)
        h["authorization"] = "Talvo " + token
        c = http.client.HTTPConnection(api.HOST, self.relay.port, timeout=30)
        block = b"z" * (1 << 20)
        try:
            c.request("PUT", u, body=iter([block] * 9), headers=h, encode_chunked=True)
            r = c.getresponse()
            self.assertEqual((r.status, json.loads(r.read())), (413, {"err": "More than the file was said to be."}))
        except (BrokenPipeError, ConnectionResetError):
            pass  # the relay stopped reading and closed; the state below still shows it
        c.close()
        self.assertEqual(self.state(space, token, blob)["have"], 0)
        self.assertEqual(self.part_size(space, blob), 0)


class Rosters(RelayCase):
    """Removals by others than the uploader, decided by rosters made here."""

    def setUp(self):
        super().setUp()
        self.owner, self.admin, self.mod, self.member = Device(), Device(), Device(), Device()
        self.space, self.token = new_space()
        body = json.dumps({"owner": self.owner.pub.hex()}).encode()
        self.assertEqual(call(self.relay, "PUT", f"/files/{self.space}", body, token=self.token,
                              device=self.owner)[0], 201)

    def upload(self, device):
        status, data, _ = call(self.relay, "POST", f"/files/{self.space}/blobs", b'{"size":16}', token=self.token,
                               device=device)
        self.assertEqual(status, 201, data)
        return data["id"]

    def remove(self, device, blob, roster_doc):
        body = json.dumps({"roster": roster_doc}).encode() if roster_doc is not None else b""
        return call(self.relay, "DELETE", f"/files/{self.space}/blobs/{blob}", body, token=self.token,
                    device=device)[:2]

    def standard(self, signer=None, v=1, **kw):
        a = {self.admin.id: "admin", self.mod.id: "moderator"}
        a.update(kw.pop("a", {}))
        return roster(signer or self.owner, self.owner, v, a=a, g={self.admin.id: grant(self.owner, self.admin)},
                      **kw)

    def test_who_may_remove(self):
        other_mod = Device()
        doc = self.standard(a={other_mod.id: "moderator"})
        cases = [  # (remover, uploader, roster, status, err)
            (self.member, self.mod, None, 403,
             "Only whoever added it, the space's owner, or a moderator can remove it."),
            (self.mod, self.member, doc, 200, None),
            (self.mod, other_mod, doc, 403, "This space's roles don't let you remove that file."),
            (self.mod, self.owner, doc, 403, "This space's roles don't let you remove that file."),
            (self.admin, self.mod, doc, 200, None),
            (self.member, self.member, None, 200, None),  # one's own
            (self.owner, self.mod, None, 200, None),  # the owner's
            (self.mod, self.member, {"r": 5}, 403, "No roster."),
            (self.mod, self.member, {"r": "!!", "s": "00" * 64}, 403, "Not a roster."),
        ]
        for remover, uploader, doc_, want, err in cases:
            blob = self.upload(uploader)
            status, data = self.remove(remover, blob, doc_)
            self.assertEqual(status, want, (remover.id, uploader.id, data))
            if err:
                self.assertEqual(data, {"err": err})
        banned = self.standard(v=2, b=[self.mod.id])
        self.assertEqual(self.remove(self.mod, self.upload(self.member), banned),
                         (403, {"err": "This space's roles don't let you remove that file."}))
        empty_roles = roster(self.owner, self.owner, 3, roles=[], a={self.mod.id: "moderator"})
        self.assertEqual(self.remove(self.mod, self.upload(self.member), empty_roles)[0], 403)

    def test_sixty_four_admins_and_twins(self):
        admins = [Device() for _ in range(65)]
        for count, want in ((65, 403), (64, 200)):
            doc = roster(self.owner, self.owner, 1, a={d.id: "admin" for d in admins[:count]},
                         g={d.id: grant(self.owner, d) for d in admins[:count]})
            status, data = self.remove(admins[0], self.upload(self.member), doc)
            self.assertEqual(status, want, (count, data))
            if want == 403:
                self.assertEqual(data, {"err": "That roster isn't signed by this space's owner or an admin."})
        # Admin without a grant.
        doc = roster(self.owner, self.owner, 1, a={self.admin.id: "admin"})
        self.assertEqual(self.remove(self.admin, self.upload(self.member), doc)[0], 403)
        # One roster, both forms of its signature's s.
        doc = self.standard(v=2)
        r, s = bytes.fromhex(doc["s"][:64]), int(doc["s"][64:], 16)
        twin = {"r": doc["r"], "s": r.hex() + (N - s).to_bytes(32, "big").hex()}
        self.assertEqual(self.remove(self.mod, self.upload(self.member), doc)[0], 200)
        self.assertEqual(self.remove(self.mod, self.upload(self.member), twin)[0], 200)

    def test_versions(self):
        claim = {"v": 5, "h": "ab" * 32, "ad": [self.admin.id]}
        body = json.dumps({"rv": claim}).encode()
        status, info, _ = call(self.relay, "PUT", f"/files/{self.space}", body, token=self.token, device=self.owner)
        self.assertEqual((status, info["rv"]), (200, 5))
        cases = [  # (signer, version, status, err)
            (self.owner, 4, 403, "That roster is older than one this space has seen."),
            (self.admin, 7, 403, "That roster skips ahead of what this space has seen."),
            (self.owner, 5, 403, "This space has seen another roster at that version."),
            (self.owner, 7, 200, None),
            (self.admin, 8, 200, None),
            (self.admin, 8, 200, None),  # the same roster again
        ]
        taken = {}
        for signer, v, want, err in cases:
            doc = taken.get(v) or self.standard(signer=signer, v=v)
            if want == 200:
                taken[v] = doc
            status, data = self.remove(self.mod, self.upload(self.member), doc)
            self.assertEqual(status, want, (v, data))
            if err:
                self.assertEqual(data, {"err": err})
        status, info, _ = call(self.relay, "GET", f"/files/{self.space}", token=self.token)
        self.assertEqual(info["rv"], 8)
        # Claims out of bounds change nothing.
        for bad in ({"v": 2 ** 50 + 1, "h": "cd" * 32, "ad": []},
                    {"v": 9, "h": "cd" * 32, "ad": ["ab" * 16] * 65}):
            body = json.dumps({"rv": bad}).encode()
            status, info, _ = call(self.relay, "PUT", f"/files/{self.space}", body, token=self.token,
                                   device=self.owner)
            self.assertEqual((status, info["rv"]), (200, 8))


if __name__ == "__main__":
    api.FIXTURE = sys.argv.pop(1)
    if "--big-mib" in sys.argv:
        i = sys.argv.index("--big-mib")
        BIG_MIB = int(sys.argv[i + 1])
        del sys.argv[i:i + 2]
    unittest.main(verbosity=2)
