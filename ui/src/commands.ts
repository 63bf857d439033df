// The page's one doorway to the program: every command the page sends and
// every event it hears goes through this module. Nothing else touches
// window.corbellane.

export const OUTSIDE_SHELL_MESSAGE =
  "Real core control is available in the Corbellane desktop app, not the browser preview.";

export type EventRecord<T> = { event: string; payload: T };
export type EventHandler<T> = (record: EventRecord<T>) => void;

// What the window shell injects at document start.
export interface ShellChannel {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen<T>(event: string, handler: EventHandler<T>): () => void;
}

declare global {
  interface Window {
    corbellane?: ShellChannel;
  }
}

function channel(): ShellChannel | undefined {
  return typeof window === "undefined" ? undefined : window.corbellane;
}

export function in_desktop_shell(): boolean {
  return channel() !== undefined;
}

export function require_desktop_shell(): void {
  if (!in_desktop_shell()) throw OUTSIDE_SHELL_MESSAGE;
}

// Sends one command; the promise fails with the command's error text as a
// plain string.
export async function invoke_command<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const shell = channel();
  if (!shell) throw OUTSIDE_SHELL_MESSAGE;
  try {
    return (await shell.invoke(cmd, args)) as T;
  } catch (error) {
    throw error_text(error);
  }
}

function error_text(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

// Registers `callback` for `event`; the promise answers the function that
// removes it again.
export async function listen_event<T>(event: string, callback: (payload: T) => void): Promise<() => Promise<void>> {
  require_desktop_shell();
  const remove = channel()!.listen<T>(event, (record) => callback(record.payload));
  return async () => remove();
}

export type RuntimeInfo = { os: string; arch: string };

export async function runtime_info(): Promise<RuntimeInfo> {
  require_desktop_shell();
  return invoke_command<RuntimeInfo>("runtime_info");
}

export async function resuming_full_tunnel(): Promise<boolean> {
  if (!in_desktop_shell()) return false;
  return invoke_command<boolean>("resuming_full_tunnel");
}
