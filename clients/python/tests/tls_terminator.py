"""A TLS endpoint on 127.0.0.1 in front of a plain server, for the tests.

It holds the test certificate in clients/testdata (for "localhost" and
127.0.0.1, self-signed, test use only) and hands the bytes of each
connection to the server and back, so that the driver's TLS path is tested
end to end whatever the server itself speaks.
"""

from __future__ import annotations

import select
import socket
import ssl
import threading
from pathlib import Path

TESTDATA = Path(__file__).resolve().parents[2] / "testdata"
CERTIFICATE = TESTDATA / "tls-test-cert.pem"
KEY = TESTDATA / "tls-test-key.pem"


class TLSTerminator:
    def __init__(self, target_port: int) -> None:
        self._target_port = target_port
        self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._context.load_cert_chain(CERTIFICATE, KEY)
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port: int = self._listener.getsockname()[1]
        self._closed = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def __enter__(self) -> TLSTerminator:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        self._closed.set()
        self._listener.close()

    def _accept(self) -> None:
        while not self._closed.is_set():
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn: socket.socket) -> None:
        # One thread moves both directions, so the TLS object is never used
        # by two threads at once.
        try:
            conn.settimeout(10)
            secure = self._context.wrap_socket(conn, server_side=True)
        except (OSError, ssl.SSLError):  # the client refused our certificate
            conn.close()
            return
        upstream = socket.create_connection(("127.0.0.1", self._target_port))
        with secure, upstream:
            secure.setblocking(False)
            while not self._closed.is_set():
                readable = [secure] if secure.pending() else select.select(
                    [secure, upstream], [], [], 0.2)[0]
                try:
                    for side in readable:
                        data = side.recv(65536)
                        if not data:
                            return
                        (upstream if side is secure else secure).sendall(data)
                except ssl.SSLWantReadError:
                    continue
                except OSError:
                    return
