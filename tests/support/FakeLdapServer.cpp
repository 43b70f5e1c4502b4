// The fake LDAP server's event loop and protocol: non-blocking sockets under poll(), requests cut
// out of the byte stream by their BER length and read with liblber, answers written with it, and
// the chosen fault applied to the answers it strikes. Cookies of paged searches are the offset of
// the next page, so a search keeps no state on the server. Filters are not evaluated: every entry
// in a search's scope matches.
#include "FakeLdapServer.h"

#include <lber.h>
#include <ldap.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "LdapWire.h"
#include "LoopbackListener.h"

namespace qm::test {

std::vector<FakeEntry> SmallFakeTree(const std::string& suffix) {
  std::vector<FakeEntry> tree{{suffix, {"top", "organization"}},
                              {"ou=Units," + suffix, {"top", "organizationalUnit"}},
                              {"ou=Empty," + suffix, {"top", "organizationalUnit"}}};
  for (int i = 0; i < 3; ++i) {
    tree.push_back({"cn=d" + std::to_string(i) + "," + suffix, {"top", "device"}});
    tree.push_back({"cn=u" + std::to_string(i) + ",ou=Units," + suffix, {"top", "device"}});
  }
  tree.push_back({"ou=Inner,ou=Units," + suffix, {"top", "organizationalUnit"}});
  tree.push_back({"cn=deep,ou=Inner,ou=Units," + suffix, {"top", "device"}});
  return tree;
}

namespace {

constexpr const char* kWhoAmIOid = "1.3.6.1.4.1.4203.1.11.3";
constexpr size_t kReadSize = 64 * 1024;
// A request larger than this is no client's: the connection is closed.
constexpr size_t kMaxRequest = 1 << 20;
// Beyond this much queued output a connection is not read, so a client that never reads cannot
// make the server's memory grow.
constexpr size_t kMaxQueued = 16 << 20;
constexpr uint32_t kHugeLength = 1u << 30;

// --- Encoding

using wire::BerOwner;
using wire::NewBer;
using wire::Reader;
using wire::Text;

using Attributes = std::vector<std::pair<std::string, std::vector<std::string>>>;

std::string EntryMessage(int msgid, const std::string& dn, const Attributes& attrs,
                         bool typesOnly) {
  BerOwner b = NewBer();
  ber_printf(b.ber, "{it{s{", static_cast<ber_int_t>(msgid), LDAP_RES_SEARCH_ENTRY, dn.c_str());
  for (const auto& [type, values] : attrs) {
    ber_printf(b.ber, "{s[", type.c_str());
    if (!typesOnly) {
      for (const std::string& v : values) ber_printf(b.ber, "o", v.data(), v.size());
    }
    ber_printf(b.ber, "]}");
  }
  ber_printf(b.ber, "}}}");
  return b.Bytes();
}

std::string ReferenceMessage(int msgid, const std::string& url) {
  BerOwner b = NewBer();
  ber_printf(b.ber, "{it{s}}", static_cast<ber_int_t>(msgid), LDAP_RES_SEARCH_REFERENCE,
             url.c_str());
  return b.Bytes();
}

struct Done {
  int code = LDAP_SUCCESS;
  std::string diagnostic;
  std::string referral;  // a URL, for code LDAP_REFERRAL
  std::string pagedCookie;
  bool paged = false;  // return the paged-results control
  int estimate = 0;
  std::optional<std::string> value;  // an extended response's value
};

std::string ResultMessage(int msgid, ber_tag_t tag, const Done& d) {
  BerOwner b = NewBer();
  ber_printf(b.ber, "{it{ess", static_cast<ber_int_t>(msgid), tag, static_cast<ber_int_t>(d.code),
             "", d.diagnostic.c_str());
  if (!d.referral.empty()) ber_printf(b.ber, "t{s}", LDAP_TAG_REFERRAL, d.referral.c_str());
  if (d.value) ber_printf(b.ber, "to", LDAP_TAG_EXOP_RES_VALUE, d.value->data(), d.value->size());
  ber_printf(b.ber, "}");
  if (d.paged) {
    BerOwner v = NewBer();
    ber_printf(v.ber, "{io}", static_cast<ber_int_t>(d.estimate), d.pagedCookie.data(),
               d.pagedCookie.size());
    std::string value = v.Bytes();
    ber_printf(b.ber, "t{{so}}", LDAP_TAG_CONTROLS, LDAP_CONTROL_PAGEDRESULTS, value.data(),
               value.size());
  }
  ber_printf(b.ber, "}");
  return b.Bytes();
}

// The start of a message whose length claims kHugeLength: a search entry whose DN, made of the
// filler that follows, takes all of it but an empty attribute list at the end.
std::string HugePrefix(int msgid) {
  std::string id;
  for (uint32_t v = static_cast<uint32_t>(msgid); v != 0; v >>= 8) {
    id.insert(id.begin(), static_cast<char>(v & 0xFF));
  }
  if (id.empty() || (static_cast<unsigned char>(id[0]) & 0x80) != 0) id.insert(id.begin(), '\0');
  auto header = [](char tag, uint32_t length) {
    return std::string{tag,
                       '\x84',
                       static_cast<char>(length >> 24),
                       static_cast<char>(length >> 16),
                       static_cast<char>(length >> 8),
                       static_cast<char>(length)};
  };
  std::string messageId = std::string{'\x02', static_cast<char>(id.size())} + id;
  uint32_t entry = kHugeLength - static_cast<uint32_t>(messageId.size()) - 6;
  uint32_t dn = entry - 6 - 2;
  return header('\x30', kHugeLength) + messageId + header('\x64', entry) + header('\x04', dn);
}

// --- Decoding

struct Request : wire::Request {
  std::vector<std::string> attrs;
};

bool Parse(const std::string& bytes, Request& r) {
  return wire::Parse(bytes, r, {{}, [&r](std::string attr) { r.attrs.push_back(std::move(attr)); }});
}

long FrameSize(const std::string& in) {
  return wire::FrameSize(in, kMaxRequest);
}

// --- The tree

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Compared as the tests' simple DNs need: letter case and blanks around separators do not count.
std::string NormalDn(std::string_view dn) {
  std::string out;
  bool escaped = false;
  for (char c : dn) {
    bool separator = !escaped && (c == ',' || c == '=');
    if (!escaped && c == ' ' && (out.empty() || out.back() == ',' || out.back() == '=')) continue;
    while (separator && !out.empty() && out.back() == ' ') out.pop_back();
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    escaped = !escaped && c == '\\';
  }
  return out;
}

// The position of the comma that ends the first RDN, or npos.
size_t FirstComma(std::string_view dn) {
  for (size_t i = 0; i < dn.size(); ++i) {
    if (dn[i] == '\\') {
      ++i;
    } else if (dn[i] == ',') {
      return i;
    }
  }
  return std::string_view::npos;
}

struct Node {
  std::string dn;
  std::string normal;
  std::string parent;  // normal
  std::vector<std::string> classes;
  std::string rdnType, rdnValue;
  bool hasChildren = false;
};

Node MakeNode(const std::string& dn, std::vector<std::string> classes) {
  Node n;
  n.dn = dn;
  n.normal = NormalDn(dn);
  size_t comma = FirstComma(n.normal);
  n.parent = comma == std::string::npos ? "" : n.normal.substr(comma + 1);
  std::string rdn = dn.substr(0, FirstComma(dn));
  size_t eq = rdn.find('=');
  n.rdnType = rdn.substr(0, eq);
  n.rdnValue = eq == std::string::npos ? "" : rdn.substr(eq + 1);
  n.classes = std::move(classes);
  return n;
}

bool Wanted(const std::vector<std::string>& attrs, const std::string& name, bool operational) {
  bool named = std::any_of(attrs.begin(), attrs.end(),
                           [&](const std::string& a) { return Lower(a) == Lower(name); });
  if (named) return true;
  if (operational) return std::find(attrs.begin(), attrs.end(), "+") != attrs.end();
  return attrs.empty() || std::find(attrs.begin(), attrs.end(), "*") != attrs.end();
}

std::string UrlEscaped(const std::string& dn) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char c : dn) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || std::strchr("-._~,=+", c) != nullptr) {
      out += c;
    } else {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    }
  }
  return out;
}

const char* ScopeName(int scope) {
  return scope == LDAP_SCOPE_BASE ? "base" : scope == LDAP_SCOPE_ONELEVEL ? "one" : "sub";
}

bool IsSearchFault(FakeFault::Kind kind) {
  switch (kind) {
    case FakeFault::kHugeMessage:
    case FakeFault::kEndlessPages:
    case FakeFault::kOversizedPage:
    case FakeFault::kNoResult:
    case FakeFault::kNoAnswer:
    case FakeFault::kCutMidMessage:
    case FakeFault::kReferenceLoop:
    case FakeFault::kTrickle:
    case FakeFault::kEndless:
      return true;
    default:
      return false;
  }
}

struct Conn {
  int fd = -1;
  int id = 0;
  std::string in;
  std::string out;
  size_t written = 0;  // of `out`
  size_t fill = 0;     // filler bytes still to send once `out` is written
  std::string boundDn;
  bool reading = true;
  bool silent = false;  // reads and records, answers nothing
  bool closeAfterWrite = false;
  bool done = false;  // to be closed
  // Messages held back until their time comes (kTrickle), in the order they go out.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> later;
  // A search answered without end (kEndless), and when its next entry is due.
  std::optional<Request> endless;
  std::chrono::steady_clock::time_point endlessDue{};

  ~Conn() { close(fd); }
  size_t Queued() const { return out.size() - written + fill; }
};

}  // namespace

struct FakeLdapServer::Loop {
  explicit Loop(FakeLdapOptions o)
      : options(std::move(o)), listener(options.port, options.lifetime, "the fake LDAP server") {}

  FakeLdapOptions options;
  LoopbackListener listener;
  std::vector<Node> nodes;
  std::map<std::string, size_t> byDn;  // normal DN -> index in nodes
  std::vector<std::unique_ptr<Conn>> conns;
  int strikeCandidates = 0;
  long madeUp = 0;  // serial of made-up entries and endless cookies

  mutable std::mutex mutex;
  mutable std::condition_variable seen;
  FakeLog log;

  void Build() {
    if (options.entries.empty()) options.entries = SmallFakeTree(options.suffix);
    for (const FakeEntry& e : options.entries) {
      byDn[NormalDn(e.dn)] = nodes.size();
      nodes.push_back(MakeNode(e.dn, e.classes));
    }
    for (const Node& n : nodes) {
      auto parent = byDn.find(n.parent);
      if (parent != byDn.end()) nodes[parent->second].hasChildren = true;
    }
  }

  void Run() {
    while (Step()) {
    }
    // The listener first: whoever sees a connection end finds nothing listening any more.
    listener.Close();
    conns.clear();
  }

  // One pass of the loop; false once it should stop.
  bool Step() {
    auto now = std::chrono::steady_clock::now();
    auto next = listener.End();
    for (const auto& c : conns) {
      while (!c->later.empty() && c->later.front().first <= now) {
        c->out += c->later.front().second;
        c->later.pop_front();
      }
      if (!c->later.empty()) next = std::min(next, c->later.front().first);
      if (c->endless) next = std::min(next, Endless(*c, now));
    }
    std::vector<pollfd> fds = listener.PollSet();
    for (const auto& c : conns) {
      short events = static_cast<short>((c->reading && c->Queued() < kMaxQueued ? POLLIN : 0) |
                                        (c->Queued() > 0 ? POLLOUT : 0));
      // A socket with nothing wanted stays out: a hung-up one would wake poll() again and again.
      fds.push_back({events != 0 ? c->fd : -1, events, 0});
    }
    if (!listener.Poll(fds, next)) return false;
    size_t polled = conns.size();
    if (LoopbackListener::Accepting(fds)) Accept();
    for (size_t i = 0; i < polled; ++i) {
      Conn& c = *conns[i];
      short revents = fds[2 + i].revents;
      if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && c.reading) Read(c);
      if (!c.done) Write(c);
    }
    std::erase_if(conns, [](const std::unique_ptr<Conn>& c) { return c->done; });
    return true;
  }

  void Accept() {
    for (;;) {
      int fd = accept(listener.Fd(), nullptr, nullptr);
      if (fd < 0) return;
      PrepareSocket(fd);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      std::lock_guard<std::mutex> lock(mutex);
      c->id = ++log.connections;
      if (options.fault.kind == FakeFault::kSilentAfterAccept) {
        c->reading = false;
        ++log.struck;
      }
      conns.push_back(std::move(c));
    }
  }

  void Read(Conn& c) {
    char buffer[kReadSize];
    while (c.reading && !c.done && c.Queued() < kMaxQueued) {
      ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      if (n <= 0) {
        std::lock_guard<std::mutex> lock(mutex);
        ++log.closedByClient;
        c.done = true;
        return;
      }
      c.in.append(buffer, static_cast<size_t>(n));
      long size = 0;
      while (c.reading && (size = FrameSize(c.in)) > 0) {
        std::string message = c.in.substr(0, static_cast<size_t>(size));
        c.in.erase(0, static_cast<size_t>(size));
        if (!Handle(c, message)) size = -1;
        if (size < 0) break;
      }
      if (size < 0) c.done = true;
    }
  }

  void Write(Conn& c) {
    while (true) {
      if (c.written == c.out.size()) {
        c.out.clear();
        c.written = 0;
        if (c.fill == 0) break;
        size_t n = std::min(c.fill, kReadSize);
        c.out.assign(n, 'x');
        c.fill -= n;
      }
      ssize_t n = send(c.fd, c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c.done = true;
        return;
      }
      c.written += static_cast<size_t>(n);
    }
    if (c.closeAfterWrite) c.done = true;
  }

  FakeOp OpOf(ber_tag_t tag) const {
    switch (tag) {
      case LDAP_REQ_BIND:
        return FakeOp::kBind;
      case LDAP_REQ_UNBIND:
        return FakeOp::kUnbind;
      case LDAP_REQ_SEARCH:
        return FakeOp::kSearch;
      case LDAP_REQ_ABANDON:
        return FakeOp::kAbandon;
      case LDAP_REQ_EXTENDED:
        return FakeOp::kExtended;
      default:
        return FakeOp::kOther;
    }
  }

  void Record(const Conn& c, Request& r, bool struck) {
    FakeRequest rec;
    rec.connection = c.id;
    rec.messageId = r.msgid;
    rec.op = OpOf(r.tag);
    rec.dn = rec.op == FakeOp::kExtended ? r.oid : r.dn;
    if (rec.op == FakeOp::kSearch) rec.scope = r.scope;
    if (r.paged) rec.pageSize = r.pageSize;
    rec.abandoned = r.target;
    rec.struck = struck;
    std::lock_guard<std::mutex> lock(mutex);
    ++log.counts[static_cast<size_t>(rec.op)];
    if (struck) ++log.struck;
    if (log.requests.size() < FakeLog::kMaxKept) log.requests.push_back(std::move(rec));
    seen.notify_all();
  }

  // False: the connection is to be closed.
  bool Handle(Conn& c, const std::string& message) {
    Request r;
    if (!Parse(message, r)) return false;
    bool struck = false;
    if (!c.silent) {
      if (r.tag == LDAP_REQ_BIND && options.fault.kind == FakeFault::kSilentBind) {
        c.silent = struck = true;
      } else if (r.tag == LDAP_REQ_BIND && options.fault.kind == FakeFault::kRefuseBind) {
        struck = !r.dn.empty();
      } else if (r.tag == LDAP_REQ_SEARCH) {
        struck = Strikes(r);
      }
    }
    bool ok = c.silent || Answer(c, r, struck);
    explicit_bzero(r.password.data(), r.password.size());
    Record(c, r, struck);
    return ok;
  }

  bool Strikes(const Request& r) {
    const FakeFault& f = options.fault;
    if (!IsSearchFault(f.kind)) return false;
    if ((f.kind == FakeFault::kEndlessPages || f.kind == FakeFault::kOversizedPage) && !r.paged)
      return false;
    if (r.dn.empty() && r.scope == LDAP_SCOPE_BASE && !f.rootDse) return false;
    if (f.scope >= 0 && r.scope != f.scope) return false;
    if (!f.base.empty() && NormalDn(r.dn) != NormalDn(f.base)) return false;
    return strikeCandidates++ >= f.after;
  }

  bool Answer(Conn& c, const Request& r, bool struck) {
    switch (r.tag) {
      case LDAP_REQ_BIND: {
        Done d;
        if (struck) {
          d.code = LDAP_INVALID_CREDENTIALS;
          d.diagnostic = options.fault.text;
        } else if (r.version != LDAP_VERSION3) {
          d.code = LDAP_PROTOCOL_ERROR;
        } else if (!r.simple) {
          d.code = LDAP_AUTH_METHOD_NOT_SUPPORTED;
        } else if (r.dn.empty() != r.password.empty()) {
          d.code = LDAP_UNWILLING_TO_PERFORM;
          d.diagnostic = "unauthenticated bind";
        } else if (!options.password.empty() && !r.dn.empty() && !PasswordMatches(r)) {
          d.code = LDAP_INVALID_CREDENTIALS;
        }
        if (d.code == LDAP_SUCCESS) c.boundDn = r.dn;
        c.out += ResultMessage(r.msgid, LDAP_RES_BIND, d);
        return true;
      }
      case LDAP_REQ_UNBIND:
        return false;
      case LDAP_REQ_ABANDON:
        return true;
      case LDAP_REQ_EXTENDED: {
        Done d;
        if (r.oid == kWhoAmIOid) {
          // Anonymous is an empty identity, not none.
          d.value = c.boundDn.empty() ? "" : "dn:" + c.boundDn;
        } else {
          d.code = LDAP_PROTOCOL_ERROR;
          d.diagnostic = "unsupported extended operation";
        }
        c.out += ResultMessage(r.msgid, LDAP_RES_EXTENDED, d);
        return true;
      }
      case LDAP_REQ_SEARCH:
        Search(c, r, struck);
        return true;
      default: {
        // Every other operation is refused, in the response its request calls for.
        static const std::map<ber_tag_t, ber_tag_t> responses{{LDAP_REQ_MODIFY, LDAP_RES_MODIFY},
                                                              {LDAP_REQ_ADD, LDAP_RES_ADD},
                                                              {LDAP_REQ_DELETE, LDAP_RES_DELETE},
                                                              {LDAP_REQ_MODDN, LDAP_RES_MODDN},
                                                              {LDAP_REQ_COMPARE, LDAP_RES_COMPARE}};
        auto it = responses.find(r.tag);
        if (it == responses.end()) return false;
        Done d;
        d.code = LDAP_UNWILLING_TO_PERFORM;
        c.out += ResultMessage(r.msgid, it->second, d);
        return true;
      }
    }
  }

  bool PasswordMatches(const Request& r) const {
    const std::string& want = options.password;
    if (want.size() != r.password.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      diff |= static_cast<unsigned char>(want[i] ^ r.password[i]);
    }
    return diff == 0;
  }

  Attributes AttributesOf(const Node& n, const std::vector<std::string>& attrs) const {
    Attributes out;
    if (Wanted(attrs, "objectClass", false)) out.push_back({"objectClass", n.classes});
    if (!n.rdnType.empty() && Wanted(attrs, n.rdnType, false)) {
      out.push_back({n.rdnType, {n.rdnValue}});
    }
    if (!n.classes.empty() && Wanted(attrs, "structuralObjectClass", true)) {
      out.push_back({"structuralObjectClass", {n.classes.back()}});
    }
    if (Wanted(attrs, "hasSubordinates", true)) {
      out.push_back({"hasSubordinates", {n.hasChildren ? "TRUE" : "FALSE"}});
    }
    return out;
  }

  std::string RootDse(const Request& r) const {
    Attributes all{{"objectClass", {"top"}},
                   {"namingContexts", {options.suffix}},
                   {"supportedLDAPVersion", {"3"}},
                   {"supportedControl", {LDAP_CONTROL_PAGEDRESULTS}},
                   {"supportedExtension", {kWhoAmIOid}}};
    if (!options.schemaNamingContext.empty()) {
      all.push_back({"schemaNamingContext", {options.schemaNamingContext}});
    }
    Attributes out;
    for (auto& a : all) {
      if (Wanted(r.attrs, a.first, false)) out.push_back(std::move(a));
    }
    return EntryMessage(r.msgid, "", out, r.typesOnly);
  }

  // The entries in a search's scope, or none when its base does not exist.
  std::optional<std::vector<const Node*>> InScope(const Request& r) const {
    auto base = byDn.find(NormalDn(r.dn));
    if (base == byDn.end()) return std::nullopt;
    const Node& top = nodes[base->second];
    std::vector<const Node*> out;
    for (const Node& n : nodes) {
      bool below = n.normal.size() > top.normal.size() && n.normal.ends_with("," + top.normal);
      bool in = r.scope == LDAP_SCOPE_BASE       ? &n == &top
                : r.scope == LDAP_SCOPE_ONELEVEL ? n.parent == top.normal
                                                 : &n == &top || below;
      if (in) out.push_back(&n);
    }
    return out;
  }

  // Made-up device entries (or units) below the searched base, each of a DN never sent before.
  void MadeUp(std::string& out, const Request& r, int count, bool containers = false) {
    for (int i = 0; i < count; ++i) {
      std::string serial = std::to_string(++madeUp);
      Node n = containers
                   ? MakeNode("ou=u" + serial + "," + r.dn, {"top", "organizationalUnit"})
                   : MakeNode("cn=e" + serial + "," + r.dn, {"top", "device"});
      out += EntryMessage(r.msgid, n.dn, AttributesOf(n, r.attrs), r.typesOnly);
    }
  }

  // Sends what is due of an endless answer, as far as the client keeps up with it; returns when
  // the loop should look again.
  std::chrono::steady_clock::time_point Endless(Conn& c, std::chrono::steady_clock::time_point now) {
    const int every = options.fault.trickleMs;
    constexpr size_t kAhead = 256 << 10;  // queued for a client that reads as fast as it can
    if (every <= 0) {
      if (c.Queued() < kAhead) MadeUp(c.out, *c.endless, 64, options.fault.containers);
      return c.Queued() < kAhead ? now : listener.End();
    }
    while (c.endlessDue <= now) {
      MadeUp(c.out, *c.endless, 1, options.fault.containers);
      c.endlessDue += std::chrono::milliseconds(every);
    }
    return c.endlessDue;
  }

  std::string SelfUrl(const Request& r) const {
    return "ldap://127.0.0.1:" + std::to_string(listener.Port()) + "/" + UrlEscaped(r.dn) + "??" +
           ScopeName(r.scope);
  }

  // The proper answer to a search: its messages, the result last.
  std::vector<std::string> Proper(const Request& r) const {
    std::vector<std::string> out;
    Done d;
    if (r.dn.empty() && r.scope == LDAP_SCOPE_BASE) {
      out.push_back(RootDse(r));
      out.push_back(ResultMessage(r.msgid, LDAP_RES_SEARCH_RESULT, d));
      return out;
    }
    std::optional<std::vector<const Node*>> found = InScope(r);
    if (!found) {
      d.code = LDAP_NO_SUCH_OBJECT;
      out.push_back(ResultMessage(r.msgid, LDAP_RES_SEARCH_RESULT, d));
      return out;
    }
    size_t from = 0, count = found->size();
    if (r.paged) {
      if (!r.cookie.empty()) {
        char* endPtr = nullptr;
        from = std::strtoul(r.cookie.c_str(), &endPtr, 10);
        if (*endPtr != '\0' || from > found->size()) {
          d.code = LDAP_PROTOCOL_ERROR;
          d.diagnostic = "unknown cookie";
          out.push_back(ResultMessage(r.msgid, LDAP_RES_SEARCH_RESULT, d));
          return out;
        }
      }
      count = std::min(found->size() - from, static_cast<size_t>(std::max(r.pageSize, 0)));
      d.paged = true;
      d.estimate = static_cast<int>(found->size());
      if (from + count < found->size() && r.pageSize > 0)
        d.pagedCookie = std::to_string(from + count);
    } else {
      int limit = r.sizeLimit;
      if (options.sizeLimit > 0 && (limit <= 0 || options.sizeLimit < limit)) {
        limit = options.sizeLimit;
      }
      if (limit > 0 && count > static_cast<size_t>(limit)) {
        count = static_cast<size_t>(limit);
        d.code = LDAP_SIZELIMIT_EXCEEDED;
      }
    }
    for (size_t i = from; i < from + count; ++i) {
      const Node& n = *(*found)[i];
      out.push_back(EntryMessage(r.msgid, n.dn, AttributesOf(n, r.attrs), r.typesOnly));
    }
    if (r.scope != LDAP_SCOPE_BASE && d.pagedCookie.empty() &&
        NormalDn(r.dn) == NormalDn(options.suffix)) {
      for (const std::string& url : options.references) {
        out.push_back(ReferenceMessage(r.msgid, url));
      }
    }
    out.push_back(ResultMessage(r.msgid, LDAP_RES_SEARCH_RESULT, d));
    return out;
  }

  void Search(Conn& c, const Request& r, bool struck) {
    std::vector<std::string> proper = Proper(r);
    auto all = [&](size_t leaveOut) {
      for (size_t i = 0; i + leaveOut < proper.size(); ++i) c.out += proper[i];
    };
    if (!struck) return all(0);
    Done d;
    switch (options.fault.kind) {
      case FakeFault::kHugeMessage: {
        std::string prefix = HugePrefix(r.msgid);
        c.out += prefix;
        c.fill =
            options.fault.hugeSent > prefix.size() ? options.fault.hugeSent - prefix.size() : 0;
        c.silent = true;  // the stream cannot go on after a message that never ends
        return;
      }
      case FakeFault::kEndlessPages:
        MadeUp(c.out, r, options.fault.pageEntries);
        d.paged = true;
        d.pagedCookie = "endless-" + std::to_string(++madeUp);
        c.out += ResultMessage(r.msgid, LDAP_RES_SEARCH_RESULT, d);
        return;
      case FakeFault::kOversizedPage:
        MadeUp(c.out, r, options.fault.oversizedEntries);
        d.paged = true;
        d.estimate = options.fault.oversizedEntries;
        c.out += ResultMessage(r.msgid, LDAP_RES_SEARCH_RESULT, d);
        return;
      case FakeFault::kNoResult:
        return all(1);
      case FakeFault::kNoAnswer:
        return;
      case FakeFault::kEndless:
        c.endless = r;
        c.endlessDue = std::chrono::steady_clock::now();
        return;
      case FakeFault::kTrickle: {
        auto at = std::chrono::steady_clock::now();
        for (std::string& message : proper) {
          at += std::chrono::milliseconds(options.fault.trickleMs);
          c.later.emplace_back(at, std::move(message));
        }
        return;
      }
      case FakeFault::kCutMidMessage:
        c.out += proper.front().substr(0, proper.front().size() / 2);
        c.reading = false;
        c.closeAfterWrite = true;
        return;
      case FakeFault::kReferenceLoop:
        if (r.scope == LDAP_SCOPE_BASE) {
          d.code = LDAP_REFERRAL;
          d.referral = SelfUrl(r);
        } else {
          all(1);
          c.out += ReferenceMessage(r.msgid, SelfUrl(r));
        }
        c.out += ResultMessage(r.msgid, LDAP_RES_SEARCH_RESULT, d);
        return;
      default:
        return all(0);
    }
  }
};

FakeLdapServer::FakeLdapServer(FakeLdapOptions options)
    : loop_(std::make_unique<Loop>(std::move(options))), port_(loop_->listener.Port()) {
  loop_->Build();
  thread_ = std::thread([loop = loop_.get()] { loop->Run(); });
}

FakeLdapServer::~FakeLdapServer() {
  Stop();
}

void FakeLdapServer::Stop() {
  if (!thread_.joinable()) return;
  loop_->listener.Wake();
  thread_.join();
}

FakeLog FakeLdapServer::Log() const {
  std::lock_guard<std::mutex> lock(loop_->mutex);
  return loop_->log;
}

bool FakeLdapServer::WaitFor(FakeOp op, int atLeast, std::chrono::milliseconds within) const {
  std::unique_lock<std::mutex> lock(loop_->mutex);
  return loop_->seen.wait_for(lock, within, [&] { return loop_->log.Count(op) >= atLeast; });
}

}  // namespace qm::test
