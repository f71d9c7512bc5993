"""The HTTP door's framing, byte for byte: requests whose body or head could be
read two ways are refused once and the connection closes, so nothing in them
is ever taken for a second request; forms the HTTP/1.1 grammar allows are
served like their plain spellings. Malformed bodies and Host values are 400,
a body that stops coming 408, and bytes that begin no request 400 at once.
nginx 1.22 answers the chunk sizes, the data of the wrong length, the Host
values with a comma, space or slash, and the TLS hello the same way, and sends
no 100 to HTTP/1.0; it takes bare LF and malformed trailers, and closes on a
stalled body without a word, where this door keeps to the grammar and says
408.
Methods nothing here implements are 501 and known ones a route does not take
405 with Allow; one or two empty lines before a request line are ignored
(RFC 9112 2.2), as nginx ignores them.

Runs the relay fixture on a loopback port and speaks raw sockets.
Usage: http_door_test.py RELAY_FIXTURE
"""

import os
import re
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture_relay import FixtureRelay, read_to_close  # noqa: E402

FIXTURE = None
SPACE = "ab" * 16
TOKEN = "5" * 64
# The fixture gives a body this long for its first bytes (30 s by default).
BODY_MS = 2000
HIDDEN = b"GET /files/" + b"cd" * 16 + b" HTTP/1.1\r\nHost: x\r\n\r\n"


def signature_fields():
    """Signature headers of the right form and time that hold for no body:
    a route that hashes its body reads it before it finds that out."""
    return ("x-talvo-key: AAAA\r\nx-talvo-sig: AAAA\r\nx-talvo-time: %d\r\n" % int(time.time() * 1000)).encode()


def exchange(port, data, within=20):
    """Sends the bytes and reads until the door closes; all that came back,
    and whether it closed (rather than going quiet)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=within)
    try:
        s.sendall(data)
        out = b""
        deadline = time.monotonic() + within
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                return out, True
            except socket.timeout:
                return out, False
            if not chunk:
                return out, True
            out += chunk
        return out, False
    finally:
        s.close()


def statuses(answer):
    """The status codes of every answer in the bytes."""
    codes = []
    for line in answer.split(b"\r\n"):
        if line.startswith(b"HTTP/1.1 ") and len(line) >= 12 and line[9:12].isdigit():
            codes.append(int(line[9:12]))
    return codes


def body_of(answer):
    return answer.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in answer else b""


class HttpDoor(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.relay = FixtureRelay(FIXTURE, prefix="http-door-", extra=["--body-ms", str(BODY_MS)])
        cls.relay.start()

    @classmethod
    def tearDownClass(cls):
        cls.relay.discard()

    def test_refused_and_closed(self):
        post = b"POST /files/" + SPACE.encode() + b"/blobs HTTP/1.1\r\nHost: x\r\n"
        get = b"GET /files/" + SPACE.encode() + b" HTTP/1.1\r\n"
        cases = [
            # A coding that is not chunked alone, without a length: the body
            # (a hidden request) would be read as the next request.
            ("identity", 501, post + b"Transfer-Encoding: identity\r\n\r\n" + HIDDEN),
            ("xchunked", 501, post + b"Transfer-Encoding: xchunked\r\n\r\n" + HIDDEN),
            ("gzip then chunked", 501, post + b"Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + HIDDEN),
            ("chunked not last", 400, post + b"Transfer-Encoding: chunked, identity\r\n\r\n" + HIDDEN),
            ("chunked twice", 400, post + b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
             b"0\r\n\r\n" + HIDDEN),
            ("empty coding", 400, post + b"Transfer-Encoding: \r\n\r\n" + HIDDEN),
            ("length and coding", 400, post + b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
             b"0\r\n\r\n" + HIDDEN),
            ("coding in 1.0", 400, post.replace(b"HTTP/1.1", b"HTTP/1.0") + b"Transfer-Encoding: chunked\r\n\r\n"
             b"0\r\n\r\n" + HIDDEN),
            # A folded line, and one between the request line and the fields.
            ("obs-fold", 400, get + b"Host: x\r\nX-Note: a\r\n b\r\n\r\n" + HIDDEN),
            ("obs-fold with a tab", 400, get + b"Host: x\r\nX-Note: a\r\n\tb\r\n\r\n" + HIDDEN),
            ("space before the fields", 400, get + b" Host: x\r\n\r\n" + HIDDEN),
            ("no Host", 400, get + b"\r\n" + HIDDEN),
            ("two Hosts", 400, get + b"Host: x\r\nHost: y\r\n\r\n" + HIDDEN),
            ("HTTP/2.0", 505, get.replace(b"HTTP/1.1", b"HTTP/2.0") + b"Host: x\r\n\r\n" + HIDDEN),
            # An upgrade needs 1.1.
            ("1.0 upgrade", 400, b"GET /hub HTTP/1.0\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"),
            # Host values that are no host (and port).
            ("Host with a comma list", 400, get + b"Host: a, b\r\n\r\n" + HIDDEN),
            ("Host with a space", 400, get + b"Host: a b\r\n\r\n" + HIDDEN),
            ("Host with a path", 400, get + b"Host: a/b\r\n\r\n" + HIDDEN),
            ("Host with a user", 400, get + b"Host: u@a\r\n\r\n" + HIDDEN),
            ("Host port not a number", 400, get + b"Host: a:8x\r\n\r\n" + HIDDEN),
        ]
        # Bodies that break the chunked grammar, on a route that reads its
        # body (opening a space).
        put = (b"PUT /files/" + SPACE.encode() + b" HTTP/1.1\r\nHost: x\r\nAuthorization: Talvo " + TOKEN.encode() +
               b"\r\n" + signature_fields() + b"Transfer-Encoding: chunked\r\n\r\n")
        for name, body in [
            ("size -5", b"-5\r\nhello\r\n0\r\n\r\n"),
            ("size 0x5", b"0x5\r\nhello\r\n0\r\n\r\n"),
            ("size +5", b"+5\r\nhello\r\n0\r\n\r\n"),
            ("size 2^64", b"10000000000000000\r\nhello\r\n0\r\n\r\n"),
            ("data longer than its size", b"5\r\nhello!!\r\n0\r\n\r\n"),
            ("data shorter than its size", b"5\r\nhel\r\n0\r\n\r\n"),
            ("bare LF after the size", b"5\nhello\r\n0\r\n\r\n"),
            ("bare LF after the data", b"5\r\nhello\n0\r\n\r\n"),
            ("trailer line without a colon", b"5\r\nhello\r\n0\r\nX-Note\r\n\r\n"),
            ("Content-Length as a trailer", b"5\r\nhello\r\n0\r\nContent-Length: 5\r\n\r\n"),
            ("Transfer-Encoding as a trailer", b"5\r\nhello\r\n0\r\nTransfer-Encoding: chunked\r\n\r\n"),
        ]:
            cases.append(("chunked " + name, 400, put + body + HIDDEN))
        # Bytes that begin no request: a TLS ClientHello's first bytes.
        cases.append(("TLS hello", 400, bytes.fromhex("1603010200010001fc0303") + os.urandom(32)))
        for name, status, data in cases:
            with self.subTest(name):
                answer, closed = exchange(self.relay.port, data)
                self.assertEqual(statuses(answer), [status], answer[:300])
                self.assertTrue(closed, "the connection stayed open")

    def test_answered_at_once(self):
        # Bytes that cannot begin a request are not waited on for a head.
        start = time.monotonic()
        answer, closed = exchange(self.relay.port, bytes.fromhex("16030100a5010000a10303") + os.urandom(32), within=10)
        took = time.monotonic() - start
        self.assertEqual(statuses(answer), [400], answer[:300])
        self.assertTrue(closed)
        self.assertLess(took, 9, "answered only when the head's time ran out")

    def test_stalled_body_is_408(self):
        put = (b"PUT /files/" + SPACE.encode() + b" HTTP/1.1\r\nHost: x\r\nAuthorization: Talvo " + TOKEN.encode() +
               b"\r\n" + signature_fields())
        for name, data in [("with a length", put + b"Content-Length: 10\r\n\r\n{\"a\""),
                           ("chunked", put + b"Transfer-Encoding: chunked\r\n\r\n5\r\nhel"),
                           ("chunked, bare LF at the end", put + b"Transfer-Encoding: chunked\r\n\r\n0\n\n")]:
            with self.subTest(name):
                answer, closed = exchange(self.relay.port, data, within=BODY_MS / 1000 + 20)
                self.assertEqual(statuses(answer), [408], answer[:300])
                self.assertTrue(closed, "the connection stayed open")

    def test_no_continue_for_http_1_0(self):
        head = (b"PUT /files/" + SPACE.encode() + b" HTTP/1.1\r\nHost: x\r\nAuthorization: Talvo " + TOKEN.encode() +
                b"\r\n" + signature_fields() + b"Expect: 100-continue\r\nContent-Length: 2\r\nConnection: close\r\n\r\n")
        # The file store's own refusal stays: the body carries no signature.
        answer, _ = exchange(self.relay.port, head + b"{}")
        self.assertEqual(statuses(answer), [100, 401], answer[:300])
        answer, _ = exchange(self.relay.port, head.replace(b"HTTP/1.1", b"HTTP/1.0") + b"{}")
        self.assertEqual(answer.count(b" 100 "), 0, answer[:300])
        self.assertEqual(statuses(answer), [401], answer[:300])
        self.assertIn(b'{"err":"Bad signature."}', answer)

    def test_forms_served_as_their_plain_spelling(self):
        def one(request):
            answer, _ = exchange(self.relay.port, request + b"Connection: close\r\n\r\n")
            codes = statuses(answer)
            self.assertEqual(len(codes), 1, answer[:300])
            return codes[0], body_of(answer)

        plain = one(b"GET /files/" + SPACE.encode() + b" HTTP/1.1\r\nHost: x\r\n")
        self.assertNotEqual(plain, (404, b"Not found.\n"))  # the file store's own answer
        forms = {
            "absolute-form": b"GET http://x/files/" + SPACE.encode() + b" HTTP/1.1\r\nHost: x\r\n",
            "absolute-form, other host": b"GET HTTP://elsewhere:80/files/" + SPACE.encode() +
                                         b" HTTP/1.1\r\nHost: x\r\n",
            "HTTP/1.2": b"GET /files/" + SPACE.encode() + b" HTTP/1.2\r\nHost: x\r\n",
            "Host with a port": b"GET /files/" + SPACE.encode() + b" HTTP/1.1\r\nHost: x.example-1_~:8080\r\n",
            "Host as an IPv6 literal": b"GET /files/" + SPACE.encode() + b" HTTP/1.1\r\nHost: [::1]:80\r\n",
        }
        for name, request in forms.items():
            with self.subTest(name):
                self.assertEqual(one(request), plain)

    def test_methods(self):
        # Methods nothing here implements are 501 (CONNECT among them: this
        # is no proxy, and a 2xx would open a tunnel); methods are case-
        # sensitive, so "get" is one of them. A known method a route does not
        # take is 405 with the methods it does (files_api_test has the routes).
        cases = [
            ("FOO", b"FOO /files HTTP/1.1\r\nHost: x\r\n\r\n", 501, None),
            ("get", b"get /files HTTP/1.1\r\nHost: x\r\n\r\n", 501, None),
            ("PROPFIND", b"PROPFIND /files HTTP/1.1\r\nHost: x\r\n\r\n", 501, None),
            ("CONNECT", b"CONNECT x:443 HTTP/1.1\r\nHost: x:443\r\n\r\n", 501, None),
            ("TRACE", b"TRACE /files HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 405, b"GET, HEAD, POST"),
        ]
        for name, data, status, allow in cases:
            with self.subTest(name):
                answer, closed = exchange(self.relay.port, data)
                self.assertEqual(statuses(answer), [status], answer[:300])
                self.assertTrue(closed)
                allowed = [line[6:].strip() for line in answer.split(b"\r\n") if line.lower().startswith(b"allow:")]
                self.assertEqual(allowed, [allow] if allow else [], answer[:300])

    def test_empty_lines_before_a_request(self):
        # RFC 9112 2.2: the CRLF or two some clients send after a body are
        # ignored, on a fresh connection and between requests; a third is not.
        get = b"GET /files HTTP/1.1\r\nHost: x\r\n\r\n"
        last = b"GET /files HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        cases = [
            ("one before the first", b"\r\n" + last, [200]),
            ("two before the first", b"\r\n\r\n" + last, [200]),
            ("one between requests", get + b"\r\n" + last, [200, 200]),
            ("two between requests", get + b"\r\n\r\n" + last, [200, 200]),
            ("three", b"\r\n\r\n\r\n" + last, [400]),
        ]
        for name, data, want in cases:
            with self.subTest(name):
                answer, closed = exchange(self.relay.port, data)
                # An answer follows the one before it right after its body.
                self.assertEqual([int(c) for c in re.findall(rb"HTTP/1\.1 (\d{3}) ", answer)], want, answer[:600])
                self.assertTrue(closed)
        # Sent apart, each in its own segment.
        s = socket.create_connection(("127.0.0.1", self.relay.port), timeout=20)
        try:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for part in (b"\r", b"\n", b"\r\n", last):
                s.sendall(part)
            out, _ = read_to_close(s, 20)
        finally:
            s.close()
        self.assertEqual(statuses(out), [200], out[:300])

    def test_hub_handshake_refusals(self):
        # RFC 6455 4.4: another version is refused naming the one spoken;
        # 4.2.1: the key is 16 bytes in base64.
        head = b"GET /hub HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        cases = [
            ("version 8", b"Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", [b"13"]),
            ("key of 8 bytes", b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: MTIzNDU2Nzg=\r\n", []),
            ("key not base64", b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: not*base64\r\n", []),
        ]
        for name, fields, version in cases:
            with self.subTest(name):
                answer, closed = exchange(self.relay.port, head + fields + b"\r\n", within=5)
                self.assertEqual(statuses(answer), [400], answer[:300])
                self.assertTrue(closed)
                said = [line.split(b":", 1)[1].strip() for line in answer.split(b"\r\n")
                        if line.lower().startswith(b"sec-websocket-version:")]
                self.assertEqual(said, version, answer[:300])

    def test_hub_upgrade_in_1_1_still_switches(self):
        answer, _ = exchange(self.relay.port,
                             b"GET /hub HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                             within=3)
        self.assertEqual(statuses(answer)[:1], [101], answer[:300])


if __name__ == "__main__":
    FIXTURE = sys.argv.pop(1)
    unittest.main(verbosity=2)
