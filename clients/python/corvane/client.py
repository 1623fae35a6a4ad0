"""Client, Database, Collection and Transaction.

Every operation encodes its arguments completely (raising InvalidDocument
before anything is sent), then takes a connection from the pool for one
request and reply. A Client may be shared by any number of threads.

A Client may name several members of a cluster. It sends to one member at
a time, the first that answers; a request refused with "not leader: leader
is <address>" is re-sent once to that address, which the client then keeps
to. With several members each write carries an operation id ("OpID",
fresh per call), and a request whose connection fails, or a write answered
"leadership lost", is re-sent once to the next member, a write with the
same id, so that the members apply it at most once.

Transactions belong to a connection on the server, so a Transaction keeps
one connection of the pool for its whole life; the collections it hands out
send their requests on that connection. The server keeps transactions as
bookkeeping only: a write inside one takes effect at once, and abort does
not take it back.
"""

from __future__ import annotations

import json
import os
import ssl
import threading
from collections.abc import Mapping, Sequence
from types import TracebackType
from typing import Any, Protocol

from . import wire
from .errors import ConnectionError, InvalidDocument, OperationError
from .pool import Pool
from .values import ObjectID, decode_document, encode_document, encode_value
from .wire import Connection, b64, encode_record, reply_documents

Document = dict[str, Any]

_INT32_MAX = 2**31 - 1
_NULL_TEXT = b64(b"null")


# How a request may be re-sent after a failure whose outcome is unknown.
_READ, _WRITE, _NEVER = "read", "write", "never"
_LEADER_IS = "not leader: leader is "
_LEADERSHIP_LOST = "leadership lost"


class _Sender(Protocol):
    def _send(self, op: int, body: bytes, resend: str = _READ) -> dict[str, Any]: ...

    def _call(self, op: int, record: dict[str, Any], resend: str = _READ) -> dict[str, Any]: ...


def _with_op_id(body: bytes) -> bytes:
    """The request body (a JSON object) with a fresh "OpID" member."""
    return b"%s,\"OpID\":\"%s\"}" % (body[:-1], os.urandom(16).hex().encode())


def _members(host: str | Sequence[str], port: int) -> list[str]:
    """The "host:port" addresses of `host`: one, several joined by commas, or
    a list; a bare host gets `port`."""
    entries = host.split(",") if isinstance(host, str) else list(host)
    members = []
    for entry in entries:
        entry = entry.strip()
        if not entry:
            continue
        bare = entry.rfind("]") > entry.rfind(":") if entry.startswith("[") else ":" not in entry
        members.append(f"{entry}:{port}" if bare else entry)
    if not members:
        raise ValueError(f"no server address in {host!r}")
    return members


def _split_address(address: str) -> tuple[str, int]:
    host, _, port = address.rpartition(":")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    return host, int(port)


def _documents(reply: dict[str, Any]) -> list[Document]:
    try:
        return [decode_document(text) for text in reply_documents(reply)]
    except ValueError as error:
        raise OperationError(f"unreadable document in the reply: {error}") from error


def _first_document(reply: dict[str, Any]) -> Document:
    documents = _documents(reply)
    return documents[0] if documents else {}


def _optional(document: Mapping[str, Any] | None) -> str | None:
    return None if document is None else b64(encode_document(document))


def _optional_field(document: Mapping[str, Any] | None) -> str:
    """The JSON text of an optional byte field holding `document`."""
    return "null" if document is None else f'"{b64(encode_document(document))}"'


def _args(**values: str) -> str:
    return b64(json.dumps(values, separators=(",", ":")).encode())


def _count(name: str, value: int) -> int:
    if type(value) is not int or not 0 <= value <= _INT32_MAX:
        raise InvalidDocument(f"{name} must be an int from 0 to {_INT32_MAX}, got {value!r}")
    return value


class Collection:
    """A collection of one database; made by Database.collection()."""

    def __init__(self, sender: _Sender, database: str, name: str) -> None:
        self._sender = sender
        self.database = database
        self.name = name
        # The start of every record this collection sends; queries write the
        # rest by hand, the hot path of find_one.
        self._record_head = f'{{"Database":{json.dumps(database)},"Collection":{json.dumps(name)}'

    def __repr__(self) -> str:
        return f"Collection({self.database!r}, {self.name!r})"

    def _call(self, op: int, **fields: Any) -> dict[str, Any]:
        return self._sender._call(op, {"Database": self.database, "Collection": self.name, **fields})

    def _write(self, op: int, **fields: Any) -> dict[str, Any]:
        return self._sender._call(op, {"Database": self.database, "Collection": self.name, **fields},
                                  _WRITE)

    # ------------------------------------------------------------ writes

    def insert_one(self, document: Mapping[str, Any]) -> Any:
        """Inserts `document` and returns its _id.

        An _id is made here (a fresh ObjectID) when the document has none;
        `document` itself is not changed. Raises OperationError when the
        server passes the document over (an _id already stored).
        """
        return self.insert_many([document])[0]

    def insert_many(self, documents: Sequence[Mapping[str, Any]]) -> list[Any]:
        """Inserts the documents in order and returns their _id values.

        Raises OperationError when the server inserted fewer than given
        (it passes over documents whose _id is already stored; the others
        are inserted).
        """
        if isinstance(documents, Mapping) or not isinstance(documents, Sequence):
            raise InvalidDocument("insert_many takes a list of documents")
        ids: list[Any] = []
        texts: list[str] = []
        for index, document in enumerate(documents):
            if not isinstance(document, Mapping):
                raise InvalidDocument(f"a document must be a dict, got {type(document).__name__}",
                                      str(index))
            if "_id" not in document:
                document = {"_id": ObjectID(), **document}
            try:
                texts.append(b64(encode_document(document)))
            except InvalidDocument as error:
                path = f"{index}.{error.path}" if error.path else str(index)
                raise InvalidDocument(error.reason, path) from None
            ids.append(document["_id"])
        if not ids:
            return []
        inserted = self._write(wire.OP_INSERT, Documents=texts)["N"]
        if inserted != len(ids):
            raise OperationError(
                f"the server inserted {inserted} of {len(ids)} documents "
                "(a document whose _id is already stored is passed over)")
        return ids

    def update_one(self, filter: Mapping[str, Any], update: Mapping[str, Any]) -> int:
        """Applies the update operators to the first match; returns how many changed (0 or 1)."""
        return self._update(filter, update, False)

    def update_many(self, filter: Mapping[str, Any], update: Mapping[str, Any]) -> int:
        """Applies the update operators to every match; returns how many changed."""
        return self._update(filter, update, True)

    def _update(self, filter: Mapping[str, Any], update: Mapping[str, Any], multi: bool) -> int:
        reply = self._write(wire.OP_UPDATE, Filter=b64(encode_document(filter)),
                           Update=b64(encode_document(update)), Multi=multi)
        return reply["N"]

    def delete_one(self, filter: Mapping[str, Any]) -> int:
        """Deletes the first match; returns how many were deleted (0 or 1)."""
        return self._delete(filter, True)

    def delete_many(self, filter: Mapping[str, Any]) -> int:
        """Deletes every match ({} deletes all); returns how many were deleted."""
        return self._delete(filter, False)

    def _delete(self, filter: Mapping[str, Any], just_one: bool) -> int:
        reply = self._write(wire.OP_DELETE, Filter=b64(encode_document(filter)), JustOne=just_one)
        return reply["N"]

    # ------------------------------------------------------------ reads

    def find(
        self,
        filter: Mapping[str, Any] | None = None,
        projection: Mapping[str, Any] | None = None,
        sort: Mapping[str, int] | None = None,
        skip: int = 0,
        limit: int = 0,
    ) -> list[Document]:
        """The matching documents, sorted, skipped and limited (0: no limit).

        A sort of several fields applies them in ascending order of their
        names, whatever order the mapping lists them in.
        """
        body = (f'{self._record_head},"Filter":{_optional_field(filter)},'
                f'"Sort":{_optional_field(sort)},"Projection":{_optional_field(projection)},'
                f'"Skip":{_count("skip", skip)},"Limit":{_count("limit", limit)},"Typed":true}}')
        return _documents(self._sender._send(wire.OP_QUERY, body.encode()))

    def find_one(self, filter: Mapping[str, Any] | None = None,
                 projection: Mapping[str, Any] | None = None) -> Document | None:
        """The first matching document, or None."""
        found = self.find(filter, projection, limit=1)
        return found[0] if found else None

    def count(self, filter: Mapping[str, Any] | None = None) -> int:
        """The number of matching documents."""
        reply = self._call(wire.OP_QUERY, Filter=_optional(filter), Sort=None,
                           Projection=_optional({"_id": 1}), Skip=0, Limit=1)
        return reply["N"]

    def aggregate(self, pipeline: Sequence[Mapping[str, Any]]) -> list[Document]:
        """Runs the pipeline of stages and returns its result documents."""
        if isinstance(pipeline, Mapping) or not isinstance(pipeline, Sequence):
            raise InvalidDocument("a pipeline must be a list of stage documents")
        for index, stage in enumerate(pipeline):
            if not isinstance(stage, Mapping):
                raise InvalidDocument(f"a stage must be a dict, got {type(stage).__name__}",
                                      str(index))
        reply = self._call(wire.OP_AGGREGATE, Pipeline=b64(encode_value(list(pipeline))),
                           Typed=True)
        return _documents(reply)

    # ------------------------------------------------------------ indexes

    def create_index(self, keys: str | Mapping[str, int], *, name: str | None = None,
                     unique: bool = False) -> str:
        """Creates a B+tree index and returns its name.

        `keys` is a field name (ascending) or a mapping of field to 1 or -1;
        the name defaults to "<field>_<direction>" joined by "_".
        """
        if isinstance(keys, str):
            keys = {keys: 1}
        if name is None:
            name = "_".join(f"{field}_{direction}" for field, direction in keys.items())
        self._write(wire.OP_CREATE_INDEX, Name=name, Keys=b64(encode_document(keys)),
                   Unique=bool(unique))
        return name

    def drop_index(self, name: str) -> None:
        """Drops the named index."""
        self._write(wire.OP_DROP_INDEX, Name=name)

    def list_indexes(self) -> list[str]:
        """The names of the collection's indexes."""
        reply = self._sender._call(wire.OP_COMMAND, {"Database": self.database,
                                                     "Command": "listIndexes",
                                                     "Args": _args(name=self.name)})
        return list(_first_document(reply).get("indexes", []))

    def stats(self) -> Document:
        """The collection's statistics (DocumentCount, TotalSize, ...)."""
        reply = self._sender._call(wire.OP_COMMAND, {"Database": self.database,
                                                     "Command": "collectionStats",
                                                     "Args": _args(name=self.name)})
        return _first_document(reply)

    def drop(self) -> None:
        """Drops the collection with its documents and indexes."""
        self._sender._call(wire.OP_COMMAND, {"Database": self.database,
                                             "Command": "dropCollection",
                                             "Args": _args(name=self.name)}, _WRITE)


class Database:
    """A database; made by Client.database() or Transaction.database()."""

    def __init__(self, sender: _Sender, name: str) -> None:
        self._sender = sender
        self.name = name

    def __repr__(self) -> str:
        return f"Database({self.name!r})"

    def collection(self, name: str) -> Collection:
        """The named collection (created by its first write)."""
        return Collection(self._sender, self.name, name)

    def list_collections(self) -> list[str]:
        """The names of the database's collections."""
        reply = self._sender._call(wire.OP_COMMAND, {"Database": self.name,
                                                     "Command": "listCollections",
                                                     "Args": _NULL_TEXT})
        return list(_first_document(reply).get("collections", []))

    def create_collection(self, name: str) -> Collection:
        """Creates an empty collection; OperationError when it exists."""
        self._sender._call(wire.OP_COMMAND, {"Database": self.name,
                                             "Command": "createCollection",
                                             "Args": _args(name=name)}, _WRITE)
        return self.collection(name)

    def drop(self) -> None:
        """Drops the database with all its collections."""
        self._sender._call(wire.OP_COMMAND, {"Database": self.name,
                                             "Command": "dropDatabase", "Args": _NULL_TEXT}, _WRITE)


class Transaction:
    """A transaction on one database, bound to one pooled connection.

    Used as a context manager it commits when the block ends normally and
    aborts when it raises. Made by Client.transaction().
    """

    def __init__(self, client: Client, database: str) -> None:
        self._client = client
        self._pool = client._pool
        self.database_name = database
        self.id: int | None = None
        self._conn: Connection | None = None

    def begin(self) -> Transaction:
        """Starts the transaction; the context manager calls this."""
        if self._conn is not None:
            raise OperationError("transaction already begun")
        self._conn = self._pool.acquire(self._client._address)
        try:
            reply = self._conn.call(wire.OP_BEGIN_TX, {"Database": self.database_name})
            self.id = int(_first_document(reply).get("txID", 0))
        except BaseException:
            self._finish()
            raise
        return self

    def database(self) -> Database:
        """The transaction's database, sending on the transaction's connection."""
        return Database(self, self.database_name)

    def collection(self, name: str) -> Collection:
        """A collection of the transaction's database, on its connection."""
        return Collection(self, self.database_name, name)

    def commit(self) -> None:
        """Commits; the transaction is over afterwards, even if this fails."""
        self._end(wire.OP_COMMIT_TX)

    def abort(self) -> None:
        """Aborts; the transaction is over afterwards, even if this fails."""
        self._end(wire.OP_ABORT_TX)

    def _end(self, op: int) -> None:
        if self._conn is None:
            raise OperationError("no active transaction")
        try:
            self._conn.call(op, {"Database": self.database_name, "TxID": self.id})
        finally:
            self._finish()

    def _finish(self) -> None:
        conn, self._conn = self._conn, None
        if conn is not None:
            self._pool.release(conn)

    def _send(self, op: int, body: bytes, resend: str = _NEVER) -> dict[str, Any]:
        if self._conn is None:
            raise OperationError("no active transaction")
        return self._conn.send(op, body)

    def _call(self, op: int, record: dict[str, Any], resend: str = _NEVER) -> dict[str, Any]:
        return self._send(op, encode_record(record))

    def __enter__(self) -> Transaction:
        return self.begin() if self._conn is None else self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 trace: TracebackType | None) -> None:
        if self._conn is None:
            return
        if kind is None:
            self.commit()
        else:
            try:
                self.abort()
            except Exception:  # the block's own error is the one to see
                pass


class Client:
    """A connection pool to one server or to the members of a cluster.

    ``host`` is one server's host name or address, or several members as
    "host1:port1,host2:port2" or a list of such texts; a bare host gets
    ``port``. ``tls`` is False, True (the default context, verifying the
    server's certificate against its host) or an ssl.SSLContext. With
    ``user``, every new connection authenticates first. ``timeout``
    (seconds, None for none) bounds connecting, each send and receive, and
    the wait for a free connection; ``pool_size`` bounds the connections
    open at once.
    """

    def __init__(self, host: str | Sequence[str] = "127.0.0.1", port: int = 8080, *,
                 tls: bool | ssl.SSLContext = False, user: str | None = None,
                 password: str | None = None, timeout: float | None = 10.0,
                 pool_size: int = 4) -> None:
        self.members = _members(host, port)
        self.host, self.port = _split_address(self.members[0])
        self._cluster = len(self.members) > 1
        self._address_lock = threading.Lock()
        self._address = self.members[0]  # where requests go: read without the lock

        def open_connection(address: str) -> Connection:
            host, port = _split_address(address)
            return Connection(host, port, tls=tls, timeout=timeout, user=user, password=password)

        self._pool = Pool(open_connection, pool_size, timeout)

    def __enter__(self) -> Client:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Closes the pool's connections."""
        self._pool.close()

    def _send(self, op: int, body: bytes, resend: str = _READ) -> dict[str, Any]:
        address = self._address
        conn = self._pool.acquire(address) if not self._cluster else self._connection(address)
        try:
            return conn.send(op, body)
        except (OperationError, ConnectionError) as error:
            failure = error
        finally:
            self._pool.release(conn)
        if self._cluster or str(failure).startswith(_LEADER_IS):
            return self._send_again(op, body, resend, failure, address)
        raise failure

    def _send_again(self, op: int, body: bytes, resend: str, error: Exception,
                    address: str) -> dict[str, Any]:
        """Re-sends a request that `address` refused or lost, as the module says.

        A write's first sending went without an operation id only when the
        client has one member, whose writes are never re-sent after a lost
        connection; a redirected request changes nothing else.
        """
        redirected = retried = False
        while True:
            message = str(error)
            if isinstance(error, OperationError) and message.startswith(_LEADER_IS):
                leader = message[len(_LEADER_IS):]
                if redirected or leader == address:
                    raise error
                redirected = True
                address = self._move_to(leader)
            elif (self._cluster and not retried and resend != _NEVER and
                  (isinstance(error, ConnectionError) or
                   (resend == _WRITE and message.startswith(_LEADERSHIP_LOST)))):
                retried = True
                address = self._move_to(self._next_member(address))
            else:
                raise error
            try:
                conn = self._connection(address)
            except ConnectionError as failed:
                error = failed
                continue
            try:
                return conn.send(op, body)
            except (OperationError, ConnectionError) as failed:
                error = failed
            finally:
                self._pool.release(conn)

    def _connection(self, address: str) -> Connection:
        """A pooled connection to `address`, else to the first other member that answers."""
        try:
            return self._pool.acquire(address)
        except ConnectionError:
            if not self._cluster:
                raise
        for other in self._members_after(address):
            try:
                conn = self._pool.acquire(other)
            except ConnectionError:
                continue
            self._move_to(other)
            return conn
        return self._pool.acquire(address)  # every member failed: this one's error

    def _members_after(self, address: str) -> list[str]:
        at = self.members.index(address) + 1 if address in self.members else 0
        return [m for m in self.members[at:] + self.members[:at] if m != address]

    def _next_member(self, address: str) -> str:
        others = self._members_after(address)
        return others[0] if others else address

    def _move_to(self, address: str) -> str:
        with self._address_lock:
            self._address = address
        return address

    def _call(self, op: int, record: dict[str, Any], resend: str = _READ) -> dict[str, Any]:
        body = encode_record(record)
        return self._send(op, _with_op_id(body) if self._cluster and resend == _WRITE else body,
                          resend)

    def database(self, name: str) -> Database:
        """The named database (created by its first write)."""
        return Database(self, name)

    def ping(self) -> None:
        """Checks that the server answers; raises otherwise."""
        self._call(wire.OP_COMMAND, {"Database": "admin", "Command": "ping", "Args": _NULL_TEXT})

    def list_databases(self) -> list[str]:
        """The names of the server's databases."""
        reply = self._call(wire.OP_COMMAND, {"Database": "admin", "Command": "listDatabases",
                                             "Args": _NULL_TEXT})
        return list(_first_document(reply).get("databases", []))

    def list_collections(self, database: str) -> list[str]:
        """The names of the collections of `database`."""
        return self.database(database).list_collections()

    def server_stats(self) -> Document:
        """The server's counters: {"metrics": {...}, "qps": ...}."""
        return _first_document(self._call(wire.OP_STATS, {}))

    def transaction(self, database: str) -> Transaction:
        """A transaction on `database`; use it as a context manager."""
        return Transaction(self, database)

