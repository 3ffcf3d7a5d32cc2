/*
 * Tests the configuration reader at two levels: Conf::Load, which parses "key = value" lines and
 * answers lookups with a default for absent keys, and readConfig, which builds a Config, fills
 * defaults, normalizes names and addresses, and rejects bad values. The error messages name the
 * file. Most tests are tables: each case writes one file through configOf and checks either the
 * resulting values or the exact error text. Only the first error is reported, so several tables
 * also pin down the order in which keys are checked.
 */
#include "conf/conf.h"

#include <gtest/gtest.h>

#include "cli/config.h"
#include "support.h"

namespace nodra {
namespace {

// The same relay.conf is rewritten for each case, so a loop of cases needs one temp directory.
Result<Config> configOf(const test::TempDir& dir, const std::string& text) {
  std::string path = dir.file("relay.conf");
  test::writeFile(path, text);
  return readConfig(path);
}

// The smallest text readConfig accepts; tables append one more key to it at a time.
constexpr const char* kGood = "name = relay.example.com\naddress = 192.0.2.1\n";

TEST(ConfReader, FileFormat) {
  test::TempDir dir;
  std::string path = dir.file("c.conf");
  test::writeFile(path,
                  "# comment only\n"
                  "\n"
                  "  plain = value  \r\n"
                  "quoted = \"\" spaced \"\"  # a comment\n"
                  "inner = a\"b\n"
                  "a == b\n"
                  "empty =\n"
                  "twice = first\n"
                  "twice = second\n"
                  "Case = upper\n"
                  "hash = x#y\n"
                  "last = no newline");
  auto conf = Conf::Load(path);
  ASSERT_TRUE(conf) << conf.error().message();
  // Expected results: a quote inside a value is kept. "a == b" splits at the first "=", so key a
  // gets "= b". An empty value falls back to the default, and a later duplicate wins. Keys are
  // case-sensitive. "#" starts a comment even without a space before it, and a last line with no
  // newline still counts.
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"plain", "value"}, {"quoted", " spaced "}, {"inner", "a\"b"},   {"a", "= b"},
      {"empty", "dflt"},  {"twice", "second"},    {"case", "dflt"},    {"Case", "upper"},
      {"hash", "x"},      {"last", "no newline"}, {"missing", "dflt"},
  };
  for (const auto& c : cases) EXPECT_EQ(conf->Str(c.key, "dflt"), c.want) << c.key;
}

TEST(ConfReader, BadFilesNameThePathAndLine) {
  test::TempDir dir;
  std::string path = dir.file("c.conf");
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"a = 1\n# two\nlisten :443\n", path + ":3: expected \"key = value\""},
      {"\n= value\n", path + ":2: empty key"},
      {"  = \n", path + ":1: empty key"},
      {"a = 1\n" + std::string(65536, 'x') + "\n", path + ":2: line longer than 65535 bytes"},
  };
  for (const auto& c : cases) {
    test::writeFile(path, c.text);
    auto conf = Conf::Load(path);
    ASSERT_FALSE(conf);
    EXPECT_EQ(conf.error().message(), c.want);
  }
  // A line of exactly 65535 bytes is fine.
  test::writeFile(path, "k=" + std::string(65533, 'v') + "\n");
  EXPECT_TRUE(Conf::Load(path));
  // A missing file reports the open error with no line number.
  auto missing = Conf::Load(dir.file("nope.conf"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + dir.file("nope.conf") + ": no such file or directory");
}

TEST(ReadConfig, DefaultsAndCleaning) {
  test::TempDir dir;
  // The name is quoted, padded, mixed-case and ends in a dot, yet it comes back lowercase with no
  // dot or spaces. The comment after address is stripped, and an empty state_dir takes the default
  // just like an absent key.
  auto c =
      configOf(dir, "name = \" Relay.Example.COM. \"\naddress = 192.0.2.1 # public\nstate_dir =\n");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Name, "relay.example.com");
  EXPECT_EQ(c->Address, "192.0.2.1");
  EXPECT_EQ(c->Address6, "");
  EXPECT_EQ(c->Email, "");
  EXPECT_EQ(c->TokenFile, "/etc/nodra-relay/cloudflare.token");
  EXPECT_EQ(c->StateDir, "/var/lib/nodra-relay");
  EXPECT_EQ(c->Listen, ":443");
  EXPECT_EQ(c->Directory, kDefaultDirectory);  // a default only: no test reaches it
  EXPECT_EQ(c->CloudflareAPI, "");
}

TEST(ReadConfig, ChecksNameAndAddresses) {
  test::TempDir dir;
  std::string path = dir.file("relay.conf");
  const std::string badName = path + ": name is the relay's own name, like relay.example.com";
  const std::string badAddress = path + ": address is this machine's public IPv4 address";
  const std::string badAddress6 = path + ": address6 is not an IPv6 address";
  const std::string badMetrics = path +
                                 ": metrics is the address to serve the metrics on, like "
                                 "127.0.0.1:9464; empty for none";
  // address must be four decimal parts, each at most 255 with no leading zeros; the IPv4-mapped
  // form is also taken. address6 refuses plain IPv4, the mapped form and zone suffixes. metrics
  // needs a port from 1 to 65535, brackets around an IPv6 host, and may leave the host empty.
  struct Case {
    std::string text;
    std::string want;  // empty: accepted
  } cases[] = {
      {"# nothing\n\n", badName},
      {"name = localhost\naddress = 192.0.2.1\n", badName},
      {"name = relay.example.com\n", badAddress},
      {"name = relay.example.com\naddress = 2001:db8::1\n", badAddress},
      {"name = relay.example.com\naddress = 192.0.2.01\n", badAddress},
      {"name = relay.example.com\naddress = 192.0.2.256\n", badAddress},
      {"name = relay.example.com\naddress = 192.0.2\n", badAddress},
      {"name = relay.example.com\naddress = ::ffff:192.0.2.1\n", ""},
      {std::string(kGood) + "address6 = 2001:db8::1\n", ""},
      {std::string(kGood) + "address6 = \n", ""},
      {std::string(kGood) + "address6 = 192.0.2.1\n", badAddress6},
      {std::string(kGood) + "address6 = ::ffff:192.0.2.1\n", badAddress6},
      {std::string(kGood) + "address6 = fe80::1%eth0\n", badAddress6},
      {std::string(kGood) + "address6 = 2001:db8::g\n", badAddress6},
      {std::string(kGood) + "metrics = 127.0.0.1:9464\n", ""},
      {std::string(kGood) + "metrics = [::1]:9464\n", ""},
      {std::string(kGood) + "metrics = :9464\n", ""},
      {std::string(kGood) + "metrics =\n", ""},
      {std::string(kGood) + "metrics = 127.0.0.1\n", badMetrics},
      {std::string(kGood) + "metrics = ::1:9464\n", badMetrics},
      {std::string(kGood) + "metrics = 127.0.0.1:0\n", badMetrics},
      {std::string(kGood) + "metrics = 127.0.0.1:65536\n", badMetrics},
      {std::string(kGood) + "metrics = 127.0.0.1:94a4\n", badMetrics},
      // The name is checked first, then the address, then address6.
      {"name = x\naddress = nope\naddress6 = nope\n", badName},
      {"name = relay.example.com\naddress = nope\naddress6 = nope\n", badAddress},
  };
  for (const auto& c : cases) {
    auto conf = configOf(dir, c.text);
    if (c.want.empty()) {
      // gtest evaluates the streamed message only on failure, so conf.error() is read only when
      // conf holds an error.
      EXPECT_TRUE(conf) << c.text << conf.error().message();
    } else {
      ASSERT_FALSE(conf) << c.text;
      EXPECT_EQ(conf.error().message(), c.want) << c.text;
    }
  }
}

// Records carry addresses in canonical form, and the provider lists them so:
// the configured text is turned into it once.
TEST(ReadConfig, AddressesComeBackCanonical) {
  test::TempDir dir;
  struct Case {
    std::string address, address6, want, want6;
  } cases[] = {
      {"::ffff:192.0.2.1", "", "192.0.2.1", ""},
      {"192.0.2.1", "2001:DB8:0:0:0:0:0:1", "192.0.2.1", "2001:db8::1"},
      {"192.0.2.1", "2001:0db8:0000:0001:0000:0000:0000:0001", "192.0.2.1", "2001:db8:0:1::1"},
  };
  for (const Case& c : cases) {
    std::string text = "name = relay.example.com\naddress = " + c.address + "\n";
    // address6 is left out when empty, which checks that the default is empty.
    if (!c.address6.empty()) text += "address6 = " + c.address6 + "\n";
    auto conf = configOf(dir, text);
    ASSERT_TRUE(conf) << text << conf.error().message();
    EXPECT_EQ(conf->Address, c.want);
    EXPECT_EQ(conf->Address6, c.want6);
  }
}

// A set of relays is configured by five keys that count only with "etcd".
TEST(ReadConfig, EtcdSettings) {
  test::TempDir dir;
  const std::string path = dir.file("relay.conf");
  const std::string notAList =
      path + ": etcd is a comma-separated list of endpoints like https://10.0.0.1:2379";
  const std::string pair = path + ": etcd_cert and etcd_key go together";
  struct Case {
    std::string lines;
    std::string want;  // the error; empty: accepted
    // These defaults, with no endpoints and an empty prefix, are what a file without etcd must
    // yield.
    std::vector<std::string> endpoints = {};
    std::string prefix = "";
  } cases[] = {
      // Without "etcd" the others are not even read.
      {"etcd_prefix = x\netcd_cert = c.pem\n", ""},
      {"etcd = \n", ""},
      {"etcd = https://10.0.0.1:2379\n", "", {"https://10.0.0.1:2379"}, "/nodra-relay/"},
      {"etcd = \"https://10.0.0.1:2379, https://[2001:DB8::1]:2379/ "
       ",HTTPS://Etcd.Example.COM:1\"\n",
       "",
       {"https://10.0.0.1:2379", "https://[2001:db8::1]:2379", "https://etcd.example.com:1"},
       "/nodra-relay/"},
      {"etcd = http://127.0.0.1:2379,http://localhost:2379,http://[::1]:2379\n",
       "",
       {"http://127.0.0.1:2379", "http://localhost:2379", "http://[::1]:2379"},
       "/nodra-relay/"},
      {"etcd = https://10.0.0.1:2379\netcd_prefix = /set-a\n",
       "",
       {"https://10.0.0.1:2379"},
       "/set-a/"},
      {"etcd = https://10.0.0.1:2379\netcd_prefix = /set-a/\n",
       "",
       {"https://10.0.0.1:2379"},
       "/set-a/"},
      {"etcd = https://10.0.0.1:2379\netcd_ca = ca.pem\n",
       "",
       {"https://10.0.0.1:2379"},
       "/nodra-relay/"},
      {"etcd = https://10.0.0.1:2379\netcd_cert = c.pem\netcd_key = k.pem\n",
       "",
       {"https://10.0.0.1:2379"},
       "/nodra-relay/"},
      {"etcd = https://10.0.0.1:2379\netcd_cert = c.pem\n", pair},
      {"etcd = https://10.0.0.1:2379\netcd_key = k.pem\n", pair},
      {"etcd = http://10.0.0.1:2379\n",
       path + ": etcd endpoint http://10.0.0.1:2379 needs https; plain http is for loopback only"},
      {"etcd = 10.0.0.1:2379\n", notAList},
      {"etcd = https://10.0.0.1\n", notAList},
      {"etcd = https://10.0.0.1:0\n", notAList},
      {"etcd = https://10.0.0.1:65536\n", notAList},
      {"etcd = https://10.0.0.1:02379\n", notAList},
      {"etcd = https://10.0.0.1:2379/v3\n", notAList},
      {"etcd = https://user@10.0.0.1:2379\n", notAList},
      {"etcd = https://10.0.0.1:2379,\n", notAList},
      {"etcd = https://10.0.0.1:2379,,https://10.0.0.2:2379\n", notAList},
      {"etcd = https://10.0.0.1:2379 https://10.0.0.2:2379\n", notAList},
      {"etcd = ftp://10.0.0.1:2379\n", notAList},
      {"etcd = https://[fe80::1%eth0]:2379\n", notAList},
      {"etcd = https://2001:db8::1:2379\n", notAList},
      {"etcd = https://10.0.0.256:2379\n", notAList},
      // The endpoints are checked before the pair.
      {"etcd = nope\netcd_cert = c.pem\n", notAList},
  };
  for (const Case& c : cases) {
    auto conf = configOf(dir, std::string(kGood) + c.lines);
    if (!c.want.empty()) {
      ASSERT_FALSE(conf) << c.lines;
      EXPECT_EQ(conf.error().message(), c.want) << c.lines;
      continue;
    }
    ASSERT_TRUE(conf) << c.lines << conf.error().message();
    // For accepted cases both fields are compared, so the cases without etcd expect them empty.
    EXPECT_EQ(conf->Etcd, c.endpoints) << c.lines;
    EXPECT_EQ(conf->EtcdPrefix, c.prefix) << c.lines;
  }
  // The three file paths come back exactly as written.
  auto files = configOf(dir, std::string(kGood) +
                                 "etcd = https://10.0.0.1:2379\netcd_ca = /e/ca.pem\n"
                                 "etcd_cert = /e/c.pem\netcd_key = /e/k.pem\n");
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(files->EtcdCA, "/e/ca.pem");
  EXPECT_EQ(files->EtcdCert, "/e/c.pem");
  EXPECT_EQ(files->EtcdKey, "/e/k.pem");
}

}  // namespace
}  // namespace nodra
