"""Signs move statements and home records with the cryptography package,
building the signed layouts here from scratch, and prints them as JSON cases
with the verdict each should get. The tests read this output.

Usage: /usr/bin/python3 signed_cases.py NOW_MS
"""
import base64
import hashlib
import json
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

MOVE_LABEL = b"talvo moved v1"
HOME_LABEL = b"talvo homes v1"
DAY30 = 2_592_000_000


def key(i):
    return ec.derive_private_key(i, ec.SECP256R1())


def pub(k, compressed=True):
    form = PublicFormat.CompressedPoint if compressed else PublicFormat.UncompressedPoint
    return k.public_key().public_bytes(Encoding.X962, form)


def ident(pub_bytes):
    return hashlib.sha256(pub_bytes).digest()[:16].hex()


def sign(k, msg):
    r, s = decode_dss_signature(k.sign(msg, ec.ECDSA(hashes.SHA256())))
    return r.to_bytes(32, "big") + s.to_bytes(32, "big")


def b64(b):
    return base64.b64encode(b).decode()


# ---- move statements ----

def move_bytes(o, ok, n, nk, t, d):
    return (MOVE_LABEL + bytes.fromhex(o) + ok + bytes.fromhex(n) + nk + t.to_bytes(8, "big")
            + bytes([len(d)]) + d.encode())


def statement(old, new, t, d="", plain_counter=False, so_key=None, sn_key=None, o=None):
    ok, nk = pub(old), pub(new)
    o = o or ident(ok)
    n = ident(nk)
    signed = move_bytes(o, ok, n, nk, t, d)
    so = sign(so_key or old, signed)
    sn = sign(sn_key or new, signed if plain_counter else signed + so)
    value = {"v": 1, "o": o, "ok": b64(ok), "n": n, "nk": b64(nk), "t": t, "d": d,
             "so": b64(so), "sn": b64(sn)}
    return value, signed


def move_cases(now):
    a, b, c = key(0xA11CE), key(0xB0B), key(0xCAFE)
    out = []

    def add(name, value, want, signed=None):
        case = {"case": name, "value": value, "want": want}
        if signed is not None:
            case["signed"] = signed.hex()
        out.append(case)

    good, signed = statement(a, b, now - 1000)
    add("good", good, None, signed)
    with_d, signed_d = statement(a, b, now - 1000, d=ident(pub(c)))
    add("further id", with_d, None, signed_d)
    zero, signed0 = statement(a, b, 0)
    add("time zero", zero, None, signed0)
    add("600 s ahead", statement(a, b, now + 600_000)[0], None)
    add("600 s and 1 ms ahead", statement(a, b, now + 600_001)[0], "future")
    add("far ahead", statement(a, b, 2**53 - 1)[0], "future")
    add("countersigned without so", statement(a, b, now, plain_counter=True)[0], "signature")
    add("so by the new key", statement(a, b, now, so_key=b)[0], "signature")
    add("sn by a third key", statement(a, b, now, sn_key=c)[0], "signature")
    tampered = dict(good, t=good["t"] + 1)
    add("time changed after signing", tampered, "signature")
    add("further id added after signing", dict(good, d=ident(pub(c))), "signature")
    add("old equals new", statement(a, a, now)[0], "shape")
    add("upper-case old id", dict(good, o=good["o"].upper()), "shape")
    add("upper-case new id", dict(good, n=good["n"].upper()), "shape")
    add("time a fraction", dict(good, t=good["t"] + 0.5), "shape")
    add("time a text", dict(good, t=str(good["t"])), "shape")
    add("time negative", dict(good, t=-1), "shape")
    add("time 2^53", dict(good, t=2**53), "shape")
    add("time missing", {k: v for k, v in good.items() if k != "t"}, "shape")
    add("key text of 65 characters", dict(good, ok=good["ok"] + "A" * (65 - len(good["ok"]))), "shape")
    add("signature text of 129 characters", dict(good, so="A" * 129), "shape")
    add("key of 32 bytes", dict(good, ok=b64(pub(a)[:32])), "shape")
    add("key of 34 bytes", dict(good, nk=b64(pub(b) + b"\x00")), "shape")
    add("key not base64", dict(good, ok="!" * 44), "shape")
    add("signature of 63 bytes", dict(good, sn=b64(bytes(63))), "shape")
    add("further id not hex", dict(good, d="x" * 32), "shape")
    add("further id of 31", dict(good, d="a" * 31), "shape")
    add("version 2", dict(good, v=2), "shape")
    add("version missing", {k: v for k, v in good.items() if k != "v"}, "shape")
    add("version true", dict(good, v=True), "shape")
    add("countersignature missing", {k: v for k, v in good.items() if k != "sn"}, "shape")
    add("old id a number", dict(good, o=5), "shape")
    add("not a map", [good], "shape")
    add("correct key under the wrong id", statement(a, b, now, o=ident(pub(c)))[0], "name")
    add("new key of another id", dict(good, nk=b64(pub(c))), "name")
    add("extra key", dict(good, x="kept out"), None)
    add("version 1.0", dict(good, v=1.0), None)
    return out


# ---- home records ----

def home_bytes(a, h, n, t):
    out = HOME_LABEL + bytes.fromhex(a) + (n & 0xFFFFFFFF).to_bytes(4, "big") + (t % 2**64).to_bytes(8, "big")
    out += bytes([len(h)])
    for address in h:
        raw = address.encode()
        out += bytes([len(raw) & 0xFF]) + raw
    return out


def record(k, h, n, t, a=None, signer=None, key_bytes=None):
    kb = key_bytes or pub(k)
    a = a or ident(kb)
    hh = h if isinstance(h, list) and all(isinstance(x, str) for x in h) else []
    nn = n if isinstance(n, int) else 1
    tt = t if isinstance(t, int) else 0
    signed = home_bytes(a, hh, nn, tt)
    s = sign(signer or k, signed)
    return {"v": 1, "a": a, "k": b64(kb), "h": h, "n": n, "t": t, "s": b64(s)}, signed


def home_cases(now):
    a, b = key(0xD00D), key(0xFEED)
    hub = "wss://hub.example"
    out = []

    def add(name, value, want, signed=None):
        case = {"case": name, "value": value, "want": want}
        if signed is not None:
            case["signed"] = signed.hex()
        out.append(case)

    good, signed = record(a, [hub], 7, now - 1000)
    add("good", good, None, signed)
    three = [hub, "http://not-a-hub.example/x",
             "talvo-relay://" + "ab" * 16 + "?via=wss%3A%2F%2FHub.Example%3A443%2Fpath%2F"]
    value3, signed3 = record(a, three, 1, now)
    add("three addresses, one not a hub", value3, None, signed3)
    add("300 s ahead", record(a, [hub], 1, now + 300_000)[0], None)
    add("300 s and 1 ms ahead", record(a, [hub], 1, now + 300_001)[0], "future")
    add("30 days less 1 ms old", record(a, [hub], 1, now - DAY30 + 1)[0], None)
    add("30 days old", record(a, [hub], 1, now - DAY30)[0], "old")
    add("counter 0", record(a, [hub], 0, now)[0], "count")
    add("counter 2^32", record(a, [hub], 2**32, now)[0], "count")
    add("counter 2^32 - 1", record(a, [hub], 2**32 - 1, now)[0], None)
    add("counter 1.0", record(a, [hub], 1.0, now)[0], "count")
    add("counter a text", record(a, [hub], "1", now)[0], "count")
    add("counter missing", {k: v for k, v in good.items() if k != "n"}, "count")
    add("time -1", record(a, [hub], 1, -1)[0], "time")
    add("time 2^53", record(a, [hub], 1, 2**53)[0], "time")
    add("time a fraction", dict(good, t=now + 0.5), "time")
    add("id upper-case", dict(good, a=good["a"].upper()), "shape")
    add("uncompressed key", record(a, [hub], 1, now, key_bytes=pub(a, compressed=False))[0], "shape")
    add("key text of 65 characters", dict(good, k=good["k"] + "A" * (65 - len(good["k"]))), "shape")
    add("signature text of 129 characters", dict(good, s="A" * 129), "shape")
    add("signature of 65 bytes", dict(good, s=b64(bytes(65))), "shape")
    add("addresses not a list", dict(good, h=hub), "shape")
    add("version 2", dict(good, v=2), "shape")
    add("not a map", "record", "shape")
    add("key of another id", dict(good, k=b64(pub(b))), "name")
    add("no addresses", record(a, [], 1, now)[0], "addresses")
    add("four addresses", record(a, [hub] * 4, 1, now)[0], "addresses")
    add("address of 201 characters", record(a, ["wss://" + "h" * 195], 1, now)[0], "addresses")
    add("address of 200 characters", record(a, ["wss://" + "h" * 194], 1, now)[0], None)
    add("address with a space", record(a, ["wss://hub .example"], 1, now)[0], "addresses")
    add("address empty", record(a, [""], 1, now)[0], "addresses")
    add("address a number", dict(good, h=[5]), "addresses")
    add("signed by another key", record(a, [hub], 1, now, signer=b)[0], "signature")
    add("counter raised after signing", dict(good, n=8), "signature")
    add("address changed after signing", dict(good, h=["wss://other.example"]), "signature")
    return out


def main():
    now = int(sys.argv[1])
    json.dump({"moves": move_cases(now), "homes": home_cases(now)}, sys.stdout)


if __name__ == "__main__":
    main()
