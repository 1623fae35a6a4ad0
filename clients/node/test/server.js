// Starts a real corvane server on 127.0.0.1 for the tests. The binary comes
// from $CORVANE_BIN_DIR, else the repository's build/bin; each server gets a
// temporary directory (configuration, data, logs), removed by close().

import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const binDir = process.env.CORVANE_BIN_DIR ?? path.join(repo, 'build', 'bin');

export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

export class Server {
  constructor(port, extraConfig = '') {
    this.dir = mkdtempSync(path.join(tmpdir(), 'corvane-node-'));
    this.port = port;
    this.log = path.join(this.dir, 'stderr.txt');
    writeFileSync(path.join(this.dir, 'config.ini'),
      `[server]\nlisten_addr = 127.0.0.1:${port}\nmax_connections = 100\n` +
      `[storage]\ndata_dir = ${path.join(this.dir, 'data')}\n${extraConfig}`);
    writeFileSync(this.log, '');
    this.process = null;
  }

  static async start(extraConfig = '') {
    const server = new Server(await freePort(), extraConfig);
    await server.start();
    return server;
  }

  async start() {
    const seen = readFileSync(this.log).length;
    this.process = spawn(path.join(binDir, 'corvane'), ['-config', path.join(this.dir, 'config.ini')],
      { cwd: this.dir, stdio: ['ignore', 'ignore', 'pipe'] });
    this.process.stderr.on('data', (chunk) => writeFileSync(this.log, chunk, { flag: 'a' }));
    const exited = new Promise((resolve) => this.process.once('exit', resolve));
    this.exited = exited;
    const deadline = Date.now() + 10000;
    while (!readFileSync(this.log).subarray(seen).includes('[Server] Listening on')) {
      if (this.process.exitCode !== null || Date.now() > deadline) {
        await this.stop();
        throw new Error(`server did not start:\n${readFileSync(this.log, 'utf8')}`);
      }
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
  }

  /** Kills the process at once (SIGKILL), as a crash would. */
  async kill() {
    const child = this.process;
    this.process = null;
    if (child === null || child.exitCode !== null || child.signalCode !== null) return;
    child.kill('SIGKILL');
    await this.exited;
  }

  /** SIGTERM, then SIGKILL after 10 s; keeps the directory. */
  async stop() {
    const child = this.process;
    this.process = null;
    if (child === null || child.exitCode !== null || child.signalCode !== null) return;
    const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
    child.kill('SIGTERM');
    await this.exited;
    clearTimeout(timer);
  }

  async close() {
    await this.stop();
    rmSync(this.dir, { recursive: true, force: true });
  }
}
