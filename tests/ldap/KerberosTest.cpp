// Kerberos logins (sasl = GSSAPI) against the Samba domain controller's own KDC: the user's ticket
// from kinit logs in, over plain LDAP with a SASL security layer and inside TLS without one, and
// who-am-I names the ticket's principal; a missing ticket, an expired one and a server the KDC
// does not know each fail with a message that says what to do. Each test has a krb5.conf and a
// credentials cache of its own (KRB5_CONFIG, KRB5CCNAME), so nothing of the machine's is used.
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "LdapFixture.h"
#include "LoopbackListener.h"
#include "SambaDc.h"

namespace qm::test {
namespace {

constexpr const char* kPrincipal = SambaDc::kReaderPrincipal;

class KerberosTest : public LdapClientTest {
 protected:
  static SambaDc& Dc() { return SambaDc::Shared(); }

  void SetUp() override {
    config_ = dir_.Write("krb5.conf", Dc().KerberosConfig());
    cache_ = "FILE:" + dir_.Path() + "/ccache";
    setenv("KRB5_CONFIG", config_.c_str(), 1);
    setenv("KRB5CCNAME", cache_.c_str(), 1);
  }
  void TearDown() override {
    LdapClientTest::TearDown();
    unsetenv("KRB5_CONFIG");
    unsetenv("KRB5CCNAME");
  }

  void Kinit(const std::string& lifetime = "") { Dc().Kinit(config_, cache_, lifetime); }
  // Whether the cache holds a ticket that has not expired.
  bool TicketValid() { return std::system("klist -s") == 0; }

  static std::string Gssapi(const std::string& source, const std::string& extra = "") {
    return "source = " + source + "\nsasl = GSSAPI\ntimeout = 30" + extra;
  }

  std::string config_;
  std::string cache_;
};

TEST_F(KerberosTest, TheTicketLogsInAndWhoAmINamesItsPrincipal) {
  Kinit();
  struct Case {
    const char* what;
    std::string settings;
  } cases[] = {
      {"plain LDAP, the session under the SASL layer", Gssapi(Dc().Url())},
      {"LDAPS, no SASL layer inside TLS", Gssapi(Dc().SecureUrl(), "\nca_file = " + Dc().CaFile())},
      {"StartTLS", Gssapi(Dc().Url(), "\nstarttls = yes\nca_file = " + Dc().CaFile())},
  };
  std::string five = "OU=Five." + std::string(SambaDc::kDomainDn);
  for (char& c : five) c = c == ',' ? '.' : c;
  size_t below = Dc().SearchDns("OU=Five," + std::string(SambaDc::kDomainDn), "one").size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (StartClient(c.settings)) {
      ASSERT_EQ(ChangeTree(ctx_, kTree), 0) << Client().DirLastErrorText();
      std::string me;
      GetMyName(ctx_, me);
      EXPECT_EQ(me, kPrincipal);
      FakeStrings containers, objects;
      EXPECT_EQ(ListContainer(ctx_, five, containers, objects), 0);
      EXPECT_EQ(objects.items.size(), below);
    }
    TearDown();
    SetUp();
  }
}

TEST_F(KerberosTest, ALoginWithoutAUsableTicketSaysWhatToDo) {
  // Accepts connections and never answers: the service principal the KDC is asked for
  // (ldap/127.0.0.1) is unknown to it, so the login fails before anything is sent.
  LoopbackListener unknown(0, std::chrono::seconds(120), "a server the KDC does not know");
  struct Case {
    const char* what;
    std::string lifetime;  // of the ticket kinit gets; "none": no kinit
    std::string source;
    DirStatus status;
    const char* says;
  } cases[] = {
      {"no ticket", "none", Dc().Url(), kErrNoTicket, "run kinit"},
      {"an expired ticket", "2s", Dc().Url(), kErrNoTicket, "ticket has expired"},
      {"a server the KDC does not know", "", "ldap://127.0.0.1:" + std::to_string(unknown.Port()),
       kErrKerberos, "does not know the server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.lifetime != "none") Kinit(c.lifetime);
    if (c.lifetime == "2s") {
      // Waits for the ticket's end, as a user would come back to the program after it.
      for (int i = 0; i < 100 && TicketValid(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      ASSERT_FALSE(TicketValid()) << "the ticket did not expire";
    }
    if (StartClient(Gssapi(c.source))) {
      DirStatus status = ChangeTree(ctx_, kTree);
      EXPECT_EQ(status, c.status) << StatusText(status);
      std::string detail = Client().DirLastErrorText();
      EXPECT_NE(detail.find(c.says), std::string::npos) << detail;
    }
    TearDown();
    SetUp();
  }
}

// The ticket for the server is asked of a KDC that takes the connection and never answers: a stop
// ends the tree switch at once, though the Kerberos library goes on waiting on its own thread.
TEST_F(KerberosTest, AStopEndsALoginThatWaitsOnASilentKdc) {
  Kinit();
  LoopbackListener silent(0, std::chrono::seconds(120), "a KDC that never answers");
  std::string config =
      dir_.Write("silent-krb5.conf",
                 "[libdefaults]\ndefault_realm = QUILLMERE.TEST\ndns_lookup_kdc = false\n"
                 "dns_canonicalize_hostname = false\nrdns = false\n"
                 "udp_preference_limit = 1\n[realms]\nQUILLMERE.TEST = {\n  kdc = 127.0.0.1:" +
                     std::to_string(silent.Port()) + "\n}\n[domain_realm]\n" + Dc().Address() +
                     " = QUILLMERE.TEST\n");
  setenv("KRB5_CONFIG", config.c_str(), 1);
  ASSERT_TRUE(StartClient(Gssapi(Dc().Url())));
  auto [status, late] =
      RunStopped(stop_, std::chrono::milliseconds(300), [&] { return ChangeTree(ctx_, kTree); });
  EXPECT_EQ(status, kErrCancelled) << StatusText(status);
  EXPECT_LT(late, std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace qm::test
