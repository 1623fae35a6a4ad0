"""Failover against a three-member cluster, and what a re-sent write carries."""

from __future__ import annotations

import json
import socket
import struct
import threading
import time
import unittest

from corvane import Client, ConnectionError, OperationError
from corvane import wire

from .server import Server, free_port

_STATE_ARGS = wire.b64(b"null")


def replication_state(port: int) -> dict | None:
    """The member's own view ({"id", "state", "leader", ...}), or None when it does not answer."""
    try:
        conn = wire.Connection("127.0.0.1", port, tls=False, timeout=1, user=None, password=None)
    except ConnectionError:
        return None
    try:
        reply = conn.call(wire.OP_COMMAND, {"Database": "admin", "Command": "replicationState",
                                            "Args": _STATE_ARGS})
        return json.loads(wire.reply_documents(reply)[0])
    except (ConnectionError, OperationError):
        return None
    finally:
        conn.close()


class ClusterTest(unittest.TestCase):
    def setUp(self) -> None:
        raft = [free_port() for _ in range(3)]
        clients = [free_port() for _ in range(3)]
        members = ",".join(f"{i + 1}@127.0.0.1:{raft[i]}/127.0.0.1:{clients[i]}" for i in range(3))
        self.servers = [
            Server(f"[replication]\nnode_id = {i + 1}\nmembers = {members}\n"
                   "election_timeout_ms = 300\n", port=clients[i])
            for i in range(3)
        ]
        for server in self.servers:
            self.addCleanup(server.close)
            server.start()

    def leader(self, running: list[Server]) -> Server:
        """The member the running ones agree leads, once they do (10 s at most)."""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            states = [replication_state(server.port) for server in running]
            leaders = {s["leader"] for s in states if s is not None}
            if len(leaders) == 1 and None not in states:
                (leader_id,) = leaders
                for server, state in zip(running, states):
                    if state["id"] == leader_id and state["state"] == "leader":
                        return server
            time.sleep(0.05)
        self.fail("no leader elected")

    def test_writes_find_the_leader_and_survive_its_death(self) -> None:
        leader = self.leader(self.servers)
        followers = [server for server in self.servers if server is not leader]
        # A follower first: the first write is refused there and re-sent to the leader.
        order = [followers[0], leader, followers[1]]
        with Client(",".join(f"127.0.0.1:{s.port}" for s in order), pool_size=2,
                    timeout=5) as client:
            items = client.database("shop").collection("items")
            first = items.insert_one({"n": 1})
            self.assertEqual(items.find_one({"n": 1})["_id"], first)  # read on the leader
            leader.kill()
            survivors = [followers[0], followers[1]]
            self.leader(survivors)
            # The pooled connection to the dead leader fails; the write goes on
            # to the next member and from there to the new leader.
            second = items.insert_one({"n": 2})
            self.assertEqual(items.count(), 2)
            self.assertEqual(items.find_one({"n": 2})["_id"], second)


class _FakeMember(threading.Thread):
    """Answers one request per connection: with `reply`, or by closing the connection."""

    def __init__(self, reply: bytes | None) -> None:
        super().__init__(daemon=True)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.reply = reply
        self.bodies: list[dict] = []

    def run(self) -> None:
        with self.listener:
            conn, _ = self.listener.accept()
            with conn:
                header = conn.recv(16, socket.MSG_WAITALL)
                length, request_id, _, _ = struct.unpack("<iiii", header)
                self.bodies.append(json.loads(conn.recv(length - 16, socket.MSG_WAITALL)))
                if self.reply is not None:
                    conn.sendall(struct.pack("<iiii", 16 + len(self.reply), 1, request_id, 1)
                                 + self.reply)
                    conn.recv(1)  # until the client goes


class ResentWriteTest(unittest.TestCase):
    def test_a_write_lost_with_its_connection_is_resent_with_the_same_operation_id(self) -> None:
        lost = _FakeMember(None)
        answers = _FakeMember(b'{"OK":1,"N":1,"CursorID":0,"Documents":null,"ErrorMessage":""}')
        for member in (lost, answers):
            member.start()
        with Client([f"127.0.0.1:{lost.port}", f"127.0.0.1:{answers.port}"], timeout=5) as client:
            client.database("db").collection("c").insert_one({"_id": 1})
        for member in (lost, answers):
            member.join(5)
        self.assertEqual(len(lost.bodies), 1)
        self.assertEqual(len(answers.bodies), 1)
        self.assertRegex(lost.bodies[0]["OpID"], "^[0-9a-f]{32}$")
        self.assertEqual(answers.bodies[0], lost.bodies[0])


if __name__ == "__main__":
    unittest.main()
