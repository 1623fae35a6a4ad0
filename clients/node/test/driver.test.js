// The driver against a real server on 127.0.0.1.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import tls from 'node:tls';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { Client, ConnectionError, InvalidDocumentError, ObjectID, OperationError } from '../index.js';
import { Server, freePort } from './server.js';

const here = path.dirname(fileURLToPath(import.meta.url));
let server;
let client;

before(async () => {
  server = await Server.start();
  client = new Client({ port: server.port, timeout: 5000 });
});

after(async () => {
  client.close();
  await server.close();
});

// A fresh database per test, dropped afterwards.
async function withDatabase(name, work) {
  const db = client.database(name);
  try {
    await work(db);
  } finally {
    await db.drop();
  }
}

test('every kind of value comes back as it went', () => withDatabase('roundtrip', async (db) => {
  const items = db.collection('items');
  const friend = new ObjectID();
  const document = {
    _id: new ObjectID(), text: 'héllo \u2028 "q"', int: 42, float: 0.1, big: 2 ** 53, huge: 1e300, tiny: 5e-324,
    negZero: -0, yes: true, none: null, friend, at: new Date(Date.UTC(2024, 4, 1, 10, 20, 30, 123)),
    nested: { list: [1, 'two', [3.5, { deep: false }]], empty: {} }, empty: [],
    bytes: Buffer.from([0, 255, 16]), noBytes: Buffer.alloc(0), byteList: [Buffer.from('a'), { b: Buffer.from('b') }],
    dateText: '2024-05-01T10:20:30.123Z',
  };
  await items.insertOne(document);
  const found = await items.findOne({ _id: document._id });
  assert.deepEqual(found, Object.fromEntries(Object.entries(document).sort(([a], [b]) => (a < b ? -1 : 1))));
  assert.ok(Object.is(found.negZero, -0));
  assert.ok(Buffer.isBuffer(found.bytes));
  assert.equal(typeof found.dateText, 'string');
  assert.deepEqual(await items.find(null, { projection: { bytes: 1, _id: 0 } }), [{ bytes: Buffer.from([0, 255, 16]) }]);
  assert.deepEqual(await items.aggregate([{ $project: { noBytes: 1 } }]), [{ _id: document._id, noBytes: Buffer.alloc(0) }]);
  // An update can leave ordinary objects shaped like typed values; they read back as the objects they are.
  await items.updateOne({}, { $set: { 'look.$oid': friend.toHexString(), 'when.$date': 'soon', 'deep.$doc.$binary': 'AA==' } });
  const updated = await items.findOne({ bytes: new Uint8Array([0, 255, 16]) });
  assert.deepEqual([updated.look, updated.when, updated.deep],
    [{ $oid: friend.toHexString() }, { $date: 'soon' }, { $doc: { $binary: 'AA==' } }]);
  assert.equal(await items.count({ friend }), 1);
  assert.equal(await items.count({ at: { $gt: new Date('2024-05-01T00:00:00Z') } }), 1);
  const made = await items.insertOne({ name: 'a' });
  assert.ok(made instanceof ObjectID);
  assert.deepEqual(await items.insertMany([{ _id: 'custom' }]), ['custom']);
  await assert.rejects(items.insertOne({ _id: 'custom' }), /inserted 0 of 1/);
}));

test('find, count, update, delete, aggregate, indexes, admin', () => withDatabase('ops', async (db) => {
  const people = db.collection('people');
  await people.insertMany([['ann', 31, 'x'], ['bob', 25, 'y'], ['cy', 40, 'x'], ['di', 25, 'x'], ['ed', 19, 'y']]
    .map(([name, age, city]) => ({ name, age, city })));
  const names = (docs) => docs.map((d) => d.name);
  assert.deepEqual(names(await people.find({ city: 'x' }, { sort: { age: -1 } })), ['cy', 'ann', 'di']);
  assert.deepEqual(names(await people.find(null, { sort: { age: 1, name: 1 }, skip: 1, limit: 2 })), ['bob', 'di']);
  assert.deepEqual(await people.find({ name: 'bob' }, { projection: { name: 1, _id: 0 } }), [{ name: 'bob' }]);
  assert.equal(await people.count({ age: { $gte: 25, $lt: 40 } }), 3);
  assert.equal(await people.findOne({ name: 'nobody' }), null);
  await assert.rejects(people.find(null, { limit: -1 }), InvalidDocumentError);

  assert.equal(await people.updateOne({ age: 25 }, { $set: { seen: true } }), 1);
  assert.equal(await people.updateMany({ city: 'x' }, { $inc: { age: 1 } }), 3);
  assert.equal((await people.findOne({ name: 'cy' })).age, 41);
  assert.deepEqual(await people.aggregate([
    { $group: { _id: 'city', n: { $sum: 1 } } }, { $sort: { _id: 1 } },
  ]), [{ _id: 'x', n: 3 }, { _id: 'y', n: 2 }]);

  assert.equal(await people.createIndex('name', { unique: true }), 'name_1');
  assert.deepEqual(await people.listIndexes(), ['name_1']);
  await assert.rejects(people.insertOne({ name: 'ann' }), (error) => error instanceof OperationError && error.message === 'duplicate key: ann');
  await people.dropIndex('name_1');
  assert.deepEqual(await people.listIndexes(), []);

  assert.equal(await people.deleteOne({ city: 'y' }), 1);
  assert.equal(await people.deleteMany({ city: 'x' }), 3);
  assert.equal((await people.stats()).DocumentCount, 1);
  await db.createCollection('other');
  assert.deepEqual((await client.listCollections('ops')).sort(), ['other', 'people']);
  assert.ok((await client.listDatabases()).includes('ops'));
  await db.collection('other').drop();
  await assert.rejects(db.collection('other').drop(), { message: 'collection not found' });
  const stats = await client.serverStats();
  assert.ok(stats.metrics.op_count_insert >= 1 && 'qps' in stats);
  await client.ping();
}));

test('bad input throws before anything is sent', () => withDatabase('bad', async (db) => {
  const items = db.collection('items');
  const before = (await client.serverStats()).metrics;
  const cyclic = {};
  cyclic.me = cyclic;
  const attempts = [
    () => items.insertOne({ x: NaN }),
    () => items.insertMany([{ ok: 1 }, { x: new Set() }]),
    () => items.insertOne(cyclic),
    () => items.find({ x: new Float32Array(1) }),
    () => items.updateMany({}, { $set: { x: Infinity } }),
    () => items.deleteMany({ x: () => 0 }),
    () => items.aggregate([{ $match: { x: 2n ** 60n } }]),
  ];
  for (const attempt of attempts) await assert.rejects(attempt(), InvalidDocumentError);
  const after = (await client.serverStats()).metrics;
  for (const counter of ['op_count_insert', 'op_count_query', 'op_count_update', 'op_count_delete']) {
    assert.equal(after[counter], before[counter], counter);
  }
}));

test('transactions commit, abort on a throw, and end once', () => withDatabase('tx', async (db) => {
  const id = await client.withTransaction('tx', async (tx) => {
    assert.ok(tx.id > 0);
    await tx.collection('items').insertOne({ in: 'tx' });
    return tx.id;
  });
  assert.ok(id > 0);
  await assert.rejects(client.withTransaction('tx', async () => { throw new Error('block failed'); }), /block failed/);
  const tx = await client.startTransaction('tx');
  await tx.commit();
  await assert.rejects(tx.commit(), /no active transaction/);
  assert.equal(await db.collection('items').count({ in: 'tx' }), 1);
}));

test('requests on one connection are answered in order', async () => {
  const single = new Client({ port: server.port, poolSize: 1 });
  try {
    const items = single.database('order').collection('items');
    await items.insertMany(Array.from({ length: 20 }, (_, k) => ({ k })));
    const answers = await Promise.all(Array.from({ length: 200 }, (_, i) => items.findOne({ k: i % 20 })));
    answers.forEach((doc, i) => assert.equal(doc.k, i % 20));
    assert.equal(single.poolConnections, 1);
    await single.database('order').drop();
  } finally {
    single.close();
  }
});

test('a broken pooled connection is dropped, and transport failures are ConnectionErrors', async () => {
  const own = await Server.start();
  const pooled = new Client({ port: own.port, poolSize: 2, timeout: 5000 });
  try {
    const items = pooled.database('d').collection('c');
    await items.insertOne({ n: 1 });
    await own.stop(); // the pooled connection dies with the server
    await own.start();
    assert.equal(await items.count(), 1); // a fresh connection, the data replayed
    assert.equal(pooled.poolConnections, 1);
  } finally {
    pooled.close();
    await own.close();
  }

  const refused = new Client({ port: await freePort(), timeout: 2000 });
  await assert.rejects(refused.ping(), (error) => error instanceof ConnectionError && /failed to connect/.test(error.message));
  refused.close();

  const silent = net.createServer(() => {}); // accepts and never answers
  await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
  const waiting = new Client({ port: silent.address().port, timeout: 300 });
  await assert.rejects(waiting.ping(), (error) => error instanceof ConnectionError && /timed out/.test(error.message));
  assert.equal(waiting.poolConnections, 0);
  waiting.close();
  silent.close();

  const tls = new Client({ port: server.port, tls: { rejectUnauthorized: false }, timeout: 500 });
  await assert.rejects(tls.ping(), (error) => error instanceof ConnectionError && /TLS/.test(error.message));
  tls.close();
});

// A TLS endpoint in front of the plain server, holding the test certificate
// (clients/testdata: "localhost" and 127.0.0.1, self-signed, test use only).
test('TLS with given options, and the default verification', async () => {
  const testdata = path.join(here, '..', '..', 'testdata');
  const cert = readFileSync(path.join(testdata, 'tls-test-cert.pem'));
  const endpoint = tls.createServer({ cert, key: readFileSync(path.join(testdata, 'tls-test-key.pem')) }, (secure) => {
    const upstream = net.connect(server.port, '127.0.0.1');
    secure.pipe(upstream).pipe(secure);
    secure.on('error', () => upstream.destroy());
    upstream.on('error', () => secure.destroy());
  });
  endpoint.on('tlsClientError', () => {}); // the client that refuses the certificate
  await new Promise((resolve) => endpoint.listen(0, '127.0.0.1', resolve));
  const { port } = endpoint.address();
  try {
    for (const host of ['127.0.0.1', 'localhost']) { // the name or address is checked
      const secured = new Client({ host, port, tls: { ca: cert }, timeout: 5000 });
      try {
        const items = secured.database('tls').collection('c');
        await items.insertOne({ _id: host, n: 1 });
        assert.deepEqual(await items.findOne({ _id: host }), { _id: host, n: 1 });
        await secured.database('tls').drop();
      } finally {
        secured.close();
      }
    }
    // tls: true verifies against the system's authorities, which do not
    // know the test certificate.
    const untrusted = new Client({ host: '127.0.0.1', port, tls: true, timeout: 5000 });
    await assert.rejects(untrusted.ping(), (error) => error instanceof ConnectionError && /certificate/.test(error.message));
    assert.equal(untrusted.poolConnections, 0);
    untrusted.close();
  } finally {
    await new Promise((resolve) => endpoint.close(resolve));
  }
});

test('a server that speaks TLS', async () => {
  const testdata = path.join(here, '..', '..', 'testdata');
  const certFile = path.join(testdata, 'tls-test-cert.pem');
  const own = await Server.start(`[server]\ntls_cert_file = ${certFile}\ntls_key_file = ${path.join(testdata, 'tls-test-key.pem')}\n`);
  const secured = new Client({ host: 'localhost', port: own.port, tls: { ca: readFileSync(certFile) }, timeout: 5000 });
  const untrusted = new Client({ host: '127.0.0.1', port: own.port, tls: true, timeout: 5000 });
  const plain = new Client({ host: '127.0.0.1', port: own.port, timeout: 2000 }); // the port speaks only TLS
  try {
    const items = secured.database('d').collection('c');
    await items.insertOne({ _id: 1, at: new Date('2024-05-01T00:00:00Z') });
    assert.deepEqual(await items.findOne({ _id: 1 }), { _id: 1, at: new Date('2024-05-01T00:00:00Z') });
    await assert.rejects(untrusted.ping(), (error) => error instanceof ConnectionError && /certificate/.test(error.message));
    await assert.rejects(plain.ping(), (error) => error instanceof ConnectionError);
  } finally {
    for (const c of [secured, untrusted, plain]) c.close();
    await own.close();
  }
});

test('every connection authenticates', async () => {
  const own = await Server.start('[auth]\ndefault_user = app\ndefault_pass = s3cret\nrequire_auth = true\n');
  const anonymous = new Client({ port: own.port });
  const wrong = new Client({ port: own.port, user: 'app', password: 'wrong' });
  const right = new Client({ port: own.port, user: 'app', password: 's3cret' });
  try {
    await anonymous.ping();
    await assert.rejects(anonymous.listDatabases(), { message: 'authentication required' });
    await assert.rejects(wrong.ping(), { message: 'authentication failed' });
    await right.withTransaction('d', async (tx) => {
      await tx.collection('c').insertOne({ a: 1 });
      assert.equal(await right.database('d').collection('c').count(), 1);
    });
  } finally {
    for (const c of [anonymous, wrong, right]) c.close();
    await own.close();
  }
});

test('the README example runs', async () => {
  const example = readFileSync(path.join(here, '..', 'examples', 'quickstart.mjs'), 'utf8');
  const shown = example.split('\n').map((line) => (line ? `    ${line}` : line)).join('\n');
  assert.ok(readFileSync(path.join(here, '..', '..', '..', 'README.md'), 'utf8').includes(shown),
    'README.md must show examples/quickstart.mjs as it is');
  await client.database('shop').drop();
  const { stdout } = await promisify(execFile)(process.execPath, [path.join(here, '..', 'examples', 'quickstart.mjs')], {
    env: { ...process.env, CORVANE_PORT: String(server.port) }, timeout: 20000,
  });
  assert.equal(stdout, "{ joined: 2024-05-01T00:00:00.000Z, name: 'Ann' }\n");
});
