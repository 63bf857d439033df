import { useState } from "react";
import { speed_test } from "../../client";
import { Button, GaugeIcon, cn, useToast } from "../../kit";
import { useTranslate } from "../../texts/hooks";

// Measures throughput through the tunnel; the last result lives as long as
// the button is shown.
export function SpeedTestButton() {
  const t = useTranslate();
  const show_toast = useToast();
  const [busy, setBusy] = useState(false);
  const [mbps, setMbps] = useState<number | null>(null);

  async function run() {
    setBusy(true);
    try {
      const result = await speed_test();
      setMbps(result.mbps);
      show_toast(t("Speed test"), `${result.mbps.toFixed(1)} Mbps down, over ${result.seconds.toFixed(1)} s.`);
    } catch (error) {
      setMbps(null);
      show_toast(t("Speed test failed"), String(error), true);
    } finally {
      setBusy(false);
    }
  }

  return (
    <Button variant="outline" className="h-9 px-4" disabled={busy} onClick={run} data-testid="speed-test">
      <GaugeIcon aria-hidden className={cn(busy && "animate-[spin_1s_linear_infinite]")} />
      {busy ? t("Measuring…") : mbps == null ? t("Speed test") : `${mbps.toFixed(1)} Mbps`}
    </Button>
  );
}
