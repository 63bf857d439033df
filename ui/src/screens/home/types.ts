import type { CoreInfo, CoreProfile, CoreStatus } from "../../client";
import type { LatencyHistory } from "../../kit";
import type { CarryMode } from "./labels";

// What the application root hands the home screen.
export type HomeScreenProps = {
  snapshot: CoreStatus;
  profile: CoreProfile;
  probe: CoreInfo;
  // A stop has just been pressed: no press starts a connect yet.
  settling?: boolean;
  carry: CarryMode;
  latency: LatencyHistory;
  onCarry: (mode: CarryMode) => void;
  // A click on the home screen's orb or its buttons; `second_click`: the
  // second click of a double click.
  onToggle: (press: { pointer: true; second_click: boolean }) => void;
  onAdvanced: () => void;
  onRetryStealth: () => void;
  onReport: () => void;
  onProfile: (fields: Partial<CoreProfile>) => void;
};
