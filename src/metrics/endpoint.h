// The metrics endpoint: plain HTTP on an address of the operator's choosing,
// answering GET /metrics with the page, on a thread of its own so that a
// scrape (which may read the state) never holds up the relay's loops.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "util/error.h"

namespace nodra::metrics {

class Endpoint {
 public:
  using PageFunc = std::function<std::string()>;

  // Serves on listenFd (bound and listening; taken over) until the
  // endpoint is destroyed. page makes the body of each scrape. A request
  // must have been read and answered within requestTime, or its connection
  // is closed: a scraper that trickles is cut off as one that sends nothing.
  static Result<std::unique_ptr<Endpoint>> Start(
      int listenFd, PageFunc page,
      std::chrono::milliseconds requestTime = std::chrono::seconds(10));
  ~Endpoint();  // stops serving and waits for the thread
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  struct Impl;

 private:
  explicit Endpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nodra::metrics
