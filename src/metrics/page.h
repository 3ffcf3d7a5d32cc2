// The relay's metrics in Prometheus's text exposition format (version
// 0.0.4): what the counters say, with the readings only the service has at
// hand (sessions held, nodras joined, the certificate's end).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nodra::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Values read when a scraper asks. A reading that could not be taken is
// left out of the page rather than shown as zero.
struct Readings {
  uint64_t nodrasConnected = 0;
  std::optional<uint64_t> nodrasJoined;
  std::optional<int64_t> certificateExpiry;  // Unix seconds
};

std::string renderPage(const Readings& readings);

}  // namespace nodra::metrics
