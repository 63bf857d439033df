import { AppRoot } from "./root/AppRoot";

export function App() {
  return <AppRoot />;
}
