// The LDAP backend's waits and the program: Esc and closing the window reach into every wait (a
// stop requested while the client waits on a server that has stopped answering ends the call
// within a wait slice or so, with the cancelled status, long before the tree's time-out would),
// and the window's events go on being handled while an answer comes in slowly.
#include <gtest/gtest.h>
#include <ldap.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <functional>
#include <thread>

#include "FakeLdapServer.h"
#include "LdapFixture.h"
#include "Slapd.h"
#include "TestSupport.h"
#include "U_NDS.h"
#include "WaitHook.h"

namespace qm::test {
namespace {

using Clock = std::chrono::steady_clock;
// Far above a wait slice; far below the time-out of 30 s, which a stop that did not reach the
// wait would have to sit out.
constexpr auto kStopWithin = std::chrono::milliseconds(1500);
constexpr auto kStopAfter = std::chrono::milliseconds(300);

class LdapStopTest : public LdapClientTest {
 protected:
  // Runs `operation` with a stop requested after kStopAfter; returns its status and how long
  // it ran past the request.
  std::pair<int32_t, Clock::duration> RunStopped(const std::function<int32_t()>& operation) {
    return test::RunStopped(token_, kStopAfter, operation);
  }

  StopToken& token_ = stop_;  // the client's
};

int32_t WalkStatus(DirContext ctx, const std::string& name) {
  int32_t failure = 0;
  WalkSubtree(
      ctx, name, [](const std::string&, const std::string&, void*) {}, &failure,
      [](const std::string&, int32_t status, void* data) {
        auto* f = static_cast<int32_t*>(data);
        if (*f == 0) *f = status;
      });
  return failure;
}

// Switches to the tree as the window does: who-am-I and the listing of its container come with
// the switch, so what is asked after it goes to the server.
void SwitchAsTheWindowDoes(DirContext ctx, const std::string& container) {
  ASSERT_EQ(ChangeTree(ctx, "CORP"), 0);
  std::string me;
  GetMyName(ctx, me);
  FakeStrings containers, objects;
  ASSERT_EQ(ListContainer(ctx, container, containers, objects), 0);
}

TEST_F(LdapStopTest, AStopEndsEveryWaitOnAFrozenServer) {
  GeneratedTree tree = GenerateTree(TreeShape::kRandom, 200, 20, "o=Corp");
  Slapd slapd({"o=Corp", tree.ldif});
  ASSERT_TRUE(StartClient("source = " + slapd.Url() + "\ntimeout = 30"));
  SwitchAsTheWindowDoes(ctx_, "o=Corp");
  slapd.Freeze();
  struct Case {
    const char* name;
    std::function<int32_t()> run;
  } cases[] = {
      {"listing",
       [&] {
         FakeStrings containers, objects;
         return ListContainer(ctx_, "o=Corp", containers, objects);
       }},
      {"direct count",
       [&] {
         int32_t count = 0;
         return CountObjects(ctx_, "o=Corp", count);
       }},
      {"subtree search", [&] { return WalkStatus(ctx_, "o=Corp"); }},
  };
  for (const Case& c : cases) {
    auto [status, late] = RunStopped(c.run);
    EXPECT_EQ(status, kErrCancelled) << c.name << ": " << StatusText(status);
    EXPECT_LT(late, kStopWithin) << c.name;
  }
  slapd.Thaw();
}

// A count over a tree whose part on a second server is frozen: the stop reaches the wait on the
// parts read side by side, and the part's connection made before it froze.
TEST_F(LdapStopTest, AStopEndsTheWaitOnAPartOnAFrozenServer) {
  const std::string top = "dn: o=Corp\nobjectClass: organization\no: Corp\n\n";
  const std::string east = "dn: ou=East,o=Corp\nobjectClass: organizationalUnit\nou: East\n\n";
  Slapd away({"o=Corp", top + east + "dn: cn=e1,ou=East,o=Corp\nobjectClass: device\ncn: e1\n\n"});
  Slapd home({"o=Corp", top +
                            "dn: ou=East,o=Corp\nobjectClass: referral\nobjectClass: "
                            "extensibleObject\nou: East\nref: " +
                            away.Url() + "/ou=East,o=Corp\n\n"});
  ASSERT_TRUE(StartClient("source = " + home.Url() + "\nfollow_referrals = " +
                          away.Url().substr(std::string("ldap://").size()) + "\ntimeout = 30"));
  ASSERT_EQ(ChangeTree(ctx_, "CORP"), 0);
  int32_t count = 0;
  ASSERT_EQ(CountObjects(ctx_, "ou=East.o=Corp", count), 0);  // connected to the part's server
  ASSERT_EQ(count, 1);
  away.Freeze();
  auto [status, late] = RunStopped([&] { return WalkStatus(ctx_, "o=Corp"); });
  away.Thaw();
  EXPECT_EQ(status, kErrCancelled) << StatusText(status);
  EXPECT_LT(late, kStopWithin);
}

// A size limit refuses the one subtree search, so the walk lists container by container with
// listings read ahead; the server freezes part-way, while read-ahead listings are on their way.
TEST_F(LdapStopTest, AStopEndsTheReadAheadOfAWalkOnAFrozenServer) {
  GeneratedTree tree = GenerateTree(TreeShape::kRandom, 400, 5, "o=Corp");
  Slapd slapd({"o=Corp", tree.ldif, 40});
  ASSERT_TRUE(StartClient("source = " + slapd.Url() + "\ntimeout = 30"));
  ASSERT_EQ(ChangeTree(ctx_, "CORP"), 0);
  struct Walk {
    Slapd* slapd = nullptr;
    StopToken* token = nullptr;
    int calls = 0;
    int32_t failure = 0;
    std::thread stopper;
    Clock::time_point requested{};
  } walk;
  walk.slapd = &slapd;
  walk.token = &token_;
  auto start = Clock::now();
  WalkSubtree(
      ctx_, "o=Corp",
      [](const std::string&, const std::string&, void* data) {
        auto* w = static_cast<Walk*>(data);
        if (++w->calls != 5) return;
        w->slapd->Freeze();
        w->stopper = std::thread([w] {
          std::this_thread::sleep_for(kStopAfter);
          w->requested = Clock::now();
          w->token->Request();
        });
      },
      &walk,
      [](const std::string&, int32_t status, void* data) {
        auto* w = static_cast<Walk*>(data);
        if (w->failure == 0) w->failure = status;
      });
  auto ended = Clock::now();
  ASSERT_TRUE(walk.stopper.joinable()) << "the walk ended before the server froze";
  walk.stopper.join();
  token_.Clear();
  slapd.Thaw();
  EXPECT_EQ(walk.failure, kErrCancelled) << StatusText(walk.failure);
  EXPECT_LT(ended - walk.requested, kStopWithin);
  EXPECT_LT(ended - start, std::chrono::seconds(10));
}

// The threads of this process now.
size_t ThreadCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

// A login that a stop left waiting on a silent server is the client's own: destroying the client
// ends it and waits for it, long before the tree's time-out, and nothing of it runs on after (a
// thread left behind would touch what the client and, at exit, the process have freed).
TEST_F(LdapStopTest, AStopEndsConnectingAndLoggingIn) {
  FakeLdapOptions silent;
  silent.fault.kind = FakeFault::kSilentAfterAccept;
  FakeLdapServer fake(silent);
  std::string password = dir_.Write("pw", Slapd::kPassword);
  chmod(password.c_str(), 0600);
  struct Case {
    const char* name;
    std::string settings;
  } cases[] = {
      {"anonymous, the first search", "source = " + fake.Url() + "\ntimeout = 30"},
      {"simple bind", "source = " + fake.Url() + "\nbind_dn = cn=admin,o=Fake\npassword_file = " +
                          password + "\nallow_cleartext_password = yes\ntimeout = 30"},
  };
  for (const Case& c : cases) {
    LdapClientTest::TearDown();
    size_t threadsBefore = ThreadCount();
    ASSERT_TRUE(StartClient(c.settings));
    auto [status, late] = RunStopped([&] { return ChangeTree(ctx_, "CORP"); });
    EXPECT_EQ(status, kErrCancelled) << c.name << ": " << StatusText(status);
    EXPECT_LT(late, kStopWithin) << c.name;
    auto start = Clock::now();
    LdapClientTest::TearDown();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(15)) << c.name << ": the time-out is 30 s";
    EXPECT_EQ(ThreadCount(), threadsBefore) << c.name << ": a login's thread outlived its client";
  }
}

// A server that froze during a report: once it has not answered within the time-out, what is left
// of the report on it fails at once, naming it, instead of waiting the time-out again for every
// container. Thawed, the next report reads it whole.
TEST_F(LdapStopTest, AFrozenServerCostsAReportOneTimeOut) {
  GeneratedTree tree = GenerateTree(TreeShape::kRandom, 400, 5, "o=Corp");
  // The size limit refuses the one subtree search: the report lists container by container.
  Slapd slapd({"o=Corp", tree.ldif, 40});
  constexpr int kTimeout = 3;
  ASSERT_TRUE(StartClient("source = " + slapd.Url() + "\ntimeout = " + std::to_string(kTimeout)));
  ASSERT_EQ(ChangeTree(ctx_, "CORP"), 0);
  SubtreeTally whole;
  ASSERT_EQ(TallySubtree(ctx_, "o=Corp", {}, whole), 0);
  ASSERT_GT(whole.nodes.size(), 10u) << "a report of a few containers proves nothing here";

  bool frozen = false;
  SubtreeTally cut;
  auto start = Clock::now();
  int32_t status = TallySubtree(
      ctx_, "o=Corp",
      [&](uint64_t) {
        if (!frozen) slapd.Freeze();
        frozen = true;
      },
      cut);
  auto took = Clock::now() - start;
  std::string why = Client().DirLastErrorText();
  slapd.Thaw();
  ASSERT_TRUE(frozen);
  EXPECT_LT(took, std::chrono::seconds(3 * kTimeout))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // Cut short where the server froze: a failure, or containers marked as not read, for its
  // silence.
  bool marked = std::any_of(cut.nodes.begin(), cut.nodes.end(),
                            [](const TallyNode& n) { return n.status == kErrTimeout; });
  EXPECT_TRUE(status == kErrTimeout || (status == 0 && marked)) << StatusText(status);
  EXPECT_NE(why.find(slapd.Url()), std::string::npos) << why;

  SubtreeTally again;
  ASSERT_EQ(TallySubtree(ctx_, "o=Corp", {}, again), 0);
  EXPECT_EQ(again.Objects(), whole.Objects());
  EXPECT_TRUE(std::all_of(again.nodes.begin(), again.nodes.end(),
                          [](const TallyNode& n) { return n.status == kOk; }));
}

// A server that sends a large answer a message at a time, each soon after the one before: the
// waits never run out, yet the window must still get its events every few milliseconds.
TEST_F(LdapStopTest, ATricklingAnswerLetsTheWindowsEventsThrough) {
  FakeLdapOptions options;
  options.entries = {{"o=Fake", {"top", "organization"}}};
  constexpr int kEntries = 300;
  for (int i = 0; i < kEntries; ++i) {
    options.entries.push_back({"cn=d" + std::to_string(i) + ",o=Fake", {"top", "device"}});
  }
  options.fault.kind = FakeFault::kTrickle;
  options.fault.scope = LDAP_SCOPE_ONELEVEL;
  options.fault.trickleMs = 3;
  FakeLdapServer fake(options);
  ASSERT_TRUE(StartClient("source = " + fake.Url() + "\ntimeout = 30"));
  SwitchAsTheWindowDoes(ctx_, "o=Fake");
  auto lastPump = Clock::now();
  Clock::duration longestGap{};
  platform_.onPump = [&] {
    auto now = Clock::now();
    longestGap = std::max(longestGap, now - lastPump);
    lastPump = now;
  };
  FakeStrings containers, objects;
  auto start = Clock::now();
  int32_t status = ListContainer(ctx_, "o=Fake", containers, objects);
  auto took = Clock::now() - start;
  platform_.onPump = nullptr;
  EXPECT_EQ(status, 0);
  EXPECT_EQ(objects.Count(), kEntries);
  // The answer takes about a second; a wait that let nothing through would show it as one gap.
  EXPECT_GT(took, std::chrono::milliseconds(kEntries * 3 / 2));
  EXPECT_LT(longestGap, std::chrono::milliseconds(100))
      << std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count() << " ms";
  EXPECT_GT(fake.Log().struck, 0);
}

}  // namespace
}  // namespace qm::test
