#!/usr/bin/env python3
"""Expected handshake bytes for fixed keys, computed independently of our C++ code.

Built only from the public protocol description (hashlib's BLAKE2s, X25519 and ChaCha20-Poly1305
from python3-cryptography). Run by hand; its output is committed as data/handshake.txt.
"""
import hashlib
import hmac
import struct
import sys

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization

RAW = serialization.Encoding.Raw


def h(*parts):
    return hashlib.blake2s(b"".join(parts)).digest()


def mac(key, data):
    return hashlib.blake2s(data, digest_size=16, key=key).digest()


def hm(key, data):
    return hmac.new(key, data, lambda: hashlib.blake2s()).digest()


def kdf(n, key, data):
    t0 = hm(key, data)
    out, prev = [], b""
    for i in range(1, n + 1):
        prev = hm(t0, prev + bytes([i]))
        out.append(prev)
    return out


def pub(priv):
    return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(RAW, serialization.PublicFormat.Raw)


def dh(priv, pubkey):
    return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(pubkey))


def aead(key, counter, pt, ad):
    return ChaCha20Poly1305(key).encrypt(b"\0" * 4 + struct.pack("<Q", counter), pt, ad)


def k(byte):
    return bytes([byte]) * 32


si, sr, ei, er, psk = k(0x11), k(0x22), k(0x33), k(0x44), k(0x55)
ts = bytes.fromhex("400000006553f1000000002a")
idx_i, idx_r = 0x01020304, 0xA0B0C0D0
Si, Sr, Ei, Er = pub(si), pub(sr), pub(ei), pub(er)

c = h(b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")
hh = h(c, b"WireGuard v1 zx2c4 Jason@zx2c4.com")
hh = h(hh, Sr)
(c,) = kdf(1, c, Ei)
hh = h(hh, Ei)
c, key = kdf(2, c, dh(ei, Sr))
enc_static = aead(key, 0, Si, hh)
hh = h(hh, enc_static)
c, key = kdf(2, c, dh(si, Sr))
enc_ts = aead(key, 0, ts, hh)
hh = h(hh, enc_ts)
init = struct.pack("<II", 1, idx_i) + Ei + enc_static + enc_ts
init += mac(h(b"mac1----", Sr), init) + b"\0" * 16

(c,) = kdf(1, c, Er)
hh = h(hh, Er)
(c,) = kdf(1, c, dh(er, Ei))
(c,) = kdf(1, c, dh(er, Si))
c, tau, key = kdf(3, c, psk)
hh = h(hh, tau)
enc_nothing = aead(key, 0, b"", hh)
resp = struct.pack("<III", 2, idx_r, idx_i) + Er + enc_nothing
resp += mac(h(b"mac1----", Si), resp) + b"\0" * 16

send_i, recv_i = kdf(2, c, b"")
payload = b"ping through the tunnel"
padded = payload + b"\0" * (-len(payload) % 16)
data = struct.pack("<IIQ", 4, idx_r, 7) + aead(send_i, 7, padded, b"")

out = sys.stdout
for name, val in [("initiator_private", si), ("responder_private", sr), ("initiator_ephemeral", ei),
                  ("responder_ephemeral", er), ("psk", psk), ("timestamp", ts),
                  ("initiation", init), ("response", resp), ("initiator_send", send_i),
                  ("initiator_recv", recv_i), ("payload", payload), ("data_counter7", data)]:
    out.write(f"{name} {val.hex()}\n")
out.write(f"initiator_index {idx_i}\nresponder_index {idx_r}\n")
