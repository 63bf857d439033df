import type { CoreInfo, CoreProfile, CoreStatus } from "../../client";
import type { LatencyHistory } from "../../kit";
import type { CarryMode } from "./labels";

export type ShowToast = (title: string, message: string, error?: boolean) => void;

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
  onToast: ShowToast;
};
