#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Seeds are well-formed messages of each protocol, so that the fuzzer starts
from inputs that reach deep into the parsers. Files already present (such as
inputs kept from fixed crashes) are left alone. The key seed is made with
openssl; run from anywhere: python3 fuzz/make_corpus.py
"""
import os
import struct
import subprocess
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# --- packets -----------------------------------------------------------
def packet(command, arg0, arg1, payload=b""):
    word = struct.unpack("<I", command)[0] if isinstance(command, bytes) else command
    header = struct.pack("<6I", word, arg0, arg1, len(payload), sum(payload) & 0xFFFFFFFF,
                         word ^ 0xFFFFFFFF)
    return header + payload


VERSION, MAXP = 0x01000002, 4096
EXT_SYNC, EXT_CNXN, EXT_AUTH, EXT_WAUTH = 0xF34E5953, 0xFE584E43, 0xF8545541, 0xFF567457
SEAL, AUTHORIZED, ON_CNXN, RECOVERY = 0x08, 0x01, 0x02, 0x04
cnxn = packet(b"CNXN", VERSION, MAXP, b"host::9\0")
put("packet", "connect", bytes([0]) + cnxn + packet(b"PERM", 0, 0, bytes(129)))
put("packet", "open_shell", bytes([ON_CNXN]) + cnxn + packet(b"OPEN", 1, 0, b"shell:ls\0"))
put("packet", "stream", bytes([AUTHORIZED]) + packet(b"OPEN", 5, 0, b"sync:\0") +
    packet(b"OKAY", 5, 1) + packet(b"WRTE", 5, 1, b"STAT\x05\0\0\0/data") +
    packet(b"CLSE", 5, 1))
put("packet", "sync_stop", bytes([AUTHORIZED]) + packet(b"SYNC", 1, 7) + packet(b"SYNC", 0, 0))
put("packet", "unsealed", bytes([SEAL | AUTHORIZED]) +
    packet(b"OPEN", 2, 0, b"tcp:5555\0")[:24] + b"tcp:5555\0")
put("packet", "extension", bytes([0]) + packet(EXT_CNXN, 0x01000000, 4096, b"host::\0") +
    packet(EXT_AUTH, 2, 0, bytes(256)) + packet(EXT_SYNC, 1, 2) +
    packet(EXT_WAUTH, 3, 0, b"QAAAAA== key\0"))
put("packet", "recovery", bytes([RECOVERY | AUTHORIZED]) + packet(b"OPEN", 3, 0, b"recover:10\0"))

# --- banners -----------------------------------------------------------
for i, b in enumerate([b"host::9", b"device:product:10", b"recovery::", b"sideload:p:8:extra",
                       b"bootloader", b"host:a\0:b:9"]):
    put("banner", "banner%d" % i, b)

# --- sync requests -----------------------------------------------------
def req(rid, data):
    return rid + struct.pack("<I", len(data)) + data


body = b"hello, phone\n"
put("sync", "push_pull", req(b"SEND", b"/sdcard/a/b.txt,33188") + req(b"DATA", body) +
    req(b"DONE", b"")[:4] + struct.pack("<I", 1700000000) + req(b"STAT", b"/sdcard/a/b.txt") +
    req(b"LIST", b"/sdcard/a") + req(b"RECV", b"/sdcard/a/b.txt") + b"QUIT\0\0\0\0")
put("sync", "symlink", req(b"SEND", b"/sdcard/l,41471") + req(b"DATA", b"/sdcard/a") +
    b"DONE" + struct.pack("<I", 0) + req(b"LIST", b"/sdcard") + b"QUIT\0\0\0\0")
put("sync", "nest", req(b"NEST", b"/sdcard") + req(b"STAT", b"/usr"))
put("sync", "bad_path", req(b"SEND", b"/sdcard/../x,420") + req(b"RECV", b"/none"))

# --- service names -----------------------------------------------------
for i, name in enumerate([b"getproperty:ro.build.version", b"setproperty:a.b:c",
                          b"getversion:", b"filemove:/sdcard/a,/sdcard/b", b"mkdir:/sdcard/x/y",
                          b"filerm:/sdcard/x", b"xfer-close:text:0001", b"tcp:5555",
                          b"localabstract:zoro", b"dev:/dev/null", b"send_to_framework:cmd",
                          b"remote_ctrl:x", b"shell:ls", b"recover:100", b"reboot:bootloader",
                          b"tcpip:5555"]):
    put("services", "name%d" % i, (b"\x01" if name.startswith(b"recover") else b"\0") + name)

# --- keys --------------------------------------------------------------
def key_seed():
    with tempfile.TemporaryDirectory() as tmp:
        pem = os.path.join(tmp, "k.pem")
        subprocess.run(["openssl", "genrsa", "-out", pem, "2048"], check=True,
                       capture_output=True)
        out = subprocess.run(["openssl", "rsa", "-in", pem, "-noout", "-modulus"], check=True,
                             capture_output=True, text=True).stdout
        n = int(out.strip().split("=")[1], 16)
        digest = bytes(range(20))
        dig = os.path.join(tmp, "d")
        with open(dig, "wb") as f:
            f.write(digest)
        sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", pem, "-in", dig,
                              "-pkeyopt", "digest:sha1"], check=True,
                             capture_output=True).stdout
    words = 64
    n0inv = (-pow(n, -1, 1 << 32)) % (1 << 32)
    rr = pow(2, 4096, n)
    record = struct.pack("<II", words, n0inv)
    record += n.to_bytes(256, "little") + rr.to_bytes(256, "little") + struct.pack("<I", 65537)
    import base64
    line = base64.b64encode(record) + b" user@host\n"
    return line + b"\0" + sig + digest


put("keys", "signed", key_seed())
put("keys", "short", b"QUFBQQ==\n")
put("keys", "padding", b"QQ== comment")

# --- framework messages ------------------------------------------------
def fw(ident, mtype, body):
    return ident + b"%04x" % mtype + b"%08x" % len(body) + body


put("framework", "reply", fw(b"@@@@", 0, b"answer text"))
put("framework", "restore", fw(b"@@@@", 1, b"0001OK"))
put("framework", "local", fw(b"0000", 1, b"0002wireless") + fw(b"0000", 1, b"0003DISABLE"))
put("framework", "sharenet", fw(b"0000", 2, b"0001payload") + fw(b"0000", 7, b""))

# --- companion pipes ---------------------------------------------------
def tndr(mtype, word, payload):
    return struct.pack(">4I", 0x544E4452, mtype, len(payload), 0) [:12] + word + payload


def xfer(arg, flags, app, host):
    return bytes([len(arg)]) + arg + bytes([flags]) + struct.pack("<H", len(app)) + app + host


put("xfer", "data", xfer(b"msg", 1, tndr(2, b"@@@@", b"to host"),
                         struct.pack(">I", 5) + b"hello" + struct.pack(">I", 0)))
put("xfer", "event", xfer(b"event", 2, tndr(1, b"@@@@", b"event-connect"), b""))
put("xfer", "long", xfer(b"msg", 1, b"", struct.pack(">I", 5000) + bytes(5000)))
put("xfer", "unaccepted", xfer(b"msg", 0, tndr(3, b"@@@@", b"x"), b"\0\0\0\1z"))

# --- images ------------------------------------------------------------
def png(width, height, color_type, depth, rows, palette=None):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth,
                                                            color_type, 0, 0, 0))
    if palette:
        out += chunk(b"PLTE", palette)
    raw = b"".join(b"\0" + r for r in rows)
    return out + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


put("png", "rgb", png(3, 2, 2, 8, [bytes(range(9))] * 2))
put("png", "rgba", png(2, 2, 6, 8, [bytes(range(8))] * 2))
put("png", "palette", png(4, 1, 3, 8, [bytes([0, 1, 1, 0])], palette=bytes(range(6))))
put("png", "gray", png(2, 2, 0, 8, [b"\0\xff"] * 2))
