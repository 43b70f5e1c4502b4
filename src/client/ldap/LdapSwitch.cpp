// The tree switch's questions asked together, and their answers kept for the switch alone.
#include "LdapSwitch.h"

#include <utility>

#include "LdapDn.h"
#include "LdapEntries.h"
#include "LdapListing.h"
#include "LdapOwners.h"

namespace qm {

SwitchAnswers::~SwitchAnswers() {
  LDAP* ld = lease_.get();
  if (ld == nullptr) return;
  // Streams of their own decide what becomes of the connection: a request read to its end leaves
  // it clean, anything else abandons what is on its way and drops it.
  if (contextMsgid_ >= 0) {
    SearchStream unread(ld, &lease_, EntryRequest(dn_), timeout_, contextMsgid_);
  }
  if (listingMsgid_ >= 0) {
    SearchStream listing(ld, &lease_, ListingRequest(dn_), timeout_, listingMsgid_);
    // After an answer that did not come, another wait would only sit out the time-out again.
    if (!failed_) listing.Finish();
  }
}

void SwitchAnswers::AskWhoAmI() {
  int msgid = -1;
  if (ldap_whoami(lease_.get(), nullptr, nullptr, &msgid) == LDAP_SUCCESS) {
    whoami_ = PendingAnswer(&lease_, msgid);
  }
}

void SwitchAnswers::AskForContext(std::string_view dotted, bool listing) {
  std::string_view absolute = !dotted.empty() && dotted.front() == '.' ? dotted.substr(1) : dotted;
  if (ParseDottedName(absolute, path_) != kOk || path_.empty() ||
      PathToLdapDn(path_, dn_) != kOk) {
    return;
  }
  context_ = NormalDn(dn_);
  LDAP* ld = lease_.get();
  if (SendSearch(ld, EntryRequest(dn_), timeout_.each, contextMsgid_) != LDAP_SUCCESS) return;
  if (listing) SendSearch(ld, ListingRequest(dn_), timeout_.each, listingMsgid_);
}

DirStatus SwitchAnswers::Collect(LoginMethod login) {
  failed_ = true;  // until both have come
  LDAP* ld = lease_.get();
  if (whoami_.Sent()) {
    whoamiRc_ = AwaitWhoAmI(whoami_, ld, timeout_, login, whoamiId_);
    if (whoamiRc_ == LDAP_USER_CANCELLED) return kErrCancelled;
    if (Broken(whoamiRc_)) return MapLdapError(whoamiRc_);
    whoamiArrived_ = true;
  }
  if (contextMsgid_ >= 0) {
    SearchStream search(ld, &lease_, EntryRequest(dn_), timeout_,
                        std::exchange(contextMsgid_, -1));
    EntryRecord entry;
    int rc = LDAP_SUCCESS;
    contextStatus_ = ReadEntryFrom(ld, search, entry, rc);
    if (rc == LDAP_USER_CANCELLED) return kErrCancelled;
    if (Broken(rc)) return MapLdapError(rc);
    contextArrived_ = true;
  }
  failed_ = false;
  return kOk;
}

bool SwitchAnswers::TakeWhoAmI(int& rc, std::string& id) {
  if (!whoamiArrived_) return false;
  whoamiArrived_ = false;
  rc = whoamiRc_;
  id = whoamiId_;
  return true;
}

bool SwitchAnswers::ContextStatus(const std::string& normal, DirStatus& status) const {
  if (!contextArrived_ || context_.empty() || context_ != normal) return false;
  status = contextStatus_;
  return true;
}

bool SwitchAnswers::TakeListing(const std::string& normal, LdapLease& lease, int& sent) {
  if (listingMsgid_ < 0 || context_.empty() || context_ != normal) return false;
  lease = std::move(lease_);
  sent = std::exchange(listingMsgid_, -1);
  return true;
}

int AwaitWhoAmI(PendingAnswer& answer, LDAP* ld, WaitLimit timeout, LoginMethod login,
                std::string& id) {
  MessageOwner result;
  BervalOwner authzid;
  int rc = answer.Await(timeout, result);
  if (rc != LDAP_SUCCESS) return rc;
  // The operation's own result first: parsing its answer succeeds for a refusal too.
  int code = LDAP_SUCCESS;
  rc = ldap_parse_result(ld, result.get(), &code, nullptr, nullptr, nullptr, nullptr, 0);
  if (rc == LDAP_SUCCESS) rc = code;
  if (rc == LDAP_SUCCESS) rc = ldap_parse_whoami(ld, result.get(), authzid.out());
  id = authzid ? std::string(authzid.get()->bv_val, authzid.get()->bv_len) : "";
  if (rc != LDAP_SUCCESS && !Broken(rc) && login == LoginMethod::kSaslGssapi) {
    LdapStringOwner name;
    if (ldap_get_option(ld, LDAP_OPT_X_SASL_USERNAME, name.out()) == LDAP_OPT_SUCCESS && name) {
      id = "u:" + std::string(name.get());
      rc = LDAP_SUCCESS;
    }
  }
  return rc;
}

}  // namespace qm
