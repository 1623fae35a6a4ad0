// JavaScript values <-> the JSON texts the server reads and writes.
//
// Sent: null, booleans, strings, finite numbers (-0 included), bigints
// within +-2^53 (as numbers), arrays, plain objects, ObjectID as
// {"$oid": "<hex>"}, Date as {"$date": "<RFC 3339 UTC, ms>"}. An object
// member whose value is undefined is left out, as JSON.stringify does.
// Refused with InvalidDocumentError, before anything is sent: NaN and
// infinities, larger bigints, invalid dates, cycles, undefined in an array,
// functions, symbols, Maps, Sets, class instances, and binary data (Buffer,
// typed arrays, ArrayBuffer), because the server reads no binary form.
//
// Read back: every number as a number (the server keeps 64-bit doubles, as
// JavaScript does, so numbers round-trip exactly); {"$oid"} as ObjectID;
// strings in the server's date form ("2024-05-01T10:20:30.5Z") as Date; a
// string stored in exactly that form therefore also comes back as a Date.

import { randomBytes } from 'node:crypto';
import { InvalidDocumentError } from './errors.js';

const HEX = /^[0-9a-fA-F]{24}$/;
const MAX_EXACT = 2n ** 53n;

let counter = randomBytes(3).readUIntBE(0, 3);
let processRandom = randomBytes(5);
let randomPid = process.pid;

/** The 12-byte identifier of a stored document. */
export class ObjectID {
  #hex;

  /** A fresh identifier, or the one given as 24 hex digits or 12 bytes. */
  constructor(value) {
    if (value === undefined) {
      this.#hex = generate();
    } else if (value instanceof ObjectID) {
      this.#hex = value.toHexString();
    } else if (typeof value === 'string' && HEX.test(value)) {
      this.#hex = value.toLowerCase();
    } else if (value instanceof Uint8Array && value.length === 12) {
      this.#hex = Buffer.from(value).toString('hex');
    } else {
      throw new InvalidDocumentError(`an ObjectID needs 24 hexadecimal digits or 12 bytes, got ${String(value)}`);
    }
  }

  toHexString() { return this.#hex; }
  toString() { return this.#hex; }
  toJSON() { return { $oid: this.#hex }; }
  equals(other) { return other instanceof ObjectID && other.toHexString() === this.#hex; }
  /** The creation time held in the first four bytes. */
  getTimestamp() { return new Date(parseInt(this.#hex.slice(0, 8), 16) * 1000); }
  [Symbol.for('nodejs.util.inspect.custom')]() { return `ObjectID('${this.#hex}')`; }
}

function generate() {
  if (randomPid !== process.pid) {
    processRandom = randomBytes(5);
    randomPid = process.pid;
  }
  counter = (counter + 1) & 0xffffff;
  const bytes = Buffer.allocUnsafe(12);
  bytes.writeUInt32BE(Math.floor(Date.now() / 1000) >>> 0, 0);
  processRandom.copy(bytes, 4);
  bytes.writeUIntBE(counter, 9, 3);
  return bytes.toString('hex');
}

// ------------------------------------------------------------------ encoding

function pad(n, width) { return String(n).padStart(width, '0'); }

function dateText(date) {
  const year = date.getUTCFullYear();
  if (year < 0 || year > 9999) throw new InvalidDocumentError(`the date ${date.toISOString()} is outside years 0-9999`);
  return `${pad(year, 4)}-${pad(date.getUTCMonth() + 1, 2)}-${pad(date.getUTCDate(), 2)}T` +
    `${pad(date.getUTCHours(), 2)}:${pad(date.getUTCMinutes(), 2)}:${pad(date.getUTCSeconds(), 2)}.` +
    `${pad(date.getUTCMilliseconds(), 3)}Z`;
}

function at(error, step) {
  if (!(error instanceof InvalidDocumentError)) return error;
  return new InvalidDocumentError(error.reason, error.path ? `${step}.${error.path}` : step);
}

function isPlainObject(value) {
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

// Appends the JSON text of `value` to out (an array of pieces).
function write(value, out, active) {
  switch (typeof value) {
    case 'string':
      out.push(JSON.stringify(value));
      return;
    case 'number':
      if (!Number.isFinite(value)) throw new InvalidDocumentError(`${value} cannot be stored: the server keeps finite numbers only`);
      out.push(Object.is(value, -0) ? '-0' : String(value));
      return;
    case 'boolean':
      out.push(value ? 'true' : 'false');
      return;
    case 'bigint':
      if (value > MAX_EXACT || value < -MAX_EXACT) {
        throw new InvalidDocumentError(`${value} cannot be stored exactly: the server keeps numbers as 64-bit doubles`);
      }
      out.push(String(value));
      return;
    case 'object':
      if (value === null) { out.push('null'); return; }
      if (value instanceof ObjectID) { out.push(`{"$oid":"${value.toHexString()}"}`); return; }
      if (value instanceof Date) {
        if (Number.isNaN(value.getTime())) throw new InvalidDocumentError('invalid Date');
        out.push(`{"$date":"${dateText(value)}"}`);
        return;
      }
      if (active.has(value)) throw new InvalidDocumentError('the document contains itself (a cycle)');
      if (Array.isArray(value)) { writeArray(value, out, active); return; }
      if (ArrayBuffer.isView(value) || value instanceof ArrayBuffer) {
        throw new InvalidDocumentError('binary values cannot be stored: the server reads no binary form');
      }
      if (!isPlainObject(value)) {
        throw new InvalidDocumentError(`values of type ${value.constructor?.name ?? 'object'} cannot be stored`);
      }
      writeObject(value, out, active);
      return;
    default:
      throw new InvalidDocumentError(`values of type ${typeof value} cannot be stored`);
  }
}

function writeObject(object, out, active) {
  active.add(object);
  out.push('{');
  let first = true;
  for (const key of Object.keys(object)) {
    const item = object[key];
    if (item === undefined) continue;
    if (!first) out.push(',');
    first = false;
    out.push(JSON.stringify(key), ':');
    try {
      write(item, out, active);
    } catch (error) {
      throw at(error, key);
    }
  }
  out.push('}');
  active.delete(object);
}

function writeArray(array, out, active) {
  active.add(array);
  out.push('[');
  for (let i = 0; i < array.length; i++) {
    if (i > 0) out.push(',');
    try {
      if (array[i] === undefined) throw new InvalidDocumentError('undefined cannot be stored in an array');
      write(array[i], out, active);
    } catch (error) {
      throw at(error, String(i));
    }
  }
  out.push(']');
  active.delete(array);
}

/** The JSON text of a document (a plain object); throws InvalidDocumentError. */
export function encodeDocument(document) {
  if (document === null || typeof document !== 'object' || Array.isArray(document) || !isPlainObject(document)) {
    throw new InvalidDocumentError(`a document must be a plain object, got ${describe(document)}`);
  }
  const out = [];
  write(document, out, new Set());
  return out.join('');
}

/** The JSON text of any storable value (e.g. a pipeline array). */
export function encodeValue(value) {
  const out = [];
  write(value, out, new Set());
  return out.join('');
}

export function describe(value) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'an array';
  return typeof value === 'object' ? (value.constructor?.name ?? 'object') : typeof value;
}

// ------------------------------------------------------------------ decoding

// The server's date form: seconds, a fraction only when the milliseconds
// are not zero, then Z.
const DATE = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,3})?Z$/;

function convertText(text) {
  if (text.length < 20 || text.length > 24 || text.charCodeAt(10) !== 84 /* T */ || !DATE.test(text)) return text;
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? text : date;
}

function convert(value) {
  if (typeof value === 'string') return convertText(value);
  if (value === null || typeof value !== 'object') return value;
  if (Array.isArray(value)) {
    for (let i = 0; i < value.length; i++) value[i] = convert(value[i]);
    return value;
  }
  const keys = Object.keys(value);
  if (keys.length === 1 && keys[0] === '$oid' && typeof value.$oid === 'string' && HEX.test(value.$oid)) {
    return new ObjectID(value.$oid);
  }
  for (const key of keys) {
    const item = value[key];
    const converted = convert(item);
    if (converted === item) continue;
    // An own "__proto__" member (JSON.parse makes one) must not become the prototype.
    if (key === '__proto__') Object.defineProperty(value, key, { value: converted, enumerable: true, writable: true, configurable: true });
    else value[key] = converted;
  }
  return value;
}

/** A document the server sent, with identifiers and dates mapped. */
export function decodeDocument(text) {
  const document = JSON.parse(text);
  if (document === null || typeof document !== 'object' || Array.isArray(document)) {
    throw new SyntaxError('reply document is not a JSON object');
  }
  return convert(document);
}
