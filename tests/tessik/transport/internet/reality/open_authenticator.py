#!/usr/bin/env python3
"""Opens a REALITY authenticator on its own, trusting none of the project's code.

usage: open_authenticator.py FIRST_FLIGHT_HEX SERVER_PRIVATE_KEY_HEX
FIRST_FLIGHT_HEX is what the client sent first (TLS records). Prints the 16-byte plaintext in hex.
"""
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def handshake_message(flight):
    msg, at = b"", 0
    while at + 5 <= len(flight):
        assert flight[at] == 22, "not a handshake record"
        n = int.from_bytes(flight[at + 3:at + 5], "big")
        msg += flight[at + 5:at + 5 + n]
        at += 5 + n
    assert msg[0] == 1, "not a ClientHello"
    return msg[:4 + int.from_bytes(msg[1:4], "big")]


def x25519_share(hello):
    at = 4 + 2 + 32
    at += 1 + hello[at]                                    # session id
    at += 2 + int.from_bytes(hello[at:at + 2], "big")      # cipher suites
    at += 1 + hello[at]                                    # compression methods
    end = at + 2 + int.from_bytes(hello[at:at + 2], "big")
    at += 2
    found = None
    while at < end:
        typ, n = int.from_bytes(hello[at:at + 2], "big"), int.from_bytes(hello[at + 2:at + 4], "big")
        body = hello[at + 4:at + 4 + n]
        at += 4 + n
        if typ != 51:
            continue
        p = 2
        while p < len(body):
            group, k = int.from_bytes(body[p:p + 2], "big"), int.from_bytes(body[p + 2:p + 4], "big")
            key = body[p + 4:p + 4 + k]
            p += 4 + k
            if group == 0x001D and k == 32:
                return key
            if group == 0x11EC and k == 1216 and found is None:
                found = key[-32:]
    return found


def main():
    hello = handshake_message(bytes.fromhex(sys.argv[1]))
    server = X25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[2]))
    shared = server.exchange(X25519PublicKey.from_public_bytes(x25519_share(hello)))
    random = hello[6:38]
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=random[:20], info=b"REALITY").derive(shared)
    sealed = hello[39:71]
    aad = hello[:39] + bytes(32) + hello[71:]
    print(AESGCM(key).decrypt(random[20:], sealed, aad).hex())


if __name__ == "__main__":
    main()
