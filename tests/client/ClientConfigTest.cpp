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
    auto [status, err] = Start(dir, std::string(kGoodTree) + "[connection]\ntree = T\n", c.ldif);
    EXPECT_EQ(status, kErrBadLdif) << c.name;
    EXPECT_NE(err.find(dir.Path() + "/bad.ldif:" + std::to_string(c.line) + ": "),
              std::string::npos)
        << c.name << ": " << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
  }
}

TEST(ClientConfig, UnreadableFilesFailWithTheirName) {
  TempDir dir;
  WorkstationClient missing({ConfigLocation::Kind::kFile, dir.Path() + "/none.ini"});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(missing.ClientInit(nullptr, nullptr), kErrBadConfig);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("none.ini:1: cannot be read"),
            std::string::npos);
  std::string config = dir.Write("client.ini", "[tree T]\nsource = gone.ldif\n");
  WorkstationClient noLdif({ConfigLocation::Kind::kFile, config});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(noLdif.ClientInit(nullptr, nullptr), kErrBadLdif);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(dir.Path() + "/gone.ldif:1:"),
            std::string::npos);
  // Before a successful start-up the connection calls fail, but contexts work.
  ConnRef ref = 0;
  EXPECT_EQ(noLdif.ConnGetPrimaryRef(ref), kErrNotInitialized);
  DirContext ctx = 0;
  EXPECT_EQ(noLdif.DirCreateContext(ctx), kOk);
  EXPECT_EQ(noLdif.DirSetContext(ctx, kCtxTreeName, "T"), kErrNotInitialized);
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
