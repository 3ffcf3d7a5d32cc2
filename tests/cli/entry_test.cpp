// The command line as the operator meets it: the real binary, its output, its
// error line and its exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "conf/conf.h"
#include "support.h"

namespace nodra {
namespace {

using test::runRelay;

// Printed to stderr before every option error shown below; the flag's description line starts with
// a tab.
const std::string kUsage =
    "Usage of nodra-relay:\n"
    "  -f string\n"
    "    \tthe configuration (default \"/etc/nodra-relay/relay.conf\")\n";

// Writes a minimal accepted configuration, with state_dir inside the temp dir, so commands get
// past config loading.
struct Fixture {
  test::TempDir dir;
  std::string conf = test::writeConfig(
      dir, {"name = relay.example.com", "address = 192.0.2.1", "state_dir = " + dir.file("state")});
};

// "version" is answered before the configuration is read: a missing -f path and trailing words
// make no difference, and stderr stays empty.
TEST(Entry, Version) {
  for (std::vector<std::string> args : {std::vector<std::string>{"version"},
                                        {"-f", "/does/not/exist", "version", "more", "words"},
                                        {"--f=/does/not/exist", "version"}}) {
    auto r = runRelay(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "nodra-relay 1.179.0\n");
    EXPECT_EQ(r.err, "");
  }
}

// Every case exits 1 with nothing on stdout. Flag errors appear twice, bare before the usage and
// prefixed with the program name after it. "-h", "--help" and "-help=1" all count as a help
// request, even with a word after them.
TEST(Entry, OptionErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-h"}, kUsage + "nodra-relay: flag: help requested\n"},
      {{"--help", "list"}, kUsage + "nodra-relay: flag: help requested\n"},
      {{"-help=1"}, kUsage + "nodra-relay: flag: help requested\n"},
      {{"-x", "version"},
       "flag provided but not defined: -x\n" + kUsage +
           "nodra-relay: flag provided but not defined: -x\n"},
      {{"--conf=x"},
       "flag provided but not defined: -conf\n" + kUsage +
           "nodra-relay: flag provided but not defined: -conf\n"},
      {{"-f"},
       "flag needs an argument: -f\n" + kUsage + "nodra-relay: flag needs an argument: -f\n"},
      {{"---f"}, "bad flag syntax: ---f\n" + kUsage + "nodra-relay: bad flag syntax: ---f\n"},
      {{"-=x"}, "bad flag syntax: -=x\n" + kUsage + "nodra-relay: bad flag syntax: -=x\n"},
  };
  for (const auto& c : cases) {
    auto r = runRelay(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

// Every -f and --f form works, with or without "=". When -f repeats, the last one counts, and "--"
// ends the options. The open error for the config comes before the unknown word "nonsense" is ever
// looked at. args[1] labels each case in failure output.
TEST(Entry, ConfigPathForms) {
  test::TempDir dir;
  const std::string missing = dir.file("missing.conf");
  const std::string err = "nodra-relay: open " + missing + ": no such file or directory\n";
  for (std::vector<std::string> args : {std::vector<std::string>{"-f", missing, "list"},
                                        {"-f=" + missing, "list"},
                                        {"--f", missing, "list"},
                                        {"--f=" + missing, "list"},
                                        {"-f", "x", "-f", missing, "list"},
                                        {"-f", missing, "--", "list"},
                                        {"-f", missing, "nonsense"}}) {
    auto r = runRelay(args);
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_EQ(r.err, err) << args[1];
  }
}

// Commands match case-sensitively, so "Code" is refused, and "-" and "help" are treated as words.
// The error lists every command.
TEST(Entry, UnknownWords) {
  Fixture f;
  const std::string list = " (serve, code, list, remove, outside, group, domain, version)\n";
  for (std::string word : {"Code", "help", "-", "frobnicate"}) {
    auto r = runRelay({"-f", f.conf, word});
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_EQ(r.err, "nodra-relay: " + word + ": not a thing nodra-relay does" + list) << word;
    EXPECT_EQ(r.out, "");
  }
  // A broken configuration is reported before the word is looked at.
  test::writeFile(f.conf, "listen :443\n");
  auto r = runRelay({"-f", f.conf, "frobnicate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "nodra-relay: " + f.conf + ":1: expected \"key = value\"\n");
}

// NODRA_CONF_TRACE names a file. Each key lookup is appended to it as key, tab and value, one per
// line in lookup order, with defaults filled in and unset keys left empty.
TEST(Entry, ConfigTraceRecordsEveryLookup) {
  Fixture f;
  const std::string trace = f.dir.file("trace");
  test::ProcessOptions opts;
  opts.env["NODRA_CONF_TRACE"] = trace;
  runRelay({"-f", f.conf, "frobnicate"}, opts);
  const std::string once =
      "name\trelay.example.com\naddress\t192.0.2.1\naddress6\t\nemail\t\n"
      "cloudflare_token_file\t/etc/nodra-relay/cloudflare.token\nstate_dir\t" +
      f.dir.file("state") +
      "\nlisten\t:443\nacme_directory\t" + std::string(kDefaultDirectory) + "\n"
      "cloudflare_api\t\n";
  EXPECT_EQ(test::readFile(trace), once);
  // A second run appends a second copy. "version" adds nothing because it reads no configuration.
  runRelay({"-f", f.conf, "frobnicate"}, opts);
  EXPECT_EQ(test::readFile(trace), once + once);
  runRelay({"-f", f.conf, "version"}, opts);
  EXPECT_EQ(test::readFile(trace), once + once);

  // The trace file is made private; a trace that cannot be opened is no failure.
  struct stat st {};
  ASSERT_EQ(stat(trace.c_str(), &st), 0);
  // Only the permission bits are compared: owner read and write, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An unopenable trace path does not change the outcome: the unknown-word error still appears.
  opts.env["NODRA_CONF_TRACE"] = f.dir.file("no/such/dir/trace");
  auto r = runRelay({"-f", f.conf, "frobnicate"}, opts);
  EXPECT_NE(r.err.find("not a thing"), std::string::npos);
}

// A relay of a set traces the set's five keys after the nine; a relay of its
// own looks none of them up, whatever else the file holds.
TEST(Entry, ConfigTraceNamesTheSetOnlyWithOne) {
  Fixture f;
  const std::string trace = f.dir.file("trace");
  test::ProcessOptions opts;
  opts.env["NODRA_CONF_TRACE"] = trace;
  // The nine base keys, in the same order as in the test above.
  const std::string nine =
      "name\trelay.example.com\naddress\t192.0.2.1\naddress6\t\nemail\t\n"
      "cloudflare_token_file\t/etc/nodra-relay/cloudflare.token\nstate_dir\t" +
      f.dir.file("state") + "\nlisten\t:443\nacme_directory\t" + std::string(kDefaultDirectory) +
      "\n"
      "cloudflare_api\t\n";
  const std::string base = test::readFile(f.conf);

  // Without "etcd", etcd_prefix and etcd_cert are never looked up, so only the nine appear.
  test::writeFile(f.conf, base + "etcd_prefix = /a/\netcd_cert = c.pem\n");
  runRelay({"-f", f.conf, "frobnicate"}, opts);
  EXPECT_EQ(test::readFile(trace), nine);

  // With etcd set, the five etcd keys follow the nine, and the unset prefix shows its default
  // "/nodra-relay/".
  test::writeFile(f.conf, base +
                              "etcd = https://10.0.0.1:2379\netcd_cert = c.pem\n"
                              "etcd_key = k.pem\n");
  runRelay({"-f", f.conf, "frobnicate"}, opts);
  EXPECT_EQ(test::readFile(trace), nine + nine +
                                       "etcd\thttps://10.0.0.1:2379\netcd_prefix\t/nodra-relay/\n"
                                       "etcd_ca\t\netcd_cert\tc.pem\netcd_key\tk.pem\n");
}

}  // namespace
}  // namespace nodra
