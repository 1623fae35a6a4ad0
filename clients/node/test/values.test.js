// The value mapping on its own: what is refused, and how replies read back.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { InvalidDocumentError, ObjectID } from '../index.js';
import { decodeDocument, encodeDocument } from '../lib/values.js';

test('unrepresentable values are refused with their place', () => {
  const cyclic = { a: 1 };
  cyclic.self = cyclic;
  const cyclicList = [1];
  cyclicList.push(cyclicList);
  class Point { constructor() { this.x = 1; } }
  const cases = [
    [{ x: NaN }, 'x', /finite/],
    [{ x: { y: [1, -Infinity] } }, 'x.y.1', /finite/],
    [{ n: 2n ** 60n }, 'n', /exactly/],
    [{ b: new Uint16Array(2) }, 'b', /Uint16Array/],
    [{ b: [new ArrayBuffer(2)] }, 'b.0', /ArrayBuffer/],
    [{ m: new Map() }, 'm', /Map/],
    [{ p: new Point() }, 'p', /Point/],
    [{ f: () => 1 }, 'f', /function/],
    [{ s: Symbol('s') }, 's', /symbol/],
    [{ u: [undefined] }, 'u.0', /undefined/],
    [{ d: new Date(NaN) }, 'd', /invalid Date/],
    [cyclic, 'self', /cycle/],
    [{ l: cyclicList }, 'l.1', /cycle/],
  ];
  for (const [document, path, words] of cases) {
    assert.throws(() => encodeDocument(document), (error) => {
      assert.ok(error instanceof InvalidDocumentError, String(error));
      assert.equal(error.path, path);
      assert.match(error.message, words);
      return true;
    });
  }
  assert.throws(() => encodeDocument([1]), InvalidDocumentError);
});

test('what is sent: extended forms, -0, bigints, shared objects, undefined members', () => {
  const shared = { k: 1 };
  const text = encodeDocument({
    id: new ObjectID('0123456789ABCDEF01234567'), at: new Date('2024-05-01T10:20:30.123+02:00'),
    early: new Date('0999-01-02T03:04:05Z'), neg: -0, big: 2n ** 53n, a: shared, b: [shared], gone: undefined,
    buf: Buffer.from([0, 255]), view: new Uint8Array([9, 1, 2, 3]).subarray(1, 3), none: Buffer.alloc(0),
  });
  assert.equal(text, '{"id":{"$oid":"0123456789abcdef01234567"},"at":{"$date":"2024-05-01T08:20:30.123Z"},' +
    '"early":{"$date":"0999-01-02T03:04:05.000Z"},"neg":-0,"big":9007199254740992,"a":{"k":1},"b":[{"k":1}],' +
    '"buf":{"$binary":"AP8="},"view":{"$binary":"AQI="},"none":{"$binary":""}}');
});

test('replies read back: typed forms, look-alikes, numbers', () => {
  const doc = decodeDocument('{"_id":{"$oid":"6b20bd479ce11be5f9d05804"},"at":{"$date":"2024-05-01T10:20:30.5Z"},' +
    '"list":[[{"$date":"1999-12-31T23:59:59.999Z"}]],"text":"2024-05-01T10:20:30.5Z","bin":{"$binary":"AP8="},' +
    '"look":{"$doc":{"$oid":"6b20bd479ce11be5f9d05804"}},"deep":{"$doc":{"$doc":{"q":{"$binary":"AA=="}}}},' +
    '"two":{"$oid":"x","b":1},"n":1e+21,"neg":-0,"__proto__":{"$oid":"6b20bd479ce11be5f9d05804"}}');
  assert.ok(doc._id.equals(new ObjectID('6b20bd479ce11be5f9d05804')));
  assert.equal(doc.at.getTime(), Date.UTC(2024, 4, 1, 10, 20, 30, 500));
  assert.equal(doc.list[0][0].getTime(), Date.UTC(1999, 11, 31, 23, 59, 59, 999));
  assert.equal(doc.text, '2024-05-01T10:20:30.5Z');
  assert.ok(Buffer.isBuffer(doc.bin));
  assert.deepEqual([...doc.bin], [0, 255]);
  assert.deepEqual(doc.look, { $oid: '6b20bd479ce11be5f9d05804' });
  assert.deepEqual(doc.deep, { $doc: { q: Buffer.from([0]) } });
  assert.deepEqual(doc.two, { $oid: 'x', b: 1 });
  assert.equal(doc.n, 1e21);
  assert.ok(Object.is(doc.neg, -0));
  assert.equal(Object.getPrototypeOf(doc), Object.prototype); // an own "__proto__" member stays a member
  assert.deepEqual(decodeDocument('{"$doc":{"$date":"x"}}'), { $date: 'x' });
  for (const bad of ['{"v":{"$oid":"xyz"}}', '{"v":{"$date":"2024-05-01"}}', '{"v":{"$binary":"A"}}', '{"v":{"$binary":7}}']) {
    assert.throws(() => decodeDocument(bad), SyntaxError, bad);
  }
});

test('fresh ObjectIDs are distinct and carry the time', () => {
  const ids = Array.from({ length: 1000 }, () => new ObjectID().toHexString());
  assert.equal(new Set(ids).size, 1000);
  assert.ok(Math.abs(new ObjectID(ids[0]).getTimestamp() - Date.now()) < 5000);
  assert.ok(new ObjectID(Buffer.from(ids[0], 'hex')).equals(new ObjectID(ids[0])));
  for (const bad of ['0123', 'zz23456789abcdef01234567', Buffer.alloc(3), 7]) {
    assert.throws(() => new ObjectID(bad), InvalidDocumentError);
  }
});

test('random documents read back from the typed form', () => {
  // The server's typed form, written here as the server writes it: every
  // document must come back, however look-alikes nest.
  const names = ['$oid', '$date', '$binary', '$doc', 'a', 'b'];
  const hex = '6b20bd479ce11be5f9d05804';
  const leaves = [hex, '2024-05-01T10:20:30.5Z', 'AA==', 'x', 7, null,
    () => new ObjectID(hex), () => new Date(Date.UTC(2024, 4, 1, 10, 20, 30, 500)), () => Buffer.from([0]), () => Buffer.alloc(0)];
  const text = (value) => {
    if (value instanceof ObjectID) return `{"$oid":"${value.toHexString()}"}`;
    if (value instanceof Date) return '{"$date":"2024-05-01T10:20:30.5Z"}';
    if (Buffer.isBuffer(value)) return `{"$binary":"${value.toString('base64')}"}`;
    if (Array.isArray(value)) return `[${value.map(text).join(',')}]`;
    if (value !== null && typeof value === 'object') {
      const keys = Object.keys(value);
      const fields = `{${keys.map((key) => `${JSON.stringify(key)}:${text(value[key])}`).join(',')}}`;
      return keys.length === 1 && names.slice(0, 4).includes(keys[0]) ? `{"$doc":${fields}}` : fields;
    }
    return JSON.stringify(value);
  };
  let seed = 23;
  const random = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; };
  const pick = (list) => list[Math.floor(random() * list.length)];
  const documentOf = (depth) => {
    const doc = {};
    for (let i = random() < 0.3 ? 2 : 1; i > 0; i--) doc[pick(names)] = valueOf(depth);
    return doc;
  };
  const valueOf = (depth) => {
    const roll = random();
    if (depth < 5 && roll < 0.4) return documentOf(depth + 1);
    if (depth < 5 && roll < 0.5) return Array.from({ length: Math.floor(random() * 3) }, () => valueOf(depth + 1));
    const leaf = pick(leaves);
    return typeof leaf === 'function' ? leaf() : leaf;
  };
  for (let i = 0; i < 3000; i++) {
    const doc = documentOf(0);
    const back = decodeDocument(text(doc));
    assert.equal(text(back), text(doc));
    assert.deepEqual(back, doc);
  }
});
