// The benchmarks' shared harness: run plans, the event-gap meter, ldapsearch commands and LDAP
// workstation files, and a window on a fresh client.
#include <QApplication>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "CancellableClient.h"
#include "U_NDS.h"
#include "WindowBench.h"
#include "WorkstationClient.h"
#include "main.h"

namespace qm::bench {

// These helpers give the benchmarks their input, their timing and a window to measure. TreeLdif
// and LdapWorkstation make the directory and the workstation file that a client is started from,
// and InNewWindow starts one and runs an action on it. Best repeats a timed run as often as its
// plan allows, and TimeCommand feeds it a shell command as the reference side. Times come from the
// steady clock, so a change of the system's time does not disturb them.
double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string Workdir() {
  std::string dir = std::filesystem::temp_directory_path().string() + "/quillmere-bench";
  std::filesystem::create_directories(dir);
  return dir;
}

int RunsWithin(const RunPlan& plan, double oneRun) {
  // Later runs are assumed to take as long as the first. With most = 3, budget = 10 and oneRun =
  // 4, two runs fit (8 s) and a third does not (12 s), so the result is 2.
  int runs = 1;
  while (runs < plan.most && (plan.budget <= 0 || oneRun * (runs + 1) <= plan.budget)) ++runs;
  return runs;
}

double Best(const RunPlan& plan, const std::function<double()>& run, int* runs) {
  double best = run();
  int planned = RunsWithin(plan, best);
  for (int done = 1; done < planned; ++done) best = std::min(best, run());
  if (runs != nullptr) *runs = planned;
  return best;
}

GapMeter::GapMeter() {
  tick_.setInterval(0);
  QObject::connect(&tick_, &QTimer::timeout, [this] {
    // The clock restarts on every tick, but only a gap that ends while measuring counts.
    if (measuring_) longest_ = std::max(longest_, sinceTick_.elapsed());
    sinceTick_.restart();
  });
  tick_.start();
}

void GapMeter::Start() {
  // Restarted before measuring begins, so that idle time before Start is not taken for a gap.
  sinceTick_.restart();
  measuring_ = true;
}

void GapMeter::Stop() {
  // Must come while measuring_ is still set: the overdue tick fires here and records the gap of
  // work that never returned to the event loop.
  QApplication::processEvents();
  measuring_ = false;
}

ClientHooks UnitHooks(const StopToken* stop) {
  ClientHooks hooks;
  hooks.waits.pump = [] { CurrentPlatform().ProcessMessages(); };
  hooks.waits.stop = stop;
  // As the program lends it: a subtree count's entries read so far reach the window's label.
  hooks.waits.progress = [](uint64_t entries) { CurrentPlatform().ShowReadProgress(entries); };
  return hooks;
}

double InNewWindow(const std::string& config,
                   const std::function<double(TMainForm&, CancellableClient&)>& action) {
  // Declared before the client, whose hooks keep its address, and so destroyed after it.
  StopToken stop;
  WorkstationClient client({ConfigLocation::Kind::kFile, config}, UnitHooks(&stop));
  if (client.ClientInit(nullptr, nullptr) != kOk) return -1;
  CancellableClient gate(client, stop);
  SetDirClient(&gate);
  double result = 0;
  {
    TMainForm form(&gate);
    MainForm = &form;
    form.show();
    // Handles the events of showing the window before the action starts.
    QApplication::processEvents();
    result = action(form, gate);
    form.close();
    MainForm = nullptr;
  }
  return result;
}

std::string TreeLdif(int containers, int objects, int64_t* expectedTotal) {
  // The fixed seed gives the same tree on every call. TreeUnits in history_bench.cpp repeats these
  // draws to name the same units, so the two must change together.
  std::mt19937 rng(5);
  std::string l = "dn: o=Bench\nobjectClass: organization\no: Bench\n\n";
  std::vector<std::string> units{"o=Bench"};
  int64_t topChildren = 0;  // entries directly below o=Bench
  for (int i = 1; i < containers; ++i) {
    // Picks among units already written, so a parent always precedes its children in the LDIF.
    size_t p = std::uniform_int_distribution<size_t>(0, units.size() - 1)(rng);
    if (p == 0) ++topChildren;
    std::string dn = "ou=u" + std::to_string(i) + "," + units[p];
    l += "dn: " + dn + "\nobjectClass: organizationalUnit\nou: u" + std::to_string(i) + "\n\n";
    units.push_back(dn);
  }
  for (int i = 0; i < objects; ++i) {
    size_t p = static_cast<size_t>(i) % units.size();
    if (p == 0) ++topChildren;
    l += "dn: cn=d" + std::to_string(i) + "," + units[p] + "\nobjectClass: device\ncn: d" +
         std::to_string(i) + "\n\n";
  }
  // With 3 containers, 4 objects and u2 under u1, the top's children are u1, d0 and d3: 2 + 4 - 3
  // = 3, namely u2, d1 and d2.
  if (expectedTotal != nullptr) {
    *expectedTotal = static_cast<int64_t>(units.size()) - 1 + objects - topChildren;
  }
  return l;
}

double TimeCommand(const std::string& command, const RunPlan& plan) {
  bool failed = false;
  double best = Best(plan, [&] {
    auto t = std::chrono::steady_clock::now();
    // One failed run makes the whole result -1, even if others succeed.
    if (std::system((command + " > /dev/null").c_str()) != 0) failed = true;
    return Seconds(t);
  });
  return failed ? -1 : best;
}

std::string LdapsearchCommand(const std::string& url, const std::string& bindDn,
                              const std::string& passwordFile, const std::string& args) {
  return "ldapsearch -x -LLL -H " + url + " -D '" + bindDn + "' -y " + passwordFile + " " + args;
}

std::string LdapWorkstation(const std::string& name, const std::string& source,
                            const std::string& bindDn, const std::string& passwordFile,
                            const std::string& extra) {
  std::string path = Workdir() + "/" + name;
  // `extra` stands before [connection] so that its lines still belong to the tree's section. The
  // temporary stream closes with this statement, so the file is written out before its path is
  // returned.
  std::ofstream(path) << "[tree BENCH]\nsource = " << source
                      << "\ndefault_context = o=Bench\nbind_dn = " << bindDn
                      << "\npassword_file = " << passwordFile
                      << "\nallow_cleartext_password = yes\n"
                      << extra << "\n[connection]\ntree = BENCH\nprimary = yes\n";
  return path;
}

}  // namespace qm::bench
