// Reading a listing's entries: containers told apart, nested naming contexts added, what the walk
// learns recorded.
#include "LdapListing.h"

#include <algorithm>

namespace qm {

DirStatus LdapCursor::Next(EntryRecord& entry, bool& end) {
  LDAP* ld = ld_;
  while (true) {
    if (next_ == nullptr) {
      if (SourceDone()) {
        if (!extraRead_) {
          extraRead_ = true;
          extra_ = nested_.ReadUnseen(ld, timeout_);
          std::reverse(extra_.begin(), extra_.end());
        }
        if (!extra_.empty()) {
          entry = std::move(extra_.back());
          extra_.pop_back();
          ++seen_;
          end = false;
          return kOk;
        }
        // Some servers (389 Directory Server) answer a paged search below an entry that does
        // not exist with no entries rather than an error: an empty listing checks its entry.
        if (seen_ == 0 && !baseChecked_) {
          baseChecked_ = true;
          EntryRecord base;
          int rc = LDAP_SUCCESS;
          if (DirStatus s = ReadEntryOn(ld, dnRaw_, timeout_, base, rc); s != kOk) return s;
        }
        if (scope_) scope_->counts[dn_] = seen_;
        end = true;
        return kOk;
      }
      LDAPMessage* page = whole_.msg;
      wholeTaken_ = true;
      if (search_) {
        if (int rc = search_->Next(page); rc != LDAP_SUCCESS) return MapLdapError(rc);
      }
      next_ = ldap_first_entry(ld, page);
      continue;
    }
    LDAPMessage* current = next_;
    next_ = ldap_next_entry(ld, current);
    ++seen_;
    nested_.See(ld, current);
    bool told = true;
    if (DirStatus s = EntryFrom(ld, current, entry, &told); s != kOk) return s;
    if (!told && !(entry.flags & kEntryFlagContainer)) {
      // The server does not say whether the entry holds entries: ask once per class.
      std::string objectClass = FoldCase(entry.objectClass);
      bool known =
          askedClasses_.count(objectClass) != 0 || (finderLooksAtAll_ && !askedClasses_.empty());
      if (!known) {
        if (DirStatus s = findHolders_({objectClass}, holders_); s != kOk) return s;
        askedClasses_.insert(objectClass);
      }
      std::string rdn;
      if (!holders_.empty() && PathToLdapDn({entry.name}, rdn) == kOk &&
          holders_.count(NormalDn(rdn) + "," + dn_) != 0) {
        entry.flags |= kEntryFlagContainer;
      }
    }
    if (scope_ && (entry.flags & kEntryFlagContainer)) {
      RdnPath child{entry.name};
      std::string rdn;
      if (PathToLdapDn(child, rdn) == kOk) {
        std::string normal = NormalDn(rdn) + "," + dn_;
        scope_->known[normal] = entry;
        if (scope_->ahead) scope_->ahead->Predict(dn_, seen_ - 1, normal, rdn + "," + dnRaw_);
      }
    }
    if (containersOnly_ && !(entry.flags & kEntryFlagContainer)) continue;
    end = false;
    return kOk;
  }
}

}  // namespace qm
