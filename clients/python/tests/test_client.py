"""The driver against a real server on 127.0.0.1."""

from __future__ import annotations

import builtins
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest
from datetime import datetime, timezone
from pathlib import Path

import corvane
from corvane import Client, InvalidDocument, ObjectID, OperationError

from .server import Server, free_port
from .tls_terminator import CERTIFICATE, KEY, TLSTerminator

HERE = Path(__file__).resolve().parent
server: Server


def setUpModule() -> None:
    global server
    server = Server().start()


def tearDownModule() -> None:
    server.close()


class DriverTest(unittest.TestCase):
    def setUp(self) -> None:
        self.client = Client("127.0.0.1", server.port, timeout=5)
        self.db = self.client.database(self.id().rsplit(".", 1)[-1])
        self.coll = self.db.collection("items")

    def tearDown(self) -> None:
        self.db.drop()
        self.client.close()


class ValueRoundTripTest(DriverTest):
    def test_every_kind_of_value_comes_back_as_it_went(self) -> None:
        friend = ObjectID()
        document = {
            "_id": ObjectID(), "text": "héllo \u2028 \"q\"", "int": 42, "negative": -7,
            "big": 2**53, "float": 0.1, "whole_float": 3.0, "huge": 1e300, "tiny": 5e-324,
            "true": True, "none": None, "friend": friend,
            "at": datetime(2024, 5, 1, 10, 20, 30, 123000, tzinfo=timezone.utc),
            "nested": {"list": [1, "two", [3.5, {"deep": False}]], "empty": {}}, "empty": [],
            "bytes": b"\x00\xff\x10", "no_bytes": b"", "byte_list": [b"a", {"b": b"b"}],
            "date_text": "2024-05-01T10:20:30.123Z",
        }
        self.coll.insert_one(document)
        found = self.coll.find_one({"_id": document["_id"]})
        self.assertEqual(found, document)
        self.assertIs(type(found["whole_float"]), int)  # whole numbers read back as int
        self.assertIs(type(found["huge"]), float)
        self.assertIs(type(found["date_text"]), str)
        self.assertEqual(self.coll.find(projection={"bytes": 1, "_id": 0}), [{"bytes": b"\x00\xff\x10"}])
        self.assertEqual(self.coll.aggregate([{"$project": {"no_bytes": 1}}]),
                         [{"_id": document["_id"], "no_bytes": b""}])
        # An update can leave ordinary documents shaped like typed values;
        # they read back as the documents they are.
        self.coll.update_one({}, {"$set": {"look.$oid": str(friend), "when.$date": "soon",
                                           "deep.$doc.$binary": "AA=="}})
        found = self.coll.find_one({"bytes": b"\x00\xff\x10"})
        self.assertEqual((found["look"], found["when"], found["deep"]),
                         ({"$oid": str(friend)}, {"$date": "soon"}, {"$doc": {"$binary": "AA=="}}))
        # Identifiers and dates also work as filter values.
        self.assertEqual(self.coll.count({"friend": friend}), 1)
        self.assertEqual(self.coll.count({"at": {"$gt": datetime(2024, 5, 1, tzinfo=timezone.utc)}}), 1)
        self.assertEqual(self.coll.count({"at": {"$gt": datetime(2024, 6, 1)}}), 0)

    def test_insert_makes_ids_and_keeps_given_ones(self) -> None:
        document = {"name": "a"}
        made = self.coll.insert_one(document)
        self.assertIsInstance(made, ObjectID)
        self.assertEqual(document, {"name": "a"})  # the caller's dict is left alone
        ids = self.coll.insert_many([{"_id": "custom", "n": 1}, {"n": 2}])
        self.assertEqual(ids[0], "custom")
        self.assertEqual(self.coll.find_one({"_id": "custom"})["n"], 1)
        self.assertEqual(self.coll.find_one({"_id": ids[1]})["n"], 2)
        self.assertEqual(self.coll.find_one({"_id": made})["name"], "a")
        with self.assertRaisesRegex(OperationError, "inserted 0 of 1"):
            self.coll.insert_one({"_id": "custom"})


class OperationsTest(DriverTest):
    def setUp(self) -> None:
        super().setUp()
        self.coll.insert_many([{"name": n, "age": a, "city": c} for n, a, c in
                               [("ann", 31, "x"), ("bob", 25, "y"), ("cy", 40, "x"),
                                ("di", 25, "x"), ("ed", 19, "y")]])

    def names(self, docs: list[dict]) -> list[str]:
        return [d["name"] for d in docs]

    def test_find_sort_skip_limit_projection_count(self) -> None:
        self.assertEqual(self.names(self.coll.find({"city": "x"}, sort={"age": -1})),
                         ["cy", "ann", "di"])
        self.assertEqual(self.names(self.coll.find(sort={"age": 1, "name": 1}, skip=1, limit=2)),
                         ["bob", "di"])
        self.assertEqual(self.coll.find({"name": "bob"}, projection={"name": 1, "_id": 0}),
                         [{"name": "bob"}])
        self.assertEqual(self.coll.count(), 5)
        self.assertEqual(self.coll.count({"age": {"$gte": 25, "$lt": 40}}), 3)
        self.assertIsNone(self.coll.find_one({"name": "nobody"}))
        with self.assertRaises(InvalidDocument):
            self.coll.find(limit=-1)

    def test_updates_and_deletes_report_counts(self) -> None:
        self.assertEqual(self.coll.update_one({"age": 25}, {"$set": {"seen": True}}), 1)
        self.assertEqual(self.coll.update_many({"city": "x"}, {"$inc": {"age": 1}}), 3)
        self.assertEqual(self.coll.update_many({"city": "none"}, {"$inc": {"age": 1}}), 0)
        self.assertEqual(self.coll.find_one({"name": "cy"})["age"], 41)
        self.assertEqual(self.coll.count({"seen": True}), 1)
        self.assertEqual(self.coll.delete_one({"city": "y"}), 1)
        self.assertEqual(self.coll.delete_many({"city": "x"}), 3)
        self.assertEqual(self.coll.count(), 1)

    def test_aggregate(self) -> None:
        result = self.coll.aggregate([
            {"$match": {"age": {"$gt": 20}}},
            {"$group": {"_id": "city", "n": {"$sum": 1}, "oldest": {"$max": "age"}}},
            {"$sort": {"_id": 1}},
        ])
        self.assertEqual(result, [{"_id": "x", "n": 3, "oldest": 40},
                                  {"_id": "y", "n": 1, "oldest": 25}])

    def test_indexes(self) -> None:
        self.assertEqual(self.coll.create_index("name", unique=True), "name_1")
        self.assertEqual(self.coll.create_index({"age": -1}, name="by_age"), "by_age")
        self.assertEqual(sorted(self.coll.list_indexes()), ["by_age", "name_1"])
        with self.assertRaises(OperationError) as caught:
            self.coll.insert_one({"name": "ann"})
        self.assertEqual(caught.exception.message, "duplicate key: ann")
        self.coll.drop_index("by_age")
        self.assertEqual(self.coll.list_indexes(), ["name_1"])
        with self.assertRaises(OperationError):
            self.coll.drop_index("by_age")

    def test_databases_collections_stats_and_drops(self) -> None:
        self.db.create_collection("other")
        self.assertEqual(sorted(self.client.list_collections(self.db.name)), ["items", "other"])
        self.assertIn(self.db.name, self.client.list_databases())
        self.assertEqual(self.coll.stats()["DocumentCount"], 5)
        self.db.collection("other").drop()
        self.assertEqual(self.db.list_collections(), ["items"])
        with self.assertRaises(OperationError) as caught:
            self.db.collection("other").drop()
        self.assertEqual(caught.exception.message, "collection not found")
        stats = self.client.server_stats()
        self.assertGreaterEqual(stats["metrics"]["op_count_insert"], 1)
        self.assertIn("qps", stats)
        self.client.ping()
        self.db.drop()
        self.assertNotIn(self.db.name, self.client.list_databases())

    def test_server_errors_carry_the_servers_text(self) -> None:
        with self.assertRaises(OperationError) as caught:
            self.coll.find({"age": {"$bogus": 1}})
        self.assertEqual(caught.exception.message, "invalid operator")
        self.assertEqual(str(caught.exception), caught.exception.message)
        # The connection that carried the failed request serves the next one.
        self.assertEqual(self.coll.count(), 5)


class BadInputTest(DriverTest):
    def test_nothing_is_sent_for_unrepresentable_documents(self) -> None:
        before = self.client.server_stats()["metrics"]
        cyclic: dict = {}
        cyclic["me"] = cyclic
        attempts = [
            lambda: self.coll.insert_one({"x": float("nan")}),
            lambda: self.coll.insert_many([{"ok": 1}, {"x": {1, 2}}]),
            lambda: self.coll.insert_one(cyclic),
            lambda: self.coll.find({"x": 1j}),
            lambda: self.coll.update_many({}, {"$set": {"x": float("inf")}}),
            lambda: self.coll.delete_many({"x": object()}),
            lambda: self.coll.aggregate([{"$match": {"x": 2**60}}]),
        ]
        for attempt in attempts:
            with self.assertRaises(InvalidDocument):
                attempt()
        after = self.client.server_stats()["metrics"]
        for counter in ("op_count_insert", "op_count_query", "op_count_update", "op_count_delete"):
            self.assertEqual(after[counter], before[counter], counter)
        self.assertEqual(self.coll.count(), 0)


class TransactionTest(DriverTest):
    def test_commit_and_abort_on_a_pinned_connection(self) -> None:
        # The client's timeout also bounds each reply, and a write's reply
        # waits for the log sync, so it stays generous; only the wait for a
        # free connection below is cut short, to fail fast.
        client = Client("127.0.0.1", server.port, pool_size=1, timeout=10)
        self.addCleanup(client.close)
        with client.transaction(self.db.name) as tx:
            self.assertGreater(tx.id, 0)
            tx.collection("items").insert_one({"in": "tx"})
            # The pool's only connection belongs to the transaction.
            client._pool._wait = 0.2
            with self.assertRaisesRegex(corvane.ConnectionError, "free"):
                client.ping()
            client._pool._wait = 10
        with self.assertRaises(RuntimeError):
            with client.transaction(self.db.name):
                raise RuntimeError("block failed")
        # Both ended, so the connection is back and the server agrees no
        # transaction is open on it.
        tx = client.transaction(self.db.name)
        tx.begin()
        tx.commit()
        with self.assertRaisesRegex(OperationError, "no active transaction"):
            tx.commit()
        self.assertEqual(self.coll.count({"in": "tx"}), 1)


class PoolAndTransportTest(unittest.TestCase):
    def test_connection_refused(self) -> None:
        with Client("127.0.0.1", free_port(), timeout=2) as client:
            with self.assertRaises(corvane.ConnectionError) as caught:
                client.ping()
        self.assertIsInstance(caught.exception, builtins.ConnectionError)
        self.assertIn("failed to connect", str(caught.exception))

    def test_broken_pooled_connection_is_dropped(self) -> None:
        own = Server().start()
        self.addCleanup(own.close)
        with Client("127.0.0.1", own.port, pool_size=2, timeout=5) as client:
            coll = client.database("d").collection("c")
            coll.insert_one({"n": 1})
            own.stop()  # the idle pooled connection dies with the server
            own.start()
            with self.assertRaises(corvane.ConnectionError):
                coll.count()
            self.assertEqual(client._pool._idle, [])
            self.assertEqual(coll.count(), 1)  # a fresh connection, the data replayed

    def test_a_server_that_never_answers_times_out(self) -> None:
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)
        accepted: list[socket.socket] = []
        threading.Thread(target=lambda: accepted.append(listener.accept()[0]), daemon=True).start()
        with Client("127.0.0.1", listener.getsockname()[1], timeout=0.3) as client:
            started = time.monotonic()
            with self.assertRaisesRegex(corvane.ConnectionError, "timed out"):
                client.ping()
            self.assertLess(time.monotonic() - started, 3)
            self.assertEqual(client._pool._idle, [])
        for conn in accepted:
            conn.close()

    def test_tls_with_a_context_and_with_the_default_verification(self) -> None:
        with TLSTerminator(server.port) as endpoint:
            trusting = ssl.create_default_context(cafile=str(CERTIFICATE))
            for host in ("127.0.0.1", "localhost"):  # the name or address is checked
                with Client(host, endpoint.port, tls=trusting, timeout=5) as client:
                    coll = client.database("tls").collection("c")
                    coll.insert_one({"_id": host, "n": 1})
                    self.assertEqual(coll.find_one({"_id": host}), {"_id": host, "n": 1})
                    client.database("tls").drop()
            # tls=True verifies against the system's authorities, which do
            # not know the test certificate.
            with Client("127.0.0.1", endpoint.port, tls=True, timeout=5) as client:
                with self.assertRaisesRegex(corvane.ConnectionError, "certificate verify failed"):
                    client.ping()
                self.assertEqual(client._pool._idle, [])

    def test_a_server_that_speaks_tls(self) -> None:
        own = Server(f"[server]\ntls_cert_file = {CERTIFICATE}\ntls_key_file = {KEY}\n")
        own.start()
        self.addCleanup(own.close)
        trusting = ssl.create_default_context(cafile=str(CERTIFICATE))
        with Client("localhost", own.port, tls=trusting, timeout=5) as client:
            coll = client.database("d").collection("c")
            coll.insert_one({"_id": 1, "at": datetime(2024, 5, 1, tzinfo=timezone.utc)})
            self.assertEqual(coll.find_one({"_id": 1}),
                             {"_id": 1, "at": datetime(2024, 5, 1, tzinfo=timezone.utc)})
        with Client("127.0.0.1", own.port, tls=True, timeout=5) as client:
            with self.assertRaisesRegex(corvane.ConnectionError, "certificate verify failed"):
                client.ping()
        with Client("127.0.0.1", own.port, timeout=2) as plain:  # the port speaks only TLS
            with self.assertRaises(corvane.ConnectionError):
                plain.ping()

    def test_tls_against_a_plain_server_fails_cleanly(self) -> None:
        # The server reads the TLS greeting as the start of a large frame and
        # waits for the rest; the handshake runs out of time.
        with Client("127.0.0.1", server.port, tls=True, timeout=0.5) as client:
            with self.assertRaisesRegex(corvane.ConnectionError, "TLS"):
                client.ping()

    def test_threads_share_a_small_pool(self) -> None:
        with Client("127.0.0.1", server.port, pool_size=3, timeout=5) as client:
            coll = client.database("threads").collection("c")
            coll.insert_many([{"k": i} for i in range(20)])
            errors: list[str] = []

            def work(seed: int) -> None:
                for i in range(40):
                    k = (seed * 7 + i) % 20
                    found = coll.find_one({"k": k})
                    if found is None or found["k"] != k:
                        errors.append(f"asked {k}, got {found}")

            threads = [threading.Thread(target=work, args=(s,)) for s in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(errors, [])
            self.assertLessEqual(len(client._pool._idle), 3)
            client.database("threads").drop()


class AuthenticationTest(unittest.TestCase):
    def test_every_pooled_connection_authenticates(self) -> None:
        own = Server("[auth]\ndefault_user = app\ndefault_pass = s3cret\nrequire_auth = true\n")
        own.start()
        self.addCleanup(own.close)
        with Client("127.0.0.1", own.port, timeout=5) as anonymous:
            anonymous.ping()  # open to everyone
            with self.assertRaisesRegex(OperationError, "authentication required"):
                anonymous.list_databases()
        with Client("127.0.0.1", own.port, user="app", password="wrong", timeout=5) as client:
            with self.assertRaisesRegex(OperationError, "authentication failed"):
                client.ping()
        with Client("127.0.0.1", own.port, user="app", password="s3cret", timeout=5) as client:
            with client.transaction("d") as tx:  # holds one connection ...
                tx.collection("c").insert_one({"a": 1})
                self.assertEqual(client.database("d").collection("c").count(), 1)  # ... and a second


class ExampleTest(unittest.TestCase):
    def test_readme_example_runs(self) -> None:
        example = (HERE.parent / "examples" / "quickstart.py").read_text()
        readme = (HERE.parents[2] / "README.md").read_text()
        shown = "".join(f"    {line}" if line.strip() else "\n" for line in example.splitlines(True))
        self.assertIn(shown, readme, "README.md must show examples/quickstart.py as it is")
        client = Client("127.0.0.1", server.port)
        client.database("shop").drop()
        client.close()
        env = dict(os.environ, CORVANE_PORT=str(server.port),
                   PYTHONPATH=str(HERE.parent) + os.pathsep + os.environ.get("PYTHONPATH", ""))
        run = subprocess.run([sys.executable, str(HERE.parent / "examples" / "quickstart.py")],
                             env=env, capture_output=True, text=True, timeout=20)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, "{'joined': datetime.datetime(2024, 5, 1, 0, 0, "
                                     "tzinfo=datetime.timezone.utc), 'name': 'Bob'}\n")


if __name__ == "__main__":
    unittest.main()
