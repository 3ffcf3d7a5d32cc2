// The whole relay, as an administrator runs it: the real nodra-relay binary
// serving on loopback, with Pebble as its CA, challtestsrv as the DNS server,
// the fake DNS API, nodra-peer as a nodra behind it, and curl as an outside
// client that reaches the nodra's own HTTPS site by its name.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <thread>

#include "fake_cloudflare.h"
#include "pebble.h"
#include "support.h"

namespace nodra {
namespace {

using test::Background;
using test::eventually;

constexpr const char* kRelay = "relay.home.test";
constexpr const char* kNodra = "web.home.test";

// Runs a shell command in dir; fails the test when it fails.
std::string sh(const std::string& dir, const std::string& cmd) {
  auto r = test::runProgram("/bin/sh", {"-c", "cd " + dir + " && " + cmd});
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.err;
  return r.out;
}

// A certificate for the nodra's own site, from a CA of the test's own: the
// outside client trusts that CA and nothing the relay has.
void makeSiteCertificate(const std::string& dir) {
  sh(dir,
     "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
     "-subj '/CN=site test CA' -keyout site-ca.key -out site-ca.pem 2>/dev/null && "
     "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=web.home.test "
     "-keyout site.key -out site.csr 2>/dev/null && "
     "printf 'subjectAltName=DNS:web.home.test\\n' > site.ext && "
     "openssl x509 -req -in site.csr -CA site-ca.pem -CAkey site-ca.key -CAcreateserial -days 2 "
     "-extfile site.ext -out site.pem 2>/dev/null");
}

// Whether a new relay could listen on port, as the relay binds: with
// SO_REUSEADDR, so connections of the old one that linger in TIME_WAIT do
// not count, while a socket still listening does.
bool portIsFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// The metrics page, as a scraper gets it.
std::string scrape(int port) {
  auto r = test::runProgram(
      "/usr/bin/curl",
      {"-sS", "--max-time", "10", "http://127.0.0.1:" + std::to_string(port) + "/metrics"});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// A sample's value (its name with any labels, as the page writes it), or -1.
double sampleOf(const std::string& page, const std::string& name) {
  size_t at = page.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stod(page.substr(at + name.size() + 2));
}

// What promtool, Prometheus's own checker, says of the page: "" when it
// finds nothing wrong.
std::string promtoolProblems(const test::TempDir& dir, const std::string& page) {
  const char* installed = "/usr/local/lib/nodra-relay-tests/promtool";
  if (::access(installed, X_OK) != 0) return "promtool is missing; scripts/setup installs it";
  test::writeFile(dir.file("metrics.txt"), page);
  auto r = test::runProgram("/bin/sh", {"-c", std::string(installed) + " check metrics < " +
                                                  dir.file("metrics.txt") + " 2>&1"});
  return r.status == 0 ? "" : r.out + " (exit " + std::to_string(r.status) + ")";
}

TEST(EndToEnd, ServeRelaysAnOutsideClientToItsNodra) {
  // No badNonce on purpose: the service must log no WARNING, and the retry
  // is tested against a scripted CA.
  auto pebble = test::Pebble::start({.nonceReject = 0});
  ASSERT_TRUE(pebble) << pebble.error().message();
  test::FakeCloudflare cloudflare;
  cloudflare.addZone("home.test");
  cloudflare.addToken("e2e-token", {"home.test"});
  cloudflare.mirrorTXT((*pebble)->challtestsrvURL());

  test::TempDir dir;
  test::writeFile(dir.file("cloudflare.token"), "e2e-token\n");
  const auto ports = test::freeTcpPorts(2);
  const int port = ports[0], metricsPort = ports[1];
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  const std::string conf = test::writeConfig(
      dir, {"name = " + std::string(kRelay), "address = 127.0.0.1", "address6 = ::1",
            "cloudflare_token_file = " + dir.file("cloudflare.token"),
            "state_dir = " + dir.file("state"), "listen = " + listen,
            "acme_directory = " + (*pebble)->directoryURL(), "cloudflare_api = " + cloudflare.api(),
            "metrics = 127.0.0.1:" + std::to_string(metricsPort)});
  const std::map<std::string, std::string> env = {{"NODRA_RESOLVERS", (*pebble)->dnsAddress()},
                                                  {"SSL_CERT_FILE", (*pebble)->caFile()}};

  // serve, started with no certificate, gets one, points its own name,
  // confines itself and says it is up.
  Background serve(test::relayBinary(), {"-f", conf, "serve"}, env);
  ASSERT_TRUE(serve.waitFor("nodra-relay 1.179.0: relay.home.test, on " + listen + "\n", 180))
      << serve.output() << (*pebble)->logs();
  const std::string log = serve.output();
  size_t certLine = log.find("certificate for relay.home.test, until ");
  size_t sandboxLine = log.find("sandbox: landlock abi ");
  size_t startLine = log.find("nodra-relay 1.179.0: ");
  EXPECT_NE(certLine, std::string::npos) << log;
  EXPECT_NE(sandboxLine, std::string::npos) << log;
  EXPECT_LT(certLine, sandboxLine);
  EXPECT_LT(sandboxLine, startLine);
  EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
  ASSERT_EQ(cloudflare.records("A", kRelay).size(), 1u);
  EXPECT_EQ(cloudflare.records("A", kRelay)[0].content, "127.0.0.1");
  ASSERT_EQ(cloudflare.records("AAAA", kRelay).size(), 1u);
  EXPECT_EQ(cloudflare.records("AAAA", kRelay)[0].content, "::1");

  // The metrics, served from inside the sandbox: the certificate came from
  // the CA and the records from the DNS API, and nothing is connected yet.
  std::string page = scrape(metricsPort);
  EXPECT_EQ(promtoolProblems(dir, page), "") << page;
  EXPECT_GT(sampleOf(page, "nodra_relay_acme_requests_total{outcome=\"ok\"}"), 0) << page;
  EXPECT_GT(sampleOf(page, "nodra_relay_dns_api_requests_total{outcome=\"ok\"}"), 0) << page;
  EXPECT_GT(sampleOf(page, "nodra_relay_certificate_expiry_timestamp_seconds"),
            static_cast<double>(std::time(nullptr)))
      << page;
  EXPECT_EQ(sampleOf(page, "nodra_relay_nodras_joined"), 0) << page;
  EXPECT_EQ(sampleOf(page, "nodra_relay_nodras_connected"), 0) << page;
  EXPECT_EQ(sampleOf(page, "nodra_relay_store_transactions_failed_total"), 0) << page;

  // The nodra joins with a join code from the administrator's command.
  auto code = test::runRelay({"-f", conf, "code"});
  ASSERT_EQ(code.status, 0) << code.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(code.out, m, std::regex(R"(relay\.home\.test/([0-9A-Z-]{19}))")))
      << code.out;
  auto root = (*pebble)->issuingRoot();
  ASSERT_TRUE(root);
  test::writeFile(dir.file("relay-root.pem"), *root);
  const std::vector<std::string> peer = {
      "--dir", dir.file("nodra"),         "--relay", listen, "--relay-name", kRelay,
      "--ca",  dir.file("relay-root.pem")};
  ::mkdir(dir.file("nodra").c_str(), 0700);
  auto args = peer;
  args.insert(args.end(), {"join", m[1].str(), kNodra});
  auto joined = test::runProgram(NODRA_PEER_BINARY, args);
  ASSERT_EQ(joined.status, 0) << joined.out << joined.err << serve.output();

  // The nodra's own HTTPS site, which only the nodra can reach.
  makeSiteCertificate(dir.path());
  const int sitePort = test::freePort();
  Background site("/usr/bin/openssl",
                  {"s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(sitePort),
                   "-cert", dir.file("site.pem"), "-key", dir.file("site.key"), "-www"});
  args = peer;
  args.insert(args.end(), {"run", kNodra, "127.0.0.1:" + std::to_string(sitePort), "--outside"});
  Background nodra(NODRA_PEER_BINARY, args);
  ASSERT_TRUE(serve.waitFor("web.home.test connected (from outside: true)", 60))
      << serve.output() << nodra.output();
  ASSERT_TRUE(eventually([&] { return cloudflare.records("A", kNodra).size() == 1; }, 30))
      << serve.output();

  // An outside client reaches the site through the relay by the nodra's name,
  // verifying the site's own certificate end to end.
  auto curl = test::runProgram(
      "/usr/bin/curl",
      {"-sS", "--max-time", "30", "--cacert", dir.file("site-ca.pem"), "--connect-to",
       std::string(kNodra) + ":443:127.0.0.1:" + std::to_string(port),
       std::string("https://") + kNodra + "/"});
  EXPECT_EQ(curl.status, 0) << curl.err << serve.output() << nodra.output();
  EXPECT_NE(curl.out.find("s_server"), std::string::npos) << curl.out;
  // A client for a name no nodra holds reaches nothing.
  auto nobody =
      test::runProgram("/usr/bin/curl", {"-sS", "--max-time", "30", "--connect-to",
                                         "nobody.home.test:443:127.0.0.1:" + std::to_string(port),
                                         "https://nobody.home.test/"});
  EXPECT_NE(nobody.status, 0);

  // The traffic shows: one session, one spliced client carrying the page
  // both ways, one refused for want of its nodra.
  page = scrape(metricsPort);
  EXPECT_EQ(promtoolProblems(dir, page), "") << page;
  EXPECT_EQ(sampleOf(page, "nodra_relay_nodras_joined"), 1) << page;
  EXPECT_EQ(sampleOf(page, "nodra_relay_nodras_connected"), 1) << page;
  EXPECT_EQ(sampleOf(page, "nodra_relay_control_sessions_started_total"), 1) << page;
  EXPECT_EQ(sampleOf(page, "nodra_relay_outside_connections_total"), 2) << page;
  EXPECT_EQ(sampleOf(page, "nodra_relay_outside_spliced_total"), 1) << page;
  EXPECT_EQ(sampleOf(page, "nodra_relay_outside_refused_total{reason=\"no_such_nodra\"}"), 1)
      << page;
  EXPECT_GT(sampleOf(page, "nodra_relay_bytes_total{direction=\"to_nodra\"}"), 200) << page;
  EXPECT_GT(sampleOf(page, "nodra_relay_bytes_total{direction=\"from_nodra\"}"),
            static_cast<double>(curl.out.size()))
      << page;

  // list shows the nodra connected once the service has said so.
  EXPECT_TRUE(eventually(
      [&] {
        auto list = test::runRelay({"-f", conf, "list"});
        return list.status == 0 && list.out.find("connected") != std::string::npos;
      },
      45));

  // outside off ends its session within one ping interval and takes its
  // record away.
  auto off = test::runRelay({"-f", conf, "outside", "off", kNodra});
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out,
            "From outside is off for web.home.test, and stays off until: "
            "nodra-relay outside on web.home.test\n");
  EXPECT_TRUE(cloudflare.records("A", kNodra).empty());
  EXPECT_TRUE(serve.waitFor("web.home.test disconnected", 40)) << serve.output();
  page = scrape(metricsPort);
  EXPECT_EQ(sampleOf(page, "nodra_relay_control_sessions_ended_total"), 1) << page;
  EXPECT_EQ(sampleOf(page, "nodra_relay_nodras_connected"), 0) << page;

  // SIGTERM ends the service with status 0 and frees its port.
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(30), 0) << serve.output();
  EXPECT_TRUE(portIsFree(port));
}

// A signal while the start loop waits ends serve at once with status 0, and
// nothing ever listens.
TEST(EndToEnd, SignalDuringTheStartLoopEndsServeCleanly) {
  test::TempDir dir;
  test::writeFile(dir.file("cloudflare.token"), "token\n");
  const int port = test::freePort();
  const std::string conf = test::writeConfig(
      dir,
      {"name = relay.home.test", "address = 127.0.0.1",
       "cloudflare_token_file = " + dir.file("cloudflare.token"),
       "state_dir = " + dir.file("state"), "listen = 127.0.0.1:" + std::to_string(port),
       "acme_directory = http://127.0.0.1:1/dir", "cloudflare_api = http://127.0.0.1:1/client/v4"});
  Background serve(test::relayBinary(), {"-f", conf}, {{"NODRA_RESOLVERS", "127.0.0.1:1"}});
  ASSERT_TRUE(serve.waitFor("; trying again in 1m0s\n", 60)) << serve.output();
  EXPECT_TRUE(portIsFree(port));
  serve.signal(SIGINT);
  EXPECT_EQ(serve.wait(30), 0) << serve.output();
  EXPECT_EQ(serve.output().find("nodra-relay 1.179.0"), std::string::npos);
}

TEST(EndToEnd, UnreadableTokenFileStopsServeFirst) {
  test::TempDir dir;
  const std::string conf =
      test::writeConfig(dir, {"name = relay.home.test", "address = 127.0.0.1",
                              "cloudflare_token_file = " + dir.file("missing.token"),
                              "state_dir = " + dir.file("state")});
  auto r = test::runRelay({"-f", conf, "serve"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "nodra-relay: the Cloudflare token: open " + dir.file("missing.token") +
                       ": no such file or directory\n");
  EXPECT_FALSE(test::fileExists(dir.file("state")));
}

}  // namespace
}  // namespace nodra
