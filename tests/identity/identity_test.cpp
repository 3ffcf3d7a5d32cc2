/*
 * Tests the identity helpers: the rules for DNS-style names and their cleanup, group IDs, codes,
 * and certificate fingerprints. Codes are checked for their written form, their uniqueness across
 * 200 draws, and how typed variants normalize and hash. The fingerprint test makes real keys and
 * certificates with the openssl command-line tool in a temporary directory and compares the result
 * with openssl's own digest.
 */
#include "identity/identity.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <set>
#include <string>

#include "support.h"

namespace nodra {
namespace {

std::string label(size_t n, char c = 'a') { return std::string(n, c); }

// The cases require at least two labels. Each label is 1 to 63 lowercase letters, digits or inner
// hyphens, and the last label is two or more letters only. The whole name is at most 253 bytes,
// with no trailing dot.
TEST(Names, ValidName) {
  // 253 characters: three labels of 63, one of 57 and "com", with four dots.
  std::string longest = label(63) + "." + label(63) + "." + label(63) + "." + label(57) + ".com";
  ASSERT_EQ(longest.size(), 253u);
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"a.bc", true},
      {"relay.example.com", true},
      {"x-1.b2.example.org", true},
      {longest, true},
      {"a" + longest, false},  // 254 bytes
      {"localhost", false},
      {"a.b", false},
      {"a.b2", false},
      {"a.b-c", false},
      {"-a.com", false},
      {"a-.com", false},
      {label(63) + ".com", true},
      {label(64) + ".com", false},
      {"a..com", false},
      {".a.com", false},
      {"A.com", false},
      {"a.com.", false},
      {"a b.com", false},
      {"a_b.com", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidName(c.name), c.valid) << c.name;
}

// CleanName trims whitespace, including U+00A0 and tab, lowercases non-ASCII letters too, and
// drops one trailing dot. Trimming comes before that dot, so "com ." keeps its space, and "com.."
// keeps one dot.
TEST(Names, CleanName) {
  struct Case {
    const char* in;
    const char* out;
    bool valid;
  } cases[] = {
      {"  Relay.Example.COM. ", "relay.example.com", true},
      {"relay.example.com..", "relay.example.com.", false},
      {"relay.example.com .", "relay.example.com ", false},
      {"\u00a0Nodra.Example.Org\t", "nodra.example.org", true},
      {"ÄB.example.com", "äb.example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanName(c.in), c.out) << c.in;
    EXPECT_EQ(ValidName(CleanName(c.in)), c.valid) << c.in;
  }
}

// A group ID is 1 to 32 lowercase letters, digits or hyphens, not starting with a hyphen. The last
// good and the last bad case are exactly 32 and 33 characters long.
TEST(Names, GroupIDs) {
  for (const char* ok :
       {"default", "a", "0", "home-lab", "trailing-", "abcdefghijklmnopqrstuvwxyz012345"}) {
    EXPECT_TRUE(ValidGroupID(ok)) << ok;
  }
  for (const char* bad :
       {"", "-lead", "Upper", "with space", "dot.ted", "abcdefghijklmnopqrstuvwxyz0123456"}) {
    EXPECT_FALSE(ValidGroupID(bad)) << bad;
  }
}

TEST(Codes, MadeCodesHaveTheWrittenForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    auto code = makeCode();
    ASSERT_TRUE(code);
    // There are four groups of four alphabet characters with hyphens at positions 4, 9 and 14,
    // which makes 16 + 3 = 19 characters.
    ASSERT_EQ(code->size(), 19u);
    for (size_t k = 0; k < code->size(); k++) {
      if (k == 4 || k == 9 || k == 14) {
        EXPECT_EQ((*code)[k], '-');
      } else {
        EXPECT_NE(kCodeAlphabet.find((*code)[k]), std::string_view::npos) << *code;
      }
    }
    seen.insert(*code);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// NormalizeCode drops spaces and hyphens, trims the surrounding whitespace and uppercases. An
// inner tab is kept, so that code hashes differently. hashCode normalizes first, which is why each
// typed variant hashes like the made code.
TEST(Codes, NormalizeAndHash) {
  const std::string made = "ABCD-EFGH-JKMN-PQRT";
  for (const char* typed :
       {"abcd efgh jkmn pqrt", "  abcdefghjkmnpqrt\n", "AB-CD-EF-GH-JK-MN-PQ-RT"}) {
    EXPECT_EQ(NormalizeCode(typed), "ABCDEFGHJKMNPQRT") << typed;
    EXPECT_EQ(hashCode(typed), hashCode(made)) << typed;
  }
  EXPECT_EQ(NormalizeCode("abcd\tefgh"), "ABCD\tEFGH");
  EXPECT_NE(hashCode("abcd\tefgh-jkmn-pqrt"), hashCode(made));
  EXPECT_EQ(hashCode(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // "  -- " normalizes to nothing, so it hashes like the empty input.
  EXPECT_EQ(hashCode("  -- "), hashCode(""));
}

// Short uppercases the first 16 characters and groups them by four with hyphens. Shorter input
// gives a shorter form with no trailing hyphen, and anything past the 16th character is dropped.
TEST(Fingerprints, ShortForm) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {std::string(64, 'a'), "AAAA-AAAA-AAAA-AAAA"},
      {"abcdef", "ABCD-EF"},
      {"abcd", "ABCD"},
      {"ab", "AB"},
      {"", ""},
      {"0123456789abcdefXYZ", "0123-4567-89AB-CDEF"},
  };
  for (const auto& c : cases) EXPECT_EQ(Short(c.in), c.out) << c.in;
}

// The fingerprint covers the public key only: a new certificate for the same
// key keeps it, and it equals openssl's own SHA-256 of the DER public key.
TEST(Fingerprints, OfRealCertificatesMadeWithOpenSSL) {
  test::TempDir dir;
  // Runs a command inside the temporary directory through /bin/sh, fails the test on a nonzero
  // status and returns its standard output.
  auto sh = [&](const std::string& cmd) {
    auto r = test::runProgram("/bin/sh", {"-c", "cd " + dir.path() + " && " + cmd});
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.err;
    return r.out;
  };
  sh("openssl ecparam -name prime256v1 -genkey -noout -out k1.pem");
  sh("openssl ecparam -name prime256v1 -genkey -noout -out k2.pem");
  // a and b share key k1 but differ in subject and validity, while c has a's subject and validity
  // but key k2.
  sh("openssl req -x509 -new -key k1.pem -subj /CN=one -days 1 -out a.pem");
  sh("openssl req -x509 -new -key k1.pem -subj /CN=again -days 2 -out b.pem");
  sh("openssl req -x509 -new -key k2.pem -subj /CN=one -days 1 -out c.pem");
  // Takes a's public key, converts it to DER and hashes it with SHA-256. "-r" prints the digest
  // first, and cut keeps only that field.
  std::string expected =
      sh("openssl x509 -in a.pem -pubkey -noout | openssl pkey -pubin -outform DER "
         "| openssl dgst -sha256 -r | cut -d' ' -f1");
  expected.erase(expected.find_last_not_of("\n") + 1);

  auto fingerprint = [&](const std::string& name) {
    FILE* f = fopen(dir.file(name).c_str(), "r");
    EXPECT_NE(f, nullptr);
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    std::string fp = Fingerprint(cert);
    X509_free(cert);
    return fp;
  };
  std::string a = fingerprint("a.pem");
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a, expected);
  // Same key, new certificate: the fingerprint must not change.
  EXPECT_EQ(fingerprint("b.pem"), a);
  EXPECT_NE(fingerprint("c.pem"), a);
  EXPECT_EQ(Short(a).size(), 19u);
}

}  // namespace
}  // namespace nodra
