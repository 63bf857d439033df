// The served faces: Inter 400-700 and IBM Plex Mono 400-500, each split by
// Unicode range so a window showing Latin text loads only what it uses.
import "@fontsource/inter/400.css";
import "@fontsource/inter/500.css";
import "@fontsource/inter/600.css";
import "@fontsource/inter/700.css";
import "@fontsource/ibm-plex-mono/400.css";
import "@fontsource/ibm-plex-mono/500.css";
