// The Advanced mode's screen, as the application root imports it.
export { SettingsScreen, type SettingsScreenProps } from "./settings/SettingsScreen";
