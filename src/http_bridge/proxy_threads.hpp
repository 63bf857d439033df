#pragma once
// The threads the proxy listeners serve their clients on.
#include "platform/small_thread.hpp"

namespace http_bridge {

// The clients' threads and their relays' second threads, over every
// listener: a short request then starts no thread of its own.
platform::ReusedThreads& proxy_threads();

} // namespace http_bridge
