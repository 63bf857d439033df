// A stand-in for the desktop shell's channel in component tests: commands
// are answered by handlers, every call is recorded, and events can be sent
// to the page's listeners.
import type { ErrorKind, EventRecord, ShellChannel } from "../client";

export type Handler = (args: Record<string, unknown>) => unknown;

export type FakeShell = {
  calls: { cmd: string; args: Record<string, unknown> }[];
  // What each answered call answered, in the order the answers came.
  answers: { cmd: string; value: unknown }[];
  handlers: Record<string, Handler>;
  names: () => string[];
  emit: (event: string, payload: unknown) => void;
  remove: () => void;
};

// What the shell's invoke fails with for an error of a kind the page acts on.
export function kinded_failure(text: string, kind: ErrorKind) {
  return { text, kind };
}

// A promise with its settle functions, for answers a test holds back.
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export function install_fake_shell(handlers: Record<string, Handler> = {}): FakeShell {
  const callbacks = new Map<number, (record: EventRecord<unknown>) => void>();
  const listeners = new Map<number, { event: string; handler: number }>();
  let next = 1;
  const fake: FakeShell = {
    calls: [],
    answers: [],
    handlers,
    names: () => fake.calls.map((c) => c.cmd),
    emit(event, payload) {
      for (const [id, l] of listeners) if (l.event === event) callbacks.get(l.handler)?.({ event, id, payload });
    },
    remove() {
      delete window.corbellane;
    },
  };
  const channel: ShellChannel = {
    async invoke(cmd, args) {
      fake.calls.push({ cmd, args });
      if (cmd === "plugin:event|listen") {
        const id = next++;
        listeners.set(id, { event: String(args.event), handler: Number(args.handler) });
        return id;
      }
      if (cmd === "plugin:event|unlisten") {
        listeners.delete(Number(args.eventId));
        return null;
      }
      const handler = fake.handlers[cmd];
      if (!handler) throw `no answer for ${cmd}`;
      const value = await handler(args);
      fake.answers.push({ cmd, value });
      return value;
    },
    registerCallback(callback) {
      const id = next++;
      callbacks.set(id, callback);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
  };
  window.corbellane = channel;
  return fake;
}
