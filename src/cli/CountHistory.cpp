// quillmere-count's history commands over the store, and the comparisons it prints.
#include "CountHistory.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <tuple>
#include <vector>

#include "CompareFormats.h"
#include "ReportFile.h"
#include "ReportFormats.h"
#include "SafeText.h"
#include "SnapshotCompare.h"

namespace qm::count {

namespace {

// Snapshot times as ISO 8601 in UTC.
std::string IsoTime(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  struct tm utc {};
  char text[32] = {};
  if (gmtime_r(&t, &utc) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
    return std::to_string(seconds);
  }
  return text;
}

// Each kind of fault of the store has its exit status: a script can tell a full disk from a
// missing snapshot.
int ExitForHistory(HistoryStatus status) {
  switch (status) {
    case HistoryStatus::kOk:
      return kExitComplete;
    case HistoryStatus::kUnusable:
      return kExitStoreUnwritable;
    case HistoryStatus::kBusy:
      return kExitStoreBusy;
    case HistoryStatus::kNoSuchSnapshot:
      return kExitNoSnapshot;
    default:
      return kExitFailure;
  }
}

int HistoryFailed(const char* what, const HistoryResult& result) {
  std::fprintf(stderr, "quillmere-count: %s: %s\n", what, SafeText(result.message).c_str());
  return ExitForHistory(result.status);
}

int OpenHistory(HistoryStore& store) {
  if (!store.Path().empty()) return kExitComplete;
  HistoryResult opened = store.Open(DefaultHistoryPath());
  return opened.Ok() ? kExitComplete : HistoryFailed("the history cannot be used", opened);
}

}  // namespace

int ListHistory(const std::string& tree, const Options& options) {
  HistoryStore store;
  if (int bad = OpenHistory(store); bad != kExitComplete) return bad;
  std::vector<SnapshotSummary> snapshots;
  if (HistoryResult r = store.List(tree, options.container, snapshots); !r.Ok()) {
    return HistoryFailed("the history cannot be read", r);
  }
  std::string out = "id,time,tree,container,objects_in_subtree,status,entries\n";
  for (const SnapshotSummary& s : snapshots) {
    std::string status = s.cancelled ? "partial: cancelled" : s.status;
    out += std::to_string(s.id) + "," + IsoTime(s.info.time) + "," +
           CsvField(SafeText(s.info.tree)) + "," + CsvField(SafeText(s.info.container)) + "," +
           std::to_string(s.objectsInSubtree) + "," + CsvField(SafeText(status)) + "," +
           (s.hasEntries ? std::to_string(s.entries) : std::string()) + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "quillmere-count: cannot write the list: %s\n", std::strerror(errno));
    return kExitFailure;
  }
  return kExitComplete;
}

namespace {

// Retention for the tree's snapshots (of one container when `container` is not empty).
int Prune(HistoryStore& store, const std::string& tree, const std::string& container,
          const Options& options) {
  uint64_t removed = 0;
  HistoryResult r = store.Keep(tree, container, options.keepLast, options.keepDays,
                               static_cast<int64_t>(std::time(nullptr)), removed);
  if (!r.Ok()) return HistoryFailed("the history was not pruned", r);
  std::fprintf(stderr, "quillmere-count: %llu snapshot%s removed\n",
               static_cast<unsigned long long>(removed), removed == 1 ? "" : "s");
  return kExitComplete;
}

}  // namespace

int PruneHistory(const std::string& tree, const Options& options) {
  HistoryStore store;
  if (int bad = OpenHistory(store); bad != kExitComplete) return bad;
  return Prune(store, tree, options.container, options);
}

int RemoveSnapshot(int64_t id) {
  HistoryStore store;
  if (int bad = OpenHistory(store); bad != kExitComplete) return bad;
  if (HistoryResult r = store.Remove(id); !r.Ok()) return HistoryFailed("not removed", r);
  std::fprintf(stderr, "quillmere-count: snapshot %lld removed\n", static_cast<long long>(id));
  return kExitComplete;
}

// A failed save exits with the store's status even after an incomplete report: the report went
// to standard output either way, and what a script must learn is that the history lacks it.
int SaveSnapshot(HistoryStore& store, const SubtreeReport& report, const SnapshotInfo& info,
                 const Options& options) {
  if (int bad = OpenHistory(store); bad != kExitComplete) return bad;
  // Order is by id, so a clock set back cannot make an older snapshot the newest; but the times
  // it shows and prunes by are wrong, which the user should hear of.
  std::vector<SnapshotSummary> series;
  if (HistoryResult r = store.List(info.tree, info.container, series); !r.Ok()) {
    return HistoryFailed("the history cannot be read", r);
  }
  int64_t id = 0;
  if (HistoryResult r = store.Save(report, info, id); !r.Ok()) {
    return HistoryFailed("the snapshot was not saved", r);
  }
  std::fprintf(stderr, "quillmere-count: snapshot %lld saved\n", static_cast<long long>(id));
  int result = options.Keeps() ? Prune(store, info.tree, info.container, options) : kExitComplete;
  if (result == kExitComplete && !series.empty() && series[0].info.time > info.time) {
    std::fprintf(stderr,
                 "quillmere-count: the clock is behind: snapshot %lld was counted at %s, before "
                 "snapshot %lld (%s); it is the newest all the same\n",
                 static_cast<long long>(id), IsoTime(info.time).c_str(),
                 static_cast<long long>(series[0].id), IsoTime(series[0].info.time).c_str());
    return kExitClockBehind;
  }
  return result;
}

namespace {

std::string Series(const std::string& tree, const std::string& container) {
  return "tree " + SafeText(tree) + ", container " + SafeText(container);
}

// A snapshot of another tree or container is refused by name, not taken for a missing one.
int CheckSeries(const SnapshotSummary& s, const std::string& tree, const std::string& container) {
  if (SameSeries(s.info, tree, container)) return kExitComplete;
  std::fprintf(stderr,
               "quillmere-count: snapshot %lld is of %s, not of %s: snapshots compare only "
               "within one tree and container\n",
               static_cast<long long>(s.id), Series(s.info.tree, s.info.container).c_str(),
               Series(tree, container).c_str());
  return kExitNotComparable;
}

// The snapshot `ref` names of the series of `container` on `tree`: its summary.
int Find(HistoryStore& store, const std::string& tree, const std::string& container,
         const std::string& ref, SnapshotSummary& summary, const char* missing) {
  int64_t id = 0;
  if (HistoryResult r = store.Resolve(tree, container, ref, id); !r.Ok()) {
    if (r.status == HistoryStatus::kFailed) {
      std::fprintf(stderr, "quillmere-count: %s\n", SafeText(r.message).c_str());
      return kExitUsage;
    }
    return HistoryFailed(missing, r);
  }
  if (HistoryResult r = store.Summary(id, summary); !r.Ok()) {
    return HistoryFailed(missing, r);
  }
  return CheckSeries(summary, tree, container);
}

int Read(HistoryStore& store, SnapshotSummary& summary, SubtreeReport& report) {
  if (HistoryResult r = store.Load(summary.id, summary, report); !r.Ok()) {
    return HistoryFailed("the snapshot cannot be read", r);
  }
  return kExitComplete;
}

int Load(HistoryStore& store, const std::string& tree, const std::string& container,
         const std::string& ref, SnapshotSummary& summary, SubtreeReport& report,
         const char* missing = "nothing to compare with") {
  if (int bad = Find(store, tree, container, ref, summary, missing); bad != kExitComplete) {
    return bad;
  }
  return Read(store, summary, report);
}

std::string Side(int64_t id) {
  return id > 0 ? "snapshot " + std::to_string(id) : std::string("the count made now");
}

}  // namespace

bool WriteOut(const std::string& text, const Options& options, const char* what) {
  if (options.outputGiven) {
    std::string error;
    if (WriteReportFile(options.output, text, error)) return true;
    std::fprintf(stderr, "quillmere-count: %s was not written: %s\n", what,
                 SafeText(error).c_str());
    return false;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (std::fflush(stdout) == 0) return true;
  std::fprintf(stderr, "quillmere-count: cannot write %s: %s\n", what, std::strerror(errno));
  return false;
}

int LoadReference(const std::string& tree, const std::string& container, const Options& options,
                  Reference& out) {
  if (int bad = OpenHistory(out.store); bad != kExitComplete) return bad;
  int loaded = Load(out.store, tree, container, options.compare, out.summary, out.report);
  if (loaded == kExitComplete && options.changes && !out.report.hasEntries) {
    std::fprintf(stderr,
                 "quillmere-count: --changes needs the entries of both sides, and snapshot %lld "
                 "kept none (a snapshot keeps them when saved with --entries)\n",
                 static_cast<long long>(out.summary.id));
    return kExitNotComparable;
  }
  return loaded;
}

int FindBase(const std::string& tree, const std::string& container, const std::string& ref,
             Reference& out) {
  if (int bad = OpenHistory(out.store); bad != kExitComplete) return bad;
  return Find(out.store, tree, container, ref, out.summary, "nothing to count from");
}

int ReadBase(Reference& base, bool rowsOnly, SubtreeTally& out, int& lateStatus) {
  if (!rowsOnly || !base.summary.entriesById) {
    int read = Read(base.store, base.summary, base.report);
    if (read == kExitComplete) out = TallyFromReport(std::move(base.report));
    base.report = SubtreeReport();
    return read;
  }
  std::vector<SubtreeTally::NodeEntry> rowEntries;
  if (HistoryResult r = base.store.LoadRows(base.summary.id, base.summary, base.report, rowEntries);
      !r.Ok()) {
    return HistoryFailed("the snapshot cannot be read", r);
  }
  out = TallyFromRows(base.report);
  base.report = SubtreeReport();
  out.nodeEntries = std::move(rowEntries);
  Reference* from = &base;
  int* status = &lateStatus;
  out.findEntries = [from, status](const std::vector<EntryIdentity>& ids,
                                   std::vector<TallyEntry>& found) {
    HistoryResult r = from->store.FindEntries(from->summary.id, ids, found);
    if (!r.Ok()) *status = HistoryFailed("the snapshot cannot be read", r);
    return r.Ok();
  };
  out.readWhole = [from, status](SubtreeTally& whole) {
    int read = kExitFailure;
    try {
      read = Read(from->store, from->summary, from->report);
      if (read == kExitComplete) whole = TallyFromReport(std::move(from->report));
    } catch (const std::bad_alloc&) {
      std::fprintf(stderr, "quillmere-count: the snapshot cannot be read: out of memory\n");
    }
    from->report = SubtreeReport();
    if (read != kExitComplete) *status = read;
    return read == kExitComplete;
  };
  return kExitComplete;
}

int PrintComparison(const Reference& before, const SubtreeReport& after, int64_t afterId,
                    int64_t afterTime, const Options& options) {
  const int64_t beforeId = before.summary.id;
  bool beforeWhole = before.report.Complete() && !before.report.cancelled;
  bool afterWhole = after.Complete() && !after.cancelled;
  if (options.changes) {
    EntryChanges changes = CompareEntries(before.report, after);
    if (!changes.comparable) {
      const bool old = !before.report.hasEntries;
      std::fprintf(stderr,
                   "quillmere-count: --changes needs the entries of both sides, and %s kept "
                   "none%s\n",
                   Side(old ? beforeId : afterId).c_str(),
                   old || afterId > 0 ? " (a snapshot keeps them when saved with --entries)" : "");
      return kExitNotComparable;
    }
    beforeWhole = changes.beforeComplete;
    afterWhole = changes.afterComplete;
    if (!WriteOut(ChangesCsv(changes), options, "the comparison")) return kExitFailure;
  } else {
    ReportComparison comparison = CompareReports(before.report, after);
    CompareSide was{beforeId, before.summary.info.time}, is{afterId, afterTime};
    std::string text = options.format == "csv"    ? ComparisonCsv(comparison)
                       : options.format == "json" ? ComparisonJson(comparison, was, is)
                                                  : ComparisonText(comparison);
    if (!WriteOut(text, options, "the comparison")) return kExitFailure;
  }
  if (beforeWhole && afterWhole) return kExitComplete;
  for (const auto& [whole, id, report] : {std::tuple{beforeWhole, beforeId, &before.report},
                                          std::tuple{afterWhole, afterId, &after}}) {
    if (whole) continue;
    std::string why = report->cancelled          ? "it was stopped: a part only"
                      : !report->entriesComplete ? "not every entry was kept"
                      : !report->rows.empty()    ? SafeText(report->rows[0].status)
                                                 : "not read";
    std::fprintf(stderr,
                 "quillmere-count: the comparison is incomplete: %s was not read whole (%s)\n",
                 Side(id).c_str(), why.c_str());
  }
  return kExitIncomplete;
}

int CompareSnapshots(const std::string& tree, const std::string& container,
                     const Options& options) {
  Reference before;
  if (int bad = LoadReference(tree, container, options, before); bad != kExitComplete) return bad;
  SnapshotSummary summary;
  SubtreeReport after;
  if (int bad = Load(before.store, tree, container, options.to, summary, after);
      bad != kExitComplete) {
    return bad;
  }
  return PrintComparison(before, after, summary.id, summary.info.time, options);
}

}  // namespace qm::count
