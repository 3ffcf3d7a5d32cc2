// A scripted ACME CA on a loopback port, for the cases a real CA does not
// produce on demand (orders that never finish, bad nonces twice in a row,
// answers that are not JSON). It decodes what the client signed and keeps a
// record of every request; what it answers is up to each test.
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acme/jose.h"
#include "util/json.h"

namespace nodra::acme::test {

struct Seen {
  std::string method, path;
  std::string protectedHeader;  // decoded
  std::string payload;          // as sent (base64url)
  std::string signature;        // as sent
  std::string body;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  bool nonce = true;  // send a Replay-Nonce
};

inline Reply reply(int status, std::string body,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

class FakeCA {
 public:
  using Script = std::function<Reply(const Seen&)>;

  FakeCA() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    on("/dir", [this](const Seen&) {
      Json d;
      d["newNonce"] = url("/nonce");
      d["newAccount"] = url("/account");
      d["newOrder"] = url("/order");
      d["keyChange"] = url("/unused");
      return reply(200, writeJSON(d));
    });
    on("/nonce", [](const Seen&) { return Reply{}; });
    on("/account", [this](const Seen&) {
      return reply(201, "{}", {{"Location", url("/acct/1")}});
    });
    server_.Get(".*", [this](const httplib::Request& q, httplib::Response& s) { serve(q, s); });
    server_.Post(".*", [this](const httplib::Request& q, httplib::Response& s) { serve(q, s); });
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeCA() {
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void on(const std::string& path, Script script) {
    std::lock_guard lock(mu_);
    scripts_[path] = std::move(script);
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int count(const std::string& method, const std::string& path) const {
    int n = 0;
    for (const Seen& s : seen()) n += s.method == method && s.path == path;
    return n;
  }

 private:
  void serve(const httplib::Request& q, httplib::Response& s) {
    Seen seen{q.method, q.path, "", "", "", q.body};
    if (q.method == "POST") {
      auto jws = parseJSON(q.body);
      if (jws && jws->is_object()) {
        seen.protectedHeader = base64urlDecode(jws->value("protected", "")).value_or("?");
        seen.payload = jws->value("payload", "?");
        seen.signature = jws->value("signature", "?");
      }
    }
    Script script;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(seen);
      auto it = scripts_.find(q.path);
      if (it != scripts_.end()) script = it->second;
    }
    Reply r = script ? script(seen) : reply(404, "no such thing");
    s.status = r.status;
    for (const auto& [k, v] : r.headers) s.set_header(k, v);
    if (r.nonce) s.set_header("Replay-Nonce", "nonce-" + std::to_string(++nonces_));
    if (q.method != "HEAD") s.set_content(r.body, r.contentType.c_str());
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Script> scripts_;
  std::vector<Seen> seen_;
  std::atomic<int> nonces_{0};
};

// The token of the one dns-01 challenge an OrderScript offers.
inline constexpr const char* kChallengeToken = "tok-123";

// An order of one authorization on the fake CA. The status functions get the
// number of the request (1 for the first) and say what the CA answers.
struct OrderScript {
  std::string identifier = "relay.example.test";
  std::function<std::string(int)> authz = [](int) { return "pending"; };
  std::string authzError;  // the dns-01 challenge's problem, as JSON, once invalid
  Json challenges;         // replaces the default list when set
  std::string afterFinalize = "valid";
  std::function<std::string(int)> order = [](int) { return "valid"; };
  std::string orderError;
  std::string certificate = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

  void install(FakeCA& ca) {
    auto orderJSON = [&ca, this](const std::string& status) {
      Json o;
      o["status"] = status;
      o["authorizations"] = {ca.url("/authz/1")};
      o["finalize"] = ca.url("/finalize");
      if (status == "valid") o["certificate"] = ca.url("/cert");
      if (!orderError.empty()) o["error"] = Json::parse(orderError);
      return writeJSON(o);
    };
    ca.on("/order", [&ca, orderJSON](const Seen&) {
      return reply(201, orderJSON("pending"), {{"Location", ca.url("/order/1")}});
    });
    auto authzCalls = std::make_shared<std::atomic<int>>(0);
    ca.on("/authz/1", [&ca, this, authzCalls](const Seen&) {
      std::string status = authz(++*authzCalls);
      Json a;
      a["status"] = status;
      a["identifier"] = {{"type", "dns"}, {"value", identifier}};
      Json dns = {{"type", "dns-01"}, {"url", ca.url("/chal/1")}, {"token", kChallengeToken}};
      if (status == "invalid" && !authzError.empty()) dns["error"] = Json::parse(authzError);
      a["challenges"] = challenges.is_null()
                            ? Json{{{"type", "http-01"}, {"url", ca.url("/chal/0")}}, dns}
                            : challenges;
      return reply(200, writeJSON(a));
    });
    ca.on("/chal/1", [](const Seen&) { return reply(200, R"({"status":"processing"})"); });
    ca.on("/finalize",
          [orderJSON, this](const Seen&) { return reply(200, orderJSON(afterFinalize)); });
    auto orderCalls = std::make_shared<std::atomic<int>>(0);
    ca.on("/order/1", [orderJSON, this, orderCalls](const Seen&) {
      return reply(200, orderJSON(order(++*orderCalls)));
    });
    ca.on("/cert", [this](const Seen&) {
      Reply r = reply(200, certificate);
      r.contentType = "application/pem-certificate-chain";
      return r;
    });
  }
};

}  // namespace nodra::acme::test
