// An LDAP v3 server of the tests' own, in this process, that serves a small tree from memory well
// enough for libldap and the OpenLDAP tools, and misbehaves in the one way a test chooses: a
// message that claims a gigabyte, pages that never end, a result that never comes, a connection
// cut mid-message, referrals back to itself, references wherever a test wants them, silence, a
// refusal whose words would steer a terminal. It records what it was asked, so a test can
// check what the client did about it. One background thread serves every connection.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {

struct FakeEntry {
  std::string dn;
  std::vector<std::string> classes;  // the last is the structural one
};

// The suffix's own entry, two units and a few devices: enough for listings, counts and walks.
std::vector<FakeEntry> SmallFakeTree(const std::string& suffix);

struct FakeFault {
  enum Kind {
    kNone,
    // A search is answered with a message whose length claims 1 GiB: `hugeSent` bytes of it are
    // sent, then the connection stays open and says nothing more.
    kHugeMessage,
    // Each page of a paged search comes with a fresh cookie, for ever: `pageEntries` made-up
    // entries a page (0: empty pages).
    kEndlessPages,
    // A paged search's only page holds `oversizedEntries` made-up entries, whatever was asked.
    kOversizedPage,
    // A search's entries are sent, its result never.
    kNoResult,
    // A search is never answered at all.
    kNoAnswer,
    // The connection is closed half-way through the first message of a search's answer.
    kCutMidMessage,
    // A base search is answered with a referral, a one-level or subtree search with its entries
    // and a continuation reference; each names this server and the searched DN again.
    kReferenceLoop,
    // Connections are accepted and never read or answered.
    kSilentAfterAccept,
    // Nothing is answered on a connection from its first bind request on.
    kSilentBind,
    // A search is answered properly, but one message every `trickleMs`, as a busy or distant
    // server sends a large answer.
    kTrickle,
    // A search is answered with made-up entries for ever, each of a DN never sent before, one
    // every `trickleMs` (0: as fast as the client reads them), and never a result. With
    // `containers`, each is an organizational unit directly below the searched base.
    kEndless,
    // Every bind with a DN is refused as invalid credentials, with `text` as its diagnostic.
    kRefuseBind,
  };
  Kind kind = kNone;

  // Which searches a search fault strikes: every one but the root DSE's, unless `rootDse`; only
  // those of `scope` (LDAP_SCOPE_BASE, ONELEVEL, SUBTREE) when it is not -1; and only after
  // `after` searches it would have struck have been answered properly; only those of `base` when
  // it is given. kEndlessPages and
  // kOversizedPage strike paged searches only.
  int scope = -1;
  int after = 0;
  bool rootDse = false;
  // Only searches of this base DN (compared as LDAP compares DNs), when it is not empty.
  std::string base{};

  size_t hugeSent = 64 << 10;
  int pageEntries = 3;
  int oversizedEntries = 50000;
  int trickleMs = 2;
  bool containers = false;
  std::string text{};
};

struct FakeLdapOptions {
  std::string suffix = "o=Fake";
  std::vector<FakeEntry> entries;  // empty: SmallFakeTree(suffix)
  // Search continuation references, sent as they are after the entries of every one-level or
  // subtree search of the suffix (after its last page).
  std::vector<std::string> references;
  std::string password;            // what a simple bind must give; empty: any
  // The server's own size limit on a search that is not paged (0: none), as slapd's sizelimit.
  int sizeLimit = 0;
  // The root DSE's schemaNamingContext, as Active Directory's names its schema (empty: none).
  std::string schemaNamingContext;
  int port = 0;                    // 0: a free one
  std::chrono::seconds lifetime = std::chrono::minutes(10);
  FakeFault fault;
};

enum class FakeOp { kBind, kUnbind, kSearch, kAbandon, kExtended, kOther };

// One request as the server read it. Bind credentials are never kept.
struct FakeRequest {
  int connection = 0;  // 1 for the first connection accepted, and so on
  int messageId = 0;
  FakeOp op = FakeOp::kOther;
  std::string dn;      // bind DN, search base, or an extended operation's OID
  int scope = -1;      // searches
  int pageSize = -1;   // a paged search's page size; -1 without the control
  int abandoned = -1;  // an abandon's target
  bool struck = false;
};

struct FakeLog {
  std::vector<FakeRequest> requests;  // in the order read; the first kMaxKept of them
  std::array<int, 6> counts{};        // by FakeOp, all of them
  int connections = 0;                // accepted
  int closedByClient = 0;             // ended by the client, not the server
  int struck = 0;                     // requests and connections the fault acted on

  static constexpr size_t kMaxKept = 100000;
  int Count(FakeOp op) const { return counts[static_cast<size_t>(op)]; }
};

class FakeLdapServer {
 public:
  // Listens on 127.0.0.1 (the given port, or a free one) and serves until stopped, destroyed or
  // `lifetime` is over; then every socket is closed. Throws std::runtime_error when it cannot
  // listen.
  explicit FakeLdapServer(FakeLdapOptions options);
  ~FakeLdapServer();
  FakeLdapServer(const FakeLdapServer&) = delete;
  FakeLdapServer& operator=(const FakeLdapServer&) = delete;

  // Ends the thread and closes the listener and every connection, output still queued included.
  void Stop();

  int Port() const { return port_; }
  std::string Url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }
  FakeLog Log() const;
  // Waits until `atLeast` requests of `op` have been read; false when `within` passes first.
  bool WaitFor(FakeOp op, int atLeast, std::chrono::milliseconds within) const;

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace qm::test
