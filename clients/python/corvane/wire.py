"""One connection speaking the framed protocol.

A frame is a 16-byte little-endian header (total length, request id,
response-to, operation code) followed by a JSON body. Every request record
is a JSON object; its byte fields (filters, documents, pipelines) carry JSON
texts in base64. The server answers each request with exactly one reply
frame, in order, so a connection serves one request at a time.

A Connection is not thread-safe: the pool (pool.py) hands each to one
thread at a time. After any transport failure it is closed and reports
``broken``; it is never used again.
"""

from __future__ import annotations

import binascii
import json
import socket
import ssl
import struct
from typing import Any

from .errors import ConnectionError, OperationError

OP_UPDATE = 2001
OP_INSERT = 2002
OP_QUERY = 2004
OP_DELETE = 2006
OP_COMMAND = 2010
OP_CREATE_INDEX = 2012
OP_DROP_INDEX = 2013
OP_AGGREGATE = 2014
OP_BEGIN_TX = 2015
OP_COMMIT_TX = 2016
OP_ABORT_TX = 2017
OP_AUTH = 2018
OP_STATS = 2019

HEADER = struct.Struct("<iiii")
HEADER_SIZE = HEADER.size
_LENGTH = struct.Struct("<i")  # a frame's first field, its total length
# Bytes asked of each read: a typical reply and more, yet small enough that
# the read's buffer comes from the heap rather than a fresh mapping.
_READ_SIZE = 65536
MAX_MESSAGE_SIZE = 50_331_648  # the largest frame either side accepts, header included

_body_encoder = json.JSONEncoder(ensure_ascii=False, separators=(",", ":")).encode
_reply_decoder = json.JSONDecoder()


def encode_record(record: dict[str, Any]) -> bytes:
    """A request record's JSON body."""
    return _body_encoder(record).encode()


def b64(text: bytes) -> str:
    """A byte field's wire form."""
    return binascii.b2a_base64(text, newline=False).decode("ascii")


class Connection:
    """A TCP (optionally TLS) connection, authenticated when asked to."""

    def __init__(
        self,
        host: str,
        port: int,
        *,
        tls: bool | ssl.SSLContext,
        timeout: float | None,
        user: str | None,
        password: str | None,
    ) -> None:
        self.broken = False
        self._request_id = 0
        self._buffer = bytearray()
        where = f"{host}:{port}"
        self.address = where
        try:
            sock = socket.create_connection((host, port), timeout=timeout)
        except OSError as error:
            raise ConnectionError(f"failed to connect to {where}: {error}") from error
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if tls:
                context = tls if isinstance(tls, ssl.SSLContext) else ssl.create_default_context()
                sock = context.wrap_socket(sock, server_hostname=host)
            if timeout is not None and not tls:
                # The kernel enforces the limit: a socket in timeout mode
                # would poll before every send and receive, two system calls
                # more per request.
                limit = struct.pack("ll", int(timeout), int(timeout % 1 * 1e6))
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, limit)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, limit)
                sock.settimeout(None)
        except (OSError, ValueError) as error:
            sock.close()
            raise ConnectionError(f"TLS handshake with {where} failed: {error}") from error
        self._sock = sock
        if user is not None:
            try:
                self.call(OP_AUTH, {"Username": user, "Password": password or ""})
            except BaseException:
                self.close()
                raise

    def close(self) -> None:
        """Closes the socket; the connection is broken from then on."""
        self.broken = True
        try:
            self._sock.close()
        except OSError:
            pass

    def call(self, op: int, record: dict[str, Any]) -> dict[str, Any]:
        """Sends one request record and returns the reply record (see send)."""
        return self.send(op, encode_record(record))

    def send(self, op: int, body: bytes) -> dict[str, Any]:
        """Sends one request body (a record's JSON text) and returns the reply record.

        Raises OperationError when the server answers with a failure (the
        connection stays usable) and ConnectionError when the transport
        fails (the connection is closed). Anything else that interrupts the
        exchange also closes the connection, since its reply may still come.
        """
        if self.broken:
            raise ConnectionError("connection is closed")
        total = HEADER_SIZE + len(body)
        if total > MAX_MESSAGE_SIZE:
            raise OperationError(f"message too large: {total}")
        self._request_id = (self._request_id + 1) & 0x7FFFFFFF
        try:
            self._sock.sendall(HEADER.pack(total, self._request_id, 0, op) + body)
            reply = parse_reply(self._read_frame())
        except (BlockingIOError, TimeoutError) as error:  # SO_RCVTIMEO / SO_SNDTIMEO ran out
            self.close()
            raise ConnectionError("no reply from the server in time: timed out") from error
        except OSError as error:
            self.close()
            raise ConnectionError(f"connection to the server failed: {error}") from error
        except ValueError as error:  # also UnicodeDecodeError, json errors
            self.close()
            raise ConnectionError(f"unreadable reply from the server: {error}") from error
        except BaseException:
            self.close()
            raise
        if reply.get("OK") != 1:
            raise OperationError(str(reply.get("ErrorMessage") or "request failed"))
        return reply

    def _read_frame(self) -> bytes:
        buffer = self._buffer
        if not buffer:
            # The usual reply comes whole in one read: its body is cut from
            # the read's bytes, with no buffer in between.
            chunk = self._sock.recv(_READ_SIZE)
            if not chunk:
                raise OSError("connection closed by the server")
            if len(chunk) >= HEADER_SIZE and _LENGTH.unpack_from(chunk)[0] == len(chunk):
                return chunk[HEADER_SIZE:]
            buffer += chunk
        while len(buffer) < HEADER_SIZE:
            self._receive()
        length = HEADER.unpack_from(buffer)[0]
        if not HEADER_SIZE <= length <= MAX_MESSAGE_SIZE:
            raise ValueError(f"invalid message length: {length}")
        while len(buffer) < length:
            self._receive()
        body = bytes(buffer[HEADER_SIZE:length])
        del buffer[:length]
        return body

    def _receive(self) -> None:
        chunk = self._sock.recv(_READ_SIZE)
        if not chunk:
            raise OSError("connection closed by the server")
        self._buffer += chunk


# A successful reply as the server writes it: {"OK":1,"N":<n>,"CursorID":0,
# "Documents":null|[]|["<base64>",...],"ErrorMessage":""}.
_OK_HEAD = b'{"OK":1,"N":'
_DOCUMENTS_KEY = b',"CursorID":0,"Documents":'
_OK_TAIL = b',"ErrorMessage":""}'


def parse_reply(body: bytes) -> dict[str, Any]:
    """The reply record of a frame's body.

    A successful reply in the server's own form is taken apart directly,
    which costs a fraction of a JSON parse on the path of every query (base64
    holds no quote, so the documents split at '","'); any other body goes
    through the JSON reader. Raises ValueError when the body is not a record.
    """
    if body.startswith(_OK_HEAD) and body.endswith(_OK_TAIL):
        comma = body.find(b",", len(_OK_HEAD))
        count = body[len(_OK_HEAD):comma]
        if comma > 0 and body.startswith(_DOCUMENTS_KEY, comma) and count.isdigit():
            documents = body[comma + len(_DOCUMENTS_KEY):len(body) - len(_OK_TAIL)]
            if documents in (b"null", b"[]"):
                return {"OK": 1, "N": int(count), "Documents": None}
            if documents.startswith(b'["') and documents.endswith(b'"]'):
                return {"OK": 1, "N": int(count), "Documents": documents[2:-2].split(b'","')}
    reply = _reply_decoder.decode(body.decode())
    if type(reply) is not dict:
        raise ValueError("reply body is not a JSON object")
    return reply


def reply_documents(reply: dict[str, Any]) -> list[bytes]:
    """The JSON texts of a reply's documents (none when the field is null)."""
    texts = reply.get("Documents")
    if not texts:
        return []
    try:
        return [binascii.a2b_base64(text) for text in texts]
    except (TypeError, ValueError) as error:
        raise ConnectionError(f"unreadable reply from the server: {error}") from error
