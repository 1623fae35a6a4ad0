// The driver's errors. Every error it raises on purpose is a CorvaneError:
// - OperationError: the server refused the request; `message` is its text.
// - ConnectionError: the transport failed (connect, TLS, send, receive, time
//   limit, an unreadable reply); the connection is closed and never reused.
// - InvalidDocumentError: a value the server cannot store, or an argument
//   out of range; raised before anything is sent. `path` names the place
//   ("tags.2"), "" for the top level.

export class CorvaneError extends Error {
  constructor(message, options) {
    super(message, options);
    this.name = this.constructor.name;
  }
}

export class OperationError extends CorvaneError {}

export class ConnectionError extends CorvaneError {}

export class InvalidDocumentError extends CorvaneError {
  constructor(reason, path = '') {
    super(path ? `${reason} (at ${path})` : reason);
    this.reason = reason;
    this.path = path;
  }
}
