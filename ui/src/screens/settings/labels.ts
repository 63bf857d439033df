// How a transport the core reports is named on screen.
const TRANSPORTS: Record<string, string> = {
  "masque-h2": "MASQUE H2",
  "masque-h3": "MASQUE H3",
  wireguard: "WireGuard",
  "warp-in-warp": "WARP in WARP",
  "masque-in-masque": "MASQUE in MASQUE",
  "wireguard-over-masque-h2": "WireGuard over MASQUE H2",
  "wireguard-over-masque-h3": "WireGuard over MASQUE H3",
};

export function transport_label(transport: string | null | undefined): string {
  return (transport != null && Object.prototype.hasOwnProperty.call(TRANSPORTS, transport) && TRANSPORTS[transport]) || "MASQUE";
}
