// The LDAP backend against a real slapd: logins and their faults, limits, TLS, names, a server
// that dies or never answers, agreement with the memory backend, and the window end to end.
#include <arpa/inet.h>
#include <ldap.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>

#include "DelayProxy.h"
#include "FakeLdapServer.h"
#include "LdapFixture.h"
#include "Slapd.h"
#include "WindowFixture.h"

namespace qm::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string Unit(const std::string& dn, const std::string& ou) {
  return "dn: " + dn + "\nobjectClass: organizationalUnit\nou: " + ou + "\n\n";
}
std::string Device(const std::string& dn, const std::string& cn) {
  return "dn: " + dn + "\nobjectClass: device\ncn: " + cn + "\n\n";
}

// o=Corp: ou=Big (n devices), ou=Names (awkward names), ou=Units (a small tree).
std::string CorpLdif(int big) {
  std::string l = "dn: o=Corp\nobjectClass: organization\no: Corp\n\n";
  l += Unit("ou=Big,o=Corp", "Big");
  for (int i = 0; i < big; ++i)
    l += Device("cn=d" + std::to_string(i) + ",ou=Big,o=Corp", "d" + std::to_string(i));
  l += Unit("ou=Names,o=Corp", "Names");
  l += "dn: cn=Smith\\, John,ou=Names,o=Corp\nobjectClass: device\ncn: Smith, John\n\n";
  l += "dn: cn=a\\+b,ou=Names,o=Corp\nobjectClass: device\ncn: a+b\n\n";
  l += "dn:: Y249SsO8cmdlbixvdT1OYW1lcyxvPUNvcnA=\nobjectClass: device\ncn:: SsO8cmdlbg==\n\n";
  l += "dn: cn=x+sn=y,ou=Names,o=Corp\nobjectClass: person\ncn: x\nsn: y\n\n";
  l += Unit("ou=a.b,ou=Names,o=Corp", "a.b") + Device("cn=inside,ou=a.b,ou=Names,o=Corp", "inside");
  l += Unit("ou=Units,o=Corp", "Units");
  for (int u = 0; u < 6; ++u) {
    std::string unit = "ou=U" + std::to_string(u) + ",ou=Units,o=Corp";
    l += Unit(unit, "U" + std::to_string(u));
    for (int s = 0; s < 3; ++s) {
      std::string sub = "ou=S" + std::to_string(s) + "," + unit;
      l += Unit(sub, "S" + std::to_string(s));
      for (int d = 0; d < 4; ++d)
        l += Device("cn=e" + std::to_string(d) + "," + sub, "e" + std::to_string(d));
    }
  }
  return l;
}

class LdapTest : public LdapClientTest {
 protected:
  std::string AdminSettings(const Slapd& slapd, int timeout = 5) {
    return "source = " + slapd.Url() + "\nbind_dn = " + slapd.AdminDn() +
           "\npassword_file = " + slapd.PasswordFile() +
           "\nallow_cleartext_password = yes\ntimeout = " + std::to_string(timeout);
  }
};

TEST_F(LdapTest, LoginsSwitchTreesAndTellWhoIsLoggedIn) {
  Slapd slapd({"o=Corp", CorpLdif(10), 0, false, true});
  struct Case {
    const char* name;
    std::string settings;
    int32_t status;
    std::string user;  // "" when who-am-I fails
  } cases[] = {
      {"simple bind", AdminSettings(slapd), 0, "cn=admin.o=Corp"},
      {"bind as a user",
       "source = " + slapd.Url() + "\nbind_dn = " + slapd.ReaderDn() +
           "\npassword_file = " + slapd.PasswordFile() + "\nallow_cleartext_password = yes",
       0, "cn=reader.o=Corp"},
      {"anonymous", "source = " + slapd.Url(), 0, ""},
      {"SASL EXTERNAL over ldapi", "source = " + slapd.LdapiUrl() + "\nsasl = EXTERNAL", 0,
       "gidNumber=" + std::to_string(getegid()) + "+uidNumber=" + std::to_string(geteuid()) +
           ".cn=peercred.cn=external.cn=auth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartClient(c.settings);
    ASSERT_EQ(ChangeTree(ctx_, "CORP"), c.status);
    std::string nc, me;
    GetNameContext(ctx_, nc);
    EXPECT_EQ(nc, "o=Corp");
    GetMyName(ctx_, me);
    EXPECT_EQ(me, c.user);
    TearDown();
  }
}

// The switch asks for who-am-I, its container and that container's listing together with the root
// DSE; those answers serve the switch's own questions and nothing after it, so a change on the
// server shows at the next question that is not the switch's.
TEST_F(LdapTest, AnswersAskedForWithTheSwitchServeTheSwitchAlone) {
  Slapd slapd({"o=Corp", CorpLdif(10), 0, false, true});
  const std::string units = "ou=Units.o=Corp";
  auto listed = [&](const std::string& name) {
    FakeStrings containers, objects;
    EXPECT_EQ(ListContainer(ctx_, units, containers, objects), 0);
    return containers.IndexOf(name) >= 0;
  };
  struct Case {
    const char* name;
    std::function<void()> between;  // after the switch and the change, before the listing
    bool switchListedFirst;         // the switch's own listing comes before the change
  } cases[] = {
      {"the switch's listing, then another", [] {}, true},
      {"a switch whose listing nobody took, then the switch again",
       [&] { ASSERT_EQ(ChangeTree(ctx_, "CORP"), 0); }, false},
      {"a switch whose listing nobody took, then a count",
       [&] {
         int32_t count = 0;
         EXPECT_EQ(CountObjects(ctx_, "o=Corp", count), 0);
       },
       false},
  };
  int added = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(StartClient(AdminSettings(slapd) + "\ndefault_context = " + units));
    ASSERT_EQ(ChangeTree(ctx_, "CORP"), 0);
    std::string me;
    GetMyName(ctx_, me);
    EXPECT_EQ(me, "cn=admin.o=Corp");
    std::string name = "ou=New" + std::to_string(++added);
    if (c.switchListedFirst) {
      EXPECT_FALSE(listed(name));
    }
    slapd.Modify(Unit(name + ",ou=Units,o=Corp", "New" + std::to_string(added)));
    c.between();
    EXPECT_TRUE(listed(name));
    GetMyName(ctx_, me);
    EXPECT_EQ(me, "cn=admin.o=Corp") << "asked again, of the server";
    TearDown();
  }
}

// The switch's answers hold its connection only until another question needs one: the answers
// nobody took are finished and the connection serves that question, so the tree keeps to the one
// connection it logged in on, whichever question comes next.
TEST_F(LdapTest, TheSwitchsConnectionServesTheQuestionsAfterIt) {
  FakeLdapServer fake(FakeLdapOptions{});
  struct Case {
    const char* name;
    std::function<void()> after;
  } cases[] = {
      {"the switch's listing taken, then a count",
       [&] {
         FakeStrings containers, objects;
         EXPECT_EQ(ListContainer(ctx_, "o=Fake", containers, objects), 0);
         EXPECT_EQ(objects.Count(), 5);
         int32_t count = 0;
         EXPECT_EQ(CountObjects(ctx_, "ou=Units.o=Fake", count), 0);
         EXPECT_EQ(count, 4);
       }},
      {"the switch's listing never taken, a count first",
       [&] {
         int32_t count = 0;
         EXPECT_EQ(CountObjects(ctx_, "ou=Units.o=Fake", count), 0);
         EXPECT_EQ(count, 4);
         FakeStrings containers, objects;
         EXPECT_EQ(ListContainer(ctx_, "ou=Units.o=Fake", containers, objects), 0);
         EXPECT_EQ(containers.Count(), 1);
       }},
  };
  int before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(StartClient("source = " + fake.Url() + "\ndefault_context = o=Fake"));
    ASSERT_EQ(ChangeTree(ctx_, "CORP"), 0);
    c.after();
    TearDown();
    EXPECT_EQ(fake.Log().connections - before, 1);
    before = fake.Log().connections;
  }
}

// The switch asks for its container's listing beside its entry only for a program that lists it
// next; a counting tool's count would otherwise wait for a page it throws away.
TEST_F(LdapTest, TheSwitchAsksForItsListingOnlyWhereTheProgramLists) {
  FakeLdapServer fake(FakeLdapOptions{});
  for (bool lists : {true, false}) {
    SCOPED_TRACE(lists ? "a window" : "a counting tool");
    ASSERT_TRUE(StartClient("source = " + fake.Url() + "\ndefault_context = o=Fake", lists));
    size_t from = fake.Log().requests.size();
    ASSERT_EQ(ChangeTree(ctx_, "CORP"), 0);
    int32_t count = 0;
    EXPECT_EQ(CountObjects(ctx_, "ou=Units.o=Fake", count), 0);
    EXPECT_EQ(count, 4);
    FakeLog log = fake.Log();
    int listings = 0;
    for (size_t i = from; i < log.requests.size(); ++i) {
      const FakeRequest& r = log.requests[i];
      if (r.op == FakeOp::kSearch && r.scope == LDAP_SCOPE_ONELEVEL && r.dn == "o=Fake") ++listings;
    }
    EXPECT_EQ(listings, lists ? 1 : 0);
    TearDown();
  }
}

// Active Directory's classes are read at the switch at once, in one answer; a server whose limit
// is below their number refuses that, and they are read again in pages, the switch none the worse.
TEST_F(LdapTest, TheSchemaIsReadAtOnceAndInPagesWhereALimitRefusesThat) {
  struct Case {
    const char* name;
    int sizeLimit;
    std::vector<bool> paged;  // the schema's searches, in order
  } cases[] = {
      {"no limit", 0, {false}},
      {"a limit below the number of classes", 2, {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLdapOptions options;
    options.entries = SmallFakeTree("o=Fake");
    options.entries.push_back({"cn=Schema,o=Fake", {"top", "container"}});
    for (const char* name : {"person", "organizationalUnit", "container", "computer"}) {
      options.entries.push_back(
          {"lDAPDisplayName=" + std::string(name) + ",cn=Schema,o=Fake", {"top", "classSchema"}});
    }
    options.sizeLimit = c.sizeLimit;
    options.schemaNamingContext = "cn=Schema,o=Fake";
    FakeLdapServer fake(options);
    ASSERT_TRUE(StartClient("source = " + fake.Url() + "\ndefault_context = o=Fake"));
    ASSERT_EQ(ChangeTree(ctx_, "CORP"), 0);
    FakeStrings containers, objects;
    EXPECT_EQ(ListContainer(ctx_, "o=Fake", containers, objects), 0);
    EXPECT_GT(containers.Count() + objects.Count(), 0);
    TearDown();
    std::vector<bool> paged;
    for (const FakeRequest& r : fake.Log().requests) {
      if (r.op == FakeOp::kSearch && r.dn == "cn=Schema,o=Fake") paged.push_back(r.pageSize > 0);
    }
    EXPECT_EQ(paged, c.paged);
    EXPECT_EQ(fake.Log().connections, 1) << "the refused answer cost the connection";
  }
}

TEST_F(LdapTest, RefusedLoginsFailTheSwitchAndNeverShowThePassword) {
  Slapd slapd({"o=Corp", CorpLdif(10)});
  std::string wrong = dir_.Write("wrong.pw", "not-the-password\n");
  chmod(wrong.c_str(), 0600);
  std::string open = dir_.Write("open.pw", std::string(Slapd::kPassword) + "\n");
  chmod(open.c_str(), 0644);
  // Neither may hold up the switch or log in with part of the file.
  std::string fifo = dir_.Path() + "/fifo.pw";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string tooLong =
      dir_.Write("long.pw", std::string(Slapd::kPassword) + std::string(1024, ' '));
  chmod(tooLong.c_str(), 0600);
  struct Case {
    const char* name;
    std::string file;
    int32_t status;
    const char* message;
  } cases[] = {
      {"wrong password", wrong, kErrAuthFailed, "refused the login"},
      {"password file readable by others", open, kErrInsecurePasswordFile, "readable by you alone"},
      {"missing password file", dir_.Path() + "/none.pw", kErrPasswordFile, "cannot read"},
      {"a FIFO", fifo, kErrPasswordFile, "not a regular file"},
      {"longer than 1024 bytes", tooLong, kErrPasswordFile, "at most 1024 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartClient("source = " + slapd.Url() + "\nbind_dn = " + slapd.AdminDn() +
                "\nallow_cleartext_password = yes\npassword_file = " + c.file);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ChangeTree(ctx_, "CORP"), c.status);
    // The cause travels with the status; printing it is the program's business.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    std::string detail = Client().DirLastErrorText();
    EXPECT_NE(detail.find(c.message), std::string::npos) << detail;
    EXPECT_EQ(detail.find(Slapd::kPassword), std::string::npos);
    EXPECT_EQ(detail.find("not-the-password"), std::string::npos);
    TearDown();
  }
}

TEST_F(LdapTest, StartTlsTrustsOnlyTheConfiguredAuthority) {
  Slapd slapd({"o=Corp", CorpLdif(10), 0, true});
  StartClient(AdminSettings(slapd) + "\nstarttls = yes\nca_file = " + slapd.CaFile());
  EXPECT_EQ(ChangeTree(ctx_, "CORP"), 0);
  std::string me;
  GetMyName(ctx_, me);
  EXPECT_EQ(me, "cn=admin.o=Corp");
  TearDown();
  StartClient(AdminSettings(slapd) + "\nstarttls = yes\nca_file = " + slapd.OtherCaFile());
  EXPECT_EQ(ChangeTree(ctx_, "CORP"), kErrCertUntrusted);
  EXPECT_NE(Client().DirLastErrorText().find("certificate is not trusted"), std::string::npos)
      << Client().DirLastErrorText();
  TearDown();
  // LDAPS: trusted works; untrusted fails the switch.
  std::string secure = "source = " + slapd.SecureUrl() + "\nbind_dn = " + slapd.AdminDn() +
                       "\npassword_file = " + slapd.PasswordFile() + "\ntimeout = 5\nca_file = ";
  StartClient(secure + slapd.CaFile());
  EXPECT_EQ(ChangeTree(ctx_, "CORP"), 0);
  TearDown();
  StartClient(secure + slapd.OtherCaFile());
  EXPECT_EQ(ChangeTree(ctx_, "CORP"), kErrCertUntrusted);
}

// Each way a secure login can fail has its own status and says what to do about it.
TEST_F(LdapTest, SecureLoginFailuresNameTheirCause) {
  Slapd strict({"o=Corp", CorpLdif(10), 0, true, false, true});
  Slapd misnamed({"o=Corp", CorpLdif(10), 0, true, false, false, true});
  struct Case {
    const char* name;
    std::string settings;
    int32_t status;
    const char* message;
  } cases[] = {
      {"simple bind without TLS where the server requires it", AdminSettings(strict),
       kErrTlsRequired, "requires an encrypted connection"},
      {"the same server over StartTLS",
       AdminSettings(strict) + "\nstarttls = yes\nca_file = " + strict.CaFile(), 0, ""},
      {"LDAPS, certificate for another host",
       "source = " + misnamed.SecureUrl() + "\nca_file = " + misnamed.CaFile(), kErrHostMismatch,
       "does not name the host"},
      {"StartTLS, certificate for another host",
       "source = " + misnamed.Url() + "\nstarttls = yes\nca_file = " + misnamed.CaFile(),
       kErrHostMismatch, "does not name the host"},
      {"LDAPS, untrusted authority",
       "source = " + strict.SecureUrl() + "\nca_file = " + strict.OtherCaFile(), kErrCertUntrusted,
       "issuer is unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartClient(c.settings);
    EXPECT_EQ(ChangeTree(ctx_, "CORP"), c.status);
    std::string detail = Client().DirLastErrorText();
    EXPECT_NE(detail.find(c.message), std::string::npos) << detail;
    TearDown();
  }
}

TEST_F(LdapTest, SizeLimitFailsTheListingAndTheCountInsteadOfCuttingThem) {
  Slapd slapd({"o=Corp", CorpLdif(20), 5, false, true});
  StartClient("source = " + slapd.Url() + "\nbind_dn = " + slapd.ReaderDn() +
              "\npassword_file = " + slapd.PasswordFile() + "\nallow_cleartext_password = yes");
  ASSERT_EQ(ChangeTree(ctx_, "CORP"), 0);
  TNDSObj obj;
  int32_t status = FindFirstObject(ctx_, "ou=Big.o=Corp", false, obj);
  int listed = status == 0 && obj.BatchCount > 0 ? 1 : 0;
  while (status == 0 && (status = FindNextObject(obj)) == 0) ++listed;
  EXPECT_EQ(status, kErrSizeLimit);
  int32_t count = 0;
  EXPECT_EQ(CountObjects(ctx_, "ou=Big.o=Corp", count), kErrSizeLimit);
  EXPECT_EQ(count, 0);
}

TEST_F(LdapTest, AwkwardNamesListAndResolve) {
  Slapd slapd({"o=Corp", CorpLdif(10)});
  StartClient(AdminSettings(slapd));
  ASSERT_EQ(ChangeTree(ctx_, "CORP"), 0);
  FakeStrings containers, objects;
  ListContainer(ctx_, "ou=Names.o=Corp", containers, objects);
  std::vector<std::string> got = objects.Texts();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"device: cn=J\xC3\xBCrgen", "device: cn=Smith\\2C John",
                                           "device: cn=a\\2Bb", "organizationalUnit: ou=a\\2Eb",
                                           "person: cn=x+sn=y"}));
  EXPECT_EQ(containers.Texts(), std::vector<std::string>{"ou=a\\2Eb"});
  // The container with a "." in its name can be entered and counted.
  ASSERT_EQ(Client().DirSetContext(ctx_, kCtxNameContext, "ou=a\\2Eb.ou=Names.o=Corp"), kOk);
  FakeStrings inner, innerObjects;
  ListContainer(ctx_, "ou=a\\2Eb.ou=Names.o=Corp", inner, innerObjects);
  EXPECT_EQ(innerObjects.Texts(), std::vector<std::string>{"device: cn=inside"});
  int32_t count = 0;
  EXPECT_EQ(CountObjects(ctx_, "cn=Smith\\2C John.ou=Names.o=Corp", count), 0);
  EXPECT_EQ(CountObjects(ctx_, "ou=a\\2Eb.ou=Names.o=Corp", count), 0);
  EXPECT_EQ(count, 1);
  // A name that tries to smuggle in more DN components is refused, not searched.
  EXPECT_EQ(Client().DirSetContext(ctx_, kCtxNameContext, "ou=Big,o=Corp.o=Corp"), kErrBadName);
}

TEST_F(LdapTest, AServerThatIsDownOrSilentFailsWithinTheTimeout) {
  int closedPort = FreeLoopbackPort();
  // A listener that takes connections but never answers.
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(silent, 8);
  socklen_t len = sizeof addr;
  getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  int silentPort = ntohs(addr.sin_port);
  struct Case {
    const char* name;
    int port;
    std::vector<int32_t> statuses;
  } cases[] = {{"nothing listens", closedPort, {kErrServerDown}},
               {"nothing answers", silentPort, {kErrTimeout, kErrServerDown}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartClient("source = ldap://127.0.0.1:" + std::to_string(c.port) +
                "\nbind_dn = cn=admin,o=Corp\npassword_file = " + dir_.Write("pw", "x") +
                "\nallow_cleartext_password = yes\ntimeout = 1");
    chmod((dir_.Path() + "/pw").c_str(), 0600);
    auto start = Clock::now();
    // The window goes on handling its events while the client waits.
    auto lastPump = start;
    double longestGap = 0;
    platform_.onPump = [&] {
      auto now = Clock::now();
      longestGap = std::max(longestGap, std::chrono::duration<double>(now - lastPump).count());
      lastPump = now;
    };
    ::testing::internal::CaptureStderr();
    int32_t status = ChangeTree(ctx_, "CORP");
    ::testing::internal::GetCapturedStderr();
    auto end = Clock::now();
    double took = std::chrono::duration<double>(end - start).count();
    longestGap = std::max(longestGap, std::chrono::duration<double>(end - lastPump).count());
    platform_.onPump = nullptr;
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), status), c.statuses.end()) << status;
    // A hang, not the time-out's length, is the fault; a loaded machine stretches the latter.
    EXPECT_LT(took, 10.0);
    if (took > 0.5) {
      EXPECT_LT(longestGap, 0.1) << "waited " << took << " s";
    }
    TearDown();
  }
  close(silent);
}

TEST_F(LdapTest, ServerKilledMidListingOrMidWalkEndsThemCleanly) {
  Slapd slapd({"o=Corp", CorpLdif(5000)});
  StartClient(AdminSettings(slapd, 2));
  ASSERT_EQ(ChangeTree(ctx_, "CORP"), 0);
  int pumps = 0;
  platform_.onPump = [&] {
    if (++pumps == 1500) slapd.Kill();
  };
  FakeStrings containers, objects;
  auto start = Clock::now();
  ListContainer(ctx_, "ou=Big.o=Corp", containers, objects);
  EXPECT_GT(objects.items.size(), 0u);
  EXPECT_LT(objects.items.size(), 5000u);
  // Later calls fail at once rather than hang, and the walk ends with what it reached.
  int calls = 0;
  WalkSubtree(
      ctx_, "ou=Units.o=Corp",
      [](const std::string&, const std::string&, void* n) { ++*static_cast<int*>(n); }, &calls);
  EXPECT_EQ(calls, 0);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 10.0);
  platform_.onPump = nullptr;
}

TEST_F(LdapTest, ServerKilledMidWalk) {
  // A size limit below the subtree's size makes the walk list container by container (one
  // search for the whole subtree is refused), so the server is asked at every level. The tree is
  // larger than the read-ahead holds, so the walk still needs the server after the kill.
  GeneratedTree tree = GenerateTree(TreeShape::kRandom, 400, 5, "o=Corp");
  Slapd slapd({"o=Corp", tree.ldif, 40, false, true});
  StartClient("source = " + slapd.Url() + "\nbind_dn = " + slapd.ReaderDn() +
              "\npassword_file = " + slapd.PasswordFile() +
              "\nallow_cleartext_password = yes\ntimeout = 10");
  // The login is not under test: its time-out leaves room for a loaded machine. A killed server
  // refuses connections, so the walk's end does not wait for it.
  ASSERT_EQ(ChangeTree(ctx_, "CORP"), 0);
  struct Walk {
    Slapd* slapd;
    int calls = 0;
    int failed = 0;
  } walk{&slapd};
  auto start = Clock::now();
  ::testing::internal::CaptureStderr();
  WalkSubtree(
      ctx_, "o=Corp",
      [](const std::string&, const std::string&, void* data) {
        auto* w = static_cast<Walk*>(data);
        if (++w->calls == 5) w->slapd->Kill();
      },
      &walk, [](const std::string&, int32_t, void* data) { ++static_cast<Walk*>(data)->failed; });
  ::testing::internal::GetCapturedStderr();
  EXPECT_GE(walk.calls, 5);
  EXPECT_LT(walk.calls, 400);
  EXPECT_GT(walk.failed, 0);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 60.0);
}

// Subtree totals over LDAP are the memory backend's on the same LDIF: from one search of the
// subtree, and from listings read ahead container by container when the server's size limit
// (anonymous logins only) refuses that search; there every container fits the limit.
TEST(LdapReference, SubtreeTotalsAgreeWithTheMemoryBackend) {
  struct Case {
    const char* what;
    TreeShape shape;
    int size;
    uint32_t seed;
    int sizeLimit;
    int oneWayMs;  // through a delaying proxy: many listings on their way at once
  } cases[] = {
      {"one subtree search", TreeShape::kBalanced, 1500, 17, 0, 0},
      {"read ahead, 80 containers", TreeShape::kBalanced, 1500, 24, 20, 0},
      {"read ahead, a chain 30 deep", TreeShape::kDeep, 30, 17, 20, 0},
      {"read ahead over a slow link, 400 containers", TreeShape::kRandom, 400, 5, 40, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GeneratedTree tree = GenerateTree(c.shape, c.size, c.seed);
    Slapd slapd({"o=Gen", tree.ldif, c.sizeLimit});
    std::optional<DelayProxy> proxy;
    if (c.oneWayMs > 0) proxy.emplace(slapd.Port(), std::chrono::milliseconds(c.oneWayMs));
    TempDir dir;
    dir.Write("gen.ldif", tree.ldif);
    std::string config =
        dir.Write("client.ini", "[tree MEM]\nsource = gen.ldif\n[tree NET]\nsource = " +
                                    (proxy ? proxy->Url() : slapd.Url()) +
                                    "\n[connection]\ntree = MEM\n[connection]\ntree = NET\n");
    RecordingPlatform platform;
    WorkstationClient client({ConfigLocation::Kind::kFile, config}, PlatformHooks(platform, nullptr));
    ASSERT_EQ(client.ClientInit(nullptr, nullptr), kOk);
    SetDirClient(&client);
    SetPlatform(&platform);
    std::map<std::string, int64_t> totals;
    for (const char* name : {"MEM", "NET"}) {
      DirContext ctx = 0;
      ASSERT_EQ(client.DirCreateContext(ctx), kOk);
      ASSERT_EQ(ChangeTree(ctx, name), 0);
      totals[name] = SubtreeTotal(ctx, "o=Gen");
      client.DirFreeContext(ctx);
    }
    EXPECT_EQ(totals["MEM"], static_cast<int64_t>(tree.dns.size()) - 1 -
                                 static_cast<int64_t>(tree.ChildCounts()["o=gen"]));
    EXPECT_EQ(totals["MEM"], totals["NET"]);
    SetDirClient(nullptr);
  }
}

class LdapWindowTest : public WindowTest {};

TEST_F(LdapWindowTest, BrowsesAndCountsAServer) {
  Slapd slapd({"o=Corp", CorpLdif(30)});
  Start(
      "[tree ACME]\nsource = acme.ldif\ndefault_context = o=Acme\n"
      "[tree CORP]\nsource = " +
          slapd.Url() + "\nbind_dn = " + slapd.AdminDn() +
          "\npassword_file = " + slapd.PasswordFile() + "\nallow_cleartext_password = yes" +
          "\n[connection]\ntree = ACME\nprimary = yes\n[connection]\ntree = CORP\n",
      {{"acme.ldif", AcmeLdif()}});
  EXPECT_EQ(Current(), "o=Acme");
  form_->ComboBoxTrees->setCurrentIndex(1);
  EXPECT_EQ(form_->ComboBoxTrees->currentText(), "CORP");
  EXPECT_EQ(Current(), "o=Corp");
  EXPECT_EQ(form_->EditMyName->text(), "cn=admin.o=Corp");
  EXPECT_EQ(Items(form_->ListBoxContainers),
            (QStringList{"[ .. ]", "ou=Big", "ou=Names", "ou=Units"}));
  DoubleClick("ou=Units");
  EXPECT_EQ(Current(), "ou=Units.o=Corp");
  QTest::mouseClick(form_->Button2, Qt::LeftButton);
  EXPECT_EQ(form_->LabelStatus1->text(), "6 objects in ou=Units.o=Corp");
  EXPECT_EQ(form_->LabelStatus2->text(), "90 objects in subcontainers");
  DoubleClick("[ .. ]");
  DoubleClick("[ .. ]");
  EXPECT_EQ(Current(), "[root]");
  EXPECT_EQ(Items(form_->ListBoxContainers), QStringList{"o=Corp"});
}

TEST_F(LdapWindowTest, ServerLimitsShowAsIncompleteResults) {
  // ou=Big holds 30 entries, past the server's size limit of 10; so does the whole subtree, so the
  // subtree count lists container by container. Below o=Corp: Big 30, Names 5 and 1 below, Units
  // 6, 18 and 72 below.
  Slapd slapd({"o=Corp", CorpLdif(30), 10, false, true});
  Start("[tree CORP]\nsource = " + slapd.Url() + "\nbind_dn = " + slapd.ReaderDn() +
            "\npassword_file = " + slapd.PasswordFile() + "\nallow_cleartext_password = yes" +
            "\n[connection]\ntree = CORP\nprimary = yes\n",
        {});
  ASSERT_EQ(Current(), "o=Corp");
  const std::string sizeLimit = "the server's size limit cut the result";
  QTest::mouseClick(form_->Button2, Qt::LeftButton);
  EXPECT_EQ(form_->LabelStatus1->text(), "4 objects in o=Corp");  // the reader is one of them
  EXPECT_EQ(form_->LabelStatus2->text().toStdString(),
            "102 objects in subcontainers \u2014 incomplete: 1 container could not be read (" +
                sizeLimit + ")");
  EXPECT_EQ(form_->LabelStatus2->toolTip().toStdString(),
            "Could not be read:\nou=Big.o=Corp: " + sizeLimit);
  DoubleClick("ou=Big");
  EXPECT_EQ(Current(), "ou=Big.o=Corp");
  EXPECT_EQ(form_->LabelStatus2->text().toStdString(),
            "Could not list ou=Big.o=Corp: " + sizeLimit);
  QTest::mouseClick(form_->Button1, Qt::LeftButton);
  EXPECT_EQ(form_->LabelStatus1->text().toStdString(),
            "Could not count the objects in ou=Big.o=Corp: " + sizeLimit);
}

// A server that answers a listing without end: the tree's deadline ends the listing and the
// count as incomplete, and says so, instead of leaving the window busy for ever.
TEST_F(LdapWindowTest, TheTreesDeadlineEndsAnEndlessListingAndCount) {
  FakeLdapOptions options;
  options.fault.kind = FakeFault::kEndless;
  options.fault.trickleMs = 5;
  options.fault.base = "ou=Units,o=Fake";
  options.fault.scope = LDAP_SCOPE_ONELEVEL;
  FakeLdapServer fake(options);
  Start("[tree CORP]\nsource = " + fake.Url() +
            "\ndefault_context = o=Fake\ntimeout = 30\ndeadline = 2\n"
            "[connection]\ntree = CORP\nprimary = yes\n",
        {});
  ASSERT_EQ(Current(), "o=Fake");
  DoubleClick("ou=Units");
  EXPECT_EQ(Current(), "ou=Units.o=Fake");
  QString listing = form_->LabelStatus2->text();
  // Paged, nothing of it may have come whole before the deadline: either way it says so.
  EXPECT_TRUE(listing.startsWith("List incomplete after ") || listing.startsWith("Could not list"))
      << listing.toStdString();
  EXPECT_TRUE(listing.endsWith(": deadline reached")) << listing.toStdString();
  EXPECT_FALSE(form_->Busy());
  // The direct count lists the same container: it ends the same way.
  QTest::mouseClick(form_->Button1, Qt::LeftButton);
  EXPECT_TRUE(form_->LabelStatus1->text().endsWith("deadline reached"))
      << form_->LabelStatus1->text().toStdString();
  // A new command gets a deadline of its own: going up still works.
  DoubleClick("[ .. ]");
  EXPECT_EQ(Current(), "o=Fake");
  EXPECT_TRUE(form_->LabelStatus2->text().isEmpty()) << form_->LabelStatus2->text().toStdString();
}

}  // namespace
}  // namespace qm::test
