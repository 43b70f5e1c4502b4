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
//   history_bench recount C O N PROGRAM
//                                 on a private slapd with syncprov: after N changes to the tree,
//                                 quillmere-count --since (PROGRAM) against ldapsearch reading
//                                 the same changes (-M -E sync=ro/COOKIE: the re-count's controls,
//                                 base and attributes)
//                                 and against a full count, in time and peak memory
//   history_bench recount-ad N PROGRAM
//                                 the same on the Samba DC's 3,000 users after N changes there
//                                 (uSNChanged and deleted objects), against a full count
//   history_bench recount-389 C O N PROGRAM
//                                 the same tree on 389 Directory Server with its Content
//                                 Synchronization plugin (the refresh and the retro change log),
//                                 after N changes, against a full count
//   Each then measures in one process, on one client logged in once, pairs of a full count with
//   entries and a re-count from it after N fresh changes, so that process start, login and the
//   history store do not hide the counting.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "CompareFormats.h"
#include "HistoryStore.h"
#include "SambaDc.h"
#include "Dirsrv.h"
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

// A client of the workstation `config` started once, switched to its tree BENCH, with a platform
// that shows nothing.
class BenchClient {
 public:
  explicit BenchClient(const std::string& config)
      : client_(ConfigLocation{ConfigLocation::Kind::kFile, config}, UnitHooks()) {
    SetPlatform(&platform_);
    SetDirClient(&client_);
    if (client_.ClientInit(nullptr, nullptr) != kOk || client_.DirCreateContext(ctx_) != kOk ||
        ChangeTree(ctx_, "BENCH") != 0) {
      std::fprintf(stderr, "the benchmark's client did not start\n");
      std::exit(1);
    }
  }
  ~BenchClient() {
    client_.DirFreeContext(ctx_);
    SetDirClient(nullptr);
  }
  BenchClient(const BenchClient&) = delete;
  BenchClient& operator=(const BenchClient&) = delete;

  DirStatus Tally(const std::string& container, const TallyRequest& request, SubtreeTally& out) {
    return client_.TallySubtree(ctx_, container.c_str(), request, {}, out);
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

// The report of o=Bench as quillmere-count makes it, on a client that is started once.
class Reports {
 public:
  explicit Reports(const std::string& config) : client_(config) {}
  SubtreeReport Make(bool entries) {
    SubtreeTally tally;
    TallyRequest request;
    request.entries = entries;
    if (client_.Tally(".o=Bench", request, tally) != kOk) {
      std::fprintf(stderr, "the tally failed\n");
      std::exit(1);
    }
    return BuildReport(tally, false);
  }

 private:
  BenchClient client_;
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

// The units of TreeLdif(containers, ...), as it makes them.
std::vector<std::string> TreeUnits(int containers) {
  std::mt19937 rng(5);
  std::vector<std::string> units{"o=Bench"};
  for (int i = 1; i < containers; ++i) {
    size_t p = std::uniform_int_distribution<size_t>(0, units.size() - 1)(rng);
    units.push_back("ou=u" + std::to_string(i) + "," + units[p]);
  }
  return units;
}

// Rounds of changes to TreeLdif's tree, each of N changes: adds, deletes, renames and moves of
// entries, and one in a hundred a unit moved whole, with all it holds, to the top. Each round
// touches entries no round before touched, and follows the units moved before, so that rounds can
// be applied one after another to the same server.
class BenchChanges {
 public:
  BenchChanges(int containers, int objects) : units_(TreeUnits(containers)), now_(units_),
                                              objects_(objects) {}
  std::string Next(int n) {
    auto object = [&](int i) {
      return "cn=d" + std::to_string(i) + "," + now_[static_cast<size_t>(i) % now_.size()];
    };
    std::string l;
    int wholeUnits = n / 100;
    for (int r = 0; r < n - wholeUnits; ++r, ++k_) {
      int k = k_;
      int i = objects_ - 1 - k;  // each change its own entry
      switch (k % 9) {
        case 0: case 1: case 2: case 3:
          l += "dn: cn=x" + std::to_string(k) + "," + now_[static_cast<size_t>(k) % now_.size()] +
               "\nchangetype: add\nobjectClass: device\ncn: x" + std::to_string(k) + "\n\n";
          break;
        case 4: case 5: case 6:
          l += "dn: " + object(i) + "\nchangetype: delete\n\n";
          break;
        case 7:
          l += "dn: " + object(i) + "\nchangetype: modrdn\nnewrdn: cn=r" + std::to_string(i) +
               "\ndeleteoldrdn: 1\n\n";
          break;
        default:
          l += "dn: " + object(i) + "\nchangetype: modrdn\nnewrdn: cn=m" + std::to_string(i) +
               "\ndeleteoldrdn: 1\nnewsuperior: " +
               now_[static_cast<size_t>(k + 1) % now_.size()] + "\n\n";
      }
    }
    // Units not below the top itself, none inside one moved in this round (its name would have
    // changed).
    std::vector<std::string> moved;
    for (size_t u = now_.size() - 1; u > 0 && static_cast<int>(moved.size()) < wholeUnits; --u) {
      const std::string& unit = now_[u];
      if (unit.find(",ou=") == std::string::npos) continue;
      bool inside = std::any_of(moved.begin(), moved.end(), [&](const std::string& m) {
        return Below(unit, m);
      });
      if (inside) continue;
      moved.push_back(unit);
      l += "dn: " + unit + "\nchangetype: modrdn\nnewrdn: " + unit.substr(0, unit.find(',')) +
           "\ndeleteoldrdn: 1\nnewsuperior: o=Bench\n\n";
    }
    // The units' names after the moves: a moved unit and all below it now hang from the top.
    for (const std::string& m : moved) {
      const std::string rdn = m.substr(0, m.find(','));
      for (std::string& unit : now_) {
        if (unit == m) {
          unit = rdn + ",o=Bench";
        } else if (Below(unit, m)) {
          unit = unit.substr(0, unit.size() - m.size()) + rdn + ",o=Bench";
        }
      }
    }
    return l;
  }

 private:
  static bool Below(const std::string& unit, const std::string& m) {
    return unit.size() > m.size() + 1 && unit.compare(unit.size() - m.size(), m.size(), m) == 0 &&
           unit[unit.size() - m.size() - 1] == ',';
  }
  std::vector<std::string> units_;
  std::vector<std::string> now_;
  int objects_;
  int k_ = 0;
};

// The in-process re-count: one client, logged in once, then pairs of a full count keeping
// entries (as a base must be) and a re-count from it after `changes` fresh changes. Each pair's
// full count is the base of its re-count, and the next pair's full count (of the tree after the
// changes) is what that re-count must equal. Both end in a report, as the report window's Refresh
// does; the re-count's time includes making its base from the report shown (TallyFromReport).
class InProcess {
 public:
  InProcess(const std::string& config, std::string container)
      : client_(config), container_(std::move(container)) {}

  struct Figures {
    double median = 0, low = 0, high = 0, fullMedian = 0, recountMedian = 0;
    int pairs = 0;
  };

  // `change` applies one round of fresh changes to the server. One warm-up pair, then `pairs`.
  Figures Run(int pairs, const std::function<void()>& change) {
    std::vector<double> ratios, fulls, recounts;
    double fullSeconds = 0;
    SubtreeReport shown = Full(fullSeconds);
    for (int p = 0; p <= pairs; ++p) {  // pair 0 is the warm-up
      const double pairFull = fullSeconds;
      change();
      auto start = std::chrono::steady_clock::now();
      SubtreeTally base = TallyFromReport(std::move(shown));
      SubtreeTally tally;
      TallyRequest request;
      request.entries = true;
      request.since = &base;
      if (client_.Tally(container_, request, tally) != kOk) {
        std::fprintf(stderr, "the re-count failed\n");
        std::exit(1);
      }
      SubtreeReport again = BuildReport(std::move(tally), false);  // as the window does
      const double recountSeconds = Seconds(start);
      if (!tally.incremental) {
        std::fprintf(stderr, "pair %d: the re-count counted in full: %s\n", p,
                     tally.fullReason.c_str());
        std::exit(1);
      }
      // The next pair's full count, of the tree after these changes: what the re-count must be.
      shown = Full(fullSeconds);
      if (std::string why = Differs(again, shown); !why.empty()) {
        std::fprintf(stderr, "pair %d: the re-count differs from the full count: %s\n", p,
                     why.c_str());
        std::exit(1);
      }
      if (p == 0) continue;
      fulls.push_back(pairFull);
      recounts.push_back(recountSeconds);
      ratios.push_back(recountSeconds / pairFull);
    }
  Figures f;
    f.pairs = pairs;
    f.median = Median(ratios);
    f.low = *std::min_element(ratios.begin(), ratios.end());
    f.high = *std::max_element(ratios.begin(), ratios.end());
    f.fullMedian = Median(fulls);
    f.recountMedian = Median(recounts);
    return f;
  }

 private:
  static double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  static double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
  }
  SubtreeReport Full(double& seconds) {
    auto start = std::chrono::steady_clock::now();
    SubtreeTally tally;
    TallyRequest request;
    request.entries = true;
    if (client_.Tally(container_, request, tally) != kOk ||
        tally.feedState.empty()) {
      std::fprintf(stderr, "the full count failed or kept no feed state\n");
      std::exit(1);
    }
    SubtreeReport report = BuildReport(tally, false);
    seconds = Seconds(start);
    return report;
  }
  // Empty when both reports give every container the same totals, by class too.
  static std::string Differs(const SubtreeReport& a, const SubtreeReport& b) {
    if (!a.rows.empty() && !b.rows.empty() && (!a.rows[0].Complete() || !b.rows[0].Complete())) {
      return "a count is incomplete";
    }
    std::map<std::string, const ReportRow*> rows;
    for (const ReportRow& row : b.rows) rows[row.container] = &row;
    if (a.rows.size() != b.rows.size()) {
      return std::to_string(a.rows.size()) + " containers against " +
             std::to_string(b.rows.size());
    }
    auto byClass = [](const SubtreeReport& r, const ReportRow& row) {
      std::map<std::string, uint64_t> m;
      for (size_t c = 0; c < r.classes.size() && c < row.subtreeByClass.size(); ++c) {
        if (row.subtreeByClass[c] != 0) m[r.classes[c]] = row.subtreeByClass[c];
      }
      return m;
    };
    for (const ReportRow& row : a.rows) {
      auto it = rows.find(row.container);
      if (it == rows.end()) return row.container + " is not in the full count";
      const ReportRow& other = *it->second;
      if (row.objects != other.objects || row.subtreeObjects != other.subtreeObjects ||
          row.subtreeContainers != other.subtreeContainers ||
          byClass(a, row) != byClass(b, other)) {
        return row.container + ": " + std::to_string(row.subtreeObjects) + " objects against " +
               std::to_string(other.subtreeObjects);
      }
    }
    return {};
  }

  BenchClient client_;
  std::string container_;
};

// Pairs measured after the warm-up one.
constexpr int kPairs = 7;

void PrintInProcess(const InProcess::Figures& f, const char* target) {
  std::printf("  in one process: full count      %8.3f s  (median of %d, keeping entries)\n",
              f.fullMedian, f.pairs);
  std::printf("  in one process: re-count        %8.3f s  (median of %d; %.3fx the full count, "
              "%.3f-%.3f; target <= %s)\n",
              f.recountMedian, f.pairs, f.median, f.low, f.high, target);
}

// quillmere-count on one container of the workstation and history that `env` names.
struct CountProgram {
  const char* program;
  std::string container;
  std::vector<std::pair<std::string, std::string>> env;

  std::vector<std::string> Args(std::vector<std::string> args) const {
    args.insert(args.begin(), program);
    args.push_back(container);
    return args;
  }
  // The best of `times` runs; a run that fails ends the benchmark.
  ProgramFigures Best(std::vector<std::string> args, int times) const {
    ProgramFigures best;
    best.seconds = 1e9;
    for (int i = 0; i < times; ++i) {
      ProgramFigures f = RunMeasured(Args(args), env);
      if (f.exit != 0) {
        std::fprintf(stderr, "quillmere-count exited %d\n", f.exit);
        std::exit(1);
      }
      if (f.seconds < best.seconds) best = f;
    }
    return best;
  }
  // The figures count only for a re-count that reads only the changes and prints the full
  // count's report.
  bool RecountIsExact() const {
    test::ProgramRun again =
        test::RunProgram(Args({"--since", "latest", "--format", "csv"}), env,
                         std::chrono::seconds(3600));
    test::ProgramRun whole =
        test::RunProgram(Args({"--format", "csv"}), env, std::chrono::seconds(3600));
    if (again.err.find("read only what changed") != std::string::npos && again.out == whole.out) {
      return true;
    }
    std::fprintf(stderr, "the re-count was not incremental or differs from the full count:\n%s\n",
                 again.err.c_str());
    return false;
  }
};

// A whole-process re-count against the full count, as the Samba DC and 389 DS benches show it.
void PrintAgainstFull(const ProgramFigures& recount, const ProgramFigures& full) {
  std::printf("  quillmere-count --since        %8.3f s  %6.1f MB peak  (%.3fx the full count; "
              "target <= 0.2)\n",
              recount.seconds, recount.peakMb, recount.seconds / full.seconds);
  std::printf("  full count                     %8.3f s  %6.1f MB peak\n", full.seconds,
              full.peakMb);
  std::fflush(stdout);
}

int Recount(int containers, int objects, int changes, const char* program) {
  test::SlapdOptions options{"o=Bench", TreeLdif(containers, objects)};
  options.syncprov = true;
  options.sessionLog = std::max(10000, 4 * changes);
  test::Slapd slapd(std::move(options));
  const std::string config = LdapWorkstationOf(slapd);
  const std::string store = FreshStore("history-recount.sqlite");
  const std::vector<std::pair<std::string, std::string>> env{{"QUILLMERE_CLIENT_CONFIG", config},
                                                             {"QUILLMERE_HISTORY", store}};
  const CountProgram count{program, "o=Bench", env};
  ProgramFigures base = count.Best({"--save", "--entries", "--format", "csv"}, 1);
  HistoryStore history;
  SnapshotSummary summary;
  if (!history.Open(store).Ok() || !history.Summary(1, summary).Ok() ||
      summary.feedState.rfind("sync ", 0) != 0) {
    std::fprintf(stderr, "the base kept no cookie\n");
    return 1;
  }
  std::string cookie;
  for (size_t i = 5; i + 1 < summary.feedState.size(); i += 2) {
    cookie += static_cast<char>(std::stoi(summary.feedState.substr(i, 2), nullptr, 16));
  }
  BenchChanges rounds(containers, objects);
  test::RunLdapTool("ldapmodify", slapd.Url(), slapd.AdminDn(), slapd.PasswordFile(), "",
                    rounds.Next(changes), "the benchmark's changes");
  const std::string refresh = LdapsearchCommand(
      slapd.Url(), slapd.AdminDn(), slapd.PasswordFile(),
      "-M -b o=Bench -E 'sync=ro/" + cookie +
          "' structuralObjectClass objectClass ref entryUUID objectGUID nsUniqueId");
  double sync = TimeCommand(refresh);
  // How much the server sends for that cookie: the changes, or more where its state moved on
  // without them (then both sides read what it sends).
  test::ProgramRun counted = test::RunProgram(
      {"/bin/sh", "-c", refresh + " | grep -c '^dn:'"}, {}, std::chrono::seconds(600));
  const std::string sent = counted.out;
  ProgramFigures recount = count.Best({"--since", "latest", "--format", "csv"}, 3);
  if (!count.RecountIsExact()) return 1;
  ProgramFigures full = count.Best({"--format", "csv"}, 2);
  ProgramFigures fullEntries = count.Best({"--entries", "--save", "--format", "csv"}, 1);
  std::printf("recount: %d changes to %d containers, %d objects (slapd, syncprov)\n", changes,
              containers, objects);
  std::printf("  ldapsearch -M -E sync=ro/COOKIE %8.3f s  (%s entries sent)\n", sync,
              sent.substr(0, sent.find('\n')).c_str());
  std::printf("  quillmere-count --since        %8.3f s  %6.1f MB peak  (%.2fx ldapsearch; "
              "target <= 2)\n",
              recount.seconds, recount.peakMb, recount.seconds / sync);
  std::printf("  full count                     %8.3f s  %6.1f MB peak  (recount %.3fx; target "
              "<= 0.05)\n",
              full.seconds, full.peakMb, recount.seconds / full.seconds);
  std::printf("  full count keeping entries     %8.3f s  %6.1f MB peak  (recount's memory "
              "%.2fx; target <= 1)\n",
              fullEntries.seconds, fullEntries.peakMb, recount.peakMb / fullEntries.peakMb);
  std::printf("  the base: full count with entries saved %8.3f s\n", base.seconds);
  std::fflush(stdout);
  InProcess inProcess(config, ".o=Bench");
  InProcess::Figures f = inProcess.Run(kPairs, [&] {
    test::RunLdapTool("ldapmodify", slapd.Url(), slapd.AdminDn(), slapd.PasswordFile(), "",
                      rounds.Next(changes), "the benchmark's changes");
  });
  PrintInProcess(f, "0.05");
  return 0;
}

// Round `round` of N changes to the Samba DC's OU=People: contacts added, people removed and
// renamed, each round other people than the rounds before; each run of the benchmark its own
// names.
std::string AdChanges(int round, int changes) {
  const std::string people = std::string("OU=People,") + test::SambaDc::kDomainDn;
  std::string ldif, tag = std::to_string(getpid()) + "-" + std::to_string(round);
  for (int k = 0; k < changes; ++k) {
    char n[8];
    std::snprintf(n, sizeof n, "%04d", 2999 - round * changes - k);
    std::string person = "CN=Person " + std::string(n) + "," + people;
    if (k % 10 < 4) {
      ldif += "dn: CN=Added " + tag + "-" + std::to_string(k) + "," + people +
              "\nchangetype: add\nobjectClass: contact\n\n";
    } else if (k % 10 < 7) {
      ldif += "dn: " + person + "\nchangetype: delete\n\n";
    } else {
      ldif += "dn: " + person + "\nchangetype: modrdn\nnewrdn: CN=Renamed " + tag + "-" +
              std::to_string(k) + "\ndeleteoldrdn: 1\n\n";
    }
  }
  return ldif;
}

int RecountAd(int changes, const char* program) {
  test::SambaDc& dc = test::SambaDc::Shared();
  const std::string people = std::string("OU=People,") + test::SambaDc::kDomainDn;
  const std::string config = Workdir() + "/recount-ad.ini";
  std::ofstream(config) << "[tree BENCH]\nsource = " << dc.SecureUrl()
                        << "\nbind_dn = " << test::SambaDc::kAdminDn
                        << "\npassword_file = " << dc.PasswordFile() << "\nca_file = " << dc.CaFile()
                        << "\ntimeout = 30\n[connection]\ntree = BENCH\nprimary = yes\n";
  const std::string store = FreshStore("history-recount-ad.sqlite");
  const std::vector<std::pair<std::string, std::string>> env{{"QUILLMERE_CLIENT_CONFIG", config},
                                                             {"QUILLMERE_HISTORY", store}};
  std::string container = people;
  std::replace(container.begin(), container.end(), ',', '.');
  const CountProgram count{program, container, env};
  count.Best({"--save", "--entries", "--format", "csv"}, 1);
  dc.Modify(AdChanges(0, changes));
  ProgramFigures recount = count.Best({"--since", "latest", "--format", "csv"}, 3);
  ProgramFigures full = count.Best({"--format", "csv"}, 3);
  if (!count.RecountIsExact()) return 1;
  std::printf("recount-ad: %d changes to the Samba DC's OU=People (3,000 users)\n", changes);
  PrintAgainstFull(recount, full);
  InProcess inProcess(config, "." + container);
  int round = 0;
  InProcess::Figures f = inProcess.Run(kPairs, [&] { dc.Modify(AdChanges(++round, changes)); });
  PrintInProcess(f, "0.2");
  return 0;
}

int Recount389(int containers, int objects, int changes, const char* program) {
  test::DirsrvOptions options{"o=Bench", TreeLdif(containers, objects)};
  options.contentSync = true;
  test::Dirsrv dirsrv(options);
  const std::string config =
      LdapWorkstation("recount-389.ini", dirsrv.Url(), dirsrv.AdminDn(), dirsrv.PasswordFile());
  const std::string store = FreshStore("history-recount-389.sqlite");
  const std::vector<std::pair<std::string, std::string>> env{{"QUILLMERE_CLIENT_CONFIG", config},
                                                             {"QUILLMERE_HISTORY", store}};
  const CountProgram count{program, "o=Bench", env};
  count.Best({"--save", "--entries", "--format", "csv"}, 1);
  BenchChanges rounds(containers, objects);
  dirsrv.Modify(rounds.Next(changes));
  ProgramFigures recount = count.Best({"--since", "latest", "--format", "csv"}, 3);
  ProgramFigures full = count.Best({"--format", "csv"}, 3);
  if (!count.RecountIsExact()) return 1;
  std::printf("recount-389: %d changes to %d containers, %d objects (389 DS, change log)\n",
              changes, containers, objects);
  PrintAgainstFull(recount, full);
  InProcess inProcess(config, ".o=Bench");
  InProcess::Figures f = inProcess.Run(kPairs, [&] { dirsrv.Modify(rounds.Next(changes)); });
  PrintInProcess(f, "0.2");
  return 0;
}

}  // namespace
}  // namespace qm::bench

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "recount-ad" && argc > 3) return qm::bench::RecountAd(std::atoi(argv[2]), argv[3]);
  if (argc > 3) {
    int c = std::atoi(argv[2]), o = std::atoi(argv[3]);
    if (mode == "save") return qm::bench::Save(qm::bench::MemoryWorkstation(c, o), c, o, "LDIF");
    if (mode == "save-ldap") {
      qm::test::Slapd slapd({"o=Bench", qm::bench::TreeLdif(c, o)});
      return qm::bench::Save(qm::bench::LdapWorkstationOf(slapd), c, o, "slapd");
    }
    if (mode == "compare" && argc > 4) return qm::bench::Compare(c, o, argv[4]);
    if (mode == "recount" && argc > 5) {
      return qm::bench::Recount(c, o, std::atoi(argv[4]), argv[5]);
    }
    if (mode == "recount-389" && argc > 5) {
      return qm::bench::Recount389(c, o, std::atoi(argv[4]), argv[5]);
    }
  }
  std::fprintf(stderr,
               "usage: history_bench save|save-ldap CONTAINERS OBJECTS | compare CONTAINERS "
               "OBJECTS PROGRAM\n");
  return 2;
}
