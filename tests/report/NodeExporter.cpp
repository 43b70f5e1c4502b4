// Starting and stopping the Debian node exporter as the tests' own process.
#include "NodeExporter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "Slapd.h"

namespace qm::test {

namespace {

// Runs the exporter as a child process for one object's lifetime. The constructor forks it with
// output going to a log, then polls the port until it accepts, so Metrics() can fetch at once; the
// destructor terminates it.
constexpr const char* kNodeExporter = "/usr/bin/prometheus-node-exporter";

}  // namespace

NodeExporter::NodeExporter(const std::string& textfileDir) {
  log_ = dir_.Path() + "/node-exporter.log";
  port_ = FreeLoopbackPort();
  std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
  std::string textfile = "--collector.textfile.directory=" + textfileDir;
  pid_ = fork();
  if (pid_ == 0) {
    int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    execl(kNodeExporter, "prometheus-node-exporter", listen.c_str(), "--collector.disable-defaults",
          "--collector.textfile", textfile.c_str(), "--web.disable-exporter-metrics", nullptr);
    // Reached only when execl fails; _exit ends the child without running the test process's exit
    // handlers or destructors.
    _exit(127);
  }
  // Bounded only to see a hang: it listens within milliseconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!LoopbackAccepts(port_)) {
    int status = 0;
    // WNOHANG yields 0 while the child runs and its pid once it has exited, so an early death ends
    // the wait before the deadline.
    if (waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > deadline) {
      pid_ = -1;
      throw std::runtime_error("the node exporter did not start: " + ReadFileText(log_));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

NodeExporter::~NodeExporter() {
  // kill() with 0 or -1 would signal a whole group or every permitted process.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  AwaitExit(pid_, std::chrono::seconds(10));  // killed after that
}

std::string NodeExporter::Metrics() const {
  // -f turns an HTTP error status into a nonzero exit, and -S keeps the message for run.err.
  ProgramRun run = RunProgram({"/usr/bin/curl", "-sSf", "--max-time", "30",
                               "http://127.0.0.1:" + std::to_string(port_) + "/metrics"},
                              {}, std::chrono::seconds(60));
  if (run.exit != 0) throw std::runtime_error("GET /metrics failed: " + run.err);
  return run.out;
}

}  // namespace qm::test
