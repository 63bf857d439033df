// The shell's invoke channel and its event facility. This folder is the only
// code of the page that touches window.corbellane.
import { ERROR_KINDS, type ErrorKind } from "./records";

export const OUTSIDE_SHELL_MESSAGE =
  "Real core control is available in the Corbellane desktop app, not the browser preview.";

export type EventRecord<T> = { event: string; id: number; payload: T };

// What the window shell places on the page's window at document start.
export interface ShellChannel {
  invoke(cmd: string, args: Record<string, unknown>, options?: unknown): Promise<unknown>;
  registerCallback(callback: (record: EventRecord<unknown>) => void): number;
  unregisterCallback(id: number): void;
}

// The release service the program was started with: the feed the update
// check asks and the prefix of a release's page (the tag is appended). The
// shell places it beside the channel; the content security policy allows
// the same feed.
export type ReleaseService = { feed: string; pages: string };

declare global {
  interface Window {
    corbellane?: ShellChannel;
    corbellaneRelease?: ReleaseService;
  }
}

function channel(): ShellChannel | undefined {
  return typeof window === "undefined" ? undefined : window.corbellane;
}

export function release_service(): ReleaseService | null {
  return typeof window === "undefined" ? null : (window.corbellaneRelease ?? null);
}

export function in_desktop_shell(): boolean {
  return channel() !== undefined;
}

export function require_desktop_shell(): void {
  if (!in_desktop_shell()) throw OUTSIDE_SHELL_MESSAGE;
}

// The text of a failure, whether the shell sent a sentence or something threw.
export function error_text(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

// A failure of a kind the page acts on: the program's sentence, and the kind
// it is told apart by. Reads as its sentence alone wherever it is shown.
export class KindedError extends Error {
  constructor(
    message: string,
    readonly kind: ErrorKind,
  ) {
    super(message);
    this.name = "KindedError";
  }
  override toString(): string {
    return this.message;
  }
}

// The kind of a failure, or null when it has none.
export function error_kind(error: unknown): ErrorKind | null {
  return error instanceof KindedError ? error.kind : null;
}

// What the shell's invoke failed with, as the page's callers get it: a
// KindedError for { text, kind } of a kind the page knows, else the text.
function command_failure(error: unknown): string | KindedError {
  if (typeof error === "object" && error !== null && "text" in error && "kind" in error) {
    const { text, kind } = error as { text: unknown; kind: unknown };
    if (typeof text === "string") {
      const known = ERROR_KINDS.find((k) => k === kind);
      return known === undefined ? text : new KindedError(text, known);
    }
  }
  return error_text(error);
}

// Sends one command. The promise fails with the command's error text as a
// plain string, or as a KindedError for a failure of a kind the page acts on.
export async function invoke_command<T>(
  cmd: string,
  args: Record<string, unknown> = {},
  options?: unknown,
): Promise<T> {
  const shell = channel();
  if (!shell) throw OUTSIDE_SHELL_MESSAGE;
  try {
    return (await shell.invoke(cmd, args, options)) as T;
  } catch (error) {
    throw command_failure(error);
  }
}

// The page side of the listener table: event -> listener id -> callback id.
const page_listeners = new Map<string, Map<number, number>>();

// Registers `callback` for `event` (heard whatever window or target it was
// sent to); answers the function that removes it again.
export async function listen_event<T>(event: string, callback: (payload: T) => void): Promise<() => Promise<void>> {
  const shell = channel();
  if (!shell) throw OUTSIDE_SHELL_MESSAGE;
  const handler = shell.registerCallback((record) => callback(record.payload as T));
  let id: number;
  try {
    id = await invoke_command<number>("plugin:event|listen", { event, target: { kind: "Any" }, handler });
  } catch (error) {
    shell.unregisterCallback(handler);
    throw error;
  }
  if (!page_listeners.has(event)) page_listeners.set(event, new Map());
  page_listeners.get(event)!.set(id, handler);
  return () => unlisten_event(event, id);
}

export async function unlisten_event(event: string, eventId: number): Promise<void> {
  const listeners = page_listeners.get(event);
  const handler = listeners?.get(eventId);
  if (handler !== undefined) {
    channel()?.unregisterCallback(handler);
    listeners!.delete(eventId);
    if (listeners!.size === 0) page_listeners.delete(event);
  }
  await invoke_command<void>("plugin:event|unlisten", { event, eventId });
}

// Opens a link with the user's default handler (the release page).
export async function open_url(url: string): Promise<void> {
  await invoke_command<void>("plugin:opener|open_url", { url });
}
