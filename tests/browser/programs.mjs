// The real programs as child processes of a browser test: a free loopback
// port to give one, starting it with its output kept, waiting until it
// listens, and stopping it.
import { spawn } from 'node:child_process';
import net from 'node:net';

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The child's standard output and error together are in child.output; the
// promise child.exited settles when it ends.
export function start(program, args, options) {
  const child = spawn(program, args, { stdio: ['pipe', 'pipe', 'pipe'], ...options });
  child.output = '';
  child.stdout.on('data', (d) => {
    child.output += d;
  });
  child.stderr.on('data', (d) => {
    child.output += d;
  });
  child.exited = new Promise((resolve) => child.on('exit', resolve));
  return child;
}

// Waits up to 20 s for the port to take a connection; an exit of the child
// before then fails with its output.
export async function waitListening(port, child, what) {
  for (let i = 0; i < 400; i++) {
    if (child.exitCode !== null) throw new Error(`${what} exited with ${child.exitCode}: ${child.output}`);
    const ok = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => {
        c.destroy();
        resolve(true);
      });
      c.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${what} did not listen on ${port}: ${child.output}`);
}

// Asks the child to end (how) and waits; after 15 s it is killed.
export async function stop(child, how) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  how();
  const timer = setTimeout(() => child.kill('SIGKILL'), 15000);
  await child.exited;
  clearTimeout(timer);
}
