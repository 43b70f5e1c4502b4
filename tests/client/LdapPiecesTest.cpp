// The LDAP backend's pieces that need no server: DN matching, count attributes, the guard on
// paged searches, and the subtree snapshot fed with entries in any order and spelling.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "LdapDn.h"
#include "LdapReferrals.h"
#include "LdapEntries.h"
#include "LdapSearch.h"
#include "LdapSnapshot.h"

namespace qm {
namespace {

TEST(LdapDn, SpellingsOfOneDnMatch) {
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"letter case of values", "cn=g1,ou=groups,dc=example,dc=com",
       "cn=g1,ou=Groups,dc=example,dc=com", true},
      {"letter case of types", "CN=g1,OU=Groups,DC=example,DC=com",
       "cn=g1,ou=groups,dc=example,dc=com", true},
      {"spaces around separators", "cn=g1, ou = Groups,dc=example", "cn=g1,ou=groups,dc=example",
       true},
      {"hex escape of a plain letter", "ou=Gr\\6Fups,o=Mix", "ou=groups,o=mix", true},
      {"escaped comma", "cn=Smith\\, John,o=Mix", "cn=smith\\2C john,o=mix", true},
      {"different values", "cn=g1,ou=groups,o=Mix", "cn=g2,ou=groups,o=Mix", false},
      {"a dot is not a comma", "ou=a.b,o=Mix", "ou=a,ou=b,o=Mix", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalDn(c.a) == NormalDn(c.b), c.same)
        << c.name << ": " << NormalDn(c.a) << " / " << NormalDn(c.b);
  }
}

TEST(LdapDn, ParentsAndSubtrees) {
  EXPECT_EQ(ParentDn("cn=a,ou=b,o=c"), "ou=b,o=c");
  EXPECT_EQ(ParentDn("cn=a\\,b,o=c"), "o=c");
  EXPECT_EQ(ParentDn("o=c"), "");
  EXPECT_TRUE(DnWithin("cn=a,o=c", "o=c"));
  EXPECT_TRUE(DnWithin("o=c", "o=c"));
  EXPECT_FALSE(DnWithin("cn=a,xo=c", "o=c"));
  EXPECT_FALSE(DnWithin("cn=a\\,o=c", "o=c")) << "an escaped comma is part of a value";
  EXPECT_TRUE(DnWithin("cn=a\\\\,o=c", "o=c")) << "an escaped backslash before a real comma";
}

TEST(LdapDn, IdentitiesAsTheUserReadsThem) {
  struct Case {
    const char* authzid;
    const char* shown;
  } cases[] = {
      {"dn:cn=Ann,ou=Sales,o=Acme", "cn=Ann.ou=Sales.o=Acme"},
      {"dn:CN=Ann Lee,CN=Users,DC=corp,DC=example", "CN=Ann Lee.CN=Users.DC=corp.DC=example"},
      {"u:CORP\\ann", "CORP\\ann"},
      {"u:ann@corp.example", "ann@corp.example"},
      {"dn:not a dn", "dn:not a dn"}};
  for (const Case& c : cases) EXPECT_EQ(IdentityAsShown(c.authzid), c.shown) << c.authzid;
}

TEST(LdapSearch, CountAttributesOutsideTheRangeAreNoCount) {
  struct Case {
    const char* text;
    bool usable;
    uint32_t count;
  } cases[] = {
      {"0", true, 0},           {"17", true, 17},          {"2147483647", true, 2147483647},
      {"2147483648", false, 0}, {"99999999999", false, 0}, {"-1", false, 0},
      {"", false, 0},           {"12a", false, 0},         {" 5", false, 0}};
  for (const Case& c : cases) {
    uint32_t count = 0;
    EXPECT_EQ(ParseCount(c.text, count), c.usable) << "'" << c.text << "'";
    if (c.usable) {
      EXPECT_EQ(count, c.count) << c.text;
    }
  }
}

TEST(LdapSearch, PageGuardEndsSearchesThatNeverEnd) {
  {
    PageGuard guard;  // an honest server
    EXPECT_TRUE(guard.Accept("c1", 1000, 2500, "cn=1"));
    EXPECT_TRUE(guard.Accept("c2", 1000, 2500, "cn=1001"));
    EXPECT_TRUE(guard.Accept("", 500, 2500, "cn=2001"));
  }
  {
    PageGuard guard;  // one cookie for the whole search, as 389 Directory Server keeps it
    EXPECT_TRUE(guard.Accept("2", 250, 0, "cn=1"));
    EXPECT_TRUE(guard.Accept("2", 250, 0, "cn=251"));
    EXPECT_TRUE(guard.Accept("", 10, 0, "cn=501"));
  }
  {
    PageGuard guard;  // the same page again under the same cookie
    EXPECT_TRUE(guard.Accept("c1", 10, 0, "cn=1"));
    EXPECT_FALSE(guard.Accept("c1", 10, 0, "cn=1"));
  }
  {
    PageGuard guard;  // more pages than announced entries
    bool ok = true;
    int pages = 0;
    for (; ok && pages < 100; ++pages) {
      ok = guard.Accept("c" + std::to_string(pages), 1, 5, "cn=" + std::to_string(pages));
    }
    EXPECT_FALSE(ok);
    EXPECT_LE(pages, 7);
  }
  {
    PageGuard guard;  // empty pages with new cookies, no estimate
    bool ok = true;
    int pages = 0;
    for (; ok && pages < 10000; ++pages) ok = guard.Accept("c" + std::to_string(pages), 0, 0, "");
    EXPECT_FALSE(ok);
    EXPECT_LE(pages, PageGuard::kMaxEmptyRun + 2);
  }
  {
    PageGuard guard;  // a few fresh entries a page under fresh cookies, for ever
    bool ok = true;
    int pages = 0;
    for (; ok && pages < 10000; ++pages) {
      ok = guard.Accept("c" + std::to_string(pages), 3, 0, "cn=e" + std::to_string(3 * pages));
    }
    EXPECT_FALSE(ok);
    EXPECT_LE(pages, PageGuard::kMaxEmptyRun + 2);
  }
  {
    PageGuard guard;  // a server that pages in fewer entries than asked, but full pages
    for (int page = 0; page < 1000; ++page) {
      ASSERT_TRUE(guard.Accept("c" + std::to_string(page), kMinPageSize, 0,
                               "cn=e" + std::to_string(page)));
    }
  }
}

RawEntry Entry(const std::string& dn, const std::string& objectClass) {
  RawEntry e;
  e.dn = dn;
  e.classes = {"top", objectClass};
  return e;
}

// A unit with entries written in several spellings of its DN, a device that holds an entry, and a
// sub-unit: whatever order the server sends them in, the counts add up.
TEST(LdapSnapshot, CountsDoNotDependOnOrderOrSpelling) {
  std::vector<RawEntry> entries = {
      Entry("o=Mix", "organization"),
      Entry("ou=Groups,o=Mix", "organizationalUnit"),
      Entry("cn=g1,ou=groups,o=Mix", "device"),
      Entry("cn=g2,OU=GROUPS,o=Mix", "device"),
      Entry("cn=g3,ou = Groups,O=mix", "device"),
      Entry("cn=g4,ou=Gr\\6Fups,o=Mix", "device"),
      Entry("cn=Holder,ou=Groups,o=Mix", "device"),
      Entry("cn=inside,cn=holder,ou=groups,o=Mix", "device"),
      Entry("ou=Sub,ou=groups,o=Mix", "organizationalUnit"),
      Entry("cn=s1,ou=sub,ou=GROUPS,o=Mix", "device"),
  };
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::shuffle(entries.begin(), entries.end(), random);
    SnapshotBuilder builder("O=Mix");
    for (const RawEntry& e : entries) builder.Add(e);
    EXPECT_TRUE(builder.SawTop());
    // A leaf's class is not kept: the holder is named for a read of its own, as the backend does.
    ASSERT_EQ(builder.Unclassified().size(), 1u);
    EXPECT_EQ(builder.Unclassified().begin()->first, "cn=holder,ou=groups,o=mix");
    EntryRecord read;
    read.name = "cn=Holder";
    read.objectClass = "device";
    builder.Classify("cn=holder,ou=groups,o=mix", read);
    Snapshot snap = builder.Finish();
    EXPECT_EQ(snap.nodes["o=mix"].count, 1u);
    EXPECT_EQ(snap.nodes["ou=groups,o=mix"].count, 6u);
    EXPECT_EQ(snap.nodes["cn=holder,ou=groups,o=mix"].count, 1u);
    EXPECT_EQ(snap.nodes["ou=sub,ou=groups,o=mix"].count, 1u);
    std::vector<std::string> names;
    for (const EntryRecord& r : snap.nodes["ou=groups,o=mix"].containers) {
      names.push_back(r.name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"cn=Holder", "ou=Sub"}));
    ASSERT_EQ(snap.nodes["o=mix"].containers.size(), 1u);
    EXPECT_EQ(snap.nodes["o=mix"].containers[0].name, "ou=Groups");
    EXPECT_EQ(snap.records.at("cn=holder,ou=groups,o=mix").objectClass, "device");
    // The classes of what lies directly below add up to the count.
    std::map<std::string, uint32_t> byClass;
    for (const auto& [cls, n] : snap.nodes["ou=groups,o=mix"].byClass) byClass[snap.classes[cls]] += n;
    EXPECT_EQ(byClass, (std::map<std::string, uint32_t>{{"device", 5}, {"organizationalUnit", 1}}));
  }
}

TEST(LdapSnapshot, NamingContextsInsideTheSubtreeJoinIt) {
  // The domain's search answers the configuration partition with a reference; its own search
  // brings its top entry and what lies below.
  SnapshotBuilder builder("dc=corp");
  builder.Watch("CN=Configuration,DC=corp");
  builder.Add(Entry("dc=corp", "domain"));
  builder.Add(Entry("cn=Users,dc=corp", "container"));
  EXPECT_FALSE(builder.Saw("cn=configuration,dc=corp"));
  builder.Add(Entry("CN=Configuration,DC=corp", "configuration"));
  builder.Add(Entry("cn=Sites,CN=Configuration,dc=corp", "sitesContainer"));
  EXPECT_TRUE(builder.Saw("cn=configuration,dc=corp"));
  builder.Add(Entry("CN=Configuration,DC=corp", "configuration"));  // searched again: once only
  Snapshot snap = builder.Finish();
  EXPECT_EQ(snap.nodes["dc=corp"].count, 2u);
  EXPECT_EQ(snap.nodes["dc=corp"].containers.size(), 2u);
  EXPECT_EQ(snap.nodes["cn=configuration,dc=corp"].count, 1u);
}

}  // namespace

// Where a reference may lead the login, and where it may not: hosts the tree does not list, a
// way back to where it has been, more than 8 servers. Nothing here connects: deciding comes first.
TEST(LdapReferrals, ReferencesAreFollowedOnlyWhereTheTreeAllowsAndNeverRound) {
  TreeConfig tree;
  tree.name = "T";
  tree.ldap = true;
  tree.source = "ldap://home.example.com ldap://replica.example.com";
  tree.file = "client.ini";
  LdapPool home(tree, NoHooks());
  Referrals referrals(tree, home);
  struct Case {
    const char* name;
    const char* url;
    const char* local;
    DirStatus status;
    const char* says;
  } cases[] = {
      {"a replica's host", "ldap://replica.example.com/ou=A,o=T", "ou=A,o=T", kOk, ""},
      {"a host the tree does not list", "ldap://other.example.com/ou=B,o=T", "ou=B,o=T",
       kErrReferral, "add other.example.com (or a pattern such as *.example.com) to follow_referrals"},
      {"a local socket", "ldapi:///ou=C,o=T", "ou=C,o=T", kErrReferral, "local socket"},
      {"another port of a replica's host", "ldap://replica.example.com:1389/ou=F,o=T", "ou=F,o=T",
       kErrReferral, "add replica.example.com:1389 (or"},
      {"back to the entry above, on the tree's own server", "ldap://home.example.com:389/o=T",
       "ou=D,o=T", kErrReferralLoop, "leads back to o=T"},
      {"to a place below on the tree's own server", "ldap:///ou=X,ou=E,o=T", "ou=E,o=T", kOk, ""},
  };
  for (const Case& c : cases) {
    ReferralPart part = referrals.Learn(c.url, c.local, nullptr);
    EXPECT_EQ(part.status, c.status) << c.name << ": " << part.why;
    EXPECT_NE(part.why.find(c.says), std::string::npos) << c.name << ": " << part.why;
  }

  // A chain through one server after another: the ninth hop is one too many; a hop back to a
  // server of the way, at a place the way went through, goes round.
  tree.followReferrals = {"*.example.com"};
  Referrals chain(tree, home);
  ReferralPart hop = chain.Learn("ldap://s1.example.com/ou=1,o=T", "ou=1,o=T", nullptr);
  std::string local = "ou=1,o=T";
  for (int i = 2; i <= ReferralPart::kMaxHops + 1; ++i) {
    ASSERT_EQ(hop.status, kOk) << "hop " << i - 1 << ": " << hop.why;
    local = "ou=" + std::to_string(i) + "," + local;
    ReferralPart round =
        chain.Learn("ldap://s" + std::to_string(i - 1) + ".example.com/ou=1,o=T", local, &hop);
    EXPECT_EQ(round.status, kErrReferralLoop) << "hop " << i << " back to the server before";
    hop = chain.Learn("ldap://s" + std::to_string(i) + ".example.com/" + local, local, &hop);
  }
  EXPECT_EQ(hop.status, kErrReferralLoop) << hop.why;
  EXPECT_NE(hop.why.find("more than 8 servers"), std::string::npos) << hop.why;
}

}  // namespace qm
