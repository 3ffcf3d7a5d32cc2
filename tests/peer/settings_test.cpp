// nodra-peer's settings: the configuration file, the command line over it,
// and a sentence naming the file's line for every value it cannot use.
#include "settings.h"

#include <gtest/gtest.h>

#include "support.h"

namespace nodra::test {
namespace {

using peer::Invocation;
using peer::parseCommandLine;

const std::string kFile =
    "# the agent's settings\n"
    "dir = /var/lib/nodra-peer\n"
    "relay = relay.example.org:443, 192.0.2.10:8443\n"
    "relay_name = Relay.Example.ORG\n"
    "ca = \"/etc/nodra-peer/ca.pem\"\n"
    "\n"
    "name = nas.home.example.org\n"
    "backend = 127.0.0.1:8443  # the NAS's own TLS server\n"
    "outside = yes\n"
    "proxy_protocol = on\n";

// The same file is read twice: first with nothing else given, then under flags and words that
// replace some of its values, to show which source wins.
TEST(PeerSettings, FlagsAndWordsOverrideTheFile) {
  TempDir dir;
  std::string conf = dir.file("peer.conf");
  writeFile(conf, kFile);

  // "run" is given no words here, so it gets both its name and its backend from the file; without
  // them it fails as in BadCommandLines.
  auto fromFile = parseCommandLine({"--config", conf, "run"});
  ASSERT_TRUE(fromFile) << fromFile.error().message();
  const peer::Settings& f = fromFile->settings;
  EXPECT_EQ(fromFile->command, "run");
  EXPECT_EQ(f.dir, "/var/lib/nodra-peer");
  EXPECT_EQ(f.relays, (std::vector<std::string>{"relay.example.org:443", "192.0.2.10:8443"}));
  // relay_name is stored in lower case, so "Relay.Example.ORG" in the file compares equal to
  // "relay.example.org".
  EXPECT_EQ(f.relayName, "relay.example.org");
  // The quotes around the ca value in the file are not part of the stored path.
  EXPECT_EQ(f.ca, "/etc/nodra-peer/ca.pem");
  EXPECT_EQ(f.caFrom, conf + ":5");
  EXPECT_EQ(f.name, "nas.home.example.org");
  // The "# ..." after the backend value is dropped along with the spaces before it.
  EXPECT_EQ(f.backend, "127.0.0.1:8443");
  EXPECT_TRUE(f.outside);
  EXPECT_TRUE(f.proxyProtocol);

  // Options before or after --config, and the command's words, win.
  auto over = parseCommandLine({"--no-outside", "--relay=[::1]:9443", "--config", conf, "--ca",
                                "/tmp/ca.pem", "-dir", "/srv/nodra", "--no-proxy-protocol", "run",
                                "web.home.example.org", "[::1]:8080"});
  // Flags given before --config still beat the file. One --relay replaces both relays from the
  // file rather than adding to them. "-dir" with a single dash is accepted. The two words after
  // run set the name and the backend.
  ASSERT_TRUE(over) << over.error().message();
  const peer::Settings& o = over->settings;
  EXPECT_EQ(o.dir, "/srv/nodra");
  EXPECT_EQ(o.relays, std::vector<std::string>{"[::1]:9443"});
  // relay_name was not overridden, so the file's value survives.
  EXPECT_EQ(o.relayName, "relay.example.org");
  EXPECT_EQ(o.ca, "/tmp/ca.pem");
  // A ca from the command line is credited to the option name itself.
  EXPECT_EQ(o.caFrom, "--ca");
  EXPECT_EQ(o.name, "web.home.example.org");
  EXPECT_EQ(o.backend, "[::1]:8080");
  EXPECT_FALSE(o.outside);
  EXPECT_FALSE(o.proxyProtocol);

  // The command and its words may come before --config, and the options after them are still
  // parsed.
  auto join = parseCommandLine({"join", "7KQ4-MX2C-9TRH-PEWA", "--config", conf});
  ASSERT_TRUE(join) << join.error().message();
  // The join code is kept as a word in args. The name still comes from the file.
  EXPECT_EQ(join->args, std::vector<std::string>{"7KQ4-MX2C-9TRH-PEWA"});
  EXPECT_EQ(join->settings.name, "nas.home.example.org");
}

// Each bad file must fail with its path, the number of the offending line and a sentence naming
// the setting and the value refused.
TEST(PeerSettings, EveryBadLineIsNamed) {
  TempDir dir;
  std::string conf = dir.file("peer.conf");
  struct Case {
    std::string text, want;  // want follows "PATH:"
  } cases[] = {
      {"name = a.example.org\nouside = yes\n",
       "2: there is no setting \"ouside\"; the settings are dir, relay, relay_name, ca, name, "
       "backend, outside, proxy_protocol"},
      {"outside = maybe\n", "1: outside is yes or no, not \"maybe\""},
      {"\n\nproxy_protocol = 2\n", "3: proxy_protocol is yes or no, not \"2\""},
      {"relay = relay.example.org:443,,b:1\n",
       "1: relay is HOST:PORT, or several of them separated by commas, not "
       "\"relay.example.org:443,,b:1\""},
      {"relay = relay.example.org:0\n",
       "1: relay is HOST:PORT, or several of them separated by commas, not "
       "\"relay.example.org:0\""},
      {"relay = 2001:db8::1:443\n",
       "1: relay is HOST:PORT, or several of them separated by commas, not \"2001:db8::1:443\""},
      {"relay = https://relay.example.org\n",
       "1: relay is HOST:PORT, or several of them separated by commas, not "
       "\"https://relay.example.org\""},
      {"relay_name = relay.example.org:443\n",
       "1: relay_name is a DNS name such as relay.example.org, not \"relay.example.org:443\""},
      {"name = nas\n",
       "1: name is this nodra's DNS name such as nas.home.example.org, not \"nas\""},
      {"backend = 127.0.0.1\n",
       "1: backend is the HOST:PORT the requests go to, such as 127.0.0.1:443, not \"127.0.0.1\""},
      {"backend = localhost:70000\n",
       "1: backend is the HOST:PORT the requests go to, such as 127.0.0.1:443, not "
       "\"localhost:70000\""},
      // The reader's own refusals keep their words.
      {"name = a.example.org\nrelay relay.example.org\n", "2: expected \"key = value\""},
      {"= yes\n", "1: empty key"},
      // A key set twice is judged by its last line.
      {"outside = yes\n# later\noutside = sometimes\n",
       "3: outside is yes or no, not \"sometimes\""},
  };
  // The same path is rewritten for each case. "nodras" is used because it takes no words, so only
  // the file can cause the failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    writeFile(conf, c.text);
    auto inv = parseCommandLine({"--config", conf, "nodras"});
    ASSERT_FALSE(inv);
    EXPECT_EQ(inv.error().message(), conf + ":" + c.want);
  }
}

// These messages carry no file prefix. Only the last case names a configuration file, one that
// does not exist.
TEST(PeerSettings, BadCommandLines) {
  TempDir dir;
  struct Case {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{}, "a command is missing"},
      {{"serve"}, "there is no command serve"},
      {{"--relays", "a:1", "nodras"}, "there is no option --relays"},
      {{"nodras", "--relay"}, "--relay needs a value"},
      {{"--outside=yes", "nodras"}, "--outside takes no value"},
      {{"--relay", "a:1,", "nodras"},
       "--relay needs HOST:PORT, or several separated by commas, not \"a:1,\""},
      {{"--say", "0", "nodras"}, "--say needs a number of seconds"},
      {{"--relay-name", "relay", "nodras"},
       "--relay-name needs a DNS name such as relay.example.org, not \"relay\""},
      {{"join"}, "join needs a join code and, unless the configuration names it, a name"},
      {{"join", "CODE"}, "join needs this nodra's name, as a word or as name in the configuration"},
      {{"run"}, "run needs this nodra's name, as a word or as name in the configuration"},
      {{"run", "app.example.org"},
       "run needs a backend, as a word or as backend in the configuration"},
      {{"run", "app.example.org", "8443"},
       "the backend is HOST:PORT, such as 127.0.0.1:443, not \"8443\""},
      {{"run", "a.example.org", "b:1", "c"}, "run takes at most a name and a backend"},
      {{"dial"}, "dial needs the name of the nodra to reach"},
      {{"leave", "now"}, "leave takes no words"},
      {{"--config", dir.file("none.conf"), "nodras"},
       "open " + dir.file("none.conf") + ": no such file or directory"},
  };
  // There is no configuration here, so join and run must get their name and backend as words.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    auto inv = parseCommandLine(c.words);
    ASSERT_FALSE(inv);
    EXPECT_EQ(inv.error().message(), c.want);
  }
  // --help after a command succeeds with an empty command, even though run alone lacks a name and
  // would fail.
  auto help = parseCommandLine({"run", "--help"});
  ASSERT_TRUE(help);
  EXPECT_EQ(help->command, "");
}

// Where the agent connects: the list as given (a bare host on the relay's
// port), else the relay's name on 443.
TEST(PeerSettings, RelayAddresses) {
  struct Case {
    std::string list;
    std::vector<std::string> want;  // empty: refused
  } cases[] = {
      {"relay.example.org", {"relay.example.org:443"}},
      {"[2001:db8::1]", {"[2001:db8::1]:443"}},
      {" 192.0.2.1:8443 ,[2001:db8::1]:8443", {"192.0.2.1:8443", "[2001:db8::1]:8443"}},
      {"", {}},
      {"a:1,", {}},
      {"[relay.example.org]:443", {}},
      {"relay example.org:443", {}},
  };
  // relayList trims spaces around each entry and gives a bare host port 443. It refuses the whole
  // list (an empty vector) if it is empty, has an empty entry, puts a DNS name in brackets or
  // contains a space.
  for (const Case& c : cases) EXPECT_EQ(peer::relayList(c.list), c.want) << c.list;

  peer::Settings s;
  EXPECT_EQ(s.relayAddresses(), std::vector<std::string>{"127.0.0.1:443"});
  s.relayName = "relay.example.org";
  EXPECT_EQ(s.relayAddresses(), std::vector<std::string>{"relay.example.org:443"});
  // relayCertName prefers relayName when it is set.
  EXPECT_EQ(s.relayCertName(), "relay.example.org");
  s.relayName.clear();
  s.relays = {"[2001:db8::1]:8443"};
  // Without relayName, the certificate name is the host of the relay address with its brackets
  // removed.
  EXPECT_EQ(s.relayCertName(), "2001:db8::1");
}

// The example shipped beside the unit is a file the agent takes.
TEST(PeerSettings, TheExampleReads) {
  peer::Settings s;
  // Read straight into default Settings, without going through parseCommandLine.
  auto r = peer::readSettingsFile(sourceDir() + "/tools/nodra-peer/nodra-peer.conf.example", s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(s.dir, "/var/lib/nodra-peer");
  EXPECT_EQ(s.relayAddresses(), std::vector<std::string>{"relay.example.org:443"});
  EXPECT_EQ(s.name, "nas.home.example.org");
  EXPECT_TRUE(s.outside);
  EXPECT_FALSE(s.proxyProtocol);
}

// Every option --help names is one the command line takes.
TEST(PeerSettings, HelpNamesOnlyRealOptions) {
  std::string_view usage = peer::kUsage;
  size_t named = 0;
  // Each occurrence of "--" in the usage text starts a candidate flag. The flag runs through the
  // lowercase letters and hyphens that follow it.
  for (size_t at = usage.find("--"); at != std::string_view::npos; at = usage.find("--", at + 2)) {
    size_t end = usage.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", at + 2);
    std::string flag(usage.substr(at, end - at));
    // Each flag is tried both bare and with the value "1", since it is not known which form it
    // takes. Either try may fail for other reasons, but neither may call the option unknown.
    auto asSwitch = parseCommandLine({flag, "nodras"});
    auto withValue = parseCommandLine({flag, "1", "nodras"});
    for (const auto* r : {&asSwitch, &withValue}) {
      if (!*r) {
        EXPECT_NE(r->error().message(), "there is no option " + flag);
      }
    }
    named++;
  }
  // This guards against a scan that finds no flags at all and so passes trivially.
  EXPECT_GT(named, 0u);
}

}  // namespace
}  // namespace nodra::test
