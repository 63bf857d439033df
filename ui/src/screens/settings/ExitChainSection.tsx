// The exit chain: a second hop behind the tunnel through the user's own
// nodes, run by the chain engine. The section is its four cards over one
// engine state (exit_chain/engine.ts), which sends the settings as they change.
import type { CoreProfile } from "../../client";
import { ChainSwitchCard } from "./exit_chain/ChainSwitchCard";
import { useExitChain } from "./exit_chain/engine";
import { ManualConfigsCard } from "./exit_chain/ManualConfigsCard";
import { NodesCard } from "./exit_chain/NodesCard";
import { SubscriptionsCard } from "./exit_chain/SubscriptionsCard";
import type { ChangeProfile } from "./types";

export { unusable_label } from "./exit_chain/NodesCard";
export { short_subscription_url, subscription_name } from "./exit_chain/SubscriptionsCard";

export type ExitChainSectionProps = { profile: CoreProfile; onChange: ChangeProfile; connected: boolean };

export function ExitChainSection({ profile, onChange, connected }: ExitChainSectionProps) {
  const chain = profile.chain;
  const engine = useExitChain(chain, onChange, connected);
  return (
    <>
      <ChainSwitchCard
        chain={chain}
        connected={connected}
        running={engine.running}
        address={engine.address}
        starting={engine.starting}
        error={engine.error}
        onApply={(changes) => void engine.apply(changes)}
      />
      <SubscriptionsCard sources={chain.sources} onChange={(sources) => void engine.apply({ sources })} />
      <ManualConfigsCard manual={chain.manual} starting={engine.starting} onEdit={engine.edit_manual} onApply={() => void engine.apply({})} />
      <NodesCard
        nodes={engine.nodes}
        running={engine.running}
        blocked={!connected && chain.throughTunnel}
        enabled={chain.enabled}
        selected={chain.node ?? null}
        onRefresh={() => void engine.refresh()}
        onTest={engine.test_node}
        onSelect={engine.select_node}
      />
    </>
  );
}
