// A real SMTP server for the tests (npm smtp-server, run by smtp_peer.mjs in a
// process of its own), with its events taken in order.
import { spawn } from 'node:child_process';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { waitFor } from './server.mjs';

const PEER = path.join(path.dirname(fileURLToPath(import.meta.url)), 'smtp_peer.mjs');
export const PEER_PASSWORD = 'peer-password';

// The peer's events, in order, each taken once.
export async function startPeer() {
  const dir = await fsp.mkdtemp(path.join(os.tmpdir(), 'tarvo-smtp-'));
  const proc = spawn(process.execPath, [PEER, dir], { stdio: ['pipe', 'pipe', 'ignore'] });
  const events = [];
  readline.createInterface({ input: proc.stdout }).on('line', (line) => events.push(JSON.parse(line)));
  const next = (what) => waitFor(() => events.shift(), { timeoutMs: 15000, what });
  const listening = await next('the SMTP peer');
  return {
    port: listening.port,
    ca: path.join(dir, 'ca.pem'),
    next,
    pending: () => events.length,
    async stop() {
      proc.stdin.end();
      await new Promise((r) => proc.on('close', r));
      await fsp.rm(dir, { recursive: true, force: true });
    },
  };
}

