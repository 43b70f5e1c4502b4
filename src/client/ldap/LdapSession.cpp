// Lending connections out, choosing the replica, asking for the password, and keeping the
// servers that fell silent during an operation.
#include "LdapSession.h"

#include <memory>
#include <utility>

#include "LdapConnect.h"
#include "LdapLogin.h"

namespace qm {

// --- LdapLease

LdapLease::LdapLease(LdapLease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      ld_(std::exchange(other.ld_, nullptr)),
      broken_(std::exchange(other.broken_, false)) {}

LdapLease& LdapLease::operator=(LdapLease&& other) noexcept {
  if (this != &other) {
    Return();
    pool_ = std::exchange(other.pool_, nullptr);
    ld_ = std::exchange(other.ld_, nullptr);
    broken_ = std::exchange(other.broken_, false);
  }
  return *this;
}

void LdapLease::NoteSilent() {
  if (pool_ != nullptr) pool_->NoteSilent();
}

void LdapLease::Return() {
  if (pool_ != nullptr && ld_ != nullptr) pool_->Return(ld_, broken_);
  pool_ = nullptr;
  ld_ = nullptr;
  broken_ = false;
}

// --- LdapPool

LdapPool::LdapPool(TreeConfig config, const ClientHooks& hooks,
                   std::shared_ptr<ServerSilence> silence)
    : config_(std::move(config)),
      hooks_(hooks),
      urls_(SourceUrls(config_)),
      silence_(silence ? std::move(silence) : std::make_shared<ServerSilence>()) {}

void LdapPool::NoteSilent() {
  if (!server_.empty()) {
    silence_->Note(server_, server_ + " did not answer within " +
                                std::to_string(config_.timeoutSeconds) + " s");
  }
}

// --- ServerSilence

ServerSilence::Operation ServerSilence::Begin() {
  if (open_++ == 0) last_.clear();
  return Operation(this);
}

void ServerSilence::End() {
  if (--open_ == 0) silent_.clear();
}

void ServerSilence::Note(const std::string& url, const std::string& why) {
  if (open_ > 0) silent_.emplace(url, why);
  last_ = why;
}

bool ServerSilence::Silent(const std::string& url) const {
  return silent_.count(url) != 0;
}

std::string ServerSilence::Why(const std::string& url) const {
  auto it = silent_.find(url);
  return it == silent_.end() ? std::string() : it->second + " (not asked again in this operation)";
}


LdapPool::~LdapPool() {
  for (LDAP* ld : idle_) ldap_unbind_ext_s(ld, nullptr, nullptr);
}

DirStatus LdapPool::Acquire(LdapLease& lease) {
  lease.Return();
  if (reclaim_) reclaim_();
  LDAP* ld = nullptr;
  if (!server_.empty() && silence_->Silent(server_)) {
    // Its idle connections go to the server that did not answer.
    return Fail(kErrTimeout, silence_->Why(server_));
  }
  if (!idle_.empty()) {
    ld = idle_.back();
    idle_.pop_back();
  } else if (DirStatus s = Open(ld); s != kOk) {
    return s;
  }
  ++leased_;
  silence_->Answered();
  lease.pool_ = this;
  lease.ld_ = ld;
  return kOk;
}

void LdapPool::Return(LDAP* ld, bool broken) {
  --leased_;
  if (broken) {
    ldap_unbind_ext_s(ld, nullptr, nullptr);
  } else {
    idle_.push_back(ld);
  }
  if (!Connected() && !given_) password_.Wipe();
}

DirStatus LdapPool::Fail(DirStatus status, const std::string& what) {
  lastError_ = what;
  return status;
}

DirStatus LdapPool::ObtainPassword(const std::string& problem, bool& remember) {
  remember = false;
  std::string key = KeyringKey(config_.name, config_.bindDn);
  Keyring* keyring = hooks_.keyring;
  PasswordRequest request{config_.name, config_.source, config_.bindDn, problem, false, {}};
  request.keyringUsable = keyring != nullptr && keyring->Available(request.keyringNote);
  if (keyring == nullptr) request.keyringNote = "no desktop keyring is set up for this program";
  if (config_.password == PasswordSource::kKeyring && problem.empty() && request.keyringUsable) {
    std::string why;
    switch (keyring->Read(key, password_, why)) {
      case Keyring::Found::kYes:
        if (!password_.Empty()) return kOk;
        // Not sent, as an empty one typed at the prompt is not.
        request.problem = "the desktop keyring holds an empty password for this login";
        break;
      case Keyring::Found::kNo:
        request.problem = "the desktop keyring holds no password for this login";
        break;
      case Keyring::Found::kUnavailable:
        request.keyringUsable = false;
        request.keyringNote = why;
        break;
    }
  }
  PasswordAnswer answer;
  while (true) {
    if (!hooks_.AskPassword(request, answer)) {
      // With no one to ask, the login lacks its password; a prompt declined is the user's call.
      if (!hooks_.askPassword) {
        return Fail(kErrAuthFailed, problem.empty() ? "no password was given for " + config_.bindDn
                                                    : problem);
      }
      return Fail(kErrLoginCancelled, problem.empty()
                                          ? "no password was given for " + config_.bindDn
                                          : "no other password was given after: " + problem);
    }
    if (!answer.password.Empty()) break;
    // A bind with an empty password is no login: servers take it as anonymous.
    request.problem = "an empty password is not sent: the server would take it as anonymous";
  }
  password_ = std::move(answer.password);
  // A tree that keeps its password in the keyring keeps the one that works there, whether or not
  // "Remember" was ticked again: else a stale one would be read, and refused, at every login.
  remember = (answer.remember || config_.password == PasswordSource::kKeyring) &&
             request.keyringUsable;
  return kOk;
}

DirStatus LdapPool::Open(LDAP*& out) {
  lastError_.clear();
  if (config_.login == LoginMethod::kSimple) {
    // Before anyone is asked for a password that could not be sent anywhere.
    bool protectedSomewhere = false;
    for (const std::string& url : urls_) {
      TreeConfig one = config_;
      one.source = url;
      protectedSomewhere = protectedSomewhere || ProtectsPasswords(one);
    }
    if (!protectedSomewhere) {
      return Fail(kErrCleartextPassword,
                  "refused to send the password of " + config_.bindDn + " over " + config_.source +
                      ", which is not encrypted: use ldaps://, starttls = yes or ldapi://, or, "
                      "for a lab server only, allow_cleartext_password = yes");
    }
  }
  if (config_.login != LoginMethod::kSimple || config_.password == PasswordSource::kFile) {
    return OpenOnce(out, Secret());
  }
  // A password the user gives is tried until the server takes it or the user gives up.
  std::string problem;
  if (given_ && password_.Empty()) {
    return Fail(kErrAuthFailed, "no password was given for " + config_.bindDn);
  }
  while (true) {
    bool remember = false;
    if (password_.Empty() && !given_) {
      if (DirStatus s = ObtainPassword(problem, remember); s != kOk) return s;
    }
    DirStatus s = OpenOnce(out, password_);
    if (s == kOk) {
      if (remember) {
        std::string why;
        if (!hooks_.keyring->Write(KeyringKey(config_.name, config_.bindDn), password_, why)) {
          // The login worked: this is a note for whoever shows the tree, not a failure.
          lastError_ = "the password was not remembered: " + why;
        }
      }
      return kOk;
    }
    if (given_ || s != kErrAuthFailed) return s;
    password_.Wipe();
    problem = lastError_;
  }
}

// The server connected to first; while it has connections open, new ones go there too, so that
// one walk does not read two replicas at different moments of their replication. One that is
// down or silent is passed over for the next in order.
DirStatus LdapPool::OpenOnce(LDAP*& out, const Secret& password) {
  if (!Connected()) server_.clear();
  std::vector<std::string> order;
  if (!server_.empty()) order.push_back(server_);
  for (const std::string& url : urls_) {
    if (url != server_) order.push_back(url);
  }
  std::string passed;  // replicas passed over, and why
  DirStatus status = kErrServerDown;
  for (const std::string& url : order) {
    status = OpenTo(url, password.Copy(), out);
    if (status == kOk) {
      server_ = url;
      return kOk;
    }
    // One that the password may not be sent to is passed over as well: another may take it.
    if (status != kErrServerDown && status != kErrTimeout && status != kErrCleartextPassword) {
      return status;
    }
    if (order.size() > 1) passed += (passed.empty() ? "" : "; ") + lastError_;
  }
  if (!passed.empty()) lastError_ = "no replica answered: " + passed;
  return status;
}

DirStatus LdapPool::OpenTo(const std::string& url, Secret password, LDAP*& out) {
  lastError_.clear();
  TreeConfig config = config_;
  config.source = url;
  if (config.login == LoginMethod::kSimple && !ProtectsPasswords(config)) {
    return Fail(kErrCleartextPassword,
                "refused to send the password of " + config.bindDn + " over " + url +
                    ", which is not encrypted: use ldaps://, starttls = yes or ldapi://, or, for "
                    "a lab server only, allow_cleartext_password = yes");
  }
  // A replica that has not answered within the time-out in this operation is not waited for
  // again: the operation ends within about one time-out however many parts it has left.
  if (silence_->Silent(url)) return Fail(kErrTimeout, silence_->Why(url));
  HandleOwner handle;
  std::string error;
  DirStatus s = OpenConnection(config, std::move(password), hooks_.waits, beside_, handle, error);
  if (s == kErrTimeout) silence_->Note(url, error);
  if (s != kOk) return Fail(s, error);
  out = handle.release();
  return kOk;
}

}  // namespace qm
