#!/usr/bin/python3
"""Known answers of the key derivation, computed without any of the program's code.

Uses only Python's hashlib, hmac and base64 and Debian's python3-argon2 (argon2-cffi). It first
checks its own Argon2id against the RFC 9106 test vector and its HKDF against RFC 5869 test cases 1
and 3, then prints the seven values that the program must derive from the sample code. The values are
frozen into src/core/kdf/kdf_test.cpp; the self-check compares the same seven.

Run it with Debian's interpreter (/usr/bin/python3), which sees python3-argon2.
"""
import base64
import hashlib
import hmac
import sys

from argon2 import low_level

SAMPLE_CODE = "MNPQ-4715-VW2R-H6JT"
SALT_TEXT = b"carrivo.kdf.seed.01"
LABELS = [(b"cv1/id", 16), (b"cv1/data-key", 32), (b"cv1/manifest-key", 32), (b"cv1/write-token", 32)]


def argon2id_full(password, salt, secret, ad, t_cost, m_cost, lanes, out_len):
    """Argon2id through the library's full context, which takes a secret key and associated data."""
    ffi = low_level.ffi
    out = ffi.new("uint8_t[]", out_len)
    keep = [ffi.new("uint8_t[]", v) if v else ffi.NULL for v in (password, salt, secret, ad)]
    ctx = ffi.new(
        "argon2_context *",
        dict(out=out, outlen=out_len, pwd=keep[0], pwdlen=len(password), salt=keep[1], saltlen=len(salt),
             secret=keep[2], secretlen=len(secret), ad=keep[3], adlen=len(ad), t_cost=t_cost, m_cost=m_cost,
             lanes=lanes, threads=lanes, version=0x13, allocate_cbk=ffi.NULL, free_cbk=ffi.NULL, flags=0),
    )
    rc = low_level.core(ctx, low_level.Type.ID.value)
    if rc != 0:
        raise RuntimeError(low_level.error_to_str(rc))
    return bytes(ffi.buffer(out, out_len))


def hkdf_extract(salt, ikm):
    return hmac.new(salt or bytes(32), ikm, hashlib.sha256).digest()


def hkdf_expand(prk, info, length):
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def check_references():
    tag = argon2id_full(bytes([1]) * 32, bytes([2]) * 16, bytes([3]) * 8, bytes([4]) * 12, 3, 32, 4, 32)
    assert tag.hex() == "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659", "RFC 9106 Argon2id"
    # RFC 5869 test case 1.
    prk = hkdf_extract(bytes.fromhex("000102030405060708090a0b0c"), bytes([0x0B]) * 22)
    assert prk.hex() == "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"
    okm = hkdf_expand(prk, bytes.fromhex("f0f1f2f3f4f5f6f7f8f9"), 42)
    assert okm.hex() == ("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
                         "34007208d5b887185865"), "RFC 5869 case 1"
    # RFC 5869 test case 3 (no salt, no info).
    prk = hkdf_extract(b"", bytes([0x0B]) * 22)
    assert prk.hex() == "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04"
    okm = hkdf_expand(prk, b"", 42)
    assert okm.hex() == ("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"
                         "9d201395faa4b61a96c8"), "RFC 5869 case 3"


def derive(display_code):
    canonical = display_code.replace("-", "").upper().encode("ascii")
    assert len(canonical) == 16
    salt = hashlib.sha256(SALT_TEXT).digest()
    master = low_level.hash_secret_raw(canonical, salt, time_cost=3, memory_cost=65536, parallelism=1,
                                       hash_len=32, type=low_level.Type.ID, version=0x13)
    prk = hkdf_extract(b"", master)
    lookup, data_key, manifest_key, write_token = (hkdf_expand(prk, label, n) for label, n in LABELS)
    return [
        ("display_form", "-".join(canonical[i:i + 4].decode() for i in range(0, 16, 4))),
        ("lookup_id", lookup.hex()),
        ("data_key", data_key.hex()),
        ("manifest_key", manifest_key.hex()),
        ("write_token", write_token.hex()),
        ("write_token_b64", base64.urlsafe_b64encode(write_token).rstrip(b"=").decode()),
        ("verifier", hashlib.sha256(write_token).hexdigest()),
    ]


def main():
    check_references()
    print("reference vectors: RFC 9106 Argon2id ok, RFC 5869 cases 1 and 3 ok")
    print(f"sample code {SAMPLE_CODE}:")
    for name, value in derive(SAMPLE_CODE):
        print(f"  {name:16} {value}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
