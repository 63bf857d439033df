// The home screen's first frame as markup, made when the page is built
// (tools/first-frame.mjs puts it into index.html). The window then shows the
// home screen as soon as the document is parsed, instead of after the whole
// script has been read and the first render run; the live page replaces it
// with its own first render, which draws the same.
import { StrictMode } from "react";
import { renderToString } from "react-dom/server";
import { App } from "./App";

export { LANGUAGE_KEY } from "./texts/language";
export { MODE_KEY } from "./root/AppRoot";

export function first_frame_markup(): string {
  return renderToString(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
