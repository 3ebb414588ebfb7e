#!/usr/bin/env python3
"""Independent computation of the password exchange vector pinned in spake2plus_test.cpp.

Pure standard-library Python (affine P-256 arithmetic, hashlib, hmac): it shares no
code with the native module, so agreement checks our own layer (K -> w0, w1) as well
as the RFC 9383 protocol on top. Run it to print the vector.
"""
import hashlib
import hmac

P = 0xFFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF
A = P - 3
N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
G = (0x6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296,
     0x4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5)
M = (0x886E2F97ACE46E55BA9DD7242579F2993B64E16EF3DCAB95AFD497333D8FA12F,
     0x5FF355163E43CE224E0B0E65FF02AC8E5C7BE09419C785E0CA547D55A12E2D20)
NP = (0xD8BBD6C639C62937B04D997F38C3770719C629D7014D49A24B4F98BAA1292B49,
      0x07D60AA6BFADE45008A636337F5168C64D9BD36034808CD564490B1E656EDBE7)


def add(p, q):
    if p is None:
        return q
    if q is None:
        return p
    if p[0] == q[0] and (p[1] + q[1]) % P == 0:
        return None
    if p == q:
        lam = (3 * p[0] * p[0] + A) * pow(2 * p[1], -1, P) % P
    else:
        lam = (q[1] - p[1]) * pow(q[0] - p[0], -1, P) % P
    x = (lam * lam - p[0] - q[0]) % P
    return (x, (lam * (p[0] - x) - p[1]) % P)


def mul(k, p):
    r = None
    while k:
        if k & 1:
            r = add(r, p)
        p = add(p, p)
        k >>= 1
    return r


def neg(p):
    return (p[0], (-p[1]) % P)


def enc(p):
    return b"\x04" + p[0].to_bytes(32, "big") + p[1].to_bytes(32, "big")


def field(b):
    return len(b).to_bytes(8, "little") + b


def hkdf(ikm, info, n):
    prk = hmac.new(b"\x00" * 32, ikm, hashlib.sha256).digest()
    out, t, i = b"", b"", 1
    while len(out) < n:
        t = hmac.new(prk, t + info + bytes([i]), hashlib.sha256).digest()
        out += t
        i += 1
    return out[:n]


def main():
    salt = bytes(range(16))
    key = hashlib.pbkdf2_hmac("sha256", "segredo".encode(), salt, 60000, 32)
    context, prover, verifier = b"pexolan-ctrl-v1 test context", b"123456789", b"987654321"
    wide = hkdf(key, b"pexolan-spake2plus-v1" + field(prover) + field(verifier), 80)
    w0, w1 = int.from_bytes(wide[:40], "big") % N, int.from_bytes(wide[40:], "big") % N
    x = int.from_bytes(hashlib.sha256(b"x").digest(), "big") % N
    y = int.from_bytes(hashlib.sha256(b"y").digest(), "big") % N
    X = add(mul(x, G), mul(w0, M))
    Y = add(mul(y, G), mul(w0, NP))
    Z = mul(y, add(X, neg(mul(w0, M))))
    V = mul(y, mul(w1, G))
    tt = b"".join(field(f) for f in (context, prover, verifier, enc(M), enc(NP), enc(X), enc(Y), enc(Z), enc(V),
                                      w0.to_bytes(32, "big")))
    k_main = hashlib.sha256(tt).digest()
    kc = hkdf(k_main, b"ConfirmationKeys", 64)
    values = {
        "password_key": key.hex(),
        "w0": w0.to_bytes(32, "big").hex(),
        "w1": w1.to_bytes(32, "big").hex(),
        "L": enc(mul(w1, G)).hex(),
        "x": x.to_bytes(32, "big").hex(),
        "y": y.to_bytes(32, "big").hex(),
        "X": enc(X).hex(),
        "Y": enc(Y).hex(),
        "confirmP": hmac.new(kc[:32], enc(Y), hashlib.sha256).hexdigest(),
        "confirmV": hmac.new(kc[32:], enc(X), hashlib.sha256).hexdigest(),
        "K_shared": hkdf(k_main, b"SharedKey", 32).hex(),
    }
    for name, value in values.items():
        print(f"{name} = {value}")


if __name__ == "__main__":
    main()
