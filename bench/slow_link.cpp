// window_bench slow RTT_MS: what a user waits for when the directory is across a slow link. A
// private slapd sits behind a DelayProxy that holds each direction for half the round trip, and
// each figure is set against the OpenLDAP command-line tools through the same proxy, in the same
// run (the proxy completes the TCP handshake itself, so connecting costs neither side a round
// trip):
//   1. the tree switch to a small container over StartTLS, against ldapsearch -ZZ of it;
//   2. the refresh of a 100,000-entry container, against paged ldapsearch -s one;
//   3. the subtree count of 2,000 containers / 200,000 objects, against one paged
//      ldapsearch -s sub;
//   4. the same count for a login whose size limit refuses that subtree search, so the count
//      lists container by container, against the reference of 3 (the limit would refuse it).
#include <sys/wait.h>

#include <QApplication>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "DelayProxy.h"
#include "QtPlatform.h"
#include "Slapd.h"
#include "U_NDS.h"
#include "WindowBench.h"
#include "main.h"

namespace qm::bench {

namespace {

using test::DelayProxy;
using test::Slapd;

constexpr int kSmallEntries = 20;
constexpr int kFlatEntries = 100000;
constexpr int kContainers = 2000;
constexpr int kObjects = 200000;
// Above every one-level listing of the tree (about 100 objects and a few units each), far below
// its subtree: the subtree search fails, each container's listing works.
constexpr int kSizeLimit = 500;
// Three runs a side while they fit in 20 s, fewer on a slower link.
constexpr RunPlan kPlan{3, 20};

std::string SmallLdif() {
  std::string l = "dn: ou=Small,o=Bench\nobjectClass: organizationalUnit\nou: Small\n\n";
  for (int i = 0; i < kSmallEntries; ++i) {
    l += "dn: cn=s" + std::to_string(i) + ",ou=Small,o=Bench\nobjectClass: device\ncn: s" +
         std::to_string(i) + "\n\n";
  }
  return l;
}

// One summary line: the window's time against its reference.
struct Line {
  std::string what;
  double ratio = 0;
  std::string target;
  std::string notes;
};

Line Compare(const std::string& what, double window, double reference, const std::string& target,
             const std::string& notes = "") {
  std::printf("  window / reference  %8.2f x  (%s)\n", window / reference, target.c_str());
  return {what, window / reference, target, notes};
}

// Whether the window's subtree total is the one the generated tree holds, and its event gap.
std::string Exactness(const SubtreeFigures& f, int64_t expected) {
  std::printf("  total %lld, from the LDIF %lld\n", static_cast<long long>(f.total),
              static_cast<long long>(expected));
  std::string exact = !f.complete           ? "INCOMPLETE"
                      : f.total == expected ? "exact"
                                            : "OFF BY " + std::to_string(f.total - expected);
  return exact + ", longest event gap " + std::to_string(f.longestGap) + " ms (target <= 50)";
}

// Runs `command` once; returns its exit status and the first line of its output that mentions a
// limit, which says how the server refused.
std::pair<int, std::string> Refusal(const std::string& command) {
  std::string output;
  int status = -1;
  if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
    std::array<char, 4096> buffer{};
    while (fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
      std::string line = buffer.data();
      if (output.empty() && line.find("imit") != std::string::npos) output = line;
    }
    status = pclose(pipe);
  }
  if (!output.empty() && output.back() == '\n') output.pop_back();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// 1. The tree switch as the user makes it: the tree box's text changes from a local tree to the
// slow one, and the window connects, binds, reads who is logged in and lists the default context.
Line TreeSwitch(const Slapd& slapd, const DelayProxy& proxy) {
  std::string dir = Workdir();
  std::ofstream(dir + "/local.ldif") << "dn: o=Local\nobjectClass: organization\no: Local\n\n";
  std::string config = dir + "/switch.ini";
  std::ofstream(config) << test::ConfigText(
      {{"LOCAL", "local.ldif", "o=Local", "cn=Admin.o=Local", ""},
       {"SLOW", proxy.Url(), "ou=Small.o=Bench", "",
        "bind_dn = " + slapd.AdminDn() + "\npassword_file = " + slapd.PasswordFile() +
            "\nstarttls = yes\nca_file = " + slapd.CaFile() + "\ntimeout = 60"}},
      {{"LOCAL", true}, {"SLOW", false}});
  std::string tls = "LDAPTLS_CACERT=" + slapd.CaFile() + " ";
  double search = TimeCommand(
      tls + LdapsearchCommand(proxy.Url(), slapd.AdminDn(), slapd.PasswordFile(),
                              std::string("-ZZ -b ou=Small,o=Bench -s one ") + kListingAttributes),
      kPlan);
  double whoami = TimeCommand(tls + "ldapwhoami -x -ZZ -H " + proxy.Url() + " -D '" +
                                  slapd.AdminDn() + "' -y " + slapd.PasswordFile(),
                              kPlan);
  QtPlatform qt;
  SetPlatform(&qt);
  QString where = QStringLiteral("the client did not start"), me;
  int listed = 0;
  auto windowRun = [&] {
    return InNewWindow(config, [&](TMainForm& form, CancellableClient&) {
      auto t = std::chrono::steady_clock::now();
      form.ComboBoxTrees->setEditText(QStringLiteral("SLOW"));
      double took = Seconds(t);
      where = form.EditCurrentContainer->text();
      me = form.EditMyName->text();
      listed = form.ListBoxObjects->Model().rowCount();
      return took;
    });
  };
  int runs = 0;
  double window = Best(kPlan, windowRun, &runs);
  std::printf("1. tree switch to a small container over StartTLS (best of %d)\n", runs);
  std::printf("  ldapsearch -ZZ      %8.3f s  (reference: StartTLS, bind, one-level search)\n",
              search);
  std::printf("  ldapwhoami -ZZ      %8.3f s  (for comparison: StartTLS, bind, who-am-I)\n",
              whoami);
  std::printf("  window tree switch  %8.3f s  (%s, %d of %d entries listed, as %s)\n", window,
              where.toUtf8().constData(), listed, kSmallEntries, me.toUtf8().constData());
  return Compare("tree switch, StartTLS", window, search, "against ldapsearch -ZZ; target <= 1.2");
}

// 2. The refresh of the 100,000-entry container.
Line FlatRefresh(const Slapd& slapd, const DelayProxy& proxy, double load) {
  double search =
      TimeCommand(LdapsearchCommand(proxy.Url(), slapd.AdminDn(), slapd.PasswordFile(),
                                    std::string("-b ou=Flat,o=Bench -s one -E pr=1000/noprompt ") +
                                        kListingAttributes),
                  kPlan);
  std::printf("2. refresh of a container of %d entries\n", kFlatEntries);
  std::printf("  ldapsearch -s one   %8.3f s  (reference: paged, same attributes, best)\n", search);
  double window = 0;
  Refresh(LdapWorkstation("slow-flat.ini", proxy.Url(), slapd.AdminDn(), slapd.PasswordFile(),
                          "timeout = 60"),
          "ou=Flat.o=Bench", load, "  window refresh through the proxy", &window, kPlan);
  return Compare("refresh, 100,000 entries", window, search, "median; target <= 1.0");
}

// 3 and 4. The subtree counts, as the administrator and as a login that a size limit refuses the
// subtree search, on one server. Returns false when the limit does not refuse as it should.
bool SubtreeCounts(std::chrono::milliseconds oneWay, std::vector<Line>& lines) {
  int64_t expected = 0;
  test::SlapdOptions options{"o=Bench", TreeLdif(kContainers, kObjects, &expected)};
  // Limits spare the administrator (slapd's rootdn): the reader is the limited login.
  options.sizeLimit = kSizeLimit;
  options.reader = true;
  Slapd slapd(options);
  DelayProxy proxy(slapd.Port(), oneWay);
  auto search = [&](const std::string& bindDn, const std::string& args) {
    return LdapsearchCommand(proxy.Url(), bindDn, slapd.PasswordFile(), args);
  };
  auto window = [&](const std::string& name, const std::string& bindDn) {
    return LdapWorkstation(name, proxy.Url(), bindDn, slapd.PasswordFile(), "timeout = 60");
  };
  const std::string sub = "-b o=Bench -s sub -E pr=1000/noprompt 1.1";
  const SubtreeOptions count{"o=Bench", kPlan, false};

  double reference = TimeCommand(search(slapd.AdminDn(), sub), kPlan);
  std::printf("3. subtree count of %d containers / %d objects\n", kContainers, kObjects);
  std::printf("  ldapsearch -s sub   %8.3f s  (reference: one paged search, DNs only, best)\n",
              reference);
  SubtreeFigures f;
  Subtree(window("slow-tree.ini", slapd.AdminDn()), "  window subtree count through the proxy", &f,
          count);
  std::string exact = Exactness(f, expected);
  lines.push_back(Compare("subtree count", f.window, reference, "target <= 1.0", exact));

  auto [status, message] = Refusal(search(slapd.ReaderDn(), sub));
  auto [oneStatus, oneMessage] = Refusal(search(slapd.ReaderDn(), "-b o=Bench -s one 1.1"));
  std::printf("4. the same count when the server refuses the subtree search\n");
  std::printf("  sizelimit %d for cn=reader: ldapsearch -s sub exits %d (%s); -s one exits %d%s\n",
              kSizeLimit, status, message.c_str(), oneStatus, oneMessage.c_str());
  std::printf("  reference           %8.3f s  (the single search of 3, which the limit refuses)\n",
              reference);
  Subtree(window("slow-limited.ini", slapd.ReaderDn()),
          "  window subtree count as cn=reader through the proxy", &f, count);
  exact = Exactness(f, expected);
  lines.push_back(
      Compare("subtree count, search refused", f.window, reference, "target <= 3.0", exact));
  return status != 0 && oneStatus == 0;
}

}  // namespace

int SlowLink(int rttMs, const std::string& part) {
  bool countsOnly = part == "counts", switchOnly = part == "switch";
  if (rttMs < 0) return 2;
  auto oneWay = std::chrono::milliseconds(rttMs / 2);
  std::printf("slow link: %d ms round trip (%d ms each way through a delaying proxy)\n", rttMs,
              rttMs / 2);
  std::vector<Line> lines;
  if (!countsOnly) {
    auto t0 = std::chrono::steady_clock::now();
    test::SlapdOptions options{"o=Bench", FlatLdif(kFlatEntries) + SmallLdif()};
    options.tls = true;
    Slapd slapd(options);
    double load = Seconds(t0);
    DelayProxy proxy(slapd.Port(), oneWay);
    lines.push_back(TreeSwitch(slapd, proxy));
    if (!switchOnly) lines.push_back(FlatRefresh(slapd, proxy, load));
  }
  bool refused = switchOnly || SubtreeCounts(oneWay, lines);
  std::printf("slow link %d ms: window / ldapsearch through the same proxy\n", rttMs);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::printf("  %zu. %-30s %6.2f x  (%s)%s%s\n", i + 1, lines[i].what.c_str(), lines[i].ratio,
                lines[i].target.c_str(), lines[i].notes.empty() ? "" : "; ",
                lines[i].notes.c_str());
  }
  if (!refused) std::printf("  the size limit did not refuse the subtree search as line 4 needs\n");
  return refused ? 0 : 1;
}

}  // namespace qm::bench
