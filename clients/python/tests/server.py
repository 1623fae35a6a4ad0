"""Starts a real corvane server on 127.0.0.1 for the tests.

The binary comes from $CORVANE_BIN_DIR, else the repository's build/bin.
Each server gets a temporary directory (configuration, data, logs), which
is removed when it stops.
"""

from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[3]
BIN_DIR = Path(os.environ.get("CORVANE_BIN_DIR", REPO / "build" / "bin"))


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Server:
    """One server process; start() waits until it listens."""

    def __init__(self, extra_config: str = "", port: int | None = None) -> None:
        self.dir = Path(tempfile.mkdtemp(prefix="corvane-py-"))
        self.port = port or free_port()
        (self.dir / "config.ini").write_text(
            f"[server]\nlisten_addr = 127.0.0.1:{self.port}\nmax_connections = 100\n"
            f"[storage]\ndata_dir = {self.dir / 'data'}\n{extra_config}")
        self._process: subprocess.Popen[bytes] | None = None

    def start(self) -> Server:
        log = self.dir / "stderr.txt"
        seen = log.stat().st_size if log.exists() else 0
        with open(log, "ab") as err, open(self.dir / "stdout.txt", "ab") as out:
            self._process = subprocess.Popen(
                [str(BIN_DIR / "corvane"), "-config", str(self.dir / "config.ini")],
                cwd=self.dir, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        deadline = time.monotonic() + 10
        while b"[Server] Listening on" not in log.read_bytes()[seen:]:
            if self._process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"server did not start:\n{log.read_text()}")
            time.sleep(0.01)
        return self

    def kill(self) -> None:
        """Kills the process at once (SIGKILL), as a crash would."""
        process, self._process = self._process, None
        if process is not None:
            process.kill()
            process.wait()

    def stop(self) -> None:
        """Stops the process (SIGTERM, then SIGKILL after 10 s); keeps the directory."""
        process, self._process = self._process, None
        if process is None or process.poll() is not None:
            return
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

    def close(self) -> None:
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
