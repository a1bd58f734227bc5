#!/usr/bin/env python3
# Writes text-message.pgp, the hand-made packet stream of the text dump's golden tests: every
# byte is fixed here, so the file is the same on every run. The expected dumps beside it
# (text-*.txt) are what the dumper printed for it once checked by hand.
import os
import struct
import zlib


def length(n):
    if n < 192:
        return bytes([n])
    if n < 8384:
        n -= 192
        return bytes([(n >> 8) + 192, n & 0xFF])
    return b"\xff" + struct.pack(">I", n)


def packet(tag, body):
    return bytes([0xC0 | tag]) + length(len(body)) + body


def sub(stype, body, critical=False):
    return length(len(body) + 1) + bytes([stype | (0x80 if critical else 0)]) + body


def mpi(value):
    raw = value.to_bytes((value.bit_length() + 7) // 8, "big")
    return struct.pack(">H", value.bit_length()) + raw


def v4_sig(stype, hashed, unhashed, palg=22, halg=8):
    return (bytes([4, stype, palg, halg]) + struct.pack(">H", len(hashed)) + hashed +
            struct.pack(">H", len(unhashed)) + unhashed + b"\x12\x34" + mpi(0x41) + mpi(0x1FF))


FP = bytes(range(0x10, 0x24))
KEYID = FP[12:]

out = b""
# Password packet: version 4, AES-256, iterated and salted SHA256, no encrypted key.
out += packet(3, bytes([4, 9, 3, 8]) + bytes(range(0xA0, 0xA8)) + b"\x60")
# Public-key packet to an ECDH key: point and wrapped key of fixed bytes.
out += packet(1, b"\x03" + KEYID + b"\x12" + mpi((0x40 << 256) | 0x1234) + b"\x30" +
              bytes(range(0x50, 0x80)))
out += packet(10, b"PGP")
out += packet(4, bytes([3, 0, 8, 22]) + KEYID + b"\x01")
# Literal data whose file name carries an escape sequence.
out += packet(11, b"b\x0aa\x1b[1mb.txt" + struct.pack(">I", 86400) + b"hello\n")
embedded = v4_sig(0x19, sub(2, struct.pack(">I", 100)), sub(16, KEYID))
hashed = (sub(2, struct.pack(">I", 1000)) + sub(33, b"\x04" + FP) + sub(27, b"\x03") +
          sub(9, struct.pack(">I", 0), critical=True) + sub(11, bytes([9, 8, 7])) +
          sub(21, bytes([10, 8])) + sub(22, bytes([2, 1])) + sub(30, b"\x01") +
          sub(23, b"\x80") + sub(5, bytes([1, 60])) + sub(6, b"<.*@example\\.org>") +
          sub(20, b"\x80\x00\x00\x00" + struct.pack(">HH", 9, 11) + b"who@qel.t" +
              b"line\x1b[2Jtwo") +
          sub(20, b"\x00\x00\x00\x00" + struct.pack(">HH", 4, 40) + b"bin@" +
              bytes(range(0xC0, 0xE8))) +
          sub(31, bytes([22, 8]) + bytes(range(0x70, 0x90))) +
          sub(29, b"\x03" + b"moved\x07away") + sub(100, b"\x01\x02"))
unhashed = sub(16, KEYID) + sub(32, embedded)
out += packet(2, v4_sig(0x00, hashed, unhashed))
# A signature of algorithm 2, which no signature may use.
out += packet(2, v4_sig(0x00, sub(2, struct.pack(">I", 1000)), b"", palg=2))
out += packet(13, b"Carol \x1b]0;owned\x07 <carol@example.org>")
out += packet(17, bytes(40))
# Version 3 signature.
out += packet(2, bytes([3, 5, 0x10]) + struct.pack(">I", 5000) + KEYID + bytes([1, 8]) +
              b"\xab\xcd" + mpi(0x1FFFF))
# Compressed (ZLib) user ID.
out += packet(8, b"\x02" + zlib.compress(packet(13, b"inside <in@example.org>"), 9))
# Integrity-protected data, skipped unread.
out += packet(18, b"\x01" + bytes(range(32)))

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "text-message.pgp"), "wb") as f:
    f.write(out)
