// Fuzz target: what a server sends back in a content synchronisation — the value of an entry's
// Sync State control, of a Sync Info intermediate message and of the Sync Done control. Each
// reader either refuses the value or gives a state within its bounds: a cookie no longer than
// kMaxSyncCookie, an entryUUID of 16 bytes, and a state the protocol knows; never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "LdapSync.h"

namespace {

using qm::fuzz::Check;

void CheckFeed(const qm::SyncFeed& feed) {
  Check(feed.newCookie.size() <= qm::kMaxSyncCookie, "a cookie kept is bounded",
        std::to_string(feed.newCookie.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The readers never write through the value: the cast only fits liblber's type.
  struct berval value {
    static_cast<ber_len_t>(size), reinterpret_cast<char*>(const_cast<uint8_t*>(data))
  };
  qm::SyncState state = qm::SyncState::kPresent;
  qm::SyncUuid uuid{};
  std::string cookie;
  if (qm::ParseSyncStateValue(value, state, uuid, &cookie)) {
    int s = static_cast<int>(state);
    Check(s >= 0 && s <= 3, "an entry's state is one the protocol knows", std::to_string(s));
    Check(cookie.size() <= qm::kMaxSyncCookie, "an entry's cookie is bounded");
  }
  qm::SyncFeed info;
  if (qm::ParseSyncInfoValue(value, info)) CheckFeed(info);
  qm::SyncFeed done;
  if (qm::ParseSyncDoneValue(value, done)) CheckFeed(done);
  return 0;
}
