import { HomeScreen } from "./screens/HomeScreen";

// The application root; later screens hang off here.
export function App() {
  return <HomeScreen />;
}
