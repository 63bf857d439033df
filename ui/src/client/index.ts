// The page's command client: every command, event and link of the program.
export * from "./channel";
export * from "./commands";
export * from "./records";
