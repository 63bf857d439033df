// The Tor carrier without a Tor: bridge lines, torrc text, the lookup of its
// files, the control-port client against a scripted loopback control port,
// and starts and stops of a stand-in executable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "http_bridge/loopback_doubles.hpp"
#include "platform/socket.hpp"
#include "support/fake_app.hpp"
#include "tor/tor_internal.hpp"

namespace fs = std::filesystem;
using testing_support::eventually;
using testing_support::FakeApp;
using testing_support::TempDir;

namespace {

// The temporary stream is closed at the end of its own statement, so the text is on disk and the
// file no longer open for writing when chmod runs; a script still open for writing could not be
// executed. Binary mode keeps CRLF and control bytes as given. Writing over an existing file keeps
// its mode, so `executable = false` does not take an execute bit away.
void write_file(const fs::path& p, const std::string& text, bool executable = false) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    if (executable) ::chmod(p.c_str(), 0755);
}

// One leading "Bridge" or "bridge" goes, together with the blanks after it, and what follows is
// kept as it is: "Bridge Bridge a" still starts with "Bridge". The all-capitals spelling is not
// taken for the prefix. Empty lines and comments, indented or not, give no entry.
TEST(TorBridgeLines, PastedLinesAreTrimmedAndLoseOnePrefix) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"  bridge obfs4 192.0.2.1:443 X  \r\n", {"obfs4 192.0.2.1:443 X"}},
        {"Bridge obfs4 192.0.2.1:443 X", {"obfs4 192.0.2.1:443 X"}},
        {"Bridge Bridge a", {"Bridge a"}},
        {"BRIDGE obfs4 Z", {"BRIDGE obfs4 Z"}},
        {"\n  \n# a comment\n   # another\n", {}},
        {"a\n\nb\r\n c ", {"a", "b", "c"}},
        {"Bridge \t obfs4 Y", {"obfs4 Y"}},
    };
    // The input is streamed into the failure message because the loop would otherwise not tell
    // which case failed.
    for (const auto& c : cases) EXPECT_EQ(tor::read_bridge_lines(c.text), c.lines) << c.text;
}

// A NUL in a pasted line once reached the torrc, where Tor stopped reading.
TEST(TorBridgeLines, ControlCharactersAreRefusedWithTheLineTheyAreOn) {
    using namespace std::string_literals;
    const auto refused = [](int line, const char* code) {
        return "line " + std::to_string(line) + " of the pasted bridges holds a control character (" + code +
               "), which Tor cannot read; paste that bridge line again as plain text";
    };
    // The first text needs the `s` suffix: built from a plain literal, the string would end at its
    // NUL and the case would test nothing. U+0085 takes two bytes in UTF-8 and is still refused by
    // its code point, while U+00A0 and U+00E9 pass, so the check cannot be a plain test of single
    // bytes.
    const std::pair<std::string, std::string> cases[] = {
        {"obfs4 192.0.2.1:443 FP cert=x\0iat-mode=0"s, refused(1, "U+0000")},
        {"obfs4 a\nobfs4 b\x1b[31m c", refused(2, "U+001B")},
        {"# a comment may hold \x07\n\nobfs4 \x7f", refused(3, "U+007F")},
        {"obfs4 a\rUseBridges 0", refused(1, "U+000D")},
        {"obfs4 a \u0085 b", refused(1, "U+0085")},
        {"obfs4 a\x01", refused(1, "U+0001")},
        // Tabs are blanks to Tor; white space at the ends is trimmed away.
        {"obfs4\t192.0.2.1:443 FP\r\n\vobfs4 b\f\r\n", ""},
        {"obfs4 caf\u00e9 \u00a0x", ""},
    };
    // An empty expected error stands for an accepted text.
    for (const auto& [text, error] : cases) {
        auto checked = tor::check_pasted_bridges(text);
        EXPECT_EQ(checked.ok() ? "" : checked.error(), error) << text;
    }
}

// Inside the quotes a backslash becomes two and a double quote gets one before it; blanks need
// nothing more than the quotes. The expected literals are escaped once more for C++, so
// `C:\Users\A` appears there with four backslashes for each one in the path.
TEST(TorrcQuoting, BackslashesAndQuotesAreEscapedAndLineBreaksRefused) {
    EXPECT_EQ(*tor::torrc_quote_path("C:\\Users\\A"), "\"C:\\\\Users\\\\A\"");
    EXPECT_EQ(*tor::torrc_quote_path("/home/a b/tor"), "\"/home/a b/tor\"");
    // A double quote once ended the value early: Tor read the rest as junk.
    EXPECT_EQ(*tor::torrc_quote_path("/tmp/x\"y"), "\"/tmp/x\\\"y\"");
    // The torrc holds one option per line, so a path with a line feed would add an option of its
    // own, here a second SocksPort open to every address. A lone carriage return is refused as
    // well.
    for (const char* p : {"/tmp/a\nSocksPort 0.0.0.0:9050", "/tmp/a\rb"}) {
        auto q = tor::torrc_quote_path(p);
        ASSERT_FALSE(q.ok()) << p;
        EXPECT_NE(q.error().find("cannot name a path with a line break"), std::string::npos) << q.error();
    }
}

// Holds the inputs of one torrc and the text expected from them. `support` is initialised from
// `dir` and must stay declared after it. Tests change `in.settings`, `in.upstream` or `support`
// and then call `torrc()`.
struct TorrcTest : ::testing::Test {
    TempDir dir;
    tor::TorrcInputs in;
    fs::path support = dir.path() / "support";
    TorrcTest() {
        in.work_dir = dir.path() / "app" / "tor";
        in.owner_pid = 4242;
        fs::create_directories(support);
    }
    // The file set is looked up again on every call, so a test may add files or point `support`
    // elsewhere between two calls. Anything a test put into `in.files` by hand is lost here.
    platform::Result<std::string> torrc() {
        in.files = tor::support_folder_files(support);
        return tor::build_torrc(in);
    }
    // The part that every torrc in these tests begins with. Callers compare whole texts, so the
    // order of the options counts. Paths are inserted without escaping, which fits only while the
    // folders hold no quote or backslash.
    std::string head() const {
        const std::string w = in.work_dir.string(), s = support.string();
        return "SocksPort auto\nControlPort auto\nControlPortWriteToFile \"" + w +
               "/control-port\"\nCookieAuthentication 1\nCookieAuthFile \"" + w +
               "/control-auth-cookie\"\nDataDirectory \"" + w + "\"\nGeoIPFile \"" + s + "/geoip\"\nGeoIPv6File \"" +
               s + "/geoip6\"\nSocksPolicy accept 127.0.0.0/8\nSocksPolicy reject *\n__OwningControllerProcess 4242\n";
    }
    // The plugin lines for a program named lyrebird, with its four transports. The path stands
    // without quotes here, unlike the paths in `head()`.
    std::string plugin() const {
        return "ClientTransportPlugin meek_lite,obfs4,webtunnel,snowflake exec " + (support / "lyrebird").string() +
               "\nUseBridges 1\n";
    }
};

// Comparing for equality also proves what is absent: no plugin, no UseBridges and no Socks5Proxy
// line.
TEST_F(TorrcTest, NoBridgesEndsAfterTheOwnerLine) { EXPECT_EQ(*torrc(), head()); }

TEST_F(TorrcTest, BridgesNeedThePluggableTransports) {
    in.settings.bridges = BridgeMode::custom;
    in.settings.customBridges = "obfs4 192.0.2.1:443 X";
    // The first call runs before lyrebird exists, so bridges are asked for with nothing to carry
    // them.
    EXPECT_EQ(torrc().error(), "the pluggable transports are missing from this installation");
    // An empty file is enough, since building the text looks for the program but does not run it.
    write_file(support / "lyrebird", "", true);
    EXPECT_EQ(*torrc(), head() + plugin() + "Bridge obfs4 192.0.2.1:443 X\n");
}

// Tor warns at every start about a transport its plugin lacks: Debian's
// obfs4proxy is named only for the two it speaks.
TEST_F(TorrcTest, ThePluginIsNamedForTheTransportsItSpeaks) {
    in.settings.bridges = BridgeMode::custom;
    in.settings.customBridges = "obfs4 192.0.2.1:443 X";
    const fs::path obfs4proxy = dir.path() / "bin" / "obfs4proxy";
    write_file(obfs4proxy, "", true);
    // `build_torrc` is called directly because `torrc()` would look the files up again and
    // overwrite the obfs4proxy path set on the next line.
    in.files = tor::support_folder_files(support);
    in.files.transports = obfs4proxy;
    EXPECT_EQ(*tor::build_torrc(in), head() + "ClientTransportPlugin meek_lite,obfs4 exec " + obfs4proxy.string() +
                                         "\nUseBridges 1\nBridge obfs4 192.0.2.1:443 X\n");
}

// Walks through the states of the list in turn: no file, a file cut off in the middle of its JSON,
// then a readable one. Only the fixed start of the first two errors is checked, since the rest
// comes from the system or the JSON parser.
TEST_F(TorrcTest, BuiltInBridgesComeFromTheTransportsList) {
    write_file(support / "lyrebird", "", true);
    in.settings.bridges = BridgeMode::built_in;
    EXPECT_NE(torrc().error().find("cannot read the built-in bridges: "), std::string::npos);
    write_file(support / "pt_config.json", "{\"bridges\": ");
    EXPECT_NE(torrc().error().find("the built-in bridge list is unreadable: "), std::string::npos);
    // The 7 among the obfs4 entries is skipped and its neighbours are kept. "meek" has a value
    // that is no list, which the loop below expects to be treated like a missing transport.
    write_file(support / "pt_config.json",
               R"({"recommendedDefault":"obfs4","bridges":{"obfs4":["obfs4 a",7,"obfs4 b"],"meek":"not a list"}})");
    // A transport of blanks counts as not chosen, and the obfs4 lines come out, the transport this
    // list names as its recommended default.
    in.settings.transport = "  ";
    EXPECT_EQ(*torrc(), head() + plugin() + "Bridge obfs4 a\nBridge obfs4 b\n");
    // Three ways to miss: snowflake is not in the list, meek is there without a list, and OBFS4
    // differs from the key in case. The error repeats the name as it was set.
    for (std::string transport : {"snowflake", "meek", "OBFS4"}) {
        in.settings.transport = transport;
        EXPECT_EQ(torrc().error(), "this build ships no built-in " + transport + " bridges; paste one instead");
    }
}

// Tor splits the plugin option at white space and takes quotes as part of
// the name: a quoted path with a blank starts a program named '"/a', an
// unquoted one '/a'. Such a path is refused before Tor runs.
TEST_F(TorrcTest, ThePluginPathIsWrittenAsItIsAndCannotHoldABlank) {
    in.settings.bridges = BridgeMode::custom;
    in.settings.customBridges = "obfs4 192.0.2.1:443 X";
    for (const char* folder : {"my tor", "my\ttor"}) {
        // `torrc()` reads `support` afresh, so pointing it at a new folder is enough. The two
        // names cover a space and a tab; the error shows the path as a JSON string, where the tab
        // is readable as `\t`.
        support = dir.path() / folder;
        write_file(support / "lyrebird", "", true);
        EXPECT_EQ(torrc().error(),
                  "Tor cannot start the pluggable transports at " + app::Json((support / "lyrebird").string()).dump() +
                      ", because it reads a blank in their path as the end of it. Install the program in a folder "
                      "whose path has no blanks.")
            << folder;
    }
    // A quote and a backslash are no blanks, so this path is accepted and written unescaped. Only
    // the plugin part is searched for, because `head()` does not escape and could not give the
    // other lines for this folder.
    support = dir.path() / "a\"b\\c";
    write_file(support / "lyrebird", "", true);
    EXPECT_NE(torrc()->find(" exec " + (support / "lyrebird").string() + "\n"), std::string::npos);
}

TEST_F(TorrcTest, BuiltInBridgesWithAControlCharacterAreRefused) {
    write_file(support / "lyrebird", "", true);
    // In the raw string `\n` is a JSON escape of two characters. It becomes a real line feed only
    // after parsing, so the check has to look at the parsed entries and not at the text of the
    // file. The entry is named by its position counted from 1.
    write_file(support / "pt_config.json", R"({"bridges":{"obfs4":["obfs4 a","obfs4 b\nSocksPort 0.0.0.0:9050"]}})");
    in.settings.bridges = BridgeMode::built_in;
    EXPECT_EQ(torrc().error(),
              "built-in obfs4 bridge 2 holds a control character (U+000A), which Tor cannot read; this "
              "installation's bridge list is damaged");
}

// With an upstream the bridge mode has no effect on the text. No lyrebird exists here, so the two
// bridge modes would fail if the plugin were still looked for.
TEST_F(TorrcTest, AnUpstreamTakesThePlaceOfBridges) {
    in.upstream = platform::SocketAddress::loopback(9050);
    for (BridgeMode mode : {BridgeMode::none, BridgeMode::built_in, BridgeMode::custom}) {
        in.settings.bridges = mode;
        EXPECT_EQ(*torrc(), head() + "Socks5Proxy 127.0.0.1:9050\n");
    }
    // An IPv6 upstream keeps its brackets in the Socks5Proxy line; without them the port could not
    // be told from the address.
    in.upstream = platform::SocketAddress::parse("[::1]:1819");
    EXPECT_EQ(*torrc(), head() + "Socks5Proxy [::1]:1819\n");
}

// The lookup goes from nothing, to a misleading folder, to two valid places. `binaries/tor` under
// the resources wins over `tor` beside the executable.
TEST(TorLookup, SupportFolderNeedsAGeoipFileAndItsTorComesFirst) {
    TempDir dir;
    tor::Places places;
    places.resource_dir = dir.path() / "res";
    places.executable_dir = dir.path() / "exe";
    EXPECT_EQ(tor::find_tor_support_files(places).error(), "the Tor support files are missing from this installation");
    fs::create_directories(*places.resource_dir / "tor" / "geoip"); // a folder does not count
    write_file(*places.resource_dir / "binaries" / "tor" / "geoip", "x");
    write_file(*places.executable_dir / "tor" / "geoip", "x");
    const fs::path support = *tor::find_tor_support_files(places);
    EXPECT_EQ(support, *places.resource_dir / "binaries" / "tor");

    // The support folder has geoip but no program yet, and no path from the environment is set, so
    // the carrier counts as missing.
    EXPECT_EQ(tor::find_tor_binary(places, support / "tor").error(),
              "the Tor carrier is missing from this installation");
    write_file(dir.path() / "elsewhere" / "tor", "", true);
    // The path from the environment serves while the support folder has no program of its own.
    // Once `support / "tor"` exists it wins, although `env_path` is still set.
    places.env_path = (dir.path() / "elsewhere" / "tor").string();
    EXPECT_EQ(*tor::find_tor_binary(places, support / "tor"), dir.path() / "elsewhere" / "tor");
    write_file(support / "tor", "", true);
    EXPECT_EQ(*tor::find_tor_binary(places, support / "tor"), support / "tor");

    ::setenv("CORBELLANE_TOR_PATH", "   ", 1);
    FakeApp app;
    // A value of blanks counts as unset. The variable changes again after `app` was made and the
    // next call sees the new value, so it is read at each call of `places_of`.
    EXPECT_FALSE(tor::places_of(app).env_path);
    ::setenv("CORBELLANE_TOR_PATH", "/x/tor", 1);
    EXPECT_EQ(tor::places_of(app).env_path, "/x/tor");
    ::unsetenv("CORBELLANE_TOR_PATH");
}

// ------------------------------------------------------------ control port

// A control port that answers each command line with the next scripted reply
// (its lines joined by CRLF); "" leaves the reply unfinished and the connection open.
class ControlPort {
public:
    // The handler shares the replies and the command list through shared pointers captured by
    // value, so it does not depend on the address of this object. Members are initialised in the
    // order they are declared, which is why `server_` can capture the other two.
    explicit ControlPort(std::vector<std::string> replies)
        : replies_(std::make_shared<std::vector<std::string>>(std::move(replies))),
          commands_(std::make_shared<Commands>()),
          server_([replies = replies_, commands = commands_](platform::TcpStream& client) {
              std::string pending;
              // Counted per connection: a second client starts again at the first reply.
              std::size_t next = 0;
              char buf[1024];
              for (;;) {
                  // An error and an orderly close both end the handler; zero bytes mean the client
                  // has closed.
                  auto got = client.read_some(buf);
                  if (!got || *got == 0) return;
                  // TCP keeps no command boundaries. Bytes are gathered until a CRLF shows up, and
                  // the loop below takes out every complete command that has arrived.
                  pending.append(buf, *got);
                  for (std::size_t nl; (nl = pending.find("\r\n")) != std::string::npos;) {
                      {
                          // The command is recorded before its reply is sent. A client that has
                          // its reply can therefore compare `commands()` at once, without waiting.
                          // The lock ends with this block and is not held while sleeping or
                          // writing.
                          std::lock_guard lock(commands->mutex);
                          commands->lines.push_back(pending.substr(0, nl));
                      }
                      pending.erase(0, nl + 2);
                      // The last reply answers every further command.
                      const std::string& reply = (*replies)[std::min(next++, replies->size() - 1)];
                      if (reply.empty()) {
                          // Three seconds with the connection open is well beyond the 300 ms read
                          // limit set in `connect()`, so the client meets its own time limit and
                          // not a close.
                          std::this_thread::sleep_for(std::chrono::seconds(3));
                          return;
                      }
                      if (!client.write_all(reply)) return;
                      // Returning drops the connection, so a reply without a final line feed, such
                      // as "250-half", reaches the client as a partial line followed by a close.
                      if (!reply.ends_with("\n")) return; // cut short: the port closes
                  }
              }
          }) {}

    tor::ControlConnection connect() {
        auto stream = platform::connect_tcp(server_.address(), std::chrono::seconds(5));
        // ASSERT macros return without a value and cannot be used in a function that returns one,
        // so this is an EXPECT.
        EXPECT_TRUE(stream.ok());
        (void)stream->set_read_timeout(std::chrono::milliseconds(300));
        return tor::ControlConnection(std::move(*stream));
    }
    platform::SocketAddress address() const { return server_.address(); }
    // Returns a copy made under the lock, because the handler may be adding a command on its own
    // thread.
    std::vector<std::string> commands() {
        std::lock_guard lock(commands_->mutex);
        return commands_->lines;
    }

private:
    struct Commands {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<std::vector<std::string>> replies_;
    std::shared_ptr<Commands> commands_;
    // Declared last, so it is built after the state its handler uses and destroyed before it.
    doubles::LoopbackServer server_;
};

// A '-' in the fourth byte announces more lines; a blank there ends the reply. A line too short to
// have a fourth byte, like "25", ends it too. Lines are joined by CRLF and the last CRLF is
// dropped. A 515 still counts as a completed command here: judging the status code is left to the
// caller.
TEST(TorControl, RepliesEndAtTheLineWithABlankInItsFourthByte) {
    struct Case {
        std::string reply;
        std::string result; // or the error
        bool ok;
    } cases[] = {
        {"250 OK\r\n", "250 OK", true},
        {"250-version=0.4.8\r\n250 OK\r\n", "250-version=0.4.8\r\n250 OK", true},
        {"25\r\n", "25", true},
        {"515 Authentication failed\r\n", "515 Authentication failed", true},
        {"250-half", "the Tor control port closed", false},
        {"250-a\r\n\xff\xfe\r\n", "cannot read the Tor control port: stream did not contain valid UTF-8", false},
    };
    for (const auto& c : cases) {
        ControlPort port({c.reply});
        auto connection = port.connect();
        auto r = tor::tor_control_command(connection, "GETINFO x");
        EXPECT_EQ(r.ok(), c.ok) << c.reply;
        EXPECT_EQ(r.ok() ? *r : r.error(), c.result) << c.reply;
        // The exact comparison also shows that the command is sent once, without its line end,
        // even when the reply fails.
        EXPECT_TRUE(eventually([&] { return port.commands() == std::vector<std::string>{"GETINFO x"}; }));
    }
}

// Lines and replies were read without an end: a port that kept sending one
// line, or middle lines, took the memory with it.
TEST(TorControl, LinesAndRepliesHaveACap) {
    // Each middle line is 4 + 1000 + 2 = 1006 bytes. With a limit of 64 KiB, 65536 bytes, the loop
    // stops after 66 lines, at 66396 bytes. Each line is far below the line limit, so only the
    // reply limit can be what stops the read.
    std::string many_lines;
    while (many_lines.size() <= tor::kControlReplyLimit) many_lines += "250-" + std::string(1000, 'x') + "\r\n";
    // "250 " and the CRLF take 6 bytes, so the whole line is exactly as long as the limit: for 16
    // KiB, 4 + 16378 + 2 = 16384. The CRLF counts towards it. The case with `- 5` is one byte
    // longer and must fail.
    const std::string full_line = "250 " + std::string(tor::kControlLineLimit - 6, 'y') + "\r\n";
    struct Case {
        const char* what;
        std::string reply;
        std::string result; // or the error
    } cases[] = {
        {"a line without an end", "250-" + std::string(tor::kControlLineLimit * 4, 'z'),
         "cannot read the Tor control port: Tor sent a line longer than 16 KiB"},
        {"a line one byte too long", "250 " + std::string(tor::kControlLineLimit - 5, 'y') + "\r\n",
         "cannot read the Tor control port: Tor sent a line longer than 16 KiB"},
        {"middle lines without an end", many_lines + "250 OK\r\n",
         "cannot read the Tor control port: Tor sent a reply longer than 64 KiB"},
        {"a line of the longest length", full_line, full_line.substr(0, full_line.size() - 2)},
    };
    for (const auto& c : cases) {
        ControlPort port({c.reply});
        auto connection = port.connect();
        auto r = tor::tor_control_command(connection, "GETINFO x");
        EXPECT_EQ(r.ok() ? *r : r.error(), c.result) << c.what;
    }
}

TEST(TorControl, AReplyThatNeverCompletesFailsAtTheReadLimit) {
    // The empty reply keeps the connection open and silent, so the 300 ms read limit from
    // `connect()` is what ends the command.
    ControlPort port({""});
    auto connection = port.connect();
    auto r = tor::tor_control_command(connection, "GETINFO status/bootstrap-phase");
    ASSERT_FALSE(r.ok());
    // Only the prefix is compared; the text after it is the platform's wording for a read that
    // timed out.
    EXPECT_NE(r.error().find("cannot read the Tor control port: "), std::string::npos) << r.error();
}

TEST(TorControl, GetinfoAndTheSocksListener) {
    // Control characters of a reply never reach the sentence; its lines are
    // joined by blanks.
    const std::pair<std::string, std::string> refusals[] = {
        {"552 Unrecognized key\r\n", "552 Unrecognized key"},
        {"552-Unrecognized\r\n552 key \x1b[2J\x07\r\n", "552-Unrecognized 552 key \uFFFD[2J\uFFFD"},
    };
    // Unlike `tor_control_command`, `tor_getinfo` turns a status such as 552 into an error and
    // names the key it asked for. Each control character becomes one U+FFFD, while the harmless
    // rest of the escape sequence, "[2J", stays.
    for (const auto& [reply, shown] : refusals) {
        ControlPort port({reply});
        auto connection = port.connect();
        EXPECT_EQ(tor::tor_getinfo(connection, "net/listeners/socks").error(),
                  "Tor refused GETINFO net/listeners/socks: " + shown);
    }
    // Of several listeners the first is taken, so 41000 and not 42000. A missing closing quote is
    // tolerated and "+80" is read as 80, but an empty port and 70000, above the 16-bit limit of
    // 65535, are errors. An empty value is reported as no listener at all, not as an unreadable
    // one.
    struct Case {
        std::string reply;
        std::string answer; // the port, or the error
    } cases[] = {
        {"250-net/listeners/socks=\"127.0.0.1:9150\"\r\n250 OK\r\n", "9150"},
        {"250-net/listeners/socks=\"[::1]:9150\"\r\n250 OK\r\n", "9150"},
        {"250-net/listeners/socks=\"127.0.0.1:41000\" \"[::1]:42000\"\r\n250 OK\r\n", "41000"},
        {"250-net/listeners/socks=\"127.0.0.1:+80\"\r\n250 OK\r\n", "80"},
        {"250 net/listeners/socks=\"127.0.0.1:81\r\n", "81"},
        {"250-net/listeners/socks=\"127.0.0.1:\"\r\n250 OK\r\n",
         "Tor reported a SOCKS listener we cannot read: 127.0.0.1:"},
        {"250-net/listeners/socks=\"127.0.0.1:70000\"\r\n250 OK\r\n",
         "Tor reported a SOCKS listener we cannot read: 127.0.0.1:70000"},
        {"250-net/listeners/socks=\r\n250 OK\r\n", "Tor did not report a SOCKS listener"},
        {"250 net/listeners/socks=\"127.0.0.1:\x1b\"\r\n",
         "Tor reported a SOCKS listener we cannot read: 127.0.0.1:\uFFFD"},
    };
    for (const auto& c : cases) {
        ControlPort port({c.reply});
        auto connection = port.connect();
        auto r = tor::tor_socks_listener(connection);
        EXPECT_EQ(r.ok() ? std::to_string(*r) : r.error(), c.answer) << c.reply;
    }
}

// Both readers work on the reply text alone and need no connection. A value that is missing, no
// number or out of range gives 0: 300 is not cut down to 100. The first PROGRESS counts, leading
// zeros are allowed, and a summary without its closing quote runs to the end of the text.
TEST(TorControl, BootstrapPhaseReadsProgressAndSummary) {
    struct Case {
        std::string reply;
        int progress;
        std::optional<std::string> summary;
    } cases[] = {
        {"250-status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS=45 TAG=loading_descriptors SUMMARY=\"Loading relay "
         "descriptors\"\r\n250 OK",
         45, "Loading relay descriptors"},
        {"250-status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS=300 TAG=x", 0, std::nullopt},
        {"250-status/bootstrap-phase=NOTICE BOOTSTRAP TAG=x SUMMARY=\"Starting", 0, "Starting"},
        {"250 OK PROGRESS=x", 0, std::nullopt},
        {"PROGRESS=100 SUMMARY=\"Done\" PROGRESS=5", 100, "Done"},
        {"PROGRESS=0009", 9, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tor::bootstrap_progress(c.reply), c.progress) << c.reply;
        EXPECT_EQ(tor::bootstrap_summary(c.reply), c.summary) << c.reply;
    }
}

// ------------------------------------------------------------ starts and stops

// Where the scripted Tor says its SOCKS listener is: it answers a SOCKS5
// greeting with "no sign-in".
class SocksListener {
public:
    // Port 0 lets the system choose a free port, which `port()` reads back. The listener is bound
    // before the thread starts, so a client can connect as soon as the constructor returns.
    SocksListener() : listener_(std::move(platform::TcpListener::bind(platform::SocketAddress::loopback(0)).value())) {
        thread_ = std::thread([this] {
            for (;;) {
                auto c = listener_.accept();
                // The accept fails once the destructor wakes the listener, and that ends the
                // thread.
                if (!c) return;
                // Three bytes hold a SOCKS5 greeting that offers one method: the version, the
                // count and the method.
                char greeting[3];
                // The length is given because the second byte of the answer is a NUL, at which a
                // view made from the bare literal would end. The connection closes at the end of
                // each round, so nothing beyond the greeting is served.
                if (c->read_exact(greeting)) (void)c->write_all(std::string_view("\x05\x00", 2));
            }
        });
    }
    ~SocksListener() {
        // The wake has to come first: the thread sits in accept, and joining it without waking it
        // would hang.
        listener_.wake();
        thread_.join();
    }
    std::uint16_t port() const { return listener_.local_address()->port; }

private:
    platform::TcpListener listener_;
    std::thread thread_;
};

// An installation whose "tor" is a script of the test's own: it writes the
// control-port and cookie files (pointing at a scripted control port), prints
// what it is told, and then waits to be ended.
struct TorStartTest : ::testing::Test {
    FakeApp app{0.02};
    std::vector<std::pair<std::string, std::string>> logged;
    std::mutex log_mutex;
    // `logged` and `log_mutex` are declared before `tor`, so they are still alive while it is
    // destroyed and may still log. The lock is needed because messages can come from threads other
    // than the test's.
    Tor tor{[this](std::string_view level, std::string message) {
        std::lock_guard lock(log_mutex);
        logged.emplace_back(std::string(level), std::move(message));
    }};
    fs::path support = app.paths().resource_dir / "tor";
    fs::path work = app.paths().app_dir / "tor";

    // An empty folder that takes the place of the system root, so a lookup there finds nothing.
    TempDir no_system;

    TorStartTest() {
        // Debian's own Tor, where it is installed, does not count here.
        tor::use_system_root_for_testing(no_system.path());
        // With geoip in place the support folder is recognised; each test then adds the program it
        // needs.
        write_file(support / "geoip", "x");
        // Scaled, but long enough never to end a start a test is still racing.
        app.mutable_timings().tor_control_file_deadline = std::chrono::minutes(5);
    }
    // The system root is shared by the whole process. Left alone, it would point later tests at a
    // temporary folder that no longer exists.
    ~TorStartTest() override { tor::use_system_root_for_testing("/"); }

    // `exec` puts sleep in the place of the shell under the same pid, so ending the process Tor
    // started leaves no child behind. With an empty body the script reports nothing and a start
    // stays waiting for the control port.
    void install(const std::string& body) {
        write_file(support / "tor", "#!/bin/sh\n" + body + "\nexec sleep 60\n", true);
    }
    // A Tor that reports `port` as its control port and bootstraps there.
    void install_reporting(const platform::SocketAddress& port, const std::string& output = "") {
        // The output comes first, then the port file, then the cookie. The `\\n` is left for the
        // shell's printf to turn into a line feed, and the single quotes keep the shell from
        // splitting the paths.
        install(output + "printf 'PORT=" + port.to_string() + "\\n' > '" + (work / "control-port").string() +
                "'\nprintf 'cookie' > '" + (work / "control-auth-cookie").string() + "'");
    }
    std::vector<std::pair<std::string, std::string>> logs() {
        std::lock_guard lock(log_mutex);
        return logged;
    }
};

TEST_F(TorStartTest, BootstrapsThroughTheControlPortAndAnswersTheListener) {
    SocksListener socks;
    const std::string listener = "127.0.0.1:" + std::to_string(socks.port());
    // One reply for each step of a start, in order: sign-in, a bootstrap at 45 that makes the
    // client ask again, a bootstrap at 100, and the listener. A change in the number or order of
    // the commands would shift every later answer.
    ControlPort port(
        {"250 OK\r\n",
         "250-status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS=45 SUMMARY=\"Loading relay descriptors\"\r\n"
         "250 OK\r\n",
         "250-status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS=100 SUMMARY=\"Done\"\r\n250 OK\r\n",
         "250-net/listeners/socks=\"" + listener + "\"\r\n250 OK\r\n"});
    install_reporting(port.address(),
                      "echo 'Dec 16 [notice] Bootstrapped 0%'\necho '  '\necho 'x [warn] careful'\n"
                      "echo 'x [warn] and [err] broken' >&2\n");
    auto started = tor.start(app, TorSettings{}, std::nullopt);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(started->to_string(), listener);
    // No waiting is needed, since the port records each command before answering it. The cookie is
    // sent in hex: the six bytes of "cookie" are 63 6f 6f 6b 69 65.
    EXPECT_EQ(port.commands(),
              (std::vector<std::string>{"AUTHENTICATE 636f6f6b6965", "GETINFO status/bootstrap-phase",
                                        "GETINFO status/bootstrap-phase", "GETINFO net/listeners/socks"}));
    const TorStatus s = tor.status();
    EXPECT_EQ(s.state, "connected");
    EXPECT_EQ(s.socksPort, socks.port());
    EXPECT_EQ(s.bootstrap, 100);
    EXPECT_EQ(s.bootstrapSummary, "Done");
    EXPECT_TRUE(s.pid);
    EXPECT_EQ(tor.socks_address(), started.value());
    EXPECT_TRUE(tor.is_running());

    // The output is in the ring; only warnings and errors reach the log.
    ASSERT_TRUE(eventually([&] { return tor.log_lines().size() == 3; }));
    // The script prints four lines but three are kept: the one made of blanks is dropped. Standard
    // error goes into the same ring as standard output.
    auto lines = tor.log_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Dec 16 [notice] Bootstrapped 0%"), lines.end());
    // The third message is the carrier's own about its circuit; the notice line from the script is
    // not passed on.
    ASSERT_TRUE(eventually([&] { return logs().size() == 3; }));
    auto l = logs();
    // Standard output and standard error are separate streams with no fixed order between them, so
    // the messages are sorted before comparing. A line with both "[warn]" and "[err]" is logged at
    // the higher level, as an error.
    std::sort(l.begin(), l.end());
    EXPECT_EQ(l, (std::vector<std::pair<std::string, std::string>>{
                     {"error", "x [warn] and [err] broken"},
                     {"info", "Tor has a circuit; SOCKS listener on " + listener},
                     {"warn", "x [warn] careful"}}));
    std::ifstream torrc(work / "torrc");
    std::string first;
    std::getline(torrc, first);
    EXPECT_EQ(first, "SocksPort auto");

    // Stopping clears the address and the running state along with the process, and the state goes
    // back to "idle".
    tor.stop();
    EXPECT_EQ(tor.status().state, "idle");
    EXPECT_FALSE(tor.socks_address());
    EXPECT_FALSE(tor.is_running());
}

// Before, the port Tor named was fronted as it stood, whatever listened there.
TEST_F(TorStartTest, AListenerThatAnswersNoSocks5GreetingFailsTheStart) {
    // The bootstrap is at 100 on the first question, so the start goes straight on to the
    // listener. The test relies on nothing listening on loopback port 9: the connection is refused
    // before a greeting could be sent.
    ControlPort port({"250 OK\r\n", "250 PROGRESS=100\r\n", "250 net/listeners/socks=\"127.0.0.1:9\"\r\n"});
    install_reporting(port.address());
    auto started = tor.start(app, TorSettings{}, std::nullopt);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(),
              "Tor reported its SOCKS listener on 127.0.0.1:9, but nothing accepts connections there (Connection "
              "refused)");
    // Full progress is not enough for "connected"; the listener has to answer first, and its
    // address is not published before that.
    EXPECT_NE(tor.status().state, "connected");
    EXPECT_FALSE(tor.socks_address());
}

TEST_F(TorStartTest, TheRingKeepsTheLast400Lines) {
    // A listener that really answers is needed, because the start checks it before it succeeds.
    SocksListener socks;
    ControlPort port({"250 OK\r\n", "250 PROGRESS=100\r\n",
                      "250 net/listeners/socks=\"127.0.0.1:" + std::to_string(socks.port()) + "\"\r\n"});
    install_reporting(port.address(), "i=0; while [ $i -lt 401 ]; do echo \"line $i\"; i=$((i+1)); done\n");
    ASSERT_TRUE(tor.start(app, TorSettings{}, std::nullopt).ok());
    // The output is read apart from the start, so a finished start does not mean that the last
    // line is in the ring.
    ASSERT_TRUE(eventually([&] {
        auto l = tor.log_lines();
        return !l.empty() && l.back() == "line 400";
    }));
    auto lines = tor.log_lines();
    ASSERT_EQ(lines.size(), 400u);
    EXPECT_EQ(lines.front(), "line 1");
}

TEST_F(TorStartTest, CustomBridgesWithoutALineChangeNothing) {
    // This Tor never reports a control port, so the first start stays in progress while the second
    // one is tried.
    install("");
    std::promise<platform::Result<platform::SocketAddress>> first;
    // `start` blocks until it succeeds or fails, so it runs on its own thread and hands its result
    // back through the promise.
    std::thread runner([&] { first.set_value(tor.start(app, TorSettings{}, std::nullopt)); });
    ASSERT_TRUE(eventually([&] { return tor.is_running(); }));
    TorSettings custom;
    custom.bridges = BridgeMode::custom;
    custom.customBridges = "\n  # only a comment\n\n";
    // The settings are checked before the running Tor is touched: the refused start leaves both
    // the process and the "connecting" state of the first one.
    EXPECT_EQ(tor.start(app, custom, std::nullopt).error(),
              "paste at least one bridge line, or choose the built-in bridges");
    EXPECT_TRUE(tor.is_running());
    EXPECT_EQ(tor.status().state, "connecting");
    // Without this stop the join would wait for the control-file deadline, which the fixture sets
    // to five minutes.
    tor.stop();
    runner.join();
    EXPECT_EQ(first.get_future().get().error(), "Tor was stopped while it was starting");
}

TEST_F(TorStartTest, AStopWhileStartingEndsTheStartAtOnce) {
    install(""); // never writes its control port
    std::promise<platform::Result<platform::SocketAddress>> started;
    std::thread runner([&] { started.set_value(tor.start(app, TorSettings{}, std::nullopt)); });
    // Waiting for a pid makes sure the stop meets a start that already has a process, not one
    // still preparing its files.
    ASSERT_TRUE(eventually([&] { return tor.status().pid.has_value(); }));
    tor.stop();
    // The future is taken before the join so that the wait has a bound. Twenty seconds is generous
    // for a slow machine and still far below the five-minute deadline, so a start that only ends
    // by that deadline fails the test.
    auto result = started.get_future();
    // The stop used to go unnoticed until the control-port file's limit.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    runner.join();
    EXPECT_EQ(result.get().error(), "Tor was stopped while it was starting");
    // The stop was asked for: the carrier is at rest, not in error.
    EXPECT_EQ(tor.status().state, "idle");
    EXPECT_FALSE(tor.status().lastError);
    EXPECT_FALSE(tor.is_running());
}

TEST_F(TorStartTest, AStartOvertakenByANewerOneLeavesTheNewerOneRunning) {
    install("");
    std::promise<platform::Result<platform::SocketAddress>> older, newer;
    std::thread a([&] { older.set_value(tor.start(app, TorSettings{}, std::nullopt)); });
    ASSERT_TRUE(eventually([&] { return tor.status().pid.has_value(); }));
    // Copied before the second start, because a new pid is the sign that the newer start has
    // replaced the process.
    const auto first_pid = *tor.status().pid;
    std::thread b([&] { newer.set_value(tor.start(app, TorSettings{}, std::nullopt)); });
    ASSERT_TRUE(eventually([&] { return tor.status().pid && *tor.status().pid != first_pid; }));
    // No `stop()` has been called yet: the older start ends only because the newer one took its
    // place, and it reports this in the same words as a stop.
    a.join();
    EXPECT_EQ(older.get_future().get().error(), "Tor was stopped while it was starting");
    // The older start's failure once stopped the newer start's Tor as well.
    EXPECT_TRUE(tor.is_running());
    EXPECT_EQ(tor.status().state, "connecting");
    // Ends the newer start, which would otherwise wait for a control port that never comes.
    tor.stop();
    b.join();
    EXPECT_EQ(newer.get_future().get().error(), "Tor was stopped while it was starting");
}

TEST_F(TorStartTest, AnExecutableThatCannotStartIsAnError) {
    // The file exists, so the lookup finds it and the failure comes from trying to run it.
    write_file(support / "tor", "not a program", false); // not executable
    auto r = tor.start(app, TorSettings{}, std::nullopt);
    ASSERT_FALSE(r.ok());
    // `rfind` with position 0 matches at the very start only, so this checks the prefix and leaves
    // the system's reason open.
    EXPECT_EQ(r.error().rfind("cannot start Tor: ", 0), 0u) << r.error();
    // It used to stay "connecting" with no error until the next stop.
    const TorStatus s = tor.status();
    EXPECT_EQ(s.state, "error");
    EXPECT_EQ(s.lastError, r.error());
    EXPECT_EQ(s.bootstrapSummary, "Starting Tor");
}

TEST_F(TorStartTest, AControlPortFileWithOtherTextTimesOut) {
    // The file is there but its address cannot be read. That is treated like a report still to
    // come, so the start keeps waiting and ends with the time limit.
    install("printf 'PORT=not-an-address' > '" + (work / "control-port").string() + "'");
    // Replaces the fixture's five minutes so that the wait ends quickly.
    app.mutable_timings().tor_control_file_deadline = std::chrono::milliseconds(400);
    auto r = tor.start(app, TorSettings{}, std::nullopt);
    EXPECT_EQ(r.error(), "Tor never reported a control port");
    EXPECT_EQ(tor.status().state, "error");
    // The script itself would sleep for 60 seconds, so this shows that a failed start also ends
    // its process.
    EXPECT_FALSE(tor.is_running());
}

TEST_F(TorStartTest, ATorThatExitsBeforeItsCircuitFailsTheStart) {
    // Progress stays at 10 and the last reply repeats, so the client can ask as often as it likes
    // without reaching 100. The port lives in the test and stays open after the script exits, so
    // the end has to be noticed from the process.
    ControlPort port({"250 OK\r\n", "250 PROGRESS=10\r\n", "250 PROGRESS=10\r\n", "250 PROGRESS=10\r\n"});
    // Written directly because `install` would add the long sleep. The 0.2 seconds give the start
    // time to reach the control port before the exit. The PORT line has no line end here and is
    // accepted all the same.
    write_file(support / "tor",
               "#!/bin/sh\nprintf 'PORT=" + port.address().to_string() + "' > '" + (work / "control-port").string() +
                   "'\nprintf c > '" + (work / "control-auth-cookie").string() + "'\nsleep 0.2\nexit 3\n",
               true);
    auto r = tor.start(app, TorSettings{}, std::nullopt);
    EXPECT_EQ(r.error(), "Tor stopped before it built a circuit");
    EXPECT_EQ(tor.status().state, "error");
    EXPECT_EQ(tor.status().lastError, "Tor stopped before it built a circuit");
}

// A control port that answers every read in time, a byte at a time, and
// never ends its reply: the bootstrap's own deadline ends the start. It used
// to wait until the port gave up (here after 8 s).
TEST_F(TorStartTest, AControlPortThatTricklesMeetsTheBootstrapDeadline) {
    doubles::LoopbackServer trickle([](platform::TcpStream& client) {
        std::string seen;
        char buf[256];
        // Waits for the first command only, the sign-in. The start of the next reply is sent right
        // after the OK, without reading the question it belongs to.
        while (seen.find("\r\n") == std::string::npos) {
            auto got = client.read_some(buf);
            if (!got || *got == 0) return;
            seen.append(buf, *got);
        }
        if (!client.write_all("250 OK\r\n")) return;
        // Bounds the handler if the client never hangs up; normally the failed write after the
        // client closes ends the loop sooner.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        if (!client.write_all("250-status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS=5 SUMMARY=\"")) return;
        while (std::chrono::steady_clock::now() < until && client.write_all("x"))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    install_reporting(trickle.address());
    // A byte arrives about every 20 ms, so the 500 ms limit on a single read is not what ends
    // this. The 1500 ms for the whole bootstrap are.
    app.mutable_timings().tor_control_read_timeout = std::chrono::milliseconds(500);
    app.mutable_timings().tor_bootstrap_deadline = std::chrono::milliseconds(1500);
    // Given bridges already, Tor is not told to turn them on.
    write_file(support / "lyrebird", "", true);
    // A plain address with a fingerprint and no transport name is accepted as a bridge line as
    // well.
    TorSettings bridged;
    bridged.bridges = BridgeMode::custom;
    bridged.customBridges = "192.0.2.1:443 0123456789ABCDEF0123456789ABCDEF01234567";
    // The reply with PROGRESS=5 is never completed and so never read, which is why both sentences
    // say 0%. The 180s are part of the text and do not follow the shorter deadline set above. The
    // advice depends on whether the start had bridges.
    const std::pair<TorSettings, std::string> cases[] = {
        {TorSettings{},
         "Tor did not build a circuit in 180s; it reached 0%. If this network blocks Tor, turn bridges on."},
        {bridged,
         "Tor did not build a circuit in 180s; it reached 0%. If this network blocks these bridges, fetch new "
         "ones or choose another transport."},
    };
    // Both starts use the same carrier, so the second also shows that a failed start does not
    // stand in the way of the next.
    for (const auto& [settings, said] : cases) {
        auto r = tor.start(app, settings, std::nullopt);
        EXPECT_EQ(r.error(), said);
        EXPECT_EQ(tor.status().state, "error");
        EXPECT_FALSE(tor.is_running());
    }
}

// A Tor that refused its configuration exits at once; the start used to
// wait for the control port and then say only that none came.
TEST_F(TorStartTest, ATorThatEndsBeforeItsControlPortEndsTheStartWithItsReason) {
    // A line with "Failed to parse/validate config: " gives the reason even when an [err] line
    // follows it. Otherwise the last [err] line counts, not the first. Time and level are cut off
    // and control characters are replaced by U+FFFD. A notice is not quoted as a reason.
    struct Case {
        std::string output;
        std::string error;
    } cases[] = {
        {"echo 'Dec 16 [warn] Error parsing Bridge address \"garbage\"'\n"
         "echo 'Dec 16 [warn] Failed to parse/validate config: Bridge line did not parse. See logs for details.'\n"
         "echo 'Dec 16 [err] Reading config failed--see warnings above.'\n",
         "Tor refused its configuration: Bridge line did not parse. See logs for details."},
        {"echo 'Dec 16 [err] first'\necho 'Dec 16 [err] Error initializing keys; exiting'\n",
         "Tor stopped before its control port was ready: Error initializing keys; exiting"},
        {"printf 'Dec 16 [err] a\\033[31m red\\a end\\n'\n",
         "Tor stopped before its control port was ready: a\uFFFD[31m red\uFFFD end"},
        {"echo 'Dec 16 [notice] nothing to say'\n", "Tor stopped before its control port was ready"},
    };
    // Leaves ample time to notice the exit; running into this limit would give the "never reported
    // a control port" error instead.
    app.mutable_timings().tor_control_file_deadline = std::chrono::seconds(10);
    for (const auto& c : cases) {
        // Not `install`, which would keep the process alive with its sleep.
        write_file(support / "tor", "#!/bin/sh\n" + c.output + "exit 1\n", true);
        auto r = tor.start(app, TorSettings{}, std::nullopt);
        EXPECT_EQ(r.ok() ? "started" : r.error(), c.error) << c.output;
        EXPECT_EQ(tor.status().lastError, c.error);
        EXPECT_EQ(tor.status().state, "error");
    }
}

TEST_F(TorStartTest, PastedBridgesWithAControlCharacterChangeNothing) {
    install("");
    std::promise<platform::Result<platform::SocketAddress>> first;
    std::thread runner([&] { first.set_value(tor.start(app, TorSettings{}, std::nullopt)); });
    ASSERT_TRUE(eventually([&] { return tor.is_running(); }));
    // This throws if the file is missing, so it relies on the torrc being written before the
    // carrier counts as running.
    const auto torrc_before = fs::last_write_time(work / "torrc");
    TorSettings custom;
    custom.bridges = BridgeMode::custom;
    // The length is given because the text holds a NUL: 22 characters before it, the NUL itself
    // and 12 after it make 35.
    custom.customBridges = std::string("obfs4 192.0.2.1:443 FP\0UseBridges 0", 35);
    EXPECT_EQ(tor.start(app, custom, std::nullopt).error(),
              "line 1 of the pasted bridges holds a control character (U+0000), which Tor cannot read; paste that "
              "bridge line again as plain text");
    EXPECT_TRUE(tor.is_running());
    // An unchanged time shows that the refused text was caught before the torrc was written again.
    EXPECT_EQ(fs::last_write_time(work / "torrc"), torrc_before);
    tor.stop();
    runner.join();
}

// Without a support folder Debian's own files are taken: tor-geoipdb's two
// files, tor's program, and the transports under lyrebird's name or
// obfs4proxy's; a support folder, where there is one, comes first.
TEST(TorLookup, WithoutASupportFolderDebiansFilesAreTaken) {
    TempDir dir;
    const fs::path root = dir.path() / "root";
    // The folder does not exist yet, so the first lookup finds neither a support folder nor system
    // files.
    tor::use_system_root_for_testing(root);
    tor::Places places;
    places.resource_dir = dir.path() / "res";
    EXPECT_EQ(tor::find_tor_files(places).error(), "the Tor support files are missing from this installation");
    write_file(root / "usr/share/tor/geoip", "x");
    // The geoip file alone is enough to get past the first error; the program is looked for after
    // it.
    EXPECT_EQ(tor::find_tor_files(places).error(), "the Tor carrier is missing from this installation");
    write_file(root / "usr/sbin/tor", "", true);
    auto files = tor::find_tor_files(places);
    ASSERT_TRUE(files.ok()) << files.error();
    EXPECT_EQ(files->tor, root / "usr/sbin/tor");
    EXPECT_EQ(files->geoip, root / "usr/share/tor/geoip");
    // Neither geoip6 nor a transport program has been created, yet both paths are filled in. A
    // path in this result does not prove that the file exists.
    EXPECT_EQ(files->geoip6, root / "usr/share/tor/geoip6");
    EXPECT_EQ(files->transports, root / "usr/bin/obfs4proxy");
    EXPECT_TRUE(files->bridge_list.empty());
    write_file(root / "usr/bin/lyrebird", "", true);
    // Once lyrebird exists it is preferred to obfs4proxy's name.
    EXPECT_EQ(tor::find_tor_files(places)->transports, root / "usr/bin/lyrebird");

    // Debian brings no list of built-in bridges: a start with them says so.
    tor::TorrcInputs in;
    in.work_dir = dir.path() / "work";
    in.files = *tor::find_tor_files(places);
    in.settings.bridges = BridgeMode::built_in;
    // The empty `bridge_list` leads to this sentence of its own, not to the error about a list
    // that cannot be read.
    EXPECT_EQ(tor::build_torrc(in).error(),
              "Debian's Tor comes with no built-in bridges; paste bridges instead, or "
              "place this program's Tor support folder beside it");

    // The system files are still in place, so the results below show that the support folder wins
    // for both the program and the geoip file.
    write_file(*places.resource_dir / "tor" / "geoip", "x");
    write_file(*places.resource_dir / "tor" / "tor", "", true);
    EXPECT_EQ(tor::find_tor_files(places)->tor, *places.resource_dir / "tor" / "tor");
    EXPECT_EQ(tor::find_tor_files(places)->geoip, *places.resource_dir / "tor" / "geoip");
    tor::use_system_root_for_testing("/");
}

TEST_F(TorStartTest, TheAvailabilityCheckNeedsBothPieces) {
    // The fixture has written geoip but no program.
    EXPECT_FALSE(tor_available(app));
    install("");
    EXPECT_TRUE(tor_available(app));
    // The program stays, but without geoip its folder no longer counts as a support folder.
    fs::remove(support / "geoip");
    EXPECT_FALSE(tor_available(app));
}

} // namespace
