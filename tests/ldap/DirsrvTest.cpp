// Counts that agree with the list: a container's direct count, its listing and the subtree totals
// that include it, on slapd and on 389 Directory Server, which spells each DN as it was added,
// counts subentries a search does not return, and applies its size limit to every page.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <type_traits>

#include "Dirsrv.h"
#include "FaultInjectingClient.h"
#include "Slapd.h"
#include "SubtreeTally.h"
#include "TestSupport.h"
#include "U_NDS.h"
#include "WorkstationClient.h"

namespace qm::test {
namespace {

struct Listing {
  std::set<std::string> names;  // folded
  size_t entries = 0;
  int32_t status = 0;  // kNoMoreObjects when complete
};

// What the window's subtree count adds up: each container's count, by folded dotted name, and
// their total ("objects in subcontainers").
struct SubtreeCount {
  std::map<std::string, int32_t> counts;
  int64_t total = 0;
};

// A workstation with one LDAP tree, NET, switched to and logged in, under the directory unit.
class Session {
 public:
  Session(const std::string& url, const std::string& bindDn, const std::string& passwordFile) {
    std::string config =
        dir_.Write("client.ini", "[tree NET]\nsource = " + url + "\nbind_dn = " + bindDn +
                                     "\npassword_file = " + passwordFile +
                                     "\nallow_cleartext_password = yes" +
                                     "\ntimeout = 30\n[connection]\ntree = NET\nprimary = yes\n");
    real_ = std::make_unique<WorkstationClient>(ConfigLocation{ConfigLocation::Kind::kFile, config},
                                                PlatformHooks(platform_, nullptr));
    fault_ = std::make_unique<FaultInjectingClient>(*real_);
    SetDirClient(fault_.get());
    SetPlatform(&platform_);
    EXPECT_EQ(fault_->ClientInit(nullptr, nullptr), kOk);
    EXPECT_EQ(fault_->DirCreateContext(ctx_), kOk);
    EXPECT_EQ(ChangeTree(ctx_, "NET"), 0);
  }
  ~Session() {
    fault_->DirFreeContext(ctx_);
    EXPECT_EQ(fault_->OpenContexts(), 0u);
    EXPECT_EQ(fault_->OpenBuffers(), 0u);
    SetDirClient(nullptr);
  }

  int32_t Tally(const std::string& name, const TallyRequest& request, SubtreeTally& tally) {
    return TallySubtree(ctx_, name, request, {}, tally);
  }

  int32_t Estimate(const std::string& name, uint64_t& estimate) {
    return EstimateSubtree(ctx_, name, estimate);
  }

  int32_t Count(const std::string& name) {
    int32_t count = -1;
    EXPECT_EQ(CountObjects(ctx_, name, count), 0) << name;
    return count;
  }

  Listing List(const std::string& name) {
    Listing listing;
    TNDSObj obj;
    auto take = [&] {
      listing.names.insert(Fold(obj.EntryName));
      ++listing.entries;
    };
    listing.status = FindFirstObject(ctx_, name, false, obj);
    if (listing.status == 0 && obj.BatchCount > 0) take();
    while (listing.status == 0 && (listing.status = FindNextObject(obj)) == 0) take();
    if (listing.status == 0) listing.status = kNoMoreObjects;  // an empty container
    return listing;
  }

  // As the window's subtree count: a walk through the containers, counting each.
  SubtreeCount Subtree(const std::string& name) {
    struct Walk {
      DirContext ctx;
      SubtreeCount result;
    } walk{ctx_, {}};
    WalkSubtree(
        ctx_, name,
        [](const std::string& parent, const std::string& entry, void* data) {
          auto* w = static_cast<Walk*>(data);
          std::string full = ChildName(parent, entry);
          int32_t count = 0;
          EXPECT_EQ(CountObjects(w->ctx, full, count), 0) << full;
          w->result.counts[Fold(full)] = count;
          w->result.total += count;
        },
        &walk);
    return walk.result;
  }

 private:
  TempDir dir_;
  RecordingPlatform platform_;
  std::unique_ptr<WorkstationClient> real_;
  std::unique_ptr<FaultInjectingClient> fault_;
  DirContext ctx_ = 0;
};

std::string Entry(const std::string& dn, const std::string& body) {
  return "dn: " + dn + "\n" + body + "\n";
}
std::string Unit(const std::string& dn) {
  std::string ou = dn.substr(3, dn.find(',') - 3);
  return Entry(dn, "objectClass: top\nobjectClass: organizationalUnit\nou: " + ou + "\n");
}
std::string Group(const std::string& dn) {
  std::string cn = dn.substr(3, dn.find(',') - 3);
  return Entry(dn, "objectClass: top\nobjectClass: groupOfNames\ncn: " + cn +
                       "\nmember: cn=nobody,dc=example,dc=com\n");
}
std::string Person(const std::string& dn) {
  std::string cn = dn.substr(3, dn.find(',') - 3);
  return Entry(dn, "objectClass: top\nobjectClass: person\ncn: " + cn + "\nsn: " + cn + "\n");
}

// dc=example,dc=com: ou=Groups holds five entries added below four spellings of its DN, among
// them ou=Archive, whose two entries are spelt two ways again; ou=People holds two.
std::string SpellingsLdif() {
  return Entry("dc=example,dc=com", "objectClass: top\nobjectClass: domain\ndc: example\n") +
         Unit("ou=Groups,dc=example,dc=com") + Group("cn=admins,ou=Groups,dc=example,dc=com") +
         Group("cn=staff,ou=groups,dc=example,dc=com") +
         Group("cn=guests,OU=GROUPS,dc=example,dc=com") +
         Group("cn=ops,ou=groups,DC=Example,DC=COM") +
         Unit("ou=Archive,ou=groups,dc=example,dc=com") +
         Group("cn=old1,ou=Archive,ou=Groups,dc=example,dc=com") +
         Group("cn=old2,ou=archive,ou=groups,dc=example,dc=com") +
         Unit("ou=People,dc=example,dc=com") + Person("cn=ann,ou=people,dc=example,dc=com") +
         Person("cn=bob,ou=People,dc=example,dc=com");
}
const std::string kDomain = "dc=example.dc=com";
const std::string kGroups = "ou=Groups." + kDomain;
const std::string kArchive = "ou=Archive." + kGroups;
const std::string kPeople = "ou=People." + kDomain;

template <class Server>
struct OptionsOf;
template <>
struct OptionsOf<Slapd> {
  using type = SlapdOptions;
};
template <>
struct OptionsOf<Dirsrv> {
  using type = DirsrvOptions;
};

// The cases every server must pass, run on slapd and on 389-DS.
template <class Server>
class CountAgreement : public ::testing::Test {
 protected:
  void Load(const std::string& suffix, const std::string& ldif) {
    server_ = std::make_unique<Server>(typename OptionsOf<Server>::type{suffix, ldif});
  }
  std::unique_ptr<Session> Admin() {
    return std::make_unique<Session>(server_->Url(), server_->AdminDn(), server_->PasswordFile());
  }
  std::unique_ptr<Server> server_;
};

struct ServerName {
  template <class Server>
  static std::string GetName(int) {
    return std::is_same_v<Server, Slapd> ? "slapd" : "dirsrv";
  }
};
using Servers = ::testing::Types<Slapd, Dirsrv>;
TYPED_TEST_SUITE(CountAgreement, Servers, ServerName);

TYPED_TEST(CountAgreement, DnSpellingsOfOneParentAreOneContainer) {
  this->Load("dc=example,dc=com", SpellingsLdif());
  auto session = this->Admin();
  // During a subtree count, after it, and in the listing: five in ou=Groups.
  SubtreeCount subtree = session->Subtree(kDomain);
  EXPECT_EQ(subtree.counts[Fold(kGroups)], 5);
  EXPECT_EQ(subtree.counts[Fold(kArchive)], 2);
  EXPECT_EQ(subtree.counts[Fold(kPeople)], 2);
  EXPECT_EQ(subtree.total, 9);
  EXPECT_EQ(session->Count(kGroups), 5);
  EXPECT_EQ(session->Count(kArchive), 2);
  Listing groups = session->List(kGroups);
  EXPECT_EQ(groups.status, kNoMoreObjects);
  EXPECT_EQ(groups.entries, 5u);
  EXPECT_EQ(groups.names,
            (std::set<std::string>{"cn=admins", "cn=staff", "cn=guests", "cn=ops", "ou=archive"}));
  EXPECT_EQ(session->Count(kDomain), 2);
}

// 389 DS keeps numSubordinates on every entry, slapd keeps no count: a guess where the server
// makes one cheap, none (rather than a made-up figure) where it does not.
TYPED_TEST(CountAgreement, AnEstimateComesOnlyFromCountsTheServerKeeps) {
  this->Load("dc=example,dc=com", SpellingsLdif());
  auto session = this->Admin();
  uint64_t estimate = 7;
  int32_t status = session->Estimate(kDomain, estimate);
  if constexpr (std::is_same_v<TypeParam, Slapd>) {
    EXPECT_EQ(status, kErrNotSupported);
    EXPECT_EQ(estimate, 0u);
  } else {
    ASSERT_EQ(status, 0);
    // Two levels seen of the eleven entries below the domain: ou=Groups and ou=People, and the
    // seven directly in them (389 DS may count a subentry a search does not show).
    EXPECT_GE(estimate, 9u);
    EXPECT_LE(estimate, 12u);
    EXPECT_EQ(session->Estimate("ou=Nowhere." + kDomain, estimate), kErrNoSuchEntry);
  }
}

TYPED_TEST(CountAgreement, EntriesAddedAfterASubtreeCountCountAtTheNextCommand) {
  this->Load("dc=example,dc=com", SpellingsLdif());
  auto session = this->Admin();
  EXPECT_EQ(session->Subtree(kDomain).total, 9);
  // An entry in a container the count saw, and a new container with an entry of its own.
  this->server_->Modify(Group("cn=new,ou=groups,dc=example,dc=com") +
                        Unit("ou=Later,ou=People,dc=example,dc=com") +
                        Person("cn=cat,ou=Later,ou=people,dc=example,dc=com"));
  EXPECT_EQ(session->Count(kGroups), 6);
  EXPECT_EQ(session->Count(kPeople), 3);
  SubtreeCount subtree = session->Subtree(kDomain);
  EXPECT_EQ(subtree.counts[Fold(kGroups)], 6);
  EXPECT_EQ(subtree.counts[Fold("ou=Later." + kPeople)], 1);
  EXPECT_EQ(subtree.total, 12);
  EXPECT_EQ(session->List(kGroups).entries, 6u);
}

// dc=example,dc=net, with subentries beside its entries: a class-of-service definition with its
// template, and roles, below the domain and below ou=People. A search returns none of them; 389-DS
// counts them among a container's subordinates.
std::string SubentriesLdif() {
  const std::string top = "dc=example,dc=net";
  return Entry(top, "objectClass: top\nobjectClass: domain\ndc: example\n") +
         Entry("cn=Resource Limits COS," + top,
               "objectClass: top\nobjectClass: ldapSubEntry\nobjectClass: cosSuperDefinition\n"
               "objectClass: cosPointerDefinition\ncn: Resource Limits COS\ncosTemplateDn: "
               "cn=limits,cn=Resource Limits COS," +
                   top + "\ncosAttribute: postalCode\n") +
         Entry("cn=limits,cn=Resource Limits COS," + top,
               "objectClass: top\nobjectClass: extensibleObject\nobjectClass: ldapSubEntry\n"
               "objectClass: cosTemplate\ncn: limits\npostalCode: 12345\n") +
         Entry("cn=Directory Administrators," + top,
               "objectClass: top\nobjectClass: ldapSubEntry\nobjectClass: nsRoleDefinition\n"
               "objectClass: nsSimpleRoleDefinition\nobjectClass: nsManagedRoleDefinition\n"
               "cn: Directory Administrators\n") +
         Unit("ou=People," + top) + Person("cn=ann,ou=People," + top) +
         Person("cn=bob,ou=People," + top) + Person("cn=cat,ou=People," + top) +
         Entry("cn=Night Shift,ou=People," + top,
               "objectClass: top\nobjectClass: ldapSubEntry\nobjectClass: nsRoleDefinition\n"
               "objectClass: nsComplexRoleDefinition\nobjectClass: nsFilteredRoleDefinition\n"
               "cn: Night Shift\nnsRoleFilter: (sn=cat)\n") +
         Unit("ou=Groups," + top) + Group("cn=g1,ou=Groups," + top) +
         Group("cn=g2,ou=Groups," + top);
}

TEST(DirsrvSubentries, CountsListingsAndSubtreeTotalsCountWhatAListingShows) {
  Dirsrv dirsrv({"dc=example,dc=net", SubentriesLdif()});
  Session session(dirsrv.Url(), dirsrv.AdminDn(), dirsrv.PasswordFile());
  struct Case {
    const char* container;
    int32_t shown;
    bool inSubtree;  // below the top of the subtree count
  } cases[] = {{"dc=example.dc=net", 2, false},
               {"ou=People.dc=example.dc=net", 3, true},
               {"ou=Groups.dc=example.dc=net", 2, true}};
  // Counts before anything was listed, as after.
  for (const Case& c : cases) EXPECT_EQ(session.Count(c.container), c.shown) << c.container;
  SubtreeCount subtree = session.Subtree("dc=example.dc=net");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.container);
    Listing listing = session.List(c.container);
    EXPECT_EQ(listing.status, kNoMoreObjects);
    EXPECT_EQ(listing.entries, static_cast<size_t>(c.shown));
    EXPECT_EQ(session.Count(c.container), c.shown);
    if (c.inSubtree) {
      EXPECT_EQ(subtree.counts[Fold(c.container)], c.shown);
    }
  }
  EXPECT_EQ(subtree.total, 5);
}

// o=Big: ou=People with `people` people.
std::string BigLdif(int people) {
  std::string ldif = Entry("o=Big", "objectClass: top\nobjectClass: organization\no: Big\n") +
                     Unit("ou=People,o=Big");
  for (int i = 0; i < people; ++i) ldif += Person("cn=p" + std::to_string(i) + ",ou=People,o=Big");
  return ldif;
}

// 389-DS applies nsslapd-sizelimit to each page of a paged search, and its lookthrough limit to
// the whole of it, for every login but the administrator.
TEST(DirsrvLimits, ASizeLimitBelowThePageListsAllAndTheLookthroughLimitFailsTheListing) {
  constexpr int kUnit = 20001;
  Dirsrv dirsrv({"o=Big", BigLdif(kUnit), 0, 0, true});
  Session session(dirsrv.Url(), dirsrv.ReaderDn(), dirsrv.PasswordFile());
  struct Case {
    const char* name;
    int sizeLimit;         // 0: the default, 2,000; -1: none
    int lookthroughLimit;  // 0: the default, 5,000
    bool complete;
  } cases[] = {
      {"size limit 500, no lookthrough limit", 500, -1, true},
      {"default limits: looks through fewer than the unit", 0, 0, false},
      {"size limit 500 and the default lookthrough limit", 500, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dirsrv.SetLimits(c.sizeLimit, c.lookthroughLimit);
    Listing listing = session.List("ou=People.o=Big");
    if (c.complete) {
      EXPECT_EQ(listing.status, kNoMoreObjects);
      EXPECT_EQ(listing.entries, static_cast<size_t>(kUnit));
      EXPECT_EQ(session.Count("ou=People.o=Big"), kUnit);
      EXPECT_EQ(session.Subtree("o=Big").total, kUnit);
    } else {
      // A failure, never a short list passed as complete.
      EXPECT_EQ(listing.status, kErrAdminLimit);
      EXPECT_LT(listing.entries, static_cast<size_t>(kUnit));
    }
  }
}

// 389 Directory Server with its Content Synchronization plugin and the retro changelog beside it
// (which proves what the refresh does not say: what left): a tally keeps entries for the feed
// there as where it is asked outright.
TEST(DirsrvFeed, EntriesAreKeptForTheFeedBesideTheChangelog) {
  DirsrvOptions options{"o=Feed389", "dn: o=Feed389\nobjectClass: top\nobjectClass: organization\n"
                                     "o: Feed389\n\n" +
                                         Unit("ou=A,o=Feed389") +
                                         Group("cn=g,ou=A,o=Feed389")};
  options.contentSync = true;
  Dirsrv dirsrv(options);
  Session session(dirsrv.Url(), dirsrv.AdminDn(), dirsrv.PasswordFile());
  for (bool outright : {false, true}) {
    SCOPED_TRACE(outright ? "asked outright" : "for the feed");
    TallyRequest request;
    request.entriesForFeed = true;
    request.entries = outright;
    SubtreeTally tally;
    ASSERT_EQ(session.Tally("o=Feed389", request, tally), 0);
    EXPECT_EQ(tally.Objects(), 2u);
    EXPECT_TRUE(tally.hasEntries);
    EXPECT_EQ(tally.entries.size(), 2u);
    EXPECT_EQ(tally.feedState.rfind("changelog ", 0), 0u) << tally.feedState;
  }
}

}  // namespace
}  // namespace qm::test
