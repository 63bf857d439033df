#pragma once
// The request head every probe writes: one request line and the same three
// header lines, each ended by CR LF, then the empty line.
#include <string>
#include <string_view>

namespace carrier_probe {

inline std::string probe_request(std::string_view method, std::string_view path, std::string_view host) {
    std::string r;
    r.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: ").append(host);
    r.append("\r\nUser-Agent: Corbellane\r\nConnection: close\r\n\r\n");
    return r;
}

} // namespace carrier_probe
