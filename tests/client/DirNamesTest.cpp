// Names: dotted names and LDAP DNs both ways, names libldap cannot take whole, how RDNs match,
// how a name resolves against the name context; and that every status has its own code and text.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "DirNames.h"
#include "TestSupport.h"

namespace qm::test {
namespace {

using namespace std::string_literals;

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
      {"2.5.4.11=Lab,o=Acme", {"2\\2E5\\2E4\\2E11=Lab", "o=Acme"}},
      {"cn=a+2.5.4.3=b.c,o=Acme", {"cn=a+2\\2E5\\2E4\\2E3=b\\2Ec", "o=Acme"}},
  };
  for (const Case& c : cases) {
    RdnPath path;
    ASSERT_EQ(LdapDnToPath(c.dn, path), kOk) << c.dn;
    EXPECT_EQ(path, c.rdns) << c.dn;
    // The way back is judged by parsing it again, not by comparing DN strings, because one name
    // can be escaped in several ways: "\," and "\2C" are the same comma.
    std::string dn;
    ASSERT_EQ(PathToLdapDn(path, dn), kOk) << c.dn;
    RdnPath again;
    ASSERT_EQ(LdapDnToPath(dn, again), kOk) << dn;
    EXPECT_EQ(again, path) << c.dn;
  }
  std::string dn;
  // One element must stay one RDN. Joined as it stands, this would give "cn=a,ou=smuggled,o=Acme",
  // a name one level deeper than the path.
  EXPECT_EQ(PathToLdapDn({"cn=a,ou=smuggled", "o=Acme"}, dn), kErrBadName);
  EXPECT_EQ(PathToLdapDn({"nonsense", "o=Acme"}, dn), kErrBadName);
  // Hex escapes count in either case, and the DN gets its plain dots back.
  ASSERT_EQ(PathToLdapDn({"2\\2e5\\2E4\\2E11=Lab", "o=Acme"}, dn), kOk);
  EXPECT_EQ(dn, "2.5.4.11=Lab,o=Acme");
}

TEST(DirNames, NamesLibldapCannotTakeWholeAreRefused) {
  struct Case {
    const char* what;
    // The s suffix on the literals keeps the bytes after a NUL; a plain C string would end there
    // and the case would test a shorter name.
    RdnPath path;
  } paths[] = {
      {"RDN that starts with NUL", {"\0cn=a"s, "o=Acme"}},
      {"NUL inside an RDN", {"cn=a\0,ou=x"s, "o=Acme"}},
      {"empty RDN", {"", "o=Acme"}},
      {"escape that breaks UTF-8: read, but not written back", {"CN=Lu\\C4\\8Di\\C4\\ \\87"}},
  };
  // In the last path, \C4\8D is a whole UTF-8 character, but the second \C4 is followed by a blank
  // instead of a continuation byte.
  for (const Case& c : paths) {
    std::string dn;
    EXPECT_EQ(PathToLdapDn(c.path, dn), kErrBadName) << c.what;
  }
  struct DnCase {
    const char* what;
    std::string dn;
  } dns[] = {
      {"NUL inside the DN", "cn=a\0garbage,o=Evil"s},
      {"empty BER value, which libldap writes back as a DN it refuses", "cn=# x,o=Acme"},
      {"empty DN", ""},
  };
  RdnPath path;
  std::string rdn;
  for (const DnCase& c : dns) {
    if (!c.dn.empty()) {  // "" is the root for LdapDnToPath
      EXPECT_EQ(LdapDnToPath(c.dn, path), kErrBadName) << c.what;
    }
    // The empty DN is refused here because the root has no first RDN to return.
    EXPECT_EQ(LdapDnFirstRdn(c.dn, rdn), kErrBadName) << c.what;
  }
  EXPECT_EQ(ParseDottedName("cn=a\0x.o=Evil"s, path), kErrBadName);
}

TEST(DirNames, RdnKeyMatchesAsLdapDoes) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"cn=a+sn=b", "SN=b+CN=A", true},
      {"cn=Ann", "CN=ann", true},
      {"cn=a\\+sn=b", "sn=b+cn=a", false},  // an escaped "+" joins no AVAs
      {"cn=a+sn=b", "cn=a", false},
  };
  // Only equality of the keys is tested, not their spelling. "cn=a+sn=b" and "SN=b+CN=A" must give
  // one key, so neither the order of the AVAs nor case may count.
  for (const Case& c : cases) EXPECT_EQ(RdnKey(c.a) == RdnKey(c.b), c.same) << c.a << " " << c.b;
}

// A plain name is put in front of the context, while a leading dot leaves the context out:
// ".ou=Sales.o=Acme" ignores "o=Other". "[root]" means the root only as a whole part, in any case;
// in "ou=[root]" it is an ordinary value.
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
    // After a failure the path is not looked at. "a..b" and "ou=Sales." fail for their empty
    // parts.
    if (c.status == kOk) {
      EXPECT_EQ(path, c.want) << c.name;
    }
  }
}

TEST(ClientStatus, EveryFailureHasItsOwnCodeAndText) {
  std::set<DirStatus> seen;
// Expanded once for each entry of QM_STATUS_LIST, so a status added there is checked without
// touching this test. A repeated code fails the insert, and -1 may not be used as a code.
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
