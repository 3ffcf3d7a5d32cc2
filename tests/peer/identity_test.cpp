// The nodra's key and certificate on disk: made private and whole, never
// replaced while the key is there, never written through a planted link,
// and refused once others can read the key.
#include "identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support.h"

namespace nodra::test {
namespace {

int modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::string fingerprintIn(const std::string& dir) {
  auto id = peer::loadIdentity(dir);
  if (!id) {
    ADD_FAILURE() << id.error().message();
    return "";
  }
  return (*id)->fingerprint;
}

TEST(PeerIdentity, MadeOncePrivateAndWhole) {
  TempDir home;
  std::string dir = home.file("nodra");
  std::string first = fingerprintIn(dir);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(modeOf(dir), 0700);
  EXPECT_EQ(modeOf(dir + "/identity.key"), 0600);
  EXPECT_EQ(modeOf(dir + "/identity.crt"), 0600);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"identity.crt", "identity.key"}));  // no .tmp left
  EXPECT_EQ(fingerprintIn(dir), first);

  // A lost certificate is made again for the same key: the same nodra.
  std::string key = readFile(dir + "/identity.key");
  ASSERT_EQ(::unlink((dir + "/identity.crt").c_str()), 0);
  EXPECT_EQ(fingerprintIn(dir), first);
  EXPECT_EQ(readFile(dir + "/identity.key"), key);

  // A lost key is a new nodra, with a certificate of its own.
  ASSERT_EQ(::unlink((dir + "/identity.key").c_str()), 0);
  std::string second = fingerprintIn(dir);
  EXPECT_FALSE(second.empty());
  EXPECT_NE(second, first);
  EXPECT_EQ(fingerprintIn(dir), second);
}

TEST(PeerIdentity, KeyOthersCanReadIsRefused) {
  TempDir home;
  std::string dir = home.path();
  ASSERT_FALSE(fingerprintIn(dir).empty());
  std::string key = dir + "/identity.key";
  for (int mode : {0640, 0604, 0644, 0660}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(key.c_str(), static_cast<mode_t>(mode)), 0);
    auto id = peer::loadIdentity(dir);
    ASSERT_FALSE(id);
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", mode);
    EXPECT_EQ(id.error().message(),
              key + " is readable by others than its owner (mode " + octal +
                  "). If no one else can have read it, make it private with: chmod 600 " + key +
                  ". If someone may have, remove identity.key and identity.crt from " + dir +
                  " and join again, since whoever holds the key can pass for this nodra");
    EXPECT_EQ(modeOf(key), mode);  // left as it was, for its owner to judge
  }
  ASSERT_EQ(::chmod(key.c_str(), 0400), 0);
  EXPECT_TRUE(peer::loadIdentity(dir));
}

TEST(PeerIdentity, PlantedLinksAndStrangersAreNotFollowed) {
  TempDir home, other;
  std::string dir = home.path();
  std::string victim = other.file("victim");
  writeFile(victim, "untouched", 0644);

  // A link where the new key's temporary file goes is removed, not written
  // through.
  ASSERT_EQ(::symlink(victim.c_str(), (dir + "/identity.key.tmp").c_str()), 0);
  ASSERT_FALSE(fingerprintIn(dir).empty());
  EXPECT_EQ(readFile(victim), "untouched");
  EXPECT_EQ(modeOf(dir + "/identity.key"), 0600);

  struct Case {
    std::string name;  // the file replaced
    std::function<void(const std::string&)> plant;
    std::string want;
  } cases[] = {
      {"identity.key",
       [&](const std::string& p) { ASSERT_EQ(::symlink(victim.c_str(), p.c_str()), 0); },
       dir + "/identity.key is a symbolic link; nodra-peer reads only a file there"},
      {"identity.key", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
       dir + "/identity.key is not a regular file"},
      {"identity.key", [](const std::string& p) { writeFile(p, "not a key\n"); },
       dir + "/identity.key holds no key that can be read; remove identity.key and identity.crt "
             "to make a new identity, and join again"},
      {"identity.crt", [](const std::string& p) { writeFile(p, "not a certificate\n"); },
       dir + "/identity.crt holds no certificate that can be read; remove it, and nodra-peer "
             "makes a new one for the same key"},
  };
  std::string key = readFile(dir + "/identity.key"), cert = readFile(dir + "/identity.crt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string path = dir + "/" + c.name;
    std::string keep = c.name == "identity.key" ? key : cert;
    ASSERT_EQ(::rename(path.c_str(), (path + ".saved").c_str()), 0);
    c.plant(path);
    auto id = peer::loadIdentity(dir);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), c.want);
    std::filesystem::remove_all(path);
    ASSERT_EQ(::rename((path + ".saved").c_str(), path.c_str()), 0);
  }
  EXPECT_EQ(readFile(victim), "untouched");

  // Another nodra's certificate beside this key.
  TempDir stranger;
  ASSERT_FALSE(fingerprintIn(stranger.path()).empty());
  writeFile(dir + "/identity.crt", readFile(stranger.file("identity.crt")));
  auto id = peer::loadIdentity(dir);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), dir + "/identity.crt is not the certificate of the key in " +
                                      dir +
                                      "/identity.key; remove it, and nodra-peer makes a "
                                      "new one for that key");
}

// root joining for a service that runs as the state directory's owner.
TEST(PeerIdentity, RootMakesTheFilesTheDirectoryOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir home;
  ASSERT_EQ(::chown(home.path().c_str(), 4321, 4322), 0);
  ASSERT_FALSE(fingerprintIn(home.path()).empty());
  for (const char* name : {"identity.key", "identity.crt"}) {
    struct stat st {};
    ASSERT_EQ(::stat(home.file(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u) << name;
    EXPECT_EQ(st.st_gid, 4322u) << name;
  }
}

}  // namespace
}  // namespace nodra::test
