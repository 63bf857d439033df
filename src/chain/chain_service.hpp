#pragma once
// The chain engine as the supervisor reaches it: started after a direct
// connection comes up when the chain or the full tunnel wants it, stopped
// with everything else.
#include <memory>

#include "app_handle/app_handle.hpp"
#include "chain/chain.hpp"
#include "core_supervisor/follow_ups.hpp"

class CoreSupervisor;

// `chain`, `app` and `log` must outlive the service (all live as long as the program).
std::shared_ptr<core_supervisor::ChainEngineService> chain_engine_service(Chain& chain, app::AppHandle& app,
                                                                          CoreSupervisor& log);
