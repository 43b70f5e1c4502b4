// Listings sent ahead of a walk that lists container by container.
#include "LdapReadAhead.h"

#include <utility>

namespace qm {

ReadAhead::ReadAhead(LdapPool& pool, const std::string& top, struct timeval timeout)
    : pool_(pool), timeout_(timeout), lease_(std::make_shared<LdapLease>()) {
  keys_.emplace(top, Key{});
}

ReadAhead::~ReadAhead() {
  // Answers still coming would meet the connection's next user.
  if (sent_ > 0) lease_->Drop();
}

void ReadAhead::Predict(const std::string& parent, const std::string& normal,
                        const std::string& dn) {
  if (stopped_) return;
  auto found = keys_.find(parent);
  if (found == keys_.end() || keys_.count(normal) != 0) return;
  Key key = found->second;
  key.push_back(counts_[parent]++);
  keys_.emplace(normal, key);
  queue_.emplace(std::move(key), Item{dn});
  Fill();
}

void ReadAhead::Fill() {
  for (auto it = queue_.begin(); it != queue_.end() && sent_ < kDepth && !stopped_; ++it) {
    if (it->second.msgid >= 0) continue;
    if (lease_->get() == nullptr && pool_.Acquire(*lease_) != kOk) return Stop();
    struct timeval timeout = timeout_;
    int msgid = -1;
    int rc = ldap_search_ext(lease_->get(), it->second.dn.c_str(), LDAP_SCOPE_ONELEVEL,
                             "(objectClass=*)", const_cast<char**>(kEntryAttrs), 0, nullptr,
                             nullptr, &timeout, kPageSize, &msgid);
    if (rc != LDAP_SUCCESS) return Stop();
    it->second.msgid = msgid;
    ++sent_;
  }
}

void ReadAhead::Forget(Item& item) {
  if (item.msgid < 0) return;
  ldap_abandon_ext(lease_->get(), item.msgid, nullptr, nullptr);
  item.msgid = -1;
  --sent_;
}

// The connection failed or refused a request: the walk goes on without read-ahead. The
// connection closes when the listings read on it are done with it.
void ReadAhead::Stop() {
  stopped_ = true;
  queue_.clear();
  sent_ = 0;
  lease_->Drop();
  lease_ = std::make_shared<LdapLease>();
}

std::shared_ptr<LdapLease> ReadAhead::Take(const std::string& normal, MessageOwner& response) {
  response.Reset();
  auto key = keys_.find(normal);
  if (stopped_ || key == keys_.end()) return nullptr;
  auto it = queue_.find(key->second);
  if (it == queue_.end()) return nullptr;
  // The walk has passed the ones before it by (an entry returned twice, a name it cannot use).
  while (queue_.begin() != it) {
    Forget(queue_.begin()->second);
    queue_.erase(queue_.begin());
  }
  Item item = std::move(it->second);
  queue_.erase(it);
  if (item.msgid < 0) {
    Fill();
    return nullptr;
  }
  --sent_;
  Fill();  // the next ones travel while this one is read
  if (stopped_) return nullptr;
  int rc = Finish(lease_->get(), item.msgid, timeout_, response);
  if (Broken(rc)) {
    response.Reset();
    Stop();
    return nullptr;
  }
  if (rc != LDAP_SUCCESS) {
    response.Reset();
    return nullptr;
  }
  return lease_;
}

}  // namespace qm
