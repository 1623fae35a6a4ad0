"""The driver's exceptions.

Every exception the driver raises on purpose derives from CorvaneError:

- OperationError: the server refused the request; ``message`` is its text.
- ConnectionError: the transport failed (connect, TLS, send, receive, time
  limit, a malformed reply). Also a builtins.ConnectionError, so code that
  catches the standard one keeps working. The connection involved is closed
  and never handed out again.
- InvalidDocument: a value the server cannot store or a driver argument out
  of range; raised before anything is sent. Also a ValueError.
"""

from __future__ import annotations

import builtins


class CorvaneError(Exception):
    """Base class of every error the driver raises."""


class OperationError(CorvaneError):
    """The server answered the request with a failure.

    ``message`` holds the server's error text unchanged.
    """

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message


class ConnectionError(CorvaneError, builtins.ConnectionError):  # noqa: A001 - the driver's own
    """The connection to the server failed or the server's reply was unreadable."""


class InvalidDocument(CorvaneError, ValueError):
    """A value cannot be sent to the server; nothing was sent.

    ``path`` names where in the document the value sits ("" for the top
    level), e.g. "tags.2".
    """

    def __init__(self, reason: str, path: str = "") -> None:
        self.reason = reason
        self.path = path
        super().__init__(f"{reason} (at {path})" if path else reason)
