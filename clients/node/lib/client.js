// Client, Database, Collection and Transaction.
//
// Every operation encodes its arguments completely (throwing
// InvalidDocumentError before anything is sent), then writes its request on
// a pooled connection. The pool opens up to `poolSize` connections: a
// request takes an idle one, else opens another while the limit allows,
// else queues behind the connection with the fewest waiting requests.
// Connections that broke leave the pool; the next request opens a fresh one.
//
// A Client may name several members of a cluster. It sends to one member at
// a time, the first that answers; a request refused with "not leader:
// leader is <address>" is re-sent once to that address, which the client
// then keeps to. With several members each write carries an operation id
// ("OpID", fresh per call), and a request whose connection fails, or a write
// answered "leadership lost", is re-sent once to the next member, a write
// with the same id, so that the members apply it at most once.
//
// Transactions belong to a connection on the server, so each Transaction
// opens a connection of its own and closes it when it ends. The server keeps
// transactions as bookkeeping only: a write inside one takes effect at once,
// and abort does not take it back.

import { randomBytes } from 'node:crypto';

import { Connection, Op } from './connection.js';
import { ConnectionError, InvalidDocumentError, OperationError } from './errors.js';
import { ObjectID, decodeDocument, describe, encodeDocument, encodeValue } from './values.js';

const INT32_MAX = 2 ** 31 - 1;
// How a request may be re-sent after a failure whose outcome is unknown.
const READ = 'read';
const WRITE = 'write';
const LEADER_IS = 'not leader: leader is ';
const LEADERSHIP_LOST = 'leadership lost';

// The "host:port" addresses of `host`: one, several joined by commas, or an
// array; a bare host gets `port`.
function membersOf(host, port) {
  const entries = Array.isArray(host) ? host : String(host).split(',');
  const members = [];
  for (const raw of entries) {
    const entry = String(raw).trim();
    if (entry === '') continue;
    const bare = entry.startsWith('[') ? entry.lastIndexOf(']') > entry.lastIndexOf(':') : !entry.includes(':');
    members.push(bare ? `${entry}:${port}` : entry);
  }
  if (members.length === 0) throw new InvalidDocumentError(`no server address in ${JSON.stringify(host)}`);
  return members;
}

function splitAddress(address) {
  const colon = address.lastIndexOf(':');
  let host = address.slice(0, colon);
  if (host.startsWith('[') && host.endsWith(']')) host = host.slice(1, -1);
  return { host, port: Number(address.slice(colon + 1)) };
}
const NULL_TEXT = b64('null');

function b64(text) { return Buffer.from(text).toString('base64'); }
function optional(document) { return document == null ? null : b64(encodeDocument(document)); }
function args(values) { return b64(JSON.stringify(values)); }

function count(name, value) {
  if (!Number.isInteger(value) || value < 0 || value > INT32_MAX) {
    throw new InvalidDocumentError(`${name} must be an integer from 0 to ${INT32_MAX}, got ${value}`);
  }
  return value;
}

function documents(reply) {
  const texts = reply.Documents;
  if (!Array.isArray(texts)) return [];
  try {
    return texts.map((text) => decodeDocument(Buffer.from(text, 'base64').toString('utf8')));
  } catch (error) {
    throw new OperationError(`unreadable document in the reply: ${error.message}`, { cause: error });
  }
}

function firstDocument(reply) { return documents(reply)[0] ?? {}; }

/** A collection of one database; made by Database.collection(). */
export class Collection {
  #sender;

  constructor(sender, database, name) {
    this.#sender = sender;
    this.database = database;
    this.name = name;
  }

  #call(op, fields, resend) {
    return this.#sender.send(op, { Database: this.database, Collection: this.name, ...fields }, resend);
  }

  #command(command, resend) {
    return this.#sender.send(Op.command, { Database: this.database, Command: command, Args: args({ name: this.name }) }, resend);
  }

  /** Inserts a document and resolves with its _id (made here when missing). */
  async insertOne(document) {
    return (await this.insertMany([document]))[0];
  }

  /**
   * Inserts the documents in order and resolves with their _id values.
   * Rejects with OperationError when the server inserted fewer (it passes
   * over documents whose _id is already stored).
   */
  async insertMany(docs) {
    if (!Array.isArray(docs)) throw new InvalidDocumentError(`insertMany takes an array of documents, got ${describe(docs)}`);
    const ids = [];
    const texts = docs.map((document, index) => {
      let withId = document;
      if (document !== null && typeof document === 'object' && !Array.isArray(document) && document._id === undefined) {
        withId = { _id: new ObjectID(), ...document };
      }
      try {
        const text = b64(encodeDocument(withId));
        ids.push(withId._id);
        return text;
      } catch (error) {
        if (!(error instanceof InvalidDocumentError)) throw error;
        throw new InvalidDocumentError(error.reason, error.path ? `${index}.${error.path}` : String(index));
      }
    });
    if (texts.length === 0) return [];
    const reply = await this.#call(Op.insert, { Documents: texts }, WRITE);
    if (reply.N !== ids.length) {
      throw new OperationError(`the server inserted ${reply.N} of ${ids.length} documents (a document whose _id is already stored is passed over)`);
    }
    return ids;
  }

  /** Applies the update operators to the first match; resolves with the number changed. */
  updateOne(filter, update) { return this.#update(filter, update, false); }

  /** Applies the update operators to every match; resolves with the number changed. */
  updateMany(filter, update) { return this.#update(filter, update, true); }

  async #update(filter, update, multi) {
    const fields = { Filter: b64(encodeDocument(filter)), Update: b64(encodeDocument(update)), Multi: multi };
    return (await this.#call(Op.update, fields, WRITE)).N;
  }

  /** Deletes the first match; resolves with the number deleted. */
  deleteOne(filter) { return this.#delete(filter, true); }

  /** Deletes every match ({} deletes all); resolves with the number deleted. */
  deleteMany(filter) { return this.#delete(filter, false); }

  async #delete(filter, justOne) {
    return (await this.#call(Op.delete, { Filter: b64(encodeDocument(filter)), JustOne: justOne }, WRITE)).N;
  }

  /**
   * The matching documents. Options: projection, sort (several fields apply
   * in ascending order of their names), skip, limit (0: no limit).
   */
  async find(filter = null, { projection = null, sort = null, skip = 0, limit = 0 } = {}) {
    const fields = {
      Filter: optional(filter), Sort: optional(sort), Projection: optional(projection),
      Skip: count('skip', skip), Limit: count('limit', limit), Typed: true,
    };
    return documents(await this.#call(Op.query, fields));
  }

  /** The first matching document, or null. */
  async findOne(filter = null, { projection = null } = {}) {
    const found = await this.find(filter, { projection, limit: 1 });
    return found.length > 0 ? found[0] : null;
  }

  /** The number of matching documents. */
  async count(filter = null) {
    const fields = { Filter: optional(filter), Sort: null, Projection: optional({ _id: 1 }), Skip: 0, Limit: 1 };
    return (await this.#call(Op.query, fields)).N;
  }

  /** Runs a pipeline (an array of stage objects) and resolves with its result. */
  async aggregate(pipeline) {
    if (!Array.isArray(pipeline)) throw new InvalidDocumentError(`a pipeline must be an array of stages, got ${describe(pipeline)}`);
    pipeline.forEach((stage, index) => {
      if (stage === null || typeof stage !== 'object' || Array.isArray(stage)) {
        throw new InvalidDocumentError(`a stage must be an object, got ${describe(stage)}`, String(index));
      }
    });
    return documents(await this.#call(Op.aggregate, { Pipeline: b64(encodeValue(pipeline)), Typed: true }));
  }

  /**
   * Creates an index on a field name (ascending) or {field: 1 | -1, ...} and
   * resolves with its name ("<field>_<direction>" joined by "_" unless given).
   */
  async createIndex(keys, { name, unique = false } = {}) {
    const spec = typeof keys === 'string' ? { [keys]: 1 } : keys;
    const keysText = b64(encodeDocument(spec));
    const indexName = name ?? Object.entries(spec).map(([field, direction]) => `${field}_${direction}`).join('_');
    await this.#call(Op.createIndex, { Name: indexName, Keys: keysText, Unique: Boolean(unique) }, WRITE);
    return indexName;
  }

  /** Drops the named index. */
  async dropIndex(name) { await this.#call(Op.dropIndex, { Name: name }, WRITE); }

  /** The names of the collection's indexes. */
  async listIndexes() { return firstDocument(await this.#command('listIndexes')).indexes ?? []; }

  /** The collection's statistics (DocumentCount, TotalSize, ...). */
  async stats() { return firstDocument(await this.#command('collectionStats')); }

  /** Drops the collection with its documents and indexes. */
  async drop() { await this.#command('dropCollection', WRITE); }
}

/** A database; made by Client.database() or Transaction.database(). */
export class Database {
  #sender;

  constructor(sender, name) {
    this.#sender = sender;
    this.name = name;
  }

  /** The named collection (created by its first write). */
  collection(name) { return new Collection(this.#sender, this.name, name); }

  /** The names of the database's collections. */
  async listCollections() {
    const reply = await this.#sender.send(Op.command, { Database: this.name, Command: 'listCollections', Args: NULL_TEXT });
    return firstDocument(reply).collections ?? [];
  }

  /** Creates an empty collection; rejects with OperationError when it exists. */
  async createCollection(name) {
    await this.#sender.send(Op.command, { Database: this.name, Command: 'createCollection', Args: args({ name }) }, WRITE);
    return this.collection(name);
  }

  /** Drops the database with all its collections. */
  async drop() {
    await this.#sender.send(Op.command, { Database: this.name, Command: 'dropDatabase', Args: NULL_TEXT }, WRITE);
  }
}

/** A transaction on one database, on a connection of its own. */
export class Transaction {
  #connection;

  constructor(connection, database, id) {
    this.#connection = connection;
    this.databaseName = database;
    this.id = id;
  }

  send(op, record) {
    if (this.#connection === null) return Promise.reject(new OperationError('no active transaction'));
    return this.#connection.request(op, record);
  }

  /** The transaction's database, sending on its connection. */
  database() { return new Database(this, this.databaseName); }

  /** A collection of the transaction's database, on its connection. */
  collection(name) { return new Collection(this, this.databaseName, name); }

  /** Commits; the transaction is over afterwards, even if this fails. */
  commit() { return this.#end(Op.commitTx); }

  /** Aborts; the transaction is over afterwards, even if this fails. */
  abort() { return this.#end(Op.abortTx); }

  async #end(op) {
    const connection = this.#connection;
    if (connection === null) throw new OperationError('no active transaction');
    try {
      await connection.request(op, { Database: this.databaseName, TxID: this.id });
    } finally {
      this.#connection = null;
      connection.close();
    }
  }
}

/**
 * A small pool of connections to one server or to the members of a cluster.
 * Options: host (a host name or address, or several members as
 * "host1:port1,host2:port2" or an array of such strings; a bare host gets
 * `port`), port, tls (false, true, or options for tls.connect), user,
 * password, timeout (milliseconds for connecting and for each reply, 0 for
 * none), poolSize.
 */
export class Client {
  #options;
  #poolSize;
  #members;
  #cluster;
  #address;    // the member requests go to
  #slots = []; // {address, connection, ready} per connection opened or opening, all to #address
  #closed = false;

  constructor({ host = '127.0.0.1', port = 8080, tls = false, user, password, timeout = 10000, poolSize = 4 } = {}) {
    if (!Number.isInteger(poolSize) || poolSize < 1) throw new InvalidDocumentError('poolSize must be at least 1');
    this.#members = membersOf(host, port);
    this.#cluster = this.#members.length > 1;
    this.#address = this.#members[0];
    this.#options = { tls, user, password, timeout };
    this.#poolSize = poolSize;
  }

  /** The members' addresses, as given. */
  get members() { return [...this.#members]; }

  /** The number of pooled connections open or opening. */
  get poolConnections() { return this.#slots.length; }

  // A connection to `address`, or a promise of one while it opens (kept
  // synchronous so that the usual request takes no extra turn of the event
  // loop).
  #connection(address) {
    if (this.#closed) throw new ConnectionError('client is closed');
    let best = null;
    for (const slot of this.#slots) {
      const connection = slot.connection;
      if (slot.address !== address || (connection !== null && connection.broken)) return this.#prune(address);
      if (connection === null) continue;
      if (connection.waiting === 0) return connection;
      if (best === null || connection.waiting < best.waiting) best = connection;
    }
    if (this.#slots.length < this.#poolSize) return this.#open(address);
    return best ?? this.#slots[0].ready;
  }

  // Drops the connections that broke (the server went away while they were
  // idle) and those to another member (closed once their replies are in),
  // then picks again.
  #prune(address) {
    this.#slots = this.#slots.filter((slot) => {
      const connection = slot.connection;
      if (connection !== null && connection.broken) return false;
      if (slot.address === address) return true;
      if (connection !== null) this.#retire(connection);
      return false;
    });
    return this.#connection(address);
  }

  #retire(connection) {
    connection.retired = true;
    if (connection.waiting === 0) connection.close();
  }

  #open(address) {
    const slot = { address, connection: null, ready: null };
    slot.ready = Connection.open({ ...this.#options, ...splitAddress(address) }).then((connection) => {
      slot.connection = connection;
      if (this.#closed) connection.close();
      else if (!this.#slots.includes(slot)) connection.retired = true;
      return connection;
    }, (error) => {
      this.#forget(slot);
      throw error;
    });
    this.#slots.push(slot);
    return slot.ready;
  }

  #forget(slot) {
    const index = this.#slots.indexOf(slot);
    if (index >= 0) this.#slots.splice(index, 1);
  }

  async #requestOn(connection, op, record) {
    try {
      return await connection.request(op, record);
    } finally {
      if (connection.broken) this.#forget(this.#slots.find((slot) => slot.connection === connection));
      else if (connection.retired && connection.waiting === 0) connection.close();
    }
  }

  async #sendTo(address, op, record) {
    const picked = this.#connection(address);
    return this.#requestOn(picked instanceof Connection ? picked : await picked, op, record);
  }

  /**
   * Sends one request record on a pooled connection; `resend` ('read',
   * 'write' or 'never') says whether it may go again after a failure.
   */
  send(op, record, resend = READ) {
    const body = this.#cluster && resend === WRITE ? { ...record, OpID: randomBytes(16).toString('hex') } : record;
    const address = this.#address;
    return this.#sendTo(address, op, body).catch((error) => this.#sendAgain(op, body, resend, error, address));
  }

  // Re-sends a request that `address` refused or lost, as the file's head says.
  async #sendAgain(op, body, resend, error, address) {
    let redirected = false;
    let retried = false;
    for (;;) {
      const message = error instanceof Error ? error.message : '';
      if (error instanceof OperationError && message.startsWith(LEADER_IS)) {
        const leader = message.slice(LEADER_IS.length);
        if (redirected || leader === address) throw error;
        redirected = true;
        address = this.#moveTo(leader);
      } else if (this.#cluster && !retried && resend !== 'never' &&
                 (error instanceof ConnectionError || (resend === WRITE && error instanceof OperationError &&
                                                        message.startsWith(LEADERSHIP_LOST)))) {
        retried = true;
        address = this.#moveTo(this.#nextMember(address));
      } else {
        throw error;
      }
      let connection;
      try {
        [connection, address] = await this.#openSomewhere(address);
      } catch (failed) {
        error = failed;
        continue;
      }
      try {
        return await this.#requestOn(connection, op, body);
      } catch (failed) {
        error = failed;
      }
    }
  }

  // A connection to `address`, else to the first other member that answers.
  async #openSomewhere(address) {
    const order = this.#cluster ? [address, ...this.#membersAfter(address)] : [address];
    let failure;
    for (const member of order) {
      try {
        const picked = this.#connection(member);
        const connection = picked instanceof Connection ? picked : await picked;
        return [connection, this.#moveTo(member)];
      } catch (error) {
        if (!(error instanceof ConnectionError) || this.#closed) throw error;
        failure = failure ?? error;
      }
    }
    throw failure;
  }

  #membersAfter(address) {
    const at = this.#members.indexOf(address) + 1;
    return [...this.#members.slice(at), ...this.#members.slice(0, at)].filter((member) => member !== address);
  }

  #nextMember(address) { return this.#membersAfter(address)[0] ?? address; }

  #moveTo(address) {
    this.#address = address;
    return address;
  }

  /** The named database (created by its first write). */
  database(name) { return new Database(this, name); }

  /** Resolves when the server answers. */
  async ping() { await this.send(Op.command, { Database: 'admin', Command: 'ping', Args: NULL_TEXT }); }

  /** The names of the server's databases. */
  async listDatabases() {
    const reply = await this.send(Op.command, { Database: 'admin', Command: 'listDatabases', Args: NULL_TEXT });
    return firstDocument(reply).databases ?? [];
  }

  /** The names of the collections of a database. */
  listCollections(database) { return this.database(database).listCollections(); }

  /** The server's counters: {metrics: {...}, qps}. */
  async serverStats() { return firstDocument(await this.send(Op.stats, {})); }

  /** Begins a transaction on a connection of its own; end it with commit() or abort(). */
  async startTransaction(database) {
    if (this.#closed) throw new ConnectionError('client is closed');
    const connection = await Connection.open({ ...this.#options, ...splitAddress(this.#address) });
    try {
      const reply = await connection.request(Op.beginTx, { Database: database });
      return new Transaction(connection, database, Number(firstDocument(reply).txID ?? 0));
    } catch (error) {
      connection.close();
      throw error;
    }
  }

  /**
   * Runs `work(tx)` in a transaction: commits when it resolves, aborts when
   * it throws (and rethrows its error). Resolves with what `work` returned.
   */
  async withTransaction(database, work) {
    const tx = await this.startTransaction(database);
    let result;
    try {
      result = await work(tx);
    } catch (error) {
      await tx.abort().catch(() => {});
      throw error;
    }
    await tx.commit();
    return result;
  }

  /** Closes every pooled connection. */
  close() {
    this.#closed = true;
    for (const slot of this.#slots) slot.connection?.close();
    this.#slots = [];
  }
}
