// Connections to one LDAP tree's server: the pool has each one opened and logged in (LdapLogin),
// on threads it owns, and lends it out to one operation at a time, since a paged search holds its
// connection until its last page. The only owner of `LDAP*` handles in the backend. A server that
// did not answer within the time-out is not waited for again in the same operation.
#pragma once

#include <ldap.h>
#include <sys/time.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ClientConfig.h"
#include "ClientStatus.h"
#include "ClientHooks.h"
#include "Credentials.h"
#include "LdapErrors.h"
#include "LdapWait.h"
#include "WaitHook.h"

namespace qm {

class LdapPool;

// The servers (URLs) that did not answer within the time-out during the operation under way, shared
// by the pools of one tree. An operation that makes many requests (a report's tally, a walk) holds
// an Operation while it runs; while one is held, a request to a silent server fails at once instead
// of waiting for the time-out again. The last operation's end forgets them, so the next one asks
// again.
class ServerSilence {
 public:
  class Operation {
   public:
    Operation() = default;
    explicit Operation(ServerSilence* owner) : owner_(owner) {}
    Operation(Operation&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Operation& operator=(Operation&& other) noexcept {
      std::swap(owner_, other.owner_);
      return *this;
    }
    ~Operation() {
      if (owner_ != nullptr) owner_->End();
    }

   private:
    ServerSilence* owner_ = nullptr;
  };
  Operation Begin();
  // `url` did not answer; `why` says so for the user, naming it.
  void Note(const std::string& url, const std::string& why);
  bool Silent(const std::string& url) const;
  std::string Why(const std::string& url) const;
  // What the last server to fall silent, in this operation or the last one, was told as; empty
  // again once a connection is lent outside an operation.
  const std::string& Last() const { return last_; }
  void Answered() {
    if (open_ == 0) last_.clear();
  }

 private:
  void End();
  int open_ = 0;
  std::map<std::string, std::string> silent_;
  std::string last_;
};

// A connection lent by the pool. Destroying the lease gives the connection back, or closes it
// when it was dropped: a failure or an abandoned page left its state on the server unknown.
class LdapLease {
 public:
  LdapLease() = default;
  LdapLease(LdapLease&& other) noexcept;
  LdapLease& operator=(LdapLease&& other) noexcept;
  LdapLease(const LdapLease&) = delete;
  LdapLease& operator=(const LdapLease&) = delete;
  ~LdapLease() { Return(); }

  LDAP* get() const { return ld_; }
  // Only the search loop (LdapSearch) drops a connection: it alone knows what is still on its way.
  void Drop() { broken_ = true; }
  // Whether the connection was dropped: it is closed when the lease goes, and serves nothing more.
  bool Dropped() const { return broken_; }
  // Its server did not answer within the time-out.
  void NoteSilent();

 private:
  friend class LdapPool;
  void Return();
  LdapPool* pool_ = nullptr;
  LDAP* ld_ = nullptr;
  bool broken_ = false;
};

class LdapPool {
 public:
  // `config.source` may list replicas: a connection goes to the one the pool is connected to, or
  // to the first in order that answers within the time-out. `silence` is shared by the pools of
  // one tree (none given: the pool's own).
  // `hooks` (the program's, through the tree's session) must outlive the pool.
  LdapPool(TreeConfig config, const ClientHooks& hooks,
           std::shared_ptr<ServerSilence> silence = nullptr);
  ~LdapPool();
  LdapPool(const LdapPool&) = delete;
  LdapPool& operator=(const LdapPool&) = delete;

  // Whether a connection is open (idle or lent out).
  bool Connected() const { return !idle_.empty() || leased_ > 0; }
  // An idle connection, or a new one opened, secured and bound. A failure says why (login refused,
  // server down, TLS ...); LastError has the details a user needs, never a password.
  DirStatus Acquire(LdapLease& lease);
  // What the last failure to open a connection said, for the user: the cause and libldap's
  // reason. Never holds a password.
  const std::string& LastError() const { return lastError_; }
  // The password for the logins of this pool, instead of the keyring or the prompt: a wrong one
  // fails the login and is not asked for again (the connection dialog's test).
  void GivePassword(Secret password) {
    password_ = std::move(password);
    given_ = true;
  }
  // A password for the next login (while none is open), asked for again when it is wrong.
  void OfferPassword(Secret password) {
    if (!Connected() && !given_) password_ = std::move(password);
  }
  // The URL of the server the pool's connections go to; empty before the first one is open.
  const std::string& Server() const { return server_; }
  // The tree's time-out, for connecting and for each operation.
  WaitLimit Timeout() const { return {{config_.timeoutSeconds, 0}, &hooks_.waits}; }
  const ClientHooks& Hooks() const { return hooks_; }
  const std::shared_ptr<ServerSilence>& Silence() const { return silence_; }
  // Called at the start of every Acquire: whoever holds a connection for answers that no later
  // question may use (a tree switch's) gives it back, finished, so it can be lent again.
  void BeforeLending(std::function<void()> reclaim) { reclaim_ = std::move(reclaim); }
  // The server connected to did not answer within the time-out.
  void NoteSilent();

 private:
  friend class LdapLease;
  void Return(LDAP* ld, bool broken);
  // A connection to the first replica that answers, logged in with the password the tree's
  // login needs (asked for until the server takes it, where the user gives it).
  DirStatus Open(LDAP*& out);
  DirStatus Fail(DirStatus status, const std::string& what);
  // The password of a simple bind that has no password file: the keyring's, else the user's.
  // `problem` is the server's answer to the last try, when there was one. Fails when the user
  // declined.
  DirStatus ObtainPassword(const std::string& problem, bool& remember);
  // One try of each replica in turn with `password` (empty for a login that needs none).
  DirStatus OpenOnce(LDAP*& out, const Secret& password);
  DirStatus OpenTo(const std::string& url, Secret password, LDAP*& out);

  const TreeConfig config_;
  const ClientHooks& hooks_;
  // Asked for or read from the keyring: kept while the pool has connections that may have to log
  // in again, wiped when the last one closes or a login with it fails.
  Secret password_;
  bool given_ = false;
  const std::vector<std::string> urls_;  // replicas, in the order they are tried
  std::string server_;                   // the one connected to
  std::vector<LDAP*> idle_;  // connections no paged search is running on
  int leased_ = 0;
  std::string lastError_;
  std::shared_ptr<ServerSilence> silence_;
  std::function<void()> reclaim_;
  // Last: its destructor joins the logins still running, before anything above goes.
  BesideWork beside_;
};

}  // namespace qm
