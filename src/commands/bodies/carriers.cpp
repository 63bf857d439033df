/*
 * Registers the commands that report on the carriers, and the one that changes Psiphon's exit
 * region. The status and log commands are sync and only turn what the carrier objects report into
 * JSON. The region change goes through the supervisor as a task and answers with the core's
 * status.
 */
#include "commands/args.hpp"
#include "commands/bodies/bodies.hpp"
#include "commands/bodies/unfinished.hpp"
#include "core_supervisor/core_supervisor.hpp"
#include "profile/records.hpp"
#include "psiphon/psiphon.hpp"
#include "tor/tor.hpp"

namespace commands::bodies {

// The carriers this installation can run, as CarrierKind names: the core
// always, Psiphon with its executable and its server list, Tor with its
// support files and executable.
Json carriers_available(const app::AppHandle& app) {
    // The files are looked up again on each call, so the list follows what is installed at that
    // moment. The core's name comes first and needs no check, so the list is not empty.
    Json names = Json::array();
    names.push_back(std::string(carrier_kind_name(CarrierKind::velcor)));
    if (find_psiphon_binary(app) && find_psiphon_server_list(app))
        names.push_back(std::string(carrier_kind_name(CarrierKind::psiphon)));
    if (tor_available(app)) names.push_back(std::string(carrier_kind_name(CarrierKind::tor)));
    return names;
}

void register_carriers(Dispatcher& d) {
    d.add("carriers_available", Kind::sync, [](const Call& call) -> Answer { return carriers_available(call.app); });
    d.add("psiphon_status", Kind::sync,
          [](const Call& call) -> Answer { return write_psiphon_status(call.states.psiphon->status()); });
    d.add("psiphon_notices", Kind::sync,
          [](const Call& call) -> Answer { return write_text_list(call.states.psiphon->notices()); });
    d.add("tor_status", Kind::sync,
          [](const Call& call) -> Answer { return write_tor_status(call.states.tor->status()); });
    d.add("tor_log", Kind::sync,
          [](const Call& call) -> Answer { return write_text_list(call.states.tor->log_lines()); });
    d.add("set_psiphon_region", Kind::task, "changing the exit country", [](const Call& call) -> Answer {
        // The argument is read before the job, so a bad one is answered with its own text and no
        // job starts. The job body uses `region` and `call` by reference, which relies on run_job
        // finishing it before returning.
        auto region = read_string_arg(call, "region");
        if (!region) return std::move(region).take_error();
        return run_job(call.label, [&]() -> Answer {
            auto status = call.states.supervisor->change_exit_region(call.app, *region);
            if (!status) return std::move(status).take_error();
            return core_status_reply(*status);
        });
    });
}

} // namespace commands::bodies
