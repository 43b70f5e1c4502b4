// Listings sent ahead of a walk that lists container by container.
#include "LdapReadAhead.h"

#include <utility>

#include "DirClient.h"
#include "DirNames.h"
#include "LdapDn.h"
#include "LdapEntries.h"
#include "LdapSearch.h"
#include "WaitHook.h"

namespace qm {

ReadAhead::ReadAhead(LdapPool& pool, const std::string& top, WaitLimit timeout)
    : pool_(pool), timeout_(timeout), lease_(std::make_shared<LdapLease>()) {
  keys_.emplace(top, Key{});
}

// What is still on its way is the batch's to end, before its connection goes back.
ReadAhead::~ReadAhead() = default;

void ReadAhead::Predict(const std::string& parent, uint32_t position, const std::string& normal,
                        const std::string& dn) {
  if (stopped_) return;
  auto found = keys_.find(parent);
  if (found != keys_.end() && Enqueue(found->second, position, normal, dn)) Fill();
}

bool ReadAhead::Enqueue(const Key& parent, uint32_t position, const std::string& normal,
                        const std::string& dn) {
  if (keys_.count(normal) != 0) return false;
  Key key = parent;
  key.push_back(position);
  keys_.emplace(normal, key);
  Item item;
  item.normal = normal;
  item.dn = dn;
  queue_.emplace(std::move(key), std::move(item));
  return true;
}

// Sends the first listings in the walk's order. When the bound is reached, a listing the walk
// wants sooner takes the place of the one it wants last, which is asked for again later.
void ReadAhead::Fill() {
  for (auto it = queue_.begin(); it != queue_.end() && !stopped_; ++it) {
    if (it->second.msgid >= 0) continue;
    if (out_ >= kDepth) {
      auto last = queue_.rbegin();
      while (last != queue_.rend() && last->second.msgid < 0) ++last;
      if (last == queue_.rend() || !(it->first < last->first)) return;
      Forget(last->second);
    }
    if (lease_->get() == nullptr) {
      if (pool_.Acquire(*lease_) != kOk) return Stop();
      batch_ = std::make_unique<SearchBatch>(*lease_, timeout_);
    }
    SearchRequest request;
    request.base = it->second.dn;
    request.scope = LDAP_SCOPE_ONELEVEL;
    request.attrs = kEntryAttrs;
    int msgid = batch_->Send(request);
    if (msgid < 0) return Stop();
    it->second.msgid = msgid;
    sent_.emplace(msgid, it->first);
    ++out_;
  }
}

bool ReadAhead::Collect(bool wait) {
  MessageOwner response;
  if (batch_->Collect(wait, response) != LDAP_SUCCESS) {
    // A stop, a silent server or a broken connection: the walk goes on, or ends, without it.
    Stop();
    return false;
  }
  if (!response) return false;
  LDAPMessage* raw = response.get();
  auto sent = sent_.find(ldap_msgid(raw));
  if (sent == sent_.end()) return true;  // an answer to a listing forgotten meanwhile
  Key key = sent->second;
  sent_.erase(sent);
  auto it = queue_.find(key);
  if (it == queue_.end()) return true;
  Item& item = it->second;
  item.arrived = true;
  if (ldap_parse_result(lease_->get(), raw, &item.rc, nullptr, nullptr, nullptr, nullptr, 0) !=
      LDAP_SUCCESS) {
    item.rc = LDAP_OTHER;
  }
  item.response = std::move(response);
  if (item.rc == LDAP_SUCCESS) Arrived(key, item);
  return true;
}

// The containers a listing shows are the next ones the walk will want: ask for them now. (The
// walk's own reading of the listing may find more, on servers that do not mark them.)
void ReadAhead::Arrived(const Key& key, Item& item) {
  LDAP* ld = lease_->get();
  uint32_t position = 0;
  for (LDAPMessage* e = ldap_first_entry(ld, item.response.get()); e != nullptr;
       e = ldap_next_entry(ld, e), ++position) {
    timeout_.Pump();
    EntryRecord entry;
    if (EntryFrom(ld, e, entry) != kOk || !(entry.flags & kEntryFlagContainer)) continue;
    std::string rdn;
    if (PathToLdapDn({entry.name}, rdn) != kOk) continue;
    Enqueue(key, position, NormalDn(rdn) + "," + item.normal, rdn + "," + item.dn);
  }
}

// Back to not sent: abandoned on its way, or its answer dropped.
void ReadAhead::Forget(Item& item) {
  if (item.msgid < 0) return;
  if (!item.arrived) {
    batch_->Forget(item.msgid);
    sent_.erase(item.msgid);
  }
  item.msgid = -1;
  item.arrived = false;
  item.response.Reset();
  --out_;
}

// The connection failed or refused a request: the walk goes on without read-ahead. The
// connection closes when the listings read on it are done with it.
void ReadAhead::Stop() {
  stopped_ = true;
  queue_.clear();
  sent_.clear();
  out_ = 0;
  if (batch_) batch_->GiveUp();
  batch_.reset();
  lease_ = std::make_shared<LdapLease>();
}

std::shared_ptr<LdapLease> ReadAhead::Take(const std::string& normal, MessageOwner& response) {
  response.Reset();
  auto key = keys_.find(normal);
  if (stopped_ || key == keys_.end()) return nullptr;
  // What arrived meanwhile names the listings to send next.
  while (!stopped_ && !sent_.empty() && Collect(false)) timeout_.Pump();
  Fill();
  auto it = queue_.find(key->second);
  if (stopped_ || it == queue_.end()) return nullptr;
  // The walk has passed the ones before it by (an entry returned twice, a name it cannot use).
  while (queue_.begin() != it) {
    Forget(queue_.begin()->second);
    queue_.erase(queue_.begin());
  }
  if (it->second.msgid < 0) {
    queue_.erase(it);
    Fill();
    return nullptr;
  }
  Key wanted = it->first;
  while (!it->second.arrived) {
    if (!Collect(true)) {
      if (!stopped_) Stop();  // no answer within the time-out: the connection is of no use
      return nullptr;
    }
    it = queue_.find(wanted);
    if (it == queue_.end()) return nullptr;
  }
  Item item = std::move(it->second);
  queue_.erase(it);
  --out_;
  // The connection this listing came on, even if sending the next ones fails and stops read-ahead.
  std::shared_ptr<LdapLease> came = lease_;
  Fill();
  if (item.rc != LDAP_SUCCESS) return nullptr;
  response = std::move(item.response);
  return came;
}

}  // namespace qm
