#!/usr/bin/env python3
"""Computes the known answers of the key derivation for the sample code without any of carrivo's own
code: SHA-256, HMAC and base64 from Python, Argon2id from the reference `argon2` command-line tool
(Debian package argon2). Prints one `name value` line per answer, under the names of the self-check's
mismatch line; src/core/kdf/known_answers.hpp holds the values, which the self-check and the key
derivation's tests compare."""
import base64
import hashlib
import hmac
import subprocess
import sys

SAMPLE = "MNPQ-4715-VW2R-H6JT"


def canonical(code: str) -> bytes:
    return code.replace("-", "").upper().encode("ascii")


def argon2id(password: bytes, salt: bytes) -> bytes:
    # The salt digest holds no NUL byte, so it can travel as a raw argument.
    assert 0 not in salt
    out = subprocess.run(["argon2", salt, "-id", "-t", "3", "-k", "65536", "-p", "1", "-l", "32", "-r"],
                         input=password, capture_output=True, check=True).stdout
    return bytes.fromhex(out.decode().strip())


def hkdf_expand(prk: bytes, info: bytes, length: int) -> bytes:
    out, block, i = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([i]), hashlib.sha256).digest()
        out += block
        i += 1
    return out[:length]


def main() -> int:
    salt = hashlib.sha256(b"carrivo.kdf.seed.01").digest()
    master = argon2id(canonical(SAMPLE), salt)
    prk = hmac.new(b"\0" * 32, master, hashlib.sha256).digest()
    lookup = hkdf_expand(prk, b"cv1/id", 16)
    data_key = hkdf_expand(prk, b"cv1/data-key", 32)
    manifest_key = hkdf_expand(prk, b"cv1/manifest-key", 32)
    token = hkdf_expand(prk, b"cv1/write-token", 32)
    print("id", lookup.hex())
    print("data_key", data_key.hex())
    print("manifest_key", manifest_key.hex())
    print("token_b64url", base64.urlsafe_b64encode(token).decode().rstrip("="))
    print("code_display", SAMPLE)
    print("token", token.hex())
    print("verifier", hashlib.sha256(token).hexdigest())
    return 0


if __name__ == "__main__":
    sys.exit(main())
