// Stop and disconnect: everything a connection started is brought back to
// rest, in a fixed order, and the status returns to "idle".
#include <algorithm>

#include "core_supervisor/supervisor_internal.hpp"

namespace core_supervisor {

std::optional<std::string> Inner::restore_system_proxy() {
    clear_blocking();
    if (const auto proxy = services_copy().system_proxy)
        if (auto restored = proxy->restore(); !restored) return restored.error();
    return std::nullopt;
}

void Inner::clear_blocking() {
    change_status([](CoreStatus& st) { return std::exchange(st.blocking, false); });
}

bool Inner::proxy_target_held() {
    const auto proxy = services_copy().system_proxy;
    return proxy && proxy->has_target();
}

void Inner::stop_connection_processes() {
    const auto s = services_copy();
    if (s.psiphon) s.psiphon->stop();
    if (s.tor) s.tor->stop();
    std::unique_ptr<platform::Child> child;
    {
        std::lock_guard lock(core_mutex);
        child = std::move(core_child);
    }
    if (child) child->terminate();
    release_carrier_ports(); // after the processes that dial them ended
}

platform::Result<void> Inner::stop_all(std::optional<std::uint64_t> asked) {
    const auto s = services_copy();
    std::function<void()> end_search;
    {
        // Under the lock a connect checks and opens its generation with, so
        // a start either sees this stop and is refused, or opened its
        // generation before and sees it move on here.
        std::lock_guard lock(connection_mutex);
        // The page asked for this stop before the connect now running: its
        // thread only ran late, and the connection asked for after it stays.
        if (asked && connection && *asked < connect_asked) return {};
        if (asked) stop_asked = std::max(stop_asked, *asked);
        // The old connection's threads give up first, so none of them sets
        // the proxy again or holds it for a hop that is about to stop.
        advance_generation();
        connection.reset();
        // A search for a way out ends too: its answer would connect after
        // the user said stop.
        end_search = search.take_cancel();
    }
    // What an older decision was landing (a share opened, the proxy set)
    // has landed now and is undone below; nothing lands after this.
    pass_landing();
    if (end_search) end_search();
    {
        std::lock_guard lock(hops_mutex);
        hops.reset();
    }
    // The desktop's proxy goes back before anything it points at stops, so
    // it never names a port that is already dead. A proxy left pointing at
    // the program must show: the stop ends in "error" with the reason, and
    // the next stop tries again.
    const auto not_restored = restore_system_proxy();
    if (s.chain) s.chain->stop();
    engine_port.release();
    if (s.lan_share) s.lan_share->stop();
    if (s.psiphon) s.psiphon->stop();
    if (s.tor) s.tor->stop();
    std::unique_ptr<platform::Child> child;
    {
        std::lock_guard lock(core_mutex);
        child = std::move(core_child);
    }
    // Ended (SIGKILL) and reaped outside the slot's lock, so the readers and
    // the exit monitor never wait on it meanwhile. A core that cannot be ended
    // turns the status to "error" with the reason: the connection is gone,
    // and the page must not go on showing it as connected.
    if (child) {
        if (auto ended = child->end(); !ended) {
            release_core_port();
            std::string reason = "failed to stop Velcor core: " + ended.error();
            change_status([&](CoreStatus& st) {
                st.state = "error";
                st.statusMessage.reset();
                st.lastError = reason;
            });
            return platform::fail(std::move(reason));
        }
    }
    release_core_port(); // after the core's end: its port was never free meanwhile
    release_carrier_ports();
    change_status([&](CoreStatus& st) {
        st.state = not_restored ? "error" : "idle";
        st.pid.reset();
        st.transport.reset();
        st.endpoint.reset();
        st.latencyMs.reset();
        st.startedAt.reset();
        st.lastError = not_restored;
        st.statusMessage.reset();
        st.attempt = 0;
    });
    return {};
}

} // namespace core_supervisor

platform::Result<void> CoreSupervisor::stop_all(std::optional<std::uint64_t> asked) { return inner_->stop_all(asked); }

platform::Result<CoreStatus> CoreSupervisor::disconnect(std::optional<std::uint64_t> asked) {
    auto stopped = inner_->stop_all(asked);
    if (!stopped) return std::move(stopped).take_error();
    return status();
}
