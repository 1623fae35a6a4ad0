"""A small thread-safe pool of connections.

At most ``size`` connections exist at once; a thread that finds none idle
opens a new one while the limit allows, and otherwise waits (up to the
client's timeout) for one to come back. A connection that broke during its
use is closed and forgotten, so the next request opens a fresh one.

Each connection goes to one server address. A request asks for a
connection to the address it wants (a cluster's client moves to another
member after a failover); idle connections to other addresses are closed
on the way.
"""

from __future__ import annotations

import threading
import time
from collections.abc import Callable

from .errors import ConnectionError
from .wire import Connection


class Pool:
    def __init__(self, open_connection: Callable[[str], Connection], size: int,
                 wait: float | None) -> None:
        if size < 1:
            raise ValueError("pool_size must be at least 1")
        self._open = open_connection
        self._size = size
        self._wait = wait
        self._lock = threading.Lock()
        self._returned = threading.Condition(self._lock)
        # Guarded by _lock: idle connections (last in, first out) and the
        # number of connections open or opening, idle ones included.
        self._idle: list[Connection] = []
        self._count = 0
        self._closed = False

    def acquire(self, address: str) -> Connection:
        """A connection to `address` for the caller alone; give it back with release()."""
        with self._lock:
            if self._idle:  # the usual case: one lock, no waiting
                conn = self._idle.pop()
                if conn.address == address:
                    return conn
                self._idle.append(conn)
                self._close_others(address)
            deadline = None if self._wait is None else time.monotonic() + self._wait
            while not self._idle and self._count >= self._size and not self._closed:
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    raise ConnectionError("no connection became free in time")
                self._returned.wait(left)
            if self._closed:
                raise ConnectionError("client is closed")
            if self._idle:
                return self._idle.pop()
            self._count += 1
        try:
            return self._open(address)
        except BaseException:
            self._forget()
            raise

    def _close_others(self, address: str) -> None:
        """Closes the idle connections to other addresses; called under _lock."""
        others = [conn for conn in self._idle if conn.address != address]
        self._idle = [conn for conn in self._idle if conn.address == address]
        self._count -= len(others)
        for conn in others:  # closing a socket does not block
            conn.close()
        self._returned.notify_all()

    def release(self, conn: Connection) -> None:
        """Takes a connection back; a broken one is closed, never reused."""
        with self._lock:
            if not conn.broken and not self._closed:
                self._idle.append(conn)
                self._returned.notify()
                return
        conn.close()
        self._forget()

    def _forget(self) -> None:
        with self._lock:
            self._count -= 1
            self._returned.notify()

    def close(self) -> None:
        """Closes the idle connections; those in use close when released."""
        with self._lock:
            self._closed = True
            idle, self._idle = self._idle, []
            self._count -= len(idle)
            self._returned.notify_all()
        for conn in idle:
            conn.close()
