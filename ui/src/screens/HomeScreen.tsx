import { Cpu } from "lucide-react";
import { useState } from "react";
import { runtime_info, type RuntimeInfo } from "../client";
import { Button, Card, LOGO_URL, Separator } from "../kit";
import { APP_VERSION } from "../version";

type Answer = { kind: "none" } | { kind: "waiting" } | { kind: "ok"; info: RuntimeInfo } | { kind: "error"; text: string };

export function HomeScreen() {
  const [answer, setAnswer] = useState<Answer>({ kind: "none" });

  async function check() {
    setAnswer({ kind: "waiting" });
    try {
      setAnswer({ kind: "ok", info: await runtime_info() });
    } catch (error) {
      setAnswer({ kind: "error", text: String(error) });
    }
  }

  return (
    <main className="flex min-h-full items-center justify-center p-8">
      <Card className="surface w-full max-w-md p-6">
        <div className="flex items-center gap-3">
          <img src={LOGO_URL} alt="" className="size-[26px] rounded-[7px]" />
          <div>
            <h1 className="text-xl font-semibold">Corbellane</h1>
            <p className="text-sm text-muted-foreground" data-testid="app-version">
              {APP_VERSION}
            </p>
          </div>
        </div>
        <Separator className="my-4" />
        <Button data-testid="runtime-check" onClick={check} disabled={answer.kind === "waiting"}>
          <Cpu className="h-4 w-4" aria-hidden />
          Check runtime
        </Button>
        {answer.kind === "ok" && (
          <pre className="mt-4 rounded-lg bg-muted p-3 font-mono text-sm" data-testid="runtime-answer">
            {JSON.stringify(answer.info)}
          </pre>
        )}
        {answer.kind === "error" && (
          <p className="mt-4 text-sm text-destructive" role="alert" data-testid="runtime-error">
            {answer.text}
          </p>
        )}
      </Card>
    </main>
  );
}
