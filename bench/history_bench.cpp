// The history's costs, each against its reference in the same run:
//   history_bench save C O        on an LDIF tree of C containers and O objects (the memory
//                                 backend): the report's time against the report with its save,
//                                 without and with entries; the bytes a snapshot adds to the
//                                 store, per 10,000 containers without entries and per 1,000,000
//                                 entries with them
//   history_bench save-ldap C O   the same ratios on a private slapd
//   history_bench compare C O     two snapshots of that tree compared (loaded from the store,
//                                 matched and written as CSV), with entries; and two of 10 C
//                                 containers and O/10 objects without; in time and in the memory
//                                 the compare adds to a fresh process; and quillmere-count's
//                                 --compare --to of them (PROGRAM), in time and peak memory
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "CompareFormats.h"
#include "HistoryStore.h"
#include "Slapd.h"
#include "SnapshotCompare.h"
#include "SubtreeReport.h"
#include "U_NDS.h"
#include "WindowBench.h"
#include "WorkstationClient.h"

namespace qm::bench {
namespace {

long StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

long long FileBytes(const std::string& path) {
  struct stat st {};
  long long total = 0;
  for (const char* suffix : {"", "-wal"}) {
    if (stat((path + suffix).c_str(), &st) == 0) total += st.st_size;
  }
  return total;
}

std::string MemoryWorkstation(int containers, int objects) {
  std::string dir = Workdir();
  std::string ldif =
      dir + "/history-" + std::to_string(containers) + "-" + std::to_string(objects) + ".ldif";
  if (struct stat st{}; stat(ldif.c_str(), &st) != 0) {
    std::ofstream(ldif) << TreeLdif(containers, objects);
  }
  std::string config = dir + "/history.ini";
  std::ofstream(config) << "[tree BENCH]\nsource = " << ldif
                        << "\n[connection]\ntree = BENCH\nprimary = yes\n";
  return config;
}

std::string LdapWorkstationOf(const test::Slapd& slapd) {
  return LdapWorkstation("history.ini", slapd.Url(), slapd.AdminDn(), slapd.PasswordFile());
}

// The report of o=Bench as quillmere-count makes it, on a client that is started once.
class Reports {
 public:
  explicit Reports(const std::string& config)
      : client_(ConfigLocation{ConfigLocation::Kind::kFile, config}, UnitHooks()) {
    SetPlatform(&platform_);
    SetDirClient(&client_);
    if (client_.ClientInit(nullptr, nullptr) != kOk || client_.DirCreateContext(ctx_) != kOk ||
        ChangeTree(ctx_, "BENCH") != 0) {
      std::fprintf(stderr, "the benchmark's client did not start\n");
      std::exit(1);
    }
  }
  ~Reports() {
    client_.DirFreeContext(ctx_);
    SetDirClient(nullptr);
  }
  SubtreeReport Make(bool entries) {
    SubtreeTally tally;
    TallyRequest request;
    request.entries = entries;
    if (client_.TallySubtree(ctx_, ".o=Bench", request, {}, tally) != kOk) {
      std::fprintf(stderr, "the tally failed\n");
      std::exit(1);
    }
    return BuildReport(tally, false);
  }

 private:
  class Quiet : public Platform {
   public:
    TCursor ScreenCursor() const override { return crDefault; }
    void SetScreenCursor(TCursor) override {}
    void Pump() override {}
    void ShowMessage(const std::string&) override {}
    void MessageDlg(const std::string&, TMsgDlgType) override {}
  } platform_;
  WorkstationClient client_;
  DirContext ctx_ = 0;
};

SnapshotInfo Info(int64_t time) {
  return {time, "BENCH", "", "o=Bench"};
}

std::string FreshStore(const char* name) {
  std::string path = Workdir() + "/" + name;
  for (const char* suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
  return path;
}

int Save(const std::string& config, int containers, int objects, const char* where) {
  Reports reports(config);
  std::printf("save: %d containers, %d objects (%s)\n", containers, objects, where);
  int rc = 0;
  for (bool entries : {false, true}) {
    // Each run makes the report and saves it, timed apart: the save's cost is not lost in what
    // the server's answers vary by from one report to the next. The best of three of each.
    double report = 1e9, save = 1e9;
    long long bytes = 0;
    uint64_t kept = 0;
    for (int run = 0; run < 3; ++run) {
      std::string path = FreshStore("history-save.sqlite");
      {
        HistoryStore made;
        if (!made.Open(path).Ok()) return 1;
      }
      const long long empty = FileBytes(path);
      {
        HistoryStore store;
        if (!store.Open(path).Ok()) return 1;
        auto t = std::chrono::steady_clock::now();
        SubtreeReport r = reports.Make(entries);
        report = std::min(report, Seconds(t));
        t = std::chrono::steady_clock::now();
        int64_t id = 0;
        HistoryResult result = store.Save(r, Info(run), id);
        save = std::min(save, Seconds(t));
        if (!result.Ok()) {
          std::fprintf(stderr, "%s\n", result.message.c_str());
          return 1;
        }
        kept = r.entries.size();
      }
      // Closed, the store has moved what its journal held into the file and removed the journal.
      bytes = FileBytes(path) - empty;
    }
    const double saved = report + save;
    const char* kind = entries ? "with entries" : "without entries";
    std::printf("  report %-15s  %8.3f s\n", kind, report);
    std::printf("  save                    %8.3f s\n", save);
    std::printf("  (report + save) / report  %6.2f x  (target <= %s)\n", saved / report,
                entries ? "1.3" : "1.1");
    if (entries) {
      std::printf(
          "  snapshot                %8.1f MB  (%.1f MB per 1,000,000 entries; target <= 40)\n",
          bytes / 1e6, bytes / 1e6 * 1e6 / std::max<uint64_t>(kept, 1));
    } else {
      std::printf(
          "  snapshot                %8.3f MB  (%.3f MB per 10,000 containers; target <= 1)\n",
          bytes / 1e6, bytes / 1e6 * 1e4 / containers);
    }
  }
  return rc;
}

// The second snapshot: the first with one entry in a hundred gone, one in a hundred new, and one
// in a hundred moved to the next container.
SubtreeReport Changed(const SubtreeReport& report) {
  SubtreeReport out = report;
  for (size_t i = 0; i < out.entries.size(); ++i) {
    TallyEntry& e = out.entries[i];
    if (i % 100 == 1) e.id.bytes[0] ^= 0xff;  // gone, and another came
    if (i % 100 == 2 && out.rows.size() > 1) {
      e.container = static_cast<uint32_t>(1 + e.container % (out.rows.size() - 1));
    }
  }
  return out;
}

// A program's run with `env` added, its output dropped: its seconds and its own peak memory
// (wait4 tells that child's alone, not the largest of every child so far).
struct ProgramFigures {
  int exit = -1;
  double seconds = 0;
  double peakMb = 0;
};
ProgramFigures RunMeasured(const std::vector<std::string>& argv,
                           const std::vector<std::pair<std::string, std::string>>& env) {
  ProgramFigures f;
  auto t = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return f;
  f.seconds = Seconds(t);
  f.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  f.peakMb = usage.ru_maxrss / 1024.0;
  return f;
}

struct CompareRun {
  double seconds = 0;
  double addedMb = 0;
  size_t changes = 0;
  size_t csvBytes = 0;  // what quillmere-count would print of it
};

// Loads snapshots 1 and 2 of `path` and compares them, in a child of its own so that its peak
// memory is its own.
CompareRun CompareInChild(const std::string& path, bool entries) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    CompareRun run;
    long before = StatusKb("VmRSS:");
    ResetPeak();
    auto t = std::chrono::steady_clock::now();
    {
      HistoryStore store;
      SnapshotSummary s1, s2;
      SubtreeReport a, b;
      if (!store.Open(path).Ok() || !store.Load(1, s1, a).Ok() || !store.Load(2, s2, b).Ok()) {
        _exit(1);
      }
      if (entries) {
        EntryChanges changes = CompareEntries(a, b);
        run.changes = changes.changes.size();
        run.csvBytes = ChangesCsv(changes).size();
      } else {
        ReportComparison rows = CompareReports(a, b);
        run.changes = rows.rows.size();
        run.csvBytes = ComparisonCsv(rows).size();
      }
    }
    run.seconds = Seconds(t);
    run.addedMb = (StatusKb("VmHWM:") - before) / 1024.0;
    ssize_t ignored = write(fds[1], &run, sizeof run);
    (void)ignored;
    _exit(0);
  }
  close(fds[1]);
  CompareRun run;
  if (read(fds[0], &run, sizeof run) != sizeof run) run.seconds = -1;
  close(fds[0]);
  waitpid(child, nullptr, 0);
  return run;
}

int Compare(int containers, int objects, const char* program) {
  int rc = 0;
  for (bool entries : {true, false}) {
    // Without entries the case is the containers': ten times as many, and a tenth of the objects.
    int c = entries ? containers : 10 * containers, n = entries ? objects : objects / 10;
    std::string path =
        FreshStore(entries ? "history-compare-entries.sqlite" : "history-compare.sqlite");
    const std::string config = MemoryWorkstation(c, n);
    // Made in a child of its own: this process stays small, so that what its children measure
    // of their peaks is theirs alone.
    pid_t maker = fork();
    if (maker == 0) {
      Reports reports(config);
      SubtreeReport first = reports.Make(entries);
      HistoryStore store;
      int64_t id = 0;
      if (!store.Open(path).Ok() || !store.Save(first, Info(1), id).Ok() ||
          !store.Save(entries ? Changed(first) : first, Info(2), id).Ok()) {
        _exit(1);
      }
      _exit(0);
    }
    int made = -1;
    if (maker < 0 || waitpid(maker, &made, 0) != maker || made != 0) {
      std::fprintf(stderr, "the snapshots were not saved\n");
      return 1;
    }
    CompareRun best;
    best.seconds = 1e9;
    for (int run = 0; run < 3; ++run) {
      CompareRun r = CompareInChild(path, entries);
      if (r.seconds < 0) return 1;
      if (r.seconds < best.seconds) best = r;
    }
    // And as a user runs it: quillmere-count in a process of its own, whose peak is all of it. Its
    // workstation names the tree BENCH by a one-entry LDIF: an LDIF tree is loaded when the
    // client starts, which is no part of a compare (an LDAP tree is not even asked).
    std::string small = Workdir() + "/history-small.ldif";
    std::ofstream(small) << "dn: o=Bench\nobjectClass: organization\no: Bench\n";
    std::string smallConfig = Workdir() + "/history-small.ini";
    std::ofstream(smallConfig) << "[tree BENCH]\nsource = " << small
                               << "\n[connection]\ntree = BENCH\nprimary = yes\n";
    std::vector<std::string> argv{program, "--compare", "1", "--to", "2", "--format", "csv"};
    if (entries) argv.push_back("--changes");
    argv.push_back("o=Bench");
    ProgramFigures cli =
        RunMeasured(argv, {{"QUILLMERE_CLIENT_CONFIG", smallConfig}, {"QUILLMERE_HISTORY", path}});
    if (cli.exit != 0) {
      std::fprintf(stderr, "quillmere-count --compare exited %d\n", cli.exit);
      return 1;
    }
    if (entries) {
      std::printf("compare: two snapshots of %d objects with entries\n", n);
      std::printf("  load and compare        %8.3f s  (target <= 5)\n", best.seconds);
      std::printf("  memory added            %8.1f MB  (target <= 300; %zu changes)\n",
                  best.addedMb, best.changes);
      std::printf("  quillmere-count --changes  %8.3f s  (%.1f MB peak; target <= 300)\n",
                  cli.seconds, cli.peakMb);
    } else {
      std::printf("compare: two snapshots of %d containers without entries\n", c);
      std::printf("  load and compare        %8.3f s  (target <= 0.1)\n", best.seconds);
      std::printf("  memory added            %8.1f MB  (%zu rows)\n", best.addedMb, best.changes);
      std::printf("  quillmere-count --compare  %8.3f s  (%.1f MB peak)\n", cli.seconds,
                  cli.peakMb);
    }
  }
  return rc;
}

}  // namespace
}  // namespace qm::bench

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (argc > 3) {
    int c = std::atoi(argv[2]), o = std::atoi(argv[3]);
    if (mode == "save") return qm::bench::Save(qm::bench::MemoryWorkstation(c, o), c, o, "LDIF");
    if (mode == "save-ldap") {
      qm::test::Slapd slapd({"o=Bench", qm::bench::TreeLdif(c, o)});
      return qm::bench::Save(qm::bench::LdapWorkstationOf(slapd), c, o, "slapd");
    }
    if (mode == "compare" && argc > 4) return qm::bench::Compare(c, o, argv[4]);
  }
  std::fprintf(stderr,
               "usage: history_bench save|save-ldap CONTAINERS OBJECTS | compare CONTAINERS "
               "OBJECTS PROGRAM\n");
  return 2;
}
