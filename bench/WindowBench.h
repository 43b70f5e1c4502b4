// What the benchmark modes share: the generated directories, the window's refresh and subtree
// count measured against their references, ldapsearch timed as a reference, and how many runs a
// side gets. All of it runs in the benchmark's one Qt application.
#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "ClientHooks.h"

namespace qm {
class CancellableClient;
class TMainForm;
}  // namespace qm

namespace qm::bench {

double Seconds(std::chrono::steady_clock::time_point start);
// Hooks whose pump is the unit's platform of the moment (a benchmark changes it between runs) and
// whose waits watch `stop`.
qm::ClientHooks UnitHooks(const qm::StopToken* stop = nullptr);
// A folder for the benchmark's workstation files, kept between runs.
std::string Workdir();

// o=Bench with ou=Flat holding n inetOrgPerson entries.
std::string FlatLdif(int n, bool shuffled = false);
// o=Bench with `containers` units (o=Bench included) in a random tree and `objects` devices spread
// over them. `expectedTotal`, if given, receives what a subtree count from o=Bench adds up: the
// entries below o=Bench's own children.
std::string TreeLdif(int containers, int objects, int64_t* expectedTotal = nullptr);

// How many runs a side gets: `most`, or fewer when its first run shows that they would take more
// than `budget` seconds (0: no budget), never fewer than one.
struct RunPlan {
  int most = 3;
  double budget = 0;
};
// The runs `plan` allows a side of which one run takes `oneRun` seconds.
int RunsWithin(const RunPlan& plan, double oneRun);
// The best (shortest) of the runs that `plan` allows of `run`, which returns its seconds.
double Best(const RunPlan& plan, const std::function<double()>& run, int* runs = nullptr);

// The longest time the window went without handling its events between Start and Stop: a timer of
// interval 0 fires whenever the event loop runs, and the longest gap between firings is kept over
// every measured stretch.
class GapMeter {
 public:
  GapMeter();
  void Start();
  // Handles what the measured work left to do first: that counts towards the gap too.
  void Stop();
  qint64 Longest() const { return longest_; }

 private:
  QTimer tick_;
  QElapsedTimer sinceTick_;
  qint64 longest_ = 0;
  bool measuring_ = false;
};

// The window's refresh of `container` (dotted) of the tree BENCH in the workstation `config`,
// against the bare iteration; prints the figures. `plan` sets the paired runs after a first
// refresh; `windowTime` receives the median refresh.
int Refresh(const std::string& config, const std::string& container, double load,
            const std::string& what, double* windowTime = nullptr, RunPlan plan = {9, 0});

// Runs `action` in a new window on a new client of the workstation `config`, so that nothing an
// earlier run learnt serves it, and closes the window. Returns what `action` returns, or -1 when
// the client does not start.
double InNewWindow(const std::string& config,
                   const std::function<double(TMainForm&, CancellableClient&)>& action);

struct SubtreeOptions {
  std::string top = "o=Bench";  // dotted
  RunPlan plan{};
  bool bareWalk = true;  // also time the walk with a count per container, without the window
};
struct SubtreeFigures {
  double window = 0;      // the best window count, seconds
  qint64 longestGap = 0;  // over every window count, ms
  int64_t total = 0;      // the window's subtree total
  bool complete = false;  // no container left unread, not cancelled
};
// The window's subtree count from `options.top` of the tree BENCH, each run on a new client, so
// nothing one run learnt serves the next; prints the figures.
int Subtree(const std::string& config, const std::string& what, SubtreeFigures* figures = nullptr,
            const SubtreeOptions& options = {});

// The best of the runs `plan` allows of `command` (a shell command whose output is dropped), or
// -1 when it fails.
double TimeCommand(const std::string& command, const RunPlan& plan = {});
// ldapsearch -x -LLL against `url`, bound as `bindDn` with the password in `passwordFile`.
std::string LdapsearchCommand(const std::string& url, const std::string& bindDn,
                              const std::string& passwordFile, const std::string& args);
// The attributes the LDAP backend asks for in a listing.
inline constexpr const char* kListingAttributes =
    "structuralObjectClass objectClass hasSubordinates numSubordinates subordinateCount";
// A workstation file `name` in Workdir() with the one LDAP tree BENCH at `source`, bound as
// `bindDn`; `extra` holds further "key = value" lines of the tree.
std::string LdapWorkstation(const std::string& name, const std::string& source,
                            const std::string& bindDn, const std::string& passwordFile,
                            const std::string& extra = "");

// window_bench slow RTT_MS [counts|switch]: the four slow-link lines (slow_link.cpp); with
// "counts" only the two subtree counts, with "switch" only the tree switch.
int SlowLink(int rttMs, const std::string& part);
// window_bench split RTT_MS: a subtree count over two servers and failover between replicas
// across a slow link (split_tree.cpp).
int SplitTree(int rttMs);

}  // namespace qm::bench
