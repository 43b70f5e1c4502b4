// The filter of a search by name and the reading of its matches.
#include "LdapFind.h"

#include <lber.h>

#include "DirNames.h"
#include "EntryClasses.h"
#include "LdapDn.h"
#include "LdapEntries.h"
#include "LdapOwners.h"
#include "LdapSession.h"

namespace qm {

// Builds the substring filter for a search by name and passes the matches on as they arrive.
// FindFilter makes the filter, FindRequest puts it into a subtree request, and ReadMatches runs
// that request, turning each DN into the tree's naming before comparing or reporting it. Matches
// are decoded in full while the counter wants them and merely counted afterwards.
const char* const kRdnFindAttributes[] = {"dc", "l", "st", "c", nullptr};

namespace {

const char* const kFoundAttrs[] = {"structuralObjectClass", "objectClass", "hasSubordinates",
                                   nullptr};

}  // namespace

std::string FindFilter(std::string_view text) {
  if (text.empty()) return {};
  struct berval in {};
  // The cast only satisfies berval's type; the text is read, not changed, and its length is
  // passed, so it needs no closing NUL.
  in.bv_val = const_cast<char*>(text.data());
  in.bv_len = text.size();
  struct berval out {};
  if (ldap_bv2escaped_filter_value(&in, &out) != 0 || out.bv_val == nullptr) return {};
  std::string value(out.bv_val, out.bv_len);
  ber_memfree(out.bv_val);
  // For the text a*b the value is a\2ab, and dc adds (dc=*a\2ab*): the outer stars are wildcards,
  // the inner one is literal.
  std::string filter = "(|";
  auto add = [&](const char* attr) {
    filter += '(';
    filter += attr;
    filter += "=*";
    filter += value;
    filter += "*)";
  };
  for (const char* attr : kFindAttributes) add(attr);
  for (const char* const* attr = kRdnFindAttributes; *attr != nullptr; ++attr) add(*attr);
  filter += ')';
  return filter;
}

SearchRequest FindRequest(std::string base, std::string filter) {
  SearchRequest r;
  r.base = std::move(base);
  r.scope = LDAP_SCOPE_SUBTREE;
  r.filter = std::move(filter);
  r.attrs = kFoundAttrs;
  r.paged = false;
  return r;
}

int ReadMatches(LdapLease& lease, const SearchRequest& request, const ReferralPart* part,
                const std::string& skip, WaitLimit timeout, FoundCounter& counter,
                std::vector<std::string>& references) {
  LDAP* ld = lease.get();
  SearchStream search(ld, &lease, request, timeout);
  int rc = LDAP_SUCCESS;
  while (true) {
    // A stop between entries too: a server that sends matches without pause never makes the
    // stream wait.
    if (timeout.StopRequested()) {
      rc = search.GiveUp(LDAP_USER_CANCELLED);
      break;
    }
    LDAPMessage* entry = nullptr;
    if (rc = search.Next(entry); rc != LDAP_SUCCESS || entry == nullptr) break;
    if (!counter.Wanted()) {
      // Only counted; the base itself is not below the container.
      LdapStringOwner dn(ldap_get_dn(ld, entry));
      // `skip` is a normal DN in the tree's naming, so the DN is translated first and normalized
      // second.
      if (dn && NormalDn(Referrals::ToTree(part, dn.get())) == skip) continue;
      counter.Count();
      continue;
    }
    RawEntry raw;
    if (ReadRawEntry(ld, entry, raw) != kOk) {
      rc = search.GiveUp(LDAP_DECODING_ERROR);
      break;
    }
    std::string treeDn = Referrals::ToTree(part, raw.dn);
    if (NormalDn(treeDn) == skip) continue;
    RdnPath path;
    if (LdapDnToPath(treeDn, path) != kOk || path.empty()) {
      // An unreadable name ends the search with an error instead of leaving the match out
      // unnoticed.
      rc = search.GiveUp(LDAP_INVALID_DN_SYNTAX);
      break;
    }
    FoundEntry found;
    found.name = JoinDotted(path);
    found.objectClass = StructuralClass(raw.structural, raw.classes);
    found.container = AnyContainerClass(raw.classes) || raw.hasSubordinates;
    counter.Add(found);
  }
  // Reached however the loop ended, so references gathered before a stop or failure are still
  // appended.
  references.insert(references.end(), search.References().begin(), search.References().end());
  return rc;
}

}  // namespace qm
