"""Cases for the canonical JSON text, worked out by Python's own json module
with keys sorted by their UTF-16 code units (the order a signer in another
language uses). Prints one JSON list of {"in": ASCII JSON text, "out":
canonical text}."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_via_hub import canonical_json  # noqa: E402

values = [
    {"b": 1, "a": 2, "B": 3},
    {"z": [3, 2, {"y": 1, "x": [True, False, None]}], "": 0},
    # Above U+FFFF: code points put U+FF5E before U+1F600; UTF-16 units put
    # the surrogate 0xD83D first.
    {"\uff5e": 1, "\U0001F600": 2, "\ue000": 3, "\u00e9": 4, "e": 5},
    {"\U00010000a": 1, "\U00010000": 2, "\U0010FFFF": 3, "\ud7ff": 4},
    {"esc": "quote \" back \\ slash / nl \n cr \r tab \t bs \b ff \f nul \u0000 us \u001f del \u007f"},
    {"uni": "caf\u00e9 \u2028 \u2029 \U0001F600 \ufeff"},
    {"ints": [0, -1, 1, 9007199254740991, -9007199254740991, 9223372036854775807, -9223372036854775808,
              18446744073709551615]},
    {"op": "stats", "relay": "0123456789abcdef0123456789abcdef", "at": 1750000000000,
     "n": "00112233445566778899aabbccddeeff", "key": "02" + "ab" * 32, "body": {"disk": 5, "up": []}},
    [],
    {},
    "text",
    12,
]
print(json.dumps([{"in": json.dumps(v), "out": canonical_json(v)} for v in values]))
