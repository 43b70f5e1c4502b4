// quillmere-count: the subtree report from the command line, for scripts and cron jobs. It uses
// the workstation's client configuration and logins, as the window does, and prints the report
// the window exports (text, CSV or JSON), or its OpenMetrics exposition for monitoring, on
// standard output or into a file replaced in one step; progress goes to standard error when that
// is a terminal. A password the configuration does not hold is asked on the terminal. The
// exit status says whether the report is complete, and, when there is
// none, why not (see kExit*). It also keeps reports as snapshots in the user's history, lists
// them and prunes them; those runs that only read or prune the history never log in.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include <QCoreApplication>

#include "DirClient.h"
#include "Credentials.h"
#include "DesktopKeyring.h"
#include "CountHistory.h"
#include "CountOptions.h"
#include "FilterSyntax.h"
#include "HistoryStore.h"
#include "ReportFile.h"
#include "ReportFormats.h"
#include "ReportMetrics.h"
#include "SafeText.h"
#include "SubtreeReport.h"
#include "SubtreeTally.h"
#include "WaitHook.h"
#include "Workstation.h"

namespace {

using namespace qm;
using namespace qm::count;

constexpr const char* kUsage =
    "usage: quillmere-count [--tree NAME] [--format text|csv|json|openmetrics]\n"
    "                       [--output FILE] [--deadline SECONDS] [--filter NAME=FILTER]...\n"
    "                       [--save [--entries] [--keep N|Nd]...] [--compare REF [--changes]]\n"
    "                       [--since REF] [CONTAINER]\n"
    "       quillmere-count [--tree NAME] [--format text|csv|json] [--output FILE]\n"
    "                       --compare REF --to REF2 [--changes] [CONTAINER]\n"
    "       quillmere-count [--tree NAME] --history [CONTAINER]\n"
    "       quillmere-count [--tree NAME] --keep N|Nd [--keep N|Nd] [CONTAINER]\n"
    "       quillmere-count --remove ID\n"
    "Counts the objects below CONTAINER (a dotted name; default: the tree's default context)\n"
    "by container and by class. The tree is the primary connection's unless --tree names one.\n"
    "--deadline ends the run, with what was counted marked incomplete, after SECONDS in all\n"
    "(0: none; default: the tree's deadline).\n"
    "--filter counts, per container, the objects below it that match the LDAP filter, in a\n"
    "column count:NAME, beside the tree's own count.NAME keys (the server evaluates it).\n"
    "--format openmetrics writes gauges for monitoring; --output writes the report (or the\n"
    "comparison) to FILE, replaced in one step, instead of standard output.\n"
    "--save keeps the report in the history; --history lists the tree's snapshots as CSV;\n"
    "--keep keeps the newest N snapshots, or those of the last N days, per container;\n"
    "--remove removes one snapshot; --entries keeps the entries' identities in the snapshot.\n"
    "--compare REF compares the count (or snapshot REF2) with snapshot REF (latest, an id,\n"
    "or a date YYYY-MM-DD, UTC); --changes lists the entries added, removed, moved or renamed.\n"
    "--since REF reads only what changed since snapshot REF where the server's change feed\n"
    "proves it, else counts in full and says why; the count keeps its entries.\n"
    "The history is QUILLMERE_HISTORY, else\n"
    "$XDG_DATA_HOME/quillmere/history.sqlite.\n";

// Bounds of --keep: beyond them a number is a typing error, not a wish.
constexpr long kMaxKeepCount = 1000000;
constexpr long kMaxKeepDays = 36500;

StopToken stopToken;

void OnInterrupt(int) {
  stopToken.Request();
}

// A whole number from 1 to `most`, digits only; 0 when `text` is not one.
long PositiveNumber(std::string_view text, long most) {
  if (text.empty() || text.size() > 18) return 0;
  long value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
    value = value * 10 + (c - '0');
  }
  return value <= most ? value : 0;
}

int Usage(const char* why) {
  std::fprintf(stderr, "quillmere-count: %s\n", why);
  return kExitUsage;
}

// The combinations of options that mean something; the rest is a usage error.
int CheckCombination(const Options& options) {
  if (options.history && (options.save || options.Keeps() || options.remove != 0)) {
    return Usage("--history only lists: it does not go with --save, --keep or --remove");
  }
  if (options.remove != 0 && (options.save || options.Keeps() || options.haveContainer)) {
    return Usage("--remove takes one snapshot's id and nothing else");
  }
  const bool compares = !options.compare.empty();
  if (compares && (options.history || options.remove != 0)) {
    return Usage("--compare does not go with --history or --remove");
  }
  if (!options.to.empty() && (!compares || options.save || options.entries || options.Keeps())) {
    return Usage("--to names the second snapshot of a --compare; it counts and saves nothing");
  }
  if (options.changes && !compares) return Usage("--changes goes with --compare");
  if (!options.since.empty() && !options.Counts()) {
    return Usage("--since goes with a count, not with --history, --keep alone, --remove or --to");
  }
  if (options.changes && options.formatGiven && options.format != "csv") {
    return Usage("--changes writes CSV");
  }
  if (compares && options.format == "openmetrics") {
    return Usage("--format openmetrics writes a count, not a comparison");
  }
  if (options.outputGiven && options.output.empty()) return Usage("--output wants a file name");
  if (options.entries && !options.save && !compares) {
    return Usage("--entries goes with --save or --compare");
  }
  if (compares && options.Keeps() && !options.save) {
    return Usage("--keep with --compare goes with --save");
  }
  if (!options.Counts() && (options.deadline >= 0 || !options.counts.empty())) {
    return Usage("--deadline and --filter go with a count, not with --history, --keep alone, "
                 "--remove or --to");
  }
  if (!options.Counts() && compares) return 0;
  if (!options.Counts() && (options.formatGiven || options.deadline >= 0 ||
                            options.outputGiven || !options.counts.empty())) {
    return Usage("--format, --output, --deadline and --filter go with a count, not with "
                 "--history, --keep alone or --remove");
  }
  return 0;
}

// One --filter NAME=FILTER: checked whole before anything is counted, so that a filter the
// server would refuse for its syntax, or text that is more than one filter, never reaches it.
int ParseFilterOption(const std::string& given, std::vector<NamedCount>& counts) {
  size_t eq = given.find('=');
  if (eq == std::string::npos) {
    std::fprintf(stderr, "quillmere-count: --filter wants NAME=FILTER, not \"%s\"\n",
                 SafeText(given).c_str());
    return kExitUsage;
  }
  std::string name = given.substr(0, eq);
  std::string filter = given.substr(eq + 1);
  // Names fold as the configuration's keys do.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!ValidCountName(name)) {
    std::fprintf(stderr,
                 "quillmere-count: --filter \"%s\": a count's name is 1 to 64 letters, digits, "
                 "\"_\" or \"-\"\n",
                 SafeText(given).c_str());
    return kExitUsage;
  }
  if (std::string why = FilterSyntaxError(filter); !why.empty()) {
    std::fprintf(stderr, "quillmere-count: --filter %s: \"%s\" is not a valid LDAP filter: %s\n",
                 name.c_str(), SafeText(filter).c_str(), why.c_str());
    return kExitUsage;
  }
  for (const NamedCount& c : counts) {
    if (c.name == name) {
      std::fprintf(stderr, "quillmere-count: --filter %s is given twice\n", name.c_str());
      return kExitUsage;
    }
  }
  counts.push_back(NamedCount{name, filter});
  return 0;
}

// 0 when the arguments make sense; else the exit status.
int ParseArguments(int argc, char** argv, Options& options) {
  bool containerGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&](std::string& into) {
      if (size_t eq = arg.find('='); eq != std::string_view::npos) {
        into = std::string(arg.substr(eq + 1));
        return true;
      }
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(kExitComplete);
    } else if (arg == "--tree" || arg.rfind("--tree=", 0) == 0) {
      if (!value(options.tree)) return kExitUsage;
    } else if (arg == "--format" || arg.rfind("--format=", 0) == 0) {
      if (!value(options.format)) return kExitUsage;
      options.formatGiven = true;
      if (options.format != "text" && options.format != "csv" && options.format != "json" &&
          options.format != "openmetrics") {
        std::fprintf(stderr,
                     "quillmere-count: unknown format \"%s\" (text, csv, json or openmetrics)\n",
                     options.format.c_str());
        return kExitUsage;
      }
    } else if (arg == "--output" || arg.rfind("--output=", 0) == 0) {
      if (!value(options.output)) return kExitUsage;
      options.outputGiven = true;
    } else if (arg == "--deadline" || arg.rfind("--deadline=", 0) == 0) {
      std::string seconds;
      if (!value(seconds)) return kExitUsage;
      char* end = nullptr;
      errno = 0;
      long parsed = std::strtol(seconds.c_str(), &end, 10);
      if (seconds.empty() || *end != '\0' || errno != 0 || parsed < 0 || parsed > kMaxDeadlineSeconds ||
          !std::isdigit(static_cast<unsigned char>(seconds[0]))) {
        std::fprintf(stderr,
                     "quillmere-count: --deadline wants a whole number of seconds from 0 to %d, "
                     "not \"%s\"\n",
                     kMaxDeadlineSeconds, seconds.c_str());
        return kExitUsage;
      }
      options.deadline = static_cast<int>(parsed);
    } else if (arg == "--save") {
      options.save = true;
    } else if (arg == "--history") {
      options.history = true;
    } else if (arg == "--entries") {
      options.entries = true;
    } else if (arg == "--changes") {
      options.changes = true;
    } else if (arg == "--compare" || arg.rfind("--compare=", 0) == 0) {
      if (!value(options.compare) || options.compare.empty()) return kExitUsage;
    } else if (arg == "--since" || arg.rfind("--since=", 0) == 0) {
      if (!value(options.since) || options.since.empty()) return kExitUsage;
    } else if (arg == "--to" || arg.rfind("--to=", 0) == 0) {
      if (!value(options.to) || options.to.empty()) return kExitUsage;
    } else if (arg == "--keep" || arg.rfind("--keep=", 0) == 0) {
      std::string rule;
      if (!value(rule)) return kExitUsage;
      bool days = !rule.empty() && rule.back() == 'd';
      std::string_view number(rule.data(), rule.size() - (days ? 1 : 0));
      long n = PositiveNumber(number, days ? kMaxKeepDays : kMaxKeepCount);
      if (n == 0) {
        std::fprintf(stderr,
                     "quillmere-count: --keep wants a count from 1 to %ld or days from 1d to "
                     "%ldd, not \"%s\"\n",
                     kMaxKeepCount, kMaxKeepDays, rule.c_str());
        return kExitUsage;
      }
      (days ? options.keepDays : options.keepLast) = static_cast<uint32_t>(n);
    } else if (arg == "--filter" || arg.rfind("--filter=", 0) == 0) {
      std::string given;
      if (!value(given)) return kExitUsage;
      if (int bad = ParseFilterOption(given, options.counts); bad != 0) return bad;
    } else if (arg == "--remove" || arg.rfind("--remove=", 0) == 0) {
      std::string id;
      if (!value(id)) return kExitUsage;
      options.remove = PositiveNumber(id, INT64_MAX);
      if (options.remove == 0) {
        std::fprintf(stderr, "quillmere-count: --remove wants a snapshot's id, not \"%s\"\n",
                     id.c_str());
        return kExitUsage;
      }
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
      std::fprintf(stderr, "quillmere-count: unknown option %s\n", argv[i]);
      return kExitUsage;
    } else {
      if (arg == "--") {
        if (++i >= argc) break;
        arg = argv[i];
      }
      if (containerGiven) return kExitUsage;
      containerGiven = true;
      // An empty name is no name: a script (the snapshot timer's service) may pass a setting
      // left empty to mean the default context.
      options.container = std::string(arg);
      options.haveContainer = !arg.empty();
    }
  }
  return CheckCombination(options);
}

// A login's password, asked on the controlling terminal without echo; false without a terminal.
// A tree with password = keyring is answered from the keyring first, by the client.
bool AskOnTerminal(const PasswordRequest& request, PasswordAnswer& answer) {
  int tty = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty < 0) return false;
  // Echo off before the prompt shows: what is typed after it is never seen.
  struct termios saved {};
  bool restore = tcgetattr(tty, &saved) == 0;
  if (restore) {
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  std::string prompt;
  if (!request.problem.empty()) prompt = "The server said: " + request.problem + "\n";
  prompt += "Password for " + request.login + " (tree " + request.tree + ", " + request.server +
            "): ";
  bool written = write(tty, prompt.data(), prompt.size()) == static_cast<ssize_t>(prompt.size());
  // Room for the longest password taken, so that growing never leaves a copy behind unwiped.
  constexpr size_t kLongest = 1024;
  std::string text;
  text.reserve(kLongest);
  char c = 0;
  bool ended = false;
  while (written && read(tty, &c, 1) == 1) {
    if (c == '\n' || c == '\r') {
      ended = true;
      break;
    }
    if (text.size() < kLongest) text += c;
  }
  c = 0;
  if (restore) tcsetattr(tty, TCSAFLUSH, &saved);
  close(tty);
  answer.password = Secret(std::move(text));
  answer.remember = false;
  return ended && !answer.password.Empty();
}

int ExitFor(DirStatus status) {
  switch (status) {
    case kErrUnknownTree:
    case kErrNoTree:
      return kExitUnknownTree;
    case kErrNoSuchEntry:
    case kErrBadName:
    case kErrNameTooLong:
      return kExitUnknownContainer;
    case kErrServerDown:
    case kErrTimeout:
      return kExitServerDown;
    case kErrCancelled:
    case kErrDeadline:
    case kErrTooLarge:
      return kExitIncomplete;
    default:
      return kExitFailure;
  }
}

int Fail(DirClient& client, DirStatus status, const std::string& what) {
  std::string more = client.DirLastErrorText();
  std::fprintf(stderr, "quillmere-count: %s: %s%s%s\n", what.c_str(), StatusText(status),
               more.empty() ? "" : ": ", more.c_str());
  return ExitFor(status);
}

// A running total on a terminal, redrawn at most ten times a second.
class Progress {
 public:
  explicit Progress(bool shown) : shown_(shown) {}
  ~Progress() { Clear(); }
  void Show(uint64_t objects) {
    if (!shown_) return;
    auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    std::fprintf(stderr, "\rCounting\u2026 %llu objects", static_cast<unsigned long long>(objects));
    std::fflush(stderr);
    drawn_ = true;
  }
  void Clear() {
    if (drawn_) std::fputs("\r\033[K", stderr);
    drawn_ = false;
  }

 private:
  bool shown_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_{};
};

// The report on standard output, or in the file --output names (WriteOut, CountHistory.h); false
// (with why on standard error) when it could not be written whole.
bool WriteReport(const std::string& text, const Options& options) {
  return WriteOut(text, options, "the report");
}

// The exit status of a report that was printed, with what made it incomplete on stderr.
int ReportStatus(Workstation& client, const SubtreeReport& report) {
  if (report.cancelled) {
    std::fprintf(stderr, "quillmere-count: stopped: the report is partial\n");
    return kExitIncomplete;
  }
  if (stopToken.DeadlineReached()) {
    std::fprintf(stderr, "quillmere-count: deadline reached: the report is incomplete\n");
    return kExitIncomplete;
  }
  if (!report.rows[0].Complete()) {
    std::string more = SafeText(client.DirLastErrorText());
    std::fprintf(stderr, "quillmere-count: the report is incomplete: %s: %s%s%s\n",
                 SafeText(report.rows[0].container).c_str(), report.rows[0].status.c_str(),
                 more.empty() ? "" : ": ", more.c_str());
    return kExitIncomplete;
  }
  // The containers were read whole; a named count was not.
  if (!report.Complete()) {
    for (size_t c = 0; c < report.counts.size(); ++c) {
      if (CountCellComplete(report, report.rows[0], c)) continue;
      const ReportCount& count = report.counts[c];
      std::fprintf(stderr, "quillmere-count: count %s is incomplete: %s\n", count.name.c_str(),
                   count.failed ? count.status.c_str() : report.rows[0].status.c_str());
    }
    return kExitIncomplete;
  }
  return kExitComplete;
}

int Run(const Options& options, Keyring& keyring) {
  if (options.remove != 0) return RemoveSnapshot(options.remove);
  // The deadline counts from the start: the login and the look-ups before the count are part of
  // the run a cron job waits for.
  const auto started = StopToken::Clock::now();
  ClientHooks hooks;
  hooks.waits.stop = &stopToken;
  hooks.askPassword = AskOnTerminal;
  hooks.keyring = &keyring;
  hooks.listAfterSwitch = false;
  std::unique_ptr<Workstation> opened = OpenWorkstation(FindConfigLocation(), std::move(hooks));
  Workstation& client = *opened;
  if (DirStatus s = client.ClientInit(nullptr, nullptr); s != kOk) {
    return Fail(client, s, "the client cannot start");
  }
  for (const std::string& warning : client.Warnings()) {
    std::fprintf(stderr, "quillmere-count: %s\n", warning.c_str());
  }
  DirContext ctx = 0;
  if (DirStatus s = client.DirCreateContext(ctx); s != kOk) return Fail(client, s, "no context");
  std::string tree = options.tree;
  if (tree.empty()) {
    ConnRef ref = 0;
    char name[kTreeNameBufferSize] = {};
    if (client.ConnGetPrimaryRef(ref) == kOk &&
        client.ConnGetRefInfo(ref, kConnInfoTreeName, sizeof name, name) == kOk) {
      tree = name;
    }
  }
  const TreeConfig* settings = FindTree(client.Configuration(), tree);
  // The history names a tree as its section does, without the client's "_" fill.
  const std::string treeName = settings != nullptr ? settings->name : tree;
  if (options.history) return ListHistory(treeName, options);
  if (!options.to.empty()) {
    std::string series = options.haveContainer ? options.container
                         : settings != nullptr ? settings->defaultContext
                                               : std::string();
    if (series.empty()) {
      std::fprintf(stderr, "quillmere-count: --to needs CONTAINER: the tree has no default "
                           "context\n");
      return kExitUsage;
    }
    return CompareSnapshots(treeName, series, options);
  }
  if (!options.Counts()) return PruneHistory(treeName, options);
  // The tree's own deadline is known once its name is; --deadline overrides it.
  if (options.deadline >= 0) {
    stopToken.StartOperation(options.deadline, started);
  } else if (settings != nullptr) {
    stopToken.StartOperation(settings->deadlineSeconds, started);
  }
  std::string container = options.container;
  // The exposition of a report, or of a count that failed (no rows): a monitor then reads that
  // it failed, not the last report's numbers as if they were today's.
  auto metricsOf = [&](const SubtreeReport& report, int64_t ended) {
    MetricsContext metrics;
    metrics.tree = treeName;
    metrics.container = container;
    metrics.durationSeconds =
        std::chrono::duration<double>(StopToken::Clock::now() - started).count();
    metrics.timestampSeconds = ended;
    return ReportOpenMetrics(report, metrics);
  };
  auto failed = [&](int exit) {
    if (options.format == "openmetrics") {
      WriteReport(metricsOf(SubtreeReport(), static_cast<int64_t>(std::time(nullptr))), options);
    }
    return exit;
  };
  // The base of a re-count (--since) is found in the history while the tree is reached, where
  // the container is known before: that costs a re-count no time of its own.
  Reference since;
  int baseFound = kExitComplete;
  struct Joined {
    std::thread thread;
    ~Joined() {
      if (thread.joinable()) thread.join();
    }
  } finder;
  if (!options.since.empty() && options.haveContainer) {
    finder.thread = std::thread(
        [&] { baseFound = FindBase(treeName, options.container, options.since, since); });
  }
  if (DirStatus s = client.DirSetContext(ctx, kCtxTreeName, tree.c_str()); s != kOk) {
    return failed(Fail(client, s, "tree \"" + tree + "\""));
  }
  if (!options.haveContainer) {
    char name[kNameBufferSize] = {};
    if (DirStatus s = client.DirGetDefaultNameContext(ctx, sizeof name, name); s != kOk) {
      return failed(Fail(client, s, "no default context"));
    }
    container = name;
  }
  // A dotted name counts from the root, whatever the context's name context.
  std::string absolute = container.empty() || container[0] == '.' || IsRootName(container)
                             ? container
                             : "." + container;
  // The snapshot to compare with is found before the count: a wrong reference costs no count,
  // and a count saved meanwhile does not become its own "latest".
  Reference reference;
  const bool compares = !options.compare.empty();
  if (compares) {
    if (int bad = LoadReference(treeName, container, options, reference); bad != kExitComplete) {
      return bad;
    }
  }
  // The base of a re-count: its entries go into the tally the count starts from. Found before the
  // count (while the tree was reached, or now), so a wrong reference costs no count; the rest is
  // read from the history beside the count, while the server prepares what changed (a million
  // entries take as long as the server's answer; a run that keeps no entries reads only the rows
  // and then the entries the feed names).
  SubtreeTally base;
  SubtreeTally read;
  int readStatus = kExitComplete;
  std::thread reader;
  auto awaitBase = [&] {
    if (reader.joinable()) {
      reader.join();
      if (readStatus == kExitComplete) base = std::move(read);
    }
    return readStatus == kExitComplete;
  };
  if (!options.since.empty()) {
    if (finder.thread.joinable()) {
      finder.thread.join();
    } else {
      baseFound = FindBase(treeName, container, options.since, since);
    }
    if (baseFound != kExitComplete) return baseFound;
    base.feedState = since.summary.feedState;
    base.hasEntries = since.summary.hasEntries;
    base.entriesComplete = since.summary.entriesComplete;
    // A run that keeps no entries of its own needs only those of the base that the feed names.
    const bool rowsOnly = !options.save && !options.changes && !options.entries;
    reader = std::thread([&, rowsOnly] {
      try {
        readStatus = ReadBase(since, rowsOnly, read, readStatus);
      } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "quillmere-count: the snapshot cannot be read: out of memory\n");
        readStatus = kExitFailure;
      }
    });
  }
  Progress progress(isatty(STDERR_FILENO) == 1);
  SubtreeTally tally;
  TallyRequest request;
  // A re-count that is saved keeps its entries, so that it can be the base of the next one.
  request.entries = options.entries || options.changes || (!options.since.empty() && options.save);
  request.counts = options.counts;
  if (!options.since.empty()) {
    request.since = &base;
    request.awaitSince = awaitBase;
  }
  DirStatus s = client.Reporter()->TallySubtree(
      ctx, absolute.c_str(), request, [&](uint64_t n) { progress.Show(n); }, tally);
  progress.Clear();
  // A base that could not be read fails the run as it would have before any count.
  if (!awaitBase()) return readStatus;
  base = SubtreeTally();
  if (!options.since.empty() && !tally.nodes.empty()) {
    if (tally.incremental) {
      std::fprintf(stderr, "quillmere-count: read only what changed since snapshot %lld\n",
                   static_cast<long long>(since.summary.id));
    } else {
      if (tally.fullReason.empty()) tally.fullReason = "the tree offers no change feed";
      std::fprintf(stderr, "quillmere-count: counted in full, not from snapshot %lld: %s\n",
                   static_cast<long long>(since.summary.id), SafeText(tally.fullReason).c_str());
    }
  }
  if (tally.nodes.empty()) return failed(Fail(client, s, "container \"" + container + "\""));
  SubtreeReport report = BuildReport(std::move(tally), s == kErrCancelled);
  tally = SubtreeTally();
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  int result = kExitComplete;
  if (compares) {
    result = PrintComparison(reference, report, 0, now, options);
    if (result != kExitComplete && result != kExitIncomplete) return result;
  } else {
    std::string text = options.format == "openmetrics" ? metricsOf(report, now)
                       : options.format == "csv"       ? ReportCsv(report)
                       : options.format == "json"      ? ReportJson(report)
                                                       : ReportText(report);
    // A report that could not be written is still saved: the history is not to lack a day
    // because a monitoring folder was full or read-only. The run exits 1 either way.
    bool written = WriteReport(text, options);
    result = ReportStatus(client, report);
    if (!written) result = kExitFailure;
  }
  if (!options.save) return result;
  SnapshotInfo info;
  info.time = now;
  info.tree = treeName;
  char server[kNameBufferSize] = {};
  if (client.DirGetContext(ctx, kCtxServer, server) == kOk) info.server = server;
  info.container = container;
  // The store is opened once a run: its open checks the whole file, which grows with the
  // history kept.
  HistoryStore& store = compares || options.since.empty() ? reference.store : since.store;
  int saved = SaveSnapshot(store, report, info, options);
  if (saved == kExitClockBehind) return result != kExitComplete ? result : saved;
  return saved != kExitComplete ? saved : result;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (int bad = ParseArguments(argc, argv, options); bad != 0) {
    std::fputs(kUsage, stderr);
    return bad;
  }
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // The keyring is reached over D-Bus through Qt's event loop.
  QCoreApplication app(argc, argv);
  DesktopKeyring keyring;
  return Run(options, keyring);
}
