// The fake LDAP server itself: the OpenLDAP tools read its tree, page it and log in to it; each
// fault shows to a plain libldap client as it should, and is recorded; and it ends its
// connections when stopped or when its lifetime is over.
#include "FakeLdapServer.h"

#include <gtest/gtest.h>
#include <lber.h>
#include <ldap.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "LoopbackListener.h"
#include "TestSupport.h"

namespace qm::test {
namespace {

using Clock = std::chrono::steady_clock;

// The one login the tests use. The password goes both into the server's options and into the
// client's bind or password file, so a test that logs in must set it on both sides.
constexpr const char* kAdmin = "cn=admin,o=Fake";
constexpr const char* kFakePassword = "fake-secret";

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Runs a shell command; its exit status and the lines it wrote, blank and comment lines left out.
std::pair<int, std::vector<std::string>> Tool(const std::string& command) {
  // Standard error joins the output because some expected lines, such as "No such object (32)",
  // are error messages. The command passes through a shell, so an argument with spaces or an empty
  // one needs quotes in the case table.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  std::string text;
  char buffer[4096];
  size_t n = 0;
  while (pipe != nullptr && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  // A pipe that never opened gets -1, which does not read as a normal exit, so the caller sees
  // status -1 and no lines. A tool killed by a signal also gives -1.
  int status = pipe != nullptr ? pclose(pipe) : -1;
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, lines};
}

// Gives each name the form ldapsearch prints for an entry without attributes, so that "o=Fake"
// becomes "dn: o=Fake".
std::vector<std::string> DnLines(const std::vector<std::string>& dns) {
  std::vector<std::string> out;
  for (const std::string& dn : dns) out.push_back("dn: " + dn);
  return out;
}

TEST(FakeLdapServer, ServesItsTreeToTheOpenLdapTools) {
  FakeLdapOptions options;
  options.password = kFakePassword;
  FakeLdapServer fake(options);
  TempDir dir;
  std::string right = dir.Write("right.pw", kFakePassword);
  std::string wrong = dir.Write("wrong.pw", "not-it");
  // The tools warn on standard error about a password file that others can read, and Tool would
  // put that warning among the lines compared.
  chmod(right.c_str(), 0600);
  chmod(wrong.c_str(), 0600);
  // The whole tree in the order the server must send it, since the vectors are compared element by
  // element. Its eleven entries fill six pages of two, the last holding one entry.
  const std::vector<std::string> all = {"o=Fake",
                                        "ou=Units,o=Fake",
                                        "ou=Empty,o=Fake",
                                        "cn=d0,o=Fake",
                                        "cn=u0,ou=Units,o=Fake",
                                        "cn=d1,o=Fake",
                                        "cn=u1,ou=Units,o=Fake",
                                        "cn=d2,o=Fake",
                                        "cn=u2,ou=Units,o=Fake",
                                        "ou=Inner,ou=Units,o=Fake",
                                        "cn=deep,ou=Inner,ou=Units,o=Fake"};
  // -LLL drops the version line and the comments from the output, and the attribute "1.1" in the
  // cases asks for no attributes, which leaves only the "dn:" lines.
  std::string search = "ldapsearch -x -LLL -H " + fake.Url() + " ";
  std::string whoami = "ldapwhoami -x -H " + fake.Url() + " ";
  struct Case {
    const char* name;
    std::string command;
    int status;
    std::vector<std::string> lines;
    int pagesOfTwo;  // paged searches of page size 2 the server answered
  } cases[] = {
      {"the whole tree", search + "-b o=Fake 1.1", 0, DnLines(all), 0},
      {"one level", search + "-b o=Fake -s one 1.1", 0,
       DnLines(
           {"ou=Units,o=Fake", "ou=Empty,o=Fake", "cn=d0,o=Fake", "cn=d1,o=Fake", "cn=d2,o=Fake"}),
       0},
      {"one entry, its attributes",
       search + "-b 'ou=Inner, ou=Units, o=Fake' -s base objectClass hasSubordinates",
       0,
       {"dn: ou=Inner,ou=Units,o=Fake", "objectClass: top", "objectClass: organizationalUnit",
        "hasSubordinates: TRUE"},
       0},
      {"the root DSE",
       search + "-b '' -s base namingContexts supportedControl",
       0,
       {"dn:", "namingContexts: o=Fake", "supportedControl: 1.2.840.113556.1.4.319"},
       0},
      {"pages of two", search + "-b o=Fake -E pr=2/noprompt 1.1", 0, DnLines(all), 6},
      {"a base that does not exist",
       search + "-b ou=None,o=Fake 1.1",
       LDAP_NO_SUCH_OBJECT,
       {"No such object (32)"},
       0},
      {"a login", whoami + "-D " + kAdmin + " -y " + right, 0, {"dn:cn=admin,o=Fake"}, 0},
      {"anonymous", whoami, 0, {"anonymous"}, 0},
      {"a wrong password",
       whoami + "-D " + kAdmin + " -y " + wrong,
       LDAP_INVALID_CREDENTIALS,
       {"ldap_bind: Invalid credentials (49)"},
       0},
  };
  for (const Case& c : cases) {
    // One server answers all the cases and its log keeps growing, so the paged searches already
    // there are counted before the tool runs.
    int pagedBefore = 0;
    for (const FakeRequest& r : fake.Log().requests) pagedBefore += r.pageSize == 2 ? 1 : 0;
    auto [status, lines] = Tool(c.command);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(lines, c.lines) << c.name;
    // Starting from minus the earlier count leaves only this case's searches. In the cases after
    // "pages of two", the sum starts at -6, meets the same six requests and ends at 0.
    int paged = -pagedBefore;
    for (const FakeRequest& r : fake.Log().requests) paged += r.pageSize == 2 ? 1 : 0;
    EXPECT_EQ(paged, c.pagesOfTwo) << c.name;
  }
  // No fault was armed, so nothing the tools did may count as a strike.
  EXPECT_EQ(fake.Log().struck, 0);
}

// How long the probe waits for a message where the fault under test is silence.
constexpr int kSilenceSeconds = 4;
// How long it waits elsewhere: room for a page of 50,000 made-up entries under the sanitizers on a
// loaded machine, where a shorter wait once took the page for silence.
constexpr int kAnswerSeconds = 60;

// One search as a plain client makes it, or one paged search page after page.
struct Probe {
  // With the default scope this base has five entries directly below it, which is the count a case
  // expects when its fault leaves the entries alone.
  std::string base = "o=Fake";
  int scope = LDAP_SCOPE_ONELEVEL;
  int pageSize = 0;  // 0: not paged
  int maxPages = 20;
  bool bind = false;
  ber_len_t maxIncoming = 0;  // 0: libldap's default, no limit
  int waitSeconds = kAnswerSeconds;  // for each message, and to connect
};

// What one probe saw. Entries, pages, cookies and references add up over all the pages, while rc
// is that of the last step taken.
struct Outcome {
  int rc = LDAP_SUCCESS;  // the result's code, LDAP_TIMEOUT, or the connection's failure
  bool done = false;      // the last page's result came
  int entries = 0;
  int pages = 0;
  std::set<std::string> cookies;
  std::vector<std::string> references;  // continuation references and referrals
  double seconds = 0;
  long grewKb = 0;
};

// Reads one search's answer message by message; false when it failed or timed out.
bool ReadAnswer(LDAP* ld, int msgid, int waitSeconds, Outcome& out, struct berval*& cookie) {
  while (true) {
    LDAPMessage* m = nullptr;
    // Set anew for each message, so the limit is on the silence between messages and not on the
    // whole answer. A long page may take longer than this in all.
    struct timeval wait = {waitSeconds, 0};
    // Taking one message at a time lets entries be counted even when the final result never comes,
    // as in the case "entries without a result".
    int got = ldap_result(ld, msgid, LDAP_MSG_ONE, &wait, &m);
    if (got == 0) {
      // A time-out has no result message to take a code from, so it is set here. The abandon tells
      // the server that the client gave up, and the test looks for it in the server's log.
      out.rc = LDAP_TIMEOUT;
      ldap_abandon_ext(ld, msgid, nullptr, nullptr);
      return false;
    }
    if (got < 0) {
      // The connection itself failed, and only the handle knows why, for example LDAP_SERVER_DOWN
      // after a cut message.
      ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &out.rc);
      return false;
    }
    // Frees the message on each way out of this pass. The parse calls below therefore pass 0 as
    // their last argument, or the message would be freed twice.
    std::unique_ptr<LDAPMessage, decltype(&ldap_msgfree)> own(m, ldap_msgfree);
    char** urls = nullptr;
    LDAPControl** controls = nullptr;
    if (got == LDAP_RES_SEARCH_ENTRY) {
      ++out.entries;
    } else if (got == LDAP_RES_SEARCH_REFERENCE) {
      ldap_parse_reference(ld, m, &urls, nullptr, 0);
    } else if (got == LDAP_RES_SEARCH_RESULT) {
      // Fills urls with the referrals of a result such as LDAP_REFERRAL, so they reach the same
      // loop below as the continuation references do.
      ldap_parse_result(ld, m, &out.rc, nullptr, nullptr, &urls, &controls, 0);
      ++out.pages;
      LDAPControl* paged = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, controls, nullptr);
      ber_int_t estimate = 0;
      struct berval next {};
      if (paged != nullptr && ldap_parse_pageresponse_control(ld, paged, &estimate, &next) == 0) {
        // The set drops repeats, so it is as large as the page count only if each page brought a
        // new cookie. The empty cookie of a last page counts as one too.
        out.cookies.insert(std::string(next.bv_val != nullptr ? next.bv_val : "", next.bv_len));
        // The cookie belongs to the caller: the old one is freed and a copy put in its place,
        // which Search sends with its next request. Without a page control in the answer it stays
        // as it was.
        ber_bvfree(cookie);
        cookie = ber_bvdup(&next);
        ber_memfree(next.bv_val);
      }
      ldap_controls_free(controls);
    }
    for (char** u = urls; u != nullptr && *u != nullptr; ++u) out.references.emplace_back(*u);
    ber_memvfree(reinterpret_cast<void**>(urls));
    // Entries and references keep the loop going, and only the final result ends it. Any code but
    // success, a referral included, returns false, so Search stops without setting done.
    if (got == LDAP_RES_SEARCH_RESULT) return out.rc == LDAP_SUCCESS;
  }
}

// Asks for page after page until the cookie comes back empty, an answer fails or maxPages is
// reached. Five entries in pages of two take three requests, with 2, 2 and 1 entries.
void Search(LDAP* ld, const Probe& p, Outcome& out) {
  const char* noAttrs[] = {LDAP_NO_ATTRS, nullptr};
  // An empty cookie starts a paged listing. For an unpaged search it is never sent.
  struct berval* cookie = ber_bvstrdup("");
  while (true) {
    LDAPControl* control = nullptr;
    // Built again for every page because it carries the latest cookie. Unpaged, it stays null and
    // the control list below is empty.
    if (p.pageSize > 0) ldap_create_page_control(ld, p.pageSize, cookie, 0, &control);
    LDAPControl* controls[] = {control, nullptr};
    int msgid = -1;
    out.rc = ldap_search_ext(ld, p.base.c_str(), p.scope, "(objectClass=*)",
                             const_cast<char**>(noAttrs), 0, controls, nullptr, nullptr, 0, &msgid);
    // The request is already encoded by now, so the control can go whether or not the search was
    // sent.
    ldap_control_free(control);
    if (out.rc != LDAP_SUCCESS || !ReadAnswer(ld, msgid, p.waitSeconds, out, cookie)) break;
    if (p.pageSize == 0 || cookie->bv_len == 0) {
      out.done = true;
      break;
    }
    // Stops a server that never runs out of cookies. done stays false, which is how a case tells
    // this from a listing that reached its end.
    if (out.pages >= p.maxPages) break;
  }
  ber_bvfree(cookie);
}

Outcome RunProbe(const std::string& url, const Probe& p) {
  // The peak is reset before the first reading, or an earlier case's high mark would count as this
  // probe's growth.
  ResetPeakMemory();
  MemoryUse before = ReadMemoryUse();
  auto start = Clock::now();
  Outcome out;
  LDAP* ld = nullptr;
  if (ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS) {
    out.rc = LDAP_OTHER;
    return out;
  }
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  struct timeval wait = {p.waitSeconds, 0};
  // The first option limits the connecting, the second the synchronous calls such as the bind
  // below. Without the second, a server silent from the bind on would hold the probe for good.
  ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &wait);
  ldap_set_option(ld, LDAP_OPT_TIMEOUT, &wait);
  if (p.maxIncoming > 0) {
    // libldap connects only with the first request, so a limit put on the handle's socket buffer
    // here already holds for the first message read.
    Sockbuf* sb = nullptr;
    ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb);
    ber_len_t max = p.maxIncoming;
    ber_sockbuf_ctrl(sb, LBER_SB_OPT_SET_MAX_INCOMING, &max);
  }
  if (p.bind) {
    struct berval cred {};
    cred.bv_val = const_cast<char*>(kFakePassword);
    cred.bv_len = strlen(kFakePassword);
    out.rc = ldap_sasl_bind_s(ld, kAdmin, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
  }
  // A failed bind skips the search, and its code stays in rc as the outcome.
  if (out.rc == LDAP_SUCCESS) Search(ld, p, out);
  ldap_unbind_ext(ld, nullptr, nullptr);
  out.seconds = Seconds(Clock::now() - start);
  // Peak after against resident before: memory that was taken and given back during the probe
  // still shows.
  out.grewKb = ReadMemoryUse().peakKb - before.residentKb;
  return out;
}

TEST(FakeLdapServer, EachFaultShowsToAPlainClientAndIsRecorded) {
  using F = FakeFault;
  struct Case {
    const char* name;
    FakeFault fault;
    Probe probe;
    int rc;
    // Over all pages read: 20 pages of 3 made-up entries give 60, and a fault that lets one page
    // of two through gives 2.
    int entries;
    int pages;
    // False both when an error ended the search and when the probe stopped at maxPages with rc
    // still 0.
    bool done;
    std::vector<std::string> references;  // after the server's URL
    // Paged searches are struck page by page, hence 20 for the endless listings. A search outside
    // the fault's scope gives 0.
    int struck;
    int abandons;         // the server saw; -1: not checked
    // Seconds; 0: only a hang, far above the probe's own wait.
    double within = 0;
  } cases[] = {
      {"no fault, pages of two", {}, {.pageSize = 2}, 0, 5, 3, true, {}, 0, 0},
      {"a message that claims 1 GiB, read by a client that takes 1 MB",
       {.kind = F::kHugeMessage, .hugeSent = size_t{256} << 20},
       {.maxIncoming = 1 << 20},
       LDAP_SERVER_DOWN,
       0,
       0,
       false,
       {},
       1,
       -1,
       // Well below the probe's wait: the client refuses the message at once, not after a wait.
       10.0},
      {"fresh cookies for ever, with entries",
       {.kind = F::kEndlessPages, .pageEntries = 3},
       {.pageSize = 2},
       0,
       60,
       20,
       false,
       {},
       20,
       0},
      {"fresh cookies for ever, empty pages",
       {.kind = F::kEndlessPages, .pageEntries = 0},
       {.pageSize = 2},
       0,
       0,
       20,
       false,
       {},
       20,
       0},
      {"a page far over the asked size",
       {.kind = F::kOversizedPage},
       {.pageSize = 1000},
       0,
       50000,
       1,
       true,
       {},
       1,
       0},
      {"entries without a result",
       {.kind = F::kNoResult},
       {.waitSeconds = kSilenceSeconds},
       LDAP_TIMEOUT,
       5,
       0,
       false,
       {},
       1,
       1},
      {"no answer at all",
       {.kind = F::kNoAnswer},
       {.waitSeconds = kSilenceSeconds},
       LDAP_TIMEOUT,
       0,
       0,
       false,
       {},
       1,
       1},
      {"cut mid-message", {.kind = F::kCutMidMessage}, {}, LDAP_SERVER_DOWN, 0, 0, false, {}, 1, 0},
      {"a listing that refers back to itself",
       {.kind = F::kReferenceLoop},
       {},
       0,
       5,
       1,
       true,
       {"/o=Fake??one"},
       1,
       0},
      {"an entry that refers back to itself",
       {.kind = F::kReferenceLoop},
       {.base = "ou=Units,o=Fake", .scope = LDAP_SCOPE_BASE},
       LDAP_REFERRAL,
       0,
       1,
       false,
       {"/ou=Units,o=Fake??base"},
       1,
       0},
      {"silent after the connection",
       {.kind = F::kSilentAfterAccept},
       {.waitSeconds = kSilenceSeconds},
       LDAP_TIMEOUT,
       0,
       0,
       false,
       {},
       1,
       0},
      {"silent from the bind on",
       {.kind = F::kSilentBind},
       {.bind = true, .waitSeconds = kSilenceSeconds},
       LDAP_TIMEOUT,
       0,
       0,
       false,
       {},
       1,
       -1},
      {"a fault kept to subtree searches",
       {.kind = F::kNoAnswer, .scope = LDAP_SCOPE_SUBTREE},
       {},
       0,
       5,
       1,
       true,
       {},
       0,
       0},
      {"a fault after one search",
       {.kind = F::kNoAnswer, .after = 1},
       {.pageSize = 2, .waitSeconds = kSilenceSeconds},
       LDAP_TIMEOUT,
       2,
       1,
       false,
       {},
       1,
       1},
  };
  // Each case has a server of its own, so the counts in its log are this probe's alone and can be
  // compared as they stand.
  for (const Case& c : cases) {
    FakeLdapOptions options;
    options.password = kFakePassword;
    options.fault = c.fault;
    FakeLdapServer fake(options);
    Outcome out = RunProbe(fake.Url(), c.probe);
    EXPECT_EQ(out.rc, c.rc) << c.name << ": " << ldap_err2string(out.rc);
    EXPECT_EQ(out.entries, c.entries) << c.name;
    EXPECT_EQ(out.pages, c.pages) << c.name;
    EXPECT_EQ(out.done, c.done) << c.name;
    // Each server has its own URL, so the table holds only what follows it and the full references
    // are put together here.
    std::vector<std::string> references;
    for (const std::string& r : c.references) references.push_back(fake.Url() + r);
    EXPECT_EQ(out.references, references) << c.name;
    // Without a bound of its own a case gets three times the wait: 12 s where silence is expected,
    // 180 s elsewhere.
    EXPECT_LT(out.seconds, c.within > 0 ? c.within : 3.0 * c.probe.waitSeconds) << c.name;
    // A made-up page can be large; a message as large as it claims to be would be far larger.
    EXPECT_LT(out.grewKb, 100 << 10) << c.name;
    if (c.fault.kind == F::kEndlessPages) {
      EXPECT_EQ(out.cookies.size(), static_cast<size_t>(c.pages)) << c.name << ": cookies repeat";
    }
    if (c.abandons >= 0) {
      // An abandon has no answer, so the client may be finished before the server has read it.
      // Counting at once could miss it.
      if (c.abandons > 0) fake.WaitFor(FakeOp::kAbandon, c.abandons, std::chrono::seconds(2));
      EXPECT_EQ(fake.Log().Count(FakeOp::kAbandon), c.abandons) << c.name;
    }
    FakeLog log = fake.Log();
    EXPECT_EQ(log.struck, c.struck) << c.name;
    // The probe makes a single connection, so a reconnect or a second one opened along the way
    // would show here.
    EXPECT_EQ(log.connections, 1) << c.name;
    if (c.fault.kind == F::kSilentAfterAccept) {
      EXPECT_TRUE(log.requests.empty()) << c.name << ": a silent server read a request";
    }
    if (c.fault.kind == F::kSilentBind) {
      // Must stop the test here, because front() on an empty list is undefined.
      ASSERT_FALSE(log.requests.empty()) << c.name;
      EXPECT_EQ(log.requests.front().op, FakeOp::kBind) << c.name;
      EXPECT_EQ(log.requests.front().dn, kAdmin) << c.name;
    }
  }
}

// A connected loopback socket that gives up reading after `timeout`.
int Connect(int port, std::chrono::seconds timeout) {
  // Returns -1 when the connection fails, with the socket already closed. Otherwise the caller
  // must close it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = LoopbackAddress(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  timeval wait{static_cast<time_t>(timeout.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return fd;
}

// A one-level search request of message ID 1, as the bytes a client sends.
std::string SearchRequest(const std::string& base) {
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  // The format follows LDAP's search request: message ID, operation tag, base, scope, alias
  // handling, size and time limits, types-only flag, filter and an empty attribute list. The "t"
  // replaces the tag of the string after it, which turns "objectClass" into a presence filter.
  ber_printf(ber, "{it{seeiibts{}}}", ber_int_t{1}, LDAP_REQ_SEARCH, base.c_str(),
             ber_int_t{LDAP_SCOPE_ONELEVEL}, ber_int_t{0}, ber_int_t{0}, ber_int_t{0}, ber_int_t{0},
             LDAP_FILTER_PRESENT, "objectClass");
  struct berval* bytes = nullptr;
  // The flattened bytes are a copy with an owner of their own, so both they and the element are
  // freed below.
  ber_flatten(ber, &bytes);
  std::string out(bytes->bv_val, bytes->bv_len);
  ber_bvfree(bytes);
  ber_free(ber, 1);
  return out;
}

TEST(FakeLdapServer, EndsEveryConnectionWhenStoppedOrOutOfTime) {
  struct Case {
    const char* name;
    bool stop;  // else its lifetime of 1 s runs out
  } cases[] = {{"stopped", true}, {"out of time", false}};
  for (const Case& c : cases) {
    FakeLdapOptions options;
    options.lifetime = std::chrono::seconds(1);
    // A connection the server never reads, and one in the middle of a long message.
    options.fault.kind = FakeFault::kSilentAfterAccept;
    FakeLdapServer silent(options);
    options.fault = {.kind = FakeFault::kHugeMessage, .hugeSent = size_t{1} << 30};
    FakeLdapServer streaming(options);
    // The 5 s read time-out is longer than both the 1 s lifetime and the 4 s allowed below, so a
    // connection that stays open cannot pass for one that ended.
    int fds[] = {Connect(silent.Port(), std::chrono::seconds(5)),
                 Connect(streaming.Port(), std::chrono::seconds(5))};
    ASSERT_GE(fds[0], 0) << c.name;
    ASSERT_GE(fds[1], 0) << c.name;
    std::string search = SearchRequest("o=Fake");
    ASSERT_EQ(send(fds[1], search.data(), search.size(), 0), static_cast<ssize_t>(search.size()));
    unsigned char header[6] = {};
    // Having the first bytes proves that the server is inside its message when the stop or the end
    // of its lifetime comes.
    ASSERT_EQ(recv(fds[1], header, sizeof header, MSG_WAITALL), 6) << c.name;
    // 0x30 opens a sequence, 0x84 says that four length bytes follow, and 0x40000000 is 1 << 30.
    // Only the first two of those four bytes' values matter less than the whole: together they
    // claim 1 GiB.
    EXPECT_EQ(std::vector<int>(header, header + 6), (std::vector<int>{0x30, 0x84, 0x40, 0, 0, 0}))
        << c.name << ": not a message of 1 GiB";
    auto start = Clock::now();
    if (c.stop) {
      silent.Stop();
      streaming.Stop();
    }
    for (int fd : fds) {
      char buffer[65536];
      ssize_t n = 0;
      // Data sent before the end may still wait in the socket, so it is read away until recv
      // reports the end or an error.
      while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
      }
      // An end of stream or a reset (data still in flight is dropped): not the read time-out.
      bool ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      EXPECT_TRUE(ended) << c.name << ": the connection did not end";
      close(fd);
    }
    double took = Seconds(Clock::now() - start);
    // The ends themselves are checked above; this only catches a stop or lifetime that hangs.
    EXPECT_LT(took, 4.0) << c.name;
    // Ending the open connections is not enough: the listening ports must refuse new ones too.
    for (int port : {silent.Port(), streaming.Port()}) {
      EXPECT_FALSE(Accepts("127.0.0.1", port)) << c.name << ": still listening";
    }
  }
}

}  // namespace
}  // namespace qm::test
