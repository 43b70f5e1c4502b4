// Read-ahead for a walk that lists container by container, as it must when a server refuses one
// search of the whole subtree: the listings the walk will ask for next are sent ahead on one
// connection of their own, many at a time, so that their round trips overlap. A walk goes depth
// first through the containers in the order their listings return them, so the walk's order is
// known from the listings: each listing that arrives names the containers to ask for next, before
// the walk gets there. A listing read ahead is asked for whole, without paging and at most one
// page of entries; one that does not come whole (a limit, any failure) is listed the ordinary way
// when the walk comes to it, so read-ahead changes no listing.
#pragma once

#include <ldap.h>
#include <sys/time.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "LdapSearch.h"
#include "LdapSession.h"
#include "LdapWait.h"

namespace qm {

class ReadAhead {
 public:
  // Listings sent and not taken yet, at most: enough to cover a long round trip with short
  // listings, and a bound on what waits in memory.
  static constexpr size_t kDepth = 64;

  // For a walk from the entry of normal DN `top`.
  ReadAhead(LdapPool& pool, const std::string& top, WaitLimit timeout);
  // Abandons what is still on its way.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // A container that the listing of `parent` (normal DN) returned as its entry number `position`:
  // the walk will list it after the entries before it and their subtrees.
  void Predict(const std::string& parent, uint32_t position, const std::string& normal,
               const std::string& dn);
  // The listing of `normal` if it was read ahead and came whole: `response` receives its entries
  // and result, to be read on the connection returned, which stays open while it is held.
  // nullptr: list it the ordinary way.
  std::shared_ptr<LdapLease> Take(const std::string& normal, MessageOwner& response);

 private:
  using Key = std::vector<uint32_t>;  // listing positions from the top: sorted, the walk's order
  struct Item {
    std::string normal;
    std::string dn;
    int msgid = -1;  // -1: not sent yet
    bool arrived = false;
    int rc = LDAP_SUCCESS;
    MessageOwner response;
  };
  // Queues a container below the listing of key `parent`; false when it is known already.
  bool Enqueue(const Key& parent, uint32_t position, const std::string& normal,
               const std::string& dn);
  void Fill();
  // Takes in one listing that arrived, waiting for one at most the time-out if `wait`. False when
  // none came (in time) or the connection failed (then read-ahead stops).
  bool Collect(bool wait);
  void Arrived(const Key& key, Item& item);
  void Forget(Item& item);
  void Stop();

  LdapPool& pool_;
  WaitLimit timeout_;
  std::shared_ptr<LdapLease> lease_;
  std::unique_ptr<SearchBatch> batch_;  // on lease_: what is on its way ends before it goes back
  bool stopped_ = false;
  std::unordered_map<std::string, Key> keys_;  // every container predicted, and the top
  std::map<Key, Item> queue_;                  // predicted, not taken yet
  std::unordered_map<int, Key> sent_;          // by message id: on their way
  size_t out_ = 0;                             // items of queue_ sent, arrived or not
};

}  // namespace qm
