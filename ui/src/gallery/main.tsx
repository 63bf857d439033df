// The kit gallery: every control of the kit and the orb in each state, in
// the language in force. Built only for development and tests.
import "../fonts";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { apply_language, current_language } from "../texts/language";
import "../styles.css";
import { Gallery } from "./Gallery";

apply_language(current_language());
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Gallery />
  </StrictMode>,
);
