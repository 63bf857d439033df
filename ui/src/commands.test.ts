import { afterEach, describe, expect, it, vi } from "vitest";
import {
  OUTSIDE_SHELL_MESSAGE,
  in_desktop_shell,
  invoke_command,
  listen_event,
  resuming_full_tunnel,
  runtime_info,
  type ShellChannel,
} from "./commands";

type Listener = Parameters<ShellChannel["listen"]>[1];

function fakeShell(answer: (cmd: string, args: Record<string, unknown>) => Promise<unknown>) {
  const listeners = new Map<string, Set<Listener>>();
  const channel = {
    invoke: vi.fn(answer),
    listen: vi.fn((event: string, handler: Listener) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)!.delete(handler);
    }),
  };
  (globalThis as { window?: unknown }).window = { corbellane: channel };
  const fire = (event: string, payload: unknown) => listeners.get(event)?.forEach((h) => h({ event, payload }));
  return { channel, fire, listeners };
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe("outside the desktop shell", () => {
  it("fails every command with the preview message, except the two flags that answer false", async () => {
    (globalThis as { window?: unknown }).window = {};
    expect(in_desktop_shell()).toBe(false);
    await expect(runtime_info()).rejects.toBe(OUTSIDE_SHELL_MESSAGE);
    await expect(invoke_command("core_status")).rejects.toBe(OUTSIDE_SHELL_MESSAGE);
    await expect(listen_event("core-status", () => {})).rejects.toBe(OUTSIDE_SHELL_MESSAGE);
    await expect(resuming_full_tunnel()).resolves.toBe(false);
  });
});

describe("inside the desktop shell", () => {
  it("sends the command with an empty argument object and answers its value", async () => {
    const { channel } = fakeShell(async () => ({ os: "linux", arch: "x86_64" }));
    await expect(runtime_info()).resolves.toEqual({ os: "linux", arch: "x86_64" });
    expect(channel.invoke).toHaveBeenCalledWith("runtime_info", {});
  });

  it.each([
    ["a plain string", "Command nope not found"],
    ["an Error", new Error("Command nope not found")],
  ])("turns a failure given as %s into the plain error text", async (_kind, failure) => {
    fakeShell(() => Promise.reject(failure));
    await expect(invoke_command("nope")).rejects.toBe("Command nope not found");
  });

  it("hands listeners only the payload and removes them again", async () => {
    const { fire, listeners } = fakeShell(async () => null);
    const seen: unknown[] = [];
    const remove = await listen_event<string>("tray-action", (p) => seen.push(p));
    fire("tray-action", "open-diagnostics");
    await remove();
    fire("tray-action", "restore-proxy");
    expect(seen).toEqual(["open-diagnostics"]);
    expect(listeners.get("tray-action")!.size).toBe(0);
  });
});
