import type { CoreProfile } from "../client";

// The form of the edited profile that flows send to the program.
export function normalised(profile: CoreProfile): CoreProfile {
  return profile;
}
