#pragma once
// Starting the window program so that its web engine loads the speech stubs.
#include <filesystem>

namespace speech_stubs {

// Whether the stubs in `folder` were made for the web engine library now on
// disk: the library its record names still has the build id recorded beside
// it when this build checked the stubs against it.
bool stubs_fit(const std::filesystem::path& folder);

// Set in the window program's environment when the launcher pointed its
// library path at the stubs, so the window can keep that path out of the
// programs it opens for the user.
inline constexpr const char* kStubsMarker = "CORBELLANE_SPEECH_STUBS";

} // namespace speech_stubs
