// The desktop keyring through QtKeychain: a round trip against a private keyring daemon (run by
// with_private_keyring.sh), and a session without any keyring service, where the password prompt
// says so and the login still works. Logins go to a private slapd.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusObjectPath>
#include <QLabel>
#include <QTimer>

#include "ConnectDialog.h"
#include "DesktopKeyring.h"
#include "LdapChecks.h"
#include "PasswordPrompt.h"
#include "Slapd.h"
#include "TestSupport.h"

namespace qm::test {
namespace {

// A tree whose password the keyring (or the prompt) gives.
TreeConfig KeyringTree(const Slapd& slapd) {
  ClientConfig config;
  std::string error;
  EXPECT_EQ(ParseClientConfig("[tree CORP]\nsource = " + slapd.SecureUrl() + "\nca_file = " +
                                  slapd.CaFile() + "\nbind_dn = " + slapd.ReaderDn() +
                                  "\npassword = keyring\n",
                              "client.ini", "/", config, error),
            kOk)
      << error;
  return config.trees.at(0);
}

struct Asked {
  int times = 0;
  PasswordRequest last;
};

// Hooks with `keyring` whose prompt answers every time with `password`, asking to remember it.
ClientHooks AnswerPrompts(Asked& asked, std::string password, qm::Keyring& keyring) {
  ClientHooks hooks;
  hooks.keyring = &keyring;
  hooks.askPassword = [&asked, password](const PasswordRequest& request, PasswordAnswer& answer) {
    ++asked.times;
    asked.last = request;
    answer.password = Secret(password);
    answer.remember = true;
    return true;
  };
  return hooks;
}

class KeyringTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    slapd_ = new Slapd({.suffix = "o=Test", .ldif = "dn: o=Test\nobjectClass: organization\n",
                        .tls = true, .reader = true});
  }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }
  static Slapd* slapd_;
  DesktopKeyring keyring_;
};
Slapd* KeyringTest::slapd_ = nullptr;

using Keyring = KeyringTest;
using NoKeyring = KeyringTest;

TEST_F(Keyring, APasswordGoesInComesBackAndGoes) {
  std::string why;
  ASSERT_TRUE(keyring_.Available(why)) << why;
  const std::string key = KeyringKey("CORP", "cn=reader,o=Test");
  Secret out;
  EXPECT_EQ(keyring_.Read(key, out, why), qm::Keyring::Found::kNo) << why;
  ASSERT_TRUE(keyring_.Write(key, Secret("p\xC3\xA4ss word"), why)) << why;
  ASSERT_EQ(keyring_.Read(key, out, why), qm::Keyring::Found::kYes) << why;
  EXPECT_EQ(out.Text(), "p\xC3\xA4ss word");
  EXPECT_EQ(keyring_.Read(KeyringKey("CORP", "cn=other,o=Test"), out, why),
            qm::Keyring::Found::kNo)
      << "the key names the login too";
  ASSERT_TRUE(keyring_.Remove(key, why)) << why;
  EXPECT_EQ(keyring_.Read(key, out, why), qm::Keyring::Found::kNo);
}

TEST_F(Keyring, ALoginRemembersThePasswordThenTakesItWithoutAsking) {
  TreeConfig tree = KeyringTree(*slapd_);
  std::string why;
  keyring_.Remove(KeyringKey(tree.name, tree.bindDn), why);
  Asked asked;
  ClientHooks hooks = AnswerPrompts(asked, Slapd::kPassword, keyring_);
  ConnectionCheck first = CheckLdapConnection(tree, Secret(), hooks);
  ASSERT_EQ(first.status, kOk) << first.message;
  EXPECT_EQ(asked.times, 1) << "nothing in the keyring yet: the prompt asks";
  EXPECT_TRUE(asked.last.keyringUsable);
  EXPECT_EQ(asked.last.problem, "the desktop keyring holds no password for this login");

  ConnectionCheck second = CheckLdapConnection(tree, Secret(), hooks);
  ASSERT_EQ(second.status, kOk) << second.message;
  EXPECT_EQ(second.whoAmI, "cn=reader.o=Test");
  EXPECT_EQ(asked.times, 1) << "the remembered password logs in";

  // A password the server no longer takes is asked for again, with the server's answer.
  ASSERT_TRUE(keyring_.Write(KeyringKey(tree.name, tree.bindDn), Secret("outdated"), why));
  ConnectionCheck third = CheckLdapConnection(tree, Secret(), hooks);
  ASSERT_EQ(third.status, kOk) << third.message;
  EXPECT_EQ(asked.times, 2);
  EXPECT_NE(asked.last.problem.find("Invalid credentials"), std::string::npos)
      << asked.last.problem;
  Secret stored;
  ASSERT_EQ(keyring_.Read(KeyringKey(tree.name, tree.bindDn), stored, why),
            qm::Keyring::Found::kYes);
  EXPECT_EQ(stored.Text(), Slapd::kPassword);
  keyring_.Remove(KeyringKey(tree.name, tree.bindDn), why);
}

// The labels the Secret Service shows for the items filed under `service`, asked with plain
// method calls (an interface object would introspect, and keep what it learnt).
QStringList LabelsOf(const std::string& service) {
  const QString kSecrets = QStringLiteral("org.freedesktop.secrets");
  QDBusConnection bus = QDBusConnection::sessionBus();
  QDBusMessage search = QDBusMessage::createMethodCall(
      kSecrets, QStringLiteral("/org/freedesktop/secrets"),
      QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
  QDBusArgument attributes;
  attributes.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QString>());
  attributes.beginMapEntry();
  attributes << QStringLiteral("server") << QString::fromStdString(service);
  attributes.endMapEntry();
  attributes.endMap();
  search << QVariant::fromValue(attributes);
  QDBusMessage found = bus.call(search);
  if (found.type() != QDBusMessage::ReplyMessage) return {found.errorMessage()};
  QStringList labels;
  for (int part = 0; part < 2; ++part) {  // unlocked, then locked items
    QList<QDBusObjectPath> items;
    found.arguments().at(part).value<QDBusArgument>() >> items;
    for (const QDBusObjectPath& item : items) {
      QDBusMessage get = QDBusMessage::createMethodCall(
          kSecrets, item.path(), QStringLiteral("org.freedesktop.DBus.Properties"),
          QStringLiteral("Get"));
      get << QStringLiteral("org.freedesktop.Secret.Item") << QStringLiteral("Label");
      QDBusMessage label = bus.call(get);
      labels << (label.type() == QDBusMessage::ReplyMessage
                     ? label.arguments().at(0).value<QDBusVariant>().variant().toString()
                     : label.errorMessage());
    }
  }
  return labels;
}

TEST_F(Keyring, EachPasswordIsLabelledWithItsTreeAndLogin) {
  std::string why;
  ASSERT_TRUE(keyring_.Available(why)) << why;
  const std::string key = KeyringKey("CORP", "cn=reader,o=Test");
  ASSERT_TRUE(keyring_.Write(key, Secret("secret"), why)) << why;
  EXPECT_EQ(LabelsOf(DesktopKeyring::ServiceFor(key)),
            QStringList{"Quillmere: tree CORP login cn=reader,o=Test"});
  ASSERT_TRUE(keyring_.Remove(key, why)) << why;
  EXPECT_EQ(LabelsOf(DesktopKeyring::ServiceFor(key)), QStringList{});
}

// A tree that keeps its password in the keyring keeps there the one that logged in, even when
// "Remember" was not ticked again at the prompt: the stale one would be refused at every login.
TEST_F(Keyring, AStalePasswordIsReplacedByTheOneTypedThatWorks) {
  TreeConfig tree = KeyringTree(*slapd_);
  std::string why;
  const std::string key = KeyringKey(tree.name, tree.bindDn);
  ASSERT_TRUE(keyring_.Write(key, Secret("outdated"), why)) << why;
  Asked asked;
  ClientHooks hooks;
  hooks.keyring = &keyring_;
  hooks.askPassword = [&asked](const PasswordRequest& request, PasswordAnswer& answer) {
    ++asked.times;
    asked.last = request;
    answer.password = Secret(Slapd::kPassword);
    answer.remember = false;
    return true;
  };
  ConnectionCheck check = CheckLdapConnection(tree, Secret(), hooks);
  ASSERT_EQ(check.status, kOk) << check.message;
  EXPECT_EQ(asked.times, 1);
  Secret stored;
  ASSERT_EQ(keyring_.Read(key, stored, why), qm::Keyring::Found::kYes);
  EXPECT_EQ(stored.Text(), Slapd::kPassword);
  keyring_.Remove(key, why);
}

TEST_F(NoKeyring, ThePromptSaysSoAndTheLoginWorksWithoutRemembering) {
  std::string why;
  EXPECT_FALSE(keyring_.Available(why));
  EXPECT_FALSE(why.empty());
  Secret out;
  EXPECT_EQ(keyring_.Read("any", out, why), qm::Keyring::Found::kUnavailable);

  // The prompt as the user sees it: the keyring's absence told, "Remember" not offered.
  PasswordRequest request{"CORP", slapd_->SecureUrl(), slapd_->ReaderDn(), {}, false, why};
  PasswordPrompt prompt(request);
  EXPECT_FALSE(prompt.Remember->isEnabled());
  EXPECT_FALSE(prompt.Keyring->isHidden());
  EXPECT_TRUE(prompt.Keyring->text().contains(QString::fromStdString(why)));

  // The connection dialog does not offer it either.
  ClientHooks lent;
  lent.keyring = &keyring_;
  ConnectDialog dialog("/nowhere/client.ini", nullptr, {}, lent);
  EXPECT_FALSE(dialog.Remember->isEnabled());
  EXPECT_EQ(dialog.Remember->toolTip().toStdString(), why);

  TreeConfig tree = KeyringTree(*slapd_);
  Asked asked;
  ClientHooks hooks = AnswerPrompts(asked, Slapd::kPassword, keyring_);
  ConnectionCheck check = CheckLdapConnection(tree, Secret(), hooks);
  ASSERT_EQ(check.status, kOk) << check.message;
  EXPECT_EQ(asked.times, 1);
  EXPECT_FALSE(asked.last.keyringUsable);
  EXPECT_EQ(asked.last.keyringNote, why);
}

}  // namespace
}  // namespace qm::test
