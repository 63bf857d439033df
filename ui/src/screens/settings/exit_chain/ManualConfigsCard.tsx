// The configs pasted by hand: kept in the profile as typed, read by the
// chain engine when "Apply" sends the settings.
import { Button, Textarea } from "../../../kit";
import { useTranslate } from "../../../texts/hooks";
import { CardTitled } from "../TrafficSection";

export type ManualConfigsCardProps = { manual: string; starting: boolean; onEdit: (manual: string) => void; onApply: () => void };

export function ManualConfigsCard({ manual, starting, onEdit, onApply }: ManualConfigsCardProps) {
  const t = useTranslate();
  return (
    <CardTitled
      title={t("Configs pasted by hand")}
      description={t("One per line. vless, vmess, trojan, ss, hysteria2 and tuic are all understood as they are — nothing needs converting first.")}
    >
      <Textarea
        rows={4}
        dir="ltr"
        value={manual}
        placeholder={"vless://…\ntrojan://…"}
        aria-label={t("Configs pasted by hand")}
        onChange={(e) => onEdit(e.target.value)}
        className="font-mono text-note"
      />
      <div className="mt-3 flex items-center justify-between gap-4">
        <p className="text-note text-muted-foreground">{t("Read when the chain starts, so they take effect once applied.")}</p>
        <Button variant="outline" size="sm" disabled={starting} onClick={onApply} data-testid="apply-configs">
          {t("Apply")}
        </Button>
      </div>
    </CardTitled>
  );
}
