// Texts that name an address, kept in one place with the address they name.
export const SOURCE_REPOSITORY = "https://github.com/ostrelmark/corbellane";
export const CHAIN_ENGINE_SOURCE = "https://github.com/MetaCubeX/mihomo";
export const CHAIN_ENGINE_TAG = "v1.19.30";
export const ROUTING_LISTS_SOURCE = "https://github.com/bootmortis/iran-hosted-domains";
export const IP_RANGES_SOURCE = "https://github.com/herrbischoff/country-ip-blocks";
export const DEFAULT_ECH_KEY_DOMAIN = "cloudflare-ech.com";
export const TOR_BRIDGE_SITE = "bridges.torproject.org";

export const ECH_KEY_DOMAIN_HELP = `Domain with the HTTPS record containing the ECH key. Empty uses ${DEFAULT_ECH_KEY_DOMAIN}.`;
export const NOTICE_CORBELLANE = `This application. Source at ${SOURCE_REPOSITORY}`;
export const NOTICE_CHAIN_ENGINE = `The second hop behind Exit chain, run as a separate program. Source at ${CHAIN_ENGINE_SOURCE} at tag ${CHAIN_ENGINE_TAG}`;
export const NOTICE_ROUTING_LISTS = `The addresses and domains behind “Iranian sites bypass the tunnel”, bundled as data. Source at ${ROUTING_LISTS_SOURCE} and ${IP_RANGES_SOURCE}`;
export const TOR_BRIDGE_LINES_HELP = `One bridge per line, from ${TOR_BRIDGE_SITE} or from someone who has one. A leading “Bridge” is fine: it is stripped.`;

// Said wherever a Psiphon connect is waited for.
export const PSIPHON_FIRST_CONNECT =
  "The first connect on a hard network can take several minutes: Psiphon has to fetch its own settings before it can use the routes that work there. Later connects are much faster.";
