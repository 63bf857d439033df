#pragma once
// A double never outlives the process that started it.

namespace doubles {

// Ends this process (exit code 70) when its parent goes: the kernel's
// parent-death signal, and a check of the parent every 100 ms for the case
// the signal cannot cover (the parent died before the signal was armed, or
// the thread that forked us was not the parent's last).
void follow_parent();

} // namespace doubles
