// The encodings of content synchronisation, over liblber.
#include "LdapSync.h"

#include <lber.h>

#include <cstring>

#include "LdapOwners.h"

namespace qm {

namespace {

// Tags of RFC 4533's messages.
constexpr ber_tag_t kTagNewCookie = 0x80;      // [0] syncCookie
// The leading hex digit of each tag gives class and form: 0x80 is context-specific, and 0x20 more
// marks a constructed value, so 0xa1 is 0x80 + 0x20 + 1. The cookie alone stays at 0x80 because it
// is a plain string, not a sequence.
constexpr ber_tag_t kTagRefreshDelete = 0xa1;  // [1] SEQUENCE
constexpr ber_tag_t kTagRefreshPresent = 0xa2; // [2] SEQUENCE
constexpr ber_tag_t kTagSyncIdSet = 0xa3;      // [3] SEQUENCE

// A BerElement that owns its buffer (ber_init's copy, ber_alloc_t's encoding): freed with it,
// unlike the ones libldap lends over a message.
inline void FreeOwnBer(BerElement* b) { ber_free(b, 1); }
using OwnBer = LdapOwner<BerElement*, FreeOwnBer>;

// A BerElement over a copy of `value`, or null.
OwnBer Reader(const struct berval& value) {
  // liblber reads an empty buffer through a null pointer.
  if (value.bv_val == nullptr || value.bv_len == 0) return OwnBer();
  struct berval copy = value;
  return OwnBer(ber_init(&copy));
}

// Takes a string under whatever tag it carries, since "m" does not check it: an OCTET STRING
// inside a sequence and the [0] of a new cookie both pass. "m" lends a pointer into the reader's
// buffer, hence the copy. A cookie of 4096 bytes is taken; one of 4097 fails and leaves `cookie`
// as it was.
bool ReadCookie(BerElement* ber, std::string& cookie) {
  struct berval bv {};
  if (ber_scanf(ber, "m", &bv) == LBER_ERROR || bv.bv_len > kMaxSyncCookie) return false;
  cookie.assign(bv.bv_val == nullptr ? "" : bv.bv_val, bv.bv_len);
  return true;
}

bool ReadBool(BerElement* ber, bool& out) {
  ber_int_t b = 0;
  if (ber_scanf(ber, "b", &b) == LBER_ERROR) return false;
  out = b != 0;
  return true;
}

// The rest of a refreshDelete or refreshPresent: an optional cookie and refreshDone.
bool ReadRefreshPhase(BerElement* ber, SyncFeed& feed) {
  ber_len_t len = 0;
  if (ber_scanf(ber, "{") == LBER_ERROR) return false;
  ber_tag_t tag = ber_peek_tag(ber, &len);
  if (tag == LBER_OCTETSTRING) {
    if (!ReadCookie(ber, feed.newCookie)) return false;
    tag = ber_peek_tag(ber, &len);
  }
  if (tag == LBER_BOOLEAN) {
    // Read only to check it and step past it: `feed.done` comes from the Sync Done control, not
    // from here.
    bool refreshDone = true;
    if (!ReadBool(ber, refreshDone)) return false;
    tag = ber_peek_tag(ber, &len);
  }
  // Both fields are optional but their order is fixed. A field that is unknown, repeated or out of
  // order still shows its tag here, and the message fails.
  return tag == LBER_DEFAULT && ber_scanf(ber, "}") != LBER_ERROR;
}

bool ReadIdSet(BerElement* ber, SyncFeed& feed) {
  ber_len_t len = 0;
  if (ber_scanf(ber, "{") == LBER_ERROR) return false;
  ber_tag_t tag = ber_peek_tag(ber, &len);
  if (tag == LBER_OCTETSTRING) {
    if (!ReadCookie(ber, feed.newCookie)) return false;
    tag = ber_peek_tag(ber, &len);
  }
  // An absent flag means false, so the set then names entries that are present.
  bool refreshDeletes = false;
  if (tag == LBER_BOOLEAN) {
    if (!ReadBool(ber, refreshDeletes)) return false;
    tag = ber_peek_tag(ber, &len);
  }
  if (tag != LBER_SET) return false;
  char* last = nullptr;
  // Gathered apart from `feed`, so that a bad element halfway through adds none of the set to
  // `feed.deleted`. An empty set is valid and skips the loop.
  std::vector<SyncUuid> uuids;
  for (tag = ber_first_element(ber, &len, &last); tag != LBER_DEFAULT;
       tag = ber_next_element(ber, &len, last)) {
    struct berval bv {};
    // The length must be exactly 16 before the copy below, which reads and writes that many bytes
    // unconditionally.
    if (tag != LBER_OCTETSTRING || ber_scanf(ber, "m", &bv) == LBER_ERROR ||
        bv.bv_len != 16) {
      return false;
    }
    SyncUuid uuid;
    std::memcpy(uuid.data(), bv.bv_val, 16);
    uuids.push_back(uuid);
  }
  if (ber_scanf(ber, "}") == LBER_ERROR) return false;
  if (refreshDeletes) {
    feed.deleted.insert(feed.deleted.end(), uuids.begin(), uuids.end());
  } else {
    // The entries that are still there: whatever is not named is gone, which only a reading of
    // every entry could tell.
    feed.presentPhase = true;
  }
  return true;
}

}  // namespace

int MakeSyncRequestControl(const SyncFeed& feed, LDAPControl** out) {
  *out = nullptr;
  OwnBer ber(ber_alloc_t(LBER_USE_DER));
  if (!ber) return LDAP_NO_MEMORY;
  // Mode 1 is refreshOnly: the search ends with the refresh instead of staying open for changes.
  if (ber_printf(ber.get(), "{e", static_cast<ber_int_t>(1)) == -1) return LDAP_ENCODING_ERROR;
  // Only an unset cookie is left out; one that is set but empty is sent as a string of length
  // zero.
  if (feed.cookie) {
    struct berval bv {};
    bv.bv_val = const_cast<char*>(feed.cookie->data());
    bv.bv_len = feed.cookie->size();
    if (ber_printf(ber.get(), "O", &bv) == -1) return LDAP_ENCODING_ERROR;
  }
  // "N" is a debugging aid of liblber and normally writes nothing. The reload hint is not sent, so
  // it keeps its default, false.
  if (ber_printf(ber.get(), "N}") == -1) return LDAP_ENCODING_ERROR;
  struct berval* value = nullptr;
  if (ber_flatten(ber.get(), &value) == -1) return LDAP_ENCODING_ERROR;
  BervalOwner owned(value);
  // The 1 before `out` makes the control copy the value, so `owned` may free its own on return.
  // The control itself is the caller's to free.
  return ldap_control_create(kSyncRequestOid, feed.critical ? 1 : 0, value, 1, out);
}

// The outputs are written only once the whole value has parsed, so a false return leaves all three
// untouched.
bool ParseSyncStateValue(const struct berval& value, SyncState& state, SyncUuid& uuid,
                         std::string* cookie) {
  OwnBer ber = Reader(value);
  if (!ber) return false;
  ber_int_t e = -1;
  struct berval id {};
  if (ber_scanf(ber.get(), "{em", &e, &id) == LBER_ERROR) return false;
  // Checked before the cast: the enum has just the values 0 to 3, so a 4 is refused.
  if (e < 0 || e > 3 || id.bv_len != 16) return false;
  ber_len_t len = 0;
  ber_tag_t tag = ber_peek_tag(ber.get(), &len);
  std::string kept;
  if (tag == LBER_OCTETSTRING) {
    if (!ReadCookie(ber.get(), kept)) return false;
    tag = ber_peek_tag(ber.get(), &len);
  }
  if (tag != LBER_DEFAULT || ber_scanf(ber.get(), "}") == LBER_ERROR) return false;
  state = static_cast<SyncState>(e);
  std::memcpy(uuid.data(), id.bv_val, 16);
  // A missing or empty cookie leaves the caller's last one standing.
  if (cookie != nullptr && !kept.empty()) *cookie = std::move(kept);
  return true;
}

bool ReadSyncState(LDAP* ld, LDAPMessage* entry, SyncState& state, SyncUuid& uuid,
                   std::string* cookie) {
  ControlsOwner controls;
  if (ldap_get_entry_controls(ld, entry, controls.out()) != LDAP_SUCCESS) return false;
  LDAPControl* c = ldap_control_find(kSyncStateOid, controls.get(), nullptr);
  return c != nullptr && ParseSyncStateValue(c->ldctl_value, state, uuid, cookie);
}

bool ParseSyncInfoValue(const struct berval& value, SyncFeed& feed) {
  OwnBer ber = Reader(value);
  if (!ber) return false;
  ber_len_t len = 0;
  // Peeking consumes nothing, so each reader below still starts at the outer tag.
  switch (ber_peek_tag(ber.get(), &len)) {
    case kTagNewCookie:
      return ReadCookie(ber.get(), feed.newCookie);
    case kTagRefreshDelete:
      return ReadRefreshPhase(ber.get(), feed);
    case kTagRefreshPresent:
      feed.presentPhase = true;
      return ReadRefreshPhase(ber.get(), feed);
    case kTagSyncIdSet:
      return ReadIdSet(ber.get(), feed);
    default:
      return false;
  }
}

bool ReadSyncInfo(LDAP* ld, LDAPMessage* message, SyncFeed& feed) {
  char* oid = nullptr;
  struct berval* data = nullptr;
  if (ldap_parse_intermediate(ld, message, &oid, &data, nullptr, 0) != LDAP_SUCCESS) {
    return false;
  }
  // Owned before any check, so that every return below frees both. The message stays the caller's,
  // as the final 0 above asks.
  LdapStringOwner ownedOid(oid);
  BervalOwner ownedData(data);
  if (oid == nullptr || std::strcmp(oid, kSyncInfoOid) != 0 || data == nullptr) return false;
  return ParseSyncInfoValue(*data, feed);
}

// The sequence must be there even when both its fields are absent: the bytes 30 00 parse and set
// `noDeletes` and `done`, while a value of no bytes fails.
bool ParseSyncDoneValue(const struct berval& value, SyncFeed& feed) {
  OwnBer ber = Reader(value);
  if (!ber) return false;
  if (ber_scanf(ber.get(), "{") == LBER_ERROR) return false;
  ber_len_t len = 0;
  ber_tag_t tag = ber_peek_tag(ber.get(), &len);
  if (tag == LBER_OCTETSTRING) {
    if (!ReadCookie(ber.get(), feed.newCookie)) return false;
    tag = ber_peek_tag(ber.get(), &len);
  }
  bool refreshDeletes = false;
  if (tag == LBER_BOOLEAN) {
    if (!ReadBool(ber.get(), refreshDeletes)) return false;
    tag = ber_peek_tag(ber.get(), &len);
  }
  if (tag != LBER_DEFAULT || ber_scanf(ber.get(), "}") == LBER_ERROR) return false;
  // Without refreshDeletes the refresh was a present phase: entries not named are gone.
  if (!refreshDeletes) feed.noDeletes = true;
  feed.done = true;
  return true;
}

bool ReadSyncDone(LDAPControl** controls, SyncFeed& feed) {
  LDAPControl* c = ldap_control_find(kSyncDoneOid, controls, nullptr);
  // No control also returns true, so a caller tells the two apart by `feed.done`.
  return c == nullptr || ParseSyncDoneValue(c->ldctl_value, feed);
}

}  // namespace qm
