// Starting the client: where the configuration comes from, what a malformed configuration or LDIF
// says, and the demo workstation.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "DirNames.h"
#include "EmbeddedFiles.h"
#include "MemoryTree.h"
#include "TestSupport.h"
#include "WorkstationClient.h"

namespace qm::test {
namespace {

using namespace std::string_literals;

// Saves a variable's value on construction and puts it back on destruction, so a test may set or
// unset it in between and leave by a failed ASSERT without changing the environment for the tests
// that follow. The guard itself changes nothing until it is destroyed.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // getenv gives null for an unset variable, which leaves old_ empty. The value is copied, since
    // a later setenv may invalidate the pointer.
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    // Unset and set to the empty string are kept apart: an old value of "" is written back as "",
    // while an empty optional removes the variable.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

// Starts a client on `config` (with `ldif` as bad.ldif beside it); returns status and stderr.
// What a client's start had to say: the error that failed it, or the warnings on trees it kept.
std::string Said(WorkstationClient& client) {
  // Error and warnings are joined into one text, so a caller can search it without knowing whether
  // the fault stopped the start or only spoiled a tree.
  std::string said = client.DirLastErrorText();
  for (const std::string& warning : client.Warnings()) said += warning + "\n";
  return said;
}

// The client lives only for this call, so what it said is copied into the result before it is
// destroyed. The caller keeps `dir`, whose path it needs to check the file names in the text.
std::pair<DirStatus, std::string> Start(const TempDir& dir, const std::string& config,
                                        const std::string& ldif = "") {
  // Without an LDIF no bad.ldif is written, so a configuration that names it would then find it
  // missing.
  if (!ldif.empty()) dir.Write("bad.ldif", ldif);
  std::string path = dir.Write("client.ini", config);
  WorkstationClient client({ConfigLocation::Kind::kFile, path});
  ::testing::internal::CaptureStderr();
  // The status is returned rather than asserted, because callers test failing starts as well as
  // good ones.
  DirStatus status = client.ClientInit(nullptr, nullptr);
  // The client writes nothing itself: what it says, the program logs or shows.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  return {status, Said(client)};
}

// Starts a client on `config` (with `ldif` as bad.ldif beside it) and switches a context to tree T.
struct Switch {
  // Stays kOk when only the LDIF of T is at fault; that fault shows in `status`.
  DirStatus init;
  DirStatus status;    // of the switch
  std::string detail;  // DirLastErrorText after it
  std::string err;     // the warnings of the start, as the program logs them
};
// Unlike Start, this writes bad.ldif even when `ldif` is empty. It reads the results of the start
// and of the switch from one client, so a test can compare the warning with the later error.
Switch StartAndSwitch(const TempDir& dir, const std::string& config, const std::string& ldif) {
  dir.Write("bad.ldif", ldif);
  WorkstationClient client({ConfigLocation::Kind::kFile, dir.Write("client.ini", config)});
  ::testing::internal::CaptureStderr();
  Switch result;
  result.init = client.ClientInit(nullptr, nullptr);
  DirContext ctx = 0;
  client.DirCreateContext(ctx);
  result.status = client.DirSetContext(ctx, kCtxTreeName, "T");
  // Read straight after the switch, since the text belongs to the latest call: a later switch that
  // succeeds empties it.
  result.detail = client.DirLastErrorText();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  for (const std::string& warning : client.Warnings()) result.err += warning + "\n";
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
      {"negative deadline", "[tree T]\nsource = ldap://h\ndeadline = -1\n", 3, "deadline must be"},
      {"deadline past a week", "[tree T]\nsource = ldap://h\ndeadline = 604801\n", 3,
       "deadline must be"},
      {"no containers kept", "[tree T]\nsource = ldap://h\nmax_containers = 0\n", 3,
       "max_containers must be"},
      {"containers past the guard's range",
       "[tree T]\nsource = ldap://h\nmax_containers = 4294967296\n", 3, "max_containers must be"},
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
      {"tree name of fill only", "[tree ___]\nsource = bad.ldif\n", 1, "more than \"_\" fill"},
      {"tree name longer than the client reports",
       "[tree " + std::string(255, 'N') + "]\nsource = bad.ldif\n", 1, "at most 254 characters"},
      {"connection's tree longer than the client reports",
       std::string(kGoodTree) + "[connection]\ntree = T" + std::string(254, '_') + "\n", 4,
       "at most 254 characters"},
      {"NUL byte in a value", kGoodTree + "user = cn=a\0b\n"s, 3, "NUL byte"},
      {"key given twice", std::string(kGoodTree) + "source = other.ldif\n", 3,
       "\"source\" is given twice in this section (first at line 2)"},
      {"key given twice in a connection",
       std::string(kGoodTree) + "[connection]\ntree = T\nprimary = yes\nprimary = no\n", 6,
       "given twice"},
      {"user on an LDAP tree", "[tree T]\nsource = ldap://h\nuser = cn=x\n", 3,
       "\"user\" applies to LDIF trees only"},
      {"a replica that is no LDAP URL", "[tree T]\nsource = ldap://a b.ldif\n", 2,
       "\"b.ldif\", which is no ldap://"},
      {"starttls with an ldaps:// replica",
       "[tree T]\nstarttls = yes\nsource = ldap://a ldaps://b\n", 2, "starttls cannot be used"},
      {"follow_referrals naming a URL", "[tree T]\nsource = ldap://h\nfollow_referrals = ldap://x\n",
       3, "follow_referrals takes host names"},
      {"follow_referrals with a port out of range",
       "[tree T]\nsource = ldap://h\nfollow_referrals = h:65536\n", 3,
       "follow_referrals takes host names"},
      {"follow_referrals with a bracket inside a name",
       "[tree T]\nsource = ldap://h\nfollow_referrals = h[ab]\n", 3,
       "follow_referrals takes host names"},
      {"pin_sha256 that is no fingerprint", "[tree T]\nsource = ldaps://h\npin_sha256 = AB:CD\n",
       3, "pin_sha256 takes SHA-256 fingerprints"},
      {"starttls with ldaps://", "[tree T]\nstarttls = yes\nsource = ldaps://h\n", 2,
       "starttls cannot be used with ldaps://"},
      {"allow_cleartext_password neither yes nor no",
       "[tree T]\nsource = ldap://h\nallow_cleartext_password = sometimes\n", 3,
       "allow_cleartext_password must be yes or no"},
      {"keyring password without bind_dn", "[tree T]\nsource = ldaps://h\npassword = keyring\n", 3,
       "password = keyring needs a bind_dn"},
      {"keyring password beside a password file",
       "[tree T]\nsource = ldaps://h\nbind_dn = cn=r,o=T\npassword_file = pw\npassword = keyring\n",
       5, "exclude each other"},
      {"a SASL mechanism the client does not offer", "[tree T]\nsource = ldap://h\nsasl = PLAIN\n",
       3, "sasl must be EXTERNAL or GSSAPI"},
      {"bind identity neither DN nor login name", "[tree T]\nsource = ldap://h\nbind_dn = ann\n", 3,
       "bind_dn must be an LDAP DN, user@domain or DOMAIN\\user"},
      {"UPN without a domain", "[tree T]\nsource = ldap://h\nbind_dn = ann@\n", 3,
       "bind_dn must be"},
      {"UPN with a bad domain", "[tree T]\nsource = ldap://h\nbind_dn = ann@corp..example\n", 3,
       "bind_dn must be"},
      {"down-level name without a user", "[tree T]\nsource = ldap://h\nbind_dn = CORP\\\n", 3,
       "bind_dn must be"},
      {"malformed DN", "[tree T]\nsource = ldap://h\nbind_dn = cn=a,,o=T\n", 3, "bind_dn must be"},
      {"default context of a lone dot", std::string(kGoodTree) + "default_context = .\n", 3,
       "names no container"},
      {"default context longer than a name",
       std::string(kGoodTree) + "default_context = o=" + std::string(253, 'x') + "\n", 3,
       "longer than a name can be"},
      {"semicolon without a blank before it is part of the value",
       std::string(kGoodTree) + "[connection]\ntree = T\nprimary = yes;no\n", 5,
       "primary must be yes or no"},
  };
  // Each case gets its own directory, so no file of one case can influence the next. The LDIF
  // beside the configuration is well formed, which leaves the configuration as the cause of the
  // failure.
  for (const Case& c : cases) {
    TempDir dir;
    auto [status, err] = Start(dir, c.config, kGoodLdif);
    EXPECT_EQ(status, kErrBadConfig) << c.name;
    EXPECT_NE(err.find(dir.Path() + "/client.ini:" + std::to_string(c.line) + ": "),
              std::string::npos)
        << c.name << ": " << err;
    // Only a fragment of the message is compared, so its other words may change without touching
    // the table.
    EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
  }
}

TEST(ClientConfig, BindIdentitiesAsDirectoriesTakeThem) {
  for (const char* id : {"cn=reader,ou=Services,dc=example,dc=com", "ann@corp.example.com",
                         "CORP\\ann", "CORP\\ann.lee", "a.b-c@x-1.example"}) {
    TempDir dir;
    dir.Write("pw", "secret\n");
    // The s suffix makes the first piece a std::string; without it two char pointers would be
    // added, which does not compile.
    auto [status, err] = Start(
        dir, "[tree T]\nsource = ldap://h\nbind_dn = "s + id + "\npassword_file = pw\n", kGoodLdif);
    EXPECT_EQ(status, kOk) << id << ": " << err;
  }
}

// Runs the parser alone, with no client and no server. The keys of a section must come out as one
// LoginMethod. Nothing here creates the password file, so parsing must not depend on its being
// there.
TEST(ClientConfig, TheLoginIsDecidedOnceFromTheKeys) {
  struct Case {
    const char* name;
    const char* keys;
    LoginMethod login;
  } cases[] = {
      {"no identity", "", LoginMethod::kAnonymous},
      {"bind_dn and password_file", "bind_dn = cn=r,o=T\npassword_file = pw\n",
       LoginMethod::kSimple},
      {"sasl = EXTERNAL", "sasl = EXTERNAL\n", LoginMethod::kSaslExternal},
      {"sasl = GSSAPI", "sasl = GSSAPI\n", LoginMethod::kSaslGssapi},
      {"the mechanism in any letter case", "sasl = gssapi\n", LoginMethod::kSaslGssapi},
  };
  for (const Case& c : cases) {
    ClientConfig config;
    std::string error;
    // An ASSERT, because the next check reads the first tree and there may be none after a failed
    // parse.
    ASSERT_EQ(ParseClientConfig("[tree T]\nsource = ldap://h\n"s + c.keys, "c.ini", "/base", config,
                                error),
              kOk)
        << c.name << ": " << error;
    EXPECT_EQ(config.trees.at(0).login, c.login) << c.name;
  }
}

// Bounds on one operation apply to any tree; without them, no deadline and the default guard.
TEST(ClientConfig, OperationBoundsAreReadForEveryKindOfTree) {
  struct Case {
    const char* name;
    const char* text;
    int deadline;
    uint32_t maxContainers;
  } cases[] = {
      {"defaults", "[tree T]\nsource = ldap://h\n", 0, TreeConfig::kDefaultMaxContainers},
      {"both on LDAP", "[tree T]\nsource = ldap://h\ndeadline = 600\nmax_containers = 10\n", 600,
       10},
      {"no deadline said outright", "[tree T]\nsource = ldap://h\ndeadline = 0\n", 0,
       TreeConfig::kDefaultMaxContainers},
      {"on an LDIF tree", "[tree T]\nsource = t.ldif\ndeadline = 5\n", 5,
       TreeConfig::kDefaultMaxContainers},
  };
  // Each case starts from a fresh ClientConfig, so a bound read in one case cannot pass for the
  // default in the next.
  for (const Case& c : cases) {
    ClientConfig config;
    std::string error;
    ASSERT_EQ(ParseClientConfig(c.text, "c.ini", "/base", config, error), kOk)
        << c.name << ": " << error;
    // Zero stands for no deadline, whether the key is absent or says 0 outright. The guard on
    // containers has its own default instead, and giving one of the two bounds leaves the other at
    // its default.
    EXPECT_EQ(config.trees.at(0).deadlineSeconds, c.deadline) << c.name;
    EXPECT_EQ(config.trees.at(0).maxContainers, c.maxContainers) << c.name;
  }
}

TEST(ClientConfig, LdapKeysAreRefusedOnAnLdifTree) {
  for (const char* line :
       {"base = o=T", "bind_dn = cn=r,o=T", "password_file = pw", "sasl = EXTERNAL",
        "starttls = no", "ca_file = ca.pem", "timeout = 5", "allow_cleartext_password = yes",
        "follow_referrals = h"}) {
    TempDir dir;
    auto [status, err] = Start(dir, "[tree T]\n"s + line + "\nsource = bad.ldif\n", kGoodLdif);
    EXPECT_EQ(status, kErrBadConfig) << line;
    // strcspn counts the characters before the first blank, so "bind_dn = cn=r,o=T" gives 7 and
    // the key "bind_dn".
    std::string key(line, std::strcspn(line, " "));
    EXPECT_NE(err.find("client.ini:2: \"" + key + "\" applies to LDAP trees only"),
              std::string::npos)
        << line << ": " << err;
  }
}

// The login follows a reference only to a server the tree names: by default a replica's scheme,
// host and port; with follow_referrals, a host it matches at the reference's scheme's port, or at
// the port it names. Another port of a named host is another server: any user of that host may
// listen there.
TEST(ClientConfig, ReferencesAreFollowedOnlyToTheServersTheTreeNames) {
  // `keys` is added to a section with two replicas: ldaps on dc1 at its default port 636, and ldap
  // on dc2 at 3389. The other fields are the reference to judge. For example ldap on dc2 with port
  // 0 means 389, which is not 3389, so it is not followed.
  struct Case {
    const char* name;
    const char* keys;
    const char* scheme;
    const char* host;
    int port;  // 0: the scheme's
    bool followed;
  } cases[] = {
      {"a replica", "", "ldap", "dc2.corp.example", 3389, true},
      {"a replica at its scheme's port, spelt out", "", "ldaps", "dc1.corp.example", 636, true},
      {"a replica's host in other letters", "", "ldaps", "DC1.Corp.Example", 0, true},
      {"another port of a replica's host", "", "ldaps", "dc1.corp.example", 1636, false},
      {"a replica's port, not its scheme", "", "ldap", "dc1.corp.example", 636, false},
      {"the default port of a replica on another", "", "ldap", "dc2.corp.example", 0, false},
      {"a host beside the replicas", "", "ldap", "dc3.corp.example", 0, false},
      {"no host at all", "", "ldap", "", 0, false},
      {"a host a pattern matches", "follow_referrals = *.corp.example, ldap.other.example\n",
       "ldap", "dc7.corp.example", 0, true},
      {"a host named outright", "follow_referrals = *.corp.example, ldap.other.example\n",
       "ldaps", "ldap.other.example", 636, true},
      {"another port of a host named without one",
       "follow_referrals = *.corp.example, ldap.other.example\n", "ldap", "ldap.other.example",
       3389, false},
      {"a host named with its port", "follow_referrals = ldap.other.example:3389\n", "ldap",
       "ldap.other.example", 3389, true},
      {"the default port of a host named with another",
       "follow_referrals = ldap.other.example:3389\n", "ldap", "ldap.other.example", 0, false},
      {"a pattern with a port", "follow_referrals = *.corp.example:3269\n", "ldaps",
       "gc.corp.example", 3269, true},
      {"an IPv6 address", "follow_referrals = ::1\n", "ldap", "::1", 389, true},
      {"an IPv6 address with a port", "follow_referrals = [::1]:3389\n", "ldap", "::1", 3389,
       true},
      {"an IPv6 address at another port", "follow_referrals = [::1]:3389\n", "ldap", "::1", 389,
       false},
      {"the pattern's domain itself", "follow_referrals = *.corp.example\n", "ldap",
       "corp.example", 0, false},
      {"a host that only begins like one", "follow_referrals = *.corp.example\n", "ldap",
       "dc1.corp.example.evil.example", 0, false},
      {"a replica's host once patterns are given", "follow_referrals = *.other.example\n",
       "ldaps", "dc1.corp.example", 0, false},
      {"a local socket", "follow_referrals = *\n", "ldapi", "x", 0, false},
  };
  for (const Case& c : cases) {
    ClientConfig config;
    std::string error;
    // Two blanks separate the replicas, which shows that SourceUrls yields no empty URL between
    // them.
    ASSERT_EQ(ParseClientConfig("[tree T]\nsource = ldaps://dc1.corp.example  ldap://dc2.corp.example:3389\n"s +
                                    c.keys,
                                "client.ini", "", config, error),
              kOk)
        << c.name << ": " << error;
    // The URLs come back as written: dc1 gets no ":636" added, so the default port has to be
    // worked out when a reference is compared with a replica.
    EXPECT_EQ(SourceUrls(config.trees[0]),
              (std::vector<std::string>{"ldaps://dc1.corp.example", "ldap://dc2.corp.example:3389"}))
        << c.name;
    // Once follow_referrals is given it replaces the replicas: with "*.other.example" even dc1 is
    // refused. "*.corp.example" needs a name before the dot, so corp.example itself does not
    // match, and the pattern must reach the host's end. Even "*" does not admit the ldapi scheme.
    EXPECT_EQ(MayFollowTo(config.trees[0], c.scheme, c.host, c.port), c.followed) << c.name;
  }
}

// A ";" or "#" opens a comment only after a blank or a tab. So "cn=x;y.o=T ; only" keeps its first
// semicolon and loses the rest, and "a#b" stays whole. The blanks in front of the comment go as
// well: "T___   ; as reported" gives "T___".
TEST(ClientConfig, InlineCommentsEndValuesOnlyAfterABlank) {
  const char* text =
      "[tree T]   ; a comment after a header\n"
      "source = t.ldif ; relative to this file\n"
      "default_context = o=T\t# after a tab\n"
      "user = cn=x;y.o=T ; only the second one starts a comment\n"
      "[connection] # c\n"
      "tree = T___   ; as reported\n"
      "server = a#b\n"
      "primary = yes ; at most one\n";
  ClientConfig config;
  std::string error;
  ASSERT_EQ(ParseClientConfig(text, "c.ini", "/base", config, error), kOk) << error;
  // Asserted before the elements are read, since operator[] does not check its index.
  ASSERT_EQ(config.trees.size(), 1u);
  EXPECT_EQ(config.trees[0].name, "T");
  // A relative source is joined to the base directory handed to the parser, here "/base".
  EXPECT_EQ(config.trees[0].source, "/base/t.ldif");
  EXPECT_EQ(config.trees[0].defaultContext, "o=T");
  EXPECT_EQ(config.trees[0].user, "cn=x;y.o=T");
  ASSERT_EQ(config.connections.size(), 1u);
  // The connection keeps the fill it was written with, yet it is matched to [tree T]; otherwise
  // the parse would have failed for naming an undeclared tree.
  EXPECT_EQ(config.connections[0].tree, "T___");
  EXPECT_EQ(config.connections[0].server, "a#b");
  EXPECT_TRUE(config.connections[0].primary);
}

// The ```ini blocks of the README, as it stands.
std::vector<std::string> ReadmeConfigurations() {
  // QM_SOURCE_DIR must expand to a string literal, as it is joined to the file name at compile
  // time. If the file cannot be opened the text stays empty, no block is found, and the caller's
  // count check fails.
  std::ifstream in(QM_SOURCE_DIR "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  std::string readme = text.str();
  std::vector<std::string> blocks;
  // Each round moves `at` past the seven characters of the opening fence, takes the text up to the
  // closing fence, then steps over that one too. A block that is never closed ends the search and
  // is left out.
  for (size_t at = readme.find("```ini\n"); at != std::string::npos;
       at = readme.find("```ini\n", at)) {
    at += 7;
    size_t end = readme.find("```", at);
    if (end == std::string::npos) break;
    blocks.push_back(readme.substr(at, end - at));
    at = end + 3;
  }
  return blocks;
}

// An LDIF file holding the entries that the dotted names name, and their ancestors.
std::string LdifNaming(const std::vector<std::string>& names) {
  // The DNs already written. Names in one tree share ancestors, and an entry defined twice would
  // make the LDIF unusable.
  std::set<std::string> written;
  std::string ldif;
  for (const std::string& name : names) {
    RdnPath path;
    // A tree may have no user or no default context; the empty name is skipped, as is one that
    // does not parse.
    if (name.empty() || ParseDottedName(name, path) != kOk) continue;
    // The path runs from the entry up to the top, so counting down writes ancestors before what
    // lies below them. For "cn=a.o=T", i = 1 gives "o=T" and i = 0 gives "cn=a,o=T". The
    // test-then-decrement form ends the loop at zero without wrapping the unsigned index, and an
    // empty path does nothing.
    for (size_t i = path.size(); i-- > 0;) {
      std::string dn;
      for (size_t j = i; j < path.size(); ++j) dn += (dn.empty() ? "" : ",") + path[j];
      // insert reports whether the DN was new, so a shared ancestor is written once. The class is
      // the same for each entry whatever its naming attribute, as the test needs only that the
      // names exist.
      if (written.insert(dn).second) ldif += "dn: " + dn + "\nobjectClass: organizationalUnit\n\n";
    }
  }
  return ldif;
}

// Takes each example through two stages: the parser, whose result tells which files must exist and
// what to expect, and then a real client started on the same text. An example added to the README
// is covered without a change here, but must keep to the limits checked below.
TEST(ClientConfig, EveryReadmeExampleLoadsAsItStands) {
  std::vector<std::string> blocks = ReadmeConfigurations();
  // Without this, a README that has lost its examples would leave the loop empty and the test
  // passing.
  ASSERT_GE(blocks.size(), 2u) << "no configuration examples found in README.md";
  for (const std::string& block : blocks) {
    SCOPED_TRACE(block);
    TempDir dir;
    std::string path = dir.Write("client.ini", block);
    ClientConfig config;
    std::string error;
    // The temporary directory is the base, so the relative files of an example resolve into it and
    // can be created there.
    ASSERT_EQ(ParseClientConfig(block, path, dir.Path(), config, error), kOk) << error;
    // Make the files it names exist, so that it loads for real.
    for (const TreeConfig& t : config.trees) {
      // The parser has made the source a full path, while Write takes a name inside the directory;
      // the directory and its slash are cut off again. This needs the examples to name their files
      // relatively, since an absolute path would be cut at the wrong place.
      if (!t.ldap)
        dir.Write(t.source.substr(dir.Path().size() + 1), LdifNaming({t.defaultContext, t.user}));
      if (!t.passwordFile.empty()) {
        chmod(dir.Write(t.passwordFile.substr(dir.Path().size() + 1), "pw\n").c_str(), 0600);
      }
    }
    // No comment is left in a value.
    for (const TreeConfig& t : config.trees) {
      std::vector<std::string> values = {t.name, t.defaultContext, t.user,  t.base,
                                         t.bindDn, t.passwordFile,  t.sasl, t.caFile};
      // Replicas are separated by blanks; each URL holds none.
      for (const std::string& url : SourceUrls(t)) values.push_back(url);
      for (const std::string& host : t.followReferrals) values.push_back(host);
      for (const std::string& v : values) {
        // Stricter than the parser, which lets ";" and "#" stand in a value when no blank precedes
        // them. An example whose value really contains one, or contains a blank, would fail here.
        EXPECT_EQ(v.find_first_of(";#"), std::string::npos) << v;
        EXPECT_EQ(v.find(' '), std::string::npos) << v;
      }
    }
    for (const ConnectionConfig& c : config.connections) {
      EXPECT_EQ(c.tree.find_first_of(";# "), std::string::npos) << c.tree;
      EXPECT_EQ(c.server.find_first_of(";# "), std::string::npos) << c.server;
    }
    WorkstationClient client({ConfigLocation::Kind::kFile, path});
    ::testing::internal::CaptureStderr();
    DirStatus status = client.ClientInit(nullptr, nullptr);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(status, kOk) << err;
    // The scan's cursor. ConnScanRefs takes it by reference and moves it on, so it is set once,
    // outside the loop.
    uint32_t position = 0;
    ConnRef ref = 0;
    for (const ConnectionConfig& c : config.connections) {
      // Connections have to be reported in the order in which the file declares them, as each scan
      // is paired with the next configured one.
      ASSERT_EQ(client.ConnScanRefs(position, ref), kOk);
      char name[kTreeNameBufferSize];
      ASSERT_EQ(client.ConnGetRefInfo(ref, kConnInfoTreeName, sizeof name, name), kOk);
      // The tree is reported as the connection spells it, with any fill, not as its section header
      // does.
      EXPECT_EQ(std::string(name), c.tree);
    }
    // The LDIF trees switch to their default context and tell their user; LDAP trees would
    // reach for the network and are only loaded.
    DirContext ctx = 0;
    ASSERT_EQ(client.DirCreateContext(ctx), kOk);
    for (const TreeConfig& t : config.trees) {
      if (t.ldap) continue;
      ASSERT_EQ(client.DirSetContext(ctx, kCtxTreeName, t.name.c_str()), kOk) << t.name;
      // One buffer serves both calls. It is declared with the size for DirWhoAmI but offered to
      // the name call as kNameBufferSize, so kWhoAmIBufferSize must not be the smaller of the two.
      char text[kWhoAmIBufferSize];
      ASSERT_EQ(client.DirGetDefaultNameContext(ctx, kNameBufferSize, text), kOk);
      // Setting the default context just reported shows that it names a container in the tree.
      // LdifNaming wrote that entry from the same configuration.
      EXPECT_EQ(client.DirSetContext(ctx, kCtxNameContext, text), kOk) << text;
      ASSERT_EQ(client.DirWhoAmI(ctx, text), kOk);
      EXPECT_EQ(std::string(text), t.user);
    }
    client.DirFreeContext(ctx);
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
      {"raw NUL byte", kGoodLdif + "\ndn: cn=a\0x,o=T\nobjectClass: device\n"s, 5, "a NUL byte"},
      {"NUL byte in a base64 DN",
       std::string(kGoodLdif) + "\ndn:: Y249YQBnYXJiYWdlLG89VA==\nobjectClass: device\n", 5,
       "\"dn\" holds a NUL byte"},
      {"NUL byte in a base64 class",
       std::string(kGoodLdif) + "\n\ndn: cn=a,o=T\nobjectClass:: ZGV2aWNlAHg=\n", 7,
       "\"objectClass\" holds a NUL byte"},
      {"include line, which would read another file",
       std::string(kGoodLdif) +
           "\nInclude: file:///etc/hostname\n\ndn: cn=a,o=T\nobjectClass: device\n",
       5, "\"include:\" lines are not accepted"},
      {"multi-valued RDN again in another order",
       std::string(kGoodLdif) +
           "\ndn: cn=a+sn=b,o=T\nobjectClass: person\n\ndn: SN=b+cn=A,o=T\nobjectClass: person\n",
       8, "is defined twice"},
  };
  // Line numbers are counted as an editor counts them, whether lines end in LF or CR LF.
  for (const char* ending : {"\n", "\r\n"}) {
    for (const Case& c : cases) {
      std::string ldif;
      // Each LF becomes the ending under test, so "o: T" and LF turn into "o: T", CR, LF while the
      // count of lines stays the same. Going through the string by its length keeps the NUL bytes
      // some cases contain.
      for (char ch : c.ldif) ldif += ch == '\n' ? std::string(ending) : std::string(1, ch);
      std::string what = c.name + std::string(ending[0] == '\r' ? " (CR LF)" : "");
      TempDir dir;
      // The client starts; the tree cannot be used, and switching to it says why.
      Switch s = StartAndSwitch(dir, std::string(kGoodTree) + "[connection]\ntree = T\n", ldif);
      EXPECT_EQ(s.init, kOk) << what;
      EXPECT_EQ(s.status, kErrBadLdif) << what;
      std::string where = dir.Path() + "/bad.ldif:" + std::to_string(c.line) + ": ";
      // rfind with position 0 can match only at the start, so this asks that the message begin
      // with the file and line.
      EXPECT_EQ(s.detail.rfind(where, 0), 0u) << what << ": " << s.detail;
      EXPECT_NE(s.detail.find(c.message), std::string::npos) << what << ": " << s.detail;
      // The same place must already be in the warnings of the start, so the log learns of the
      // fault before anyone switches to the tree. Here it may stand anywhere in the text.
      EXPECT_NE(s.err.find(where), std::string::npos) << what << ": " << s.err;
    }
  }
}

TEST(ClientConfig, UnreadableFilesFailWithTheirName) {
  TempDir dir;
  WorkstationClient missing({ConfigLocation::Kind::kFile, dir.Path() + "/none.ini"});
  EXPECT_EQ(missing.ClientInit(nullptr, nullptr), kErrBadConfig);
  EXPECT_EQ(missing.DirLastErrorText(),
            dir.Path() + "/none.ini:1: cannot be read: No such file or directory");
  // The empty LDIF still goes to bad.ldif, which this configuration does not name; gone.ldif is
  // never created.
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

// The broken tree comes first among the connections and the good one is primary, so neither the
// order of the file nor a shared bad source may keep GOOD from working.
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
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Gathers the warnings only, as the next line confirms: after a start that succeeded the error
  // text is empty.
  std::string err = Said(client);
  EXPECT_EQ(client.DirLastErrorText(), "");
  // Said once at start-up, though two trees share the file.
  std::string gone = dir.Path() + "/gone.ldif:1: cannot be read";
  EXPECT_NE(err.find(gone), std::string::npos) << err;
  // The first and the last occurrence are the same, so the text appears exactly once.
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
  // "also" reaches the tree declared as ALSO, so letter case does not matter. Its cause must be
  // given in full even though the start-up warning for the shared file was said only once.
  for (const char* tree : {"BROKEN", "also"}) {
    EXPECT_EQ(client.DirSetContext(ctx, kCtxTreeName, tree), kErrBadLdif) << tree;
    EXPECT_EQ(client.DirLastErrorText().rfind(gone, 0), 0u) << client.DirLastErrorText();
  }
  // The context still names the good tree, and works.
  char text[kNameBufferSize];
  ASSERT_EQ(client.DirGetContext(ctx, kCtxTreeName, text), kOk);
  EXPECT_STREQ(text, "GOOD");
  // The section sets no default_context, so the answer comes from the LDIF: its one top entry.
  ASSERT_EQ(client.DirGetDefaultNameContext(ctx, sizeof text, text), kOk);
  EXPECT_STREQ(text, "o=T");
  // The next switch starts afresh.
  ASSERT_EQ(client.DirSetContext(ctx, kCtxTreeName, "GOOD"), kOk);
  // A successful switch clears the error the failed ones left.
  EXPECT_EQ(client.DirLastErrorText(), "");
  client.DirFreeContext(ctx);
}

// Each message must tell the user what could be chosen instead. The trees are listed in the order
// and spelling of their declaration, and the unknown name is quoted without its fill: "nope___" is
// reported as "nope". The path differs on each run, so "@" holds its place in the table.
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
    // An empty name is refused even when a primary connection exists; the switch does not fall
    // back to that connection's tree.
    EXPECT_EQ(client.DirSetContext(ctx, kCtxTreeName, c.tree), kErrUnknownTree) << c.name;
    std::string want = c.detail;
    // A message without "@" is left alone, as replace at npos would throw. Only the first "@" is
    // replaced, so a case can name the path once.
    if (size_t at = want.find('@'); at != std::string::npos) want.replace(at, 1, path);
    EXPECT_EQ(client.DirLastErrorText(), want) << c.name;
  }
}

// Climbs from the lowest rank to the highest, adding one candidate at a time while the lower ones
// stay in place, so each result shows that the newcomer wins over them. The guards have to be made
// before the first change, or they would restore the test's own values.
TEST(ClientConfig, LocationFollowsEnvironmentThenXdgThenBuiltIn) {
  EnvGuard a("QUILLMERE_CLIENT_CONFIG"), b("XDG_CONFIG_HOME"), c("HOME");
  TempDir dir;
  unsetenv("QUILLMERE_CLIENT_CONFIG");
  setenv("XDG_CONFIG_HOME", (dir.Path() + "/xdg").c_str(), 1);
  setenv("HOME", (dir.Path() + "/home").c_str(), 1);
  // Both variables name directories, but no client.ini has been written in either, so the search
  // falls through to the built-in configuration.
  EXPECT_EQ(FindConfigLocation().kind, ConfigLocation::Kind::kBuiltIn);
  // An empty file is enough: the search looks at whether the file is there, not at what it says.
  std::string home = dir.Write("home/.config/quillmere/client.ini", "");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(FindConfigLocation().path, home);
  std::string xdg = dir.Write("xdg/quillmere/client.ini", "");
  // Both files exist now, so this checks precedence and not merely that the XDG file can be found.
  setenv("XDG_CONFIG_HOME", (dir.Path() + "/xdg").c_str(), 1);
  EXPECT_EQ(FindConfigLocation().path, xdg);
  // The test does not create this file. The variable is taken at its word, with no fall back to
  // the two files that do exist.
  setenv("QUILLMERE_CLIENT_CONFIG", "/explicit.ini", 1);
  EXPECT_EQ(FindConfigLocation().path, "/explicit.ini");
}

// Pins facts of the built-in configuration and its trees, so a change to the demo data has to be
// matched here.
TEST(DemoWorkstation, LoadsWithItsTreesAndConnections) {
  WorkstationClient client({ConfigLocation::Kind::kBuiltIn, kDemoConfigName});
  ASSERT_EQ(client.ClientInit(nullptr, nullptr), kOk);
  std::vector<std::string> trees;
  uint32_t position = 0;
  ConnRef ref = 0;
  // The scan stops at the first status other than kOk, be it the end of the list or a failure; the
  // count after the loop tells an early stop from a complete scan.
  while (client.ConnScanRefs(position, ref) == kOk) {
    char name[kTreeNameBufferSize];
    ASSERT_EQ(client.ConnGetRefInfo(ref, kConnInfoTreeName, sizeof name, name), kOk);
    EXPECT_EQ(std::string(name).size(), 32u) << name;
    trees.push_back(name);
  }
  // The names are indexed next, so a shorter list must end the test here.
  ASSERT_EQ(trees.size(), 3u);
  EXPECT_EQ(trees[1], trees[2]);  // one tree through two connections
  ConnRef primary = 0;
  ASSERT_EQ(client.ConnGetPrimaryRef(primary), kOk);
  // The variable starts at 0, so a call that returned kOk without setting it would also be caught.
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
  // kIterationStart both opens a listing and, once handed back, marks its end. The call must
  // therefore come before the test of the handle, as a plain while loop would never list anything.
  int32_t handle = kIterationStart;
  do {
    ASSERT_EQ(client.DirList(ctx, ".ou=Archive.o=Acme", handle, buf), kOk);
    ++batches;
  } while (handle != kIterationStart);
  // Archive has to stay large enough to need many buffers; with a single batch, continuing from a
  // handle would go untested.
  EXPECT_GT(batches, 20);
  ASSERT_EQ(client.DirSetContext(ctx, kCtxTreeName, "GLOBEX"), kOk);
  TEntryInfo info{};
  ASSERT_EQ(client.DirReadObjectInfo(ctx, ".l=Springfield.ou=Hosts.dc=globex.dc=com", text, info),
            kOk);
  EXPECT_EQ(info.ChildCount, 15u);
  // The literal holds \2E, the escaped form of a dot (hex 2E), because a plain dot separates the
  // parts of a name. So host01.springfield is the value of one cn, and not a name of two parts.
  ASSERT_EQ(
      client.DirReadObjectInfo(
          ctx, ".cn=host01\\2Espringfield.l=Springfield.ou=Hosts.dc=globex.dc=com", text, info),
      kOk);
  EXPECT_STREQ(info.ObjectClass, "device");
}

}  // namespace
}  // namespace qm::test
