#pragma once
// The line protocol between the program and its tunnel launcher, one message
// a line on the launcher's standard input and output.
//
// The launcher is started as
//     corbellane-tunnel-launcher ENGINE FOLDER
// (both absolute) and answers once with "ready", or with "failed SENTENCE"
// and ends. From then on it takes two requests:
//     start   ends a running engine, then runs ENGINE -f FOLDER/config.yaml -d FOLDER;
//             answers "started PID" or "failed SENTENCE"
//     stop    ends the engine and everything it started; answers "stopped"
// and answers anything else with "refused SENTENCE". Without being asked it
// writes "out LINE" and "err LINE" for each line of the engine's output and
// "exited STATUS" when the engine ends by itself. No line it writes is longer
// than kLongestLine (its "\n" not counted): an engine line that would make a
// longer one is cut, ending with kLineCut. The end of its input ends the
// engine, everything the engine started, and the launcher.
#include <cstddef>
#include <string_view>

namespace tunnel_launcher {

inline constexpr std::string_view kProgramName = "corbellane-tunnel-launcher";

inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kStart = "start";
inline constexpr std::string_view kStop = "stop";
inline constexpr std::string_view kStarted = "started ";
inline constexpr std::string_view kStopped = "stopped";
inline constexpr std::string_view kFailed = "failed ";
inline constexpr std::string_view kRefused = "refused ";
inline constexpr std::string_view kOut = "out ";
inline constexpr std::string_view kErr = "err ";
inline constexpr std::string_view kExited = "exited ";

// The program reads the launcher's lines with the same bound and mark as
// every child's (the tunnel launcher's tests hold them equal).
inline constexpr std::size_t kLongestLine = 1 << 20;
inline constexpr std::string_view kLineCut = " [\u2026 the rest of this line was cut]";

// The engine's configuration, inside its folder.
inline constexpr std::string_view kConfigName = "config.yaml";

} // namespace tunnel_launcher
