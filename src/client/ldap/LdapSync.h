// Content synchronisation (RFC 4533) as a re-count uses it: the request control of a refresh
// that starts from a cookie kept at the last count, and the readers of what the server answers
// with (the state of each entry, the intermediate messages of the refresh and the control of its
// end). Every field a server sends is bounded and checked; a message that does not parse is a
// protocol error, never a guess.
#pragma once

#include <ldap.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm {

inline constexpr const char* kSyncRequestOid = "1.3.6.1.4.1.4203.1.9.1.1";
inline constexpr const char* kSyncStateOid = "1.3.6.1.4.1.4203.1.9.1.2";
inline constexpr const char* kSyncDoneOid = "1.3.6.1.4.1.4203.1.9.1.3";
inline constexpr const char* kSyncInfoOid = "1.3.6.1.4.1.4203.1.9.1.4";
// Active Directory's control that shows deleted objects (in their Deleted Objects container).
inline constexpr const char* kShowDeletedOid = "1.2.840.113556.1.4.417";
// The result a server gives a cookie it cannot refresh from: the client must read all again.
inline constexpr int kSyncRefreshRequired = 0x1000;
// The longest cookie taken from a server: servers send tens of bytes.
inline constexpr size_t kMaxSyncCookie = 4096;

using SyncUuid = std::array<uint8_t, 16>;

// One refresh-only synchronisation, asked with the search that carries it (SearchRequest::sync):
// the stream fills in what the intermediate messages and the result's control say.
struct SyncFeed {
  std::optional<std::string> cookie;  // sent: where the refresh starts; none: from nothing
  bool critical = false;              // refused by a server without it, rather than ignored
  // What came back.
  std::string newCookie;      // the last cookie the server sent (empty: none came)
  bool done = false;          // the result carried a Sync Done control
  bool presentPhase = false;  // the server named present entries: deletes are implied, not sent
  bool noDeletes = false;     // the refresh ended without refreshDeletes: entries not named gone
  std::vector<SyncUuid> deleted;  // named deleted, by their entryUUID
};

// The control that asks for a refresh-only synchronisation from `feed.cookie`.
int MakeSyncRequestControl(const SyncFeed& feed, LDAPControl** out);

enum class SyncState { kPresent = 0, kAdd = 1, kModify = 2, kDelete = 3 };

// The Sync State control of an entry of the refresh: false when it is missing or malformed.
bool ReadSyncState(LDAP* ld, LDAPMessage* entry, SyncState& state, SyncUuid& uuid,
                   std::string* cookie = nullptr);
// A Sync Info intermediate message, applied to `feed`: false when it is no such message or
// does not parse.
bool ReadSyncInfo(LDAP* ld, LDAPMessage* message, SyncFeed& feed);
// The Sync Done control among a result's controls, applied to `feed` (none: nothing changes).
// False when it is there but does not parse.
bool ReadSyncDone(LDAPControl** controls, SyncFeed& feed);

// The parsers on their own, over a control's or message's value, for the tests of hostile input.
bool ParseSyncStateValue(const struct berval& value, SyncState& state, SyncUuid& uuid,
                         std::string* cookie);
bool ParseSyncInfoValue(const struct berval& value, SyncFeed& feed);
bool ParseSyncDoneValue(const struct berval& value, SyncFeed& feed);

}  // namespace qm
