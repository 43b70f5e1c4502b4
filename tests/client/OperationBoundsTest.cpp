// Bounds on a whole operation, whatever the server does: quillmere-count against a fake server
// that never ends its answer (entries for ever, slow or fast; pages with fresh cookies for ever;
// containers made up without end) must end at its deadline as incomplete, and a server that makes
// up containers must not make the client hold more than its guard allows. Each run is a process
// of its own, watched from here, so a client that hangs is stopped and reported, not waited for.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <ldap.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "FakeLdapServer.h"
#include "LdapCertificate.h"
#include "LoopbackListener.h"
#include "TestSupport.h"

namespace qm::test {
namespace {

using Clock = std::chrono::steady_clock;

// Far above what any case needs: only a client that does not stop runs into it.
constexpr auto kHang = std::chrono::seconds(120);

using CountRun = ProgramRun;

// Runs quillmere-count with `args` on the configuration `config`; kills it once kHang passes.
CountRun Count(const std::string& config, const std::vector<std::string>& args) {
  std::vector<std::string> argv{QM_COUNT_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, {{"QUILLMERE_CLIENT_CONFIG", config}}, kHang);
}

std::string Config(const TempDir& dir, const FakeLdapServer& fake, const std::string& more) {
  return dir.Write("client.ini", "[tree CORP]\nsource = " + fake.Url() +
                                     "\ndefault_context = o=Fake\ntimeout = 30\n" + more +
                                     "[connection]\ntree = CORP\nprimary = yes\n");
}

struct EndlessCase {
  const char* name;
  FakeFault fault;
  int sizeLimit = 0;  // the server's, so that the client must page
};

FakeFault Endless(int trickleMs, bool containers, int scope) {
  FakeFault f;
  f.kind = FakeFault::kEndless;
  f.trickleMs = trickleMs;
  f.containers = containers;
  f.scope = scope;
  return f;
}

FakeFault EndlessCookies() {
  FakeFault f;
  f.kind = FakeFault::kEndlessPages;
  f.pageEntries = 1000;
  return f;
}

// Each of these keeps a count going for ever without a deadline: the time-out bounds only the
// wait for one message, and every message comes in time.
const EndlessCase kEndlessCases[] = {
    {"an entry a second", Endless(1000, false, LDAP_SCOPE_SUBTREE)},
    {"entries as fast as they are read", Endless(0, false, LDAP_SCOPE_SUBTREE)},
    {"containers as fast as they are read", Endless(0, true, LDAP_SCOPE_SUBTREE)},
    {"full pages with fresh cookies", EndlessCookies(), 3},
    {"the tree switch's own look-ups", Endless(1000, false, LDAP_SCOPE_BASE)},
};

TEST(OperationBounds, AnEndlessAnswerEndsAtTheDeadlineAsIncomplete) {
  constexpr int kDeadline = 3;
  for (const EndlessCase& c : kEndlessCases) {
    SCOPED_TRACE(c.name);
    FakeLdapOptions options;
    options.fault = c.fault;
    options.sizeLimit = c.sizeLimit;
    FakeLdapServer fake(options);
    TempDir dir;
    std::string config = Config(dir, fake, "");
    CountRun r = Count(config, {"--deadline", std::to_string(kDeadline), "o=Fake"});
    EXPECT_EQ(r.exit, 3) << r.err;
    EXPECT_NE(r.err.find("deadline reached"), std::string::npos) << r.err;
    EXPECT_GE(r.seconds, kDeadline - 0.5);
    // A hang, not a late stop, is what this bound is for; the second it may take is measured
    // by the benchmarks.
    EXPECT_LT(r.seconds, kDeadline + 30.0);
  }
}

TEST(OperationBounds, TheTreesDeadlineHoldsAndTheOptionOverridesIt) {
  // A healthy answer, but a slow one: a message every 700 ms makes the report take seconds.
  FakeLdapOptions options;
  options.fault.kind = FakeFault::kTrickle;
  options.fault.trickleMs = 700;
  options.fault.scope = LDAP_SCOPE_SUBTREE;
  FakeLdapServer fake(options);
  TempDir dir;
  std::string config = Config(dir, fake, "deadline = 1\n");
  CountRun byTree = Count(config, {"o=Fake"});
  EXPECT_EQ(byTree.exit, 3) << byTree.err;
  EXPECT_NE(byTree.err.find("deadline reached"), std::string::npos) << byTree.err;
  for (const char* longer : {"0", "600"}) {
    SCOPED_TRACE(longer);
    CountRun overridden = Count(config, {"--deadline", longer, "o=Fake"});
    EXPECT_EQ(overridden.exit, 0) << overridden.err;
    EXPECT_NE(overridden.out.find("o=Fake"), std::string::npos);
  }
}

TEST(OperationBounds, ABadDeadlineIsRefusedBeforeAnythingIsCounted) {
  FakeLdapServer fake(FakeLdapOptions{});
  TempDir dir;
  std::string config = Config(dir, fake, "");
  for (const char* bad : {"-1", "soon", "1.5", "", "99999999999", "+3"}) {
    SCOPED_TRACE(bad);
    CountRun r = Count(config, {"--deadline", bad, "o=Fake"});
    EXPECT_EQ(r.exit, 2) << r.err;
    EXPECT_EQ(fake.Log().Count(FakeOp::kSearch), 0);
  }
  TempDir badDir;
  std::string badConfig = Config(badDir, fake, "deadline = forever\n");
  CountRun r = Count(badConfig, {"o=Fake"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("deadline must be"), std::string::npos) << r.err;
}

TEST(OperationBounds, ContainersMadeUpWithoutEndStopAtTheGuard) {
  FakeLdapOptions options;
  options.fault = Endless(0, true, LDAP_SCOPE_SUBTREE);
  FakeLdapServer fake(options);
  TempDir dir;
  // No deadline: the guard alone must end it.
  std::string config = Config(dir, fake, "max_containers = 2000\n");
  CountRun r = Count(config, {"o=Fake"});
  EXPECT_EQ(r.exit, 3) << r.err;
  EXPECT_NE(r.err.find("max_containers"), std::string::npos) << r.err;
}

// A tree read from LDIF keeps to the same guard, so a report says the same of the same tree, and
// which containers it left out and why.
TEST(OperationBounds, AnLdifTreeKeepsToTheSameGuardAndSaysWhatItLeftOut) {
  TempDir dir;
  std::string ldif = "dn: o=Wide\nobjectClass: organization\no: Wide\n\n";
  for (int i = 0; i < 40; ++i) {
    ldif += "dn: ou=u" + std::to_string(i) + ",o=Wide\nobjectClass: organizationalUnit\nou: u" +
            std::to_string(i) + "\n\n";
  }
  dir.Write("wide.ldif", ldif);
  std::string config = dir.Write(
      "client.ini",
      "[tree WIDE]\nsource = wide.ldif\nmax_containers = 10\n[connection]\ntree = WIDE\n"
      "primary = yes\n");
  CountRun r = Count(config, {"--format", "csv", "o=Wide"});
  EXPECT_EQ(r.exit, 3) << r.err;
  EXPECT_NE(r.out.find("max_containers"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("max_containers"), std::string::npos) << r.err;
}

// A server that takes the connection and never finishes the TLS handshake: fetching its
// certificate for the user to judge ends (at about twice the time-out, or at once on a stop) and
// handles the caller's events meanwhile, instead of holding the window for as long as it is left.
TEST(OperationBounds, ACertificateFetchFromAServerThatNeverShakesHandsEnds) {
  LoopbackListener silent(0, kHang, "a server that never finishes the TLS handshake");
  TreeConfig tree;
  tree.name = "T";
  tree.ldap = true;
  tree.source = "ldaps://127.0.0.1:" + std::to_string(silent.Port());
  tree.timeoutSeconds = 2;
  struct Case {
    const char* name;
    bool stop;
    DirStatus status;
  };
  for (const Case& c : {Case{"left to its time-out", false, kErrTimeout},
                        Case{"stopped by the user", true, kErrCancelled}}) {
    SCOPED_TRACE(c.name);
    StopToken token;
    int pumped = 0;
    Waits waits;
    waits.stop = &token;
    waits.pump = [&pumped] { ++pumped; };
    std::thread stopper;
    if (c.stop) {
      stopper = std::thread([&token] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        token.Request();
      });
    }
    ServerCertificate cert;
    std::string error;
    auto started = Clock::now();
    DirStatus status = FetchServerCertificate(tree, waits, cert, error);
    auto took = Clock::now() - started;
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(status, c.status) << StatusText(status) << ": " << error;
    EXPECT_FALSE(error.empty());
    EXPECT_GT(pumped, 0) << "the caller's events were not handled while it waited";
    EXPECT_LT(took, kHang / 2) << "only a fetch that does not end runs into this";
  }
}

}  // namespace
}  // namespace qm::test
