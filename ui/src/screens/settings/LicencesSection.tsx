import { Fragment } from "react";
import { SettingRow } from "../../kit";
import { NOTICE_CHAIN_ENGINE, NOTICE_CORBELLANE, NOTICE_ROUTING_LISTS } from "../../texts/places";
import { useTranslate } from "../../texts/hooks";
import { FULL_NOTICES_TEXT } from "./notices";
import { CardTitled } from "./TrafficSection";

const COMPONENTS: readonly { title: string; help: string; licence: string }[] = [
  { title: "Corbellane", help: NOTICE_CORBELLANE, licence: "AGPL-3.0" },
  { title: "Velcor", help: "The connection engine, shipped as a binary and run by this app. Velcor 1.8.0", licence: "AGPL-3.0" },
  { title: "mihomo", help: NOTICE_CHAIN_ENGINE, licence: "GPL-3.0" },
  { title: "Iran routing lists", help: NOTICE_ROUTING_LISTS, licence: "MIT · CC0-1.0" },
];

export function LicencesSection() {
  const t = useTranslate();
  return (
    <>
      <CardTitled
        title={t("What this is built on")}
        description={
          <span dir="ltr" data-as-written>
            Each component below keeps its own licence. Corbellane's own source is public, and the full licence texts are installed next to the
            application under <span className="font-mono text-small">licences/</span>.
          </span>
        }
      >
        {COMPONENTS.map((c, i) => (
          <Fragment key={c.title}>
            <SettingRow first={i === 0} title={c.title} help={c.help}>
              <span className="font-mono text-caption text-muted-foreground">{c.licence}</span>
            </SettingRow>
          </Fragment>
        ))}
      </CardTitled>
      <CardTitled
        title={t("Full notices")}
        description={
          <span dir="ltr" data-as-written>
            The same text that ships with the installer, including trademark terms and where each component's corresponding source lives.</span>
        }
      >
        <pre
          dir="ltr"
          data-as-written
          data-testid="full-notices"
          className="max-h-[420px] overflow-y-auto whitespace-pre-wrap break-words rounded-md border bg-muted/30 p-3 font-mono text-detail leading-relaxed text-muted-foreground"
        >
          {FULL_NOTICES_TEXT}
        </pre>
      </CardTitled>
    </>
  );
}
