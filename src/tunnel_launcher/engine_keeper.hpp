#pragma once
// The engine runs below a keeper: a small process of the launcher's, forked
// and never exec'd, that is a child subreaper, so whatever the engine starts
// stays in the keeper's tree however it detaches itself. The keeper ends the
// whole tree, itself last, when the launcher lets go of it (a stop, or the
// launcher's end, however that comes: it holds the one write end of a pipe
// the keeper watches) and when the engine ends by itself. So nothing the
// engine started keeps the network administration capability once the
// engine, or the launcher, is gone. The keeper itself gives the capability
// up as soon as the engine is started.
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

namespace tunnel_launcher {

// What runs: the engine file (a descriptor, run with fexecve) and its
// arguments and environment, each ending in a null.
struct EngineCommand {
    int file = -1;
    bool script = false; // its interpreter reads the file through /dev/fd
    char* const* argv = nullptr;
    char* const* envp = nullptr;
};

// One run of the engine, as the launcher holds it.
class KeptEngine {
public:
    KeptEngine() = default;
    ~KeptEngine() { end(); }
    KeptEngine(const KeptEngine&) = delete;
    KeptEngine& operator=(const KeptEngine&) = delete;

    // Starts the keeper and the engine below it, its output on two pipes of
    // its own; a sentence when the engine could not be run, and nothing then
    // runs.
    std::optional<std::string> start(const EngineCommand& command);
    // Lets go of the run and waits until the keeper ended the engine and all
    // it started. Harmless when nothing runs.
    void end();
    // Once `news()` turned readable, which it does when the engine ended by
    // itself: the keeper has ended what the engine left and is gone too. The
    // engine's status in the kernel's form (WIFEXITED and so on); none when
    // the keeper itself was ended before it could say.
    std::optional<int> ended();

    bool running() const { return keeper_ > 0; }
    pid_t engine_pid() const { return engine_; }
    int news() const { return news_; }
    // The read ends of the engine's output, which the caller takes.
    int take_out() { return std::exchange(out_, -1); }
    int take_err() { return std::exchange(err_, -1); }

private:
    void forget();
    pid_t keeper_ = -1;
    pid_t engine_ = -1;
    int hold_ = -1; // the write end the keeper watches
    int news_ = -1;
    int out_ = -1;
    int err_ = -1;
};

// Ends every child of this process, and every process that becomes one
// meanwhile (a subreaper's: what the tree below leaves comes here), until
// none is left.
void end_children();

} // namespace tunnel_launcher
