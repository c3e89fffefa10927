"""A small WebSocket (RFC 6455) implementation for the test fakes.

Standard library only, written from the RFC, so that tests can check our
WebSocket code against a stack that shares nothing with it. Text and binary
messages, fragmentation, ping/pong and close; no extensions.
"""

import base64
import hashlib
import json
import os
import socket
import struct
import sys
from urllib.parse import urlsplit

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA


def emit(event, **fields):
    """One event as a JSON line on standard output, flushed at once."""
    fields["event"] = event
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


def preview(data):
    """At most the first 4096 bytes of a message, as text, for event lines."""
    return data[:4096].decode("utf-8", "replace")


def accept_key(key):
    return base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()


def mask_payload(key, data):
    if not data:
        return data
    k = (key * (len(data) // 4 + 1))[: len(data)]
    return (int.from_bytes(data, "big") ^ int.from_bytes(k, "big")).to_bytes(len(data), "big")


def frame(opcode, payload, fin=True, mask=True):
    """The bytes of one frame; clients mask, servers do not."""
    head = bytes([(0x80 if fin else 0) | opcode])
    bit = 0x80 if mask else 0
    n = len(payload)
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + struct.pack("!H", n)
    else:
        head += bytes([bit | 127]) + struct.pack("!Q", n)
    if mask:
        key = os.urandom(4)
        return head + key + mask_payload(key, payload)
    return head + payload


def read_head(sock, limit=65536):
    """Reads an HTTP head; gives (head text, bytes read past it)."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(4096)
        if not chunk:
            raise EOFError("connection closed during the HTTP head")
        buf += chunk
        if len(buf) > limit:
            raise ValueError("HTTP head too long")
    head, rest = buf.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def parse_headers(lines):
    headers = {}
    for line in lines:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    return headers


def connect(url, headers, pipeline=(), open_headers=False):
    """Opens a client WebSocket on ws://`url` with the extra request
    `headers`, sending the `pipeline` texts right behind the handshake.
    A refused upgrade (or a wrong accept key) is emitted as "refused" and
    ends the process; else emits "open" (with the reply's headers when
    `open_headers`) and gives the Peer."""
    u = urlsplit(url)
    sock = socket.create_connection((u.hostname, u.port or 80), timeout=60)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    target = (u.path or "/") + ("?" + u.query if u.query else "")
    key = base64.b64encode(os.urandom(16)).decode()
    lines = [
        f"GET {target} HTTP/1.1",
        f"Host: {u.netloc}",
        "Upgrade: websocket",
        "Connection: Upgrade",
        f"Sec-WebSocket-Key: {key}",
        "Sec-WebSocket-Version: 13",
    ] + headers
    data = ("\r\n".join(lines) + "\r\n\r\n").encode()
    for text in pipeline:
        data += frame(OP_TEXT, text.encode(), mask=True)
    sock.sendall(data)
    head, rest = read_head(sock)
    status_line, *header_lines = head.split("\r\n")
    status = int(status_line.split()[1])
    got = parse_headers(header_lines)
    if status != 101:
        n = int(got.get("content-length", "0"))
        body = rest
        while len(body) < n:
            chunk = sock.recv(4096)
            if not chunk:
                break
            body += chunk
        emit("refused", status=status, body=body.decode("utf-8", "replace"))
        sys.exit(0)
    if got.get("sec-websocket-accept") != accept_key(key):
        emit("refused", status=status, body="bad Sec-WebSocket-Accept")
        sys.exit(0)
    if open_headers:
        emit("open", status=status, headers=got)
    else:
        emit("open", status=status)
    return Peer(sock, client=True, leftover=rest)


class Peer:
    """One open WebSocket; `client` decides masking."""

    def __init__(self, sock, client, leftover=b""):
        self.sock = sock
        self.client = client
        self.buf = leftover

    def _read_exact(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(max(65536, n - len(self.buf)))
            if not chunk:
                raise EOFError("connection closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def send(self, opcode, payload, fin=True):
        self.sock.sendall(frame(opcode, payload, fin=fin, mask=self.client))

    def send_text(self, text):
        self.send(OP_TEXT, text.encode() if isinstance(text, str) else text)

    def send_close(self, code=1000, reason=b""):
        self.send(OP_CLOSE, struct.pack("!H", code) + reason)

    def read_frame(self):
        b0, b1 = self._read_exact(2)
        fin = bool(b0 & 0x80)
        opcode = b0 & 0x0F
        masked = bool(b1 & 0x80)
        n = b1 & 0x7F
        if n == 126:
            (n,) = struct.unpack("!H", self._read_exact(2))
        elif n == 127:
            (n,) = struct.unpack("!Q", self._read_exact(8))
        key = self._read_exact(4) if masked else None
        payload = self._read_exact(n)
        if key:
            payload = mask_payload(key, payload)
        return fin, opcode, payload

    def read_message(self, answer_pings=True):
        """("text"|"binary", bytes) or ("close", code, reason); pings answered."""
        parts, kind = [], None
        while True:
            fin, opcode, payload = self.read_frame()
            if opcode == OP_PING:
                if answer_pings:
                    self.send(OP_PONG, payload)
                continue
            if opcode == OP_PONG:
                continue
            if opcode == OP_CLOSE:
                code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 1005
                return ("close", code, payload[2:].decode("utf-8", "replace"))
            if opcode in (OP_TEXT, OP_BINARY):
                kind = "text" if opcode == OP_TEXT else "binary"
            parts.append(payload)
            if fin:
                return (kind, b"".join(parts))
