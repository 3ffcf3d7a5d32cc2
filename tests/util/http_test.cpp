/*
 * Tests httpDo against an httplib server on a loopback port the system picks, with fixed routes
 * for status and headers, an echo, the user agent, a large body and a slow answer; statusText is
 * tested without a server.
 */
#include "util/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace nodra {
namespace {

using namespace std::chrono_literals;

class HttpTest : public ::testing::Test {
 protected:
  // Routes are registered before binding; SetUp waits for is_running so that every test starts
  // with the server listening.
  void SetUp() override {
    server_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.status = 201;
      res.set_header("Replay-Nonce", "abc");
      res.set_content("hello body", "text/plain");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
    });
    server_.Get("/agent", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("User-Agent"), "text/plain");
    });
    server_.Delete("/gone", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("{}", "application/json");
    });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      // 3 << 20 is 3 MiB, three times the 1 << 20 cap used in BodyCapKeepsTheFirstBytes.
      res.set_content(std::string(3 << 20, 'x'), "text/plain");
    });
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      // Three seconds outlasts every 200 ms timeout and the 100 ms cancellation in
      // TimeOutsAndCancellationEndTheRequest.
      std::this_thread::sleep_for(3s);
      res.set_content("late", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop makes listen_after_bind return; joining before stop would block forever.
  void TearDown() override {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(HttpTest, StatusHeadersAndBody) {
  auto r = httpDo(Context(), {.url = url("/hello")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->reason, "Created");
  // The header was sent as Replay-Nonce, so lookup ignores case.
  EXPECT_EQ(r->header("replay-nonce"), "abc");
  EXPECT_EQ(r->body, "hello body");

  // The echo joins Content-Type and body with "|", so one comparison shows both reached the
  // server.
  auto post = httpDo(Context(), {.method = "POST",
                                 .url = url("/echo"),
                                 .headers = {{"Content-Type", "application/jose+json"}},
                                 .body = "{\"a\":1}"});
  ASSERT_TRUE(post);
  EXPECT_EQ(post->body, "application/jose+json|{\"a\":1}");

  // A 404 is still a successful result; only failures to get an answer become errors.
  auto del = httpDo(Context(), {.method = "DELETE", .url = url("/gone")});
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 404);
}

// The default User-Agent names the relay and libcurl and equals httpUserAgent(); a caller's own
// header replaces it.
TEST_F(HttpTest, EveryRequestSaysWhatItIs) {
  auto r = httpDo(Context(), {.url = url("/agent")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->body.starts_with("nodra-relay/1.179.0 libcurl/")) << r->body;
  EXPECT_EQ(r->body, httpUserAgent());

  auto own = httpDo(Context(), {.url = url("/agent"), .headers = {{"User-Agent", "probe/2"}}});
  ASSERT_TRUE(own);
  EXPECT_EQ(own->body, "probe/2");
}

// HTTP/2 answers bring no reason phrase; the status text still reads as usual.
TEST(Http, StatusTextFillsInTheReasonPhrase) {
  // An empty reason is filled with the standard phrase; 599 has none, so only the number shows,
  // and a given reason is kept.
  struct Case {
    int status;
    std::string reason;
    std::string want;
  } cases[] = {
      {404, "", "404 Not Found"},
      {301, "", "301 Moved Permanently"},
      {308, "", "308 Permanent Redirect"},
      {413, "", "413 Content Too Large"},
      {422, "", "422 Unprocessable Content"},
      {501, "", "501 Not Implemented"},
      {599, "", "599"},
      {404, "Nope", "404 Nope"},
  };
  for (const Case& c : cases) {
    HttpResponse r;
    r.status = c.status;
    r.reason = c.reason;
    EXPECT_EQ(r.statusText(), c.want);
  }
}

// The body is cut to exactly 1 MiB and the request still succeeds with status 200.
TEST_F(HttpTest, BodyCapKeepsTheFirstBytes) {
  auto r = httpDo(Context(), {.url = url("/big"), .maxBody = 1 << 20});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), size_t{1} << 20);
}

// Three ways to end the slow request: a per-request timeout (message starts with method and URL),
// a context deadline, and a cancellation from another thread.
TEST_F(HttpTest, TimeOutsAndCancellationEndTheRequest) {
  auto timedOut = httpDo(Context(), {.url = url("/slow"), .timeout = 200ms});
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().message().starts_with("GET " + url("/slow") + ": "));

  auto deadline = httpDo(Context().withTimeout(200ms), {.url = url("/slow")});
  ASSERT_FALSE(deadline);
  EXPECT_TRUE(Context::isDeadline(deadline.error())) << deadline.error().message();

  Context ctx = Context().withCancel();
  std::thread canceler([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto canceled = httpDo(ctx, {.url = url("/slow")});
  canceler.join();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(Context::isCanceled(canceled.error())) << canceled.error().message();
}

TEST(Http, NoServerIsATransportError) {
  // Nothing listens on loopback port 1 here, so the connection fails and the error starts with the
  // method and URL.
  auto r = httpDo(Context(), {.url = "http://127.0.0.1:1/x"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("GET http://127.0.0.1:1/x: ")) << r.error().message();
}

}  // namespace
}  // namespace nodra
