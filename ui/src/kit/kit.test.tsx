// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ChoiceTabs, NumberField, read_number_input } from "./fields";
import { cn } from "./cn";
import { orb_state } from "./ConnectOrb";
import { TYPE_SCALE } from "./type_scale";

afterEach(cleanup);

describe("NumberField", () => {
  it.each([
    ["0", 1],
    ["500", 300],
    ["1e2", 100],
    ["", 1],
    ["42", 42],
    ["2.5", 3],
    ["7.4", 7],
    ["0.4", 1],
    ["abc", null],
    ["Infinity", null],
  ])("with min 1 and max 300, typing %j passes %j", (text, passed) => {
    expect(read_number_input(text, 1, 300)).toBe(passed);
  });

  it("hands the clamped value to onChange and ignores what is not a number", () => {
    const onChange = vi.fn();
    render(<NumberField label="Port" value={10} min={1} max={300} unit="sec" onChange={onChange} />);
    const input = screen.getByRole("spinbutton");
    fireEvent.change(input, { target: { value: "500" } });
    fireEvent.change(input, { target: { value: "" } });
    expect(onChange.mock.calls).toEqual([[300], [1]]);
  });
});

describe("ChoiceTabs", () => {
  function Choice({ onChange }: { onChange: (v: string) => void }) {
    const [value, setValue] = useState("a");
    return (
      <ChoiceTabs
        value={value}
        options={[
          ["a", "off"],
          ["b", "light"],
          ["c", "gfw"],
        ]}
        onChange={(v) => {
          setValue(v);
          onChange(v);
        }}
      />
    );
  }

  it.each([
    { from: 2, key: "ArrowRight", to: "a" },
    { from: 0, key: "ArrowLeft", to: "c" },
    { from: 0, key: "ArrowRight", to: "b" },
  ])("from option $from, $key moves to and selects $to, wrapping at the ends", async ({ from, key, to }) => {
    const onChange = vi.fn();
    render(<Choice onChange={onChange} />);
    const tabs = screen.getAllByRole("tab");
    await act(async () => {
      tabs[from].focus();
    });
    await act(async () => {
      fireEvent.keyDown(document.activeElement!, { key });
    });
    // The focus moves on the next turn of the event loop.
    await waitFor(() => expect(onChange).toHaveBeenLastCalledWith(to));
    expect(screen.getByRole("tab", { selected: true }).textContent).toBe({ a: "off", b: "light", c: "gfw" }[to]);
    expect(document.activeElement).toBe(screen.getByRole("tab", { selected: true }));
  });

  it("keeps its left-to-right order inside a right-to-left page", () => {
    document.documentElement.dir = "rtl";
    render(<Choice onChange={() => {}} />);
    expect(screen.getByRole("tablist").closest("[dir]")!.getAttribute("dir")).toBe("ltr");
    document.documentElement.dir = "ltr";
  });
});

describe("orb_state", () => {
  it.each([
    ["connected", "live"],
    ["starting", "working"],
    ["scanning", "working"],
    ["connecting", "working"],
    ["reconnecting", "working"],
    ["error", "failed"],
    ["idle", "idle"],
    ["stopped", "idle"],
  ] as const)("%s → %s", (state, orb) => {
    expect(orb_state(state)).toBe(orb);
  });
});

// A named size must merge exactly as the literal size it stands for did: it
// replaces an earlier size (and the line height before it), and it never
// pushes out a colour written after it.
describe("cn with the named type sizes", () => {
  const lists = [
    ["text-sm leading-none font-medium", "SIZE"],
    ["SIZE font-semibold", "text-primary"],
    ["text-muted-foreground SIZE", "text-xs"],
    ["SIZE", "text-xl"],
  ];
  it.each(Object.entries(TYPE_SCALE))("text-%s merges as text-[%s]", (name, px) => {
    for (const list of lists) {
      const literal = cn(...list.map((c) => c.replace("SIZE", `text-[${px}]`)));
      expect(cn(...list.map((c) => c.replace("SIZE", `text-${name}`)))).toBe(literal.replace(`text-[${px}]`, `text-${name}`));
    }
  });
});
