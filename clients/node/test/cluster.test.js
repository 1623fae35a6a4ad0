// Failover against a three-member cluster, and what a re-sent write carries.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, test } from 'node:test';

import { Client } from '../index.js';
import { Connection, Op } from '../lib/connection.js';
import { freePort, Server } from './server.js';

const STATE_ARGS = Buffer.from('null').toString('base64');

// The member's own view ({id, state, leader, ...}), or null when it does not answer.
async function replicationState(port) {
  let connection;
  try {
    connection = await Connection.open({ host: '127.0.0.1', port, timeout: 1000 });
    const reply = await connection.request(Op.command, { Database: 'admin', Command: 'replicationState', Args: STATE_ARGS });
    return JSON.parse(Buffer.from(reply.Documents[0], 'base64').toString('utf8'));
  } catch {
    return null;
  } finally {
    connection?.close();
  }
}

// The member the running ones agree leads, once they do (10 s at most).
async function leaderOf(running) {
  const deadline = Date.now() + 10000;
  while (Date.now() < deadline) {
    const states = await Promise.all(running.map((server) => replicationState(server.port)));
    const leaders = new Set(states.map((state) => state?.leader));
    if (leaders.size === 1 && !states.includes(null)) {
      const index = states.findIndex((state) => state.state === 'leader' && state.id === state.leader);
      if (index >= 0) return running[index];
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error('no leader elected');
}

let servers = [];

before(async () => {
  const raft = [await freePort(), await freePort(), await freePort()];
  const ports = [await freePort(), await freePort(), await freePort()];
  const members = ports.map((port, i) => `${i + 1}@127.0.0.1:${raft[i]}/127.0.0.1:${port}`).join(',');
  servers = ports.map((port, i) =>
    new Server(port, `[replication]\nnode_id = ${i + 1}\nmembers = ${members}\nelection_timeout_ms = 300\n`));
  await Promise.all(servers.map((server) => server.start()));
});

after(async () => {
  await Promise.all(servers.map((server) => server.close()));
});

test('writes find the leader and survive its death', async () => {
  const leader = await leaderOf(servers);
  const followers = servers.filter((server) => server !== leader);
  // A follower first: the first write is refused there and re-sent to the leader.
  const client = new Client({ host: [followers[0], leader, followers[1]].map((s) => `127.0.0.1:${s.port}`).join(','), poolSize: 2, timeout: 5000 });
  try {
    const items = client.database('shop').collection('items');
    const first = await items.insertOne({ n: 1 });
    assert.ok((await items.findOne({ n: 1 }))._id.equals(first)); // read on the leader
    await leader.kill();
    await leaderOf(followers);
    // The pooled connection to the dead leader fails; the write goes on to
    // the next member and from there to the new leader.
    const second = await items.insertOne({ n: 2 });
    assert.equal(await items.count(), 2);
    assert.ok((await items.findOne({ n: 2 }))._id.equals(second));
  } finally {
    client.close();
  }
});

// Answers one request per connection: with `reply`, or by closing the connection.
function fakeMember(reply) {
  const bodies = [];
  const server = net.createServer((socket) => {
    let data = Buffer.alloc(0);
    socket.on('data', (chunk) => {
      data = Buffer.concat([data, chunk]);
      if (data.length < 16 || data.length < data.readInt32LE(0)) return;
      bodies.push(JSON.parse(data.toString('utf8', 16, data.readInt32LE(0))));
      if (reply === null) { socket.destroy(); return; }
      const frame = Buffer.alloc(16 + reply.length);
      frame.writeInt32LE(frame.length, 0);
      frame.writeInt32LE(1, 4);
      frame.writeInt32LE(data.readInt32LE(4), 8);
      frame.writeInt32LE(1, 12);
      Buffer.from(reply).copy(frame, 16);
      socket.write(frame);
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, bodies, port: server.address().port })));
}

test('a write lost with its connection is re-sent with the same operation id', async () => {
  const lost = await fakeMember(null);
  const answers = await fakeMember('{"OK":1,"N":1,"CursorID":0,"Documents":null,"ErrorMessage":""}');
  const client = new Client({ host: [`127.0.0.1:${lost.port}`, `127.0.0.1:${answers.port}`], timeout: 5000 });
  try {
    await client.database('db').collection('c').insertOne({ _id: 1 });
  } finally {
    client.close();
    lost.server.close();
    answers.server.close();
  }
  assert.equal(lost.bodies.length, 1);
  assert.equal(answers.bodies.length, 1);
  assert.match(lost.bodies[0].OpID, /^[0-9a-f]{32}$/);
  assert.deepEqual(answers.bodies[0], lost.bodies[0]);
});
