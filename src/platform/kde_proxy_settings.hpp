#pragma once
// KDE's proxy settings: the [Proxy Settings] group of kioslaverc in the
// user's configuration folder, which KDE's programs (through KIO) and the
// browsers that follow a KDE session read, and the signal on the session bus
// that makes running KDE programs read it again. The rest of the file (its
// other groups, its comments, the lines of the group that a change does not
// name) is never touched.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace platform {

// The group as it stands, to be put back exactly.
struct KdeProxyGroup {
    bool file_existed = false; // kioslaverc was there at all
    std::string text;          // the group's lines exactly, header line included; "" when there is none
    bool operator==(const KdeProxyGroup&) const = default;
};

// A change of the group, in the order given: each key gets its value (one
// line "key=value" where the key's first line stood, or after the group's
// last entry), or loses every line it has (nullopt).
using KdeProxyChange = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The group's entries as KDE reads them: the key without its [$e]-style
// options, the value trimmed; a later line of a key wins.
std::map<std::string, std::string> kde_group_entries(std::string_view group_text);
// Whether `text` can stand as the group: empty, or its header line first and
// no line that would begin another group.
bool is_kde_proxy_group(std::string_view text);

class KdeProxySettings {
public:
    virtual ~KdeProxySettings() = default;
    // Fails with a sentence when the group stands twice in the file (KDE
    // would read the two as one), or the file is not one kioslaverc can be.
    virtual Result<KdeProxyGroup> read() = 0;
    // Writes the change into the file at once (whole or not at all), then
    // tells running KDE programs. Fails with a sentence, changing nothing,
    // when the group stands twice in the file, when the system's own
    // kioslaverc locks it ([$i]), on a value that a line cannot hold, or when
    // the file cannot be written.
    virtual Result<void> write(const KdeProxyChange& change) = 0;
    // Puts the group back as `saved` holds it, in place of the group as it
    // stands now (or where a new group goes); no group when `saved` has none,
    // and no file when there was none and nothing else is in it now. Nothing
    // is written when the file would not change.
    virtual Result<void> put_back(const KdeProxyGroup& saved) = 0;
};

// Whether the session is KDE's: XDG_CURRENT_DESKTOP names KDE.
bool is_kde_session();
// In a KDE session, kioslaverc in $XDG_CONFIG_HOME (~/.config) with the
// signal sent on the session bus when there is one; nullptr otherwise.
std::shared_ptr<KdeProxySettings> kde_proxy_settings();
// Outside a KDE session, the same kioslaverc: KDE's programs read it in the
// user's next KDE session, so a backup of KDE's values still goes back there.
// nullptr in a KDE session, where kde_proxy_settings() is the store.
std::shared_ptr<KdeProxySettings> kde_proxy_settings_outside_session();
// The store in `file`, with the system's files in `system_dirs` (tests).
std::shared_ptr<KdeProxySettings> kde_proxy_settings_in(std::filesystem::path file,
                                                        std::vector<std::filesystem::path> system_dirs = {});

} // namespace platform
