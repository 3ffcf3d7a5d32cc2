/*
 * spawnThread runs a function on a detached thread. The function moves to the heap and is owned
 * and deleted by threadMain after it runs, or freed here when pthread_create fails.
 */
#include "util/thread.h"

#include <pthread.h>

#include <memory>

namespace nodra {
namespace {

void* threadMain(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

Result<> spawnThread(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  pthread_t thread;
  int rc = pthread_create(&thread, nullptr, threadMain, heap);
  if (rc != 0) {
    delete heap;
    return fail(Error::sys("pthread_create", rc));
  }
  pthread_detach(thread);
  return {};
}

}  // namespace nodra
