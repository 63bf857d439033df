// The exit chain's engine as the section sees it: whether it runs and where,
// its nodes, the settings being applied and the last failure. Switches,
// subscriptions and "Apply" send the whole chain settings to the program at
// once; the working profile changes too but is only stored by "Save profile".
import { useCallback, useEffect, useRef, useState } from "react";
import { chain_nodes, chain_select, chain_status, chain_test, error_text, queue_chain_apply, type ChainNode, type ChainSettings } from "../../../client";
import { useMounted, useToast } from "../../../kit";
import type { ChangeProfile } from "../types";


export function useExitChain(chain: ChainSettings, onChange: ChangeProfile, connected: boolean) {
  const show_toast = useToast();
  const [running, setRunning] = useState(false);
  const [address, setAddress] = useState<string | null>(null);
  const [nodes, setNodes] = useState<ChainNode[]>([]);
  const [applying, setApplying] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const live = useMounted();

  // The chain settings last applied or received, so two changes made before
  // the profile comes back down each build on the one before.
  const latest = useRef(chain);
  const received = useRef(chain);
  if (received.current !== chain) {
    received.current = chain;
    latest.current = chain;
  }

  // Only the newest refresh's answers are shown, whatever order they land in.
  const refreshes = useRef(0);
  const refresh = useCallback(async () => {
    const mine = ++refreshes.current;
    const current = () => live.current && mine === refreshes.current;
    try {
      const status = await chain_status();
      const list = status.running ? await chain_nodes() : [];
      if (!current()) return;
      setRunning(status.running);
      setAddress(status.address);
      setNodes(list);
    } catch (failure) {
      if (!current()) return;
      setRunning(false);
      setNodes([]);
      setError(error_text(failure));
    }
  }, [live]);

  useEffect(() => {
    void refresh();
  }, [connected, refresh]);

  // Sends the chain with `changes` laid over it; answers the failure's text,
  // or null once the program runs the new settings.
  const apply = useCallback(
    async (changes: Partial<ChainSettings>): Promise<string | null> => {
      const settings: ChainSettings = { ...latest.current, ...changes };
      latest.current = settings;
      onChange((current) => ({ ...current, chain: settings }));
      setApplying((n) => n + 1);
      setError(null);
      let failure: string | null = null;
      try {
        await queue_chain_apply(settings);
      } catch (reason) {
        failure = error_text(reason);
        if (live.current) setError(failure);
      }
      await refresh();
      if (live.current) setApplying((n) => n - 1);
      return failure;
    },
    [live, onChange, refresh],
  );

  // The configs pasted by hand change the profile as typed; they are sent
  // with the next apply.
  const edit_manual = (manual: string) => {
    latest.current = { ...latest.current, manual };
    onChange((current) => ({ ...current, chain: { ...current.chain, manual } }));
  };

  async function test_node(node: ChainNode) {
    try {
      const delay = await chain_test(node.source, node.name);
      if (live.current) setNodes((list) => list.map((n) => (n.name === node.name ? { ...n, delay } : n)));
      if (delay === null) show_toast("Not usable", `${node.name} could not be reached through the tunnel.`, true);
    } catch (failure) {
      show_toast("Test failed", error_text(failure), true);
    }
  }

  // The pick is made on the running engine, then applied with the settings,
  // which restarts the engine on it; the exit has changed only once that
  // restart is done.
  async function select_node(node: ChainNode) {
    try {
      await chain_select(node.name);
      const failure = await apply({ node: node.name });
      if (failure === null) show_toast("Exit changed", `Traffic now leaves through ${node.name}.`);
      else show_toast("Could not switch", failure, true);
    } catch (failure) {
      show_toast("Could not switch", error_text(failure), true);
    }
  }

  return { running, address, nodes, error, starting: applying > 0, refresh, apply, edit_manual, test_node, select_node };
}
