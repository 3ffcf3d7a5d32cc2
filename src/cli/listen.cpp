/*
 * Opens one listening, non-blocking TCP socket for an address string. listenTCP splits host and
 * port, resolves them with getaddrinfo (numeric ports only) and passes the first result to
 * bindAndListen. bindAndListen creates, binds and listens, and closes the socket on any failure.
 * An empty host first tries a dual-stack IPv6 wildcard socket.
 */
#include "cli/listen.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nodra {
namespace {

Result<int> bindAndListen(const std::string& address, const sockaddr* sa, socklen_t len,
                          bool dualStack) {
  auto err = [&](const char* step, int e) {
    return fail(Error::sys(fmt::format("listen tcp {}: {}", address, step), e));
  };
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return err("socket", errno);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (dualStack) {
    int zero = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, sa, len) != 0) {
    // errno is saved before close, which may overwrite it.
    int e = errno;
    ::close(fd);
    return err("bind", e);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return err("listen", e);
  }
  return fd;
}

}  // namespace

Result<int> listenTCP(const std::string& address) {
  // The split is at the last colon, so "[::1]:8080" gives host "[::1]" and port "8080", and colons
  // inside an IPv6 host stay in the host.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return fail(fmt::format("listen tcp {}: missing port in address", address));
  }
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) {
    // Every address: one IPv6 socket that takes IPv4 too, or IPv4 alone on a
    // machine without IPv6.
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (getaddrinfo(nullptr, port.c_str(), &hints, &res) == 0) {
      auto fd = bindAndListen(address, res->ai_addr, res->ai_addrlen, true);
      freeaddrinfo(res);
      // Success, or any error other than an unsupported address family, ends here. That error, or
      // a getaddrinfo failure, falls through to the AF_UNSPEC lookup below.
      if (fd || !fd.error().is(std::errc::address_family_not_supported)) return fd;
    }
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // Only the first resolved address is bound.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return fail(fmt::format("listen tcp {}: {}", address, gai_strerror(rc)));
  auto fd = bindAndListen(address, res->ai_addr, res->ai_addrlen, false);
  freeaddrinfo(res);
  return fd;
}

}  // namespace nodra
