#include "LdapBackend.h"

#include <fcntl.h>
#include <lber.h>
#include <ldap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "DirClient.h"
#include "EntryClasses.h"

namespace qm {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPageSize = 1000;
// Counts and existence learnt from a listing answer later questions for this long: a subtree count
// lists every container once and then asks for the count of each, which the listing already saw.
constexpr auto kLearntFor = std::chrono::seconds(5);
// A subtree count lists every container of a subtree and counts each: one subtree search answers
// all of it. What it learns serves containers-only listings and counts for this long.
constexpr auto kSnapshotFor = std::chrono::seconds(30);

const char* kEntryAttrs[] = {"structuralObjectClass", "objectClass",      "hasSubordinates",
                             "numSubordinates",       "subordinateCount", nullptr};
const char* kNoAttrs[] = {LDAP_NO_ATTRS, nullptr};

DirStatus MapLdapError(int rc) {
  switch (rc) {
    case LDAP_SUCCESS:
      return kOk;
    case LDAP_SERVER_DOWN:
    case LDAP_CONNECT_ERROR:
      return kErrServerDown;
    case LDAP_TIMEOUT:
    case LDAP_TIMELIMIT_EXCEEDED:
      return kErrTimeout;
    case LDAP_NO_SUCH_OBJECT:
      return kErrNoSuchEntry;
    case LDAP_SIZELIMIT_EXCEEDED:
      return kErrSizeLimit;
    case LDAP_ADMINLIMIT_EXCEEDED:
      return kErrAdminLimit;
    case LDAP_INVALID_CREDENTIALS:
    case LDAP_INAPPROPRIATE_AUTH:
    case LDAP_STRONG_AUTH_REQUIRED:
    case LDAP_AUTH_METHOD_NOT_SUPPORTED:
      return kErrAuthFailed;
    case LDAP_INSUFFICIENT_ACCESS:
      return kErrAccessDenied;
    case LDAP_INVALID_DN_SYNTAX:
      return kErrBadName;
    case LDAP_NO_MEMORY:
      return kErrNoMemory;
    default:
      return kErrServer;
  }
}

// Connection-level failures: the connection is of no further use.
bool Broken(int rc) {
  return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR || rc == LDAP_TIMEOUT;
}

struct MessageOwner {
  LDAPMessage* msg = nullptr;
  ~MessageOwner() {
    if (msg != nullptr) ldap_msgfree(msg);
  }
};

struct ControlsOwner {
  LDAPControl** controls = nullptr;
  ~ControlsOwner() {
    if (controls != nullptr) ldap_controls_free(controls);
  }
};

struct ValuesOwner {
  struct berval** values = nullptr;
  ~ValuesOwner() {
    if (values != nullptr) ldap_value_free_len(values);
  }
};

std::vector<std::string> Values(LDAP* ld, LDAPMessage* entry, const char* attr) {
  ValuesOwner v;
  v.values = ldap_get_values_len(ld, entry, attr);
  std::vector<std::string> out;
  for (int i = 0; v.values != nullptr && v.values[i] != nullptr; ++i) {
    out.emplace_back(v.values[i]->bv_val, v.values[i]->bv_len);
  }
  return out;
}

// An entry's record from a search result. `name` gets its first RDN (dotted escaping).
// An entry of a search result as the server sent it, read in one pass over its encoding (as
// ldapsearch reads it): listings run to many thousands of entries.
struct RawEntry {
  std::string dn;
  std::vector<std::string> classes;
  std::string structural;
  bool hasSubordinates = false;
  bool counted = false;  // the server gave a count of the entries below
  uint32_t childCount = 0;
};

DirStatus ReadRawEntry(LDAP* ld, LDAPMessage* entry, RawEntry& out) {
  out = RawEntry{};
  BerElement* ber = nullptr;
  struct berval bv {};
  if (ldap_get_dn_ber(ld, entry, &ber, &bv) != LDAP_SUCCESS) {
    if (ber != nullptr) ber_free(ber, 0);
    return kErrServer;
  }
  out.dn.assign(bv.bv_val, bv.bv_len);
  struct berval* values = nullptr;
  while (ldap_get_attribute_ber(ld, entry, ber, &bv, &values) == LDAP_SUCCESS &&
         bv.bv_val != nullptr) {
    std::string_view attr(bv.bv_val, bv.bv_len);
    for (struct berval* v = values; v != nullptr && v->bv_val != nullptr; ++v) {
      std::string_view value(v->bv_val, v->bv_len);
      if (EqualsNoCase(attr, "objectClass")) {
        out.classes.emplace_back(value);
      } else if (EqualsNoCase(attr, "structuralObjectClass")) {
        out.structural.assign(value);
      } else if (EqualsNoCase(attr, "hasSubordinates")) {
        out.hasSubordinates = EqualsNoCase(value, "TRUE");
      } else if (!out.counted && (EqualsNoCase(attr, "numSubordinates") ||
                                  EqualsNoCase(attr, "subordinateCount"))) {
        out.childCount =
            static_cast<uint32_t>(std::strtoul(std::string(value).c_str(), nullptr, 10));
        out.counted = true;
      }
    }
    ber_memfree(values);
    values = nullptr;
  }
  ber_free(ber, 0);
  return kOk;
}

// An entry's record from a search result. `name` gets its first RDN (dotted escaping).
DirStatus EntryFrom(LDAP* ld, LDAPMessage* entry, EntryRecord& out) {
  RawEntry raw;
  if (DirStatus s = ReadRawEntry(ld, entry, raw); s != kOk) return s;
  if (LdapDnFirstRdn(raw.dn, out.name) != kOk) return kErrBadName;
  out.objectClass = StructuralClass(raw.structural, raw.classes);
  out.childCount = raw.childCount;
  bool container = AnyContainerClass(raw.classes) || raw.hasSubordinates || raw.childCount > 0;
  out.flags = container ? kEntryFlagContainer : 0;
  return kOk;
}

// Asks for one page of a paged search with the filter (objectClass=*), continuing at `cookie`
// (empty: the first page). `msgid` receives the request's id. Returns an LDAP result code.
int RequestPage(LDAP* ld, const std::string& dn, int scope, const char* const* attrs, int attrsOnly,
                int pageSize, const struct berval& cookie, struct timeval timeout, int& msgid) {
  LDAPControl* control = nullptr;
  struct berval copy = cookie;
  int rc = ldap_create_page_control(ld, pageSize, &copy, 0, &control);
  if (rc != LDAP_SUCCESS) return rc;
  LDAPControl* controls[] = {control, nullptr};
  rc = ldap_search_ext(ld, dn.c_str(), scope, "(objectClass=*)", const_cast<char**>(attrs),
                       attrsOnly, controls, nullptr, &timeout, 0, &msgid);
  ldap_control_free(control);
  return rc;
}

// Waits for the page asked for under `msgid`: its entries land in `page`, and `cookie` receives
// the server's cookie for the next page (empty after the last page, or when the server does not
// page). Returns the operation's LDAP result: a limit that cut the page is a failure, never a
// short page.
int ReadPage(LDAP* ld, int msgid, struct timeval timeout, MessageOwner& page,
             struct berval& cookie) {
  ber_memfree(cookie.bv_val);
  cookie = {};
  if (page.msg != nullptr) ldap_msgfree(page.msg);
  page.msg = nullptr;
  int got = ldap_result(ld, msgid, LDAP_MSG_ALL, &timeout, &page.msg);
  if (got == 0) {
    ldap_abandon_ext(ld, msgid, nullptr, nullptr);
    return LDAP_TIMEOUT;
  }
  if (got < 0) {
    int code = LDAP_SERVER_DOWN;
    ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code);
    return code == LDAP_SUCCESS ? LDAP_SERVER_DOWN : code;
  }
  int result = LDAP_SUCCESS;
  ControlsOwner returned;
  if (ldap_parse_result(ld, page.msg, &result, nullptr, nullptr, nullptr, &returned.controls, 0) !=
      LDAP_SUCCESS) {
    return LDAP_OTHER;
  }
  if (result != LDAP_SUCCESS) return result;
  LDAPControl* response = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, returned.controls, nullptr);
  ber_int_t estimate = 0;
  if (response != nullptr &&
      ldap_parse_pageresponse_control(ld, response, &estimate, &cookie) != LDAP_SUCCESS) {
    cookie = {};
  }
  return LDAP_SUCCESS;
}

// One page, asked for and waited for.
int SearchPage(LDAP* ld, const std::string& dn, int scope, const char* const* attrs, int attrsOnly,
               int pageSize, struct berval& cookie, struct timeval timeout, MessageOwner& page) {
  int msgid = -1;
  int rc = RequestPage(ld, dn, scope, attrs, attrsOnly, pageSize, cookie, timeout, msgid);
  if (rc != LDAP_SUCCESS) return rc;
  return ReadPage(ld, msgid, timeout, page, cookie);
}

bool EndsWith(const RdnPath& path, const RdnPath& suffix) {
  if (suffix.size() > path.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    if (!EqualsNoCase(path[path.size() - suffix.size() + i], suffix[i])) return false;
  }
  return true;
}

std::string FoldedDn(const RdnPath& path) {
  return FoldCase(JoinDotted(path));
}

// A DN in one spelling whatever way the server or the user wrote it, for matching.
std::string NormalDn(const std::string& dn) {
  char* out = nullptr;
  if (ldap_dn_normalize(dn.c_str(), LDAP_DN_FORMAT_LDAPV3, &out, LDAP_DN_FORMAT_LDAPV3) !=
      LDAP_SUCCESS) {
    return FoldCase(dn);
  }
  std::string normal = FoldCase(out != nullptr ? out : "");
  ldap_memfree(out);
  return normal;
}

// The parent part of a raw DN: everything after its first unescaped ",".
std::string_view ParentOf(std::string_view dn) {
  for (size_t i = 0; i < dn.size(); ++i) {
    if (dn[i] == '\\') {
      ++i;
    } else if (dn[i] == ',') {
      return dn.substr(i + 1);
    }
  }
  return {};
}

// Every container of one subtree and the number of entries directly below each, from one search.
struct Snapshot {
  std::string top;  // normal DN of the subtree's top
  Clock::time_point taken;
  struct Node {
    uint32_t count = 0;
    std::vector<EntryRecord> containers;
  };
  std::unordered_map<std::string, Node> nodes;           // by normal DN of the parent
  std::unordered_map<std::string, EntryRecord> records;  // containers, by normal DN
  bool Covers(const std::string& dn) const {
    return dn == top ||
           (dn.size() > top.size() && dn.compare(dn.size() - top.size(), top.size(), top) == 0 &&
            dn[dn.size() - top.size() - 1] == ',');
  }
};

class LdapBackendImpl;

// One page after another of a one-level search on a connection of its own.
class LdapCursor : public ListCursor {
 public:
  LdapCursor(LdapBackendImpl& owner, LDAP* ld, std::string dn, RdnPath path, bool containersOnly)
      : owner_(owner),
        ld_(ld),
        dn_(std::move(dn)),
        path_(std::move(path)),
        containersOnly_(containersOnly) {}
  ~LdapCursor() override;
  DirStatus Next(EntryRecord& entry, bool& end) override;

 private:
  DirStatus FetchPage();

  LdapBackendImpl& owner_;
  LDAP* ld_;
  std::string dn_;
  RdnPath path_;
  bool containersOnly_;
  MessageOwner page_;
  LDAPMessage* next_ = nullptr;
  struct berval cookie_ {};
  int pending_ = -1;  // the next page, asked for before the current one is handed out
  bool started_ = false;
  bool lastPage_ = false;
  bool failed_ = false;
  uint32_t seen_ = 0;
};

// Entries listed from memory: the root and the ancestors of the naming contexts, which the
// server holds no entries for.
class VectorCursor : public ListCursor {
 public:
  explicit VectorCursor(std::vector<EntryRecord> entries) : entries_(std::move(entries)) {}
  DirStatus Next(EntryRecord& entry, bool& end) override {
    end = index_ >= entries_.size();
    if (!end) entry = entries_[index_++];
    return kOk;
  }

 private:
  std::vector<EntryRecord> entries_;
  size_t index_ = 0;
};

class LdapBackendImpl : public TreeBackend {
 public:
  explicit LdapBackendImpl(TreeConfig config) : config_(std::move(config)) {}
  ~LdapBackendImpl() override {
    for (LDAP* ld : idle_) ldap_unbind_ext_s(ld, nullptr, nullptr);
  }

  DirStatus Connect() override {
    if (!idle_.empty() || leased_ > 0) return kOk;
    LDAP* ld = nullptr;
    if (DirStatus s = Open(ld); s != kOk) return s;
    if (DirStatus s = ReadRootDse(ld); s != kOk) {
      ldap_unbind_ext_s(ld, nullptr, nullptr);
      return s;
    }
    idle_.push_back(ld);
    return kOk;
  }

  DirStatus Exists(const RdnPath& path) override {
    if (IsVirtual(path)) return kOk;
    if (!WithinRoots(path)) return kErrNoSuchEntry;
    if (Known(path) != nullptr) return kOk;
    EntryRecord entry;
    return ReadEntry(path, entry);
  }

  DirStatus ReadInfo(const RdnPath& path, EntryRecord& entry) override {
    if (IsVirtual(path)) {
      entry = VirtualRecord(path);
      entry.name = JoinDotted(path);
      return kOk;
    }
    if (!WithinRoots(path)) return kErrNoSuchEntry;
    if (const Snapshot* snap = FreshSnapshot(path)) {
      std::string key = NormalKey(path);
      auto record = snap->records.find(key);
      if (record != snap->records.end()) {
        entry = record->second;
        auto node = snap->nodes.find(key);
        entry.childCount = node == snap->nodes.end() ? 0 : node->second.count;
        entry.name = JoinDotted(path);
        return kOk;
      }
    }
    if (const EntryRecord* known = Known(path)) {
      entry = *known;
    } else if (DirStatus s = ReadEntry(path, entry); s != kOk) {
      return s;
    }
    entry.name = JoinDotted(path);
    bool offered = entry.childCount > 0;
    if (!offered) {
      auto it = counts_.find(FoldedDn(path));
      if (it != counts_.end() && Clock::now() - it->second.second < kLearntFor) {
        entry.childCount = it->second.first;
      } else if (DirStatus s = CountChildren(path, entry.childCount); s != kOk) {
        return s;
      }
    }
    if (entry.childCount > 0) entry.flags |= kEntryFlagContainer;
    return kOk;
  }

  DirStatus OpenList(const RdnPath& path, bool containersOnly,
                     std::unique_ptr<ListCursor>& cursor) override {
    if (IsVirtual(path)) {
      std::vector<EntryRecord> entries;
      for (const RdnPath& child : VirtualChildren(path)) {
        EntryRecord e;
        if (IsVirtual(child)) {
          e = VirtualRecord(child);
        } else if (DirStatus s = ReadEntry(child, e); s != kOk) {
          continue;  // a naming context the server will not show us
        }
        e.name = child.front();
        if (!containersOnly || (e.flags & kEntryFlagContainer)) entries.push_back(std::move(e));
      }
      cursor = std::make_unique<VectorCursor>(std::move(entries));
      return kOk;
    }
    if (!WithinRoots(path)) return kErrNoSuchEntry;
    std::string dn;
    if (DirStatus s = PathToLdapDn(path, dn); s != kOk) return s;
    if (containersOnly) {
      const Snapshot* snap = FreshSnapshot(path);
      if (snap == nullptr) {
        DirStatus s = TakeSnapshot(dn);
        // A server limit on one large search is no reason to fail: list container by container.
        if (s != kOk && s != kErrSizeLimit && s != kErrAdminLimit) return s;
        snap = FreshSnapshot(path);
      }
      if (snap != nullptr) {
        std::string key = NormalKey(path);
        if (snap->records.count(key) == 0) return kErrNoSuchEntry;
        auto node = snap->nodes.find(key);
        cursor = std::make_unique<VectorCursor>(
            node == snap->nodes.end() ? std::vector<EntryRecord>() : node->second.containers);
        return kOk;
      }
    }
    LDAP* ld = nullptr;
    if (DirStatus s = Acquire(ld); s != kOk) return s;
    cursor = std::make_unique<LdapCursor>(*this, ld, dn, path, containersOnly);
    return kOk;
  }

  DirStatus WhoAmI(std::string& user) override {
    LDAP* ld = nullptr;
    if (DirStatus s = Acquire(ld); s != kOk) return s;
    struct berval* authzid = nullptr;
    int rc = ldap_whoami_s(ld, &authzid, nullptr, nullptr);
    Release(ld, Broken(rc));
    if (rc != LDAP_SUCCESS) return MapLdapError(rc);
    std::string id = authzid != nullptr ? std::string(authzid->bv_val, authzid->bv_len) : "";
    ber_bvfree(authzid);
    if (id.empty()) return kErrNotAuthenticated;  // an anonymous session
    if (id.rfind("dn:", 0) == 0) {
      RdnPath path;
      if (LdapDnToPath(id.substr(3), path) == kOk) {
        user = JoinDotted(path);
        return kOk;
      }
    }
    user = id;
    return kOk;
  }

  DirStatus DefaultNameContext(std::string& name) override {
    if (!config_.defaultContext.empty()) {
      name = config_.defaultContext;
      return kOk;
    }
    name = roots_.empty() ? std::string(kRootName) : JoinDotted(roots_.front());
    return kOk;
  }

  // For the cursors.
  void Release(LDAP* ld, bool broken) {
    --leased_;
    if (broken) {
      ldap_unbind_ext_s(ld, nullptr, nullptr);
    } else {
      idle_.push_back(ld);
    }
  }
  void LearnCount(const RdnPath& path, uint32_t count) {
    counts_[FoldedDn(path)] = {count, Clock::now()};
  }
  void LearnEntry(const RdnPath& path, const EntryRecord& entry) {
    RdnPath child{entry.name};
    child.insert(child.end(), path.begin(), path.end());
    known_[FoldedDn(child)] = {entry, Clock::now()};
  }
  struct timeval Timeout() const {
    return {config_.timeoutSeconds, 0};
  }

 private:
  DirStatus Fail(const std::string& what) {
    std::fprintf(stderr, "quillmere: tree %s (%s): %s\n", config_.name.c_str(),
                 config_.source.c_str(), what.c_str());
    return kErrServer;
  }

  DirStatus ReadPassword(std::string& password) {
    int fd = open(config_.passwordFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "quillmere: %s: cannot read the password file: %s\n",
                   config_.passwordFile.c_str(), std::strerror(errno));
      return kErrPasswordFile;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      std::fprintf(stderr, "quillmere: %s: the password file is not a regular file\n",
                   config_.passwordFile.c_str());
      return kErrPasswordFile;
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 || st.st_uid != geteuid()) {
      close(fd);
      std::fprintf(stderr,
                   "quillmere: %s: refused: the password file must belong to you and be readable "
                   "by you alone (chmod 600)\n",
                   config_.passwordFile.c_str());
      return kErrInsecurePasswordFile;
    }
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n < 0) return kErrPasswordFile;
    password.assign(buf, static_cast<size_t>(n));
    explicit_bzero(buf, sizeof buf);
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) {
      password.pop_back();
    }
    return kOk;
  }

  // A new connection to the server, secured and bound as the configuration says.
  DirStatus Open(LDAP*& out) {
    LDAP* ld = nullptr;
    if (ldap_initialize(&ld, config_.source.c_str()) != LDAP_SUCCESS || ld == nullptr) {
      return Fail("the URL cannot be used");
    }
    auto close = [&](DirStatus s) {
      ldap_unbind_ext_s(ld, nullptr, nullptr);
      return s;
    };
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    ldap_set_option(ld, LDAP_OPT_RESTART, LDAP_OPT_ON);
    struct timeval timeout = Timeout();
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &timeout);
    if (!config_.caFile.empty()) {
      ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, config_.caFile.c_str());
      int isServer = 0;
      ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &isServer);
    }
    if (config_.startTls) {
      int rc = ldap_start_tls_s(ld, nullptr, nullptr);
      if (rc != LDAP_SUCCESS) {
        std::fprintf(stderr, "quillmere: tree %s: StartTLS failed: %s\n", config_.name.c_str(),
                     ldap_err2string(rc));
        return close(Broken(rc) && rc != LDAP_CONNECT_ERROR ? MapLdapError(rc) : kErrTls);
      }
    }
    int rc = LDAP_SUCCESS;
    if (!config_.sasl.empty()) {
      // EXTERNAL asks nothing of the user: the identity is the one the transport proves.
      rc = ldap_sasl_interactive_bind_s(
          ld, nullptr, "EXTERNAL", nullptr, nullptr, LDAP_SASL_QUIET,
          [](LDAP*, unsigned, void*, void*) { return LDAP_SUCCESS; }, nullptr);
    } else if (!config_.bindDn.empty()) {
      std::string password;
      if (!config_.passwordFile.empty()) {
        if (DirStatus s = ReadPassword(password); s != kOk) return close(s);
      }
      struct berval cred {};
      cred.bv_val = password.data();
      cred.bv_len = password.size();
      rc = ldap_sasl_bind_s(ld, config_.bindDn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr,
                            nullptr);
      explicit_bzero(password.data(), password.size());
    } else {
      // Anonymous: no bind; the first operation opens the connection, so check it now.
      LDAPMessage* res = nullptr;
      rc = ldap_search_ext_s(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)",
                             const_cast<char**>(kNoAttrs), 0, nullptr, nullptr, &timeout, 1, &res);
      if (res != nullptr) ldap_msgfree(res);
    }
    if (rc != LDAP_SUCCESS) {
      if (MapLdapError(rc) == kErrAuthFailed) {
        std::fprintf(stderr, "quillmere: tree %s: the server refused the login of %s\n",
                     config_.name.c_str(),
                     config_.bindDn.empty() ? "the SASL identity" : config_.bindDn.c_str());
      }
      return close(MapLdapError(rc));
    }
    out = ld;
    return kOk;
  }

  DirStatus ReadRootDse(LDAP* ld) {
    struct timeval timeout = Timeout();
    const char* attrs[] = {"namingContexts", nullptr};
    MessageOwner res;
    int rc =
        ldap_search_ext_s(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", const_cast<char**>(attrs), 0,
                          nullptr, nullptr, &timeout, 1, &res.msg);
    if (rc != LDAP_SUCCESS && rc != LDAP_NO_SUCH_OBJECT) return MapLdapError(rc);
    roots_.clear();
    if (!config_.base.empty()) {
      RdnPath path;
      if (LdapDnToPath(config_.base, path) != kOk) return kErrBadName;
      roots_.push_back(path);
      return kOk;
    }
    LDAPMessage* entry = res.msg != nullptr ? ldap_first_entry(ld, res.msg) : nullptr;
    if (entry == nullptr) return kOk;
    for (const std::string& nc : Values(ld, entry, "namingContexts")) {
      RdnPath path;
      if (LdapDnToPath(nc, path) == kOk && !path.empty()) roots_.push_back(path);
    }
    return kOk;
  }

  DirStatus Acquire(LDAP*& ld) {
    if (!idle_.empty()) {
      ld = idle_.back();
      idle_.pop_back();
    } else if (DirStatus s = Open(ld); s != kOk) {
      return s;
    }
    ++leased_;
    return kOk;
  }

  bool WithinRoots(const RdnPath& path) const {
    return std::any_of(roots_.begin(), roots_.end(),
                       [&](const RdnPath& r) { return EndsWith(path, r); });
  }
  // The root, or an ancestor of a naming context that is not inside another one.
  bool IsVirtual(const RdnPath& path) const {
    if (path.empty()) return true;
    if (WithinRoots(path)) return false;
    return std::any_of(roots_.begin(), roots_.end(), [&](const RdnPath& r) {
      return r.size() > path.size() && EndsWith(r, path);
    });
  }
  std::vector<RdnPath> VirtualChildren(const RdnPath& path) const {
    std::vector<RdnPath> children;
    std::set<std::string> seen;
    for (const RdnPath& r : roots_) {
      if (r.size() <= path.size() || !EndsWith(r, path)) continue;
      RdnPath child(r.end() - static_cast<ptrdiff_t>(path.size()) - 1, r.end());
      if (seen.insert(FoldedDn(child)).second) children.push_back(child);
    }
    return children;
  }
  EntryRecord VirtualRecord(const RdnPath& path) const {
    EntryRecord e;
    e.objectClass = path.empty() ? "[Root]" : ClassForRdn(path.front());
    e.flags = kEntryFlagContainer;
    e.childCount = static_cast<uint32_t>(VirtualChildren(path).size());
    return e;
  }

  DirStatus ReadEntry(const RdnPath& path, EntryRecord& entry) {
    std::string dn;
    if (DirStatus s = PathToLdapDn(path, dn); s != kOk) return s;
    LDAP* ld = nullptr;
    if (DirStatus s = Acquire(ld); s != kOk) return s;
    struct timeval timeout = Timeout();
    MessageOwner res;
    int rc = ldap_search_ext_s(ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)",
                               const_cast<char**>(kEntryAttrs), 0, nullptr, nullptr, &timeout, 1,
                               &res.msg);
    DirStatus status = MapLdapError(rc);
    LDAPMessage* found = status == kOk ? ldap_first_entry(ld, res.msg) : nullptr;
    if (status == kOk && found == nullptr) status = kErrNoSuchEntry;
    if (status == kOk) status = EntryFrom(ld, found, entry);
    Release(ld, Broken(rc));
    return status;
  }

  // Entries directly below, counted with a paged one-level search that returns no attributes.
  DirStatus CountChildren(const RdnPath& path, uint32_t& count) {
    std::string dn;
    if (DirStatus s = PathToLdapDn(path, dn); s != kOk) return s;
    LDAP* ld = nullptr;
    if (DirStatus s = Acquire(ld); s != kOk) return s;
    struct berval cookie {};
    count = 0;
    DirStatus status = kOk;
    int rc = LDAP_SUCCESS;
    MessageOwner page;
    do {
      rc = SearchPage(ld, dn, LDAP_SCOPE_ONELEVEL, kNoAttrs, 1, kPageSize, cookie, Timeout(), page);
      if (rc != LDAP_SUCCESS) break;
      count += static_cast<uint32_t>(ldap_count_entries(ld, page.msg));
    } while (cookie.bv_len > 0);
    ber_memfree(cookie.bv_val);
    status = MapLdapError(rc);
    Release(ld, Broken(rc));
    if (status == kOk) LearnCount(path, count);
    return status;
  }

  std::string NormalKey(const RdnPath& path) const {
    std::string dn;
    PathToLdapDn(path, dn);
    return NormalDn(dn);
  }

  const Snapshot* FreshSnapshot(const RdnPath& path) const {
    if (!snapshot_ || Clock::now() - snapshot_->taken >= kSnapshotFor) return nullptr;
    return snapshot_->Covers(NormalKey(path)) ? &*snapshot_ : nullptr;
  }

  // One paged subtree search under `dn`, asking for the classes only. Entries are matched by
  // the DNs as the server writes them (a child's DN ends in its parent's, spelt the same way);
  // only parents and containers are normalised, once each.
  DirStatus TakeSnapshot(const std::string& dn) {
    snapshot_.reset();
    LDAP* ld = nullptr;
    if (DirStatus s = Acquire(ld); s != kOk) return s;
    struct Seen {
      std::string dn;
      std::string objectClass;
      bool containerClass;
    };
    std::vector<Seen> seen;
    std::unordered_map<std::string, uint32_t> children;  // raw parent DN -> entries below
    const char* attrs[] = {"structuralObjectClass", "objectClass", nullptr};
    struct timeval timeout = Timeout();
    struct berval cookie {};
    MessageOwner page;
    RawEntry raw;
    int msgid = -1;
    int rc = RequestPage(ld, dn, LDAP_SCOPE_SUBTREE, attrs, 0, kPageSize, cookie, timeout, msgid);
    while (rc == LDAP_SUCCESS) {
      rc = ReadPage(ld, msgid, timeout, page, cookie);
      msgid = -1;
      if (rc != LDAP_SUCCESS) break;
      bool last = cookie.bv_len == 0;
      // The server prepares the next page while this one is read.
      if (!last)
        rc = RequestPage(ld, dn, LDAP_SCOPE_SUBTREE, attrs, 0, kPageSize, cookie, timeout, msgid);
      for (LDAPMessage* e = ldap_first_entry(ld, page.msg); e != nullptr;
           e = ldap_next_entry(ld, e)) {
        if (ReadRawEntry(ld, e, raw) != kOk) continue;
        if (!seen.empty()) ++children[std::string(ParentOf(raw.dn))];  // the first is the top
        seen.push_back({std::move(raw.dn), StructuralClass(raw.structural, raw.classes),
                        AnyContainerClass(raw.classes)});
      }
      if (last) break;
    }
    if (msgid >= 0) ldap_abandon_ext(ld, msgid, nullptr, nullptr);
    ber_memfree(cookie.bv_val);
    Release(ld, rc != LDAP_SUCCESS);
    if (rc != LDAP_SUCCESS) return MapLdapError(rc);
    if (seen.empty()) return kErrNoSuchEntry;

    Snapshot snap;
    snap.top = NormalDn(dn);
    snap.taken = Clock::now();
    std::unordered_map<std::string, std::string> normal;  // raw parent DN -> normal DN
    for (const auto& [parent, count] : children) {
      std::string key = NormalDn(parent);
      normal.emplace(parent, key);
      snap.nodes[key].count = count;
    }
    for (size_t i = 0; i < seen.size(); ++i) {
      const Seen& entry = seen[i];
      bool hasChildren = children.count(entry.dn) != 0;
      if (!entry.containerClass && !hasChildren) continue;
      RdnPath path;
      if (LdapDnToPath(entry.dn, path) != kOk || path.empty()) continue;
      EntryRecord record;
      record.name = path.front();
      record.objectClass = entry.objectClass;
      record.flags = kEntryFlagContainer;
      std::string key = hasChildren ? normal[entry.dn] : NormalDn(entry.dn);
      if (i > 0) {
        auto parent = normal.find(std::string(ParentOf(entry.dn)));
        if (parent != normal.end()) snap.nodes[parent->second].containers.push_back(record);
      }
      snap.records.emplace(key, std::move(record));
    }
    snapshot_ = std::move(snap);
    return kOk;
  }

  const EntryRecord* Known(const RdnPath& path) const {
    auto it = known_.find(FoldedDn(path));
    if (it == known_.end() || Clock::now() - it->second.second >= kLearntFor) return nullptr;
    return &it->second.first;
  }

  TreeConfig config_;
  std::vector<LDAP*> idle_;  // connections no paged search is running on
  int leased_ = 0;
  std::vector<RdnPath> roots_;
  std::map<std::string, std::pair<uint32_t, Clock::time_point>> counts_;
  std::map<std::string, std::pair<EntryRecord, Clock::time_point>> known_;  // containers listed
  std::optional<Snapshot> snapshot_;

  friend class LdapCursor;
};

LdapCursor::~LdapCursor() {
  bool drop = failed_;
  if (pending_ >= 0) {
    // Stopped early with a page on its way: abandon it, and close the connection so that no
    // paged-search state is left on the server for the next user of it.
    ldap_abandon_ext(ld_, pending_, nullptr, nullptr);
    drop = true;
  }
  ber_memfree(cookie_.bv_val);
  owner_.Release(ld_, drop);
}

DirStatus LdapCursor::FetchPage() {
  struct timeval timeout = owner_.Timeout();
  int rc = LDAP_SUCCESS;
  if (pending_ < 0) {
    rc = RequestPage(ld_, dn_, LDAP_SCOPE_ONELEVEL, kEntryAttrs, 0, kPageSize, cookie_, timeout,
                     pending_);
  }
  if (rc == LDAP_SUCCESS) {
    int msgid = pending_;
    pending_ = -1;
    rc = ReadPage(ld_, msgid, timeout, page_, cookie_);
  }
  started_ = true;
  if (rc != LDAP_SUCCESS) {
    failed_ = true;  // the connection's paged-search state is unknown now
    return MapLdapError(rc);
  }
  lastPage_ = cookie_.bv_len == 0;
  // Ask for the next page at once: the server prepares it while this one is handed out.
  if (!lastPage_ && RequestPage(ld_, dn_, LDAP_SCOPE_ONELEVEL, kEntryAttrs, 0, kPageSize, cookie_,
                                timeout, pending_) != LDAP_SUCCESS) {
    pending_ = -1;
  }
  next_ = ldap_first_entry(ld_, page_.msg);
  return kOk;
}

DirStatus LdapCursor::Next(EntryRecord& entry, bool& end) {
  while (true) {
    if (next_ == nullptr) {
      if (lastPage_) {
        owner_.LearnCount(path_, seen_);
        end = true;
        return kOk;
      }
      if (DirStatus s = FetchPage(); s != kOk) return s;
      continue;
    }
    LDAPMessage* current = next_;
    next_ = ldap_next_entry(ld_, current);
    ++seen_;
    if (DirStatus s = EntryFrom(ld_, current, entry); s != kOk) return s;
    if (entry.flags & kEntryFlagContainer) owner_.LearnEntry(path_, entry);
    if (containersOnly_ && !(entry.flags & kEntryFlagContainer)) continue;
    end = false;
    return kOk;
  }
}

}  // namespace

DirStatus MakeLdapBackend(const TreeConfig& tree, std::unique_ptr<TreeBackend>& out,
                          std::string& error) {
  if (!tree.sasl.empty() && !tree.bindDn.empty()) {
    error = tree.file + ":" + std::to_string(tree.line) + ": sasl and bind_dn exclude each other";
    return kErrBadConfig;
  }
  out = std::make_unique<LdapBackendImpl>(tree);
  return kOk;
}

}  // namespace qm
