/*
 * Serves the metrics page over plain HTTP from an Asio io_context that runs on a thread of its
 * own. Start adopts a descriptor that is already listening and spawns the accept coroutine. Each
 * accepted connection gets an answer coroutine, which reads the request head, picks a response,
 * writes it and closes. The destructor ends serving by posting work onto that thread and then
 * waits for the thread to finish.
 */
#include "metrics/endpoint.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <chrono>
#include <future>

#include "metrics/page.h"
#include "metrics/request.h"
#include "util/thread.h"

namespace nodra::metrics {

using asio::awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// as_tuple makes each awaited operation yield (error, result) instead of throwing, so every
// failure is handled where it happens.
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
// Scrapes served at once; more are closed unanswered.
constexpr int kMaxClients = 8;

// Content-Length is always the body's size, even when withBody is false. A HEAD reply therefore
// states the length a GET would receive.
std::string response(int status, std::string_view reason, std::string_view extraHeaders,
                     std::string_view contentType, std::string_view body, bool withBody) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n",
      status, reason, contentType, body.size(), extraHeaders);
  if (withBody) out += body;
  return out;
}

}  // namespace

struct Endpoint::Impl {
  // Concurrency hint 1: only the serving thread runs this context. clients needs no lock, because
  // it is only touched by handlers on that thread.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  PageFunc page;
  std::chrono::milliseconds requestTime;
  int clients = 0;
  std::promise<void> ended;

  awaitable<void> acceptLoop() {
    for (;;) {
      // Plain locals: g++ 12 mishandles structured bindings of co_await results.
      auto accepted = co_await acceptor.async_accept(nothrow);
      asio::error_code ec = std::get<0>(accepted);
      tcp::socket sock = std::move(std::get<1>(accepted));
      if (ec) {
        // The destructor closes the acceptor, which makes the pending accept fail, and that ends
        // the loop here.
        if (!acceptor.is_open()) co_return;
        // Out of descriptors, say: wait rather than spin.
        asio::steady_timer pause(ioc, 100ms);
        co_await pause.async_wait(nothrow);
        continue;
      }
      if (clients >= kMaxClients) continue;  // closed as it goes out of scope
      clients++;
      // The completion handler decrements clients however answer ends, including by an exception.
      asio::co_spawn(ioc, answer(std::make_shared<tcp::socket>(std::move(sock))),
                     [this](std::exception_ptr) { clients--; });
    }
  }

  awaitable<void> answer(std::shared_ptr<tcp::socket> sock) {
    // When the deadline fires it closes the socket, so any pending read or write fails and a slow
    // client holds a slot for at most requestTime. The handler captures the shared_ptr, which
    // keeps the socket alive until the timer fires or is cancelled.
    asio::steady_timer deadline(ioc, requestTime);
    deadline.async_wait([sock](const asio::error_code& ec) {
      asio::error_code ignored;
      if (!ec) sock->close(ignored);
    });
    std::string received;
    RequestHead head;
    char chunk[1024];
    // The whole accumulated buffer is re-parsed after each read. A read error or a closed peer
    // ends the coroutine without any reply.
    while (head.state == RequestHead::State::incomplete) {
      auto got = co_await sock->async_read_some(asio::buffer(chunk), nothrow);
      if (std::get<0>(got)) co_return;
      received.append(chunk, std::get<1>(got));
      head = readRequestHead(received);
    }
    std::string out;
    const bool isHead = head.method == "HEAD";
    // Checks run in a fixed order: a malformed head, then the method, then the target. So "POST
    // /x" gets 405, and "HEAD /x" gets a 404 with no body.
    if (head.state == RequestHead::State::bad) {
      out = response(400, "Bad Request", "", "text/plain; charset=utf-8", "bad request\n", true);
    } else if (head.method != "GET" && !isHead) {
      out = response(405, "Method Not Allowed", "Allow: GET, HEAD\r\n", "text/plain; charset=utf-8",
                     "only GET and HEAD\n", true);
    } else if (head.target != "/metrics") {
      out = response(404, "Not Found", "", "text/plain; charset=utf-8",
                     "the metrics are at /metrics\n", !isHead);
    } else {
      // page() runs only for a well-formed GET or HEAD of /metrics, and it runs on the serving
      // thread.
      out = response(200, "OK", "", kContentType, page(), !isHead);
    }
    co_await asio::async_write(*sock, asio::buffer(out), nothrow);
    asio::error_code ignored;
    sock->shutdown(tcp::socket::shutdown_send, ignored);
    // Once the timer is cancelled, its handler sees an error and leaves the socket alone; this
    // coroutine closes the socket itself.
    deadline.cancel();
    sock->close(ignored);
  }
};

Endpoint::Endpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Endpoint>> Endpoint::Start(int listenFd, PageFunc page,
                                                  std::chrono::milliseconds requestTime) {
  auto impl = std::make_unique<Impl>();
  impl->page = std::move(page);
  impl->requestTime = requestTime;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // The listener's address family decides whether the acceptor is assigned as IPv4 or IPv6. If
  // getsockname fails, the descriptor is closed here.
  if (::getsockname(listenFd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    int e = errno;
    ::close(listenFd);
    return fail(Error::sys("metrics listener", e));
  }
  asio::error_code ec;
  impl->acceptor.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listenFd, ec);
  if (ec) return fail(Error::sys("metrics listener", ec.value()));
  asio::co_spawn(impl->ioc, impl->acceptLoop(), asio::detached);
  // The raw pointer stays valid for the thread's whole run, because the destructor waits for ended
  // before impl_ is released.
  Impl* raw = impl.get();
  if (auto t = spawnThread([raw] {
        raw->ioc.run();
        raw->ended.set_value();
      });
      !t) {
    return fail(t.error());
  }
  return std::unique_ptr<Endpoint>(new Endpoint(std::move(impl)));
}

Endpoint::~Endpoint() {
  // Both the close and the stop run on the serving thread through post, so the acceptor is never
  // touched from two threads at once.
  asio::post(impl_->ioc, [i = impl_.get()] {
    asio::error_code ignored;
    i->acceptor.close(ignored);
    i->ioc.stop();
  });
  impl_->ended.get_future().wait();
}

}  // namespace nodra::metrics
