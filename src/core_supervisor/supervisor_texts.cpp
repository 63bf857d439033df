// What the status and the log say about where traffic goes when that is
// not the plain course of a connection: the hold after the user put the
// proxy back, a chain that did not start, a system proxy that could not be set.
#include <utility>

#include "core_supervisor/supervisor_internal.hpp"

namespace core_supervisor {

namespace {

const std::string kDot = " \u00b7 ";
const std::string kPutBack =
    "Your system proxy has been put back, so applications connect as your own settings say, outside the tunnel";

} // namespace

void Inner::say_proxy_put_back() {
    change_status([&](CoreStatus& st) {
        const auto words = std::exchange(held_words, std::nullopt);
        // A later start or stop has written the status since the hold did.
        if (!words || st.state != "error" || st.lastError != words->shown) return false;
        if (words->retrying) {
            st.statusMessage = "Traffic is no longer held" + kDot + "the tunnel is tried again within 30s";
            st.lastError = words->why + ". " + kPutBack +
                           "; the tunnel is tried again in the background, or disconnect to stop trying.";
        } else {
            st.statusMessage.reset();
            st.lastError = words->why + (words->why.ends_with('.') ? " " : ". ") + kPutBack + ".";
        }
        return true;
    });
}

std::optional<std::string> chain_failure_hold_line(bool proxy_holds, bool share_holds) {
    if (!proxy_holds && !share_holds) return std::nullopt;
    const std::string what = proxy_holds && share_holds ? "the LAN share and the system proxy hold"
                             : proxy_holds              ? "the system proxy holds"
                                                        : "the LAN share holds";
    return "the chain did not start, so " + what + " traffic until it starts or the connection is made again";
}

std::string proxy_not_set_message(const std::string& error, const std::string& listener, bool via_engine) {
    // The engine's listener takes HTTP and SOCKS5 alike; the core's only SOCKS5.
    const std::string kind = via_engine ? "HTTP or SOCKS5 proxy " : "SOCKS5 proxy ";
    return std::string(kProxyNotSet) + " (" + error + "); point your applications at the " + kind + listener +
           " yourself";
}

} // namespace core_supervisor

void CoreSupervisor::say_proxy_put_back() { inner_->say_proxy_put_back(); }
