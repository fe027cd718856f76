"""An independent devp2p peer: RLPx (EIP-8 and legacy handshakes, frames),
the p2p base protocol, Whisper/Ruvo envelopes and discovery v4 packets,
written from the public protocol documents with nothing of the node's code.

Python standard library plus ctypes to libsecp256k1 (keys, recoverable
signatures, ECDH) and libcrypto (AES in CTR, ECB and GCM modes).
"""
import ctypes
import ctypes.util
import hashlib
import hmac
import os
import socket
import struct
import time

# ---------------------------------------------------------------- Keccak-256
# The original Keccak padding (0x01 ... 0x80), which hashlib's sha3_256 lacks.

_MASK = (1 << 64) - 1


def _rol(a, n):
    n %= 64
    return ((a << n) | (a >> (64 - n))) & _MASK if n else a


def _keccak_f(lanes):
    r = 1
    for _ in range(24):
        c = [lanes[x][0] ^ lanes[x][1] ^ lanes[x][2] ^ lanes[x][3] ^ lanes[x][4] for x in range(5)]
        d = [c[(x + 4) % 5] ^ _rol(c[(x + 1) % 5], 1) for x in range(5)]
        lanes = [[lanes[x][y] ^ d[x] for y in range(5)] for x in range(5)]
        x, y = 1, 0
        cur = lanes[x][y]
        for t in range(24):
            x, y = y, (2 * x + 3 * y) % 5
            cur, lanes[x][y] = lanes[x][y], _rol(cur, (t + 1) * (t + 2) // 2)
        for y in range(5):
            row = [lanes[x][y] for x in range(5)]
            for x in range(5):
                lanes[x][y] = row[x] ^ ((~row[(x + 1) % 5]) & row[(x + 2) % 5])
        for j in range(7):
            r = ((r << 1) ^ ((r >> 7) * 0x71)) % 256
            if r & 2:
                lanes[0][0] ^= 1 << ((1 << j) - 1)
    return lanes


class Keccak256:
    RATE = 136

    def __init__(self, data=b""):
        self.lanes = [[0] * 5 for _ in range(5)]
        self.buf = b""
        self.update(data)

    def copy(self):
        k = Keccak256()
        k.lanes = [row[:] for row in self.lanes]
        k.buf = self.buf
        return k

    def _absorb(self, block):
        for i in range(self.RATE // 8):
            x, y = i % 5, i // 5
            self.lanes[x][y] ^= int.from_bytes(block[8 * i:8 * i + 8], "little")
        self.lanes = _keccak_f(self.lanes)

    def update(self, data):
        buf = self.buf + bytes(data)
        n = len(buf) - len(buf) % self.RATE
        for off in range(0, n, self.RATE):
            self._absorb(buf[off:off + self.RATE])
        self.buf = buf[n:]
        return self

    def digest(self):
        k = self.copy()
        block = bytearray(k.buf + b"\x00" * (self.RATE - len(k.buf)))
        block[len(k.buf)] ^= 0x01
        block[-1] ^= 0x80
        k._absorb(bytes(block))
        out = b""
        for i in range(4):
            x, y = i % 5, i // 5
            out += k.lanes[x][y].to_bytes(8, "little")
        return out


def keccak(data):
    return Keccak256(data).digest()


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


# ---------------------------------------------------------------- RLP

def int_bytes(n):
    return n.to_bytes((n.bit_length() + 7) // 8, "big") if n else b""


def rlp(x):
    if isinstance(x, int):
        x = int_bytes(x)
    if isinstance(x, str):
        x = x.encode()
    if isinstance(x, (bytes, bytearray)):
        x = bytes(x)
        if len(x) == 1 and x[0] < 0x80:
            return x
        return _rlp_len(len(x), 0x80) + x
    payload = b"".join(rlp(i) for i in x)
    return _rlp_len(len(payload), 0xC0) + payload


def _rlp_len(n, offset):
    if n < 56:
        return bytes([offset + n])
    b = int_bytes(n)
    return bytes([offset + 55 + len(b)]) + b


class RlpError(ValueError):
    pass


def rlp_item(data, pos=0, strict=True):
    """One item at pos: (bytes or list, end). strict refuses every
    non-canonical form (a long form where the short one fits, leading zeros
    in a length, a single low byte wrapped in a string header)."""
    if pos >= len(data):
        raise RlpError("empty input")
    b = data[pos]
    if b < 0x80:
        return data[pos:pos + 1], pos + 1
    if b < 0xB8:
        n, start = b - 0x80, pos + 1
        if strict and n == 1 and start < len(data) and data[start] < 0x80:
            raise RlpError("single byte below 0x80 written as a string")
        kind = "str"
    elif b < 0xC0:
        ll = b - 0xB7
        n, start = _long_len(data, pos, ll, strict), pos + 1 + ll
        kind = "str"
    elif b < 0xF8:
        n, start, kind = b - 0xC0, pos + 1, "list"
    else:
        ll = b - 0xF7
        n, start = _long_len(data, pos, ll, strict), pos + 1 + ll
        kind = "list"
    end = start + n
    if end > len(data):
        raise RlpError("item runs past the end")
    if kind == "str":
        return data[start:end], end
    items, p = [], start
    while p < end:
        item, p = rlp_item(data, p, strict)
        items.append(item)
    if p != end:
        raise RlpError("list content overruns its length")
    return items, end


def _long_len(data, pos, ll, strict):
    raw = data[pos + 1:pos + 1 + ll]
    if len(raw) != ll:
        raise RlpError("length runs past the end")
    if strict and raw[0] == 0:
        raise RlpError("leading zero in a length")
    n = int.from_bytes(raw, "big")
    if strict and n < 56:
        raise RlpError("long form for a short item")
    return n


def rlp_decode(data, strict=True):
    item, end = rlp_item(data, 0, strict)
    if end != len(data):
        raise RlpError("bytes after the item")
    return item


def rlp_int(b, strict=True):
    if isinstance(b, list):
        raise RlpError("integer expected, got a list")
    if strict and b[:1] == b"\x00":
        raise RlpError("integer with a leading zero byte")
    return int.from_bytes(b, "big")


# ---------------------------------------------------------------- libcrypto

def _load(names):
    for n in names:
        try:
            return ctypes.CDLL(n)
        except OSError:
            pass
    found = ctypes.util.find_library(names[-1].split(".")[0][3:])
    if not found:
        raise OSError("cannot load " + names[0])
    return ctypes.CDLL(found)


_crypto = _load(["libcrypto.so.3", "libcrypto.so"])
for _f in ("EVP_aes_256_ctr", "EVP_aes_128_ctr", "EVP_aes_256_ecb", "EVP_aes_256_gcm", "EVP_CIPHER_CTX_new"):
    getattr(_crypto, _f).restype = ctypes.c_void_p
_crypto.EVP_CIPHER_CTX_free.argtypes = [ctypes.c_void_p]
_crypto.EVP_EncryptInit_ex.argtypes = [ctypes.c_void_p] * 5
_crypto.EVP_DecryptInit_ex.argtypes = [ctypes.c_void_p] * 5
_crypto.EVP_EncryptUpdate.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int),
                                      ctypes.c_char_p, ctypes.c_int]
_crypto.EVP_DecryptUpdate.argtypes = _crypto.EVP_EncryptUpdate.argtypes
_crypto.EVP_EncryptFinal_ex.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int)]
_crypto.EVP_DecryptFinal_ex.argtypes = _crypto.EVP_EncryptFinal_ex.argtypes
_crypto.EVP_CIPHER_CTX_ctrl.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
_crypto.EVP_CIPHER_CTX_set_padding.argtypes = [ctypes.c_void_p, ctypes.c_int]


class Cipher:
    """A running libcrypto cipher context; CTR keeps its keystream position
    across update() calls, as an RLPx direction needs."""

    def __init__(self, kind, key, iv=None):
        self.ctx = _crypto.EVP_CIPHER_CTX_new()
        cipher = {"aes-256-ctr": _crypto.EVP_aes_256_ctr, "aes-128-ctr": _crypto.EVP_aes_128_ctr,
                  "aes-256-ecb": _crypto.EVP_aes_256_ecb}[kind]()
        if _crypto.EVP_EncryptInit_ex(self.ctx, cipher, None, key, iv) != 1:
            raise RuntimeError("cipher init failed")
        _crypto.EVP_CIPHER_CTX_set_padding(self.ctx, 0)

    def update(self, data):
        out = ctypes.create_string_buffer(len(data) + 32)
        n = ctypes.c_int(0)
        if _crypto.EVP_EncryptUpdate(self.ctx, out, ctypes.byref(n), bytes(data), len(data)) != 1:
            raise RuntimeError("cipher update failed")
        return out.raw[:n.value]

    def __del__(self):
        if getattr(self, "ctx", None):
            _crypto.EVP_CIPHER_CTX_free(self.ctx)


_GCM_SET_IVLEN, _GCM_GET_TAG, _GCM_SET_TAG = 0x9, 0x10, 0x11


def aes_gcm_encrypt(key, iv, plain):
    ctx = _crypto.EVP_CIPHER_CTX_new()
    try:
        _crypto.EVP_EncryptInit_ex(ctx, _crypto.EVP_aes_256_gcm(), None, None, None)
        _crypto.EVP_CIPHER_CTX_ctrl(ctx, _GCM_SET_IVLEN, len(iv), None)
        _crypto.EVP_EncryptInit_ex(ctx, None, None, key, iv)
        out = ctypes.create_string_buffer(len(plain) + 16)
        n = ctypes.c_int(0)
        _crypto.EVP_EncryptUpdate(ctx, out, ctypes.byref(n), plain, len(plain))
        m = ctypes.c_int(0)
        _crypto.EVP_EncryptFinal_ex(ctx, ctypes.cast(ctypes.byref(out, n.value), ctypes.c_char_p), ctypes.byref(m))
        tag = ctypes.create_string_buffer(16)
        _crypto.EVP_CIPHER_CTX_ctrl(ctx, _GCM_GET_TAG, 16, tag)
        return out.raw[:n.value + m.value], tag.raw
    finally:
        _crypto.EVP_CIPHER_CTX_free(ctx)


def aes_gcm_decrypt(key, iv, cipher, tag):
    """The plaintext, or None when the tag does not verify."""
    ctx = _crypto.EVP_CIPHER_CTX_new()
    try:
        _crypto.EVP_DecryptInit_ex(ctx, _crypto.EVP_aes_256_gcm(), None, None, None)
        _crypto.EVP_CIPHER_CTX_ctrl(ctx, _GCM_SET_IVLEN, len(iv), None)
        _crypto.EVP_DecryptInit_ex(ctx, None, None, key, iv)
        out = ctypes.create_string_buffer(len(cipher) + 16)
        n = ctypes.c_int(0)
        _crypto.EVP_DecryptUpdate(ctx, out, ctypes.byref(n), cipher, len(cipher))
        tagbuf = ctypes.create_string_buffer(bytes(tag), 16)
        _crypto.EVP_CIPHER_CTX_ctrl(ctx, _GCM_SET_TAG, 16, tagbuf)
        m = ctypes.c_int(0)
        ok = _crypto.EVP_DecryptFinal_ex(ctx, ctypes.cast(ctypes.byref(out, n.value), ctypes.c_char_p),
                                         ctypes.byref(m))
        return out.raw[:n.value + m.value] if ok > 0 else None
    finally:
        _crypto.EVP_CIPHER_CTX_free(ctx)


# ---------------------------------------------------------------- secp256k1

_secp = _load(["libsecp256k1.so.1", "libsecp256k1.so"])
_secp.secp256k1_context_create.restype = ctypes.c_void_p
_secp.secp256k1_context_create.argtypes = [ctypes.c_uint]
_CTX = _secp.secp256k1_context_create(0x0301)  # sign | verify
for _f, _args in {
    "secp256k1_ec_seckey_verify": [ctypes.c_void_p, ctypes.c_char_p],
    "secp256k1_ec_pubkey_create": [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p],
    "secp256k1_ec_pubkey_parse": [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t],
    "secp256k1_ec_pubkey_serialize": [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_size_t),
                                      ctypes.c_char_p, ctypes.c_uint],
    "secp256k1_ecdsa_sign_recoverable": [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                                         ctypes.c_void_p, ctypes.c_void_p],
    "secp256k1_ecdsa_recoverable_signature_serialize_compact": [ctypes.c_void_p, ctypes.c_char_p,
                                                                ctypes.POINTER(ctypes.c_int), ctypes.c_char_p],
    "secp256k1_ecdsa_recoverable_signature_parse_compact": [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p,
                                                            ctypes.c_int],
    "secp256k1_ecdsa_recover": [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p],
    "secp256k1_ecdh": [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_void_p,
                       ctypes.c_void_p],
}.items():
    getattr(_secp, _f).argtypes = _args

_ECDH_HASH = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_ubyte), ctypes.POINTER(ctypes.c_ubyte),
                              ctypes.POINTER(ctypes.c_ubyte), ctypes.c_void_p)


@_ECDH_HASH
def _copy_x(out, x, _y, _data):
    ctypes.memmove(out, x, 32)
    return 1


class CryptoError(Exception):
    pass


def new_private_key():
    while True:
        k = os.urandom(32)
        if _secp.secp256k1_ec_seckey_verify(_CTX, k) == 1:
            return k


def _serialize(pub):
    out = ctypes.create_string_buffer(65)
    n = ctypes.c_size_t(65)
    _secp.secp256k1_ec_pubkey_serialize(_CTX, out, ctypes.byref(n), pub, 2)  # uncompressed
    return out.raw[1:65]


def _parse(raw64):
    pub = ctypes.create_string_buffer(64)
    if _secp.secp256k1_ec_pubkey_parse(_CTX, pub, b"\x04" + bytes(raw64), 65) != 1:
        raise CryptoError("not a public key")
    return pub


def public_key(priv):
    """The raw 64-byte x|y form."""
    pub = ctypes.create_string_buffer(64)
    if _secp.secp256k1_ec_pubkey_create(_CTX, pub, priv) != 1:
        raise CryptoError("bad private key")
    return _serialize(pub)


def sign(priv, digest32):
    """65 bytes r|s|recovery id."""
    sig = ctypes.create_string_buffer(65)
    if _secp.secp256k1_ecdsa_sign_recoverable(_CTX, sig, bytes(digest32), priv, None, None) != 1:
        raise CryptoError("signing failed")
    out = ctypes.create_string_buffer(64)
    recid = ctypes.c_int(0)
    _secp.secp256k1_ecdsa_recoverable_signature_serialize_compact(_CTX, out, ctypes.byref(recid), sig)
    return out.raw + bytes([recid.value])


def recover(sig65, digest32):
    sig = ctypes.create_string_buffer(65)
    if sig65[64] > 3 or _secp.secp256k1_ecdsa_recoverable_signature_parse_compact(
            _CTX, sig, bytes(sig65[:64]), sig65[64]) != 1:
        raise CryptoError("bad signature")
    pub = ctypes.create_string_buffer(64)
    if _secp.secp256k1_ecdsa_recover(_CTX, pub, sig, bytes(digest32)) != 1:
        raise CryptoError("no key recovers")
    return _serialize(pub)


def ecdh(priv, pub64):
    """The shared point's x coordinate, unhashed (RLPx and ECIES use it so)."""
    out = ctypes.create_string_buffer(32)
    if _secp.secp256k1_ecdh(_CTX, out, _parse(pub64), priv, ctypes.cast(_copy_x, ctypes.c_void_p), None) != 1:
        raise CryptoError("ecdh failed")
    return out.raw


# ---------------------------------------------------------------- ECIES

def _ecies_keys(z):
    k = hashlib.sha256(b"\x00\x00\x00\x01" + z).digest()  # NIST SP 800-56 concat KDF, one round
    return k[:16], hashlib.sha256(k[16:32]).digest()


def ecies_encrypt(pub64, plain, shared_mac=b""):
    eph = new_private_key()
    ke, km = _ecies_keys(ecdh(eph, pub64))
    iv = os.urandom(16)
    c = Cipher("aes-128-ctr", ke, iv).update(plain)
    tag = hmac.new(km, iv + c + shared_mac, hashlib.sha256).digest()
    return b"\x04" + public_key(eph) + iv + c + tag


def ecies_decrypt(priv, msg, shared_mac=b""):
    if len(msg) < 114 or msg[0] != 0x04:
        raise CryptoError("not an ECIES message")
    ke, km = _ecies_keys(ecdh(priv, msg[1:65]))
    iv, c, tag = msg[65:81], msg[81:-32], msg[-32:]
    if not hmac.compare_digest(hmac.new(km, iv + c + shared_mac, hashlib.sha256).digest(), tag):
        raise CryptoError("ECIES tag mismatch")
    return Cipher("aes-128-ctr", ke, iv).update(c)


# ---------------------------------------------------------------- sockets

def recv_exact(sock, n, timeout):
    """n bytes, or raises EOFError when the peer closes first and
    socket.timeout when they do not arrive in time."""
    deadline = time.monotonic() + timeout
    buf = b""
    while len(buf) < n:
        left = deadline - time.monotonic()
        if left <= 0:
            raise socket.timeout("timed out after %d of %d bytes" % (len(buf), n))
        sock.settimeout(left)
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError("connection closed after %d of %d bytes" % (len(buf), n))
        buf += chunk
    return buf


# ---------------------------------------------------------------- RLPx handshake

class Handshake:
    """What one side learns in the auth/ack exchange."""

    def __init__(self, initiator, priv):
        self.initiator = initiator
        self.priv = priv
        self.eph = new_private_key()
        self.nonce = os.urandom(32)
        self.remote_pub = None
        self.remote_eph = None
        self.remote_nonce = None
        self.remote_version = None
        self.auth = None
        self.ack = None

    def frames(self):
        return FrameCodec(*self.secrets())

    def secrets(self):
        """(aes secret, mac secret, egress MAC, ingress MAC)."""
        ek = ecdh(self.eph, self.remote_eph)
        init_nonce, resp_nonce = (self.nonce, self.remote_nonce) if self.initiator else (
            self.remote_nonce, self.nonce)
        shared = keccak(ek + keccak(resp_nonce + init_nonce))
        aes = keccak(ek + shared)
        mac = keccak(ek + aes)
        # The initiator's egress MAC starts with (mac ^ responder nonce) || auth.
        a = Keccak256(xor(mac, resp_nonce) + self.auth)
        b = Keccak256(xor(mac, init_nonce) + self.ack)
        egress, ingress = (a, b) if self.initiator else (b, a)
        return aes, mac, egress, ingress


def make_auth(h, remote_pub, legacy=False, version=4, extra=(), padding=None):
    h.remote_pub = remote_pub
    sig = sign(h.eph, xor(ecdh(h.priv, remote_pub), h.nonce))
    if legacy:
        body = sig + keccak(public_key(h.eph)) + public_key(h.priv) + h.nonce + b"\x00"
        h.auth = ecies_encrypt(remote_pub, body)
    else:
        body = rlp([sig, public_key(h.priv), h.nonce, version] + list(extra))
        pad = os.urandom(100) if padding is None else padding
        prefix = struct.pack(">H", len(body) + len(pad) + 113)
        h.auth = prefix + ecies_encrypt(remote_pub, body + pad, prefix)
    return h.auth


def read_handshake_message(sock, timeout):
    """(bytes as received, is EIP-8). A legacy message starts with the
    ECIES version byte 0x04, which no EIP-8 size prefix of a handshake
    message can start with."""
    first = recv_exact(sock, 2, timeout)
    if first[0] == 0x04:
        return first, False
    size = struct.unpack(">H", first)[0]
    return first + recv_exact(sock, size, timeout), True


def read_ack(h, sock, timeout=5.0):
    msg, eip8 = read_handshake_message(sock, timeout)
    if eip8:
        plain = ecies_decrypt(h.priv, msg[2:], msg[:2])
        body, _ = rlp_item(plain, 0, strict=False)  # the padding follows the list
        h.remote_eph, h.remote_nonce = body[0], body[1]
        h.remote_version = rlp_int(body[2])
        if len(h.remote_eph) != 64 or len(h.remote_nonce) != 32:
            raise CryptoError("malformed EIP-8 ack")
    else:
        msg += recv_exact(sock, 210 - 2, timeout)
        plain = ecies_decrypt(h.priv, msg)
        h.remote_eph, h.remote_nonce = plain[:64], plain[64:96]
    h.ack = msg
    return eip8, plain


def read_auth(h, sock, timeout=5.0):
    msg, eip8 = read_handshake_message(sock, timeout)
    if eip8:
        plain = ecies_decrypt(h.priv, msg[2:], msg[:2])
        body, _ = rlp_item(plain, 0, strict=False)
        sig, h.remote_pub, h.remote_nonce = body[0], body[1], body[2]
        h.remote_version = rlp_int(body[3])
    else:
        msg += recv_exact(sock, 307 - 2, timeout)
        plain = ecies_decrypt(h.priv, msg)
        sig, h.remote_pub, h.remote_nonce = plain[:65], plain[97:161], plain[161:193]
    h.remote_eph = recover(sig, xor(ecdh(h.priv, h.remote_pub), h.remote_nonce))
    h.auth = msg
    return eip8, plain


def make_ack(h, legacy=False, version=4, extra=()):
    if legacy:
        h.ack = ecies_encrypt(h.remote_pub, public_key(h.eph) + h.nonce + b"\x00")
    else:
        body = rlp([public_key(h.eph), h.nonce, version] + list(extra))
        pad = os.urandom(60)
        prefix = struct.pack(">H", len(body) + len(pad) + 113)
        h.ack = prefix + ecies_encrypt(h.remote_pub, body + pad, prefix)
    return h.ack


# ---------------------------------------------------------------- RLPx frames

class FrameError(Exception):
    pass


class FrameCodec:
    def __init__(self, aes_secret, mac_secret, egress, ingress):
        self.enc = Cipher("aes-256-ctr", aes_secret, b"\x00" * 16)
        self.dec = Cipher("aes-256-ctr", aes_secret, b"\x00" * 16)
        self.ecb = Cipher("aes-256-ecb", mac_secret)
        self.egress, self.ingress = egress, ingress

    def _header_mac(self, mac, header_ct):
        mac.update(xor(self.ecb.update(mac.digest()[:16]), header_ct))
        return mac.digest()[:16]

    def _frame_mac(self, mac, body_ct):
        mac.update(body_ct)
        seed = mac.digest()[:16]
        mac.update(xor(self.ecb.update(seed), seed))
        return mac.digest()[:16]

    def seal(self, body):
        header = len(body).to_bytes(3, "big") + b"\xc2\x80\x80"
        header_ct = self.enc.update(header + b"\x00" * (16 - len(header)))
        header_mac = self._header_mac(self.egress, header_ct)
        body_ct = self.enc.update(body + b"\x00" * (-len(body) % 16))
        return header_ct + header_mac + body_ct + self._frame_mac(self.egress, body_ct)

    def read(self, sock, timeout):
        head = recv_exact(sock, 32, timeout)
        if self._header_mac(self.ingress, head[:16]) != head[16:]:
            raise FrameError("header MAC mismatch")
        header = self.dec.update(head[:16])
        size = int.from_bytes(header[:3], "big")
        padded = size + (-size % 16)
        rest = recv_exact(sock, padded + 16, timeout)
        if self._frame_mac(self.ingress, rest[:padded]) != rest[padded:]:
            raise FrameError("frame MAC mismatch")
        return header, self.dec.update(rest[:padded])[:size]


class Session:
    """An RLPx connection after the handshake: frames of (message id, payload)."""

    def __init__(self, sock, codec):
        self.sock, self.codec = sock, codec

    def send(self, msg_id, payload_item):
        self.send_raw(rlp(msg_id) + rlp(payload_item))

    def send_raw(self, body):
        self.sock.sendall(self.codec.seal(body))

    def recv(self, timeout=5.0):
        """(id, payload RLP bytes, header) of the next frame."""
        header, body = self.codec.read(self.sock, timeout)
        item, end = rlp_item(body, 0)
        return rlp_int(item), body[end:], header

    def recv_until(self, want_id, timeout=5.0, seen=None):
        """The payload of the first frame with want_id; the other frames go to seen."""
        deadline = time.monotonic() + timeout
        while True:
            msg_id, payload, _ = self.recv(max(0.01, deadline - time.monotonic()))
            if msg_id == want_id:
                return payload
            if seen is not None:
                seen.append((msg_id, payload))

    def drain(self, duration):
        """Every frame that arrives within duration seconds, and whether the
        peer closed meanwhile."""
        frames, deadline = [], time.monotonic() + duration
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return frames, False
            try:
                msg_id, payload, _ = self.recv(left)
                frames.append((msg_id, payload))
            except socket.timeout:
                return frames, False
            except (EOFError, ConnectionResetError):
                return frames, True

    def close(self):
        self.sock.close()


def hello_payload(priv, caps, version=5, client="interop-peer/0.1", port=0):
    return [version, client, [[name, v] for name, v in caps], port, public_key(priv)]


# ---------------------------------------------------------------- envelopes

def envelope_pow_hash(expiry, ttl, topic, data, nonce):
    return keccak(rlp([expiry, ttl, topic, data]) + nonce.to_bytes(8, "big"))


def leading_zero_bits(h):
    n = 0
    for b in h:
        if b:
            return n + 8 - b.bit_length()
        n += 8
    return n


def envelope_pow(env, nonce=None):
    expiry, ttl, topic, data, n = env
    h = envelope_pow_hash(expiry, ttl, topic, data, n if nonce is None else nonce)
    return 2.0 ** leading_zero_bits(h) / ((20 + len(data)) * ttl)


def mine_envelope(expiry, ttl, topic, data, target_pow):
    """The smallest nonce whose proof of work reaches target_pow."""
    prefix = Keccak256(rlp([expiry, ttl, topic, data]))
    need = (20 + len(data)) * ttl * target_pow
    nonce = 0
    while True:
        h = prefix.copy().update(nonce.to_bytes(8, "big")).digest()
        if 2.0 ** leading_zero_bits(h) >= need:
            return nonce
        nonce += 1


def topic_bloom(topic):
    """64 bytes with three bits per topic: for byte j of the first three, bit
    index topic[j] (+256 when bit j of topic[3] is set); bit k sits in byte
    k // 8 at position k % 8."""
    bloom = bytearray(64)
    for j in range(3):
        k = topic[j] + (256 if topic[3] & (1 << j) else 0)
        bloom[k // 8] |= 1 << (k % 8)
    return bytes(bloom)


def encode_payload(payload, sym_key=None, dst=None, src=None):
    """flags | length (little-endian) | payload | padding | signature, the
    padding filling the plain form to a multiple of 256; then ECIES to dst,
    or AES-256-GCM under sym_key as ciphertext | tag | IV."""
    n = len(payload)
    len_len = 3 if n > 0xFFFF else 2 if n > 0xFF else 1
    plain = bytes([len_len | (0x04 if src else 0)]) + n.to_bytes(4, "little")[:len_len] + payload
    plain += os.urandom(256 - (len(plain) + (65 if src else 0)) % 256)
    if src:
        plain += sign(src, keccak(plain))
    if dst:
        return ecies_encrypt(dst, plain)
    iv = os.urandom(12)
    ct, tag = aes_gcm_encrypt(sym_key, iv, plain)
    return ct + tag + iv


def decode_payload(data, sym_key=None, priv=None):
    """(payload, padding, signer key or None), or None when the key does not fit."""
    if priv:
        try:
            plain = ecies_decrypt(priv, data)
        except CryptoError:
            return None
    else:
        if len(data) < 29:
            return None
        plain = aes_gcm_decrypt(sym_key, data[-12:], data[:-28], data[-28:-12])
        if plain is None:
            return None
    len_len = plain[0] & 3
    n = int.from_bytes(plain[1:1 + len_len], "little")
    start = 1 + len_len
    signer, end = None, len(plain)
    if plain[0] & 0x04:
        end -= 65
        signer = recover(plain[end:], keccak(plain[:end]))
    return plain[start:start + n], plain[start + n:end], signer


# ---------------------------------------------------------------- discovery v4

def disc_pack(priv, ptype, payload):
    msg = bytes([ptype]) + rlp(payload)
    sig = sign(priv, keccak(msg))
    return keccak(sig + msg) + sig + msg


def disc_unpack(packet):
    """(hash, sender key, type, payload item), or raises."""
    if len(packet) < 98:
        raise RlpError("short discovery packet")
    h = packet[:32]
    if keccak(packet[32:]) != h:
        raise CryptoError("discovery packet hash mismatch")
    sender = recover(packet[32:97], keccak(packet[97:]))
    item, _ = rlp_item(packet, 98)
    return h, sender, packet[97], item


def endpoint(ip, udp, tcp):
    return [socket.inet_aton(ip), udp, tcp]
