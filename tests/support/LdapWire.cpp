// Reading and writing BER for the tests' own LDAP servers, with liblber. The controls are read
// from a second pass over the message, past the operation whatever it holds, so an operation this
// reader does not know still has its paged-results control seen.
#include "LdapWire.h"

#include <new>

namespace qm::test::wire {

std::string BerOwner::Bytes() const {
  struct berval* bv = nullptr;
  // ber_flatten allocates a new berval and leaves the encoder as it was, so the copy is released
  // here with ber_bvfree and the BerElement stays with its owner.
  if (ber_flatten(ber, &bv) != 0 || bv == nullptr) throw std::bad_alloc();
  std::string out(bv->bv_val, bv->bv_len);
  ber_bvfree(bv);
  return out;
}

BerOwner NewBer() {
  return BerOwner(ber_alloc_t(LBER_USE_DER));
}

// ber_init copies the bytes, so the cast lets nothing write to them and the argument may be a
// temporary, as the control value in ParseControls is.
BerOwner Reader(const std::string& bytes) {
  struct berval bv {};
  bv.bv_val = const_cast<char*>(bytes.data());
  bv.bv_len = bytes.size();
  return BerOwner(ber_init(&bv));
}

std::string Text(const struct berval& bv) {
  // A berval left at its zero value, such as the credentials of a bind that is not simple, becomes
  // an empty string.
  return bv.bv_val == nullptr ? std::string() : std::string(bv.bv_val, bv.bv_len);
}

// Short form: 30 0C gives 2 + 12 = 14. Long form: 30 82 01 00 has two length octets, so length is
// 256, header is 4 and the result is 260 once that many bytes are in.
long FrameSize(std::string_view in, size_t maxRequest) {
  if (in.empty()) return 0;
  if (static_cast<unsigned char>(in[0]) != 0x30) return -1;
  if (in.size() < 2) return 0;
  size_t first = static_cast<unsigned char>(in[1]);
  size_t header = 2, length = first;
  if (first >= 0x80) {
    size_t octets = first & 0x7F;
    // 0x80 alone is BER's indefinite length, which LDAP does not allow. Four octets at most also
    // keep the shifts below within 32 bits.
    if (octets == 0 || octets > 4) return -1;
    if (in.size() < 2 + octets) return 0;
    length = 0;
    for (size_t i = 0; i < octets; ++i) length = length << 8 | static_cast<unsigned char>(in[2 + i]);
    header += octets;
  }
  // Tested before the body has arrived, so an oversized claim is refused from its header instead
  // of being waited for.
  if (length > maxRequest) return -1;
  return in.size() >= header + length ? static_cast<long>(header + length) : 0;
}

namespace {

bool ParseControls(const std::string& bytes, Request& r) {
  BerOwner b = Reader(bytes);
  ber_int_t msgid = 0;
  ber_len_t len = 0;
  // The x skips the whole operation by its length, which leaves the reader at the optional
  // controls.
  if (ber_scanf(b.ber, "{ix", &msgid) == LBER_ERROR) return false;
  if (ber_peek_tag(b.ber, &len) != LDAP_TAG_CONTROLS) return true;
  char* last = nullptr;
  for (ber_tag_t t = ber_first_element(b.ber, &len, &last); t != LBER_DEFAULT;
       t = ber_next_element(b.ber, &len, last)) {
    struct berval oid {}, value{};
    if (ber_scanf(b.ber, "{m", &oid) == LBER_ERROR) return false;
    ber_int_t critical = 0;
    // Criticality and value are both optional in a control, so the next tag is looked at before
    // either is read.
    if (ber_peek_tag(b.ber, &len) == LBER_BOOLEAN && ber_scanf(b.ber, "b", &critical) == LBER_ERROR)
      return false;
    if (ber_peek_tag(b.ber, &len) == LBER_OCTETSTRING &&
        ber_scanf(b.ber, "m", &value) == LBER_ERROR)
      return false;
    if (ber_scanf(b.ber, "}") == LBER_ERROR) return false;
    if (Text(oid) != LDAP_CONTROL_PAGEDRESULTS) continue;
    // The control's value is an octet string that holds BER of its own, a sequence of size and
    // cookie, so it needs a second reader.
    BerOwner v = Reader(Text(value));
    ber_int_t size = 0;
    struct berval cookie {};
    if (ber_scanf(v.ber, "{im}", &size, &cookie) == LBER_ERROR) return false;
    r.paged = true;
    r.pageSize = size;
    r.cookie = Text(cookie);
  }
  return true;
}

}  // namespace

bool Parse(const std::string& bytes, Request& r, const SearchHooks& hooks) {
  BerOwner b = Reader(bytes);
  ber_int_t msgid = 0;
  ber_len_t len = 0;
  if (ber_scanf(b.ber, "{i", &msgid) == LBER_ERROR) return false;
  r.msgid = msgid;
  // Peeking consumes nothing: the cases below still read the operation from its own tag.
  r.tag = ber_peek_tag(b.ber, &len);
  switch (r.tag) {
    case LDAP_REQ_BIND: {
      ber_int_t version = 0;
      struct berval dn {};
      // The m format yields pointers into the reader's buffer, so Text must copy them while b
      // lives.
      if (ber_scanf(b.ber, "{im", &version, &dn) == LBER_ERROR) return false;
      r.version = version;
      r.dn = Text(dn);
      r.simple = ber_peek_tag(b.ber, &len) == LDAP_AUTH_SIMPLE;
      struct berval cred {};
      if (r.simple && ber_scanf(b.ber, "m", &cred) == LBER_ERROR) return false;
      r.password = Text(cred);
      break;
    }
    case LDAP_REQ_SEARCH: {
      struct berval base {};
      ber_int_t scope = 0, deref = 0, sizeLimit = 0, timeLimit = 0, typesOnly = 0;
      if (ber_scanf(b.ber, "{meeiib", &base, &scope, &deref, &sizeLimit, &timeLimit, &typesOnly) ==
          LBER_ERROR) {
        return false;
      }
      // A filter hook must consume exactly the filter, because the attribute list is read from
      // where it stops.
      bool filtered = hooks.filter ? hooks.filter(b.ber) : ber_scanf(b.ber, "x") != LBER_ERROR;
      if (!filtered) return false;
      r.dn = Text(base);
      r.scope = scope;
      r.sizeLimit = sizeLimit;
      r.typesOnly = typesOnly != 0;
      char* last = nullptr;
      for (ber_tag_t t = ber_first_element(b.ber, &len, &last); t != LBER_DEFAULT;
           t = ber_next_element(b.ber, &len, last)) {
        struct berval attr {};
        if (ber_scanf(b.ber, "m", &attr) == LBER_ERROR) return false;
        if (hooks.attribute) hooks.attribute(Text(attr));
      }
      break;
    }
    case LDAP_REQ_ABANDON: {
      ber_int_t target = 0;
      // An abandon request is a bare integer under the operation's tag, with no sequence to enter.
      if (ber_scanf(b.ber, "i", &target) == LBER_ERROR) return false;
      r.target = target;
      break;
    }
    case LDAP_REQ_EXTENDED: {
      struct berval oid {};
      if (ber_scanf(b.ber, "{m", &oid) == LBER_ERROR) return false;
      r.oid = Text(oid);
      break;
    }
    default:
      break;
  }
  // By now the hooks have run and r is partly filled, so a false from here does not undo them.
  return ParseControls(bytes, r);
}

}  // namespace qm::test::wire
