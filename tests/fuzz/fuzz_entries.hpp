#pragma once
// One input of each reader fuzz target. Each aborts on a broken promise of
// the reader (a crash, an exception, or a text that does not read back the
// same) and returns quietly otherwise.
#include <cstddef>
#include <cstdint>

void fuzz_profile_reader(const std::uint8_t* data, std::size_t size);
void fuzz_stored_readers(const std::uint8_t* data, std::size_t size);
// Replies of outside services: the bridge service's reply and its chunks, trace lines.
void fuzz_outside_replies(const std::uint8_t* data, std::size_t size);

// What strangers send (fuzz_hostile_entries.cpp). An input with a line "--"
// holds a client's bytes before it and its peer's answer after it.
// A LAN host's first bytes to the share, SOCKS5 or HTTP, with the sign-in.
void fuzz_lan_share(const std::uint8_t* data, std::size_t size);
// A bridge client's request head and body, then the origin's answer.
void fuzz_http_proxy(const std::uint8_t* data, std::size_t size);
// A provider file, and the engine's providers reply (when it reads as JSON).
void fuzz_subscription(const std::uint8_t* data, std::size_t size);
// The trace endpoint's whole answer.
void fuzz_exit_trace(const std::uint8_t* data, std::size_t size);
// Tor's control-port replies to a start's commands.
void fuzz_tor_control(const std::uint8_t* data, std::size_t size);
// Output lines of Psiphon's tunnel core, Tor, the core and the chain engine.
void fuzz_engine_lines(const std::uint8_t* data, std::size_t size);

// What this machine's files and the programs' short runs hold
// (fuzz_file_entries.cpp): the first byte picks the reader (the endpoint
// scan's JSON, the core's option check, pasted bridge lines, Tor's
// control-port file and its transports list, kioslaverc,
// internet-settings.json, the route tables with resolv.conf, the user's
// routes file, the chain engine's control replies, the stored profile with
// its protection key), the rest is what it reads.
void fuzz_local_files(const std::uint8_t* data, std::size_t size);
// What the core prints in its short runs: the version check's output and
// the option check's answer, each reader given the same bytes.
void fuzz_core_replies(const std::uint8_t* data, std::size_t size);
// What the program's helpers answer (fuzz_answer_entries.cpp).
// The tunnel launcher's lines both ways: the requests it reads, running as
// root, from the program, and the engine's output it relays.
void fuzz_launcher_requests(const std::uint8_t* data, std::size_t size);
// A SOCKS5 listener's replies to the greeting and the request, as every
// connection of the program's own reads them.
void fuzz_socks5_replies(const std::uint8_t* data, std::size_t size);
// The first byte picks the reader: the round-trip probe's and the speed
// test's answers through the tunnel, a race trial core's output, the
// endpoint scan's answer, the route memory's file.
void fuzz_probe_answers(const std::uint8_t* data, std::size_t size);
// What a start through pkexec hears back: pkexec's exit code and error
// stream, and the helper's first line.
void fuzz_pkexec_answers(const std::uint8_t* data, std::size_t size);

// What the page asks of the window (fuzz_page_entries.cpp).
// A message of the page's invoke channel, as JSON text, answered from the
// own page and from another.
void fuzz_page_messages(const std::uint8_t* data, std::size_t size);
// The path of an app:// request, answered from the tests' small page.
void fuzz_app_requests(const std::uint8_t* data, std::size_t size);
