// The wait until public resolvers serve a challenge's TXT record. Each lookup
// goes straight to one server address with c-ares, whatever the machine's
// own resolver configuration says; c-ares retries a truncated UDP answer over
// TCP by itself.
#include <ares.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dns/cloudflare.h"
#include "util/text.h"

namespace nodra {
namespace {

using namespace std::chrono_literals;

constexpr auto kWaitLimit = 180s;
constexpr auto kRoundPause = 5s;
// A lookup that hangs on one server must not eat the whole round.
constexpr int kQueryTimeoutMs = 2000;
constexpr int kQueryTries = 2;

struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> texts;
};

void onAnswer(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* lookup = static_cast<Lookup*>(arg);
  lookup->done = true;
  lookup->status = status;
  if (status != ARES_SUCCESS) return;
  struct ares_txt_ext* txt = nullptr;
  lookup->status = ares_parse_txt_reply_ext(abuf, alen, &txt);
  if (lookup->status != ARES_SUCCESS) return;
  // One record may be split into several character-strings; they make one text.
  for (auto* node = txt; node != nullptr; node = node->next) {
    std::string_view piece(reinterpret_cast<const char*>(node->txt), node->length);
    if (node->record_start || lookup->texts.empty()) {
      lookup->texts.emplace_back(piece);
    } else {
      lookup->texts.back().append(piece);
    }
  }
  ares_free_data(txt);
}

// The TXT texts that server serves for name. Fails when the lookup fails (no
// such name, a time-out, ctx ended).
Result<std::vector<std::string>> lookupTXT(const Context& ctx, const std::string& server,
                                           const std::string& name) {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });

  Lookup lookup;  // outlives the channel, whose destruction may still call back
  ares_options opts{};
  opts.flags = ARES_FLAG_NOSEARCH;
  opts.timeout = kQueryTimeoutMs;
  opts.tries = kQueryTries;
  ares_channel channel = nullptr;
  if (int rc =
          ares_init_options(&channel, &opts, ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
      rc != ARES_SUCCESS) {
    return fail(fmt::format("DNS lookup: {}", ares_strerror(rc)));
  }
  std::unique_ptr<std::remove_pointer_t<ares_channel>, decltype(&ares_destroy)> guard(channel,
                                                                                      ares_destroy);
  if (int rc = ares_set_servers_ports_csv(channel, server.c_str()); rc != ARES_SUCCESS) {
    return fail(fmt::format("DNS server {}: {}", server, ares_strerror(rc)));
  }

  ares_query(channel, name.c_str(), 1 /* IN */, 16 /* TXT */, onAnswer, &lookup);
  while (!lookup.done) {
    if (ctx.done()) {
      ares_cancel(channel);
      break;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; i++) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds.push_back({socks[i], events, 0});
    }
    // Wake at least every 100 ms to notice a cancelled context.
    timeval cap{0, 100000}, tv{};
    timeval* next = ares_timeout(channel, &cap, &tv);
    int ms = static_cast<int>(next->tv_sec * 1000 + next->tv_usec / 1000);
    int n = ::poll(fds.data(), fds.size(), ms);
    if (n <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs and retries
      continue;
    }
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      bool readable = (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      bool writable = (p.revents & POLLOUT) != 0;
      ares_process_fd(channel, readable ? p.fd : ARES_SOCKET_BAD,
                      writable ? p.fd : ARES_SOCKET_BAD);
    }
  }
  if (!lookup.done || lookup.status != ARES_SUCCESS) {
    if (auto e = ctx.err()) return fail(*e);
    return fail(fmt::format("TXT {} at {}: {}", name, server, ares_strerror(lookup.status)));
  }
  return std::move(lookup.texts);
}

bool validServer(const std::string& entry) {
  std::string host, port;
  if (entry.starts_with('[')) {
    size_t close = entry.find("]:");
    if (close == std::string::npos) return false;
    host = entry.substr(1, close - 1);
    port = entry.substr(close + 2);
  } else {
    size_t colon = entry.rfind(':');
    if (colon == std::string::npos) return false;
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
  unsigned char buf[16];
  bool ip = inet_pton(entry.starts_with('[') ? AF_INET6 : AF_INET, host.c_str(), buf) == 1;
  if (!ip || port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  int p = std::stoi(port);
  return p > 0 && p < 65536;
}

// The servers to ask, in order: NODRA_RESOLVERS when it is set (tests and
// private networks), else Cloudflare's and then Google's public resolver.
Result<std::vector<std::string>> resolvers() {
  const char* env = std::getenv("NODRA_RESOLVERS");
  if (env == nullptr || trimSpace(env).empty()) {
    return std::vector<std::string>{"1.1.1.1:53", "8.8.8.8:53"};
  }
  std::vector<std::string> servers;
  std::string_view rest = env;
  while (true) {
    size_t comma = rest.find(',');
    std::string entry(trimSpace(rest.substr(0, comma)));
    if (!validServer(entry)) {
      return fail(fmt::format(
          "NODRA_RESOLVERS: \"{}\" is not an address and port, like 127.0.0.1:8053", entry));
    }
    servers.push_back(entry);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (servers.size() == 1) servers.push_back(servers.front());
  return servers;
}

}  // namespace

Result<> resolversAnswer(const Context& ctx, const std::string& name, const std::string& value) {
  auto servers = resolvers();
  if (!servers) return fail(servers.error());
  Context wait = ctx.withTimeout(kWaitLimit);
  while (true) {
    // A later server is asked only once every earlier one has the value.
    bool everywhere = true;
    for (const std::string& server : *servers) {
      auto texts = lookupTXT(wait, server, name);
      if (!texts || std::find(texts->begin(), texts->end(), value) == texts->end()) {
        everywhere = false;
        break;
      }
    }
    if (everywhere) return {};
    if (!wait.sleep(kRoundPause)) {
      return fail(
          "the record did not show in Cloudflare's and Google's resolvers in three minutes");
    }
  }
}

}  // namespace nodra
