// The subtree report's costs, each against its reference in the same run, on a private slapd:
//   report_bench tally C O     the report of a tree of C containers and O objects against the
//                              plain subtree count (the window's walk and counts), in time and in
//                              the memory each adds to a fresh process; again with O/5 objects,
//                              and with 2C containers and O/5 objects, to show that the report's
//                              memory follows the containers, not the objects
//   report_bench cli C O       quillmere-count --format csv against ldapsearch -s sub of DNs and
//                              classes piped into a counting awk
//   report_bench counts C O    what each named count adds to the report's time, against
//                              ldapsearch -s sub FILTER 1.1 of the same filter and base; and the
//                              memory the counts add
//   report_bench scale C N     quillmere-count --format csv on the generated directory of N
//                              entries in C containers, against one unpaged ldapsearch -s sub of
//                              DNs only, the floor for a client that must see every DN; and its
//                              peak memory
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ReportFormats.h"
#include "ScaleLdapServer.h"
#include "Slapd.h"
#include "SubtreeReport.h"
#include "U_NDS.h"
#include "WindowBench.h"
#include "WorkstationClient.h"
#include "TestSupport.h"

namespace qm::bench {
namespace {

using test::Slapd;

long StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// From here on VmHWM tells the peak of what follows.
void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

class QuietPlatform : public Platform {
 public:
  TCursor ScreenCursor() const override { return crDefault; }
  void SetScreenCursor(TCursor) override {}
  void Pump() override {}
  void ShowMessage(const std::string&) override {}
  void MessageDlg(const std::string&, TMsgDlgType) override {}
};

struct Measured {
  double seconds = 0;
  double addedMb = 0;  // peak over what the process held before
  uint64_t total = 0;
};

// One run on a new client (nothing learnt by one run serves the next): `work` on a context
// switched to the tree BENCH.
template <typename Work>
Measured OnNewClient(const std::string& config, Work work) {
  QuietPlatform platform;
  SetPlatform(&platform);
  Measured m;
  long before = StatusKb("VmRSS:");
  ResetPeak();
  auto t = std::chrono::steady_clock::now();
  {
    WorkstationClient client(ConfigLocation{ConfigLocation::Kind::kFile, config}, UnitHooks());
    SetDirClient(&client);
    DirContext ctx = 0;
    if (client.ClientInit(nullptr, nullptr) != kOk || client.DirCreateContext(ctx) != kOk ||
        ChangeTree(ctx, "BENCH") != 0) {
      std::fprintf(stderr, "the benchmark's client did not start\n");
      std::exit(1);
    }
    m.total = work(ctx);
    client.DirFreeContext(ctx);
    SetDirClient(nullptr);
  }
  m.seconds = Seconds(t);
  m.addedMb = (StatusKb("VmHWM:") - before) / 1024.0;
  return m;
}

// The plain subtree count as the window makes it: the walk, and a count of every container.
uint64_t PlainCount(DirContext ctx) {
  struct Sum {
    DirContext ctx;
    uint64_t total = 0;
  } sum{ctx};
  int32_t top = 0;
  CountObjects(ctx, "o=Bench", top);
  sum.total = static_cast<uint64_t>(top);
  WalkSubtree(
      ctx, "o=Bench",
      [](const std::string& parent, const std::string& entry, void* data) {
        auto* s = static_cast<Sum*>(data);
        int32_t count = 0;
        if (CountObjects(s->ctx, ChildName(parent, entry), count) == 0) s->total += count;
      },
      &sum);
  return sum.total;
}

// The report as quillmere-count makes it, CSV included.
uint64_t Report(DirContext ctx) {
  SubtreeTally tally;
  if (TallySubtree(ctx, "o=Bench", {}, tally) != 0) return 0;
  SubtreeReport report = BuildReport(tally, false);
  std::string csv = ReportCsv(report);
  return report.Complete() && !csv.empty() ? report.rows[0].subtreeObjects : 0;
}

// The report with the named counts `counts` (its objects and its counts' total, for a check).
uint64_t CountedReport(DirContext ctx, const std::vector<NamedCount>& counts) {
  TallyRequest request;
  request.counts = counts;
  SubtreeTally tally;
  if (TallySubtree(ctx, "o=Bench", request, {}, tally) != 0) return 0;
  SubtreeReport report = BuildReport(tally, false);
  std::string csv = ReportCsv(report);
  if (!report.Complete() || csv.empty()) return 0;
  uint64_t total = report.rows[0].subtreeObjects;
  for (uint64_t n : report.rows[0].subtreeByCount) total += n;
  return total;
}

// What one run adds to the memory of a process that has done nothing else: run in a child of
// its own, so that what an earlier run left allocated hides nothing.
template <typename Work>
double AddedMb(const std::string& config, Work work) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    double mb = OnNewClient(config, work).addedMb;
    ssize_t ignored = write(fds[1], &mb, sizeof mb);
    (void)ignored;
    _exit(0);
  }
  close(fds[1]);
  double mb = -1;
  if (read(fds[0], &mb, sizeof mb) != sizeof mb) mb = -1;
  close(fds[0]);
  waitpid(child, nullptr, 0);
  return mb;
}

std::string Workstation(const Slapd& slapd) {
  return LdapWorkstation("report.ini", slapd.Url(), slapd.AdminDn(), slapd.PasswordFile());
}

int Tally(int containers, int objects) {
  int rc = 0;
  // The tree, then with a fifth of the objects, then with twice the containers and that fifth.
  for (auto [c, n] : {std::pair{containers, objects}, std::pair{containers, objects / 5},
                      std::pair{2 * containers, objects / 5}}) {
    Slapd slapd({"o=Bench", TreeLdif(c, n)});
    std::string config = Workstation(slapd);
    Measured count, report;
    count.seconds = report.seconds = 1e9;
    // Alternated, so a drift of the machine's speed meets both alike; the best of each.
    for (int run = 0; run < 3; ++run) {
      Measured c = OnNewClient(config, PlainCount);
      Measured r = OnNewClient(config, Report);
      if (c.seconds < count.seconds) count = c;
      if (r.seconds < report.seconds) report = r;
    }
    count.addedMb = AddedMb(config, PlainCount);
    report.addedMb = AddedMb(config, Report);
    std::printf("report: %d containers, %d objects\n", c, n);
    std::printf("  plain subtree count %8.3f s, %6.1f MB added, total %llu\n", count.seconds,
                count.addedMb, static_cast<unsigned long long>(count.total));
    std::printf("  report (CSV made)   %8.3f s, %6.1f MB added, total %llu\n", report.seconds,
                report.addedMb, static_cast<unsigned long long>(report.total));
    std::printf("  report / count      %8.2f x  (target <= 1.1)\n", report.seconds / count.seconds);
    if (report.total != count.total) {
      std::printf("  the totals differ\n");
      rc = 1;
    }
  }
  return rc;
}

int Cli(int containers, int objects, const char* program) {
  Slapd slapd({"o=Bench", TreeLdif(containers, objects)});
  std::string config = Workstation(slapd);
  // Per parent DN and class, the entries: what the report's objects and class columns hold.
  std::string search =
      LdapsearchCommand(slapd.Url(), slapd.AdminDn(), slapd.PasswordFile(),
                        "-o ldif-wrap=no -E pr=1000/noprompt -b o=Bench -s sub structuralObjectClass") +
      " | awk '/^dn: /{p=substr($0,5); sub(/^[^,]*,/,\"\",p)} "
      "/^structuralObjectClass: /{n[p SUBSEP $2]++} "
      "END{for(k in n){split(k,a,SUBSEP); print a[1] \",\" a[2] \",\" n[k]}}'";
  std::string count = "QUILLMERE_CLIENT_CONFIG=" + config + " " + program + " --format csv o=Bench";
  // The floor for any client that must see every DN: one unpaged search of DNs only.
  std::string dns = LdapsearchCommand(slapd.Url(), slapd.AdminDn(), slapd.PasswordFile(),
                                      "-b o=Bench -s sub 1.1");
  // What the count asks: the same search with the classes, which the server must read for it.
  std::string classes = LdapsearchCommand(slapd.Url(), slapd.AdminDn(), slapd.PasswordFile(),
                                          "-b o=Bench -s sub structuralObjectClass objectClass ref");
  RunPlan plan;
  double reference = TimeCommand(search, plan);
  double floor = TimeCommand(dns, plan);
  double withClasses = TimeCommand(classes, plan);
  double cli = TimeCommand(count, plan);
  double reference2 = TimeCommand(search, plan);
  if (reference < 0 || cli < 0 || reference2 < 0 || floor < 0 || withClasses < 0) {
    std::printf("cli: a command failed\n");
    return 1;
  }
  double best = std::min(reference, reference2);
  std::printf("cli: %d containers, %d objects\n", containers, objects);
  std::printf("  ldapsearch -s sub | awk %8.3f s\n", best);
  std::printf("  quillmere-count csv     %8.3f s\n", cli);
  std::printf("  count / ldapsearch      %8.2f x  (target <= 1.0)\n", cli / best);
  std::printf("  ldapsearch -s sub 1.1, unpaged %8.3f s\n", floor);
  std::printf("  count / unpaged 1.1     %8.2f x  (target <= 1.0)\n", cli / floor);
  std::printf("  ldapsearch -s sub, the count's attributes, unpaged %8.3f s\n", withClasses);
  std::printf("  count / the same search %8.2f x\n", cli / withClasses);
  return 0;
}

// The objects_in_subtree of the CSV's first row, or -1.
long long TopTotal(const std::string& csv) {
  size_t row = csv.find('\n');
  if (row == std::string::npos) return -1;
  std::string first = csv.substr(row + 1, csv.find('\n', row + 1) - row - 1);
  size_t field = 0;
  for (int i = 0; i < 3 && field != std::string::npos; ++i) field = first.find(',', field + 1);
  if (field == std::string::npos) return -1;
  return std::atoll(first.c_str() + field + 1);
}

int Scale(int containers, long long entries, const char* program) {
  test::ScaleLdapOptions options;
  options.shape.suffix = "o=Bench";
  options.shape.entries = entries;
  options.shape.containers = containers;
  test::ScaleLdapServer server(options);
  std::string passwordFile = Workdir() + "/scale.pw";
  std::ofstream(passwordFile) << "bench";
  chmod(passwordFile.c_str(), 0600);
  std::string config = LdapWorkstation("scale.ini", server.Url(), "cn=admin,o=Bench", passwordFile);
  std::string search =
      LdapsearchCommand(server.Url(), "cn=admin,o=Bench", passwordFile, "-b o=Bench -s sub 1.1");
  // At ten million entries one run a side: each takes a while, and the pair shows the ratio.
  int runs = entries > 2000000 ? 1 : 3;
  double reference = 1e9, cli = 1e9;
  long peakKb = 0;
  long long total = -1;
  for (int run = 0; run < runs; ++run) {
    double r = TimeCommand(search);
    test::ProgramRun c = test::RunProgram({program, "--format", "csv", "o=Bench"},
                                          {{"QUILLMERE_CLIENT_CONFIG", config}},
                                          std::chrono::seconds(600));
    if (r < 0 || c.exit != 0) {
      std::printf("scale: a command failed (ldapsearch %.3f, quillmere-count exit %d: %s)\n", r,
                  c.exit, c.err.c_str());
      return 1;
    }
    reference = std::min(reference, r);
    cli = std::min(cli, c.seconds);
    peakKb = std::max(peakKb, c.peakKb);
    total = TopTotal(c.out);
  }
  std::printf("scale: %lld entries in %d containers, generated (best of %d)\n", entries,
              containers, runs);
  std::printf("  ldapsearch -s sub 1.1, unpaged %8.3f s\n", reference);
  std::printf("  quillmere-count csv     %8.3f s  (total %lld)\n", cli, total);
  std::printf("  count / ldapsearch      %8.2f x  (target <= 1.0)\n", cli / reference);
  std::printf("  peak memory             %8.1f MB (target <= 150 at 10M)\n", peakKb / 1024.0);
  if (total != entries - 1) {
    std::printf("  the total is not the %lld entries below the top\n", entries - 1);
    return 1;
  }
  return 0;
}

int Counts(int containers, int objects) {
  Slapd slapd({"o=Bench", TreeLdif(containers, objects)});
  std::string config = Workstation(slapd);
  // Every object, and about one in nine (a substring no index serves).
  const std::vector<NamedCount> filters = {{"devices", "(objectClass=device)"},
                                           {"d1", "(cn=d1*)"}};
  auto best = [&](const std::vector<NamedCount>& counts) {
    Measured m;
    m.seconds = 1e9;
    for (int run = 0; run < 3; ++run) {
      Measured r = OnNewClient(config, [&](DirContext ctx) { return CountedReport(ctx, counts); });
      if (r.seconds < m.seconds) m = r;
    }
    return m;
  };
  RunPlan plan;
  auto ldapsearch = [&](const std::string& filter) {
    return TimeCommand(LdapsearchCommand(slapd.Url(), slapd.AdminDn(), slapd.PasswordFile(),
                                         "-E pr=1000/noprompt -b o=Bench -s sub '" + filter +
                                             "' 1.1") +
                           " | grep -c '^dn:'",
                       plan);
  };
  Measured alone = best({});
  std::printf("counts: %d containers, %d objects\n", containers, objects);
  std::printf("  report alone            %8.3f s\n", alone.seconds);
  int rc = alone.total == 0 ? 1 : 0;
  double searches = 0;
  for (const NamedCount& f : filters) {
    Measured with = best({f});
    double search = ldapsearch(f.filter);
    searches += search;
    double added = with.seconds - alone.seconds;
    std::printf("  count %-17s %8.3f s  added to the report\n", f.name.c_str(), added);
    std::printf("  ldapsearch %-12s %8.3f s  (-s sub FILTER 1.1)\n", f.name.c_str(), search);
    std::printf("  %-23s %8.2f x  (target <= 1.0)\n", (f.name + " / ldapsearch").c_str(),
                added / search);
    if (with.total == 0) rc = 1;
  }
  Measured both = best(filters);
  std::printf("  both counts added       %8.3f s  (side by side)\n", both.seconds - alone.seconds);
  std::printf("  both / both ldapsearch  %8.2f x  (target <= 1.0)\n",
              (both.seconds - alone.seconds) / searches);
  double aloneMb = AddedMb(config, [&](DirContext ctx) { return CountedReport(ctx, {}); });
  double bothMb = AddedMb(config, [&](DirContext ctx) { return CountedReport(ctx, filters); });
  std::printf("  memory, report alone    %8.1f MB\n", aloneMb);
  std::printf("  memory, with both       %8.1f MB\n", bothMb);
  return rc;
}

}  // namespace
}  // namespace qm::bench

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "tally" && argc > 3) {
    return qm::bench::Tally(std::atoi(argv[2]), std::atoi(argv[3]));
  }
  if (mode == "counts" && argc > 3) {
    return qm::bench::Counts(std::atoi(argv[2]), std::atoi(argv[3]));
  }
  if (mode == "cli" && argc > 4) {
    return qm::bench::Cli(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
  }
  if (mode == "scale" && argc > 4) {
    return qm::bench::Scale(std::atoi(argv[2]), std::atoll(argv[3]), argv[4]);
  }
  std::fprintf(stderr,
               "usage: report_bench tally CONTAINERS OBJECTS | cli CONTAINERS OBJECTS PROGRAM |\n"
               "       counts CONTAINERS OBJECTS | scale CONTAINERS ENTRIES PROGRAM\n");
  return 2;
}
