// The manual page, docs/nodra-relay.8.scd, has an entry for everything the
// operator can give the program: each command and sub-command, each key of
// relay.conf that it looks up, each environment variable that it reads. An
// entry is a line that begins with the name in bold ("*group add* _ID_").
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "support.h"

namespace nodra {
namespace {

using test::runRelay;

std::set<std::string> manualEntries() {
  std::istringstream in(test::readFile(test::sourceDir() + "/docs/nodra-relay.8.scd"));
  static const std::regex kEntry(R"(^\*([^*]+)\*)");
  std::set<std::string> entries;
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, m, kEntry)) entries.insert(m[1]);
  }
  return entries;
}

std::vector<std::string> matches(const std::string& text, const std::regex& re) {
  std::vector<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
    found.push_back((*it)[1]);
  }
  return found;
}

struct Fixture {
  test::TempDir dir;
  std::string conf = test::writeConfig(
      dir, {"name = relay.example.com", "address = 192.0.2.1", "state_dir = " + dir.file("state")});
};

TEST(Manual, NamesEveryCommand) {
  Fixture f;
  const std::set<std::string> entries = manualEntries();
  // The command's own usage names the sub-commands of those that have them.
  const std::set<std::string> withSubcommands = {"group", "domain", "outside"};

  auto r = runRelay({"-f", f.conf, "frobnicate"});
  const auto open = r.err.find('('), close = r.err.find(')');
  ASSERT_NE(open, std::string::npos) << r.err;
  const std::vector<std::string> commands =
      matches(r.err.substr(open, close - open), std::regex(R"(([a-z]+))"));
  ASSERT_FALSE(commands.empty());
  for (const std::string& command : commands) {
    if (!withSubcommands.contains(command)) {
      EXPECT_TRUE(entries.contains(command)) << command;
      continue;
    }
    auto usage = runRelay({"-f", f.conf, command});
    const auto subs = matches(usage.err, std::regex("\\b" + command + " ([a-z]+)"));
    EXPECT_FALSE(subs.empty()) << usage.err;
    for (const std::string& sub : subs) {
      EXPECT_TRUE(entries.contains(command + " " + sub)) << command << " " << sub;
    }
  }
}

TEST(Manual, NamesEveryKeyOfRelayConf) {
  Fixture f;
  // With etcd set every key is looked up; the endpoint is refused after that.
  test::writeFile(f.conf, test::readFile(f.conf) + "etcd = not-an-endpoint\n");
  const std::string trace = f.dir.file("trace");
  test::ProcessOptions opts;
  opts.env["NODRA_CONF_TRACE"] = trace;
  runRelay({"-f", f.conf, "list"}, opts);

  const std::set<std::string> entries = manualEntries();
  const auto keys = matches(test::readFile(trace), std::regex(R"((?:^|\n)([^\t\n]+)\t)"));
  ASSERT_TRUE(std::find(keys.begin(), keys.end(), "etcd_key") != keys.end()) << "no etcd keys";
  for (const std::string& key : keys) EXPECT_TRUE(entries.contains(key)) << key;
}

TEST(Manual, NamesEveryEnvironmentVariable) {
  const std::set<std::string> entries = manualEntries();
  static const std::regex kGetenv(R"re(getenv\("([A-Za-z0-9_]+)"\))re");
  std::set<std::string> vars;
  for (const auto& file :
       std::filesystem::recursive_directory_iterator(test::sourceDir() + "/src")) {
    if (!file.is_regular_file()) continue;
    for (const std::string& v : matches(test::readFile(file.path()), kGetenv)) vars.insert(v);
  }
  ASSERT_FALSE(vars.empty());
  for (const std::string& v : vars) EXPECT_TRUE(entries.contains(v)) << v;
}

}  // namespace
}  // namespace nodra
