// Corvane's Node.js driver: node:net, node:tls and node:buffer only.
export { Client, Collection, Database, Transaction } from './lib/client.js';
export { CorvaneError, ConnectionError, InvalidDocumentError, OperationError } from './lib/errors.js';
export { ObjectID } from './lib/values.js';
