// The LDAP backend against a Samba Active Directory domain controller: counts that do not depend on
// the order in which the server sends entries, entries of leaf classes that hold entries, the
// naming contexts inside the domain, logins as AD users write them, who-am-I, errors that name
// their cause, and the window end to end on the domain. What the DC holds is checked against
// ldapsearch with the same login.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "LdapFixture.h"
#include "SambaDc.h"
#include "Slapd.h"
#include "WindowFixture.h"

namespace qm::test {
namespace {

const std::string kDomain = SambaDc::kDomainDn;

// A DN's dotted form, a "." inside a value written "\2E" (the DNS zone's name has one).
std::string DottedDn(const std::string& dn) {
  std::string out;
  for (char c : dn) out += c == '.' ? std::string("\\2E") : std::string(1, c == ',' ? '.' : c);
  return out;
}
// The name a listing gives a DN's entry.
std::string Rdn(const std::string& dn) {
  return DottedDn(dn.substr(0, dn.find(',')));
}
std::string ParentDn(const std::string& dn) {
  return dn.substr(dn.find(',') + 1);
}
bool ContainsNoCase(const std::string& text, const std::string& part) {
  return Fold(text).find(Fold(part)) != std::string::npos;
}
// Whether a list holds `name`, in any letter case.
bool Lists(const FakeStrings& list, const std::string& name) {
  return std::any_of(list.items.begin(), list.items.end(),
                     [&](const auto& item) { return Fold(item.first) == Fold(name); });
}

class AdTest : public LdapClientTest {
 protected:
  static SambaDc& Dc() { return SambaDc::Shared(); }
  // A login over LDAPS that trusts the DC's CA.
  static std::string Login(const std::string& identity) {
    return "source = " + Dc().SecureUrl() + "\nbind_dn = " + identity +
           "\npassword_file = " + Dc().PasswordFile() + "\nca_file = " + Dc().CaFile() +
           "\ntimeout = 30";
  }
  // Starts a client logged in as the Administrator, in the domain.
  bool StartAsAdministrator() {
    if (!StartClient(Login(SambaDc::kAdminDn))) return false;
    EXPECT_EQ(ChangeTree(ctx_, kTree), 0);
    return !HasFailure();
  }
  size_t Below(const std::string& dn) { return Dc().SearchDns(dn, "one").size(); }
};

TEST_F(AdTest, SubtreeCountsDoNotDependOnTheOrderOfEntries) {
  ASSERT_TRUE(StartAsAdministrator());
  int outOfOrder = 0;
  for (const char* container : {"OU=Five", "OU=Sales", "OU=People", "CN=Users", "CN=Builtin"}) {
    std::string dn = container + ("," + kDomain);
    SCOPED_TRACE(dn);
    std::vector<std::string> subtree = Dc().SearchDns(dn, "sub");
    ASSERT_FALSE(subtree.empty());
    if (Fold(subtree.front()) == Fold(dn)) continue;  // the base came first here
    ++outOfOrder;
    size_t below = Below(dn);
    // The walk first, as a count's later questions are answered from what it learnt.
    EXPECT_EQ(SubtreeTotal(ctx_, DottedDn(dn)), static_cast<int64_t>(subtree.size() - 1 - below));
    int32_t count = 0;
    EXPECT_EQ(CountObjects(ctx_, DottedDn(dn), count), 0);
    EXPECT_EQ(count, static_cast<int32_t>(below));
  }
  EXPECT_GT(outOfOrder, 0) << "Samba sent every base entry first; no case shows the order";
}

TEST_F(AdTest, EntriesHoldingEntriesAreContainersWhateverTheirClass) {
  ASSERT_TRUE(StartAsAdministrator());
  struct Case {
    const char* what;
    std::string dn;
    bool holds;  // entries below it
  } cases[] = {
      {"a computer holding its RID Set", "CN=DC1,OU=Domain Controllers," + kDomain, true},
      {"a computer holding a BitLocker recovery entry", "CN=WS01,OU=Workstations," + kDomain, true},
      {"a computer holding a service connection point", "CN=WS02,OU=Workstations," + kDomain, true},
      {"a computer holding nothing", "CN=WS03,OU=Workstations," + kDomain, false},
      {"a group policy container",
       "CN={31B2F340-016D-11D2-945F-00C04FB984F9},CN=Policies,CN=System," + kDomain, true},
      {"a DNS zone holding its records",
       "DC=quillmere.test,CN=MicrosoftDNS,DC=DomainDnsZones," + kDomain, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t below = Below(c.dn);
    ASSERT_EQ(below > 0, c.holds) << "the test data changed";
    FakeStrings containers, objects;
    ListContainer(ctx_, DottedDn(ParentDn(c.dn)), containers, objects);
    EXPECT_EQ(Lists(containers, Rdn(c.dn)), c.holds);
    int32_t count = -1;
    EXPECT_EQ(CountObjects(ctx_, DottedDn(c.dn), count), 0);
    EXPECT_EQ(count, static_cast<int32_t>(below));
    if (!c.holds) continue;
    FakeStrings inner, innerObjects;
    ListContainer(ctx_, DottedDn(c.dn), inner, innerObjects);
    EXPECT_EQ(innerObjects.items.size(), below);
  }
  // Browsing and counting agree: the count walks into what the listings show as containers.
  for (const std::string& unit : {"OU=Workstations," + kDomain, "OU=Domain Controllers," + kDomain,
                                  "CN=Policies,CN=System," + kDomain}) {
    SCOPED_TRACE(unit);
    size_t subtree = Dc().SearchDns(unit, "sub").size();
    EXPECT_EQ(SubtreeTotal(ctx_, DottedDn(unit)), static_cast<int64_t>(subtree - 1 - Below(unit)));
  }
}

TEST_F(AdTest, NamingContextsInsideTheDomainAreReachedByBrowsing) {
  ASSERT_TRUE(StartAsAdministrator());
  FakeStrings top, topObjects;
  ListContainer(ctx_, "[root]", top, topObjects);
  EXPECT_EQ(top.items.size(), 1u);
  EXPECT_TRUE(Lists(top, "DC=test"));
  // Each naming context below the domain, under the entry above it; a one-level search of that
  // entry gives a continuation reference in its place.
  std::vector<std::string> contexts = {
      "CN=Configuration," + kDomain, "CN=Schema,CN=Configuration," + kDomain,
      "DC=DomainDnsZones," + kDomain, "DC=ForestDnsZones," + kDomain};
  auto nested = [&](const std::string& dn) {
    return std::count_if(contexts.begin(), contexts.end(),
                         [&](const std::string& nc) { return Fold(ParentDn(nc)) == Fold(dn); });
  };
  for (const std::string& nc : contexts) {
    SCOPED_TRACE(nc);
    FakeStrings containers, objects;
    ListContainer(ctx_, DottedDn(ParentDn(nc)), containers, objects);
    EXPECT_TRUE(Lists(containers, Rdn(nc)));
    int32_t count = -1;
    EXPECT_EQ(CountObjects(ctx_, DottedDn(nc), count), 0);
    EXPECT_EQ(count, static_cast<int32_t>(Below(nc) + nested(nc)));
  }
  int32_t count = -1;
  EXPECT_EQ(CountObjects(ctx_, DottedDn(kDomain), count), 0);
  EXPECT_EQ(count, static_cast<int32_t>(Below(kDomain) + nested(kDomain)));
}

TEST_F(AdTest, LoginsAsAdUsersWriteThemAndWhoAmIShowsTheUser) {
  struct Case {
    const char* what;
    std::string identity;
    std::string shown;  // in the user name field: the DC refuses the WhoAmI operation
  } cases[] = {
      {"the reader's DN", SambaDc::kReaderDn, DottedDn(SambaDc::kReaderDn)},
      {"the reader's user principal name", SambaDc::kReaderUpn, SambaDc::kReaderUpn},
      {"the reader's down-level name", SambaDc::kReaderDownLevel, SambaDc::kReaderDownLevel},
      {"the Administrator's user principal name", "Administrator@quillmere.test",
       "Administrator@quillmere.test"},
  };
  std::string five = DottedDn("OU=Five," + kDomain);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (StartClient(Login(c.identity))) {
      EXPECT_EQ(ChangeTree(ctx_, kTree), 0);
      std::string me;
      GetMyName(ctx_, me);
      EXPECT_EQ(me, c.shown);
      FakeStrings containers, objects;
      ListContainer(ctx_, five, containers, objects);
      EXPECT_EQ(objects.items.size(), Below("OU=Five," + kDomain));
    }
    TearDown();
  }
  // A wrong password is refused as such, and never shown.
  std::string wrong = dir_.Write("wrong.pw", "not-the-password\n");
  chmod(wrong.c_str(), 0600);
  for (const char* identity : {SambaDc::kReaderDn, SambaDc::kReaderUpn}) {
    SCOPED_TRACE(identity);
    if (StartClient("source = " + Dc().SecureUrl() + "\nbind_dn = " + identity +
                    "\npassword_file = " + wrong + "\nca_file = " + Dc().CaFile())) {
      EXPECT_EQ(ChangeTree(ctx_, kTree), kErrAuthFailed);
      std::string detail = Client().DirLastErrorText();
      EXPECT_NE(detail.find("refused the login"), std::string::npos) << detail;
      EXPECT_EQ(detail.find("not-the-password"), std::string::npos);
    }
    TearDown();
  }
}

TEST_F(AdTest, MalformedLoginNamesAreStillRefused) {
  struct Case {
    const char* what;
    const char* identity;
  } cases[] = {
      {"an empty RDN", "CN=Quill Reader,,CN=Users,DC=quillmere,DC=test"},
      {"a principal name without its domain", "qreader@"},
      {"a down-level name without its user", "QUILLMERE\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string config =
        dir_.Write("client.ini", "[tree CORP]\nsource = ldaps://127.0.0.1\nbind_dn = " +
                                     std::string(c.identity) + "\n[connection]\ntree = CORP\n");
    WorkstationClient client(ConfigLocation{ConfigLocation::Kind::kFile, config});
    EXPECT_EQ(client.ClientInit(nullptr, nullptr), kErrBadConfig);
    EXPECT_NE(client.DirLastErrorText().find("bind_dn"), std::string::npos)
        << client.DirLastErrorText();
  }
}

TEST_F(AdTest, RefusedConnectionsNameTheirCause) {
  std::string reader = "\nbind_dn = " + std::string(SambaDc::kReaderDn) +
                       "\npassword_file = " + Dc().PasswordFile() + "\ntimeout = 30";
  struct Case {
    const char* what;
    std::string settings;
    const char* cause;  // in the status's text and the message
  } cases[] = {
      {"a simple bind over plain LDAP",
       "source = " + Dc().Url() + reader + "\nallow_cleartext_password = yes", "TLS"},
      {"LDAPS without the DC's CA", "source = " + Dc().SecureUrl() + reader, "certificate"},
      {"LDAPS with another CA",
       "source = " + Dc().SecureUrl() + reader + "\nca_file = " + Dc().OtherCaFile(),
       "certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (StartClient(c.settings)) {
      int32_t status = ChangeTree(ctx_, kTree);
      std::string err = Client().DirLastErrorText();
      // Not "refused the login" as for a wrong password, nor "cannot be reached".
      EXPECT_NE(status, 0);
      EXPECT_NE(status, kErrAuthFailed);
      EXPECT_NE(status, kErrServerDown);
      EXPECT_TRUE(ContainsNoCase(StatusText(status), c.cause)) << StatusText(status);
      EXPECT_TRUE(ContainsNoCase(err, c.cause)) << err;
      EXPECT_EQ(err.find(Slapd::kPassword), std::string::npos);
    }
    TearDown();
  }
}

class AdWindowTest : public WindowTest {};

TEST_F(AdWindowTest, BrowsesAndCountsTheDomain) {
  SambaDc& dc = SambaDc::Shared();
  Start("[tree QUILLMERE]\nsource = " + dc.SecureUrl() + "\nbind_dn = " + SambaDc::kAdminDn +
            "\npassword_file = " + dc.PasswordFile() + "\nca_file = " + dc.CaFile() +
            "\ndefault_context = " + DottedDn(kDomain) +
            "\ntimeout = 30\n[connection]\ntree = QUILLMERE\nprimary = yes\n",
        {});
  EXPECT_EQ(Current().toStdString(), DottedDn(kDomain));
  EXPECT_EQ(form_->EditMyName->text().toStdString(), DottedDn(SambaDc::kAdminDn));
  ASSERT_TRUE(Items(form_->ListBoxContainers).contains("CN=Users"));
  DoubleClick("CN=Users");
  EXPECT_EQ(Current().toStdString(), DottedDn("CN=Users," + kDomain));
  EXPECT_EQ(static_cast<size_t>(Items(form_->ListBoxObjects).size()),
            dc.SearchDns("CN=Users," + kDomain, "one").size());
  DoubleClick("[ .. ]");
  // Everything below the domain, the naming contexts inside it included: they are browsed to as
  // any container is, so the count walks them too.
  size_t direct = dc.SearchDns(kDomain, "one").size() + 3;  // and three naming contexts
  size_t all = dc.SearchDns(kDomain, "sub").size() - 1;
  for (const std::string& nc :
       {"CN=Configuration," + kDomain, "CN=Schema,CN=Configuration," + kDomain,
        "DC=DomainDnsZones," + kDomain, "DC=ForestDnsZones," + kDomain}) {
    all += dc.SearchDns(nc, "sub").size();
  }
  QTest::mouseClick(form_->Button2, Qt::LeftButton);
  EXPECT_EQ(form_->LabelStatus1->text().toStdString(),
            std::to_string(direct) + " objects in " + DottedDn(kDomain));
  EXPECT_EQ(form_->LabelStatus2->text().toStdString(),
            std::to_string(all - direct) + " objects in subcontainers");
}

}  // namespace
}  // namespace qm::test
