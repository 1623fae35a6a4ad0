// A loop of findOne by the indexed name from one client, as in corvane-bench's W3.
//
// Starts a server from build/bin on 127.0.0.1, loads DOCS documents shaped
// like the load tool's, indexes name, then awaits LOOPS findOne calls one
// after another:
//
//     node clients/node/bench/find-one.mjs [DOCS] [LOOPS]
//
// Compare with `build/bin/corvane-bench -only W3 -conns 1 -docs DOCS`.
import { Client } from '../index.js';
import { Server } from '../test/server.js';

const docs = Number(process.argv[2] ?? 100000);
const loops = Number(process.argv[3] ?? 10000);
const server = await Server.start();
const client = new Client({ port: server.port, poolSize: 1 });
try {
  const coll = client.database('bench').collection('docs');
  for (let start = 0; start < docs; start += 1000) {
    const batch = [];
    for (let i = start; i < Math.min(start + 1000, docs); i++) {
      batch.push({
        name: `user${i}`, age: i % 100, city: `city${i % 50}`, score: (i * 0.37) % 10000,
        tags: [`t${i % 7}`, `t${i % 11}`], active: i % 2 === 0,
        address: { zip: String(i % 100000).padStart(5, '0'), street: `${i} Long Meadow Lane` },
      });
    }
    await coll.insertMany(batch);
  }
  await coll.createIndex('name');
  const names = Array.from({ length: loops }, () => `user${Math.floor(Math.random() * docs)}`);
  for (const name of names.slice(0, 1000)) await coll.findOne({ name }); // warm-up
  const cpu = process.cpuUsage();
  const started = process.hrtime.bigint();
  for (const name of names) {
    if ((await coll.findOne({ name })) === null) throw new Error(`${name} not found`);
  }
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const used = process.cpuUsage(cpu);
  console.log(`node findOne by indexed name: ${Math.round(loops / seconds)} ops/s (${loops} calls in ${seconds.toFixed(2)} s, ${docs} documents; ` +
    `client CPU per call ${((used.user + used.system) / loops).toFixed(1)} µs: user ${(used.user / loops).toFixed(1)}, ` +
    `system ${(used.system / loops).toFixed(1)})`);
} finally {
  client.close();
  await server.close();
}
