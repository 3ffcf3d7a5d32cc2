// Binds SIGTERM and SIGINT to a context that ends when either arrives.
#pragma once

#include <pthread.h>
#include <signal.h>

#include "util/context.h"
#include "util/error.h"

namespace nodra {

class StopOnSignals {
 public:
  // Blocks the two signals in the calling thread (and so in every thread it
  // makes later) and waits for them on a thread of its own.
  static Result<std::unique_ptr<StopOnSignals>> bind(const Context& parent);
  // Releases the binding: the waiting thread ends and the signals' old
  // handling returns.
  ~StopOnSignals();
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

  const Context& context() const { return ctx_; }

 private:
  StopOnSignals() = default;
  static void* wait(void* self);

  Context ctx_;
  int signalFd_ = -1;
  int wakeFd_ = -1;
  pthread_t thread_{};
  sigset_t oldMask_{};
};

}  // namespace nodra
