/*
 * Keeps a tree of shared states. Each child holds its parent and a deadline already reduced to the
 * nearer of its own and its parent's, while a parent keeps only weak links to its children.
 * cancel() spreads down the tree, and copies of a Context share one state. A deadline is never
 * turned into cancellation; it is checked against the steady clock on each call.
 */
#include "util/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace nodra {

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // already the minimum with the parent's
  std::mutex mu;
  std::condition_variable cv;
  bool canceled = false;
  // Weak links, so a parent never keeps an ended child's state alive; expired entries are pruned
  // when a new child registers.
  std::vector<std::weak_ptr<State>> children;

  bool isCanceled() {
    std::lock_guard lock(mu);
    return canceled;
  }

  void cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (canceled) return;
      canceled = true;
      // The children are taken out under the lock and cancelled after it is released, so no thread
      // holds a parent's lock while it takes a child's.
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->cancel();
    }
  }
};

namespace {
constexpr const char* kCanceled = "context canceled";
constexpr const char* kDeadline = "context deadline exceeded";
}  // namespace

Context::Context() : state_(std::make_shared<State>()) {}

std::shared_ptr<Context::State> Context::child(const std::shared_ptr<State>& parent,
                                               std::optional<Clock::time_point> deadline) {
  auto kid = std::make_shared<Context::State>();
  kid->parent = parent;
  kid->deadline = parent->deadline;
  // Example: a parent deadline 10 s away and a requested 20 s give the child 10 s.
  if (deadline && (!kid->deadline || *deadline < *kid->deadline)) kid->deadline = deadline;
  bool parentCanceled;
  {
    std::lock_guard lock(parent->mu);
    parentCanceled = parent->canceled;
    if (!parentCanceled) {
      std::erase_if(parent->children, [](auto& w) { return w.expired(); });
      parent->children.push_back(kid);
    }
  }
  // A child of a cancelled parent is never registered and starts cancelled. No lock is needed
  // because no other thread can see it yet.
  if (parentCanceled) kid->canceled = true;
  return kid;
}

Context Context::withDeadline(Clock::time_point deadline) const {
  return Context(child(state_, deadline));
}

Context Context::withCancel() const { return Context(child(state_, std::nullopt)); }

void Context::cancel() const { state_->cancel(); }

std::optional<Error> Context::err() const {
  // Cancellation is checked first, so a context that is both cancelled and past its deadline
  // reports cancellation.
  if (state_->isCanceled()) return Error(kCanceled).tagged(kCanceled);
  if (state_->deadline && Clock::now() >= *state_->deadline) {
    return Error(kDeadline).tagged(kDeadline);
  }
  return std::nullopt;
}

bool Context::done() const { return err().has_value(); }

std::optional<Context::Clock::time_point> Context::deadline() const { return state_->deadline; }

bool Context::sleep(Clock::duration d) const {
  auto until = Clock::now() + d;
  bool cut = state_->deadline && *state_->deadline < until;
  if (cut) until = *state_->deadline;
  std::unique_lock lock(state_->mu);
  // False when the context was cancelled, or when the wait was cut short at the deadline.
  bool canceled = state_->cv.wait_until(lock, until, [&] { return state_->canceled; });
  return !canceled && !cut;
}

bool Context::isCanceled(const Error& e) { return e.isKind(kCanceled); }
Error Context::deadlineExceeded() { return Error(kDeadline).tagged(kDeadline); }

bool Context::isDeadline(const Error& e) { return e.isKind(kDeadline); }

}  // namespace nodra
