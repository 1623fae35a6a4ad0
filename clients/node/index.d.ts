// Type declarations of the corvane driver (written by hand; index.js is the source).
import type { ConnectionOptions } from 'node:tls';

/** A value the server can store. Binary data is sent from any Uint8Array and read back as a Buffer. */
export type Value =
  | null
  | boolean
  | number
  | bigint
  | string
  | Date
  | ObjectID
  | Uint8Array
  | Value[]
  | { [field: string]: Value | undefined };

/** A document as sent or received. */
export type Document = { [field: string]: Value | undefined };

/** A document as read back: bigints come back as numbers. */
export type StoredDocument = { [field: string]: any };

export class CorvaneError extends Error {}

/** The server refused the request; `message` is its text. */
export class OperationError extends CorvaneError {}

/** The transport failed; the connection involved is closed and never reused. */
export class ConnectionError extends CorvaneError {}

/** A value that cannot be sent; nothing was sent. */
export class InvalidDocumentError extends CorvaneError {
  readonly reason: string;
  /** Where in the document the value sits ("tags.2"), "" for the top level. */
  readonly path: string;
}

/** The 12-byte identifier of a stored document. */
export class ObjectID {
  /** A fresh identifier, or the one given as 24 hex digits or 12 bytes. */
  constructor(value?: string | Uint8Array | ObjectID);
  toHexString(): string;
  toString(): string;
  toJSON(): { $oid: string };
  equals(other: unknown): boolean;
  /** The creation time held in the first four bytes. */
  getTimestamp(): Date;
}

export interface ClientOptions {
  /**
   * A host, or the members of a cluster as "host1:port1,host2:port2" or an
   * array of such strings; a bare host gets `port`.
   */
  host?: string | string[];
  port?: number;
  /** false (default), true, or options for tls.connect. */
  tls?: boolean | ConnectionOptions;
  /** With a user, every connection authenticates first. */
  user?: string;
  password?: string;
  /** Milliseconds for connecting and for each reply; 0 for none. Default 10000. */
  timeout?: number;
  /** The most pooled connections open at once. Default 4. */
  poolSize?: number;
}

export interface FindOptions {
  projection?: Document | null;
  /** Several fields apply in ascending order of their names. */
  sort?: { [field: string]: 1 | -1 } | null;
  skip?: number;
  /** 0: no limit. */
  limit?: number;
}

export interface IndexOptions {
  name?: string;
  unique?: boolean;
}

export interface CollectionStats {
  DocumentCount: number;
  TotalSize: number;
  AvgDocumentSize: number;
  IndexCount: number;
  StorageSize: number;
}

export class Collection {
  readonly database: string;
  readonly name: string;
  /** Resolves with the document's _id, made here when missing. */
  insertOne(document: Document): Promise<Value>;
  /** Resolves with the _id values; rejects when the server passed any document over. */
  insertMany(documents: Document[]): Promise<Value[]>;
  updateOne(filter: Document, update: Document): Promise<number>;
  updateMany(filter: Document, update: Document): Promise<number>;
  deleteOne(filter: Document): Promise<number>;
  deleteMany(filter: Document): Promise<number>;
  find(filter?: Document | null, options?: FindOptions): Promise<StoredDocument[]>;
  findOne(filter?: Document | null, options?: { projection?: Document | null }): Promise<StoredDocument | null>;
  count(filter?: Document | null): Promise<number>;
  aggregate(pipeline: Document[]): Promise<StoredDocument[]>;
  /** Resolves with the index name. */
  createIndex(keys: string | { [field: string]: 1 | -1 }, options?: IndexOptions): Promise<string>;
  dropIndex(name: string): Promise<void>;
  listIndexes(): Promise<string[]>;
  stats(): Promise<CollectionStats>;
  drop(): Promise<void>;
}

export class Database {
  readonly name: string;
  collection(name: string): Collection;
  listCollections(): Promise<string[]>;
  createCollection(name: string): Promise<Collection>;
  drop(): Promise<void>;
}

/** A transaction on one database, on a connection of its own. */
export class Transaction {
  readonly databaseName: string;
  readonly id: number;
  database(): Database;
  collection(name: string): Collection;
  commit(): Promise<void>;
  abort(): Promise<void>;
}

export interface ServerStats {
  metrics: {
    op_count: number;
    op_count_insert: number;
    op_count_query: number;
    op_count_update: number;
    op_count_delete: number;
    connection_count: number;
    start_time: number;
  };
  qps: number;
}

export class Client {
  constructor(options?: ClientOptions);
  /** The members' "host:port" addresses, as given. */
  readonly members: string[];
  /** The number of pooled connections open or opening. */
  readonly poolConnections: number;
  database(name: string): Database;
  ping(): Promise<void>;
  listDatabases(): Promise<string[]>;
  listCollections(database: string): Promise<string[]>;
  serverStats(): Promise<ServerStats>;
  startTransaction(database: string): Promise<Transaction>;
  /** Commits when `work` resolves, aborts (and rethrows) when it throws. */
  withTransaction<T>(database: string, work: (tx: Transaction) => Promise<T>): Promise<T>;
  close(): void;
}
