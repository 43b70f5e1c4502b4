// The LDAP wire plumbing the tests' own servers share: BER buffers owned and flattened, a request
// cut out of the byte stream by its length and read with liblber (message id, bind, abandon,
// extended, a search's fixed fields and the paged-results control). What a search's filter and
// attribute list mean is left to each server, through hooks.
#pragma once

#include <lber.h>
#include <ldap.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace qm::test::wire {

struct BerOwner {
  BerElement* ber;
  explicit BerOwner(BerElement* b) : ber(b) {
    if (ber == nullptr) throw std::bad_alloc();
  }
  ~BerOwner() { ber_free(ber, 1); }
  BerOwner(const BerOwner&) = delete;
  BerOwner& operator=(const BerOwner&) = delete;

  // The encoded bytes so far.
  std::string Bytes() const;
};

// A writer in DER.
BerOwner NewBer();
// liblber's reader over a copy of `bytes`.
BerOwner Reader(const std::string& bytes);
std::string Text(const struct berval& bv);

// The size of the whole message at the front of `in`: 0 while more bytes are needed, -1 when it
// is no LDAP message or longer than `maxRequest`.
long FrameSize(std::string_view in, size_t maxRequest);

// What every request of the tests' servers carries; each server adds its search's own parts.
struct Request {
  int msgid = 0;
  ber_tag_t tag = LBER_DEFAULT;
  int version = 0;
  std::string dn;  // bind DN or search base
  bool simple = false;
  std::string password;
  int scope = LDAP_SCOPE_BASE;
  int sizeLimit = 0;
  bool typesOnly = false;
  int target = -1;  // abandon
  std::string oid;  // extended
  bool paged = false;
  int pageSize = 0;
  std::string cookie;
};

// How a server reads the parts of a search it gives meaning to.
struct SearchHooks {
  // Reads the filter at the reader's position; empty: it is skipped.
  std::function<bool(BerElement*)> filter;
  // Called with each requested attribute, as sent.
  std::function<void(std::string)> attribute;
};

// Reads one whole message into `r`; false when it is not well formed.
bool Parse(const std::string& bytes, Request& r, const SearchHooks& hooks);

}  // namespace qm::test::wire
