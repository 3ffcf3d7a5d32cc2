// The metrics: counting across threads, the page, and the endpoint as a
// scraper (or someone who is not one) meets it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "metrics/endpoint.h"
#include "metrics/page.h"
#include "metrics/request.h"
#include "support.h"
#include "util/counters.h"

namespace nodra::metrics {
namespace {

using namespace std::chrono_literals;
using counters::Counter;
using State = RequestHead::State;

TEST(RequestHead, ReadsWhatAScraperSends) {
  struct Case {
    std::string received;
    State state;
    std::string method, target;
  };
  // This line has no newline and is longer than kMaxHead, so it is bad even though it never ended.
  const std::string longLine = "GET /" + std::string(kMaxHead, 'a');
  // A request is incomplete until a blank line ends the head, and bad as soon as a rule is broken.
  // A bare "\n" also ends a line, the query is cut from the target, and a body after the head is
  // ignored. The target must start with '/', so "?metrics" and an absolute URL are refused.
  const Case cases[] = {
      {"", State::incomplete, "", ""},
      {"GET /metr", State::incomplete, "", ""},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n", State::incomplete, "", ""},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", State::complete, "GET", "/metrics"},
      {"HEAD /metrics?name[]=x HTTP/1.0\n\n", State::complete, "HEAD", "/metrics"},
      {"POST / HTTP/1.1\r\n\r\nbody", State::complete, "POST", "/"},
      // The request line is judged as soon as it has ended.
      {"GET  /metrics HTTP/1.1\r\n", State::bad, "", ""},
      {"GET /metrics\r\n", State::bad, "", ""},
      {"GET /metrics HTTP/2\r\n\r\n", State::bad, "", ""},
      {"G(T /metrics HTTP/1.1\r\n\r\n", State::bad, "", ""},
      {"GET /me\x01trics HTTP/1.1\r\n\r\n", State::bad, "", ""},
      {"\r\n\r\n", State::bad, "", ""},
      {"GET ?metrics HTTP/1.1\r\n\r\n", State::bad, "", ""},
      {"GET http://relay/metrics HTTP/1.1\r\n\r\n", State::bad, "", ""},
      // A head that never ends within the limit, in one line or many.
      {longLine, State::bad, "", ""},
      {"GET / HTTP/1.1\r\n" + std::string(kMaxHead, 'h'), State::bad, "", ""},
  };
  for (const auto& c : cases) {
    RequestHead h = readRequestHead(c.received);
    EXPECT_EQ(h.state, c.state) << c.received.substr(0, 60);
    EXPECT_EQ(h.method, c.method) << c.received.substr(0, 60);
    EXPECT_EQ(h.target, c.target) << c.received.substr(0, 60);
  }
}

// The counter belongs to the whole process, so only the increase is checked: 4 threads × 1000 + 7
// = 4007. The threads have all ended before the total is read.
TEST(Counters, EveryThreadsCountsAreSummedAlsoAfterItEnded) {
  const uint64_t before = counters::total(Counter::AcceptBackoffs);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; i++) counters::add(Counter::AcceptBackoffs);
    });
  }
  for (auto& t : threads) t.join();
  counters::add(Counter::AcceptBackoffs, 7);
  EXPECT_EQ(counters::total(Counter::AcceptBackoffs), before + 4007);
}

// The value of the sample (name with its labels) on page, or -1.
double sample(const std::string& page, const std::string& name) {
  // The name must follow a newline and be followed by a space, so a name that is a prefix of a
  // longer one does not match. The "+ 2" skips that newline and the space.
  size_t at = page.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stod(page.substr(at + name.size() + 2));
}

TEST(Page, ShowsTheCountersAndLeavesOutWhatCouldNotBeRead) {
  // An empty status leaves out the joined and expiry gauges, yet the connected gauge still appears
  // as 0. Counters are compared before and after because other tests add to them too.
  const std::string before = renderPage({});
  counters::add(Counter::BytesToNodra, 1000);
  counters::add(Counter::RefusedPerMinute, 2);
  const std::string after =
      renderPage({.nodrasConnected = 3, .nodrasJoined = 5, .certificateExpiry = 1800000000});

  EXPECT_EQ(sample(after, "nodra_relay_bytes_total{direction=\"to_nodra\"}"),
            sample(before, "nodra_relay_bytes_total{direction=\"to_nodra\"}") + 1000);
  EXPECT_EQ(sample(after, "nodra_relay_outside_refused_total{reason=\"per_minute_limit\"}"),
            sample(before, "nodra_relay_outside_refused_total{reason=\"per_minute_limit\"}") + 2);
  EXPECT_EQ(sample(after, "nodra_relay_nodras_connected"), 3);
  EXPECT_EQ(sample(after, "nodra_relay_nodras_joined"), 5);
  EXPECT_EQ(sample(after, "nodra_relay_certificate_expiry_timestamp_seconds"), 1800000000);
  EXPECT_NE(after.find("# TYPE nodra_relay_nodras_joined gauge\n"), std::string::npos);

  EXPECT_EQ(before.find("nodra_relay_nodras_joined"), std::string::npos);
  EXPECT_EQ(before.find("nodra_relay_certificate_expiry"), std::string::npos);
  EXPECT_EQ(sample(before, "nodra_relay_nodras_connected"), 0);
}

// A raw client of the endpoint: sends request and reads until the endpoint
// closes (or 5 s pass).
std::string exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return "no connection";
  }
  // An empty request sends nothing, which is how the silent clients below behave.
  if (!request.empty()) (void)!::write(fd, request.data(), request.size());
  std::string got;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  // Reading ends when the endpoint closes (read returns 0), on an error, or after 5 s with no
  // data.
  while (::poll(&p, 1, 5000) == 1) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// Listens on a loopback port chosen by listenLocal and serves a fixed one-line page. requestTime
// is how long a client may take to send its request. If Start fails, endpoint stays null and each
// test asserts on that.
struct Served {
  int port = 0;
  std::unique_ptr<Endpoint> endpoint;
  explicit Served(std::chrono::milliseconds requestTime = 10s) {
    int fd = test::listenLocal(&port);
    auto e = Endpoint::Start(
        fd, [] { return std::string("nodra_relay_nodras_connected 1\n"); }, requestTime);
    if (e) endpoint = std::move(*e);
  }
};

TEST(Endpoint, AnswersTheScrapeAndNothingElse) {
  Served served;
  ASSERT_TRUE(served.endpoint);
  struct Case {
    std::string request, statusLine, body;
  };
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK",
       "nodra_relay_nodras_connected 1\n"},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", ""},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "the metrics are at /metrics\n"},
      {"DELETE /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
       "only GET and HEAD\n"},
      {"GET /metrics SMTP\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad request\n"},
      {std::string(kMaxHead, 'x'), "HTTP/1.1 400 Bad Request", "bad request\n"},
  };
  for (const auto& c : cases) {
    std::string got = exchange(served.port, c.request);
    // Every answer is a status line, headers that include Content-Length, a blank line and the
    // body. HEAD gets the headers with no body.
    EXPECT_TRUE(got.starts_with(c.statusLine + "\r\n")) << got;
    size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got;
    EXPECT_EQ(got.substr(end + 4), c.body);
    EXPECT_NE(got.find("Content-Length: "), std::string::npos);
  }
  std::string scrape = exchange(served.port, "GET /metrics HTTP/1.0\r\n\r\n");
  EXPECT_NE(scrape.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos)
      << scrape;
  // The page "nodra_relay_nodras_connected 1\n" is 28 + 2 + 1 = 31 bytes.
  EXPECT_NE(scrape.find("\r\nContent-Length: 31\r\n"), std::string::npos) << scrape;
}

// Clients that connect and send nothing hold every place only until their
// time is up; meanwhile more are turned away at once, and then a scrape is
// served again.
TEST(Endpoint, SilentClientsAreCutOffAndBounded) {
  // Each client gets 300 ms to send its request. The 8 silent clients each get "", a close with no
  // answer.
  Served served(300ms);
  ASSERT_TRUE(served.endpoint);
  std::vector<std::thread> silent;
  for (int i = 0; i < 8; i++) {
    silent.emplace_back([&] { EXPECT_EQ(exchange(served.port, ""), ""); });
  }
  // After 100 ms the silent clients hold every place, so a scrape is closed at once: "" within 200
  // ms, well before the 300 ms cutoff.
  std::this_thread::sleep_for(100ms);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange(served.port, "GET /metrics HTTP/1.1\r\n\r\n"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms);
  // Once the silent clients have been cut off, their places are free and a scrape is answered
  // again.
  for (auto& t : silent) t.join();
  EXPECT_TRUE(
      exchange(served.port, "GET /metrics HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
}

}  // namespace
}  // namespace nodra::metrics
