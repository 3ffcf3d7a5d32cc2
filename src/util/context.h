// Cancellation and deadline for blocking work (commands, ACME, the DNS API):
// cheap to copy, safe to share between threads. A derived context ends when
// its parent ends, when it is cancelled, or at its deadline.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "util/error.h"

namespace nodra {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  Context();

  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration timeout) const {
    return withDeadline(Clock::now() + timeout);
  }
  // A child that ends when cancel() is called on it (or on any copy of it).
  Context withCancel() const;

  void cancel() const;
  bool done() const;
  // nullopt while running; "context canceled" or "context deadline exceeded".
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;

  // Waits for d or until the context ends; false when it ended first.
  bool sleep(Clock::duration d) const;

  // The error a context gives once its deadline has passed.
  static Error deadlineExceeded();
  static bool isCanceled(const Error& e);
  static bool isDeadline(const Error& e);

 private:
  struct State;
  static std::shared_ptr<State> child(const std::shared_ptr<State>& parent,
                                      std::optional<Clock::time_point> deadline);
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace nodra
