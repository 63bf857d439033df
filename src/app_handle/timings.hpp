#pragma once
// Every period, delay and deadline of the program, in one record. The program
// runs with the defaults; tests and the harness pass a scaled copy. Texts that
// quote a period keep quoting the nominal value.
#include <algorithm>
#include <chrono>

namespace app {

using std::chrono::milliseconds;

// X(name, default in milliseconds). Add new timings here, next to their kin.
#define CORBELLANE_TIMINGS(X)                                                                                        \
    X(log_emitter_period, 120)      /* core-logs / core-status batches */                                            \
    X(core_exit_poll, 350)          /* exit monitor */                                                               \
    X(core_output_after_exit, 2000) /* the end of a core's output once it exited */                                  \
    X(health_check_period, 10000)   /* while connected */                                                            \
    X(health_slow_threshold, 2000)  /* a probe this slow counts as slow */                                           \
    X(hop_watchdog_period, 2000)                                                                                     \
    X(retry_wait_step, 250)                                                                                          \
    X(retry_backoff_unit, 1000) /* one second of the retry back-off */                                               \
    X(kill_switch_retry, 30000)                                                                                      \
    X(secondary_identity_poll, 500) /* looking for the second device file */                                         \
    X(secondary_identity_deadline, 60000)                                                                            \
    X(race_lane_stagger, 3000)      /* engine lanes that do not lead */                                              \
    X(race_engine_grace, 3000)      /* after Psiphon or Tor answers */                                               \
    X(race_probe_retry, 1000)       /* between a lane's probes */                                                    \
    X(race_listening_window, 30000) /* a listening way out whose probes all fail */                                  \
    X(race_gateway_line_wait, 500)  /* a carried trial's gateway line */                                             \
    X(race_psiphon_budget, 330000)                                                                                   \
    X(race_tor_budget, 195000)                                                                                       \
    X(race_engine_second, 1000)     /* a second of a trial's deadline */                                             \
    X(race_collector_wait, 40000)   /* per lane still to report */                                                   \
    X(core_version_deadline, 10000) /* the version run's output */                                                   \
    X(core_exit_after_output, 5000) /* its exit once the output ended */                                             \
    X(option_check_deadline, 10000)                                                                                  \
    X(identity_run_deadline, 60000)                                                                                  \
    X(scan_poll, 150) /* a running endpoint scan */                                                                  \
    X(socket_connect_timeout, 5000)                                                                                  \
    X(proxy_client_head_deadline, 30000)     /* bridge and LAN share: a whole head, or SOCKS5 greeting to request */ \
    X(proxy_upstream_connect_timeout, 30000) /* their SOCKS5 connect */                                              \
    X(proxy_upstream_kept_greeted, 2000)     /* a greeted SOCKS5 connection kept for the next request */             \
    X(proxy_upstream_next_greeted, 200)      /* its connect, and a request's wait for one on its way */              \
    X(proxy_keepalive_idle, 60000)           /* a relay leg silent this long is probed */                            \
    X(proxy_keepalive_interval, 10000)       /* between unanswered probes */                                         \
    X(lan_sign_in_delay_step, 250)           /* first delay after a few wrong sign-ins */                            \
    X(lan_sign_in_delay_cap, 16000)          /* the longest it grows to */                                           \
    X(lan_sign_in_memory, 60000)             /* wrong sign-ins forgotten after this quiet */                         \
    X(lan_sign_in_turn, 1000)                /* between guessing addresses' answers while many guess */              \
    X(latency_probe_limit, 5000)             /* the round-trip probe's exchange */                                   \
    X(speed_test_limit, 45000)               /* the download's connect and reads */                                  \
    X(exit_trace_limit, 12000)                                                                                       \
    X(handshake_probe_limit, 15000)     /* per DNS-over-HTTPS host */                                                \
    X(bridge_fetch_limit, 45000)        /* per step of the bridge request */                                         \
    X(chain_ready_deadline, 12000)      /* the chain engine's control port */                                        \
    X(chain_tun_deadline, 10000)        /* its full-tunnel device */                                                 \
    X(chain_poll, 250)                  /* between those waits' attempts */                                          \
    X(chain_request_timeout, 30000)     /* connect and reply of one control request */                               \
    X(chain_handover, 3000)             /* a replaced engine carries on after everything moved off it */             \
    X(tor_control_file_deadline, 20000) /* Tor's control-port and cookie files */                                    \
    X(tor_control_file_poll, 100)                                                                                    \
    X(tor_control_connect_timeout, 10000)                                                                            \
    X(tor_control_read_timeout, 10000) /* each read of a control reply */                                            \
    X(tor_bootstrap_deadline, 180000)                                                                                \
    X(tor_bootstrap_poll, 500)                                                                                       \
    X(psiphon_connect_deadline, 315000) /* its own establish timeout + 15 s */                                       \
    X(psiphon_connect_poll, 200)                                                                                     \
    X(chained_core_poll, 250)       /* a core hop of a chained start */                                              \
    X(core_hop_deadline_unit, 1000) /* one second of a core's connect deadline */

struct Timings {
#define CORBELLANE_TIMING_FIELD(name, ms) milliseconds name{ms};
    CORBELLANE_TIMINGS(CORBELLANE_TIMING_FIELD)
#undef CORBELLANE_TIMING_FIELD

    // Every timing multiplied by `factor` (0 < factor <= 1), at least 1 ms,
    // but the bounds on the core's version run: that run is a real process
    // start, which no scale makes quicker, and a loaded machine would turn a
    // scaled bound into a failed connection. A test of a hanging version run
    // sets them itself. Nor the wait for a core's last lines after its exit:
    // it ends as soon as the readers are through, and a scaled bound on a
    // busy machine would judge the exit without them. Nor the wait for a
    // SOCKS5 connection opened ahead: scaled, a loaded machine would have
    // requests give up on one that is on its way and dial their own. Nor the
    // check of a listener a core or carrier announced: its answer comes from
    // a process just started, and scaled, a loaded machine would fail a
    // healthy start and retry it.
    Timings scaled(double factor) const {
        Timings t = *this;
#define CORBELLANE_TIMING_SCALE(name, ms) \
    t.name = milliseconds(std::max<long long>(1, static_cast<long long>(static_cast<double>(name.count()) * factor)));
        CORBELLANE_TIMINGS(CORBELLANE_TIMING_SCALE)
#undef CORBELLANE_TIMING_SCALE
        t.core_version_deadline = core_version_deadline;
        t.core_exit_after_output = core_exit_after_output;
        t.core_output_after_exit = core_output_after_exit;
        t.proxy_upstream_next_greeted = proxy_upstream_next_greeted;
        t.socket_connect_timeout = socket_connect_timeout;
        return t;
    }
};

} // namespace app
