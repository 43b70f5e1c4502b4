// window_bench split RTT_MS: a directory spread over two servers and a server with replicas,
// across a slow link. Each slapd sits behind a DelayProxy that holds each direction for half the
// round trip; each figure is set against a reference in the same run:
//   1. the subtree count of 2,000 containers / 200,000 objects, half of them on a second server
//      that the first refers to, against the two paged ldapsearch -s sub runs of the two halves
//      back to back (the count reads the two at the same time);
//   2. the tree switch when the first replica in `source` refuses connections, and
//   3. when it accepts them and never answers, each against the switch to the server alone.
#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "DelayProxy.h"
#include "LoopbackListener.h"
#include "QtPlatform.h"
#include "Slapd.h"
#include "U_NDS.h"
#include "WindowBench.h"
#include "main.h"

namespace qm::bench {

namespace {

using test::DelayProxy;
using test::Slapd;

constexpr int kContainers = 2000;
constexpr int kObjects = 200000;
constexpr RunPlan kPlan{3, 30};
constexpr int kSilentTimeout =
    2;  // seconds: the time-out of the tree whose first replica is silent

// The records of TreeLdif split between two servers, about half the entries on each: subtrees
// go to the second side, the largest that still fit first, until it holds half. The second side
// also holds o=Bench and the units above the subtrees it was given, and the same administrator,
// as a server holding a part of a directory does; the first holds a reference in the place of
// each subtree it gave away.
struct Halves {
  std::string home, away;
  std::vector<std::string> moved;  // DNs of the subtrees the second side holds
  size_t homeEntries = 0, awayEntries = 0;
};

Halves Split(const std::string& ldif) {
  std::vector<std::pair<std::string, std::string>> records;  // DN, record
  for (size_t pos = 0; pos < ldif.size();) {
    size_t end = ldif.find("\n\n", pos);
    if (end == std::string::npos) end = ldif.size();
    std::string record = ldif.substr(pos, end - pos) + "\n\n";
    pos = end + 2;
    if (record.rfind("dn: ", 0) == 0) {
      records.emplace_back(record.substr(4, record.find('\n') - 4), record);
    }
  }
  auto parentOf = [](const std::string& dn) {
    size_t comma = dn.find(',');
    return comma == std::string::npos ? std::string() : dn.substr(comma + 1);
  };
  // Entries in each unit's subtree, itself included.
  std::map<std::string, size_t> sizes;
  for (const auto& [dn, record] : records) {
    for (std::string up = dn; !up.empty() && up != "o=Bench"; up = parentOf(up)) {
      if (up.rfind("ou=", 0) == 0) ++sizes[up];
    }
  }
  std::vector<std::pair<size_t, std::string>> bySize;
  for (const auto& [unit, n] : sizes) bySize.emplace_back(n, unit);
  std::sort(bySize.rbegin(), bySize.rend());
  Halves h;
  size_t want = (records.size() - 1) / 2;
  std::map<std::string, bool> chosen;
  for (const auto& [n, unit] : bySize) {
    if (h.awayEntries + n > want) continue;
    bool inside = false;
    for (std::string up = parentOf(unit); !up.empty() && !inside; up = parentOf(up)) {
      inside = chosen.count(up) != 0;
    }
    if (inside) continue;
    chosen[unit] = true;
    h.moved.push_back(unit);
    h.awayEntries += n;
    if (want - h.awayEntries < want / 100) break;
  }
  std::map<std::string, bool> above;  // units above a moved subtree: the second side holds them too
  for (const std::string& unit : h.moved) {
    for (std::string up = parentOf(unit); !up.empty() && up != "o=Bench"; up = parentOf(up)) {
      above[up] = true;
    }
  }
  for (const auto& [dn, record] : records) {
    bool moved = false;
    for (std::string up = dn; !up.empty() && !moved; up = parentOf(up)) {
      moved = chosen.count(up) != 0;
    }
    if (moved) {
      h.away += record;
      continue;
    }
    h.home += record;
    if (dn != "o=Bench") ++h.homeEntries;
    if (dn == "o=Bench" || above.count(dn) != 0) h.away += record;
  }
  return h;
}

std::string Reference(const std::string& dn, const std::string& url) {
  std::string ou = dn.substr(3, dn.find(',') - 3);
  return "dn: " + dn + "\nobjectClass: referral\nobjectClass: extensibleObject\nou: " + ou +
         "\nref: " + url + "/" + dn + "\n\n";
}

struct Line {
  std::string what;
  double ratio = 0;
  std::string target;
  std::string notes;
};

// 1. The count over the split tree.
Line SplitCount(std::chrono::milliseconds oneWay) {
  int64_t expected = 0;
  Halves h = Split(TreeLdif(kContainers, kObjects, &expected));
  Slapd away({"o=Bench", h.away});
  DelayProxy awayProxy(away.Port(), oneWay);
  std::string home = h.home;
  for (const std::string& dn : h.moved) home += Reference(dn, awayProxy.Url());
  Slapd homeServer({"o=Bench", home});
  DelayProxy homeProxy(homeServer.Port(), oneWay);
  std::printf("1. subtree count of %d containers / %d objects over two servers\n", kContainers,
              kObjects);
  std::printf("  %zu entries below o=Bench on the first, %zu on the second (%zu references)\n",
              h.homeEntries, h.awayEntries, h.moved.size());
  const std::string sub = "-b o=Bench -s sub -E pr=1000/noprompt 1.1";
  // Appended, not added up from a literal: GCC 12 at -O3 warns (falsely) on the latter.
  std::string both = "(";
  both.append(
          LdapsearchCommand(homeProxy.Url(), homeServer.AdminDn(), homeServer.PasswordFile(), sub))
      .append(" && ")
      .append(LdapsearchCommand(awayProxy.Url(), away.AdminDn(), away.PasswordFile(), sub))
      .append(")");
  double reference = TimeCommand(both, kPlan);
  std::printf(
      "  ldapsearch -s sub x2 %7.3f s  (reference: the two halves' paged searches, back "
      "to back, best)\n",
      reference);
  SubtreeFigures f;
  // The second server listens on another port of the same host: the login goes there only
  // where the tree says so.
  Subtree(LdapWorkstation("split-tree.ini", homeProxy.Url(), homeServer.AdminDn(),
                          homeServer.PasswordFile(),
                          "timeout = 60\nfollow_referrals = 127.0.0.1:" +
                              std::to_string(awayProxy.Port())),
          "  window subtree count through the proxies", &f, {"o=Bench", kPlan, false});
  std::printf("  total %lld, from the LDIF %lld\n", static_cast<long long>(f.total),
              static_cast<long long>(expected));
  std::string exact = !f.complete           ? "INCOMPLETE"
                      : f.total == expected ? "exact"
                                            : "OFF BY " + std::to_string(f.total - expected);
  std::printf("  window / reference  %8.2f x  (target <= 0.6)\n", f.window / reference);
  return {"subtree count over two servers", f.window / reference, "target <= 0.6",
          exact + ", longest event gap " + std::to_string(f.longestGap) + " ms"};
}

// The tree switch from a local tree to SLOW with `source`, best of the plan's runs.
double Switch(const std::string& name, const std::string& source, const Slapd& slapd, int timeout,
              QString* where) {
  std::string dir = Workdir();
  std::ofstream(dir + "/local.ldif") << "dn: o=Local\nobjectClass: organization\no: Local\n\n";
  std::string config = dir + "/" + name;
  std::ofstream(config) << test::ConfigText(
      {{"LOCAL", "local.ldif", "o=Local", "cn=Admin.o=Local", ""},
       {"SLOW", source, "ou=Flat.o=Bench", "",
        "bind_dn = " + slapd.AdminDn() + "\npassword_file = " + slapd.PasswordFile() +
            "\nallow_cleartext_password = yes\ntimeout = " + std::to_string(timeout)}},
      {{"LOCAL", true}, {"SLOW", false}});
  return Best(kPlan, [&] {
    return InNewWindow(config, [&](TMainForm& form, CancellableClient&) {
      auto t = std::chrono::steady_clock::now();
      form.ComboBoxTrees->setEditText(QStringLiteral("SLOW"));
      double took = Seconds(t);
      *where =
          form.ComboBoxTrees->toolTip() + QStringLiteral(", ") + form.EditCurrentContainer->text();
      return took;
    });
  });
}

// 2 and 3. Failover to the second replica.
std::vector<Line> Failover(std::chrono::milliseconds oneWay) {
  Slapd slapd({"o=Bench", FlatLdif(20)});
  DelayProxy proxy(slapd.Port(), oneWay);
  test::LoopbackListener silent(0, std::chrono::minutes(10), "a silent replica");
  std::string refusing = "ldap://127.0.0.1:" + std::to_string(test::FreeLoopbackPort());
  QtPlatform qt;
  SetPlatform(&qt);
  QString where;
  double normal = Switch("replica-normal.ini", proxy.Url(), slapd, kSilentTimeout, &where);
  std::printf("2. tree switch to a 20-entry container\n");
  std::printf("  the server alone        %8.3f s  (%s)\n", normal, where.toUtf8().constData());
  double refused =
      Switch("replica-refusing.ini", refusing + " " + proxy.Url(), slapd, kSilentTimeout, &where);
  std::printf("  first replica refusing  %8.3f s  (%s)\n", refused, where.toUtf8().constData());
  std::string silentUrl = "ldap://127.0.0.1:" + std::to_string(silent.Port());
  double quiet =
      Switch("replica-silent.ini", silentUrl + " " + proxy.Url(), slapd, kSilentTimeout, &where);
  std::printf("  first replica silent    %8.3f s  (%s; time-out %d s)\n", quiet,
              where.toUtf8().constData(), kSilentTimeout);
  return {{"switch, first replica refusing", refused / normal, "target <= 1.2", ""},
          {"switch, first replica silent", (quiet - kSilentTimeout) / normal,
           "less its time-out; target <= 1.2", ""}};
}

}  // namespace

int SplitTree(int rttMs) {
  if (rttMs < 0) return 2;
  auto oneWay = std::chrono::milliseconds(rttMs / 2);
  std::printf(
      "split tree and replicas: %d ms round trip (%d ms each way through delaying "
      "proxies)\n",
      rttMs, rttMs / 2);
  std::vector<Line> lines;
  lines.push_back(SplitCount(oneWay));
  for (Line& line : Failover(oneWay)) lines.push_back(line);
  std::printf("split tree and replicas %d ms: window / reference\n", rttMs);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::printf("  %zu. %-32s %6.2f x  (%s)%s%s\n", i + 1, lines[i].what.c_str(), lines[i].ratio,
                lines[i].target.c_str(), lines[i].notes.empty() ? "" : "; ",
                lines[i].notes.c_str());
  }
  return 0;
}

}  // namespace qm::bench
