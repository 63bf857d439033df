#pragma once
// Facts about how this copy of the program was started.
namespace lib {

// Set once at start when the command line holds "--resume-full-tunnel", as the
// elevated copy started by a restart with administrator rights does.
void set_resuming_full_tunnel(bool resuming);
bool resuming_full_tunnel();

}  // namespace lib
