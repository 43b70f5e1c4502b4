// A tree spread over three slapd instances on loopback by references, and replicas of one server:
// references appear as containers and are followed to the servers the tree allows, with its
// login; one to a host it does not allow, a loop and a part whose server is down are named, never
// passed off as a smaller complete count; a tree whose first replica is down or silent is reached
// through the next.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "FakeLdapServer.h"
#include "Slapd.h"
#include "TestSupport.h"
#include "U_NDS.h"
#include "WindowFixture.h"
#include "WorkstationClient.h"

namespace qm::test {
namespace {

std::string Unit(const std::string& dn) {
  std::string ou = dn.substr(3, dn.find(',') - 3);
  return "dn: " + dn + "\nobjectClass: organizationalUnit\nou: " + ou + "\n\n";
}

std::string Devices(const std::string& parent, const std::string& prefix, int n) {
  std::string ldif;
  for (int i = 0; i < n; ++i) {
    std::string cn = prefix + std::to_string(i);
    ldif += "dn: cn=" + cn + "," + parent + "\nobjectClass: device\ncn: " + cn + "\n\n";
  }
  return ldif;
}

std::string Reference(const std::string& dn, const std::string& url) {
  std::string ou = dn.substr(3, dn.find(',') - 3);
  return "dn: " + dn + "\nobjectClass: referral\nobjectClass: extensibleObject\nou: " + ou +
         "\nref: " + url + "\n\n";
}

const std::string kTop = "dn: o=Split\nobjectClass: organization\no: Split\n\n";

// As follow_referrals names a server: "127.0.0.1:PORT".
std::string HostAndPort(const Slapd& server) {
  return server.Url().substr(std::string("ldap://").size());
}

// o=Split on the home server: ou=Home (3 devices and ou=Inner with 2), cn=reader, a reference
// ou=East to the second server, one ou=Unlisted to a host the tree does not list. The second
// server: ou=East (4 devices, ou=Sub with 2) and a reference ou=Far to the third, which holds
// ou=Far (3 devices) and a reference back to the home server's ou=East, which shows as ou=East
// below ou=Far (a reference is named after what it refers to). Every server has the same login,
// cn=reader,o=Split (slapd's limits spare its administrator), so the tree's login works on each.
//
// Below o=Split, container by container: Home 4, Inner 2, East 6, Sub 2, Far 4: 18; Unlisted and
// the reference back cannot be read.
struct SplitTree {
  // A size limit refuses one search of a server's whole part: it is walked container by
  // container instead.
  explicit SplitTree(int homeSizeLimit = 0, int eastSizeLimit = 0) {
    SlapdOptions farOptions{"o=Split", kTop + Unit("ou=East,o=Split") +
                                           Unit("ou=Far,ou=East,o=Split") +
                                           Devices("ou=Far,ou=East,o=Split", "far", 3)};
    farOptions.reader = true;
    far = std::make_unique<Slapd>(farOptions);
    SlapdOptions eastOptions{
        "o=Split", kTop + Unit("ou=East,o=Split") + Devices("ou=East,o=Split", "east", 4) +
                       Unit("ou=Sub,ou=East,o=Split") +
                       Devices("ou=Sub,ou=East,o=Split", "sub", 2) +
                       Reference("ou=Far,ou=East,o=Split", far->Url() + "/ou=Far,ou=East,o=Split")};
    eastOptions.sizeLimit = eastSizeLimit;
    eastOptions.reader = true;
    east = std::make_unique<Slapd>(eastOptions);
    // A server on a host the tree does not name: it must never see the login, nor a connection.
    FakeLdapOptions fake;
    fake.suffix = "o=Split";
    unlisted = std::make_unique<FakeLdapServer>(fake);
    SlapdOptions home{
        "o=Split",
        kTop + Unit("ou=Home,o=Split") + Devices("ou=Home,o=Split", "home", 3) +
            Unit("ou=Inner,ou=Home,o=Split") + Devices("ou=Inner,ou=Home,o=Split", "inner", 2) +
            Reference("ou=East,o=Split", east->Url() + "/ou=East,o=Split") +
            Reference(
                "ou=Unlisted,o=Split",
                "ldap://localhost:" + std::to_string(unlisted->Port()) + "/ou=Unlisted,o=Split")};
    home.sizeLimit = homeSizeLimit;
    home.reader = true;
    this->home = std::make_unique<Slapd>(home);
    far->Modify(
        Reference("ou=East,ou=Far,ou=East,o=Split", this->home->Url() + "/ou=East,o=Split"));
  }
  // The tree's section: the home server, logged in as the reader, its references followed to the
  // servers of the split (each a port of its own on one host, so each named with its port).
  std::string Settings() const {
    return "source = " + home->Url() + "\nbind_dn = " + home->ReaderDn() +
           "\npassword_file = " + home->PasswordFile() + "\nfollow_referrals = " +
           HostAndPort(*home) + " " + HostAndPort(*east) + " " + HostAndPort(*far) +
           "\nallow_cleartext_password = yes\ntimeout = 5";
  }

  std::unique_ptr<Slapd> far, east, home;
  std::unique_ptr<FakeLdapServer> unlisted;
};

constexpr int64_t kSplitTotal = 18;
// A size limit that refuses one search of the home server's part (9 entries), not a listing of
// any of its containers (4 at most); the same for the second server (8; 5 and a reference).
constexpr int kWalked = 5;
const std::map<std::string, int32_t> kNotRead = {
    {"ou=Unlisted.o=Split", kErrReferral}, {"ou=East.ou=Far.ou=East.o=Split", kErrReferralLoop}};

class ReferralTest : public ::testing::Test {
 protected:
  void Start(const std::string& settings) {
    std::string config =
        dir_.Write("client.ini",
                   "[tree SPLIT]\n" + settings + "\n[connection]\ntree = SPLIT\nprimary = yes\n");
    client_ = std::make_unique<WorkstationClient>(
        ConfigLocation{ConfigLocation::Kind::kFile, config}, PlatformHooks(platform_, nullptr));
    SetDirClient(client_.get());
    SetPlatform(&platform_);
    ASSERT_EQ(client_->ClientInit(nullptr, nullptr), kOk);
    ASSERT_EQ(client_->DirCreateContext(ctx_), kOk);
  }
  void TearDown() override {
    if (client_ != nullptr) client_->DirFreeContext(ctx_);
    SetDirClient(nullptr);
    SetPlatform(nullptr);
  }
  std::string Server() {
    char server[kNameBufferSize] = {};
    EXPECT_EQ(client_->DirGetContext(ctx_, kCtxServer, server), kOk);
    return server;
  }

  TempDir dir_;
  RecordingPlatform platform_;
  std::unique_ptr<WorkstationClient> client_;
  DirContext ctx_ = 0;
};

TEST_F(ReferralTest, ReferencesAreContainersFollowedOnlyToHostsTheTreeAllows) {
  SplitTree tree;
  Start(tree.Settings());
  ASSERT_EQ(ChangeTree(ctx_, "SPLIT"), 0);
  EXPECT_EQ(Server(), tree.home->Url());
  FakeStrings containers, objects;
  ASSERT_EQ(ListContainer(ctx_, "o=Split", containers, objects), 0);
  std::vector<std::string> shown = containers.Texts();
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{"ou=East", "ou=Home", "ou=Unlisted"}));
  EXPECT_EQ(objects.items.size(), 4u);
  int32_t count = 0;
  EXPECT_EQ(CountObjects(ctx_, "o=Split", count), 0);
  EXPECT_EQ(count, 4);

  // Followed: the class its own server gives it, its listing and counts there, two hops too.
  struct Followed {
    const char* name;
    const char* objectClass;
    int32_t count;
  } followed[] = {{".ou=East.o=Split", "organizationalUnit", 6},
                  {".ou=Sub.ou=East.o=Split", "organizationalUnit", 2},
                  {".ou=Far.ou=East.o=Split", "organizationalUnit", 4}};
  for (const Followed& f : followed) {
    TEntryInfo info{};
    char dist[kNameBufferSize];
    ASSERT_EQ(client_->DirReadObjectInfo(ctx_, f.name, dist, info), kOk) << f.name;
    EXPECT_STREQ(info.ObjectClass, f.objectClass) << f.name;
    EXPECT_EQ(CountObjects(ctx_, f.name, count), 0) << f.name;
    EXPECT_EQ(count, f.count) << f.name;
    EXPECT_EQ(client_->DirSetContext(ctx_, kCtxNameContext, f.name), kOk) << f.name;
  }

  // Not followed: going into it fails, and says where it leads and why.
  struct Refused {
    const char* name;
    int32_t status;
    std::vector<std::string> said;
  } refused[] = {
      {".ou=Unlisted.o=Split",
       kErrReferral,
       {"ldap://localhost:" + std::to_string(tree.unlisted->Port()) + "/ou=Unlisted,o=Split",
        "not followed", "follow_referrals"}},
      {".ou=East.ou=Far.ou=East.o=Split",
       kErrReferralLoop,
       {tree.home->Url() + "/ou=East,o=Split", "not followed", "leads back"}}};
  for (const Refused& r : refused) {
    EXPECT_EQ(client_->DirSetContext(ctx_, kCtxNameContext, r.name), r.status) << r.name;
    std::string detail = client_->DirLastErrorText();
    for (const std::string& part : r.said) {
      EXPECT_NE(detail.find(part), std::string::npos) << r.name << ": " << detail;
    }
    EXPECT_NE(CountObjects(ctx_, r.name, count), 0) << r.name;
  }
  EXPECT_EQ(tree.unlisted->Log().connections, 0)
      << "the login went to a host the tree does not list";
}

// Counted from one search per part (the parts on other servers read side by side), or container
// by container where the home server's size limit refuses one search of the whole.
TEST_F(ReferralTest, SubtreeCountOverTheSplitTreeIsExactAndNamesWhatItCouldNotRead) {
  struct Case {
    const char* name;
    int sizeLimit;
    int eastSizeLimit;
  } cases[] = {{"one search per part", 0, 0},
               {"container by container", kWalked, 0},
               {"one search per part, but one part's server walked", 0, kWalked}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SplitTree tree(c.sizeLimit, c.eastSizeLimit);
    Start(tree.Settings());
    ASSERT_EQ(ChangeTree(ctx_, "SPLIT"), 0);
    SubtreeCount t = CountSubtreeAsTheWindowDoes(ctx_, "o=Split");
    EXPECT_EQ(t.total, kSplitTotal);
    EXPECT_EQ(t.unread, kNotRead);
    EXPECT_EQ(tree.unlisted->Log().connections, 0);
    TearDown();
  }
}

// A part whose server stops: before the count, or while the walk is elsewhere, before it reaches
// the part. Read at once, the count has what it needs before the server stops; walked container
// by container, it reaches the part after the stop. Either way the total never passes a missing
// part off as complete, and names it.
TEST_F(ReferralTest, APartWhoseServerStopsMakesTheTotalIncompleteNamingIt) {
  const std::map<std::string, int32_t> farDown = {{"ou=Unlisted.o=Split", kErrReferral},
                                                  {"ou=Far.ou=East.o=Split", kErrServerDown}};
  struct Case {
    const char* name;
    int sizeLimit;
    const char* stopAt;  // the container after whose walk the third server stops; null: before
    int64_t total;
    std::map<std::string, int32_t> unread;
  } cases[] = {
      {"stopped before a count read at once", 0, nullptr, kSplitTotal - 4, farDown},
      // Read at once: the count has the part before its server stops.
      {"stopped after a count read at once began", 0, "ou=Home.o=Split", kSplitTotal, kNotRead},
      {"stopped in the middle of a walk, before it reached the part", kWalked, "ou=Home.o=Split",
       kSplitTotal - 4, farDown},
      // The walk reads the second server's part, and the third's in it, at once when it comes to
      // them, though it lists the home server's container by container.
      {"stopped in the middle of a walk, once it read the part", kWalked, "ou=Sub.ou=East.o=Split",
       kSplitTotal, kNotRead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SplitTree tree(c.sizeLimit);
    Start(tree.Settings());
    ASSERT_EQ(ChangeTree(ctx_, "SPLIT"), 0);
    if (c.stopAt == nullptr) tree.far->Stop();
    SubtreeCount t =
        CountSubtreeAsTheWindowDoes(ctx_, "o=Split", [&](const std::string& container) {
          if (c.stopAt != nullptr && container == c.stopAt) tree.far->Stop();
        });
    EXPECT_EQ(t.total, c.total);
    EXPECT_EQ(t.unread, c.unread);
    TearDown();
  }
}

// A reference to a DN in another place on its server: shown where it stands, under the name of
// what it refers to, and read there, by one search or container by container alike.
TEST_F(ReferralTest, AReferenceToAnotherPlaceIsShownWhereItStandsAndReadThere) {
  for (int sizeLimit : {0, kWalked}) {
    SCOPED_TRACE(sizeLimit == 0 ? "one search per part" : "container by container");
    SlapdOptions archive{"o=Split", kTop + Unit("ou=Archive,o=Split") +
                                        Unit("ou=Old,ou=Archive,o=Split") +
                                        Devices("ou=Old,ou=Archive,o=Split", "old", 2)};
    archive.reader = true;
    Slapd away(archive);
    SlapdOptions home{"o=Split",
                      kTop + Unit("ou=Home,o=Split") + Devices("ou=Home,o=Split", "home", 3) +
                          Reference("ou=Moved,o=Split", away.Url() + "/ou=Old,ou=Archive,o=Split")};
    home.reader = true;
    home.sizeLimit = sizeLimit;
    Slapd server(home);
    Start("source = " + server.Url() + "\nbind_dn = " + server.ReaderDn() + "\npassword_file = " +
          server.PasswordFile() + "\nfollow_referrals = " + HostAndPort(away) +
          "\nallow_cleartext_password = yes\ntimeout = 5");
    ASSERT_EQ(ChangeTree(ctx_, "SPLIT"), 0);
    FakeStrings containers, objects;
    ASSERT_EQ(ListContainer(ctx_, "o=Split", containers, objects), 0);
    std::vector<std::string> shown = containers.Texts();
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, (std::vector<std::string>{"ou=Home", "ou=Old"}));
    int32_t count = 0;
    EXPECT_EQ(CountObjects(ctx_, "ou=Old.o=Split", count), 0);
    EXPECT_EQ(count, 2);
    SubtreeCount t = CountSubtreeAsTheWindowDoes(ctx_, "o=Split");
    EXPECT_EQ(t.total, 3 + 2);
    EXPECT_EQ(t.unread, (std::map<std::string, int32_t>{}));
    TearDown();
  }
}

TEST_F(ReferralTest, AReplicaThatIsDownOrSilentIsPassedOver) {
  Slapd slapd({"o=Split", kTop + Unit("ou=Home,o=Split") + Devices("ou=Home,o=Split", "d", 3)});
  FakeLdapOptions silence;
  silence.fault.kind = FakeFault::kSilentAfterAccept;
  FakeLdapServer silent(silence);
  std::string refusing = "ldap://127.0.0.1:" + std::to_string(FreeLoopbackPort());
  struct Case {
    const char* name;
    std::string first;
  } cases[] = {{"the first refuses connections", refusing},
               {"the first accepts and never answers", silent.Url()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start("source = " + c.first + " " + slapd.Url() + "\nbind_dn = " + slapd.AdminDn() +
          "\npassword_file = " + slapd.PasswordFile() +
          "\nallow_cleartext_password = yes\ntimeout = 2");
    ASSERT_EQ(ChangeTree(ctx_, "SPLIT"), 0) << client_->DirLastErrorText();
    EXPECT_EQ(Server(), slapd.Url());
    int32_t count = 0;
    EXPECT_EQ(CountObjects(ctx_, "ou=Home.o=Split", count), 0);
    EXPECT_EQ(count, 3);
    TearDown();
  }
  // None answers: the switch fails and says what became of each.
  Start("source = " + refusing + " " + silent.Url() + "\ntimeout = 2");
  EXPECT_NE(ChangeTree(ctx_, "SPLIT"), 0);
  std::string detail = client_->DirLastErrorText();
  EXPECT_NE(detail.find(refusing + " cannot be reached"), std::string::npos) << detail;
  EXPECT_NE(detail.find(silent.Url() + " did not answer"), std::string::npos) << detail;
}

// The window shows a reference it did not follow as a container, says why it cannot go into it,
// and gives a subtree total that says it lacks that part.
class ReferralWindowTest : public WindowTest {};

TEST_F(ReferralWindowTest, AReferenceNotFollowedAndAnIncompleteTotalAreShownHonestly) {
  SplitTree tree;
  Start("[tree SPLIT]\n" + tree.Settings() + "\n[connection]\ntree = SPLIT\nprimary = yes\n", {});
  ASSERT_EQ(Current(), "o=Split");
  EXPECT_EQ(form_->ComboBoxTrees->toolTip().toStdString(), "Connected to " + tree.home->Url());
  EXPECT_EQ(Items(form_->ListBoxContainers),
            (QStringList{"[ .. ]", "ou=East", "ou=Home", "ou=Unlisted"}));
  QTest::mouseClick(form_->Button2, Qt::LeftButton);
  EXPECT_EQ(form_->LabelStatus1->text(), "4 objects in o=Split");
  EXPECT_EQ(form_->LabelStatus2->text().toStdString(),
            std::to_string(kSplitTotal) +
                " objects in subcontainers \u2014 incomplete: 2 containers could not be read (" +
                StatusText(kErrReferralLoop) + ", and other causes)");
  EXPECT_EQ(form_->LabelStatus2->toolTip().toStdString(),
            std::string("Could not be read:\nou=East.ou=Far.ou=East.o=Split: ") +
                StatusText(kErrReferralLoop) +
                "\nou=Unlisted.o=Split: " + StatusText(kErrReferral));
  DoubleClick("ou=Unlisted");
  EXPECT_EQ(Current(), "o=Split");
  std::string said = form_->LabelStatus1->text().toStdString();
  EXPECT_EQ(
      said.rfind("Could not go into ou=Unlisted.o=Split: " + std::string(StatusText(kErrReferral)),
                 0),
      0u)
      << said;
  EXPECT_NE(said.find("/ou=Unlisted,o=Split was not followed"), std::string::npos) << said;
  EXPECT_NE(said.find("follow_referrals"), std::string::npos) << said;
  DoubleClick("ou=East");
  EXPECT_EQ(Current(), "ou=East.o=Split");
  EXPECT_EQ(Items(form_->ListBoxContainers), (QStringList{"[ .. ]", "ou=Far", "ou=Sub"}));
}

}  // namespace
}  // namespace qm::test
