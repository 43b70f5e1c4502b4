// The real directory client, through the directory unit, against a server that misbehaves: each
// way must end the tree switch, the listing, the count or the walk in a failure status, soon and
// without taking much memory; never a hang, a crash, or a cut result passed off as complete. Each
// case runs in a child process that the test watches, so that a client that hangs or swallows
// memory is stopped and reported instead of taking the whole test run with it.
#include <gtest/gtest.h>
#include <ldap.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "FakeLdapServer.h"
#include "Slapd.h"
#include "TestSupport.h"
#include "U_NDS.h"
#include "WorkstationClient.h"

namespace qm::test {
namespace {

using Clock = std::chrono::steady_clock;

// Long enough that the healthy part of a case (the tree switch) never runs into it on a loaded
// machine under the sanitizers, with directory servers starting beside it (4 s was
// once too short for a login there).
constexpr int kTimeoutSeconds = 8;
// Whatever the server does, the client gives up within a few of its time-outs.
constexpr double kBoundSeconds = 3.0 * kTimeoutSeconds;
// Room for a few pages and a message of the largest size a client may accept; far less than the
// hundreds of megabytes a message that is as large as it claims would take.
constexpr long kBoundGrowthKb = 96 << 10;
// A child past either is stopped: its client hangs or grows without end.
constexpr auto kStopAfter = std::chrono::seconds(4 * kTimeoutSeconds);
constexpr long kStopAboveKb = 1024 << 10;

// kEnter goes into o=Fake.o=Fake, where a reference back to the server would lead; kTally reads
// the subtree as the report does.
enum class Action { kSwitch, kList, kCount, kWalk, kEnter, kTally };

const char* ActionName(Action action) {
  switch (action) {
    case Action::kSwitch:
      return "switch";
    case Action::kList:
      return "listing";
    case Action::kCount:
      return "count";
    case Action::kWalk:
      return "walk";
    case Action::kEnter:
      return "going into a reference";
    case Action::kTally:
      return "report";
  }
  return "?";
}

// The search scope an action's fault is kept to, so that it strikes the action's own search and
// not the look-ups before it.
int ScopeOf(Action action) {
  switch (action) {
    case Action::kList:
    case Action::kCount:
      return LDAP_SCOPE_ONELEVEL;
    case Action::kWalk:
      return LDAP_SCOPE_SUBTREE;
    case Action::kEnter:
      return LDAP_SCOPE_BASE;
    default:
      return -1;
  }
}

// What the child reports through its pipe.
struct Result {
  int32_t status = 0;   // the switch's, else the action's (a walk's first failure); 0: complete
  int64_t entries = 0;  // listed, counted, or containers walked
  char user[64] = {};   // after a switch: who the tree says is logged in
  double seconds = 0;
  long grewKb = 0;  // the child's peak over what it held before
  char detail[512] = {};  // what the client said about its last failure
};

// Switches a context to the tree CORP of `config` and does `action` on o=Fake.
Result Drive(const std::string& config, Action action) {
  ResetPeakMemory();
  MemoryUse before = ReadMemoryUse();
  auto start = Clock::now();
  RecordingPlatform platform;
  WorkstationClient client({ConfigLocation::Kind::kFile, config}, PlatformHooks(platform, nullptr));
  SetDirClient(&client);
  SetPlatform(&platform);
  Result r;
  DirContext ctx = 0;
  r.status = client.ClientInit(nullptr, nullptr);
  if (r.status == 0) r.status = client.DirCreateContext(ctx);
  if (r.status == 0) r.status = client.DirSetContext(ctx, kCtxTreeName, "CORP");
  if (r.status == 0) {
    if (action == Action::kSwitch) {
      // As the window asks right after a switch.
      char user[kWhoAmIBufferSize] = {};
      r.status = client.DirWhoAmI(ctx, user);
      std::string(user).copy(r.user, sizeof r.user - 1);
    } else if (action == Action::kList) {
      FakeStrings containers, objects;
      r.status = ListContainer(ctx, "o=Fake", containers, objects);
      r.entries = static_cast<int64_t>(objects.items.size());
    } else if (action == Action::kCount) {
      int32_t count = 0;
      r.status = CountObjects(ctx, "o=Fake", count);
      r.entries = count;
    } else if (action == Action::kEnter) {
      r.status = client.DirSetContext(ctx, kCtxNameContext, "o=Fake.o=Fake");
    } else if (action == Action::kWalk) {
      WalkSubtree(
          ctx, "o=Fake",
          [](const std::string&, const std::string&, void* data) {
            ++static_cast<Result*>(data)->entries;
          },
          &r,
          [](const std::string&, int32_t status, void* data) {
            auto* result = static_cast<Result*>(data);
            if (result->status == 0) result->status = status;
          });
    } else if (action == Action::kTally) {
      SubtreeTally tally;
      r.status = client.TallySubtree(ctx, ".o=Fake", TallyRequest(), nullptr, tally);
      for (const TallyNode& node : tally.nodes) {
        if (r.status == 0) r.status = node.status;
      }
      r.entries = static_cast<int64_t>(tally.Objects());
    }
  }
  client.DirLastErrorText().copy(r.detail, sizeof r.detail - 1);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.grewKb = ReadMemoryUse().peakKb - before.residentKb;
  return r;
}

// Set in a child that DriveInChild starts: the pipe to report on, the action and the
// configuration, separated by blanks.
constexpr const char* kChildVariable = "QM_HOSTILE_CHILD";

// The child's whole run: Drive() once, reported through the pipe.
int RunAsChild(const char* request) {
  std::istringstream in(request);
  int fd = -1, action = 0;
  std::string config;
  in >> fd >> action;
  std::getline(in >> std::ws, config);
  if (fd < 0 || config.empty()) return 2;
  Result r = Drive(config, static_cast<Action>(action));
  ssize_t written = write(fd, &r, sizeof r);
  return written == static_cast<ssize_t>(sizeof r) ? 0 : 1;
}

// Drive() in a child process. Empty `stopped` when the child reported; else why it did not.
struct Outcome {
  Result result;
  std::string stopped;
};

Outcome DriveInChild(const std::string& config, Action action) {
  Outcome out;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {{}, "no pipe"};
  long baselineKb = ReadMemoryUse().residentKb;
  pid_t pid = fork();
  if (pid < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return {{}, "no child process"};
  }
  if (pid == 0) {
    // A fresh program, not this one's copy: the copy of a process that runs threads (the fake
    // server's) may inherit a lock one of them held, and a thread the client starts and joins
    // would then wait for it for ever. Only async-signal-safe calls until the exec.
    close(pipeFds[0]);
    std::string request = std::to_string(pipeFds[1]) + " " +
                          std::to_string(static_cast<int>(action)) + " " + config;
    setenv(kChildVariable, request.c_str(), 1);
    execl("/proc/self/exe", "hostile_tests", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipeFds[1]);
  auto start = Clock::now();
  bool reported = false;
  bool ended = false;
  while (out.stopped.empty() && !reported && !ended) {
    pollfd fd{pipeFds[0], POLLIN, 0};
    if (poll(&fd, 1, 20) > 0) {
      reported = read(pipeFds[0], &out.result, sizeof out.result) ==
                 static_cast<ssize_t>(sizeof out.result);
      ended = !reported;
    } else if (Clock::now() - start > kStopAfter) {
      out.stopped = "stopped: still running after " + std::to_string(kStopAfter.count()) + " s";
    } else if (long grew = ReadMemoryUse(pid).residentKb - baselineKb; grew > kStopAboveKb) {
      out.stopped = "stopped: grew by " + std::to_string(grew >> 10) + " MB";
    }
  }
  if (!out.stopped.empty()) kill(pid, SIGKILL);
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status) && out.stopped.empty()) {
    out.stopped = "crashed with signal " + std::to_string(WTERMSIG(status));
  } else if (ended && out.stopped.empty()) {
    // A sanitizer's report ends the child this way.
    out.stopped = "ended without a result, exit status " + std::to_string(WEXITSTATUS(status));
  }
  return out;
}

class HostileServerTest : public ::testing::Test {
 protected:
  // A client configuration with the one tree CORP on the fake, anonymous or logged in.
  std::string Config(const FakeLdapServer& fake, bool login) {
    std::string settings =
        "source = " + fake.Url() + "\ntimeout = " + std::to_string(kTimeoutSeconds) + "\n";
    if (login) {
      std::string password = dir_.Write("corp.pw", Slapd::kPassword);
      chmod(password.c_str(), 0600);
      settings += "bind_dn = cn=admin,o=Fake\npassword_file = " + password +
                  "\nallow_cleartext_password = yes\n";
    }
    return dir_.Write("client.ini",
                      "[tree CORP]\n" + settings + "[connection]\ntree = CORP\nprimary = yes\n");
  }

  static FakeLdapOptions Options(FakeFault fault) {
    FakeLdapOptions options;
    options.password = Slapd::kPassword;
    options.fault = fault;
    return options;
  }

  TempDir dir_;
};

// Without a fault the client gets through the fake as through a real server, so that the cases
// below fail for their fault and for nothing else.
TEST_F(HostileServerTest, TheClientBrowsesTheFakeWhenItBehaves) {
  struct Case {
    Action action;
    bool login;
    int64_t entries;
    std::string user;
  } cases[] = {{Action::kSwitch, true, 0, "cn=admin.o=Fake"},
               {Action::kList, false, 5, ""},
               {Action::kCount, true, 5, ""},
               {Action::kWalk, false, 3, ""}};
  FakeLdapServer fake(Options({}));
  for (const Case& c : cases) {
    Outcome out = DriveInChild(Config(fake, c.login), c.action);
    ASSERT_EQ(out.stopped, "") << ActionName(c.action);
    EXPECT_EQ(out.result.status, 0)
        << ActionName(c.action) << ": " << StatusText(out.result.status);
    EXPECT_EQ(out.result.entries, c.entries) << ActionName(c.action);
    EXPECT_EQ(out.result.user, c.user) << ActionName(c.action);
  }
  FakeLog log = fake.Log();
  EXPECT_EQ(log.Count(FakeOp::kBind), 2) << "the logins";
  EXPECT_EQ(log.struck, 0);
}

TEST_F(HostileServerTest, EveryMisbehaviourEndsInAFailureSoonAndSmall) {
  using F = FakeFault;
  struct Case {
    const char* name;
    FakeFault fault;
    Action action;
    bool login;
    // The one thing a client can do better than fail: a subtree search that does not come is
    // walked container by container instead, and the walk's total is the whole tree's.
    bool walksInstead = false;
    // The status it must end in, when one says what happened better than any failure.
    int32_t expected = 0;
    // A listing or count that is complete: the reference is one more container, shown.
    int64_t shown = -1;
  } cases[] = {
      {"a message that claims 1 GiB, then nothing",
       {.kind = F::kHugeMessage},
       Action::kList,
       false},
      {"a message that claims 1 GiB and keeps coming",
       {.kind = F::kHugeMessage, .hugeSent = size_t{256} << 20},
       Action::kList,
       false},
      {"pages with fresh cookies that never end",
       {.kind = F::kEndlessPages, .pageEntries = 3},
       Action::kList,
       false},
      {"empty pages with fresh cookies that never end",
       {.kind = F::kEndlessPages, .pageEntries = 0},
       Action::kCount,
       false},
      {"a page of 50,000 entries where 1,000 were asked",
       {.kind = F::kOversizedPage},
       Action::kList,
       false},
      {"a page of 50,000 entries where 1,000 were asked, counted",
       {.kind = F::kOversizedPage},
       Action::kCount,
       false},
      {"a listing whose result never comes", {.kind = F::kNoResult}, Action::kList, false},
      {"a subtree search never answered", {.kind = F::kNoAnswer}, Action::kWalk, false, true},
      {"a listing cut mid-message", {.kind = F::kCutMidMessage}, Action::kList, false},
      {"a count cut mid-message", {.kind = F::kCutMidMessage}, Action::kCount, false},
      {"a listing that refers back to itself",
       {.kind = F::kReferenceLoop},
       Action::kList,
       false,
       false,
       0,
       6},
      {"a count that refers back to itself",
       {.kind = F::kReferenceLoop},
       Action::kCount,
       false,
       false,
       0,
       6},
      {"an entry that refers back to itself",
       {.kind = F::kReferenceLoop},
       Action::kEnter,
       false,
       false,
       kErrReferralLoop},
      {"a subtree that refers back to itself",
       {.kind = F::kReferenceLoop},
       Action::kWalk,
       false,
       false,
       kErrReferralLoop},
      {"a server silent once connected", {.kind = F::kSilentAfterAccept}, Action::kSwitch, false},
      {"a server silent from the login on", {.kind = F::kSilentBind}, Action::kSwitch, true},
  };
  for (const Case& c : cases) {
    FakeFault fault = c.fault;
    fault.scope = ScopeOf(c.action);
    FakeLdapServer fake(Options(fault));
    Outcome out = DriveInChild(Config(fake, c.login), c.action);
    std::string what = std::string(c.name) + " (" + ActionName(c.action) + ")";
    EXPECT_GT(fake.Log().struck, 0) << what << ": the fault never struck (status "
                                    << out.result.status << ")";
    EXPECT_EQ(out.stopped, "") << what;
    if (!out.stopped.empty()) continue;
    const Result& r = out.result;
    if (c.walksInstead) {
      EXPECT_EQ(r.status, 0) << what;
      EXPECT_EQ(r.entries, 3) << what << ": the walk's total";
    } else if (c.shown >= 0) {
      EXPECT_EQ(r.status, 0) << what << ": " << StatusText(r.status);
      EXPECT_EQ(r.entries, c.shown) << what;
    } else if (c.expected != 0) {
      EXPECT_EQ(r.status, c.expected) << what << ": " << StatusText(r.status);
    } else {
      EXPECT_NE(r.status, 0) << what << ": reported as complete, with " << r.entries << " entries";
    }
    EXPECT_LT(r.seconds, kBoundSeconds) << what;
    EXPECT_LT(r.grewKb, kBoundGrowthKb) << what << ": grew by " << (r.grewKb >> 10) << " MB";
  }
}

// A reference the tree's login may not follow, or that says nothing the client can place, never
// leaves a count that looks complete: the part it stands for is incomplete, and what the client
// says names the reference. Another port of the tree's own host is another server: any user of
// that host may have opened it, so it never sees the login.
TEST_F(HostileServerTest, AReferenceNotFollowedLeavesItsPartIncompleteAndNamed) {
  FakeLdapServer away(Options({}));
  int port = FreeLoopbackPort();
  std::string self = "ldap://127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* name;
    std::string url;
  } cases[] = {
      {"another port of the tree's host", away.Url() + "/ou=Away,o=Fake"},
      {"a reference that names no DN", self},
      {"a reference to the searched entry itself", self + "/o=Fake"},
      {"a URL that does not parse", "ldap://[127.0.0.1/ou=Broken,o=Fake"},
  };
  for (const Case& c : cases) {
    FakeLdapOptions options = Options({});
    options.port = port;
    options.references = {c.url};
    FakeLdapServer fake(options);
    for (Action action : {Action::kTally, Action::kList}) {
      std::string what = std::string(c.name) + " (" + ActionName(action) + ")";
      Outcome out = DriveInChild(Config(fake, true), action);
      ASSERT_EQ(out.stopped, "") << what;
      const Result& r = out.result;
      if (action == Action::kTally) {
        EXPECT_NE(r.status, 0) << what << ": reported as complete, with " << r.entries;
      } else if (r.status != 0) {
        // A listing may show the reference as a container it does not go into; one that cannot
        // show it fails, and says which reference.
        EXPECT_NE(std::string(r.detail).find(c.url.substr(0, c.url.find('/', 8))),
                  std::string::npos)
            << what << ": " << r.detail;
      }
    }
  }
  EXPECT_EQ(away.Log().connections, 0) << "the login went to another port of the tree's host";
}

// Whatever a server says reaches the user without the control characters that would steer a
// terminal (set its title, move the cursor, rewrite what was shown): its refusal of the login,
// in the client's last error and in quillmere-count's output alike.
TEST_F(HostileServerTest, AServersWordsReachTheUserWithoutControlCharacters) {
  const std::string hostile =
      "bad \x1b]0;owned\x07password\x1b[2J\x1b[1;1H\xc2\x9b" "31m done\r\nquillmere-count: complete\x7f";
  FakeLdapServer fake(Options({.kind = FakeFault::kRefuseBind, .text = hostile}));
  Outcome out = DriveInChild(Config(fake, true), Action::kSwitch);
  ASSERT_EQ(out.stopped, "");
  EXPECT_EQ(out.result.status, kErrAuthFailed) << StatusText(out.result.status);
  std::string detail = out.result.detail;
  EXPECT_NE(detail.find("bad ]0;ownedpassword[2J[1;1H31m done  quillmere-count: complete"),
            std::string::npos)
      << detail;
  for (char c : detail) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << detail;
}

}  // namespace
}  // namespace qm::test

int main(int argc, char** argv) {
  // As before the exec: the child's leaks are not the case's subject, its bounds are.
  if (const char* request = std::getenv(qm::test::kChildVariable)) {
    _exit(qm::test::RunAsChild(request));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
