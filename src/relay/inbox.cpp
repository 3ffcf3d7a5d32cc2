/*
 * Keeps received bytes in buf_[pos_, end_) within no storage, a private new[] block, or a large
 * block from a mutex-guarded free list. A writer gets space from room(), which may compact or move
 * the bytes through moveTo, then calls commit(); consume() drains the front. rest() and clear()
 * return storage to the pool or delete[] it, as pooled_ says.
 */
#include "relay/inbox.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace nodra::relay {
namespace {

// Free buffers kept for reuse; beyond this many they go back to the system.
constexpr size_t kKeepFree = 64;
std::mutex poolMu;
std::vector<char*>& freeList() {
  // Allocated and never deleted, so the list outlives static destruction and a late give() or
  // take() still finds it.
  static auto* list = new std::vector<char*>();
  return *list;
}

// The smallest allocation of a connection that is not carrying bulk data:
// a nodra's handshake flight or a few lines fit.
constexpr size_t kSmall = 4096;

}  // namespace

char* Buffers::take() {
  {
    std::lock_guard lock(poolMu);
    auto& list = freeList();
    if (!list.empty()) {
      char* p = list.back();
      list.pop_back();
      return p;
    }
  }
  return new char[kSize];
}

void Buffers::give(char* p) {
  if (p == nullptr) return;
  {
    std::lock_guard lock(poolMu);
    auto& list = freeList();
    if (list.size() < kKeepFree) {
      list.push_back(p);
      return;
    }
  }
  delete[] p;
}

Inbox::~Inbox() { clear(); }

void Inbox::consume(size_t n) {
  pos_ += std::min(n, size());
  // Back to 0 when drained, so the next room() sees the whole capacity free without moving
  // anything.
  if (pos_ == end_) pos_ = end_ = 0;
}

void Inbox::append(std::string_view bytes) {
  auto r = room(bytes.size(), false);
  std::memcpy(r.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

size_t Inbox::missing() const {
  if (!headerThere()) return kRecordHeader - size();
  size_t whole = kRecordHeader + std::min(headBodyLength(), kMaxRecordBody);
  // With a 100-byte body and 50 bytes held, whole is 105 and 55 are missing; once whole is held, 1
  // is returned so the answer stays at least 1.
  return whole > size() ? whole - size() : 1;
}

void Inbox::moveTo(char* to, size_t cap, bool pooled) {
  size_t n = size();
  // memmove, since compacting passes to == buf_ and the two ranges overlap.
  if (n > 0) std::memmove(to, buf_ + pos_, n);
  if (to != buf_) {
    if (pooled_) {
      Buffers::give(buf_);
    } else {
      delete[] buf_;
    }
  }
  buf_ = to;
  cap_ = cap;
  pooled_ = pooled;
  pos_ = 0;
  end_ = n;
}

std::span<char> Inbox::room(size_t want, bool large) {
  want = std::max<size_t>(want, 1);
  if (large && !pooled_) {
    moveTo(Buffers::take(), Buffers::kSize, true);
  } else if (cap_ - end_ < want) {
    // Example: cap 4096, pos 4000, end 4090, want 100 gives 6 bytes free at the end but 4006 after
    // compacting.
    if (cap_ - size() >= want) {
      moveTo(buf_, cap_, pooled_);  // room enough once what was consumed is gone
    } else {
      size_t cap = std::max(kSmall, size() + want);
      moveTo(new char[cap], cap, false);
    }
  }
  return {buf_ + end_, cap_ - end_};
}

void Inbox::rest() {
  if (empty()) return clear();
  size_t n = size();
  if (n > kMaxRecord || (!pooled_ && cap_ <= kSmall)) return;
  moveTo(new char[n], n, false);
}

void Inbox::clear() {
  if (pooled_) {
    Buffers::give(buf_);
  } else {
    delete[] buf_;
  }
  buf_ = nullptr;
  cap_ = pos_ = end_ = 0;
  pooled_ = false;
}

}  // namespace nodra::relay
