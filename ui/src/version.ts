// Must equal the version the program is built with (the tray shows it too).
export const APP_VERSION = "1.10.3";
