// One connection speaking the framed protocol.
//
// A frame is a 16-byte little-endian header (total length, request id,
// response-to, operation code) and a JSON body. The server answers every
// request with exactly one reply frame, in order, so requests are written as
// they come and their promises wait in a first-in, first-out queue; each
// reply settles the oldest. Any transport failure (socket error, close,
// time limit, an unreadable reply) closes the connection and fails every
// waiting request with ConnectionError; a closed connection is never reused.

import net from 'node:net';
import tls from 'node:tls';
import { ConnectionError, OperationError } from './errors.js';

export const Op = Object.freeze({
  update: 2001, insert: 2002, query: 2004, delete: 2006, command: 2010,
  createIndex: 2012, dropIndex: 2013, aggregate: 2014, beginTx: 2015,
  commitTx: 2016, abortTx: 2017, auth: 2018, stats: 2019,
});

const HEADER_SIZE = 16;
const MAX_MESSAGE_SIZE = 50331648; // the largest frame either side accepts, header included

export class Connection {
  #socket;
  #pending = [];          // {resolve, reject} per request written, oldest first
  #buffer = null;         // received bytes not yet part of a whole frame
  #requestId = 0;
  #timeout;
  broken = false;

  constructor(socket, timeout) {
    this.#socket = socket;
    this.#timeout = timeout;
    socket.on('data', (chunk) => this.#receive(chunk));
    socket.on('error', (error) => this.#fail(new ConnectionError(`connection to the server failed: ${error.message}`, { cause: error })));
    socket.on('close', () => this.#fail(new ConnectionError('connection closed by the server')));
    socket.on('timeout', () => {
      if (this.#pending.length > 0) this.#fail(new ConnectionError(`no reply within ${this.#timeout} ms: timed out`));
    });
  }

  /** Connects (and authenticates, with a user); rejects with ConnectionError. */
  static async open({ host, port, tls: tlsOption, timeout, user, password }) {
    const where = `${host}:${port}`;
    const socket = await new Promise((resolve, reject) => {
      const options = { host, port };
      const s = tlsOption
        ? tls.connect({ ...options, servername: net.isIP(host) ? undefined : host, ...(tlsOption === true ? {} : tlsOption) })
        : net.connect(options);
      const timer = timeout ? setTimeout(() => s.destroy(new Error('timed out')), timeout) : null;
      s.once(tlsOption ? 'secureConnect' : 'connect', () => { clearTimeout(timer); s.removeAllListeners('error'); resolve(s); });
      s.once('error', (error) => {
        clearTimeout(timer);
        s.destroy();
        reject(new ConnectionError(`${tlsOption ? 'TLS connection' : 'failed to connect'} to ${where} failed: ${error.message}`, { cause: error }));
      });
    });
    socket.setNoDelay(true);
    if (timeout) socket.setTimeout(timeout);
    const connection = new Connection(socket, timeout);
    if (user !== undefined && user !== null) {
      try {
        await connection.request(Op.auth, { Username: user, Password: password ?? '' });
      } catch (error) {
        connection.close();
        throw error;
      }
    }
    return connection;
  }

  /** The number of requests written and not yet answered. */
  get waiting() { return this.#pending.length; }

  /**
   * Writes one request record and resolves with the reply record; rejects
   * with OperationError when the server refuses it.
   */
  request(op, record) {
    if (this.broken) return Promise.reject(new ConnectionError('connection is closed'));
    const body = JSON.stringify(record);
    const total = HEADER_SIZE + Buffer.byteLength(body);
    if (total > MAX_MESSAGE_SIZE) return Promise.reject(new OperationError(`message too large: ${total}`));
    const frame = Buffer.allocUnsafe(total);
    this.#requestId = (this.#requestId + 1) & 0x7fffffff;
    frame.writeInt32LE(total, 0);
    frame.writeInt32LE(this.#requestId, 4);
    frame.writeInt32LE(0, 8);
    frame.writeInt32LE(op, 12);
    frame.write(body, HEADER_SIZE);
    return new Promise((resolve, reject) => {
      this.#pending.push({ resolve, reject });
      this.#socket.write(frame);
    });
  }

  close() {
    this.#fail(new ConnectionError('connection is closed'));
  }

  #fail(error) {
    if (!this.broken) {
      this.broken = true;
      this.#socket.destroy();
    }
    const pending = this.#pending;
    this.#pending = [];
    for (const { reject } of pending) reject(error);
  }

  #receive(chunk) {
    let data = this.#buffer ? Buffer.concat([this.#buffer, chunk]) : chunk;
    let offset = 0;
    while (data.length - offset >= HEADER_SIZE) {
      const length = data.readInt32LE(offset);
      if (length < HEADER_SIZE || length > MAX_MESSAGE_SIZE) {
        this.#fail(new ConnectionError(`unreadable reply from the server: invalid message length: ${length}`));
        return;
      }
      if (data.length - offset < length) break;
      const body = data.toString('utf8', offset + HEADER_SIZE, offset + length);
      offset += length;
      this.#settle(body);
      if (this.broken) return;
    }
    this.#buffer = offset === data.length ? null : data.subarray(offset);
  }

  #settle(body) {
    const waiter = this.#pending.shift();
    if (waiter === undefined) {
      this.#fail(new ConnectionError('unreadable reply from the server: a reply nobody asked for'));
      return;
    }
    let reply;
    try {
      reply = JSON.parse(body);
      if (reply === null || typeof reply !== 'object') throw new SyntaxError('reply body is not a JSON object');
    } catch (error) {
      this.#pending.unshift(waiter);
      this.#fail(new ConnectionError(`unreadable reply from the server: ${error.message}`, { cause: error }));
      return;
    }
    if (reply.OK === 1) waiter.resolve(reply);
    else waiter.reject(new OperationError(String(reply.ErrorMessage || 'request failed')));
  }
}
