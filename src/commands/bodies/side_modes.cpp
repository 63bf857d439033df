/*
 * Registers the commands that work beside the connection: identity backup and restore, endpoint
 * test and scan, and saving a report. The tasks share one shape: arguments are read first and a
 * bad one answers at once, then the slow work runs inside run_job, which turns an escaping
 * exception into a "did not finish" text built from the call's label. Restore, test and scan also
 * need the supervisor to be disconnected, and are refused before their job starts if it is not.
 */
#include "commands/args.hpp"
#include "commands/bodies/bodies.hpp"
#include "commands/bodies/unfinished.hpp"
#include "commands/profile_args.hpp"
#include "core_supervisor/report.hpp"
#include "identity_backup/identity_backup.hpp"
#include "profile/records.hpp"
#include "scanner/scanner.hpp"

namespace commands::bodies {

void register_side_modes(Dispatcher& d) {
    d.add("backup_identity", Kind::task, "the backup", [](const Call& call) -> Answer {
        auto profile = deserialize_profile_arg(call);
        if (!profile) return std::move(profile).take_error();
        // The job may capture by reference: run_job calls it on this thread and returns only once
        // it is over, so `profile` and `call` outlive it.
        return run_job(call.label, [&]() -> Answer {
            auto outcome = identity_backup::export_identity_to_file(call.app, *profile);
            // A returned error is answered in its own words; only a thrown exception gets the "did
            // not finish" text.
            if (!outcome) return std::move(outcome).take_error();
            return write_identity_outcome(*outcome);
        });
    });
    d.add("restore_identity", Kind::task, "the restore", [](const Call& call) -> Answer {
        auto profile = deserialize_profile_arg(call);
        if (!profile) return std::move(profile).take_error();
        // Refused before the dialog opens; the body asks again after it.
        if (auto idle = call.states.supervisor->require_disconnected(identity_backup::kDisconnectBeforeImport); !idle)
            return std::move(idle).take_error();
        return run_job(call.label, [&]() -> Answer {
            auto outcome = identity_backup::import_identity_from_file(call.app, *call.states.supervisor, *profile);
            if (!outcome) return std::move(outcome).take_error();
            return write_identity_outcome(*outcome);
        });
    });
    d.add("test_endpoint", Kind::task, "the test", [](const Call& call) -> Answer {
        auto profile = deserialize_profile_arg(call);
        if (!profile) return std::move(profile).take_error();
        auto endpoint = read_string_arg(call, "endpoint");
        if (!endpoint) return std::move(endpoint).take_error();
        // Asked after the arguments are read, so a call with an unreadable endpoint hears about
        // the endpoint even while connected.
        if (auto idle = call.states.supervisor->require_disconnected(scanner::kDisconnectBeforeTest); !idle)
            return std::move(idle).take_error();
        return run_job(call.label, [&]() -> Answer {
            auto probe = scanner::probe_endpoint(call.app, *call.states.supervisor, *profile, *endpoint);
            if (!probe) return std::move(probe).take_error();
            return write_endpoint_probe_reply(*probe);
        });
    });
    d.add("scan_endpoints", Kind::task, "the scan", [](const Call& call) -> Answer {
        auto profile = deserialize_profile_arg(call);
        if (!profile) return std::move(profile).take_error();
        auto limit = read_u32_arg(call, "limit");
        if (!limit) return std::move(limit).take_error();
        if (auto idle = call.states.supervisor->require_disconnected(scanner::kDisconnectBeforeScan); !idle)
            return std::move(idle).take_error();
        return run_job(call.label, [&]() -> Answer {
            // The caller's number goes through scanner::scan_limit and is not handed to the scan
            // as it came.
            auto result =
                scanner::scan_for_endpoints(call.app, *call.states.supervisor, *profile, scanner::scan_limit(*limit));
            if (!result) return std::move(result).take_error();
            return write_scan_result(*result);
        });
    });
    // Sync, so it runs on the caller's thread and need not wait for the scan, which occupies a
    // task thread of its own. The answer is whatever cancel() returns.
    d.add("cancel_scan", Kind::sync,
          [](const Call& call) -> Answer { return Json(call.states.supervisor->scans().cancel()); });
    d.add("save_report", Kind::task, "saving the report", [](const Call& call) -> Answer {
        auto contents = read_string_arg(call, "contents");
        if (!contents) return std::move(contents).take_error();
        auto filename = read_string_arg(call, "filename");
        if (!filename) return std::move(filename).take_error();
        return run_job(call.label, [&]() -> Answer {
            // On success the page gets the path that write_report returned, not the contents.
            auto path = core_supervisor::write_report(call.app, *contents, *filename);
            if (!path) return std::move(path).take_error();
            return Json(*path);
        });
    });
}

} // namespace commands::bodies
