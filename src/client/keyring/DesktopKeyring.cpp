// QtKeychain's jobs run one at a time, each waited for in a local event loop.
#include "DesktopKeyring.h"

#include <qt6keychain/keychain.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QEventLoop>

namespace qm {

namespace {

constexpr const char* kSecretService = "org.freedesktop.secrets";

// Runs the job to its end; its error, if any.
QKeychain::Error Run(QKeychain::Job& job, std::string& why) {
  job.setAutoDelete(false);
  // Never a file of its own in the clear when no keyring answers.
  job.setInsecureFallback(false);
  QEventLoop loop;
  QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
  job.start();
  loop.exec();
  if (job.error() != QKeychain::NoError) why = job.errorString().toStdString();
  return job.error();
}

// The password under `key` in `service`: NoError, EntryNotFound or another error.
QKeychain::Error ReadFrom(const QString& service, const std::string& key, Secret& out,
                          std::string& why) {
  QKeychain::ReadPasswordJob job(service);
  job.setKey(QString::fromStdString(key));
  QKeychain::Error error = Run(job, why);
  if (error == QKeychain::NoError) {
    QByteArray bytes = job.binaryData();
    out = Secret(bytes.toStdString());
    bytes.fill('\0');
  }
  return error;
}

QKeychain::Error RemoveFrom(const QString& service, const std::string& key, std::string& why) {
  QKeychain::DeletePasswordJob job(service);
  job.setKey(QString::fromStdString(key));
  return Run(job, why);
}

QString Legacy() {
  return QString::fromLatin1(DesktopKeyring::kService);
}

}  // namespace

std::string DesktopKeyring::ServiceFor(const std::string& key) {
  return std::string(kService) + ": " + key;
}

bool DesktopKeyring::Available(std::string& why) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    why = "no desktop session bus is running, so there is no keyring";
    return false;
  }
  QDBusConnectionInterface* names = bus.interface();
  if (names == nullptr) {
    why = "the desktop session bus cannot be asked for a keyring";
    return false;
  }
  if (names->isServiceRegistered(QString::fromLatin1(kSecretService)).value()) return true;
  QDBusReply<QStringList> activatable = names->activatableServiceNames();
  if (activatable.isValid() && activatable.value().contains(QString::fromLatin1(kSecretService))) {
    return true;
  }
  why = "no desktop keyring service (Secret Service) runs in this session";
  return false;
}

Keyring::Found DesktopKeyring::Read(const std::string& key, Secret& out, std::string& why) {
  if (!Available(why)) return Found::kUnavailable;
  QKeychain::Error error = ReadFrom(QString::fromStdString(ServiceFor(key)), key, out, why);
  // One kept before items had labels of their own.
  if (error == QKeychain::EntryNotFound) error = ReadFrom(Legacy(), key, out, why);
  switch (error) {
    case QKeychain::NoError:
      return Found::kYes;
    case QKeychain::EntryNotFound:
      return Found::kNo;
    default:
      return Found::kUnavailable;
  }
}

bool DesktopKeyring::Write(const std::string& key, const Secret& password, std::string& why) {
  if (!Available(why)) return false;
  QKeychain::WritePasswordJob job(QString::fromStdString(ServiceFor(key)));
  job.setKey(QString::fromStdString(key));
  QByteArray bytes(password.Text().data(), static_cast<qsizetype>(password.Text().size()));
  job.setBinaryData(bytes);
  bytes.fill('\0');
  if (Run(job, why) != QKeychain::NoError) return false;
  // The one under the old, shared label would be read no more, but would stay in the keyring.
  std::string ignored;
  RemoveFrom(Legacy(), key, ignored);
  return true;
}

bool DesktopKeyring::Remove(const std::string& key, std::string& why) {
  if (!Available(why)) return false;
  QKeychain::Error error = RemoveFrom(QString::fromStdString(ServiceFor(key)), key, why);
  if (error != QKeychain::NoError && error != QKeychain::EntryNotFound) return false;
  error = RemoveFrom(Legacy(), key, why);
  return error == QKeychain::NoError || error == QKeychain::EntryNotFound;
}

}  // namespace qm
