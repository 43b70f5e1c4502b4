// Benchmarks of the memory backend through the directory unit and the real window (offscreen):
//   window_bench flat N       refresh of a container of N entries, against the bare iteration of
//                             the same container; peak memory; longest gap between handled events
//   window_bench tree C O     subtree count of a tree of about C containers and O objects, against
//                             the bare walk with a count per container
//   window_bench pump N       the event pump's cost per listed entry
//   window_bench ldap-flat N  the refresh on a private slapd, against ldapsearch of the same
//   window_bench ldap-tree C O [T]  the subtree count on a private slapd, against one ldapsearch
//                             -s sub (target ratio T, default 1.5), and its peak memory
//   window_bench scale C N    the subtree count on the generated directory of N entries in C
//                             containers, against one unpaged ldapsearch -s sub of DNs only; its
//                             running total, event gaps, peak memory and Esc
//   window_bench slow RTT [counts|switch]  the same kinds of figures across a slow link
//                             (slow_link.cpp)
//   window_bench split RTT    a count over two servers, failover to a replica (split_tree.cpp)
//   window_bench find C O     the find bar on a private slapd: the time to its first row and to its
//                             end, against ldapsearch of the same filter
// Each figure is measured in the same run as its reference.
#include <sys/stat.h>

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "CancellableClient.h"
#include "FindBar.h"
#include "LdapFind.h"
#include "QtPlatform.h"
#include "ReportWindow.h"
#include "SambaDc.h"
#include "ScaleLdapServer.h"
#include "Slapd.h"
#include "U_NDS.h"
#include "WindowBench.h"
#include "WorkstationClient.h"
#include "main.h"

namespace qm::bench {

using test::Slapd;

namespace {

long PeakRssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

long RssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// From here on VmHWM tells the peak of what follows (Linux resets it to the current size).
void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

class NullPlatform : public Platform {
 public:
  TCursor ScreenCursor() const override { return cursor_; }
  void SetScreenCursor(TCursor c) override { cursor_ = c; }
  void Pump() override {}
  void ShowMessage(const std::string&) override {}
  void MessageDlg(const std::string&, TMsgDlgType) override {}

 private:
  TCursor cursor_ = crDefault;
};

std::string WriteWorkstation(const std::string& ldif, const std::string& context) {
  std::string dir = Workdir();
  std::ofstream(dir + "/bench.ldif") << ldif;
  std::ofstream(dir + "/client.ini")
      << "[tree BENCH]\nsource = bench.ldif\ndefault_context = " << context
      << "\nuser = cn=Admin.o=Bench\n[connection]\ntree = BENCH\nprimary = yes\n";
  return dir + "/client.ini";
}

}  // namespace

std::string FlatLdif(int n, bool shuffled) {
  std::vector<int> order(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
  if (shuffled) std::shuffle(order.begin(), order.end(), std::mt19937(9));
  std::string l =
      "dn: o=Bench\nobjectClass: organization\no: Bench\n\n"
      "dn: ou=Flat,o=Bench\nobjectClass: organizationalUnit\nou: Flat\n\n";
  l.reserve(static_cast<size_t>(n) * 90);
  char buf[160];
  for (int i = 0; i < n; ++i) {
    std::snprintf(
        buf, sizeof buf,
        "dn: cn=user%07d,ou=Flat,o=Bench\nobjectClass: inetOrgPerson\ncn: user%07d\nsn: u\n\n", i,
        i);
    l += buf;
  }
  return l;
}

namespace {

// Lists that count what they are given and keep nothing.
class DroppingStrings : public TStrings {
 public:
  int Count() const override { return 0; }
  std::string Strings(int) const override { return {}; }
  uintptr_t Objects(int) const override { return 0; }
  int IndexOf(std::string_view) const override { return -1; }
  int AddObject(std::string_view text, uintptr_t) override {
    bytes += text.size();
    return -1;
  }
  size_t bytes = 0;
};

// Iterates every entry below `name`, as the listing does, without lists.
size_t BareIteration(DirContext ctx, const std::string& name) {
  size_t n = 0;
  TNDSObj obj;
  if (FindFirstObject(ctx, name, false, obj) != 0) return 0;
  if (obj.BatchCount > 0) ++n;
  while (FindNextObject(obj) == 0) ++n;
  return n;
}

void CountWalk(const std::string& parent, const std::string& entry, void* data) {
  int32_t count = 0;
  std::string full = parent == "[root]" ? entry : entry + "." + parent;
  if (CountObjects(SharedContext, full.substr(0, 255), count) == 0)
    *static_cast<int64_t*>(data) += count;
}

}  // namespace

int Refresh(const std::string& config, const std::string& container, double load,
            const std::string& what, double* windowTime, RunPlan plan) {
  WorkstationClient client({ConfigLocation::Kind::kFile, config}, UnitHooks());
  if (client.ClientInit(nullptr, nullptr) != kOk) return 1;
  CancellableClient gate(client);
  QtPlatform qt;
  SetDirClient(&gate);
  SetPlatform(&qt);
  DirContext ctx = 0;
  client.DirCreateContext(ctx);
  ChangeTree(ctx, "BENCH");

  size_t entries = 0;
  auto bareRun = [&] {
    auto t = std::chrono::steady_clock::now();
    entries = BareIteration(ctx, container);
    return Seconds(t);
  };
  auto unitRun = [&] {
    DroppingStrings containers, objects;
    auto t = std::chrono::steady_clock::now();
    ListContainer(ctx, container, containers, objects);
    return Seconds(t);
  };

  TMainForm form(&gate);
  MainForm = &form;
  form.show();
  QApplication::processEvents();
  GapMeter gap;
  auto windowRun = [&] {
    Client().DirSetContext(SharedContext, kCtxNameContext, "o=Bench");
    form.GetContainerInfo();  // small container: resets the lists
    Client().DirSetContext(SharedContext, kCtxNameContext, container.c_str());
    gap.Start();
    auto t = std::chrono::steady_clock::now();
    form.GetContainerInfo();
    double took = Seconds(t);
    gap.Stop();
    return took;
  };
  // The first refresh also touches fresh memory for the lists; it is reported on its own.
  double first = windowRun();
  int runs = RunsWithin(plan, first);
  // This machine's speed drifts over seconds, so each window run is paired with the references
  // run right next to it, and the ratios of the pairs are summarised.
  std::vector<double> bares, units, windows, ratios, unitRatios;
  for (int run = 0; run < runs; ++run) {
    bares.push_back(bareRun());
    windows.push_back(windowRun());
    units.push_back(unitRun());
    ratios.push_back(windows.back() / bares.back());
    unitRatios.push_back(units.back() / bares.back());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto low = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  auto high = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  double bare = median(bares), window = median(windows);
  std::printf("%s (load %.2f s; medians of %d paired runs)\n", what.c_str(), load, runs);
  std::printf("  bare iteration      %8.3f s  (%zu entries, %.3f us/entry)\n", bare, entries,
              bare * 1e6 / static_cast<double>(entries));
  std::printf("  listing, no lists   %8.3f s  (%.2f x: the unit's listing into lists that drop)\n",
              median(units), median(unitRatios));
  std::printf("  window refresh      %8.3f s  (%d objects listed; first refresh %.3f s)\n", window,
              form.ListBoxObjects->Model().rowCount(), first);
  std::printf("  ratio               %8.2f x  (pairs %.2f to %.2f; target <= 1.5)\n",
              median(ratios), low(ratios), high(ratios));
  std::printf("  longest event gap   %8lld ms (target <= 50)\n",
              static_cast<long long>(gap.Longest()));
  std::printf("  peak memory         %8.1f MB (target <= 400 at 1M)\n", PeakRssKb() / 1024.0);
  if (windowTime != nullptr) *windowTime = window;
  form.close();
  client.DirFreeContext(ctx);
  return 0;
}

int Flat(int n, bool shuffled) {
  auto t0 = std::chrono::steady_clock::now();
  std::string config = WriteWorkstation(FlatLdif(n, shuffled), "o=Bench");
  std::string what = "memory: flat container of " + std::to_string(n) + " entries, " +
                     (shuffled ? "listed in random order" : "listed in sorted order");
  return Refresh(config, "ou=Flat.o=Bench", Seconds(t0), what);
}

int Subtree(const std::string& config, const std::string& what, SubtreeFigures* figures,
            const SubtreeOptions& options) {
  QtPlatform qt;
  SetPlatform(&qt);
  int64_t bareTotal = 0;
  bool started = true;
  auto bareRun = [&] {
    WorkstationClient client({ConfigLocation::Kind::kFile, config}, UnitHooks());
    if (client.ClientInit(nullptr, nullptr) != kOk) {
      started = false;
      return 0.0;
    }
    CancellableClient gate(client);
    SetDirClient(&gate);
    client.DirCreateContext(SharedContext);
    ChangeTree(SharedContext, "BENCH");
    bareTotal = 0;
    auto t = std::chrono::steady_clock::now();
    WalkSubtree(SharedContext, options.top, CountWalk, &bareTotal);
    double took = Seconds(t);
    client.DirFreeContext(SharedContext);
    return took;
  };
  GapMeter gap;
  QString label;
  SubtreeFigures f;
  auto windowRun = [&] {
    double took = InNewWindow(config, [&](TMainForm& form, CancellableClient& gate) {
      gap.Start();
      auto t = std::chrono::steady_clock::now();
      form.CountObjectsinSubtree1->trigger();
      double took = Seconds(t);
      gap.Stop();
      label = form.LabelStatus2->text();
      f.total = SubtreeTotal.Total;
      f.complete = SubtreeTotal.Unread.empty() && !gate.Cancelled();
      return took;
    });
    if (took < 0) started = false;
    return took;
  };
  double bare = options.bareWalk ? Best(options.plan, bareRun) : 0;
  int runs = 0;
  f.window = Best(options.plan, windowRun, &runs);
  f.longestGap = gap.Longest();
  if (!started) return 1;
  std::printf("%s (best of %d)\n", what.c_str(), runs);
  if (options.bareWalk) {
    std::printf("  bare walk + counts  %8.3f s  (total %lld)\n", bare,
                static_cast<long long>(bareTotal));
  }
  std::printf("  window subtree count%8.3f s  (%s)\n", f.window, label.toUtf8().constData());
  if (options.bareWalk) std::printf("  ratio               %8.2f x\n", f.window / bare);
  std::printf("  longest event gap   %8lld ms (target <= 50)\n",
              static_cast<long long>(f.longestGap));
  if (figures != nullptr) *figures = f;
  return 0;
}

namespace {

int Tree(int containers, int objects) {
  return Subtree(WriteWorkstation(TreeLdif(containers, objects), "o=Bench"),
                 "memory: subtree count, " + std::to_string(containers) + " containers, " +
                     std::to_string(objects) + " objects");
}

// The same through the LDAP backend on a private slapd, against ldapsearch on the same server.
double Ldapsearch(const Slapd& slapd, const std::string& args) {
  return TimeCommand(LdapsearchCommand(slapd.Url(), slapd.AdminDn(), slapd.PasswordFile(), args));
}

std::string AdminWorkstation(const Slapd& slapd) {
  return LdapWorkstation("ldap.ini", slapd.Url(), slapd.AdminDn(), slapd.PasswordFile());
}

int LdapFlat(int n) {
  auto t0 = std::chrono::steady_clock::now();
  test::Slapd slapd({"o=Bench", FlatLdif(n)});
  double load = Seconds(t0);
  double search = Ldapsearch(
      slapd, std::string("-b ou=Flat,o=Bench -s one -E pr=1000/noprompt ") + kListingAttributes);
  std::printf("ldapsearch -s one, paged, same attributes: %.3f s\n", search);
  double window = 0;
  int rc = Refresh(AdminWorkstation(slapd), "ou=Flat.o=Bench", load,
                   "ldap: flat container of " + std::to_string(n) + " entries", &window);
  std::printf("  window / ldapsearch %8.2f x  (target <= 1.2)\n", window / search);
  return rc;
}

int LdapTree(int containers, int objects, double target) {
  test::Slapd slapd({"o=Bench", TreeLdif(containers, objects)});
  double search = Ldapsearch(slapd, "-b o=Bench -s sub -E pr=1000/noprompt 1.1");
  std::printf("ldapsearch -s sub, DNs only: %.3f s\n", search);
  SubtreeFigures window;
  ResetPeak();
  long before = RssKb();
  int rc = Subtree(AdminWorkstation(slapd),
                   "ldap: subtree count, " + std::to_string(containers) + " containers, " +
                       std::to_string(objects) + " objects",
                   &window);
  std::printf("  window / ldapsearch %8.2f x  (target <= %.1f)\n", window.window / search, target);
  // The test server's LDIF stays in this process; what the counts added is theirs.
  std::printf("  peak memory         %8.1f MB (%.1f MB before the counts)\n", PeakRssKb() / 1024.0,
              before / 1024.0);
  // Esc a second into the count, while its one search is still coming in; and the window closed
  // while the count waits on a server that has stopped answering.
  QtPlatform qt;
  SetPlatform(&qt);
  double escLatency = -1;
  QString escLabel;
  InNewWindow(AdminWorkstation(slapd), [&](TMainForm& form, CancellableClient&) {
    std::chrono::steady_clock::time_point pressed{};
    QTimer::singleShot(1000, &form, [&] {
      pressed = std::chrono::steady_clock::now();
      form.CancelRunning();
    });
    form.CountObjectsinSubtree1->trigger();
    if (pressed != std::chrono::steady_clock::time_point{}) escLatency = Seconds(pressed) * 1000;
    escLabel = form.LabelStatus2->text();
    return 0.0;
  });
  if (escLatency < 0) {
    std::printf("  Esc to cancelled    (the count ended before the Esc a second in)\n");
  } else {
    std::printf("  Esc to cancelled    %8.1f ms (target <= 100): %s\n", escLatency,
                escLabel.toUtf8().constData());
  }
  double closeLatency = -1;
  InNewWindow(AdminWorkstation(slapd), [&](TMainForm& form, CancellableClient&) {
    std::chrono::steady_clock::time_point closed{};
    QObject::connect(&form, &TMainForm::Closed, &form, [&] {
      if (closeLatency < 0) closeLatency = Seconds(closed) * 1000;
    });
    slapd.Freeze();
    QTimer::singleShot(500, &form, [&] {
      closed = std::chrono::steady_clock::now();
      form.close();
    });
    form.Button2->click();
    slapd.Thaw();
    return 0.0;
  });
  std::printf("  close to closed, frozen server %5.1f ms (target <= 1000)\n", closeLatency);
  return rc;
}

// On the generated directory: the floor is one unpaged ldapsearch of every DN, which any client
// that counts by reading must at least do; the window's count is set against it, and its memory
// must follow the containers, not the entries.
int ScaleTree(int containers, long long entries) {
  test::ScaleLdapOptions options;
  options.shape.suffix = "o=Bench";
  options.shape.entries = entries;
  options.shape.containers = containers;
  test::ScaleLdapServer server(options);
  std::string passwordFile = Workdir() + "/scale.pw";
  std::ofstream(passwordFile) << "bench";
  chmod(passwordFile.c_str(), 0600);
  std::string config =
      LdapWorkstation("scale-window.ini", server.Url(), "cn=admin,o=Bench", passwordFile);
  bool large = entries > 2000000;
  RunPlan plan{large ? 1 : 3, 0};
  double search = TimeCommand(
      LdapsearchCommand(server.Url(), "cn=admin,o=Bench", passwordFile, "-b o=Bench -s sub 1.1"),
      plan);
  std::printf("ldapsearch -s sub 1.1, unpaged: %.3f s\n", search);
  SubtreeOptions subtree;
  subtree.plan = plan;
  subtree.bareWalk = false;
  SubtreeFigures window;
  ResetPeak();
  long before = RssKb();
  int rc = Subtree(config,
                   "scale: window subtree count, " + std::to_string(entries) + " entries in " +
                       std::to_string(containers) + " containers, generated",
                   &window, subtree);
  std::printf("  window / ldapsearch %8.2f x  (target <= 1.0)\n", window.window / search);
  std::printf("  peak memory         %8.1f MB (%.1f MB before the counts; target <= 150)\n",
              PeakRssKb() / 1024.0, before / 1024.0);
  // What a subtree count from o=Bench adds up: every entry below its children.
  long long expected = entries - 1 - containers;
  if (!window.complete || window.total != expected) {
    std::printf("  total %lld, expected %lld%s\n", static_cast<long long>(window.total), expected,
                window.complete ? "" : ", incomplete");
    rc = 1;
  }
  // The running total a third of the way in, and Esc half-way through.
  int third = std::max(20, static_cast<int>(window.window * 1000 / 3));
  QtPlatform qt;
  SetPlatform(&qt);
  double escLatency = -1;
  QString midLabel, escLabel;
  InNewWindow(config, [&](TMainForm& form, CancellableClient&) {
    std::chrono::steady_clock::time_point pressed{};
    QTimer::singleShot(third, &form, [&] { midLabel = form.LabelStatus2->text(); });
    QTimer::singleShot(third * 3 / 2, &form, [&] {
      pressed = std::chrono::steady_clock::now();
      form.CancelRunning();
    });
    form.CountObjectsinSubtree1->trigger();
    if (pressed != std::chrono::steady_clock::time_point{}) escLatency = Seconds(pressed) * 1000;
    escLabel = form.LabelStatus2->text();
    return 0.0;
  });
  std::printf("  running total at %d ms: %s\n", third, midLabel.toUtf8().constData());
  if (escLatency < 0) {
    std::printf("  Esc to cancelled    (the count ended before the Esc at %d ms)\n", third * 3 / 2);
  } else {
    std::printf("  Esc to cancelled    %8.1f ms (target <= 100, at %d ms): %s\n", escLatency,
                third * 3 / 2, escLabel.toUtf8().constData());
  }
  // The report window (Ctrl+R) on the same tree: its progress while it reads, and Esc.
  std::printf("scale: report window, the same tree\n");
  for (bool esc : {false, true}) {
    GapMeter gap;
    double took = 0, escMs = -1;
    QString seen, outcome;
    InNewWindow(config, [&](TMainForm& form, CancellableClient& gate) {
      ReportWindow report(&gate, &form);
      report.show();
      std::chrono::steady_clock::time_point pressed{};
      QTimer::singleShot(third, &report, [&] { seen = report.Status->text(); });
      if (esc) {
        QTimer::singleShot(third * 3 / 2, &report, [&] {
          pressed = std::chrono::steady_clock::now();
          report.Stop();
        });
      }
      gap.Start();
      auto t = std::chrono::steady_clock::now();
      report.Run(SharedContext, 0, "o=Bench");
      took = Seconds(t);
      gap.Stop();
      if (pressed != std::chrono::steady_clock::time_point{}) escMs = Seconds(pressed) * 1000;
      outcome = report.Status->text();
      return 0.0;
    });
    if (!esc) {
      std::printf("  report window       %8.3f s  (%s)\n", took, outcome.toUtf8().constData());
      std::printf("  report / ldapsearch %8.2f x  (target <= 1.0)\n", took / search);
      std::printf("  longest event gap   %8lld ms (target <= 50)\n",
                  static_cast<long long>(gap.Longest()));
      std::printf("  at %d ms: %s\n", third, seen.toUtf8().constData());
    } else if (escMs < 0) {
      std::printf("  Esc to partial      (the report ended before the Esc)\n");
    } else {
      std::printf("  Esc to partial      %8.1f ms (target <= 100): %s\n", escMs,
                  outcome.toUtf8().constData());
    }
  }
  return rc;
}

// The seconds to the first entry ldapsearch prints, and to its end.
std::pair<double, double> LdapsearchFirstAndAll(const std::string& command) {
  auto t = std::chrono::steady_clock::now();
  double first = -1;
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return {-1, -1};
  char line[4096];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    if (first < 0 && std::strncmp(line, "dn:", 3) == 0) first = Seconds(t);
  }
  int rc = pclose(out);
  return {first, rc == 0 ? Seconds(t) : -1};
}

// The find bar over a tree of a million entries: a text many names hold and one only the last
// entries' names hold (the server reads nearly all of the tree before its first match), each from
// Enter to the first row in the list and to the end, against ldapsearch of the same filter and
// attributes asked for at once.
int Find(int containers, int objects) {
  test::Slapd slapd({"o=Bench", TreeLdif(containers, objects)});
  QtPlatform qt;
  SetPlatform(&qt);
  int rc = 0;
  std::string last = "d" + std::to_string(objects - 1);
  for (const std::string& text : {std::string("d12"), last}) {
    auto [searchFirst, searchAll] = LdapsearchFirstAndAll(
        LdapsearchCommand(slapd.Url(), slapd.AdminDn(), slapd.PasswordFile(),
                          "-b o=Bench -s sub '" + FindFilter(text) +
                              "' structuralObjectClass objectClass hasSubordinates"));
    double first = -1, all = -1;
    QString said;
    InNewWindow(AdminWorkstation(slapd), [&](TMainForm& form, CancellableClient&) {
      form.ShowFind();
      form.FindBar1->Text->setText(QString::fromStdString(text));
      auto t = std::chrono::steady_clock::now();
      QObject::connect(&form.FindBar1->Found(), &QAbstractItemModel::rowsInserted, &form, [&] {
        if (first < 0) first = Seconds(t);
      });
      form.FindBar1->FindButton->click();
      all = Seconds(t);
      said = form.FindBar1->Status->text();
      return 0.0;
    });
    std::printf("find \"%s\", %d containers, %d objects: first row %.3f s, end %.3f s: %s\n",
                text.c_str(), containers, objects, first, all, said.toUtf8().constData());
    std::printf("  ldapsearch of the same filter: first entry %.3f s, end %.3f s\n", searchFirst,
                searchAll);
    if (searchFirst > 0) {
      std::printf("  first row / ldapsearch's first %8.2f x\n", first / searchFirst);
    }
    std::printf("  end / ldapsearch's end %14.2f x\n", all / searchAll);
    if (text == "d12") std::printf("  first row          %8.3f s (target <= 1.0)\n", first);
    if (first < 0 || all < 0) rc = 1;
  }
  return rc;
}

// Against a Samba AD domain controller: the listing of its 3,000-user unit and a subtree count of
// the domain, each against ldapsearch with the same login and attributes over LDAPS.
int Ad() {
  test::SambaDc& dc = test::SambaDc::Shared();
  std::string dir = Workdir();
  std::ofstream(dir + "/ad.ini") << "[tree BENCH]\nsource = " << dc.SecureUrl()
                                 << "\nbind_dn = " << test::SambaDc::kAdminDn
                                 << "\npassword_file = " << dc.PasswordFile()
                                 << "\nca_file = " << dc.CaFile()
                                 << "\ndefault_context = " << test::Dotted(test::SambaDc::kDomainDn)
                                 << "\ntimeout = 30\n[connection]\ntree = BENCH\nprimary = yes\n";
  std::string search = "LDAPTLS_CACERT=" + dc.CaFile() + " " +
                       LdapsearchCommand(dc.SecureUrl(), test::SambaDc::kAdminDn, dc.PasswordFile(),
                                         "-E pr=1000/noprompt ");
  auto timeSearch = [&](const std::string& args) { return TimeCommand(search + args); };
  std::string people = std::string("OU=People,") + test::SambaDc::kDomainDn;
  double one = timeSearch("-b '" + people + "' -s one " + kListingAttributes);
  std::printf("ad: ldapsearch -s one of OU=People, paged, same attributes: %.3f s\n", one);
  double window = 0;
  int rc = Refresh(dir + "/ad.ini", test::Dotted(people), 0, "ad: refresh of OU=People", &window);
  std::printf("  window / ldapsearch %8.2f x  (target <= 1.3)\n", window / one);
  double sub = timeSearch(std::string("-b '") + test::SambaDc::kDomainDn + "' -s sub 1.1");
  std::printf("ad: ldapsearch -s sub of the domain, DNs only: %.3f s\n", sub);
  SubtreeFigures count;
  if (rc == 0) {
    rc = Subtree(dir + "/ad.ini", "ad: subtree count of the domain", &count,
                 {test::Dotted(test::SambaDc::kDomainDn)});
  }
  std::printf("  window / ldapsearch %8.2f x\n", count.window / sub);
  return rc;
}

int Pump(int n) {
  std::string config = WriteWorkstation(FlatLdif(n), "o=Bench");
  WorkstationClient client({ConfigLocation::Kind::kFile, config}, UnitHooks());
  if (client.ClientInit(nullptr, nullptr) != kOk) return 1;
  SetDirClient(&client);
  DirContext ctx = 0;
  client.DirCreateContext(ctx);
  NullPlatform null;
  QtPlatform throttled, every;
  every.SetPumpInterval(0);
  SetPlatform(&null);
  ChangeTree(ctx, "BENCH");
  auto measure = [&](Platform& p) {
    SetPlatform(&p);
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
      auto t = std::chrono::steady_clock::now();
      BareIteration(ctx, "ou=Flat.o=Bench");
      best = std::min(best, Seconds(t));
    }
    return best * 1e6 / n;
  };
  double none = measure(null), pumped = measure(throttled), always = measure(every);
  std::printf("event pump on a %d-entry listing (us per entry)\n", n);
  std::printf("  no pump             %8.3f\n", none);
  std::printf("  throttled pump      %8.3f  (+%.3f us/entry, %d real passes)\n", pumped,
              pumped - none, throttled.RealPumps() / 3);
  std::printf("  pump every call     %8.3f  (+%.3f us/entry)\n", always, always - none);
  client.DirFreeContext(ctx);
  return 0;
}

}  // namespace

}  // namespace qm::bench

int main(int argc, char** argv) {
  using namespace qm::bench;
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "flat" && argc > 2) {
    return Flat(std::atoi(argv[2]), argc > 3 && std::string(argv[3]) == "shuffled");
  }
  if (mode == "tree" && argc > 3) return Tree(std::atoi(argv[2]), std::atoi(argv[3]));
  if (mode == "pump" && argc > 2) return Pump(std::atoi(argv[2]));
  if (mode == "ldap-flat" && argc > 2) return LdapFlat(std::atoi(argv[2]));
  if (mode == "ad") return Ad();
  if (mode == "split" && argc > 2) return SplitTree(std::atoi(argv[2]));
  if (mode == "slow" && argc > 2) {
    return SlowLink(std::atoi(argv[2]), argc > 3 ? argv[3] : "");
  }
  if (mode == "scale" && argc > 3) return ScaleTree(std::atoi(argv[2]), std::atoll(argv[3]));
  if (mode == "find" && argc > 3) return Find(std::atoi(argv[2]), std::atoi(argv[3]));
  if (mode == "ldap-tree" && argc > 3) {
    return LdapTree(std::atoi(argv[2]), std::atoi(argv[3]), argc > 4 ? std::atof(argv[4]) : 1.5);
  }
  std::fprintf(stderr,
               "usage: window_bench flat N [shuffled] | tree CONTAINERS OBJECTS | pump N |\n"
               "       ldap-flat N | ldap-tree CONTAINERS OBJECTS [TARGET] | ad |\n"
               "       slow RTT_MS [counts|switch] | split RTT_MS | scale CONTAINERS ENTRIES |\n"
               "       find CONTAINERS OBJECTS\n");
  return 2;
}
