#!/usr/bin/env python3
"""Writes srp_kat.txt: the SRP-6a login and end-to-end keys for fixed secrets, computed here with
plain integer arithmetic, hashlib.scrypt and hmac, independently of the C++ code under test.

Run from any directory: python3 tests/common/srp_kat.py
"""
import hashlib
import hmac
import os

# RFC 5054, appendix A, 2048-bit group.
N = int(
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED"
    "8193E0757767A13DD52312AB4B03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3"
    "661A05FBD5FAAAE82918A9962F0B93B855F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA7"
    "1D281E446B14773BCA97B43A23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748"
    "544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6AF874E7303CE5329"
    "9CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB694B5C803D89F7AE435DE236D525F5475"
    "9B65E372FCD68EF20FA7111F9E4AFF73", 16)
g = 2
n = (N.bit_length() + 7) // 8


def pad(x):
    return x.to_bytes(n, "big")


def H(*parts):
    h = hashlib.sha256()
    for p in parts:
        h.update(p)
    return h.digest()


def num(b):
    return int.from_bytes(b, "big")


password = "correct horse battery staple"
device_id = "dev-7f3a9c21"
salt = bytes(range(0x10, 0x30))
a_bytes = bytes((0xA0 + i) % 256 for i in range(32))
b_bytes = bytes((0x51 * (i + 1)) % 256 for i in range(32))
client_nonce = bytes((0xC0 ^ i) for i in range(32))
agent_nonce = bytes((0x3D + 7 * i) % 256 for i in range(32))

k = num(H(pad(N), pad(g)))
x = num(hashlib.scrypt(password.encode(), salt=salt, n=16384, r=8, p=1, dklen=32, maxmem=64 * 1024 * 1024))
v = pow(g, x, N)
a = num(a_bytes)
b = num(b_bytes)
A = pow(g, a, N)
B = (k * v + pow(g, b, N)) % N
u = num(H(pad(A), pad(B)))
S_client = pow((B - k * pow(g, x, N)) % N, a + u * x, N)
S_agent = pow(A * pow(v, u, N) % N, b, N)
assert S_client == S_agent
K = H(pad(S_client))
hx = bytes(p ^ q for p, q in zip(H(pad(N)), H(pad(g))))
M1 = H(hx, H(device_id.encode()), salt, pad(A), pad(B), K)
M2 = H(pad(A), M1, K)

# End-to-end keys: HKDF-SHA256 (RFC 5869), salt = agent nonce | client nonce.
info = ("corvalinth:e2e:" + device_id).encode()
prk = hmac.new(agent_nonce + client_nonce, K, hashlib.sha256).digest()
okm, t = b"", b""
for i in range(1, 5):
    t = hmac.new(prk, t + info + bytes([i]), hashlib.sha256).digest()
    okm += t


def hexu(x):
    """BN_bn2hex: upper case, no leading zero bytes."""
    s = "%X" % x
    return s if len(s) % 2 == 0 else "0" + s


out = {
    "password": password,
    "deviceId": device_id,
    "salt": salt.hex(),
    "a": a_bytes.hex(),
    "b": b_bytes.hex(),
    "clientNonce": client_nonce.hex(),
    "agentNonce": agent_nonce.hex(),
    "k": hexu(k),
    "x": hexu(x),
    "v": hexu(v),
    "A": hexu(A),
    "B": hexu(B),
    "u": hexu(u),
    "K": K.hex(),
    "M1": M1.hex(),
    "M2": M2.hex(),
    "okm": okm.hex(),
}
path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "srp_kat.txt")
with open(path, "w") as f:
    f.write("# Made by srp_kat.py; one name=value per line.\n")
    for key, value in out.items():
        f.write("%s=%s\n" % (key, value))
