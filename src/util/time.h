// Wall-clock times as the state files and messages write them: an instant with
// nanoseconds plus the UTC offset of the zone it was taken in. The zero value
// is 0001-01-01T00:00:00Z, the time of a field that was never set.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace nodra {

struct CivilTime {
  int64_t year;
  int month, day, hour, minute, second;
};

class Time {
 public:
  Time() = default;  // the zero time
  // The instant sec.nsec after the Unix epoch, shown at the given UTC offset.
  static Time fromUnix(int64_t sec, int32_t nsec = 0, int32_t offset = 0);
  static Time fromSystem(std::chrono::system_clock::time_point tp);
  // The system clock in the machine's local zone.
  static Time now();

  bool isZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t unixSeconds() const { return sec_; }
  int32_t nanos() const { return nsec_; }
  int32_t offset() const { return offset_; }

  Time utc() const { return fromUnix(sec_, nsec_, 0); }
  // The same instant in the machine's local zone (localtime_r).
  Time local() const;
  Time addNanos(int64_t ns) const;
  Time addSeconds(int64_t s) const { return fromUnix(sec_ + s, nsec_, offset_); }
  std::chrono::system_clock::time_point toSystem() const;
  // This instant minus other, in nanoseconds, saturated to the int64 range.
  int64_t nanosSince(const Time& other) const;

  // Year, month, ... as seen at this time's offset.
  CivilTime civil() const;

  // RFC 3339 with up to nine fraction digits, trailing zeros dropped, "Z" for
  // offset zero, otherwise "+hh:mm" or "-hh:mm".
  std::string rfc3339() const;
  // Reads what rfc3339() writes (any fraction length, "Z"/"z" or an offset).
  static Result<Time> parseRFC3339(std::string_view text);

  // Times compare as instants; the offset does not matter.
  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

}  // namespace nodra
