// The store's operations on codes, nodras, groups, domain tokens and the
// presence report, as the relay and the commands use them.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "identity/identity.h"
#include "store/store.h"
#include "store_fixture.h"
#include "support.h"
#include "util/text.h"

namespace nodra {
namespace {

using test::readFile;
using test::writeFile;

// Each test identity is 64 copies of one character, so identities differ by that letter alone; the
// upper-case copy at 380 still finds the lower-case record.
std::string fp(char c) { return std::string(64, c); }

// The same text is expected for a code that was already used and for one whose day has run out.
const char* kNotACode =
    "that is not a join code this relay made, or it was used or is more than a day old; make "
    "another with: nodra-relay code";

// For results that carry no value: success gives empty text and failure gives its message, so both
// can go through one EXPECT_EQ.
std::string messageOf(const Result<>& r) { return r ? "" : r.error().message(); }
template <typename T>
std::string messageOf(const Result<T>& r) {
  return r ? "" : r.error().message();
}

TEST_P(BackendTest, NewCodeMakesDefaultOrNeedsTheGroup) {
  auto code = store.NewCode("");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->size(), 19u);
  // with() hands the lambda the whole state; returning false asks for no write, so this only
  // inspects what NewCode left behind.
  ASSERT_TRUE(store.with([&](State& s) -> Result<bool> {
    EXPECT_EQ(s.Groups.size(), 1u);
    EXPECT_EQ(s.Groups[0].ID, "default");
    EXPECT_EQ(s.Groups[0].Created.offset(), 0);
    EXPECT_EQ(s.Codes.size(), 1u);
    // Only a hash of the code is kept, never the code itself, so the check hashes the returned
    // text to compare.
    EXPECT_EQ(s.Codes[0].Hash, hashCode(*code));
    // Expiry is the clock plus 86400 seconds, one day from the moment the code was made.
    EXPECT_EQ(s.Codes[0].Expires, clock.addSeconds(86400));
    EXPECT_EQ(s.Codes[0].Expires.offset(), 3600);
    return false;
  }));

  // A refused NewCode must leave the stored state byte for byte as it was, which the snapshot
  // taken before and after shows.
  const std::string before = snapshot();
  auto none = store.NewCode("smith");
  EXPECT_EQ(messageOf(none), "there is no group smith; make it with: nodra-relay group add smith");
  EXPECT_EQ(snapshot(), before);
}

TEST_P(BackendTest, AJoinCodeIsRedeemedOnceWithinADay) {
  auto code = store.NewCode("");
  ASSERT_TRUE(code);
  // Typed carelessly: lower case, spaces for hyphens.
  std::string typed = toLower(*code);
  // Lower case and spaces in place of hyphens must still match the code as it was made.
  std::replace(typed.begin(), typed.end(), '-', ' ');

  // A bad name is refused and leaves the code usable.
  EXPECT_EQ(messageOf(store.JoinUnless(typed, fp('a'), "localhost")),
            "the nodra needs a name first, like web.example.org");

  // The name is trimmed, lower-cased and loses its trailing dot; because the refusal above did not
  // spend the code, this join can still use it.
  auto joined = store.JoinUnless(typed, fp('a'), " A.Home.Test. ");
  ASSERT_TRUE(joined) << messageOf(joined);
  EXPECT_EQ(joined->Name, "a.home.test");
  EXPECT_EQ(joined->Group, "default");
  EXPECT_EQ(joined->Joined, clock);
  EXPECT_EQ(joined->Joined.offset(), 0);
  // The same code in its exact form now fails, because redeeming it once spent it.
  EXPECT_EQ(messageOf(store.JoinUnless(*code, fp('a'), "a.home.test")), kNotACode);

  // Expiry: usable until, not at, its end.
  auto late = store.NewCode("");
  ASSERT_TRUE(late);
  // The code expires at t+86400 and the clock now stands at exactly t+86400; equal already counts
  // as expired, so the join is refused.
  clock = clock.addSeconds(86400);
  EXPECT_EQ(messageOf(store.JoinUnless(*late, fp('b'), "b.home.test")), kNotACode);
}

TEST_P(BackendTest, JoinKeepsNamesAndIdentitiesApart) {
  ASSERT_TRUE(store.AddGroup("smith", ""));
  auto code = [&](std::string_view group = "") {
    auto c = store.NewCode(group);
    EXPECT_TRUE(c);
    return c.value_or("");
  };
  // The identity is set up Outside and Held, so that the later joins show which flags a rejoin
  // keeps.
  ASSERT_TRUE(store.JoinUnless(code(), fp('a'), "a.home.test"));
  ASSERT_TRUE(store.SetOutside(fp('a'), true));
  ASSERT_TRUE(store.Hold("a.home.test", true));

  // Another identity may not take the name; the code stays.
  const std::string spare = code();
  // The refused join leaves spare unspent, and the same code succeeds at 320.
  EXPECT_EQ(messageOf(store.JoinUnless(spare, fp('b'), "a.home.test")),
            "another nodra has joined as a.home.test; to free the name, on the relay: "
            "nodra-relay remove a.home.test");

  // The same identity again: name and group follow the code, Joined and Held
  // stay, Outside is cleared only with a new name.
  clock = clock.addSeconds(60);
  ASSERT_TRUE(store.Hold("a.home.test", false));
  ASSERT_TRUE(store.SetOutside(fp('a'), true));
  // Same identity, same name: the record is updated in place and Outside stays true.
  auto same = store.JoinUnless(spare, fp('a'), "a.home.test");
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->Outside);
  ASSERT_TRUE(store.Hold("a.home.test", true));
  // A code of another group moves the record there; the new name clears Outside, while Held and
  // the original Joined time, 60 seconds back, stay.
  auto moved = store.JoinUnless(code("smith"), fp('a'), "c.home.test");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->Name, "c.home.test");
  EXPECT_EQ(moved->Group, "smith");
  EXPECT_FALSE(moved->Outside);
  EXPECT_TRUE(moved->Held);
  EXPECT_EQ(moved->Joined, clock.addSeconds(-60));
  // Rejoining replaced the one record instead of adding a second.
  auto all = store.List("");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);

  // A live session under another name refuses a copy of the identity.
  const std::string copy = code();
  // The callback maps a fingerprint to the name its live session uses, or to empty text when it
  // has none.
  Store::ConnectedAs live = [](std::string_view f) {
    return f == fp('a') ? std::string("c.home.test") : std::string();
  };
  EXPECT_EQ(messageOf(store.JoinUnless(copy, fp('a'), "d.home.test", live)),
            "a nodra with this same identity is connected as c.home.test now: this one is "
            "probably a copy of its card. On this one, remove /var/db/nodra/fleet/identity.crt "
            "and identity.key and restart the nodra, so it makes its own; then join again");
  // Joining under the very name of the live session is allowed; only a different name is taken for
  // a copy.
  EXPECT_TRUE(store.JoinUnless(copy, fp('a'), "c.home.test", live));
}

TEST_P(BackendTest, RemoveListHoldAndSetOutsideFindTheirRecord) {
  ASSERT_TRUE(store.AddGroup("smith", ""));
  ASSERT_TRUE(store.with([&](State& s) -> Result<bool> {
    // The records are stored out of order, so the checks below show that List sorts by name
    // itself.
    s.Nodras = {Nodra{fp('c'), "c.home.test", false, clock, "smith", false},
                Nodra{fp('a'), "a.home.test", true, clock, "default", false},
                Nodra{fp('b'), "b.home.test", false, clock, "smith", false}};
    return true;
  }));

  auto names = [](const std::vector<Nodra>& v) {
    std::string out;
    for (const auto& n : v) out += n.Name + " ";
    return out;
  };
  EXPECT_EQ(names(store.List("").value()), "a.home.test b.home.test c.home.test ");
  EXPECT_EQ(names(store.List("smith").value()), "b.home.test c.home.test ");
  // An unknown group is an error, not an empty list.
  EXPECT_EQ(messageOf(store.List("nobody")), "there is no group nobody");

  // Hold returns the record as it stood before the change (Outside still true); the stored record
  // afterwards has Outside cleared.
  auto before = store.Hold("A.home.test.", true);
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->Outside);
  auto held = store.ByFingerprint(fp('a')).value();
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->Held);
  EXPECT_FALSE(held->Outside);
  ASSERT_TRUE(store.Hold("a.home.test", false));
  EXPECT_FALSE(store.ByFingerprint(fp('a')).value()->Held);
  // Releasing the hold does not bring Outside back.
  EXPECT_FALSE(store.ByFingerprint(fp('a')).value()->Outside);
  EXPECT_EQ(messageOf(store.Hold("x.home.test", true)), "no nodra has joined as x.home.test");

  // Remove takes a name, normalized like a join name, or a fingerprint in either case, and returns
  // the removed record.
  auto byName = store.Remove(" C.Home.Test. ");
  ASSERT_TRUE(byName && *byName);
  EXPECT_EQ((*byName)->Fingerprint, fp('c'));
  auto byPrint = store.Remove(std::string(64, 'B'));
  ASSERT_TRUE(byPrint && *byPrint);
  EXPECT_EQ((*byPrint)->Name, "b.home.test");

  const std::string before2 = snapshot();
  // A name nobody holds is success with no record, not an error; that call and the refused
  // SetOutside leave the state unchanged.
  auto missing = store.Remove("x.home.test");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_EQ(messageOf(store.SetOutside(fp('b'), true)), "this nodra has not joined this relay");
  EXPECT_EQ(snapshot(), before2);
}

TEST_P(BackendTest, GroupIDsFollowTheirRule) {
  const std::string longest(32, 'a');
  // Accepted: 1 to 32 characters, and digits or a trailing hyphen are fine. Refused below: empty,
  // 33 characters, a leading hyphen, capitals, and other punctuation.
  for (const std::string& id : std::vector<std::string>{"a", "0", "a-", longest}) {
    EXPECT_TRUE(store.AddGroup(id, "")) << id;
  }
  for (const std::string& id :
       std::vector<std::string>{"", longest + "a", "-a", "Smith", "a_b", "a.b", "tab\there"}) {
    EXPECT_EQ(messageOf(store.AddGroup(id, "")),
              quote(id) + ": a group's name is lower-case letters, digits and hyphens, up to 32");
  }
  // The message quotes the id with escapes, so a tab shows as backslash-t.
  EXPECT_EQ(quote("tab\there"), "\"tab\\there\"");
  EXPECT_EQ(messageOf(store.AddGroup("a", "again")), "there is a group a already");
}

TEST_P(BackendTest, GroupsAreCountedSortedAndRemovedWithTheirMembers) {
  // With no groups at all, Groups lists nothing; unlike NewCode, it creates no default group.
  auto empty = store.Groups();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // The title is stored trimmed of its surrounding spaces and tab.
  ASSERT_TRUE(store.AddGroup("zeta", "  The Zetas \t"));
  ASSERT_TRUE(store.AddGroup("alpha", ""));
  ASSERT_TRUE(store.with([&](State& s) -> Result<bool> {
    s.Nodras = {Nodra{fp('1'), "1.home.test", false, clock, "zeta", false},
                Nodra{fp('2'), "2.home.test", false, clock, "alpha", false},
                Nodra{fp('3'), "3.home.test", true, clock, "zeta", true}};
    s.Codes = {storedCode{"z1", clock.addSeconds(10), "zeta"},
               storedCode{"a1", clock.addSeconds(10), "alpha"},
               storedCode{"z2", clock.addSeconds(20), "zeta"}};
    return true;
  }));
  // Codes expiring at or before now are not counted: z1 and a1 expire at +10, so alpha has 0 codes
  // and zeta keeps only z2 (+20).
  clock = clock.addSeconds(10);  // z1 and a1 expire exactly now
  auto groups = store.Groups();
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].ID, "alpha");
  EXPECT_EQ((*groups)[0].Codes, 0);
  EXPECT_EQ((*groups)[1].ID, "zeta");
  EXPECT_EQ((*groups)[1].Title, "The Zetas");
  // The held, outside member is counted like any other.
  EXPECT_EQ((*groups)[1].Nodras, 2);
  EXPECT_EQ((*groups)[1].Codes, 1);

  // Removing a group returns its members in name order and drops its codes as well, as the check
  // at 442 confirms.
  auto removed = store.RemoveGroup("zeta");
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->size(), 2u);
  EXPECT_EQ((*removed)[0].Name, "1.home.test");
  EXPECT_EQ((*removed)[1].Name, "3.home.test");
  EXPECT_TRUE((*removed)[1].Held);
  ASSERT_TRUE(store.with([&](State& s) -> Result<bool> {
    EXPECT_EQ(s.Groups.size(), 1u);
    EXPECT_EQ(s.Nodras.size(), 1u);
    EXPECT_TRUE(std::none_of(s.Codes.begin(), s.Codes.end(),
                             [](const storedCode& c) { return c.Group == "zeta"; }));
    return false;
  }));
  EXPECT_EQ(messageOf(store.RemoveGroup("zeta")), "there is no group zeta");

  clock = clock.addSeconds(1);
  ASSERT_TRUE(store.AddGroup("empty", ""));
  // A group with no members is removed with an empty list, not an error.
  auto none = store.RemoveGroup("empty");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_P(BackendTest, DomainTokensAreStoredListedFoundAndForgotten) {
  EXPECT_TRUE(store.Domains().value().empty());
  EXPECT_EQ(store.TokenFor("a.home.test").Token, "");

  // Domain and token are both trimmed, and the domain is also lower-cased and loses its trailing
  // dot; adding home.test again at 460 replaces its token.
  ASSERT_TRUE(store.AddDomain("  Home.TEST. ", "  tok-home \n"));
  ASSERT_TRUE(store.AddDomain("home.test", "tok-home2"));
  ASSERT_TRUE(store.AddDomain("b.home.test", "tok-b"));

  // Empty tokens and tokens with blanks or line breaks inside are refused.
  for (const std::string bad : {"a b", "a\tb", "a\rb", "a\nb", "", "  "}) {
    EXPECT_EQ(messageOf(store.AddDomain("c.home.test", bad)), "that is not a Cloudflare token");
  }
  EXPECT_EQ(messageOf(store.AddDomain("localhost", "t")),
            "\"localhost\" is not a domain, like example.org");
  EXPECT_EQ(store.Domains().value(), (std::vector<std::string>{"b.home.test", "home.test"}));

  struct Case {
    std::string name, token, domain;
  };
  // The longest stored domain that is the name itself or ends it at a dot wins: a.b.home.test
  // takes b.home.test, while myhome.test matches nothing because home.test does not start after a
  // dot there.
  for (const Case& c : std::vector<Case>{{"a.b.home.test", "tok-b", "b.home.test"},
                                         {"A.B.Home.test.", "tok-b", "b.home.test"},
                                         {"c.home.test", "tok-home2", "home.test"},
                                         {"home.test", "tok-home2", "home.test"},
                                         {"myhome.test", "", ""},
                                         {"test", "", ""}}) {
    DomainToken t = store.TokenFor(c.name);
    EXPECT_EQ(t.Token, c.token) << c.name;
    EXPECT_EQ(t.Domain, c.domain) << c.name;
  }

  ASSERT_TRUE(store.RemoveDomain("Home.Test."));
  EXPECT_EQ(store.TokenFor("c.home.test").Token, "");
  EXPECT_EQ(messageOf(store.RemoveDomain("home.test")), "there is no token for home.test");
  // An invalid domain gets the same "no token" message instead of a format error.
  EXPECT_EQ(messageOf(store.RemoveDomain("localhost")), "there is no token for localhost");
}

TEST_F(StoreTest, DomainTokenFilesAreSecretAndStrayFilesAreNoDomains) {
  ASSERT_TRUE(store.AddDomain("  Home.TEST. ", "  tok-home \n"));
  // The token is stored trimmed with one newline, in a file of mode 0600 inside a directory of
  // mode 0700.
  EXPECT_EQ(readFile(store.domainDir() + "/home.test.token"), "tok-home\n");
  struct stat st {};
  ASSERT_EQ(::stat((store.domainDir() + "/home.test.token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store.domainDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(store.AddDomain("b.home.test", "tok-b"));

  // A temporary, a file without the .token suffix and a name in upper case are all left out of the
  // listing.
  for (const std::string f : {"home.test.token.tmp", "README", "Home.test.token"}) {
    writeFile(store.domainDir() + "/" + f, "x\n");
  }
  EXPECT_EQ(store.Domains().value(), (std::vector<std::string>{"b.home.test", "home.test"}));

  // An unreadable longest match falls back to the next shorter one.
  ASSERT_EQ(::unlink((store.domainDir() + "/b.home.test.token").c_str()), 0);
  // A directory in place of the b.home.test token cannot be read, so the lookup falls back to
  // home.test.
  ASSERT_EQ(::mkdir((store.domainDir() + "/b.home.test.token").c_str(), 0700), 0);
  EXPECT_EQ(store.TokenFor("a.b.home.test").Token, "tok-home");
}

TEST_F(StoreTest, PresenceReportIsOneSortedLine) {
  auto missing = store.ReadNow();
  ASSERT_FALSE(missing);
  // A missing report is told apart as no_such_file_or_directory, which the concurrency test relies
  // on.
  EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));

  clock = Time::fromUnix(1772704800, 250'000'000, 3600);
  ASSERT_TRUE(store.WriteNow({}));
  // The time is written in UTC with the fraction cut to .25, whatever offset the clock carries.
  EXPECT_EQ(readFile(store.Dir + "/now.json"),
            "{\"at\":\"2026-03-05T10:00:00.25Z\",\"connected\":[]}");
  ASSERT_TRUE(store.WriteNow({"c.test", "a\u00e9<b>.test", "b.test"}));
  EXPECT_EQ(readFile(store.Dir + "/now.json"),
            "{\"at\":\"2026-03-05T10:00:00.25Z\",\"connected\":[\"a\u00e9\\u003cb\\u003e.test\","
            "\"b.test\",\"c.test\"]}");
  auto report = store.ReadNow();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->At, clock);
  EXPECT_EQ(report->Connected, (std::set<std::string>{"a\u00e9<b>.test", "b.test", "c.test"}));

  writeFile(store.Dir + "/now.json", "{\"at\":\"soon\",\"connected\":[]}");
  // A report whose time does not parse is a failure, not an empty report.
  EXPECT_FALSE(store.ReadNow());
}

TEST_F(StoreTest, ReportsWrittenAtOnceNeverMix) {
  // The service writes from its periodic task and from sessions that begin
  // or end; a reader must always find one whole report.
  std::atomic<bool> done = false;
  std::atomic<int> broken = 0;
  std::thread reader([&] {
    while (!done) {
      auto r = store.ReadNow();
      // Any failure other than a missing file means the reader saw a torn or mixed report.
      if (!r && !r.error().is(std::errc::no_such_file_or_directory)) broken++;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; w++) {
    writers.emplace_back([&, w] {
      // Each writer writes a different size (50, 100, 150 or 200 names), so a mix of two reports
      // would not parse as one.
      std::vector<std::string> names(50 * (w + 1), fmt::format("n{}.home.test", w));
      for (int i = 0; i < 100; i++) EXPECT_TRUE(store.WriteNow(names));
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(broken, 0);
}

// Sets up the parameterized BackendTest cases; the StoreTest cases run once on their own fixture.
NODRA_ON_BOTH_BACKENDS(BackendTest);

}  // namespace
}  // namespace nodra
