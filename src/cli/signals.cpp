/*
 * Turns SIGTERM and SIGINT into cancellation of a child context. bind blocks the signals, opens a
 * signalfd for them and an eventfd for shutdown, and starts a thread that polls both descriptors.
 * Each signal read cancels the context. The destructor writes to the eventfd to end the thread,
 * then restores the old mask.
 */
#include "cli/signals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace nodra {

Result<std::unique_ptr<StopOnSignals>> StopOnSignals::bind(const Context& parent) {
  std::unique_ptr<StopOnSignals> s(new StopOnSignals());
  s->ctx_ = parent.withCancel();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // The signals must be blocked before signalfd can receive them; otherwise their default action
  // would end the process.
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, &s->oldMask_); rc != 0) {
    return fail(Error::sys("pthread_sigmask", rc));
  }
  s->signalFd_ = signalfd(-1, &set, SFD_CLOEXEC);
  s->wakeFd_ = eventfd(0, EFD_CLOEXEC);
  if (s->signalFd_ < 0 || s->wakeFd_ < 0) {
    int err = errno;
    pthread_sigmask(SIG_SETMASK, &s->oldMask_, nullptr);
    return fail(Error::sys("signalfd", err));
  }
  if (int rc = pthread_create(&s->thread_, nullptr, &StopOnSignals::wait, s.get()); rc != 0) {
    pthread_sigmask(SIG_SETMASK, &s->oldMask_, nullptr);
    return fail(Error::sys("pthread_create", rc));
  }
  return s;
}

void* StopOnSignals::wait(void* arg) {
  auto* self = static_cast<StopOnSignals*>(arg);
  pollfd fds[2] = {{self->signalFd_, POLLIN, 0}, {self->wakeFd_, POLLIN, 0}};
  while (true) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return nullptr;
    }
    // The wake descriptor is checked first, so shutdown wins even when a signal is pending.
    if (fds[1].revents != 0) return nullptr;
    if (fds[0].revents != 0) {
      signalfd_siginfo info;
      if (read(self->signalFd_, &info, sizeof info) == sizeof info) self->ctx_.cancel();
    }
  }
}

StopOnSignals::~StopOnSignals() {
  uint64_t one = 1;
  if (write(wakeFd_, &one, sizeof one) == sizeof one) pthread_join(thread_, nullptr);
  close(signalFd_);
  close(wakeFd_);
  pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
}

}  // namespace nodra
