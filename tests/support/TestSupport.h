// Shared helpers of the tests: temporary folders, commands and certificates for test servers, the
// memory a process holds, workstation configurations, generated LDIF trees with their expected
// shape, and a recording fake of the platform interface.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DirClient.h"
#include "Platform.h"
#include "WorkstationClient.h"

namespace qm::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  // Writes a file below the folder and returns its full path.
  std::string Write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

// The first `limit` bytes of a file (empty when it cannot be read).
std::string ReadFileText(const std::string& path, size_t limit = std::string::npos);
// `text` quoted for a POSIX shell.
std::string ShellQuote(const std::string& text);
// Runs a shell command; throws std::runtime_error naming it when it fails.
void Run(const std::string& command);
// Whether something accepts TCP connections on address:port.
bool Accepts(const std::string& address, int port);
// Whether a TCP socket can be bound to address:port (nothing listens there).
bool CanBind(const std::string& address, int port);
// A process's resident memory from /proc/PID/status, in KiB: now and at its peak.
struct MemoryUse {
  long residentKb = 0;
  long peakKb = 0;
};
MemoryUse ReadMemoryUse(pid_t pid = 0);  // 0: this process
// Lowers this process's peak to what it holds now, so that a later peak tells what came after.
// False where the kernel does not allow it.
bool ResetPeakMemory();

// A child's exit status once it ends (awaited as an event on its pidfd); -1 when it ended by a
// signal, or was still running after `hang` and so was killed. `usage`, if given, receives what
// it used.
int AwaitExit(pid_t pid, std::chrono::seconds hang, struct rusage* usage = nullptr);
// What a program run by RunProgram did.
struct ProgramRun {
  int exit = -1;  // as AwaitExit gives it
  std::string out, err;
  double seconds = 0;
  long peakKb = 0;  // its peak resident memory
};
// Runs `argv` (argv[0] a path) with `env` set in its environment and /dev/null as its input.
ProgramRun RunProgram(const std::vector<std::string>& argv,
                      const std::vector<std::pair<std::string, std::string>>& env,
                      std::chrono::seconds hang);
// Makes in `dir`: a CA (ca.pem, ca.key), a server certificate it signed for `commonName` with the
// subject alternative names `altNames` ("IP:127.0.0.1,DNS:localhost"; server.pem, and server.key
// readable by its owner alone), and a CA that signed nothing (other-ca.pem).
void MakeCertificates(const std::string& dir, const std::string& commonName,
                      const std::string& altNames);
// Makes in `dir`, where MakeCertificates made its CA, a client certificate that CA signed for
// `commonName` (client.pem, and client.key readable by its owner alone).
void MakeClientCertificate(const std::string& dir, const std::string& commonName);

struct TreeSpec {
  std::string name;  // section name, without fill
  std::string ldifFile;
  std::string defaultContext;
  std::string user;
  std::string extra;  // further "key = value" lines
};
struct ConnectionSpec {
  std::string tree;  // as reported
  bool primary = false;
};
std::string ConfigText(const std::vector<TreeSpec>& trees,
                       const std::vector<ConnectionSpec>& connections);

// A generated tree: its LDIF and, per entry, its DN and whether it is a container.
struct GeneratedTree {
  std::string ldif;
  std::vector<std::string> dns;      // LDAP DNs, parents before children
  std::vector<std::string> classes;  // structural class per entry
  std::vector<bool> containers;
  // Entries directly below each DN (folded), computed from the DNs alone.
  std::map<std::string, uint32_t> ChildCounts() const;
};
enum class TreeShape { kWide, kDeep, kBalanced, kRandom };
// A tree below the organization `base` ("o=NAME"); `size` steers the number of entries.
GeneratedTree GenerateTree(TreeShape shape, int size, uint32_t seed,
                           const std::string& base = "o=Gen");
std::string Fold(const std::string& text);
// The dotted form of an LDAP DN, for simple DNs without escapes.
std::string Dotted(const std::string& dn);

// A subtree count as the window adds it up: every container's direct count below `name`, and
// the containers it could not read with why (named as the walk names them). `visited`, if given,
// runs after each container is counted (the walk goes post-order).
struct SubtreeCount {
  int64_t total = 0;
  std::map<std::string, int32_t> unread;
};
SubtreeCount CountSubtreeAsTheWindowDoes(DirContext context, const std::string& name,
                                         const std::function<void(const std::string&)>& visited = {});

// A workstation of one memory tree "GEN" loaded from `ldif`, started.
std::unique_ptr<WorkstationClient> StartMemoryClient(const TempDir& dir, const std::string& ldif,
                                                     const std::string& defaultContext = "",
                                                     const std::string& user = "cn=Admin.o=Gen");

// A string list like an unsorted combo box's items.
class FakeStrings : public TStrings {
 public:
  int Count() const override { return static_cast<int>(items.size()); }
  std::string Strings(int index) const override { return items.at(index).first; }
  uintptr_t Objects(int index) const override { return items.at(index).second; }
  int IndexOf(std::string_view text) const override;
  int AddObject(std::string_view text, uintptr_t object) override;
  std::vector<std::string> Texts() const;

  std::vector<std::pair<std::string, uintptr_t>> items;
};

class FakeListSelection : public TListSelection {
 public:
  int ItemIndex() const override { return index; }
  const TStrings& Items() const override { return items; }
  FakeStrings items;
  int index = -1;
};

// Records what the directory unit asks of the platform.
class RecordingPlatform : public Platform {
 public:
  struct Box {
    std::string text;
    bool plain;  // ShowMessage rather than MessageDlg
    TMsgDlgType type;
    TCursor cursorWhileShown;
  };
  TCursor ScreenCursor() const override { return cursor; }
  void SetScreenCursor(TCursor c) override {
    cursor = c;
    cursorHistory.push_back(c);
  }
  void Pump() override {
    ++pumps;
    if (onPump) onPump();
  }
  void ShowMessage(const std::string& text) override {
    boxes.push_back({text, true, TMsgDlgType::mtCustom, cursor});
  }
  void MessageDlg(const std::string& text, TMsgDlgType type) override {
    boxes.push_back({text, false, type, cursor});
  }

  void Reset() {
    cursor = crDefault;
    cursorHistory.clear();
    boxes.clear();
    pumps = 0;
    onPump = nullptr;
  }

  TCursor cursor = crDefault;
  std::vector<TCursor> cursorHistory;
  std::vector<Box> boxes;
  int pumps = 0;
  std::function<void()> onPump;
};

}  // namespace qm::test
