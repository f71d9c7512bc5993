#!/usr/bin/python3
"""Makes records.json: circle relay records, a circle manifest and its roster,
signed and encoded by Python's json and cryptography rather than by our own
code, so that the C++ side is pinned to what another implementation computes.

Run with /usr/bin/python3 (python3-cryptography); it rewrites records.json
beside this file. Signatures are randomised, so each run gives new bytes.
"""
import base64
import hashlib
import hmac
import json
import os
import urllib.parse

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

DERIVE = b"talvo kdf1"
GRANT = b"talvo room grant v1"
GRANTS = b"talvo room grants v1"
DAY = 86_400_000


def compact(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def canonical(record):
    return compact({k: v for k, v in record.items() if k != "sig"}).encode("utf-8")


class Key:
    def __init__(self, scalar_hex):
        self.scalar = scalar_hex
        self.private = ec.derive_private_key(int(scalar_hex, 16), ec.SECP256R1())
        self.key = self.private.public_key().public_bytes(
            serialization.Encoding.X962, serialization.PublicFormat.CompressedPoint).hex()
        self.id = hashlib.sha256(bytes.fromhex(self.key)).digest()[:16].hex()

    def sign(self, data):
        r, s = decode_dss_signature(self.private.sign(data, ec.ECDSA(hashes.SHA256())))
        return r.to_bytes(32, "big") + s.to_bytes(32, "big")

    def signed(self, record):
        out = dict(record)
        out["by"] = self.id
        out["key"] = self.key
        out["sig"] = base64.b64encode(self.sign(canonical(out))).decode()
        return out


def derive(key, label):
    return hmac.new(key, DERIVE + label.encode() + b"\x01", hashlib.sha256).digest()


def grant_message(owner_key, account):
    return GRANT + owner_key.encode() + b"|" + account.encode()


def grants_message(owner_key, version, grants):
    return GRANTS + owner_key.encode() + b"|" + str(version).encode() + b"|" + compact(grants).encode()


owner = Key("1f0c3a9e6b2d4c8a7e5f1d3b9a0c2e4f6a8b0d1c3e5f7a9b1d3f5a7c9e1b3d5f")
admin = Key("2a4c6e8f0b1d3f5a7c9e1b3d5f7a9c1e3b5d7f9a1c3e5b7d9f1a3c5e7b9d1f3a")
member = Key("3b5d7f9a1c3e5b7d9f1a3c5e7b9d1f3a2a4c6e8f0b1d3f5a7c9e1b3d5f7a9c1e")
stranger = Key("4c6e8f0b1d3f5a7c9e1b3d5f7a9c1e3b5d7f9a1c3e5b7d9f1a3c5e7b9d1f3a2a")

seed = "9d3c5e7a1b2f4d6c8e0a9b7d5f3e1c2a4b6d8f0e1a3c5b7d9e2f4a6c8b0d1e3f"
room = derive(bytes.fromhex(seed), "circle room")[:16].hex()
room_key = derive(bytes.fromhex(seed), "circle key")
room_hash = hashlib.sha256(room.encode()).hexdigest()

relay = "0123456789abcdef0123456789abcdef"
via = "wss://hub.example.org/hub"
addr = "talvo-relay://" + relay + "?via=" + urllib.parse.quote(via, safe="")
node = "ab" * 32
now = 1_790_000_000_000

grants = {admin.id: owner.sign(grant_message(owner.key, admin.id)).hex()}
gv = 3
gs = owner.sign(grants_message(owner.key, gv, grants)).hex()
manifest = {"o": owner.key, "g": grants, "gv": gv, "gs": gs}
roster = base64.b64encode(compact({"g": grants, "gs": gs, "gv": gv, "o": owner.key}).encode()).decode()

# A roster under a key that is not the circle owner's.
other_grants = {admin.id: stranger.sign(grant_message(stranger.key, admin.id)).hex()}
other_gs = stranger.sign(grants_message(stranger.key, gv, other_grants)).hex()
other_roster = base64.b64encode(
    compact({"g": other_grants, "gs": other_gs, "gv": gv, "o": stranger.key}).encode()).decode()

terms = {"addr": addr, "direct": node, "disk": 5_000_000_000, "up": 300, "down": 900}
offer = member.signed({"t": "relay-offer", "v": 1, "relay": relay, **terms, "room": room_hash, "at": now - 5 * DAY})
offer_later = member.signed({"t": "relay-offer", "v": 1, "relay": relay, **terms, "room": room_hash,
                             "disk": 6_000_000_000, "at": now - 4 * DAY})
offer_by_stranger = stranger.signed({"t": "relay-offer", "v": 1, "relay": relay, **terms, "room": room_hash,
                                     "at": now - 3 * DAY})
grant_base = {"t": "relay-grant", "v": 1, "relay": relay, **terms, "room": room_hash, "owner": owner.id}
grant_by_owner = owner.signed({**grant_base, "until": now - 2 * DAY + 90 * DAY, "roster": ""})
grant_by_admin = admin.signed({**grant_base, "until": now - 1 * DAY + 90 * DAY, "roster": roster})
grant_by_admin_other_roster = admin.signed({**grant_base, "until": now - 1 * DAY + 90 * DAY, "roster": other_roster})
grant_too_far = owner.signed({**grant_base, "until": now + 92 * DAY, "roster": ""})
grant_by_stranger = stranger.signed({**grant_base, "until": now - 1 * DAY + 90 * DAY, "roster": ""})
withdraw_base = {"t": "relay-withdraw", "v": 1, "relay": relay, "room": room_hash}
withdraw_by_member = member.signed({**withdraw_base, "at": now})
withdraw_by_admin = admin.signed({**withdraw_base, "at": now})
withdraw_by_stranger = stranger.signed({**withdraw_base, "at": now})

# Escaping and ordering of the canonical form: what the messaging app's JSON
# encoder gives for texts with quotes, controls and non-ASCII, and integers.
odd = member.signed({
    "t": "relay-note", "v": 1, "zeta": "quote \" back \\ slash / tab \t nl \n cr \r bs \b ff \f",
    "ctl": "\u0001\u001f\u007f", "uni": "caf\u00e9 \u2713 \u2028 \U0001F600", "Alpha": -5,
    "big": 9007199254740993, "flag": True, "none": None, "half": 1.5, "list": [3, "x", False],
    "\u00e9t\u00e9": "accent key", "_": 0,
})

records = {
    "offer": offer, "offerLater": offer_later, "offerByStranger": offer_by_stranger,
    "grantByOwner": grant_by_owner, "grantByAdmin": grant_by_admin,
    "grantByAdminOtherRoster": grant_by_admin_other_roster, "grantTooFar": grant_too_far,
    "grantByStranger": grant_by_stranger,
    "withdrawByMember": withdraw_by_member, "withdrawByAdmin": withdraw_by_admin,
    "withdrawByStranger": withdraw_by_stranger, "odd": odd,
}

out = {
    "now": now, "seed": seed, "room": room, "roomKey": room_key.hex(), "roomHash": room_hash,
    "relay": relay, "via": via, "addr": addr, "node": node,
    "keys": {name: {"scalar": k.scalar, "key": k.key, "id": k.id}
             for name, k in [("owner", owner), ("admin", admin), ("member", member), ("stranger", stranger)]},
    "manifest": manifest, "roster": roster, "otherRoster": other_roster,
    "records": records,
    "canonical": {name: canonical(r).hex() for name, r in records.items()},
    "grantMessages": [
        {"o": owner.key, "id": admin.id, "hex": grant_message(owner.key, admin.id).hex()},
        {"o": "", "id": "", "hex": grant_message("", "").hex()},
        {"o": "k|é", "id": "x y\u0000", "hex": grant_message("k|é", "x y\u0000").hex()},
    ],
    "grantsMessage": {"o": owner.key, "gv": gv, "g": grants, "hex": grants_message(owner.key, gv, grants).hex()},
}

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "records.json"), "w", encoding="utf-8") as f:
    json.dump(out, f, indent=1, ensure_ascii=False)
    f.write("\n")
