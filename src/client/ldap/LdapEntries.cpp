// Entries read out of search results.
#include "LdapEntries.h"

#include <lber.h>

#include "DirNames.h"
#include "EntryClasses.h"
#include "LdapDn.h"
#include "LdapErrors.h"

namespace qm {

// Turns the entries of LDAP search results into records. ReadRawEntry walks an entry's encoding
// once, sorting its attributes by kind into a RawEntry, and EntryFrom reduces that to a name,
// class, identity, child count and container flag. ReadEntryOn joins the two halves of reading a
// single entry: EntryRequest describes the base search, and ReadEntryFrom takes the answer from
// the stream and reads on to its end.
bool ParseCount(std::string_view text, uint32_t& count) {
  // Ten digits are enough for 2147483647, and even 9999999999 fits in 64 bits, so the sum cannot
  // wrap before the range check: "4294967296" is refused, not read as 0. On refusal `count` keeps
  // its old value.
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > 0x7FFFFFFF) return false;
  count = static_cast<uint32_t>(value);
  return true;
}

std::vector<std::string> Values(LDAP* ld, LDAPMessage* entry, const char* attr) {
  ValuesOwner v(ldap_get_values_len(ld, entry, attr));
  std::vector<std::string> out;
  // The array ends with a null pointer; an attribute the entry lacks gives no array at all, and so
  // an empty list.
  for (int i = 0; v && v.get()[i] != nullptr; ++i) {
    out.emplace_back(v.get()[i]->bv_val, v.get()[i]->bv_len);
  }
  return out;
}

namespace {

enum class Kept {
  kNone,
  kClass,
  kStructural,
  kRef,
  kIdentity,
  kUniqueId,
  kHasSubordinates,
  kCount
};

// What an attribute of an entry is kept as: decided once per attribute, not once per value.
Kept KindOf(std::string_view attr) {
  if (EqualsNoCase(attr, "objectClass")) return Kept::kClass;
  if (EqualsNoCase(attr, "structuralObjectClass")) return Kept::kStructural;
  if (EqualsNoCase(attr, "ref")) return Kept::kRef;
  if (EqualsNoCase(attr, "nsUniqueId")) return Kept::kUniqueId;
  if (EqualsNoCase(attr, "entryUUID") || EqualsNoCase(attr, "objectGUID")) return Kept::kIdentity;
  if (EqualsNoCase(attr, "hasSubordinates")) return Kept::kHasSubordinates;
  if (EqualsNoCase(attr, "numSubordinates") || EqualsNoCase(attr, "subordinateCount")) {
    return Kept::kCount;
  }
  return Kept::kNone;
}

// The next value of `list`, written over the string an earlier entry left there: a million
// entries' classes then cost no allocation each.
void Put(std::vector<std::string>& list, size_t& used, std::string_view value) {
  if (used < list.size()) {
    list[used].assign(value);
  } else {
    list.emplace_back(value);
  }
  ++used;
}

}  // namespace

// `out` may be reused from entry to entry: the plain fields are reset first, while the strings in
// classes and refs stay for Put to overwrite.
DirStatus ReadRawEntry(LDAP* ld, LDAPMessage* entry, RawEntry& out) {
  size_t classes = 0, refs = 0;
  bool uniqueId = false;
  out.structural.clear();
  out.identity.clear();
  out.hasSubordinates = out.told = out.counted = false;
  out.childCount = 0;
  BerElement* ber = nullptr;
  struct berval bv {};
  if (ldap_get_dn_ber(ld, entry, &ber, &bv) != LDAP_SUCCESS) {
    if (ber != nullptr) ber_free(ber, 0);
    out.classes.clear();
    out.refs.clear();
    out.dn.clear();
    return kErrServer;
  }
  // `bv` points into the message's own buffer, so the DN has to be copied out.
  out.dn.assign(bv.bv_val, bv.bv_len);
  struct berval* values = nullptr;
  // Success with a null name marks the end of the attributes.
  while (ldap_get_attribute_ber(ld, entry, ber, &bv, &values) == LDAP_SUCCESS &&
         bv.bv_val != nullptr) {
    Kept kind = KindOf(std::string_view(bv.bv_val, bv.bv_len));
    for (struct berval* v = values; kind != Kept::kNone && v != nullptr && v->bv_val != nullptr;
         ++v) {
      std::string_view value(v->bv_val, v->bv_len);
      switch (kind) {
        case Kept::kClass:
          Put(out.classes, classes, value);
          break;
        case Kept::kStructural:
          out.structural.assign(value);
          break;
        case Kept::kRef:
          Put(out.refs, refs, value);
          break;
        case Kept::kIdentity:
          // The first value wins, and an nsUniqueId read earlier is not replaced; one read later
          // still overwrites this.
          if (out.identity.empty()) out.identity.assign(value);
          break;
        case Kept::kUniqueId:
          // 389 DS may keep entryUUID as well, but its change log and its synchronisation name
          // entries by nsUniqueId alone: an entry is known by it wherever it is sent.
          if (!uniqueId) out.identity.assign(value);
          uniqueId = true;
          break;
        case Kept::kHasSubordinates:
          out.hasSubordinates = EqualsNoCase(value, "TRUE");
          out.told = true;
          break;
        case Kept::kCount:
          // Only the first usable count is taken. A count of 0 also sets `told`, since the server
          // has then said that nothing lies below.
          if (!out.counted) {
            out.counted = ParseCount(value, out.childCount);
            out.told = out.told || out.counted;
          }
          break;
        case Kept::kNone:
          break;
      }
    }
    // Frees the array alone: the values in it lie in the message. Attributes of no interest come
    // with an array too, so this runs for them as well.
    ber_memfree(values);
    values = nullptr;
  }
  ber_free(ber, 0);
  // Drops what a longer earlier entry left: with four old classes and two new ones, slots 0 and 1
  // were overwritten and 2 and 3 go here.
  out.classes.resize(classes);
  out.refs.resize(refs);
  return kOk;
}

DirStatus EntryFrom(LDAP* ld, LDAPMessage* entry, EntryRecord& out, bool* told) {
  RawEntry raw;
  if (DirStatus s = ReadRawEntry(ld, entry, raw); s != kOk) return s;
  if (told != nullptr) *told = raw.told;
  if (LdapDnFirstRdn(raw.dn, out.name) != kOk) return kErrBadName;
  out.objectClass = StructuralClass(raw.structural, raw.classes);
  out.childCount = raw.childCount;
  out.identity = std::move(raw.identity);
  // Any one sign is enough: a container class still counts when the server says hasSubordinates is
  // FALSE, and a count of 3 makes a container of an entry with any class.
  bool container = AnyContainerClass(raw.classes) || raw.hasSubordinates || raw.childCount > 0;
  out.flags = container ? kEntryFlagContainer : 0;
  return kOk;
}

DirStatus ReadEntryOn(LDAP* ld, LdapLease* lease, const std::string& dn, WaitLimit timeout,
                      EntryRecord& entry, int& rc, std::vector<std::string>* referral) {
  SearchStream search(ld, lease, EntryRequest(dn), timeout);
  return ReadEntryFrom(ld, search, entry, rc, referral);
}

SearchRequest EntryRequest(const std::string& dn) {
  SearchRequest request;
  request.base = dn;
  request.scope = LDAP_SCOPE_BASE;
  request.attrs = kEntryAttrs;
  return request;
}

DirStatus ReadEntryFrom(LDAP* ld, SearchStream& search, EntryRecord& entry, int& rc,
                        std::vector<std::string>* referral) {
  LDAPMessage* found = nullptr;
  rc = search.Next(found);
  if (rc == LDAP_REFERRAL && referral != nullptr) *referral = search.Referral();
  if (rc != LDAP_SUCCESS) return MapLdapError(rc);
  if (found == nullptr) return kErrNoSuchEntry;
  // The status is held back until the search has ended, because a failure there outranks it, even
  // when the entry itself was read.
  DirStatus status = EntryFrom(ld, found, entry);
  // Read to its end, so the connection is left clean.
  LDAPMessage* more = nullptr;
  while ((rc = search.Next(more)) == LDAP_SUCCESS && more != nullptr) {
  }
  if (rc != LDAP_SUCCESS) return MapLdapError(rc);
  return status;
}

}  // namespace qm
