// The find bar on LDAP servers, as the window shows it: a server's size limit (the entries that
// came, and that more may match), going to an entry found on slapd, and Esc while a server sends
// matches without end.
#include <QTimer>

#include "FakeLdapServer.h"
#include "FindBar.h"
#include "Slapd.h"
#include "WindowFixture.h"

namespace qm::test {
namespace {

// Five units of four devices each, match0 … match19: every listing within a size limit of 5.
std::string GenLdif() {
  std::string ldif = "dn: o=Gen\nobjectClass: organization\no: Gen\n\n";
  for (int u = 0; u < 5; ++u) {
    std::string unit = "ou=u" + std::to_string(u) + ",o=Gen";
    ldif += "dn: " + unit + "\nobjectClass: organizationalUnit\nou: u" + std::to_string(u) + "\n\n";
    for (int i = u * 4; i < u * 4 + 4; ++i) {
      ldif += "dn: cn=match" + std::to_string(i) + "," + unit + "\nobjectClass: device\ncn: match" +
              std::to_string(i) + "\n\n";
    }
  }
  return ldif;
}

std::string TreeConfig(const std::string& settings) {
  return "[tree LAB]\n" + settings + "\ndefault_context = o=Gen\n[connection]\ntree = LAB\n"
         "primary = yes\n";
}

class LdapFindTest : public WindowTest {
 protected:
  void Find(const QString& text) {
    QTest::keyClick(form_->ListBoxObjects, Qt::Key_F, Qt::ControlModifier);
    ASSERT_TRUE(form_->FindShown());
    form_->FindBar1->Text->setText(text);
    QTest::keyClick(form_->FindBar1->Text, Qt::Key_Return);
  }
  QString Status() { return form_->FindBar1->Status->text(); }
};

TEST_F(LdapFindTest, TheServersSizeLimitShowsWhatCameAndThatMoreMayMatch) {
  Slapd slapd(SlapdOptions{.suffix = "o=Gen", .ldif = GenLdif(), .sizeLimit = 5, .reader = true});
  Start(TreeConfig("source = " + slapd.Url() + "\nbind_dn = " + slapd.ReaderDn() +
                   "\npassword_file = " + slapd.PasswordFile() +
                   "\nallow_cleartext_password = yes\ntimeout = 10"),
        {});
  ASSERT_EQ(Current(), "o=Gen");
  Find("MATCH1");  // match1 and match10 … match19: more than the limit
  EXPECT_EQ(form_->FindBar1->Found().rowCount(), 5);
  EXPECT_EQ(Status(), "First 5 shown: the server's size limit cut the result (the server stopped "
                      "after 5 matches); how many more match is not known");
  // Within the limit: whole, and Enter goes to the entry where the server keeps it.
  Find("match7");
  ASSERT_EQ(form_->FindBar1->Found().rowCount(), 1);
  EXPECT_EQ(Status(), "1 entry found");
  form_->FindBar1->Results->setFocus();
  QTest::keyClick(form_->FindBar1->Results, Qt::Key_Return);
  EXPECT_EQ(Current(), "ou=u1.o=Gen");
  int row = form_->ListBoxObjects->ItemIndex();
  ASSERT_GE(row, 0);
  EXPECT_EQ(Items(form_->ListBoxObjects)[row], "device: cn=match7");
}

TEST_F(LdapFindTest, EscWhileAServerSendsMatchesWithoutEndStopsTheSearch) {
  FakeLdapOptions options;
  options.suffix = "o=Gen";
  options.fault.kind = FakeFault::kEndless;
  options.fault.scope = 2;  // the find's subtree search; listings are answered
  options.fault.trickleMs = 1;
  FakeLdapServer server(options);
  Start(TreeConfig("source = " + server.Url() + "\ntimeout = 30"), {});
  QTimer esc;
  esc.setSingleShot(true);
  QObject::connect(&esc, &QTimer::timeout,
                   [&] { QTest::keyClick(form_->FindBar1->Text, Qt::Key_Escape); });
  esc.start(300);
  auto started = std::chrono::steady_clock::now();
  Find("x");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(10));  // only detects a hang: the time-out is 30 s
  EXPECT_GT(form_->FindBar1->Found().rowCount(), 0);
  EXPECT_TRUE(Status().startsWith("Search cancelled: ")) << Status().toStdString();
  EXPECT_FALSE(gate_->Cancelled());
}

}  // namespace
}  // namespace qm::test
