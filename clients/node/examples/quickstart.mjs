import { Client } from 'corvane';

const client = new Client({ host: '127.0.0.1', port: Number(process.env.CORVANE_PORT ?? 8080) });
const users = client.database('shop').collection('users');
await users.createIndex('email', { unique: true });
await users.insertOne({ email: 'ann@example.com', name: 'Ann', age: 30, joined: new Date('2024-05-01T00:00:00Z') });
await users.updateOne({ email: 'ann@example.com' }, { $inc: { age: 1 } });
console.log(await users.findOne({ age: { $gt: 30 } }, { projection: { name: 1, joined: 1, _id: 0 } }));
client.close();
