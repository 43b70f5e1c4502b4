// What a tree switch asks its server at once after the login, beside the root DSE: who-am-I, the
// entry of the container the switch shows and the first page of its listing, so that over a slow
// link the switch costs one round trip more than the login, not one per question. The answers
// belong to the switch: each serves its own question, and what nobody took is finished by them
// when they go (a listing read to the end of its page, so that its connection serves on), so no
// caller has anything to end before it may go on.
#pragma once

#include <ldap.h>
#include <sys/time.h>

#include <string>
#include <string_view>

#include "ClientConfig.h"
#include "ClientStatus.h"
#include "DirNames.h"
#include "LdapSearch.h"
#include "LdapSession.h"
#include "LdapWait.h"

namespace qm {

class SwitchAnswers {
 public:
  explicit SwitchAnswers(WaitLimit timeout) : timeout_(timeout) {}
  // Finishes what nobody took; the connection then goes back to its pool, or is closed when
  // something on it could not be finished cleanly.
  ~SwitchAnswers();
  SwitchAnswers(const SwitchAnswers&) = delete;
  SwitchAnswers& operator=(const SwitchAnswers&) = delete;

  // The connection the questions go on; acquire it first.
  LdapLease& Lease() { return lease_; }
  void AskWhoAmI();
  // Sends the reading of the container `dotted` (as the tree's settings name it) and, with
  // `listing`, the first page of its listing.
  void AskForContext(std::string_view dotted, bool listing);
  const RdnPath& ContextPath() const { return path_; }
  // The container lies outside the naming contexts: its answers are not the server's to give.
  void ForgetContext() { context_.clear(); }
  // Waits for who-am-I and the container's entry (its listing is read when it is listed). Fails
  // when one did not come: a stop, a silent or a broken connection.
  DirStatus Collect(LoginMethod login);

  // Who-am-I's answer, once: its result code and the identity (see AwaitWhoAmI).
  bool TakeWhoAmI(int& rc, std::string& id);
  // The container's status, when `normal` (a normal DN) is the switch's container.
  bool ContextStatus(const std::string& normal, DirStatus& status) const;
  // The listing of the switch's container `normal`, once: its connection, and its request on it.
  bool TakeListing(const std::string& normal, LdapLease& lease, int& sent);

 private:
  WaitLimit timeout_;
  LdapLease lease_;  // first: what is on its way ends on it before it goes back
  PendingAnswer whoami_;
  bool whoamiArrived_ = false;
  int whoamiRc_ = LDAP_SUCCESS;
  std::string whoamiId_;
  RdnPath path_;         // of the container
  std::string context_;  // its normal DN; empty: its answers serve nothing
  std::string dn_;
  int contextMsgid_ = -1;
  bool contextArrived_ = false;
  DirStatus contextStatus_ = kOk;
  int listingMsgid_ = -1;
  bool failed_ = false;  // an answer did not come
};

// The answer to who-am-I: its result code, and in `id` the authorization identity, or for a
// Kerberos login that the server does not answer, the ticket's principal ("u:user@REALM") as the
// SASL layer names it.
int AwaitWhoAmI(PendingAnswer& answer, LDAP* ld, WaitLimit timeout, LoginMethod login,
                std::string& id);

}  // namespace qm
