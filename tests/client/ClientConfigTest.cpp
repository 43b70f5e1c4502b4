// Starting the client: where the configuration comes from, what a malformed configuration or LDIF
// says, the demo workstation, and the dotted names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>

#include "DirNames.h"
#include "EmbeddedFiles.h"
#include "TestSupport.h"
#include "WorkstationClient.h"

namespace qm::test {
namespace {

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Starts a client on `config` (with `ldif` as bad.ldif beside it); returns status and stderr.
std::pair<DirStatus, std::string> Start(const TempDir& dir, const std::string& config,
                                        const std::string& ldif = "") {
  if (!ldif.empty()) dir.Write("bad.ldif", ldif);
  std::string path = dir.Write("client.ini", config);
  WorkstationClient client({ConfigLocation::Kind::kFile, path});
  ::testing::internal::CaptureStderr();
  DirStatus status = client.ClientInit(nullptr, nullptr);
  return {status, ::testing::internal::GetCapturedStderr()};
}

// Starts a client on `config` (with `ldif` as bad.ldif beside it) and switches a context to tree T.
struct Switch {
  DirStatus init;
  DirStatus status;    // of the switch
  std::string detail;  // DirLastErrorText after it
  std::string err;     // standard error of both
};
Switch StartAndSwitch(const TempDir& dir, const std::string& config, const std::string& ldif) {
  dir.Write("bad.ldif", ldif);
  WorkstationClient client({ConfigLocation::Kind::kFile, dir.Write("client.ini", config)});
  ::testing::internal::CaptureStderr();
  Switch result;
  result.init = client.ClientInit(nullptr, nullptr);
  DirContext ctx = 0;
  client.DirCreateContext(ctx);
  result.status = client.DirSetContext(ctx, kCtxTreeName, "T");
  result.detail = client.DirLastErrorText();
  result.err = ::testing::internal::GetCapturedStderr();
  return result;
}

const char* kGoodTree = "[tree T]\nsource = bad.ldif\n";
const char* kGoodLdif = "dn: o=T\nobjectClass: organization\no: T\n";

TEST(ClientConfig, MalformedConfigurationsNameFileLineAndFault) {
  struct Case {
    const char* name;
    std::string config;
    int line;
    const char* message;
  } cases[] = {
      {"key before any section", "source = x.ldif\n", 1, "stands before any"},
      {"unknown section", "# c\n[server X]\n", 2, "unknown section"},
      {"unclosed header", "[tree T\n", 1, "must end with"},
      {"missing equals", std::string(kGoodTree) + "default_context\n", 3,
       "expected \"key = value\""},
      {"unknown key", std::string(kGoodTree) + "colour = red\n", 3, "unknown key \"colour\""},
      {"tree without source", "[tree T]\nuser = x\n", 1, "has no source"},
      {"bad URL scheme", "[tree T]\nsource = http://x\n", 2, "must be an LDIF file or an ldap"},
      {"bad timeout", "[tree T]\nsource = ldap://h\ntimeout = soon\n", 3, "timeout must be"},
      {"password in clear", "[tree T]\nsource = ldap://h\npassword = secret\n", 3,
       "passwords are not kept"},
      {"bad default context", std::string(kGoodTree) + "default_context = o=T..x\n", 3,
       "default_context is not a valid"},
      {"connection to undeclared tree", std::string(kGoodTree) + "[connection]\ntree = U\n", 3,
       "no [tree U] section"},
      {"two primaries",
       std::string(kGoodTree) +
           "[connection]\ntree = T\nprimary = yes\n[connection]\ntree = T\nprimary = yes\n",
       6, "a second primary connection"},
      {"tree declared twice", std::string(kGoodTree) + "[tree t__]\nsource = bad.ldif\n", 3,
       "declared twice"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto [status, err] = Start(dir, c.config, kGoodLdif);
    EXPECT_EQ(status, kErrBadConfig) << c.name;
    EXPECT_NE(err.find(dir.Path() + "/client.ini:" + std::to_string(c.line) + ": "),
              std::string::npos)
        << c.name << ": " << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
  }
}

TEST(ClientConfig, MalformedLdifRecordsNameFileLineAndFault) {
  struct Case {
    const char* name;
    std::string ldif;
    int line;
    const char* message;
  } cases[] = {
      {"no dn first", "# header\n\nobjectClass: top\ncn: x\n", 3, "must begin with \"dn:\""},
      {"line without colon",
       std::string(kGoodLdif) + "\ndn: cn=a,o=T\nobjectClass: device\nbroken\n", 7,
       "malformed line"},
      {"unparsable DN",
       "dn: o=T\nobjectClass: organization\n\n\ndn: cn=a,,o=T\nobjectClass: device\n", 5,
       "is not a valid distinguished name"},
      {"duplicate entry", std::string(kGoodLdif) + "\ndn: O=t\nobjectClass: organization\n", 5,
       "is defined twice"},
      {"no objectClass", std::string(kGoodLdif) + "\ndn: cn=a,o=T\ncn: a\n", 5,
       "has no objectClass"},
      {"modify record", std::string(kGoodLdif) + "\ndn: cn=b,o=T\nchangetype: modify\n", 6,
       "changetype \"modify\" is not supported"},
      {"value from a URL",
       std::string(kGoodLdif) +
           "\ndn: cn=a,o=T\nobjectClass: device\njpegPhoto:< file:///etc/passwd\n",
       7, "URLs are not accepted"},
      {"folded line counts",
       "dn: o=T\nobjectClass: organization\n\ndn: cn=a,\n o=T\nobjectClass: device\nbad\n", 7,
       "malformed line"},
      {"bad version", "version: 2\n\n" + std::string(kGoodLdif), 1, "only LDIF version 1"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The client starts; the tree cannot be used, and switching to it says why.
    Switch s = StartAndSwitch(dir, std::string(kGoodTree) + "[connection]\ntree = T\n", c.ldif);
    EXPECT_EQ(s.init, kOk) << c.name;
    EXPECT_EQ(s.status, kErrBadLdif) << c.name;
    std::string where = dir.Path() + "/bad.ldif:" + std::to_string(c.line) + ": ";
    EXPECT_EQ(s.detail.rfind(where, 0), 0u) << c.name << ": " << s.detail;
    EXPECT_NE(s.detail.find(c.message), std::string::npos) << c.name << ": " << s.detail;
    EXPECT_NE(s.err.find(where), std::string::npos) << c.name << ": " << s.err;
  }
}

TEST(ClientConfig, UnreadableFilesFailWithTheirName) {
  TempDir dir;
  WorkstationClient missing({ConfigLocation::Kind::kFile, dir.Path() + "/none.ini"});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(missing.ClientInit(nullptr, nullptr), kErrBadConfig);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("none.ini:1: cannot be read"),
            std::string::npos);
  EXPECT_EQ(missing.DirLastErrorText(),
            dir.Path() + "/none.ini:1: cannot be read: No such file or directory");
  Switch s = StartAndSwitch(dir, "[tree T]\nsource = gone.ldif\n", "");
  EXPECT_EQ(s.init, kOk);
  EXPECT_EQ(s.status, kErrBadLdif);
  EXPECT_EQ(s.detail, dir.Path() + "/gone.ldif:1: cannot be read: No such file or directory");
  EXPECT_NE(s.err.find(s.detail), std::string::npos) << s.err;
  // Before a successful start-up the connection calls fail, but contexts work.
  ConnRef ref = 0;
  EXPECT_EQ(missing.ConnGetPrimaryRef(ref), kErrNotInitialized);
  DirContext ctx = 0;
  EXPECT_EQ(missing.DirCreateContext(ctx), kOk);
  EXPECT_EQ(missing.DirSetContext(ctx, kCtxTreeName, "T"), kErrNotInitialized);
}

TEST(ClientConfig, ATreeThatCannotBeLoadedLeavesTheOthersWorking) {
  TempDir dir;
  dir.Write("good.ldif", kGoodLdif);
  std::string config =
      dir.Write("client.ini",
                "[tree GOOD]\nsource = good.ldif\n[tree BROKEN]\nsource = gone.ldif\n"
                "[tree ALSO]\nsource = gone.ldif\n"
                "[connection]\ntree = BROKEN\n[connection]\ntree = GOOD\nprimary = yes\n");
  WorkstationClient client({ConfigLocation::Kind::kFile, config});
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(client.ClientInit(nullptr, nullptr), kOk);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(client.DirLastErrorText(), "");
  // Said once at start-up, though two trees share the file.
  std::string gone = dir.Path() + "/gone.ldif:1: cannot be read";
  EXPECT_NE(err.find(gone), std::string::npos) << err;
  EXPECT_EQ(err.find(gone), err.rfind(gone)) << err;
  uint32_t position = 0;
  ConnRef ref = 0;
  ASSERT_EQ(client.ConnScanRefs(position, ref), kOk);  // the broken tree is listed
  char name[kTreeNameBufferSize];
  ASSERT_EQ(client.ConnGetRefInfo(ref, kConnInfoTreeName, sizeof name, name), kOk);
  EXPECT_STREQ(name, "BROKEN");

  DirContext ctx = 0;
  ASSERT_EQ(client.DirCreateContext(ctx), kOk);
  ASSERT_EQ(client.DirSetContext(ctx, kCtxTreeName, "GOOD"), kOk);
  for (const char* tree : {"BROKEN", "also"}) {
    EXPECT_EQ(client.DirSetContext(ctx, kCtxTreeName, tree), kErrBadLdif) << tree;
    EXPECT_EQ(client.DirLastErrorText().rfind(gone, 0), 0u) << client.DirLastErrorText();
  }
  // The context still names the good tree, and works.
  char text[kNameBufferSize];
  ASSERT_EQ(client.DirGetContext(ctx, kCtxTreeName, text), kOk);
  EXPECT_STREQ(text, "GOOD");
  ASSERT_EQ(client.DirGetDefaultNameContext(ctx, sizeof text, text), kOk);
  EXPECT_STREQ(text, "o=T");
  // The next switch starts afresh.
  ASSERT_EQ(client.DirSetContext(ctx, kCtxTreeName, "GOOD"), kOk);
  EXPECT_EQ(client.DirLastErrorText(), "");
  client.DirFreeContext(ctx);
}

TEST(ClientConfig, AFailedTreeSwitchSaysWhatTheWorkstationOffers) {
  struct Case {
    const char* name;
    const char* connections;
    const char* tree;
    std::string detail;  // after the configuration's path
  } cases[] = {
      {"unknown tree", "[connection]\ntree = T\nprimary = yes\n", "NOPE",
       "no tree \"NOPE\" in @ (its trees: T, Second)"},
      {"unknown tree, fill ignored", "", "nope___", "no tree \"nope\" in @ (its trees: T, Second)"},
      {"empty name with a primary connection", "[connection]\ntree = T\nprimary = yes\n", "",
       "no tree name was given"},
      {"empty name, no primary connection", "[connection]\ntree = T\n", "",
       "no tree name was given, and no connection of @ is marked \"primary = yes\""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("bad.ldif", kGoodLdif);
    std::string path =
        dir.Write("client.ini",
                  std::string(kGoodTree) + "[tree Second]\nsource = bad.ldif\n" + c.connections);
    WorkstationClient client({ConfigLocation::Kind::kFile, path});
    ASSERT_EQ(client.ClientInit(nullptr, nullptr), kOk);
    DirContext ctx = 0;
    ASSERT_EQ(client.DirCreateContext(ctx), kOk);
    EXPECT_EQ(client.DirSetContext(ctx, kCtxTreeName, c.tree), kErrUnknownTree) << c.name;
    std::string want = c.detail;
    if (size_t at = want.find('@'); at != std::string::npos) want.replace(at, 1, path);
    EXPECT_EQ(client.DirLastErrorText(), want) << c.name;
  }
}

TEST(ClientConfig, LocationFollowsEnvironmentThenXdgThenBuiltIn) {
  EnvGuard a("QUILLMERE_CLIENT_CONFIG"), b("XDG_CONFIG_HOME"), c("HOME");
  TempDir dir;
  unsetenv("QUILLMERE_CLIENT_CONFIG");
  setenv("XDG_CONFIG_HOME", (dir.Path() + "/xdg").c_str(), 1);
  setenv("HOME", (dir.Path() + "/home").c_str(), 1);
  EXPECT_EQ(FindConfigLocation().kind, ConfigLocation::Kind::kBuiltIn);
  std::string home = dir.Write("home/.config/quillmere/client.ini", "");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(FindConfigLocation().path, home);
  std::string xdg = dir.Write("xdg/quillmere/client.ini", "");
  setenv("XDG_CONFIG_HOME", (dir.Path() + "/xdg").c_str(), 1);
  EXPECT_EQ(FindConfigLocation().path, xdg);
  setenv("QUILLMERE_CLIENT_CONFIG", "/explicit.ini", 1);
  EXPECT_EQ(FindConfigLocation().path, "/explicit.ini");
}

TEST(DemoWorkstation, LoadsWithItsTreesAndConnections) {
  WorkstationClient client({ConfigLocation::Kind::kBuiltIn, kDemoConfigName});
  ASSERT_EQ(client.ClientInit(nullptr, nullptr), kOk);
  std::vector<std::string> trees;
  uint32_t position = 0;
  ConnRef ref = 0;
  while (client.ConnScanRefs(position, ref) == kOk) {
    char name[kTreeNameBufferSize];
    ASSERT_EQ(client.ConnGetRefInfo(ref, kConnInfoTreeName, sizeof name, name), kOk);
    EXPECT_EQ(std::string(name).size(), 32u) << name;
    trees.push_back(name);
  }
  ASSERT_EQ(trees.size(), 3u);
  EXPECT_EQ(trees[1], trees[2]);  // one tree through two connections
  ConnRef primary = 0;
  ASSERT_EQ(client.ConnGetPrimaryRef(primary), kOk);
  EXPECT_EQ(primary, 2u);  // not the first scanned

  DirContext ctx = 0;
  DirBuffer buf = 0;
  ASSERT_EQ(client.DirCreateContext(ctx), kOk);
  ASSERT_EQ(client.DirAllocBuf(kResultBufferSize, buf), kOk);
  ASSERT_EQ(client.DirSetContext(ctx, kCtxTreeName, "acme_corp"), kOk);
  char text[kWhoAmIBufferSize];
  ASSERT_EQ(client.DirWhoAmI(ctx, text), kOk);
  EXPECT_STREQ(text, "cn=Admin.ou=IT.o=Acme");
  ASSERT_EQ(client.DirGetDefaultNameContext(ctx, kNameBufferSize, text), kOk);
  EXPECT_STREQ(text, "o=Acme");
  int batches = 0;
  int32_t handle = kIterationStart;
  do {
    ASSERT_EQ(client.DirList(ctx, ".ou=Archive.o=Acme", handle, buf), kOk);
    ++batches;
  } while (handle != kIterationStart);
  EXPECT_GT(batches, 20);
  ASSERT_EQ(client.DirSetContext(ctx, kCtxTreeName, "GLOBEX"), kOk);
  TEntryInfo info{};
  ASSERT_EQ(client.DirReadObjectInfo(ctx, ".l=Springfield.ou=Hosts.dc=globex.dc=com", text, info),
            kOk);
  EXPECT_EQ(info.ChildCount, 15u);
  ASSERT_EQ(
      client.DirReadObjectInfo(
          ctx, ".cn=host01\\2Espringfield.l=Springfield.ou=Hosts.dc=globex.dc=com", text, info),
      kOk);
  EXPECT_STREQ(info.ObjectClass, "device");
}

TEST(MemoryBackend, NamesLongerThanTheBufferAreCutSafely) {
  std::string rdn = "cn=" + std::string(300, 'x');
  TempDir dir;
  auto client = StartMemoryClient(
      dir, "dn: o=Gen\nobjectClass: organization\n\ndn: " + rdn + ",o=Gen\nobjectClass: device\n");
  DirContext ctx = 0;
  DirBuffer buf = 0;
  ASSERT_EQ(client->DirCreateContext(ctx), kOk);
  ASSERT_EQ(client->DirSetContext(ctx, kCtxTreeName, "GEN"), kOk);
  ASSERT_EQ(client->DirAllocBuf(kResultBufferSize, buf), kOk);
  int32_t handle = kIterationStart;
  ASSERT_EQ(client->DirList(ctx, ".o=Gen", handle, buf), kOk);
  char name[kNameBufferSize + 8];
  std::memset(name, '#', sizeof name);
  uint32_t attrs = 0;
  TEntryInfo info{};
  ASSERT_EQ(client->DirGetObjectName(ctx, buf, name, attrs, info), kOk);
  EXPECT_EQ(std::string(name), rdn.substr(0, 255));
  EXPECT_EQ(name[kNameBufferSize], '#');  // nothing written past the buffer
  char dist[kNameBufferSize + 8];
  std::memset(dist, '#', sizeof dist);
  ASSERT_EQ(client->DirReadObjectInfo(ctx, ("." + rdn + ".o=Gen").c_str(), dist, info), kOk);
  EXPECT_EQ(std::string(dist).size(), 255u);
  EXPECT_EQ(dist[kNameBufferSize], '#');
  client->DirFreeBuf(buf);
  client->DirFreeContext(ctx);
}

TEST(DirNames, DottedNamesAndLdapDnsRoundTrip) {
  struct Case {
    const char* dn;
    std::vector<std::string> rdns;
  } cases[] = {
      {"cn=Ann,ou=Sales,o=Acme", {"cn=Ann", "ou=Sales", "o=Acme"}},
      {"cn=host.example,o=Acme", {"cn=host\\2Eexample", "o=Acme"}},
      {"cn=Smith\\, John,o=Acme", {"cn=Smith\\2C John", "o=Acme"}},
      {"cn=a\\+b,o=Acme", {"cn=a\\2Bb", "o=Acme"}},
      {"cn=J\xC3\xBCrgen,o=Acme", {"cn=J\xC3\xBCrgen", "o=Acme"}},
      {"cn=x+sn=y.z,o=Acme", {"cn=x+sn=y\\2Ez", "o=Acme"}},
  };
  for (const Case& c : cases) {
    RdnPath path;
    ASSERT_EQ(LdapDnToPath(c.dn, path), kOk) << c.dn;
    EXPECT_EQ(path, c.rdns) << c.dn;
    std::string dn;
    ASSERT_EQ(PathToLdapDn(path, dn), kOk) << c.dn;
    RdnPath again;
    ASSERT_EQ(LdapDnToPath(dn, again), kOk) << dn;
    EXPECT_EQ(again, path) << c.dn;
  }
  std::string dn;
  EXPECT_EQ(PathToLdapDn({"cn=a,ou=smuggled", "o=Acme"}, dn), kErrBadName);
  EXPECT_EQ(PathToLdapDn({"nonsense", "o=Acme"}, dn), kErrBadName);
}

TEST(DirNames, ResolveCountsFromTheNameContextOrTheRoot) {
  struct Case {
    const char* name;
    const char* context;
    std::vector<std::string> want;
    DirStatus status;
  } cases[] = {
      {"ou=Sales", "o=Acme", {"ou=Sales", "o=Acme"}, kOk},
      {".ou=Sales.o=Acme", "o=Other", {"ou=Sales", "o=Acme"}, kOk},
      {"", "o=Acme", {"o=Acme"}, kOk},
      {".", "o=Acme", {}, kOk},
      {".[root]", "o=Acme", {}, kOk},
      {"o=Acme", "[Root]", {"o=Acme"}, kOk},
      {"o=Acme.[root]", "", {"o=Acme"}, kOk},
      {"a..b", "o=Acme", {}, kErrBadName},
      {"ou=Sales.", "o=Acme", {}, kErrBadName},
      {"ou=[root].o=Acme", "", {"ou=[root]", "o=Acme"}, kOk},
  };
  for (const Case& c : cases) {
    RdnPath path;
    EXPECT_EQ(ResolveName(c.name, c.context, path), c.status) << c.name;
    if (c.status == kOk) {
      EXPECT_EQ(path, c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace qm::test

namespace qm::test {
namespace {

TEST(ClientStatus, EveryFailureHasItsOwnCodeAndText) {
  std::set<DirStatus> seen;
#define QM_CHECK_STATUS(name, code, text)         \
  EXPECT_TRUE(seen.insert(code).second) << #name; \
  EXPECT_NE(code, -1) << #name;                   \
  EXPECT_STREQ(StatusText(code), text) << #name;  \
  EXPECT_TRUE(code <= 0) << #name;
  QM_STATUS_LIST(QM_CHECK_STATUS)
#undef QM_CHECK_STATUS
  EXPECT_STREQ(StatusText(-12345), "unknown status");
}

}  // namespace
}  // namespace qm::test
