// What a driver of one remote session between two applications needs beside apps.mjs:
// the end-to-end program's control socket (e2e_app/e2e_control.h), one JSON line per
// check on standard output, and, when a step fails, both windows' screenshots and the
// last lines of each application's logs.
import { once } from 'node:events';
import { mkdir, readdir, readFile, writeFile } from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import { createInterface } from 'node:readline';

// One request at a time over the application's control socket; answers in order.
export class Control {
  static async open(socketFile) {
    const socket = net.createConnection(socketFile);
    await once(socket, 'connect');
    return new Control(socket);
  }

  constructor(socket) {
    this.socket = socket;
    this.waiting = [];
    const reader = createInterface({ input: socket });
    reader.on('line', (line) => this.waiting.shift()?.(line));
    socket.on('error', () => undefined);
  }

  // The answer's result; an {"error"} answer rejects with its text.
  async request(op, fields = {}) {
    const answered = new Promise((resolve) => this.waiting.push(resolve));
    this.socket.write(`${JSON.stringify({ op, ...fields })}\n`);
    const answer = JSON.parse(await answered);
    if ('error' in answer) throw new Error(`${op}: ${answer.error}`);
    return answer.result;
  }

  close() {
    this.socket.destroy();
  }
}

// The last `count` lines of every log file in the folder, each file under its name.
export async function logTails(folder, count = 200) {
  const out = {};
  for (const name of await readdir(folder).catch(() => [])) {
    const text = await readFile(path.join(folder, name), 'utf8').catch(() => '');
    out[name] = text.split('\n').slice(-count - 1).join('\n');
  }
  return out;
}

// All the session log text of an application.
export async function logText(folder) {
  return Object.values(await logTails(folder, Number.MAX_SAFE_INTEGER)).join('\n');
}

// Runs named steps in order, printing {"check", "ok", ...details} for each check. The
// first failing step stops the run: screenshots of every page and the log tails go to
// `artefacts`, and run() resolves false.
export class Checks {
  constructor({ apps, artefacts, run }) {
    this.apps = apps;
    this.artefacts = artefacts;
    this.run = run;
    this.failed = false;
    this.step = '';
  }

  // A check inside the current step: prints its line and throws when it does not hold.
  check(name, ok, details = {}) {
    console.log(JSON.stringify({ run: this.run, step: this.step, check: name, ok: Boolean(ok), ...details }));
    if (!ok) throw new Error(`${this.step}: ${name} ${JSON.stringify(details)}`);
  }

  async steps(list) {
    for (const [name, body] of list) {
      this.step = name;
      const started = Date.now();
      try {
        await body();
        console.log(JSON.stringify({ run: this.run, step: name, done: true, seconds: (Date.now() - started) / 1000 }));
      } catch (error) {
        console.log(JSON.stringify({ run: this.run, step: name, ok: false, error: String(error?.stack ?? error) }));
        await this.saveArtefacts(name);
        this.failed = true;
        return false;
      }
    }
    return true;
  }

  async saveArtefacts(step) {
    const folder = path.join(this.artefacts, `${this.run}-${step.replace(/[^a-z0-9]+/gi, '-')}`);
    await mkdir(folder, { recursive: true });
    for (const [role, app] of Object.entries(this.apps)) {
      await app.page
        .screenshot({ path: path.join(folder, `${role}.png`), timeout: 15_000 })
        .catch((error) => writeFile(path.join(folder, `${role}.png.txt`), String(error)));
      const tails = await logTails(app.info.logs);
      for (const [name, text] of Object.entries(tails)) {
        console.log(`---- ${role} ${name}, last 200 lines:\n${text}`);
        await writeFile(path.join(folder, `${role}-${name}`), text);
      }
    }
    console.log(JSON.stringify({ run: this.run, step, artefacts: folder }));
  }
}
