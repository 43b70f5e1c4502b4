// quillmere-count: the subtree report from the command line, for scripts and cron jobs. It uses
// the workstation's client configuration and logins, as the window does, and prints the report
// the window exports (text, CSV or JSON) on standard output; progress goes to standard error when
// that is a terminal. A password the configuration does not hold is asked on the terminal. The
// exit status says whether the report is complete, and, when there is
// none, why not (see kExit*).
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
#include <memory>
#include <string>
#include <string_view>

#include <QCoreApplication>

#include "DirClient.h"
#include "Credentials.h"
#include "DesktopKeyring.h"
#include "ReportFormats.h"
#include "SafeText.h"
#include "SubtreeReport.h"
#include "SubtreeTally.h"
#include "WaitHook.h"
#include "Workstation.h"

namespace {

using namespace qm;

// Exit statuses; the manual page lists them.
constexpr int kExitComplete = 0;
constexpr int kExitFailure = 1;       // the configuration, a login, anything else
constexpr int kExitUsage = 2;
constexpr int kExitIncomplete = 3;    // printed, but a part could not be read (or was stopped)
constexpr int kExitUnknownTree = 4;
constexpr int kExitUnknownContainer = 5;
constexpr int kExitServerDown = 6;

constexpr const char* kUsage =
    "usage: quillmere-count [--tree NAME] [--format text|csv|json] [--deadline SECONDS]\n"
    "                       [CONTAINER]\n"
    "Counts the objects below CONTAINER (a dotted name; default: the tree's default context)\n"
    "by container and by class. The tree is the primary connection's unless --tree names one.\n"
    "--deadline ends the run, with what was counted marked incomplete, after SECONDS in all\n"
    "(0: none; default: the tree's deadline).\n";

StopToken stopToken;

void OnInterrupt(int) {
  stopToken.Request();
}

struct Options {
  std::string tree;
  std::string format = "text";
  std::string container;
  bool haveContainer = false;
  int deadline = -1;  // seconds; -1: the tree's
};

// 0 when the arguments make sense; else the exit status.
int ParseArguments(int argc, char** argv, Options& options) {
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
      if (options.format != "text" && options.format != "csv" && options.format != "json") {
        std::fprintf(stderr, "quillmere-count: unknown format \"%s\" (text, csv or json)\n",
                     options.format.c_str());
        return kExitUsage;
      }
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
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
      std::fprintf(stderr, "quillmere-count: unknown option %s\n", argv[i]);
      return kExitUsage;
    } else {
      if (arg == "--") {
        if (++i >= argc) break;
        arg = argv[i];
      }
      if (options.haveContainer) return kExitUsage;
      options.container = std::string(arg);
      options.haveContainer = true;
    }
  }
  return 0;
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

int Run(const Options& options, Keyring& keyring) {
  // The deadline counts from the start: the login and the look-ups before the count are part of
  // the run a cron job waits for.
  const auto started = StopToken::Clock::now();
  ClientHooks hooks;
  hooks.waits.stop = &stopToken;
  hooks.askPassword = AskOnTerminal;
  hooks.keyring = &keyring;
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
  // The tree's own deadline is known once its name is; --deadline overrides it.
  if (options.deadline >= 0) {
    stopToken.StartOperation(options.deadline, started);
  } else if (const TreeConfig* settings = FindTree(client.Configuration(), tree)) {
    stopToken.StartOperation(settings->deadlineSeconds, started);
  }
  if (DirStatus s = client.DirSetContext(ctx, kCtxTreeName, tree.c_str()); s != kOk) {
    return Fail(client, s, "tree \"" + tree + "\"");
  }
  std::string container = options.container;
  if (!options.haveContainer) {
    char name[kNameBufferSize] = {};
    if (DirStatus s = client.DirGetDefaultNameContext(ctx, sizeof name, name); s != kOk) {
      return Fail(client, s, "no default context");
    }
    container = name;
  }
  // A dotted name counts from the root, whatever the context's name context.
  std::string absolute = container.empty() || container[0] == '.' || IsRootName(container)
                             ? container
                             : "." + container;
  Progress progress(isatty(STDERR_FILENO) == 1);
  SubtreeTally tally;
  DirStatus s = client.Reporter()->TallySubtree(
      ctx, absolute.c_str(), [&](uint64_t n) { progress.Show(n); }, tally);
  progress.Clear();
  if (tally.nodes.empty()) return Fail(client, s, "container \"" + container + "\"");
  SubtreeReport report = BuildReport(tally, s == kErrCancelled);
  std::string text = options.format == "csv"    ? ReportCsv(report)
                     : options.format == "json" ? ReportJson(report)
                                                : ReportText(report);
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "quillmere-count: cannot write the report: %s\n", std::strerror(errno));
    return kExitFailure;
  }
  if (report.cancelled) {
    std::fprintf(stderr, "quillmere-count: stopped: the report is partial\n");
    return kExitIncomplete;
  }
  if (stopToken.DeadlineReached()) {
    std::fprintf(stderr, "quillmere-count: deadline reached: the report is incomplete\n");
    return kExitIncomplete;
  }
  if (!report.Complete()) {
    std::string more = SafeText(client.DirLastErrorText());
    std::fprintf(stderr, "quillmere-count: the report is incomplete: %s: %s%s%s\n",
                 SafeText(report.rows[0].container).c_str(), report.rows[0].status.c_str(),
                 more.empty() ? "" : ": ", more.c_str());
    return kExitIncomplete;
  }
  return kExitComplete;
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
