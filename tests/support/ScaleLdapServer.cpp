// The scale server's loop and protocol. An entry is named by its position in the subtree order of
// the suffix (the suffix, then each container followed by its leaves), so a search is a range of
// positions, a paged search's cookie is the position it goes on from, and nothing is kept per
// entry. Output is made a slice at a time while the socket takes it: a client that reads slowly
// holds the server back rather than filling its memory, and several searches on one connection
// take turns, as a real server's answers interleave.
#include "ScaleLdapServer.h"

#include <lber.h>
#include <ldap.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "LdapWire.h"
#include "LoopbackListener.h"

namespace qm::test {

// The remainder of the division goes one leaf at a time to the first containers. With 14 entries
// and 3 containers there are 10 leaves: container 0 holds 4, containers 1 and 2 hold 3 each. The
// number of containers must not be zero here.
int64_t ScaleTreeShape::LeavesIn(int64_t k) const {
  int64_t leaves = entries - 1 - containers;
  return leaves / containers + (k < leaves % containers ? 1 : 0);
}

// Must agree with Tree::Device, which picks the leaves whose number leaves 3 when divided by 4: a
// container of 4 leaves has one device (leaf 3), one of 3 leaves has none.
int64_t ScaleTreeShape::DevicesIn(int64_t k) const {
  return LeavesIn(k) / 4;  // J = 3, 7, 11, ...
}

namespace {

constexpr const char* kWhoAmIOid = "1.3.6.1.4.1.4203.1.11.3";
constexpr size_t kReadSize = 64 * 1024;
// Passed to the framing code as the largest request to accept; Read ends a connection when framing
// reports a negative size.
constexpr size_t kMaxRequest = 1 << 20;
// Output is made while less than this is queued on a connection.
constexpr size_t kQueueTarget = 256 * 1024;
// Entries made for one search before the next search of the connection has its turn.
constexpr int kTurn = 256;

// --- The tree as arithmetic

enum class Kind { kSuffix, kContainer, kLeaf };

// The default value is the suffix itself, which At and Find rely on when they return an empty
// Entry. For a container, j stays 0 and has no meaning.
struct Entry {
  Kind kind = Kind::kSuffix;
  int64_t k = 0;  // container
  int64_t j = 0;  // leaf within it
};

// Converts between positions and entries without storing any entry. With 14 entries and 3
// containers q is 3 and r is 1: the suffix is at 0, container 0 at 1 with leaves at 2 to 5,
// container 1 at 6 with leaves at 7 to 9, container 2 at 10 with leaves at 11 to 13.
struct Tree {
  ScaleTreeShape shape;
  int64_t q = 0, r = 0;  // leaves per container, and how many containers hold one more

  explicit Tree(ScaleTreeShape s) : shape(std::move(s)) {
    int64_t leaves = shape.entries - 1 - shape.containers;
    q = leaves / shape.containers;
    r = leaves % shape.containers;
  }
  // The position of container K (its leaves follow it).
  int64_t Start(int64_t k) const { return 1 + k * (q + 1) + std::min(k, r); }
  // The inverse of Loop::Position. The first r containers take q + 2 positions each (themselves
  // and q + 1 leaves), the others q + 1, so the division differs on either side of r * (q + 2). In
  // the 14-entry tree position 8 gives p = 7, beyond the 5 positions of container 0, so k = 1 + 2
  // / 4 = 1, and j = 8 - 6 = 2 means leaf 1.
  Entry At(int64_t i) const {
    if (i == 0) return {};
    int64_t p = i - 1, k = 0;
    if (p < r * (q + 2)) {
      k = p / (q + 2);
    } else {
      k = r + (p - r * (q + 2)) / (q + 1);
    }
    int64_t j = i - Start(k);
    return j == 0 ? Entry{Kind::kContainer, k, 0} : Entry{Kind::kLeaf, k, j - 1};
  }
  int64_t Children(const Entry& e) const {
    return e.kind == Kind::kSuffix ? shape.containers
           : e.kind == Kind::kContainer ? shape.LeavesIn(e.k)
                                        : 0;
  }
  bool Device(const Entry& e) const { return e.kind == Kind::kLeaf && e.j % 4 == 3; }
};

// Folds ASCII letters only and ignores the locale, so the bytes of UTF-8 characters pass through
// unchanged.
char Fold(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Fold(c);
  return out;
}

// Folded, blanks around separators dropped: enough for the DNs this tree has.
std::string NormalDn(std::string_view dn) {
  std::string out;
  for (char c : dn) {
    // A blank is dropped at once at the start or after a separator. Any other blank is kept until
    // the next character shows whether it came before a separator, so "OU = C1 , O=X" becomes
    // "ou=c1,o=x" while a blank inside a value stays.
    if (c == ' ' && (out.empty() || out.back() == ',' || out.back() == '=')) continue;
    if ((c == ',' || c == '=') && !out.empty() && out.back() == ' ') {
      while (!out.empty() && out.back() == ' ') out.pop_back();
    }
    out += Fold(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// At most 18 digits are taken, so the value cannot overflow an int64_t. A leading zero is refused,
// so that "c01" does not name the container c1. `out` may have been written even when the result
// is false, so callers must not use it then.
bool Number(std::string_view text, int64_t& out) {
  if (text.empty() || text.size() > 18) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0 &&
         (text.size() == 1 || text[0] != '0');
}

// --- Requests

using wire::BerOwner;
using wire::Text;

// Which attributes a search asked for.
struct Wanted {
  // These two are set by "*" and "+", or `user` by a missing attribute list; names asked for one
  // by one go into `names`.
  bool user = false, operational = false;
  std::vector<std::string> names;  // folded
  // A name in the list counts whichever kind of attribute it is, so operational attributes can be
  // asked for by name without "+". The caller must pass the name in lower case, as the comparison
  // is exact.
  bool Has(std::string_view folded, bool isOperational) const {
    if (isOperational ? operational : user) return true;
    return std::find(names.begin(), names.end(), folded) != names.end();
  }
};

struct Request : wire::Request {
  Wanted wanted;
  // The filter: every entry, one class (folded), or one this server cannot evaluate.
  bool filterOk = true;
  // Empty for a presence filter, which Matches takes as every entry.
  std::string filterClass;
};

// False means that the filter could not be decoded. A filter that decodes but is not supported
// gives true with filterOk cleared, so that StartSearch can answer it with a result code and the
// connection lives on.
bool ParseFilter(BerElement* ber, Request& r) {
  ber_len_t len = 0;
  ber_tag_t tag = ber_peek_tag(ber, &len);
  if (tag == LDAP_FILTER_PRESENT) {
    struct berval attr {};
    // "m" makes the berval point into the request's own buffer instead of allocating, so there is
    // nothing to free, and the text has to be copied (Lower does so) before that buffer goes.
    if (ber_scanf(ber, "m", &attr) == LBER_ERROR) return false;
    r.filterOk = Lower(Text(attr)) == "objectclass";
  } else if (tag == LDAP_FILTER_EQUALITY) {
    struct berval attr {}, value{};
    if (ber_scanf(ber, "{mm}", &attr, &value) == LBER_ERROR) return false;
    r.filterOk = Lower(Text(attr)) == "objectclass";
    r.filterClass = Lower(Text(value));
  } else {
    // Skips the whole filter element, so that decoding can continue with what follows it in the
    // request.
    if (ber_scanf(ber, "x") == LBER_ERROR) return false;
    r.filterOk = false;
  }
  return true;
}

bool Parse(const std::string& bytes, Request& r) {
  bool any = false, none = false;
  wire::SearchHooks hooks{[&r](BerElement* ber) { return ParseFilter(ber, r); },
                          [&](std::string attr) {
                            std::string name = Lower(attr);
                            any = true;
                            if (name == "*") {
                              r.wanted.user = true;
                            } else if (name == "+") {
                              r.wanted.operational = true;
                            } else if (name == LDAP_NO_ATTRS) {
                              none = true;
                            } else {
                              r.wanted.names.push_back(std::move(name));
                            }
                          }};
  if (!wire::Parse(bytes, r, hooks)) return false;
  // No list is every user attribute; "1.1" alone is none.
  if (r.tag == LDAP_REQ_SEARCH &&
      (!any || (none && !r.wanted.operational && r.wanted.names.empty() && !r.wanted.user))) {
    // Sets `user` when there was no list and leaves it false for "1.1" alone, which gives entries
    // with a DN and no attributes. For "1.1" together with "cn" this branch is not taken and cn is
    // sent.
    r.wanted.user = !any;
  }
  return true;
}

long FrameSize(std::string_view in) {
  return wire::FrameSize(in, kMaxRequest);
}

// --- Answers

struct Done {
  // What goes into a final response. The paged results control is added when `paged` is set, even
  // with an empty cookie, since that is how a client learns that the last page has come.
  int code = LDAP_SUCCESS;
  std::string matched;
  std::string diagnostic;
  bool paged = false;
  std::string cookie;
  std::optional<std::string> value;  // an extended response's
};

void AppendFlat(BerElement* ber, std::string& out) {
  struct berval bv {};
  // With 0 as its last argument ber_flatten2 lends its own buffer instead of copying, so the bytes
  // must be appended here while `ber` is still alive.
  if (ber_flatten2(ber, &bv, 0) != 0) throw std::bad_alloc();
  out.append(bv.bv_val, bv.bv_len);
}

void AppendResult(std::string& out, int msgid, ber_tag_t tag, const Done& d) {
  // Two sequences are opened, the message and the response within it. The extended value belongs
  // inside the response and the controls after it but still inside the message, so the order of
  // the closing braces matters.
  BerOwner b = wire::NewBer();
  ber_printf(b.ber, "{it{ess", static_cast<ber_int_t>(msgid), tag, static_cast<ber_int_t>(d.code),
             d.matched.c_str(), d.diagnostic.c_str());
  if (d.value) ber_printf(b.ber, "to", LDAP_TAG_EXOP_RES_VALUE, d.value->data(), d.value->size());
  ber_printf(b.ber, "}");
  if (d.paged) {
    // A control's value is an octet string that itself holds BER, so it is encoded in a buffer of
    // its own first. The 0 before the cookie is the size estimate, which the protocol reads as
    // unknown.
    BerOwner v = wire::NewBer();
    ber_printf(v.ber, "{io}", static_cast<ber_int_t>(0), d.cookie.data(), d.cookie.size());
    std::string value;
    AppendFlat(v.ber, value);
    ber_printf(b.ber, "t{{so}}", LDAP_TAG_CONTROLS, LDAP_CONTROL_PAGEDRESULTS, value.data(),
               value.size());
  }
  ber_printf(b.ber, "}");
  AppendFlat(b.ber, out);
}

// One search entry, written into `ber`.
class EntryWriter {
 public:
  // Call Begin once, then Attribute as often as needed, then End: Begin opens three nested
  // sequences (message, entry, attribute list) and End closes exactly those three.
  EntryWriter(BerElement* ber, int msgid, bool typesOnly)
      : ber_(ber), msgid_(msgid), typesOnly_(typesOnly) {}
  void Begin(std::string_view dn) {
    ber_printf(ber_, "{it{o{", static_cast<ber_int_t>(msgid_), LDAP_RES_SEARCH_ENTRY, dn.data(),
               dn.size());
  }
  void Attribute(const char* type, std::initializer_list<std::string_view> values) {
    ber_printf(ber_, "{s[", type);
    // For a types-only search the value set is still opened and closed, but stays empty.
    if (!typesOnly_) {
      for (std::string_view v : values) ber_printf(ber_, "o", v.data(), v.size());
    }
    ber_printf(ber_, "]}");
  }
  void End() { ber_printf(ber_, "}}}"); }

 private:
  BerElement* ber_;
  int msgid_;
  bool typesOnly_;
};

// A search in progress. While it runs, from <= next <= pageEnd <= end holds; `from` is kept as the
// lower bound for checking a cookie.
struct Search {
  Request request;
  // Positions still to send: [next, end). Over containers when `containersOnly` (position K is
  // container K), else over the subtree order.
  int64_t next = 0, end = 0, from = 0;
  bool containersOnly = false;
  int64_t pageEnd = 0;  // where the page ends
  // Counts entries that matched, not positions, and is set for searches without paging only.
  int64_t sizeLeft = -1;  // entries the size limit still allows; -1: no limit
};

// One client. `in` holds bytes not yet forming a whole message; `out` holds answers, of which the
// first `written` bytes have been sent. The destructor closes the socket, so a Conn must have one
// owner and dropping it from `conns` ends the connection.
struct Conn {
  int fd = -1;
  std::string in;
  std::string out;
  size_t written = 0;
  bool done = false;
  bool bound = false;
  std::string boundDn;
  std::deque<Search> searches;  // taking turns
  ~Conn() { close(fd); }
  size_t Queued() const { return out.size() - written; }
};

}  // namespace

struct ScaleLdapServer::Loop {
  explicit Loop(ScaleLdapOptions o)
      : options(std::move(o)),
        tree(options.shape),
        listener(options.port, options.lifetime, "the scale LDAP server"),
        suffix(NormalDn(options.shape.suffix)) {
    size_t eq = options.shape.suffix.find('=');
    suffixType = options.shape.suffix.substr(0, eq);
    suffixValue = eq == std::string::npos ? "" : options.shape.suffix.substr(eq + 1);
  }

  // The order of these members matters: the constructor moves its argument into `options` first
  // and then builds the tree, the listener and the normal suffix from it.
  ScaleLdapOptions options;
  Tree tree;
  LoopbackListener listener;
  std::string suffix;  // normal
  std::string suffixType, suffixValue;
  std::vector<std::unique_ptr<Conn>> conns;
  // Atomic because the server's thread adds to them while other threads read them through
  // ScaleLdapServer.
  std::atomic<int64_t> searchesDone{0}, entriesSent{0};
  // Kept between entries so that its memory is reused; the server's thread alone writes to it.
  std::string scratch;  // a DN being written

  void Run() {
    while (Step()) {
    }
    listener.Close();
    conns.clear();
  }

  bool Step() {
    bool busy = false;
    for (const auto& c : conns) {
      if (!c->done && !c->searches.empty() && c->Queued() < kQueueTarget) {
        Produce(*c);
      }
      busy = busy || (!c->searches.empty() && c->Queued() < kQueueTarget);
    }
    std::vector<pollfd> fds = listener.PollSet();
    for (const auto& c : conns) {
      // POLLOUT is asked for only while output waits. An idle socket can nearly always be written
      // to, so asking for it without need would make poll return at once, over and over.
      short events = static_cast<short>(POLLIN | (c->Queued() > 0 ? POLLOUT : 0));
      fds.push_back({c->fd, events, 0});
    }
    auto next = busy ? LoopbackListener::Clock::now() : listener.End();
    if (!listener.Poll(fds, next)) return false;
    // Taken before Accept, which appends to `conns`: a connection accepted in this step has no
    // entry in `fds` yet.
    size_t polled = conns.size();
    if (LoopbackListener::Accepting(fds)) Accept();
    for (size_t i = 0; i < polled; ++i) {
      Conn& c = *conns[i];
      // The listener's own descriptors take the first two places of `fds`, and the connections
      // follow in the order of `conns`. A change to what PollSet returns has to be matched here.
      short revents = fds[2 + i].revents;
      // Hang-ups and errors go through Read as well, so that recv reports them and marks the
      // connection as done.
      if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) Read(c);
      // Tried whatever poll reported, so an answer that Read has just queued can leave in the same
      // step. If the socket takes nothing, Write simply returns.
      if (!c.done && c.Queued() > 0) Write(c);
    }
    // Connections are removed only after the loop, since removing one earlier would shift the
    // others away from their places in `fds`.
    std::erase_if(conns, [](const std::unique_ptr<Conn>& c) { return c->done; });
    return true;
  }

  void Accept() {
    // Takes waiting connections until accept fails. The listening socket must be non-blocking, or
    // the last call would hold up all the other clients.
    while (true) {
      int fd = accept(listener.Fd(), nullptr, nullptr);
      if (fd < 0) return;
      PrepareSocket(fd);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      conns.push_back(std::move(c));
    }
  }

  void Read(Conn& c) {
    char buffer[kReadSize];
    while (!c.done) {
      ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      if (n <= 0) {
        c.done = true;
        return;
      }
      c.in.append(buffer, static_cast<size_t>(n));
      long size = 0;
      size_t at = 0;
      // One recv may bring several messages or part of one: of 100 bytes holding two messages of
      // 40, the last 20 stay in `in` until more arrive. The offset `at` lets the handled bytes be
      // erased once, after the loop.
      while ((size = FrameSize(std::string_view(c.in).substr(at))) > 0) {
        std::string message = c.in.substr(at, static_cast<size_t>(size));
        at += static_cast<size_t>(size);
        if (!Handle(c, message)) {
          c.done = true;
          return;
        }
      }
      c.in.erase(0, at);
      if (size < 0) c.done = true;
    }
  }

  void Write(Conn& c) {
    while (c.Queued() > 0) {
      // MSG_NOSIGNAL turns writing to a closed connection into an error; without it SIGPIPE would
      // by default end the whole process.
      ssize_t n = send(c.fd, c.out.data() + c.written, c.Queued(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c.done = true;
        return;
      }
      c.written += static_cast<size_t>(n);
    }
    // Reached only when everything is sent. After a partial send the sent bytes stay at the front
    // and `written` marks where to go on.
    c.out.clear();
    c.written = 0;
  }

  // Returns false when the connection is to end: a request that cannot be parsed, an unbind, or an
  // operation this server does not know, none of which gets an answer.
  bool Handle(Conn& c, const std::string& message) {
    Request r;
    if (!Parse(message, r)) return false;
    Done d;
    switch (r.tag) {
      case LDAP_REQ_BIND:
        if (r.version != LDAP_VERSION3) {
          d.code = LDAP_PROTOCOL_ERROR;
        } else if (!r.simple) {
          // A DN and a password must come together or both be missing (an anonymous bind). With an
          // empty options.password any password is accepted for any DN.
          d.code = LDAP_AUTH_METHOD_NOT_SUPPORTED;
        } else if (r.dn.empty() != r.password.empty()) {
          d.code = LDAP_UNWILLING_TO_PERFORM;
          d.diagnostic = "unauthenticated bind";
        } else if (!r.dn.empty() && !options.password.empty() && r.password != options.password) {
          d.code = LDAP_INVALID_CREDENTIALS;
        }
        // Wipes the password from the request; unlike memset, explicit_bzero is not optimised away
        // as a write to memory no longer used.
        explicit_bzero(r.password.data(), r.password.size());
        if (d.code == LDAP_SUCCESS) c.boundDn = r.dn;
        AppendResult(c.out, r.msgid, LDAP_RES_BIND, d);
        return true;
      case LDAP_REQ_UNBIND:
        return false;
      case LDAP_REQ_ABANDON:
        // An abandoned search gets no final result, as the protocol has it. Entries already in
        // `out` are still sent, and a message ID that matches no running search changes nothing.
        std::erase_if(c.searches, [&](const Search& s) { return s.request.msgid == r.target; });
        return true;
      case LDAP_REQ_EXTENDED:
        if (r.oid == kWhoAmIOid) {
          d.value = c.boundDn.empty() ? "" : "dn:" + c.boundDn;
        } else {
          d.code = LDAP_PROTOCOL_ERROR;
          d.diagnostic = "unsupported extended operation";
        }
        AppendResult(c.out, r.msgid, LDAP_RES_EXTENDED, d);
        return true;
      case LDAP_REQ_SEARCH:
        StartSearch(c, std::move(r));
        return true;
      default:
        return false;
    }
  }

  // The entry a normal DN names, if the tree has it.
  std::optional<Entry> Find(const std::string& normal) const {
    if (normal == suffix) return Entry{};
    if (!normal.ends_with("," + suffix)) return std::nullopt;
    // What stands before the comma and the suffix. For "cn=e5,ou=c2" the part after the first
    // comma names the container and the part before it the leaf. A deeper name fails, because its
    // remainder after the first comma does not start with "ou=c".
    std::string_view rest(normal.data(), normal.size() - suffix.size() - 1);
    int64_t k = 0, j = 0;
    size_t comma = rest.find(',');
    std::string_view unit = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
    if (!unit.starts_with("ou=c") || !Number(unit.substr(4), k) || k >= tree.shape.containers) {
      return std::nullopt;
    }
    if (comma == std::string_view::npos) return Entry{Kind::kContainer, k, 0};
    std::string_view leaf = rest.substr(0, comma);
    if (!leaf.starts_with("cn=e") || !Number(leaf.substr(4), j) || j >= tree.shape.LeavesIn(k)) {
      return std::nullopt;
    }
    return Entry{Kind::kLeaf, k, j};
  }

  // The inverse of Tree::At: leaf 1 of container 1 in the 14-entry tree is at 6 + 1 + 1 = 8.
  int64_t Position(const Entry& e) const {
    return e.kind == Kind::kSuffix ? 0 : tree.Start(e.k) + (e.kind == Kind::kLeaf ? 1 + e.j : 0);
  }

  void StartSearch(Conn& c, Request r) {
    Done d;
    // The root DSE is answered before the filter is looked at, so any filter that decodes will do,
    // and such a search does not count in searchesDone.
    if (r.dn.empty() && r.scope == LDAP_SCOPE_BASE) {
      RootDse(c.out, r);
      AppendResult(c.out, r.msgid, LDAP_RES_SEARCH_RESULT, d);
      return;
    }
    if (!r.filterOk) {
      d.code = LDAP_UNWILLING_TO_PERFORM;
      d.diagnostic = "this server evaluates only (objectClass=*) and (objectClass=NAME)";
      AppendResult(c.out, r.msgid, LDAP_RES_SEARCH_RESULT, d);
      return;
    }
    std::optional<Entry> base = Find(NormalDn(r.dn));
    if (!base) {
      d.code = LDAP_NO_SUCH_OBJECT;
      d.matched = options.shape.suffix;
      AppendResult(c.out, r.msgid, LDAP_RES_SEARCH_RESULT, d);
      return;
    }
    Search s;
    int64_t at = Position(*base);
    // The number of entries in the base's subtree, itself included. As leaves follow their
    // container directly, the subtree is the range [at, at + size).
    int64_t size = 1 + (base->kind == Kind::kSuffix      ? tree.shape.entries - 1
                        : base->kind == Kind::kContainer ? tree.shape.LeavesIn(base->k)
                                                         : 0);
    if (r.scope == LDAP_SCOPE_BASE) {
      s.from = at;
      s.end = at + 1;
    } else if (r.scope == LDAP_SCOPE_ONELEVEL) {
      // The containers below the suffix are not neighbours in the subtree order, so this one case
      // counts containers instead. Below container 1 of the 14-entry tree one level is [7, 10);
      // below a leaf the range is empty.
      s.containersOnly = base->kind == Kind::kSuffix;
      s.from = s.containersOnly ? 0 : at + 1;
      s.end = s.containersOnly ? tree.shape.containers : at + size;
    } else {
      s.from = at;
      s.end = at + size;
    }
    s.next = s.from;
    if (r.paged && !r.cookie.empty()) {
      int64_t from = 0;
      // A cookie is just a position, so it has meaning only with the base and scope of the search
      // that returned it. One equal to `end` is accepted and gives an empty last page.
      if (!Number(r.cookie, from) || from < s.from || from > s.end) {
        d.code = LDAP_PROTOCOL_ERROR;
        d.diagnostic = "unknown cookie";
        AppendResult(c.out, r.msgid, LDAP_RES_SEARCH_RESULT, d);
        return;
      }
      s.next = from;
    }
    // A page ends after pageSize positions; positions the filter skips count, so a page may hold
    // fewer entries, as a real server's may.
    s.pageEnd = r.paged && r.pageSize > 0 ? std::min(s.end, s.next + r.pageSize) : s.end;
    if (!r.paged && r.sizeLimit > 0) s.sizeLeft = r.sizeLimit;
    // The request is moved last, since the lines above still read it; `r` must not be used after
    // this.
    s.request = std::move(r);
    c.searches.push_back(std::move(s));
  }

  void RootDse(std::string& out, const Request& r) {
    BerOwner b = wire::NewBer();
    EntryWriter w(b.ber, r.msgid, r.typesOnly);
    w.Begin("");
    // Either "*" or "+" brings every attribute of the root DSE, without telling user from
    // operational ones.
    bool all = r.wanted.user || r.wanted.operational;
    auto want = [&](const char* name) { return all || r.wanted.Has(Lower(name), false); };
    if (want("objectClass")) w.Attribute("objectClass", {"top"});
    if (want("namingContexts")) w.Attribute("namingContexts", {options.shape.suffix});
    if (want("supportedLDAPVersion")) w.Attribute("supportedLDAPVersion", {"3"});
    if (want("supportedControl")) w.Attribute("supportedControl", {LDAP_CONTROL_PAGEDRESULTS});
    if (want("supportedExtension")) w.Attribute("supportedExtension", {kWhoAmIOid});
    w.End();
    AppendFlat(b.ber, out);
  }

  // Makes the next slice of output of the connection's searches, one turn each.
  void Produce(Conn& c) {
    while (!c.searches.empty() && c.Queued() < kQueueTarget) {
      // Taken from the front and, if unfinished, put at the back, so that searches rotate. The
      // queue is checked between turns, so it can pass kQueueTarget by the output of one turn.
      Search s = std::move(c.searches.front());
      c.searches.pop_front();
      if (Turn(c, s)) c.searches.push_back(std::move(s));
    }
  }

  // The classes accepted here have to agree with the objectClass values WriteEntry sends, or a
  // filter would miss entries that show the class.
  bool Matches(const Search& s, const Entry& e) const {
    const std::string& cls = s.request.filterClass;
    if (cls.empty() || cls == "top") return true;
    switch (e.kind) {
      case Kind::kSuffix:
        return cls == Lower(SuffixClass());
      case Kind::kContainer:
        return cls == "organizationalunit";
      case Kind::kLeaf:
        return tree.Device(e) ? cls == "device"
                              : cls == "person" || cls == "organizationalperson" ||
                                    cls == "inetorgperson";
    }
    return false;
  }

  std::string SuffixClass() const {
    std::string t = Lower(suffixType);
    return t == "o" ? "organization" : t == "dc" ? "domain" : t == "ou" ? "organizationalUnit"
                                                                          : "country";
  }

  // One turn of a search; false once it has ended.
  bool Turn(Conn& c, Search& s) {
    const Request& r = s.request;
    int made = 0;
    while (made < kTurn && s.next < s.pageEnd && s.sizeLeft != 0) {
      Entry e = s.containersOnly ? Entry{Kind::kContainer, s.next, 0} : tree.At(s.next);
      // Moved on before the filter is applied, so `next` is already the right place to resume
      // after a skipped entry, a full turn or the end of a page.
      ++s.next;
      if (!Matches(s, e)) continue;
      BerOwner b = wire::NewBer();
      WriteEntry(b.ber, r, e);
      AppendFlat(b.ber, c.out);
      ++made;
      if (s.sizeLeft > 0) --s.sizeLeft;
    }
    // Counts entries as they are put into the queue, which may be before the socket has taken
    // them.
    entriesSent += made;
    if (s.next < s.pageEnd && s.sizeLeft != 0) return true;
    Done d;
    // Reaching the limit exactly at the end is a success: 4 entries with a limit of 4 end
    // normally, with a limit of 3 they end with this code.
    if (s.sizeLeft == 0 && s.next < s.pageEnd) d.code = LDAP_SIZELIMIT_EXCEEDED;
    if (r.paged) {
      d.paged = true;
      // Over 14 positions in pages of 5 the cookies are "5" and "10", and the third page ends at
      // 14 with an empty cookie.
      if (s.next < s.end && r.pageSize > 0) {
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, s.next);
        d.cookie.assign(digits, end);
      }
    }
    AppendResult(c.out, r.msgid, LDAP_RES_SEARCH_RESULT, d);
    ++searchesDone;
    return false;
  }

  void WriteEntry(BerElement* ber, const Request& r, const Entry& e) {
    std::string& dn = scratch;
    dn.clear();
    char digits[24];
    // The view returned points into `digits`, which the next call overwrites, so each result must
    // be used up before `number` is called again.
    auto number = [&](int64_t v) {
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
      return std::string_view(digits, static_cast<size_t>(end - digits));
    };
    std::string rdnValue;
    if (e.kind == Kind::kLeaf) {
      rdnValue = "e";
      rdnValue += number(e.j);
      dn += "cn=";
      dn += rdnValue;
      dn += ",";
    }
    if (e.kind != Kind::kSuffix) {
      std::string unit = "c";
      unit += number(e.k);
      // Only for a container: a leaf passes here as well, and its rdnValue must stay the cn value.
      if (e.kind == Kind::kContainer) rdnValue = unit;
      dn += "ou=";
      dn += unit;
      dn += ",";
    }
    dn += options.shape.suffix;
    EntryWriter w(ber, r.msgid, r.typesOnly);
    w.Begin(dn);
    const Wanted& want = r.wanted;
    // A view, so what it refers to must last until it is written below: string literals, or for
    // the suffix the cached member behind SuffixClassView. A temporary from SuffixClass would be
    // gone by then.
    std::string_view structural;
    switch (e.kind) {
      case Kind::kSuffix:
        structural = SuffixClassView();
        if (want.Has("objectclass", false)) w.Attribute("objectClass", {"top", structural});
        if (want.Has(Lower(suffixType), false)) w.Attribute(suffixType.c_str(), {suffixValue});
        break;
      case Kind::kContainer:
        structural = "organizationalUnit";
        if (want.Has("objectclass", false)) w.Attribute("objectClass", {"top", structural});
        if (want.Has("ou", false)) w.Attribute("ou", {rdnValue});
        break;
      case Kind::kLeaf:
        if (tree.Device(e)) {
          structural = "device";
          if (want.Has("objectclass", false)) w.Attribute("objectClass", {"top", structural});
        } else {
          structural = "inetOrgPerson";
          if (want.Has("objectclass", false)) {
            w.Attribute("objectClass", {"top", "person", "organizationalPerson", structural});
          }
          if (want.Has("sn", false)) w.Attribute("sn", {rdnValue});
        }
        if (want.Has("cn", false)) w.Attribute("cn", {rdnValue});
        break;
    }
    if (want.Has("structuralobjectclass", true)) w.Attribute("structuralObjectClass", {structural});
    int64_t children = tree.Children(e);
    if (want.Has("hassubordinates", true)) {
      w.Attribute("hasSubordinates", {children > 0 ? "TRUE" : "FALSE"});
    }
    if (want.Has("numsubordinates", true)) w.Attribute("numSubordinates", {number(children)});
    w.End();
  }

  std::string suffixClass;
  std::string_view SuffixClassView() {
    if (suffixClass.empty()) suffixClass = SuffixClass();
    return suffixClass;
  }
};

ScaleLdapServer::ScaleLdapServer(ScaleLdapOptions options) {
  // Checked before the Loop is built, because its tree divides by the number of containers.
  if (!options.shape.Valid()) throw std::runtime_error("the scale LDAP server's shape is not valid");
  loop_ = std::make_unique<Loop>(std::move(options));
  port_ = loop_->listener.Port();
  // The thread holds a bare pointer to the Loop, so the Loop must outlive it; Stop joins the
  // thread before the members are destroyed.
  thread_ = std::thread([loop = loop_.get()] { loop->Run(); });
}

ScaleLdapServer::~ScaleLdapServer() {
  Stop();
}

void ScaleLdapServer::Stop() {
  // Makes further calls harmless, such as the destructor's after an explicit Stop. The Loop itself
  // is kept, so the shape and the counters can still be read after stopping.
  if (!thread_.joinable()) return;
  // Has to come before the join, which waits until Run has returned.
  loop_->listener.Wake();
  thread_.join();
}

// The reference points into the Loop and is valid as long as this server object. The shape does
// not change once the thread runs, so reading it needs no lock.
const ScaleTreeShape& ScaleLdapServer::Shape() const {
  return loop_->tree.shape;
}

int64_t ScaleLdapServer::SearchesDone() const {
  return loop_->searchesDone;
}

int64_t ScaleLdapServer::EntriesSent() const {
  return loop_->entriesSent;
}

}  // namespace qm::test
