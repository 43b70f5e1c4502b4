// Named counts in the configuration: count.NAME = FILTER keys, refused with the file, the line
// and what is wrong; and the filter check, which must agree with libldap's encoder.
#include <gtest/gtest.h>

#include <ldap.h>

#include <string>

#include "ClientConfig.h"
#include "FilterSyntax.h"
#include "TestSupport.h"

namespace qm::test {
namespace {

using namespace std::string_literals;

const std::string kTree = "[tree T]\nsource = ldap://h\n";

TEST(NamedCountConfig, MalformedCountsNameFileLineAndFault) {
  struct Case {
    const char* name;
    std::string keys;
    // Counted from the start of the whole text, kTree and blank lines included: in "a later line",
    // timeout is on 3, the blank on 4 and the count on 5.
    int line;
    // Only a part of the error, looked up with find. Positions in it count from 1 at the filter's
    // start: "(cn=a" has five characters, so its missing ")" is at 6.
    const char* message;
  } cases[] = {
      {"unbalanced", "count.users = (cn=a\n", 3, "\"count.users\" is not a valid LDAP filter: a \")\" is missing at character 6"},
      {"two filters", "count.users = (cn=a)(cn=b)\n", 3, "text after the filter's closing \")\" at character 7"},
      {"no parentheses", "count.users = cn=a\n", 3, "expected \"(\" at character 1"},
      {"empty filter", "count.users =\n", 3, "the filter is empty"},
      {"bare star in >=", "count.old = (uid>=*)\n", 3, "\\2a"},
      {"bad escape", "count.x = (cn=a\\4)\n", 3, "two hex digits"},
      {"no attribute", "count.x = (=a)\n", 3, "expected an attribute name"},
      {"not without a filter", "count.x = (!cn=a)\n", 3, "expected \"(\""},
      {"extensible without attribute or rule", "count.x = (:dn:=a)\n", 3, "needs an attribute or a rule"},
      {"one-number OID", "count.x = (1=a)\n", 3, "at least two numbers"},
      {"empty name", "count. = (cn=a)\n", 3, "a count's name"},
      {"name with a dot", "count.a.b = (cn=a)\n", 3, "a count's name"},
      {"given twice", "count.users = (cn=a)\nCOUNT.Users = (cn=b)\n", 4, "given twice"},
      {"a later line", "timeout = 5\n\ncount.x = ((cn=a))\n", 5, "expected an attribute name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, so that "given twice" can come only from the two keys of one case, not
    // from a name an earlier case left behind.
    ClientConfig config;
    std::string error;
    EXPECT_EQ(ParseClientConfig(kTree + c.keys, "/etc/q.ini", "/etc", config, error), kErrBadConfig);
    EXPECT_NE(error.find("/etc/q.ini:" + std::to_string(c.line) + ": "), std::string::npos) << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

TEST(NamedCountConfig, CountsAreKeptInOrderWithFoldedNames) {
  ClientConfig config;
  std::string error;
  ASSERT_EQ(ParseClientConfig(kTree + "count.Users = (&(objectClass=person)(!(cn=x*)))\n"
                                      "count.groups-2 = (|(objectClass=groupOfNames)(objectClass=groupOfUniqueNames))\n",
                              "/q.ini", "/", config, error),
            kOk)
      << error;
  // An ASSERT, since the lines below index the list and would read past its end if a count were
  // lost.
  ASSERT_EQ(config.trees[0].namedCounts.size(), 2u);
  EXPECT_EQ(config.trees[0].namedCounts[0].name, "users");
  // Only the name is folded: "Users" becomes "users", while the filter keeps the capital in
  // objectClass.
  EXPECT_EQ(config.trees[0].namedCounts[0].filter, "(&(objectClass=person)(!(cn=x*)))");
  EXPECT_EQ(config.trees[0].namedCounts[1].name, "groups-2");
}

// What the check takes and refuses is what libldap would encode and send: each case is given to
// libldap's encoder too (a search's filter goes through the same one), and both must agree.
TEST(NamedCountConfig, TheFilterCheckAgreesWithLibldap) {
  struct Case {
    const char* filter;
    // The verdict wanted of FilterSyntaxError, where an empty string means accepted. libldap's
    // result is compared only where this is true.
    bool good;
  } cases[] = {
      {"(cn=a)", true},
      {"(cn=)", true},
      {"(cn=*)", true},
      {"(cn=a*b*c)", true},
      {"(cn=*a*)", true},
      {"(cn~=a)", true},
      {"(uidNumber>=100)", true},
      {"(uidNumber<=100)", true},
      {"(&(a=1)(|(b=2)(!(c=3))))", true},
      {"(&)", true},
      {"(|)", true},
      {"(cn;lang-en=a)", true},
      {"(2.5.4.3=a)", true},
      {"(cn:caseExactMatch:=a)", true},
      {"(cn:dn:2.5.13.5:=a)", true},
      {"(:1.2.840.113556.1.4.803:=2)", true},
      {"(userAccountControl:1.2.840.113556.1.4.803:=2)", true},
      {"(cn=a\\29\\28\\2a\\5c\\00)", true},
      {"(cn=a", false},
      {"(cn=a))", false},
      {"((cn=a))", false},
      {"(cn=a(b)", false},
      {"(cn=a\\)", false},
      {"(cn=a\\zz)", false},
      {"(!(a=1)(b=2))", false},
      {"(cn>=a*)", false},
      {"( cn=a)", false},
      {"", false},
  };
  LDAP* ld = nullptr;
  // No URI is needed: the handle only serves the encoder, and initializing it opens no connection.
  ASSERT_EQ(ldap_initialize(&ld, nullptr), LDAP_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    std::string why = FilterSyntaxError(c.filter);
    EXPECT_EQ(why.empty(), c.good) << why;
    if (*c.filter == '\0') continue;
    // A copy, because the encoder takes a non-const char pointer.
    std::string text = c.filter;
    // Zeroed, so that a refused filter leaves a null bv_val, which ber_memfree accepts.
    struct berval value {};
    int rc = ldap_create_assertion_control_value(ld, text.data(), &value);
    ber_memfree(value.bv_val);
    // libldap takes a few forms RFC 4515 does not (a blank before the attribute): the check is
    // never more lenient than libldap.
    if (c.good) {
      EXPECT_EQ(rc, LDAP_SUCCESS);
    }
  }
  // The loop uses EXPECT alone, so a failed case still gets here and the handle is released.
  ldap_unbind_ext_s(ld, nullptr, nullptr);
}

TEST(NamedCountConfig, NamesAreShortPlainWords) {
  // The last name is the longest allowed, 64 characters; the 65 below are one too many. A digit
  // may come first, a hyphen may not.
  for (const std::string& good : {"users"s, "disabled-users"s, "pwd_locked"s, "2fa"s,
                                  std::string(64, 'a')}) {
    EXPECT_TRUE(ValidCountName(good)) << good;
  }
  for (const std::string& bad :
       {""s, "-x"s, "a b"s, "a.b"s, "A"s, "\xc3\xbc"s, "a:b"s, std::string(65, 'a')}) {
    // "A" is refused here though "count.Users" is a good key: this check wants the name already
    // folded.
    EXPECT_FALSE(ValidCountName(bad)) << bad;
  }
}

}  // namespace
}  // namespace qm::test
