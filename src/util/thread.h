// Long-lived threads of the service. They are made with pthread_create from
// our own code, which libpsx wraps, so that the sandbox's all-threads system
// calls reach them; std::thread would escape it.
#pragma once

#include <functional>

#include "util/error.h"

namespace nodra {

// Runs fn on a new detached thread. Fails with the system's error.
Result<> spawnThread(std::function<void()> fn);

}  // namespace nodra
