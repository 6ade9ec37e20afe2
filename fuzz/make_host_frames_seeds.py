#!/usr/bin/env python3
"""Writes the seeds of fuzz_host_frames into corpus/host_frames: conversations
of a program with the simulated host, as the bytes it sends on the socket
(SimHostProtocol.h: a 16-byte little-endian header, then the payload)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "host_frames")

CONTROL, HELLO, MATCHING, NOTIFY, NEXT, RELEASE, PORT, PORT_DESTROY, OPEN, CLOSE, SET_PORT, CALL, MAP = (
    1, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112)
RETAIN, FW_OPEN, FW_CLOSE, FW_READ, FW_WRITE = 113, 114, 115, 116, 117


def u32(v): return struct.pack("<I", v)
def u64(v): return struct.pack("<Q", v)
def blob(b): return u32(len(b)) + b
def string(s): return blob(s.encode())
def matching(pairs): return u32(len(pairs)) + b"".join(string(k) + string(v) for k, v in pairs)
def call(conn, selector, scalars=(), structure=b"", scalars_out=0, room=0):
    return (u32(conn) + u32(selector) + u32(len(scalars)) + b"".join(u64(s) for s in scalars) +
            blob(structure) + u32(scalars_out) + u32(room))


class Conversation:
    def __init__(self):
        self.bytes = b""
        self.request = 0

    def frame(self, kind, payload=b""):
        self.request += 1
        self.bytes += struct.pack("<IHHIi", len(payload), kind, 0, self.request, 0) + payload
        return self

    def command(self, line):
        return self.frame(CONTROL, line.encode())


MUVVESK = [("IOProviderClass", "MUVVESK")]


def opened():
    """Names 1 iterator, 2 service, 3 connection, 4 port."""
    c = Conversation().frame(HELLO, u32(1)).frame(MATCHING, matching(MUVVESK)).frame(NEXT, u32(1))
    return c.frame(OPEN, u32(2) + u32(0)).frame(PORT).frame(SET_PORT, u32(3) + u32(0) + u32(4) + u64(0x1234))


def seeds():
    c = opened()
    c.frame(CALL, call(3, 0, scalars_out=2)).frame(CALL, call(3, 1, room=128)).frame(CALL, call(3, 3, room=3816))
    c.frame(CALL, call(3, 2, structure=bytes(64))).frame(CALL, call(3, 21, structure=bytes(24)))
    c.frame(CALL, call(3, 14, structure=u32(0), room=24)).frame(MAP, u32(3) + u32(0)).frame(MAP, u32(3) + u32(1))
    c.frame(CLOSE, u32(3)).frame(RELEASE, u32(2)).frame(PORT_DESTROY, u32(4))
    yield "session", c.bytes

    yield "left-open", opened().frame(CALL, call(3, 21, structure=u64(1) + bytes(16))).bytes

    c = Conversation().frame(PORT).frame(NOTIFY, u32(1) + string("IOServiceFirstPublish") + matching(MUVVESK))
    c.frame(NEXT, u32(2)).frame(NEXT, u32(2)).frame(NOTIFY, u32(1) + string("IOServiceTerminate") + matching(MUVVESK))
    c.command("reset")
    yield "notifications", c.bytes

    c = Conversation()
    for line in ["status", "list", "help", "services", "clients", "notify 0x0a11ce0400000001 0x00000001 3",
                 "reset 0", "add", "remove 0x0a11ce0400000002", "addbus", "add bus 1"]:
        c.command(line)
    yield "commands", c.bytes

    request = u32(0xFFFF) + u32(0xE0000000) + u32(16) + u32(0) + bytes(4)
    c = opened().frame(CALL, call(3, 18, structure=request, room=16 + 16))
    yield "register-read", c.bytes

    # Names 1 iterator, 2 device service, 3 open device.
    c = Conversation().frame(HELLO, u32(1)).frame(MATCHING, matching([("IOProviderClass", "IOFireWireDevice")]))
    c.frame(NEXT, u32(1)).frame(RETAIN, u32(2)).frame(FW_OPEN, u32(2))
    c.frame(FW_READ, u32(3) + u32(0xFFFF) + u32(0xE0000000) + u32(40) + u32(0) + u32(0))
    c.frame(FW_WRITE, u32(3) + u32(0xFFFF) + u32(0xE0000000) + blob(bytes(4)) + u32(1) + u32(0))
    yield "firewire-device-left-open", c.bytes
    yield "firewire-device", c.frame(FW_CLOSE, u32(3)).frame(RELEASE, u32(2)).bytes

    truncated = Conversation().frame(HELLO, u32(7)).bytes + struct.pack("<IHHIi", 4096, MATCHING, 0, 9, 0) + b"\x01"
    yield "truncated", truncated


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    for name, data in seeds():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
