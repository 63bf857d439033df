#pragma once
namespace platform {
// Whether the program runs with administrator rights (root here).
bool running_elevated();
}  // namespace platform
