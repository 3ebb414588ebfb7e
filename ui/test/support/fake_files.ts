// A native file store for transfer tests: registered sources to read, and prepared
// downloads that take writes only at their end and check size and hash when
// finished (a finished file is the only one that counts).
import { createHash } from 'node:crypto';
import type { TransferNative } from '../../src/session/session_transfers';
import type { FakeSessionShell } from './fake_session_shell';

export const sha = (data: Uint8Array): string => createHash('sha256').update(data).digest('hex');

export class FakeFiles implements TransferNative {
  readonly sources = new Map<string, Uint8Array>();
  readonly prepared = new Map<string, { directory: string; name: string; size: number; hash: string; data: Uint8Array[] }>();
  readonly finished = new Map<string, Uint8Array>();
  readonly calls: [string, Record<string, unknown>][] = [];
  prepareAnswer: unknown = true;
  answers: Record<string, unknown> = {};
  failures: Record<string, string> = {};

  async invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push([command, args]);
    await Promise.resolve();
    if (command in this.failures) throw new Error(this.failures[command]);
    if (command in this.answers) return this.answers[command];
    switch (command) {
      case 'fm_register_file_source': {
        const data = this.sources.get(args.path as string);
        if (data === undefined) throw new Error('File not found');
        return { id: `src-${args.path as string}`, name: (args.path as string).split('/').at(-1), path: args.path, size: data.byteLength, hash: sha(data), isImage: false };
      }
      case 'read_chat_file_bytes': {
        const data = this.sources.get((args.id as string).slice(4)) as Uint8Array;
        return [...data.subarray(args.offset as number, (args.offset as number) + (args.length as number))];
      }
      case 'fm_prepare_download_to_dir':
        if (this.prepareAnswer === true) this.prepared.set(args.id as string, { ...(args as { directory: string; name: string; size: number; hash: string }), data: [] });
        return this.prepareAnswer;
      case 'finish_chat_download': {
        const p = this.prepared.get(args.id as string);
        if (p === undefined) throw new Error('Unknown download');
        const whole = Buffer.concat(p.data);
        if (whole.byteLength !== p.size || sha(whole) !== p.hash) throw new Error('File signature mismatch');
        this.prepared.delete(args.id as string);
        this.finished.set(`${p.directory}/${p.name}`, whole);
        return true;
      }
      case 'cancel_chat_download':
        this.prepared.delete(args.id as string);
        return null;
      default:
        return null;
    }
  }

  async writeBytes(id: string, offset: number, data: Uint8Array): Promise<number> {
    await new Promise((r) => setImmediate(r));
    const p = this.prepared.get(id);
    if (p === undefined) throw new Error('Unknown download');
    const length = p.data.reduce((n, d) => n + d.byteLength, 0);
    if (offset !== length) throw new Error('Write offset mismatch');
    p.data.push(data.slice());
    return length + data.byteLength;
  }

  // Answers the file commands of a fake shell from this store.
  serve(shell: FakeSessionShell): this {
    for (const command of ['fm_register_file_source', 'read_chat_file_bytes', 'fm_prepare_download_to_dir', 'finish_chat_download', 'cancel_chat_download', 'get_desktop_drop_dir', 'expand_drop_paths']) {
      shell.answer(command, (args: Record<string, unknown>) => this.invoke(command, args));
    }
    return this;
  }
}
