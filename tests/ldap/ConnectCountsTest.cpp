// The connection dialog's Counts part as real widgets over a private slapd: the tree's counts
// come from its file, rows are added from the presets and removed, the test counts the selected
// filter on the server (as ldapsearch finds it) or says why not, and saving writes count.NAME
// keys, dropping those removed, beside the lines it was not given.
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>

#include "ClientConfig.h"
#include "ConnectDialog.h"
#include "CountPresets.h"
#include "CountsEditor.h"
#include "Slapd.h"
#include "TestSupport.h"
#include "gtest/gtest.h"

namespace qm::test {
namespace {

const char* kPeople =
    "dn: o=Test\nobjectClass: organization\no: Test\n\n"
    "dn: ou=Sales,o=Test\nobjectClass: organizationalUnit\nou: Sales\n\n"
    "dn: cn=ann,ou=Sales,o=Test\nobjectClass: inetOrgPerson\ncn: ann\nsn: a\n\n"
    "dn: cn=bob,ou=Sales,o=Test\nobjectClass: inetOrgPerson\ncn: bob\nsn: b\n\n"
    "dn: cn=staff,o=Test\nobjectClass: groupOfNames\ncn: staff\nmember: cn=ann,ou=Sales,o=Test\n\n";

int RowOf(QTableWidget* table, const QString& name) {
  for (int r = 0; r < table->rowCount(); ++r) {
    if (table->item(r, CountsEditor::kName)->text() == name) return r;
  }
  return -1;
}

TEST(ConnectCounts, TheDialogEditsTestsAndSavesTheTreesNamedCounts) {
  Slapd slapd({.suffix = "o=Test", .ldif = kPeople});
  TempDir dir;
  std::string config = dir.Write(
      "client.ini", "# kept\n[tree CORP]\nsource = " + slapd.Url() +
                        "\ncount.people = (objectClass=inetOrgPerson)\ncount.old = (cn=old)\n"
                        "[connection]\ntree = CORP\nprimary = yes\n");
  ClientConfig parsed;
  std::string error;
  ASSERT_EQ(ParseClientConfig(ReadFileText(config), config, dir.Path(), parsed, error), kOk)
      << error;
  ConnectDialog d(config, &parsed.trees[0], {}, NoHooks());
  d.LoginBox->setCurrentIndex(ConnectDialog::kAnonymousLogin);
  QTableWidget* table = d.Counts->Table;
  ASSERT_EQ(table->rowCount(), 2);
  EXPECT_EQ(table->item(0, CountsEditor::kFilter)->text(), "(objectClass=inetOrgPerson)");
  EXPECT_FALSE(d.Counts->accessibleName().isEmpty());

  // Removed, then the OpenLDAP presets added: the ones not there yet.
  table->setCurrentCell(RowOf(table, "old"), CountsEditor::kName);
  d.Counts->Remove->click();
  d.Counts->Kind->setCurrentIndex(d.Counts->Kind->findText("OpenLDAP"));
  d.Counts->AddPresets->click();
  EXPECT_EQ(table->rowCount(), static_cast<int>(PresetCounts(ServerKind::kOpenLdap).size()));
  EXPECT_EQ(RowOf(table, "old"), -1);

  // The test counts the selected row below the server's naming context, as ldapsearch does.
  table->setCurrentCell(RowOf(table, "groups"), CountsEditor::kName);
  d.Counts->Test->click();
  std::string found = RunLdapTool("ldapsearch", slapd.Url(), slapd.AdminDn(), slapd.PasswordFile(),
                                  "-LLL -b o=Test '(|(objectClass=groupOfNames)"
                                  "(objectClass=groupOfUniqueNames))' 1.1",
                                  "", "ldapsearch");
  EXPECT_NE(found.find("dn: cn=staff,o=Test"), std::string::npos) << found;
  EXPECT_EQ(d.Counts->Result->text(), "groups: 1 objects below o=Test")
      << d.Counts->Result->text().toStdString();
  // A filter that is none is not sent, and says why; never a 0.
  table->item(RowOf(table, "groups"), CountsEditor::kFilter)->setText("(cn=a");
  d.Counts->Test->click();
  EXPECT_TRUE(d.Counts->Result->text().contains("not a valid LDAP filter"))
      << d.Counts->Result->text().toStdString();
  table->item(RowOf(table, "groups"), CountsEditor::kFilter)->setText("(objectClass=groupOfNames)");

  ASSERT_TRUE(d.Save());
  std::string text = ReadFileText(config);
  EXPECT_EQ(text.rfind("# kept\n", 0), 0u) << text;
  EXPECT_EQ(text.find("count.old"), std::string::npos) << text;
  ClientConfig saved;
  ASSERT_EQ(ParseClientConfig(text, config, dir.Path(), saved, error), kOk) << error;
  std::map<std::string, std::string> counts;
  for (const NamedCount& c : saved.trees[0].namedCounts) counts[c.name] = c.filter;
  EXPECT_EQ(counts.size(), PresetCounts(ServerKind::kOpenLdap).size());
  EXPECT_EQ(counts["people"], "(objectClass=inetOrgPerson)");
  EXPECT_EQ(counts["groups"], "(objectClass=groupOfNames)");
  EXPECT_EQ(counts["pwd-locked"], "(pwdAccountLockedTime=*)");
}

}  // namespace
}  // namespace qm::test
