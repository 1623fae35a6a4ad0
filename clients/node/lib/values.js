// JavaScript values <-> the JSON texts the server reads and writes.
//
// Sent: null, booleans, strings, finite numbers (-0 included), bigints
// within +-2^53 (as numbers), arrays, plain objects, ObjectID as
// {"$oid": "<hex>"}, Date as {"$date": "<RFC 3339 UTC, ms>"}, Buffer and
// Uint8Array as {"$binary": "<base64>"}. An object member whose value is
// undefined is left out, as JSON.stringify does. Refused with
// InvalidDocumentError, before anything is sent: NaN and infinities, larger
// bigints, invalid dates, cycles, undefined in an array, functions, symbols,
// Maps, Sets, class instances, and binary data other than bytes (other
// typed arrays, DataView, ArrayBuffer), whose element type would be lost.
//
// Read back: the driver asks for replies in the server's typed form, in
// which identifiers, dates and binary data are {"$oid"}, {"$date"} and
// {"$binary"} and an ordinary object of one of those shapes comes wrapped
// as {"$doc": <object>}; so every value reads back with its type: every
// number as a number (the server keeps 64-bit doubles, as JavaScript does,
// so numbers round-trip exactly), identifiers as ObjectID, dates as Date,
// binary data as Buffer, strings as strings whatever they hold. (The
// server reads such shapes in what it is sent as typed values, so an object
// such as {$oid: '<24 hex>'} is stored as an identifier.)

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
      if (value instanceof Uint8Array) {
        out.push(`{"$binary":"${Buffer.from(value.buffer, value.byteOffset, value.byteLength).toString('base64')}"}`);
        return;
      }
      if (active.has(value)) throw new InvalidDocumentError('the document contains itself (a cycle)');
      if (Array.isArray(value)) { writeArray(value, out, active); return; }
      if (ArrayBuffer.isView(value) || value instanceof ArrayBuffer) {
        throw new InvalidDocumentError(`${value.constructor?.name ?? 'binary data'} cannot be stored: binary data goes as a Buffer or Uint8Array`);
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
const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

function unreadable(what, value) {
  return new SyntaxError(`unreadable ${what} ${JSON.stringify(value)}`);
}

// What a one-member object of the typed form stands for.
function typed(object, key) {
  const inner = object[key];
  switch (key) {
    case '$oid':
      if (typeof inner !== 'string' || !HEX.test(inner)) throw unreadable('identifier', inner);
      return new ObjectID(inner);
    case '$date': {
      const date = typeof inner === 'string' && DATE.test(inner) ? new Date(inner) : null;
      if (date === null || Number.isNaN(date.getTime())) throw unreadable('date', inner);
      return date;
    }
    case '$binary':
      if (typeof inner !== 'string' || !BASE64.test(inner)) throw unreadable('binary data', inner);
      return Buffer.from(inner, 'base64');
    case '$doc': // an ordinary object of a typed shape
      if (inner !== null && typeof inner === 'object' && !Array.isArray(inner)) return convertMembers(inner);
      break;
    default:
      break;
  }
  return convertMembers(object);
}

function convert(value) {
  if (value === null || typeof value !== 'object') return value;
  if (Array.isArray(value)) {
    for (let i = 0; i < value.length; i++) value[i] = convert(value[i]);
    return value;
  }
  let only;
  for (const key in value) {
    if (only !== undefined) return convertMembers(value);
    only = key;
  }
  return only === undefined ? value : typed(value, only);
}

function convertMembers(object) {
  for (const key of Object.keys(object)) {
    const item = object[key];
    if (item === null || typeof item !== 'object') continue;
    const converted = convert(item);
    if (converted === item) continue;
    // An own "__proto__" member (JSON.parse makes one) must not become the prototype.
    if (key === '__proto__') Object.defineProperty(object, key, { value: converted, enumerable: true, writable: true, configurable: true });
    else object[key] = converted;
  }
  return object;
}

/** A document the server sent in the typed form, its values mapped; throws SyntaxError. */
export function decodeDocument(text) {
  const document = JSON.parse(text);
  if (document === null || typeof document !== 'object' || Array.isArray(document)) {
    throw new SyntaxError('reply document is not a JSON object');
  }
  const keys = Object.keys(document);
  if (keys.length === 1 && keys[0] === '$doc' && document.$doc !== null && typeof document.$doc === 'object' &&
      !Array.isArray(document.$doc)) {
    return convertMembers(document.$doc);
  }
  return convertMembers(document);
}
