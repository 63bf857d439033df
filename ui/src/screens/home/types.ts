import type { CoreInfo, CoreProfile, CoreStatus } from "../../client";
import type { LatencyHistory } from "../../kit";
import type { CarryMode } from "./labels";

// What the application root hands the home screen.
export type HomeScreenProps = {
  snapshot: CoreStatus;
  profile: CoreProfile;
  probe: CoreInfo;
  carry: CarryMode;
  latency: LatencyHistory;
  onCarry: (mode: CarryMode) => void;
  onToggle: () => void;
  onAdvanced: () => void;
  onRetryStealth: () => void;
  onReport: () => void;
  onProfile: (fields: Partial<CoreProfile>) => void;
};
