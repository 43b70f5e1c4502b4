// Counts over LDAP agree with the listings and with the server at the moment they are taken: DNs
// spelt several ways under one parent, and an entry added after a subtree count.
#include <gtest/gtest.h>

#include "Slapd.h"
#include "SubtreeTally.h"
#include "TestSupport.h"
#include "U_NDS.h"

namespace qm::test {
namespace {

std::string MixedLdif() {
  std::string l =
      "dn: o=Mix\nobjectClass: organization\no: Mix\n\n"
      "dn: ou=Groups,o=Mix\nobjectClass: organizationalUnit\nou: Groups\n\n";
  const char* spellings[] = {"ou=groups,o=Mix", "OU=GROUPS,o=Mix", "ou=Groups,O=mix",
                             "ou = Groups,o=Mix", "ou=Gr\\6Fups,o=Mix"};
  int n = 0;
  for (const char* parent : spellings) {
    std::string cn = "g" + std::to_string(++n);
    l += "dn: cn=" + cn + "," + parent + "\nobjectClass: device\ncn: " + cn + "\n\n";
  }
  l += "dn: ou=Sub,ou=groups,o=Mix\nobjectClass: organizationalUnit\nou: Sub\n\n";
  l += "dn: cn=s1,ou=sub,OU=Groups,o=Mix\nobjectClass: device\ncn: s1\n\n";
  return l;
}

class LdapCountTest : public ::testing::Test {
 protected:
  void Start(const Slapd& slapd) {
    std::string config = dir_.Write(
        "client.ini", "[tree MIX]\nsource = " + slapd.Url() + "\nbind_dn = " + slapd.AdminDn() +
                          "\npassword_file = " + slapd.PasswordFile() +
                          "\nallow_cleartext_password = yes\ntimeout = 5\n[connection]\ntree = MIX\nprimary = yes\n");
    client_ = std::make_unique<WorkstationClient>(
        ConfigLocation{ConfigLocation::Kind::kFile, config}, PlatformHooks(platform_, nullptr));
    SetDirClient(client_.get());
    SetPlatform(&platform_);
    ASSERT_EQ(client_->ClientInit(nullptr, nullptr), kOk);
    ASSERT_EQ(client_->DirCreateContext(ctx_), kOk);
    ASSERT_EQ(ChangeTree(ctx_, "MIX"), 0);
  }
  void TearDown() override {
    if (client_ != nullptr) client_->DirFreeContext(ctx_);
    SetDirClient(nullptr);
  }
  int32_t Count(const std::string& name) {
    int32_t count = -1;
    EXPECT_EQ(CountObjects(ctx_, name, count), 0) << name;
    return count;
  }
  // What a subtree count adds up: every container's direct count below `name`.
  int64_t SubtreeTotal(const std::string& name) {
    struct Sum {
      DirContext ctx;
      int64_t total = 0;
    } sum{ctx_};
    WalkSubtree(
        ctx_, name,
        [](const std::string& parent, const std::string& entry, void* data) {
          auto* s = static_cast<Sum*>(data);
          int32_t count = 0;
          if (CountObjects(s->ctx, entry + "." + parent, count) == 0) s->total += count;
        },
        &sum);
    return sum.total;
  }
  int Listed(const std::string& name) {
    TNDSObj obj;
    int listed = 0;
    int32_t status = FindFirstObject(ctx_, name, false, obj);
    if (status == 0 && obj.BatchCount > 0) ++listed;
    while (status == 0 && (status = FindNextObject(obj)) == 0) ++listed;
    EXPECT_EQ(status, -1) << name;
    return listed;
  }

  TempDir dir_;
  RecordingPlatform platform_;
  std::unique_ptr<WorkstationClient> client_;
  DirContext ctx_ = 0;
};

TEST_F(LdapCountTest, SpellingsOfOneParentAllCount) {
  Slapd slapd({"o=Mix", MixedLdif()});
  Start(slapd);
  EXPECT_EQ(Listed("ou=Groups.o=Mix"), 6);
  EXPECT_EQ(Count("ou=Groups.o=Mix"), 6);
  // o=Mix holds ou=Groups; ou=Groups holds 6; ou=Sub holds 1.
  EXPECT_EQ(SubtreeTotal("o=Mix"), 7);
  // The walk's snapshot does not change a direct count taken after it.
  EXPECT_EQ(Count("ou=Groups.o=Mix"), 6);
  EXPECT_EQ(Count("ou=Sub.ou=Groups.o=Mix"), 1);
}

TEST_F(LdapCountTest, AnEntryAddedAfterASubtreeCountCountsAtTheNextCommand) {
  Slapd slapd({"o=Mix", MixedLdif()});
  Start(slapd);
  EXPECT_EQ(SubtreeTotal("o=Mix"), 7);
  slapd.Modify(
      "dn: cn=late,ou=Groups,o=Mix\nobjectClass: device\ncn: late\n\n"
      "dn: cn=late,ou=Sub,ou=Groups,o=Mix\nobjectClass: device\ncn: late\n");
  EXPECT_EQ(Count("ou=Groups.o=Mix"), 7);
  EXPECT_EQ(Listed("ou=Groups.o=Mix"), 7);
  EXPECT_EQ(SubtreeTotal("o=Mix"), 9);
  EXPECT_EQ(Count("ou=Sub.ou=Groups.o=Mix"), 2);
}

// A subtree count is taken at one moment: the walk answers from the search it made first, however
// short its first listing, so entries added while it runs change no container's count. (A walk
// whose knowledge ended with its first listing searched every subtree again, level by level.)
TEST_F(LdapCountTest, ASubtreeCountIsTakenAtOneMoment) {
  Slapd slapd({"o=Mix", MixedLdif()});
  Start(slapd);
  struct Run {
    DirContext ctx;
    const Slapd* slapd;
    int64_t total = 0;
    bool added = false;
  } run{ctx_, &slapd};
  WalkSubtree(
      ctx_, "o=Mix",
      [](const std::string& parent, const std::string& entry, void* data) {
        auto* r = static_cast<Run*>(data);
        if (!r->added) {  // the first container done: ou=Sub, before ou=Groups is counted
          r->added = true;
          r->slapd->Modify(
              "dn: cn=during,ou=Groups,o=Mix\nobjectClass: device\ncn: during\n\n"
              "dn: cn=during,ou=Sub,ou=Groups,o=Mix\nobjectClass: device\ncn: during\n");
        }
        int32_t count = 0;
        EXPECT_EQ(CountObjects(r->ctx, entry + "." + parent, count), 0) << entry;
        r->total += count;
      },
      &run);
  EXPECT_TRUE(run.added);
  EXPECT_EQ(run.total, 7);
  EXPECT_EQ(SubtreeTotal("o=Mix"), 9);  // the next command asks the server again
}

// A naming context inside another one is listed and counted under the entry above it, and a
// subtree count of an ancestor walks it, as the user can browse to it.
TEST_F(LdapCountTest, NamingContextsInsideTheTreeAreBrowsedAndCounted) {
  SlapdOptions options{"o=Mix", MixedLdif()};
  options.innerSuffix = "ou=Inner,o=Mix";
  options.innerLdif =
      "dn: ou=Inner,o=Mix\nobjectClass: organizationalUnit\nou: Inner\n\n"
      "dn: cn=i1,ou=Inner,o=Mix\nobjectClass: device\ncn: i1\n\n"
      "dn: ou=Deep,ou=Inner,o=Mix\nobjectClass: organizationalUnit\nou: Deep\n\n"
      "dn: cn=d1,ou=Deep,ou=Inner,o=Mix\nobjectClass: device\ncn: d1\n\n";
  Slapd slapd(options);
  Start(slapd);
  EXPECT_EQ(Listed("o=Mix"), 2);
  EXPECT_EQ(Count("o=Mix"), 2);
  EXPECT_EQ(Count("ou=Inner.o=Mix"), 2);
  // o=Mix 2, ou=Groups 6, ou=Sub 1, ou=Inner 2, ou=Deep 1.
  EXPECT_EQ(SubtreeTotal("o=Mix"), 10);
  int64_t inner = SubtreeTotal("ou=Inner.o=Mix");
  EXPECT_EQ(inner, 1);
  std::string root;
  GetNameContext(ctx_, root);
  EXPECT_EQ(client_->DirSetContext(ctx_, kCtxNameContext, "[root]"), kOk);
  EXPECT_EQ(Listed("[root]"), 1) << "the root lists the outer naming context only";
}

// A tally asked for entries only where a change feed could use them keeps them where the server
// synchronises and not elsewhere; one asked for them outright keeps them everywhere. Counted
// twice, the second time from what the first read of the server's root entry said.
TEST_F(LdapCountTest, EntriesAreKeptForAFeedOnlyWhereTheServerOffersOne) {
  struct Case {
    const char* name;
    bool syncprov;
    bool entries;
    bool kept;
  };
  for (const Case& c : {Case{"synchronising, for the feed", true, false, true},
                        Case{"not synchronising, for the feed", false, false, false},
                        Case{"not synchronising, asked outright", false, true, true}}) {
    SCOPED_TRACE(c.name);
    SlapdOptions options{"o=Mix", MixedLdif()};
    options.syncprov = c.syncprov;
    Slapd slapd(options);
    Start(slapd);
    for (int round = 0; round < 2; ++round) {
      TallyRequest request;
      request.entriesForFeed = true;
      request.entries = c.entries;
      SubtreeTally tally;
      ASSERT_EQ(TallySubtree(ctx_, "o=Mix", request, {}, tally), 0);
      EXPECT_EQ(tally.Objects(), 8u);  // ou=Groups, its five, ou=Sub and its one
      EXPECT_EQ(tally.hasEntries, c.kept);
      EXPECT_EQ(tally.entries.size(), c.kept ? tally.Objects() : 0u);
      EXPECT_EQ(tally.feedState.rfind("sync ", 0) == 0, c.syncprov) << tally.feedState;
    }
    TearDown();
    client_.reset();
  }
}

}  // namespace
}  // namespace qm::test
