// Benchmarks of the memory backend through the directory unit and the real window (offscreen):
//   window_bench flat N       refresh of a container of N entries, against the bare iteration of
//                             the same container; peak memory; longest gap between handled events
//   window_bench tree C O     subtree count of a tree of about C containers and O objects, against
//                             the bare walk with a count per container
//   window_bench pump N       the event pump's cost per listed entry
//   window_bench ldap-flat N  the refresh on a private slapd, against ldapsearch of the same
//   window_bench ldap-tree C O [T]  the subtree count on a private slapd, against one ldapsearch
//                             -s sub (target ratio T, default 1.5), and its peak memory
// Each figure is measured in the same run as its reference.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "CancellableClient.h"
#include "QtPlatform.h"
#include "SambaDc.h"
#include "Slapd.h"
#include "U_NDS.h"
#include "WorkstationClient.h"
#include "main.h"

using namespace qm;
using test::Slapd;

namespace {

// Paired runs per refresh figure; the machine is shared and noisy.
constexpr int kRuns = 9;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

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

std::string Workdir() {
  std::string dir = std::filesystem::temp_directory_path().string() + "/quillmere-bench";
  std::filesystem::create_directories(dir);
  return dir;
}

std::string WriteWorkstation(const std::string& ldif, const std::string& context) {
  std::string dir = Workdir();
  std::ofstream(dir + "/bench.ldif") << ldif;
  std::ofstream(dir + "/client.ini")
      << "[tree BENCH]\nsource = bench.ldif\ndefault_context = " << context
      << "\nuser = cn=Admin.o=Bench\n[connection]\ntree = BENCH\nprimary = yes\n";
  return dir + "/client.ini";
}

std::string FlatLdif(int n, bool shuffled = false) {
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

std::string TreeLdif(int containers, int objects) {
  std::mt19937 rng(5);
  std::string l = "dn: o=Bench\nobjectClass: organization\no: Bench\n\n";
  std::vector<std::string> units{"o=Bench"};
  for (int i = 1; i < containers; ++i) {
    const std::string& parent =
        units[std::uniform_int_distribution<size_t>(0, units.size() - 1)(rng)];
    std::string dn = "ou=u" + std::to_string(i) + "," + parent;
    l += "dn: " + dn + "\nobjectClass: organizationalUnit\nou: u" + std::to_string(i) + "\n\n";
    units.push_back(dn);
  }
  for (int i = 0; i < objects; ++i) {
    const std::string& parent = units[static_cast<size_t>(i) % units.size()];
    l += "dn: cn=d" + std::to_string(i) + "," + parent + "\nobjectClass: device\ncn: d" +
         std::to_string(i) + "\n\n";
  }
  return l;
}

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

// The window's refresh of `container` against the bare iteration; prints the figures.
int Refresh(const std::string& config, const std::string& container, double load,
            const std::string& what, double* windowTime = nullptr) {
  WorkstationClient client({ConfigLocation::Kind::kFile, config});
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
  // A timer that fires whenever the window handles events: the longest gap between two firings is
  // the longest time the window went without handling its events.
  QElapsedTimer sinceTick;
  qint64 longestGap = 0;
  bool measuring = false;
  QTimer tick;
  tick.setInterval(0);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    if (measuring) longestGap = std::max(longestGap, sinceTick.elapsed());
    sinceTick.restart();
  });
  tick.start();
  auto windowRun = [&] {
    Client().DirSetContext(SharedContext, kCtxNameContext, "o=Bench");
    form.GetContainerInfo();  // small container: resets the lists
    Client().DirSetContext(SharedContext, kCtxNameContext, container.c_str());
    sinceTick.restart();
    measuring = true;
    auto t = std::chrono::steady_clock::now();
    form.GetContainerInfo();
    double took = Seconds(t);
    QApplication::processEvents();  // what the refresh left to do counts towards the gap
    measuring = false;
    return took;
  };
  // The first refresh also touches fresh memory for the lists; it is reported on its own.
  double first = windowRun();
  // This machine's speed drifts over seconds, so each window run is paired with the references
  // run right next to it, and the ratios of the pairs are summarised.
  std::vector<double> bares, units, windows, ratios, unitRatios;
  for (int run = 0; run < kRuns; ++run) {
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
  std::printf("%s (load %.2f s; medians of %d paired runs)\n", what.c_str(), load, kRuns);
  std::printf("  bare iteration      %8.3f s  (%zu entries, %.3f us/entry)\n", bare, entries,
              bare * 1e6 / static_cast<double>(entries));
  std::printf("  listing, no lists   %8.3f s  (%.2f x: the unit's listing into lists that drop)\n",
              median(units), median(unitRatios));
  std::printf("  window refresh      %8.3f s  (%d objects listed; first refresh %.3f s)\n", window,
              form.ListBoxObjects->Model().rowCount(), first);
  std::printf("  ratio               %8.2f x  (pairs %.2f to %.2f; target <= 1.5)\n",
              median(ratios), low(ratios), high(ratios));
  std::printf("  longest event gap   %8lld ms (target <= 50)\n",
              static_cast<long long>(longestGap));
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

// The window's subtree count from o=Bench against the bare walk; prints the figures. Every run
// starts a new client, so nothing one run learnt from the directory serves the next.
int Subtree(const std::string& config, const std::string& what, double* windowTime = nullptr,
            const std::string& top = "o=Bench") {
  QtPlatform qt;
  SetPlatform(&qt);
  double bare = 1e9, window = 1e9;
  int64_t total = 0;
  QString label;
  for (int run = 0; run < 3; ++run) {
    WorkstationClient client({ConfigLocation::Kind::kFile, config});
    if (client.ClientInit(nullptr, nullptr) != kOk) return 1;
    CancellableClient gate(client);
    SetDirClient(&gate);
    client.DirCreateContext(SharedContext);
    ChangeTree(SharedContext, "BENCH");
    total = 0;
    auto t = std::chrono::steady_clock::now();
    WalkSubtree(SharedContext, top, CountWalk, &total);
    bare = std::min(bare, Seconds(t));
    client.DirFreeContext(SharedContext);
  }
  for (int run = 0; run < 3; ++run) {
    WorkstationClient client({ConfigLocation::Kind::kFile, config});
    if (client.ClientInit(nullptr, nullptr) != kOk) return 1;
    CancellableClient gate(client);
    SetDirClient(&gate);
    TMainForm form(&gate);
    MainForm = &form;
    form.show();
    QApplication::processEvents();
    auto t = std::chrono::steady_clock::now();
    form.CountObjectsinSubtree1Click();
    window = std::min(window, Seconds(t));
    label = form.LabelStatus2->text();
    form.close();
    MainForm = nullptr;
  }
  std::printf("%s\n", what.c_str());
  std::printf("  bare walk + counts  %8.3f s  (total %lld)\n", bare, static_cast<long long>(total));
  std::printf("  window subtree count%8.3f s  (%s)\n", window, label.toUtf8().constData());
  std::printf("  ratio               %8.2f x\n", window / bare);
  if (windowTime != nullptr) *windowTime = window;
  return 0;
}

int Tree(int containers, int objects) {
  return Subtree(WriteWorkstation(TreeLdif(containers, objects), "o=Bench"),
                 "memory: subtree count, " + std::to_string(containers) + " containers, " +
                     std::to_string(objects) + " objects");
}

// The same through the LDAP backend on a private slapd, against ldapsearch on the same server.
double Ldapsearch(const Slapd& slapd, const std::string& args) {
  std::string command = "ldapsearch -x -LLL -H " + slapd.Url() + " -D " + slapd.AdminDn() + " -y " +
                        slapd.PasswordFile() + " " + args + " > /dev/null";
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    auto t = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) return -1;
    best = std::min(best, Seconds(t));
  }
  return best;
}

std::string LdapWorkstation(const Slapd& slapd) {
  std::string dir = Workdir();
  std::ofstream(dir + "/ldap.ini") << "[tree BENCH]\nsource = " << slapd.Url()
                                   << "\ndefault_context = o=Bench\nbind_dn = " << slapd.AdminDn()
                                   << "\npassword_file = " << slapd.PasswordFile()
                                   << "\n[connection]\ntree = BENCH\nprimary = yes\n";
  return dir + "/ldap.ini";
}

int LdapFlat(int n) {
  auto t0 = std::chrono::steady_clock::now();
  test::Slapd slapd({"o=Bench", FlatLdif(n)});
  double load = Seconds(t0);
  double search = Ldapsearch(slapd,
                             "-b ou=Flat,o=Bench -s one -E pr=1000/noprompt "
                             "structuralObjectClass objectClass hasSubordinates "
                             "numSubordinates subordinateCount");
  std::printf("ldapsearch -s one, paged, same attributes: %.3f s\n", search);
  double window = 0;
  int rc = Refresh(LdapWorkstation(slapd), "ou=Flat.o=Bench", load,
                   "ldap: flat container of " + std::to_string(n) + " entries", &window);
  std::printf("  window / ldapsearch %8.2f x  (target <= 1.2)\n", window / search);
  return rc;
}

int LdapTree(int containers, int objects, double target) {
  test::Slapd slapd({"o=Bench", TreeLdif(containers, objects)});
  double search = Ldapsearch(slapd, "-b o=Bench -s sub -E pr=1000/noprompt 1.1");
  std::printf("ldapsearch -s sub, DNs only: %.3f s\n", search);
  double window = 0;
  ResetPeak();
  long before = RssKb();
  int rc = Subtree(LdapWorkstation(slapd),
                   "ldap: subtree count, " + std::to_string(containers) + " containers, " +
                       std::to_string(objects) + " objects",
                   &window);
  std::printf("  window / ldapsearch %8.2f x  (target <= %.1f)\n", window / search, target);
  // The test server's LDIF stays in this process; what the counts added is theirs.
  std::printf("  peak memory         %8.1f MB (%.1f MB before the counts)\n", PeakRssKb() / 1024.0,
              before / 1024.0);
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
                                 << "\nca_file = " << dc.CaFile() << "\ndefault_context = "
                                 << test::Dotted(test::SambaDc::kDomainDn)
                                 << "\ntimeout = 30\n[connection]\ntree = BENCH\nprimary = yes\n";
  std::string search = "LDAPTLS_CACERT=" + dc.CaFile() + " ldapsearch -x -LLL -H " +
                       dc.SecureUrl() + " -D '" + test::SambaDc::kAdminDn + "' -y " +
                       dc.PasswordFile() + " -E pr=1000/noprompt ";
  auto timeSearch = [&](const std::string& args) {
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
      auto t = std::chrono::steady_clock::now();
      if (std::system((search + args + " > /dev/null").c_str()) != 0) return -1.0;
      best = std::min(best, Seconds(t));
    }
    return best;
  };
  std::string people = std::string("OU=People,") + test::SambaDc::kDomainDn;
  double one = timeSearch("-b '" + people +
                          "' -s one structuralObjectClass objectClass hasSubordinates "
                          "numSubordinates subordinateCount");
  std::printf("ad: ldapsearch -s one of OU=People, paged, same attributes: %.3f s\n", one);
  double window = 0;
  int rc = Refresh(dir + "/ad.ini", test::Dotted(people), 0, "ad: refresh of OU=People", &window);
  std::printf("  window / ldapsearch %8.2f x  (target <= 1.3)\n", window / one);
  double sub = timeSearch(std::string("-b '") + test::SambaDc::kDomainDn + "' -s sub 1.1");
  std::printf("ad: ldapsearch -s sub of the domain, DNs only: %.3f s\n", sub);
  if (rc == 0) {
    rc = Subtree(dir + "/ad.ini", "ad: subtree count of the domain", &window,
                 test::Dotted(test::SambaDc::kDomainDn));
  }
  std::printf("  window / ldapsearch %8.2f x\n", window / sub);
  return rc;
}

int Pump(int n) {
  std::string config = WriteWorkstation(FlatLdif(n), "o=Bench");
  WorkstationClient client({ConfigLocation::Kind::kFile, config});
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

int main(int argc, char** argv) {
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
  if (mode == "ldap-tree" && argc > 3) {
    return LdapTree(std::atoi(argv[2]), std::atoi(argv[3]), argc > 4 ? std::atof(argv[4]) : 1.5);
  }
  std::fprintf(stderr,
               "usage: window_bench flat N [shuffled] | tree CONTAINERS OBJECTS | pump N\n");
  return 2;
}
