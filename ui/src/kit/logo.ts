// The program's logo (256 x 256), served from /assets/ with its content hash.
import logo from "../assets/corbellane-logo.png";

export const LOGO_URL: string = logo;
