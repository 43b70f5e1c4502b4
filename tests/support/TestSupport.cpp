/*
 * Gives tests their surroundings: scratch files, child processes, certificates, client
 * configurations and directory trees. Shell commands go through Run, which throws on failure,
 * while RunProgram forks and execs directly and leaves waiting and resource use to AwaitExit.
 * GenerateTree writes a tree's LDIF and, in the same step for each entry, the facts a test can
 * check against it; ChildCounts derives the expected counts from those. StartMemoryClient puts
 * such LDIF and a configuration naming it into the caller's folder and returns a client already
 * initialized.
 */
#include "TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "DirNames.h"
#include "U_NDS.h"

namespace qm::test {

TempDir::TempDir() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/quillmere-test-XXXXXX";
  // mkdtemp replaces the X's in the string's own buffer, so `pattern` holds the real path
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error code keeps remove_all from throwing out of the destructor; a folder that cannot be
  // removed is left behind.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& text) const {
  std::string path = path_ + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The unnamed stream is closed at the end of this statement, so the text is in the file before
  // another process is given the path. An existing file is replaced.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

std::string ReadFileText(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  // Reads to the end rather than asking for the size, which /proc files report as 0. The limit is
  // applied only after the whole file is read.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.substr(0, limit);
}

std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so the quoting is closed, a \' added
  // and the quoting opened again: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

namespace {

// Connects to address:port, or binds a socket to it.
bool TrySocket(const std::string& address, int port, bool bindIt) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Takes a dotted IPv4 address only; host names are not looked up.
  inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  auto* a = reinterpret_cast<sockaddr*>(&addr);
  bool ok = (bindIt ? bind(fd, a, sizeof addr) : connect(fd, a, sizeof addr)) == 0;
  close(fd);
  return ok;
}

}  // namespace

bool Accepts(const std::string& address, int port) {
  return TrySocket(address, port, false);
}

bool CanBind(const std::string& address, int port) {
  return TrySocket(address, port, true);
}

MemoryUse ReadMemoryUse(pid_t pid) {
  std::string status =
      ReadFileText("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/status");
  MemoryUse use;
  // strtol skips the blanks after the key and stops at the unit: "VmRSS:   1234 kB" gives 1234. A
  // key that is absent, as when the process is gone, leaves its field at 0.
  for (auto [key, value] : {std::pair{"VmRSS:", &use.residentKb}, {"VmHWM:", &use.peakKb}}) {
    size_t at = status.find(key);
    if (at != std::string::npos)
      *value = std::strtol(status.c_str() + at + strlen(key), nullptr, 10);
  }
  return use;
}

bool ResetPeakMemory() {
  std::ofstream out("/proc/self/clear_refs");
  // Writing 5 here resets the peak that VmHWM reports. The flush makes the write happen now, so
  // that a refusal shows in the stream's state.
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

int AwaitExit(pid_t pid, std::chrono::seconds hang, struct rusage* usage) {
  // The child's end is an event on its pidfd: no polling of its status.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool ended = true;
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int waitMs = static_cast<int>(std::chrono::milliseconds(hang).count());
    // A pidfd turns readable when its process ends, so a result of 1 means the child has ended.
    // Polling does not reap it; wait4 below does that and collects its usage.
    ended = poll(&p, 1, waitMs) == 1;
    close(pidfd);
  }
  // The kill must come before wait4, which would otherwise block on a child that hangs.
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  struct rusage ignored {};
  wait4(pid, &status, 0, usage != nullptr ? usage : &ignored);
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ProgramRun RunProgram(const std::vector<std::string>& argv,
                      const std::vector<std::pair<std::string, std::string>>& env,
                      std::chrono::seconds hang) {
  TempDir scratch;
  std::string outPath = scratch.Path() + "/out", errPath = scratch.Path() + "/err";
  // execv wants writable strings, so the arguments are copied; `cargv` points into `args`, which
  // must stay unchanged until then. Both are built before the fork.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (std::string& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // Set in the child alone, so the test's own environment stays as it was.
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    int in = open("/dev/null", O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(cargv[0], cargv.data());
    // Reached only when execv fails, for instance on a wrong path, as PATH is not searched; the
    // caller then sees 127 in `exit`.
    _exit(127);
  }
  ProgramRun r;
  struct rusage usage {};
  // The output files are read only after this returns, when the program has finished writing them.
  r.exit = AwaitExit(pid, hang, &usage);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peakKb = usage.ru_maxrss;
  r.out = ReadFileText(outPath);
  r.err = ReadFileText(errPath);
  return r;
}

void MakeCertificates(const std::string& dir, const std::string& commonName,
                      const std::string& altNames) {
  std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // The steps are chained with &&, so the first failure makes Run throw. The CA comes first
  // because it signs the server's request; the alternative names are passed to the signing step in
  // ext.cnf, as it does not take them from the request by default. -nodes leaves the keys
  // unencrypted, so a server can load them without a passphrase.
  Run("cd " + ShellQuote(dir) + " && openssl req -x509" + ec +
      " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Quillmere Test CA' 2>/dev/null"
      " && openssl req" +
      ec + " -keyout server.key -out server.csr -subj " + ShellQuote("/CN=" + commonName) +
      " 2>/dev/null && printf '%s\\n' " + ShellQuote("subjectAltName=" + altNames) +
      " > ext.cnf"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
      " -out server.pem -days 2 -extfile ext.cnf 2>/dev/null"
      " && openssl req -x509" +
      ec + " -keyout other.key -out other-ca.pem -days 2 -subj '/CN=Untrusted CA' 2>/dev/null");
  // Servers refuse a private key that others may read.
  chmod((dir + "/server.key").c_str(), 0600);
}

void MakeClientCertificate(const std::string& dir, const std::string& commonName) {
  // Fails unless ca.pem and ca.key are already in `dir`.
  Run("cd " + ShellQuote(dir) +
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
      " -keyout client.key -out client.csr -subj " +
      ShellQuote("/CN=" + commonName) +
      " 2>/dev/null && openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
      " -out client.pem -days 2 2>/dev/null");
  chmod((dir + "/client.key").c_str(), 0600);
}

std::string ConfigText(const std::vector<TreeSpec>& trees,
                       const std::vector<ConnectionSpec>& connections) {
  std::string text;
  // Empty optional fields leave out their line rather than write an empty value. A tree GEN with
  // only its file gen.ldif becomes "[tree GEN]", "source = gen.ldif" and blank lines.
  for (const TreeSpec& t : trees) {
    text += "[tree " + t.name + "]\nsource = " + t.ldifFile + "\n";
    if (!t.defaultContext.empty()) text += "default_context = " + t.defaultContext + "\n";
    if (!t.user.empty()) text += "user = " + t.user + "\n";
    text += t.extra + "\n";
  }
  for (const ConnectionSpec& c : connections) {
    text += "[connection]\ntree = " + c.tree + "\n";
    if (c.primary) text += "primary = yes\n";
    text += "\n";
  }
  return text;
}

std::string Fold(const std::string& text) {
  return FoldCase(text);
}

std::string Dotted(const std::string& dn) {
  std::string out = dn;
  for (char& c : out) {
    if (c == ',') c = '.';
  }
  return out;
}

std::map<std::string, uint32_t> GeneratedTree::ChildCounts() const {
  std::map<std::string, uint32_t> counts;
  for (const std::string& dn : dns) {
    // emplace leaves an existing count alone, so the result does not depend on parents coming
    // first. Leaves stay in the map with 0, and a parent outside the tree gets a key too. Look
    // keys up with Fold.
    counts.emplace(Fold(dn), 0);
    size_t comma = dn.find(',');
    if (comma != std::string::npos) ++counts[Fold(dn.substr(comma + 1))];
  }
  return counts;
}

namespace {

void Add(GeneratedTree& tree, const std::string& dn, bool container, int serial) {
  // The text between the first '=' and the first ',': for "cn=leaf3,o=Gen" these are at 2 and 8,
  // so 5 characters from 3 give "leaf3". The DN must have a comma, which is why GenerateTree
  // writes the base entry itself.
  std::string rdnValue = dn.substr(dn.find('=') + 1, dn.find(',') - dn.find('=') - 1);
  std::string cls;
  if (container) {
    cls = "organizationalUnit";
    tree.ldif += "dn: " + dn +
                 "\nobjectClass: top\nobjectClass: organizationalUnit\nou: " + rdnValue + "\n\n";
  } else if (serial % 2 == 0) {
    cls = "device";
    tree.ldif += "dn: " + dn + "\nobjectClass: top\nobjectClass: device\ncn: " + rdnValue + "\n\n";
  } else {
    cls = "person";
    tree.ldif += "dn: " + dn + "\nobjectClass: top\nobjectClass: person\ncn: " + rdnValue +
                 "\nsn: " + rdnValue + "\n\n";
  }
  // The three lists are parallel: one index means the same entry in each.
  tree.dns.push_back(dn);
  tree.classes.push_back(cls);
  tree.containers.push_back(container);
}

}  // namespace

GeneratedTree GenerateTree(TreeShape shape, int size, uint32_t seed, const std::string& base) {
  GeneratedTree tree;
  tree.ldif = "dn: " + base + "\nobjectClass: top\nobjectClass: organization\no: " +
              base.substr(base.find('=') + 1) + "\n\n";
  tree.dns.push_back(base);
  tree.classes.push_back("organization");
  tree.containers.push_back(true);
  // Only the balanced and random shapes draw from this; with the same standard library, a seed
  // gives the same tree again.
  std::mt19937 rng(seed);
  int serial = 0;
  switch (shape) {
    case TreeShape::kWide: {
      Add(tree, "ou=Wide," + base, true, serial++);
      for (int i = 0; i < size; ++i) {
        // Every 97th entry is an empty unit among the leaves. Size 100 gives units 0 and 97 and 98
        // leaves, 102 entries with the base and ou=Wide.
        bool container = i % 97 == 0;
        Add(tree, (container ? "ou=unit" : "cn=leaf") + std::to_string(i) + ",ou=Wide," + base,
            container, serial++);
      }
      break;
    }
    case TreeShape::kDeep: {
      std::string parent = base;
      // Each level adds a unit and two leaves inside it, so the tree has 3 * size + 1 entries: 7
      // for size 2.
      for (int level = 0; level < size; ++level) {
        std::string dn = "ou=L" + std::to_string(level) + "," + parent;
        Add(tree, dn, true, serial++);
        for (int j = 0; j < 2; ++j) {
          // `serial` is increased in a statement of its own, since the order in which a call's
          // arguments are evaluated is not fixed and the name uses it too.
          Add(tree, "cn=leaf" + std::to_string(serial) + "," + dn, false, serial);
          ++serial;
        }
        parent = dn;
      }
      break;
    }
    case TreeShape::kBalanced: {
      std::vector<std::string> frontier{base};
      // `size` is checked only between levels, so the last level may overshoot it; four levels, or
      // a level without units, can also end the tree below it.
      for (int depth = 0; depth < 4 && static_cast<int>(tree.dns.size()) < size; ++depth) {
        std::vector<std::string> next;
        for (const std::string& parent : frontier) {
          int units = std::uniform_int_distribution<int>(0, 4)(rng);
          int leaves = std::uniform_int_distribution<int>(0, 12)(rng);
          for (int u = 0; u < units; ++u) {
            std::string dn = "ou=unit" + std::to_string(serial) + "," + parent;
            Add(tree, dn, true, serial++);
            next.push_back(dn);
          }
          for (int l = 0; l < leaves; ++l) {
            Add(tree, "cn=leaf" + std::to_string(serial) + "," + parent, false, serial);
            ++serial;
          }
        }
        frontier = std::move(next);
      }
      break;
    }
    case TreeShape::kRandom: {
      // Each unit below a unit chosen at random among the earlier ones, as directories grow;
      // three leaves in each.
      std::vector<std::string> units{base};
      // Starting from the base alone, the first unit always lies directly below it. Choosing among
      // units already added keeps parents before children; the tree has 4 * size + 1 entries.
      for (int u = 0; u < size; ++u) {
        std::string parent = units[std::uniform_int_distribution<size_t>(0, units.size() - 1)(rng)];
        std::string dn = "ou=unit" + std::to_string(serial) + "," + parent;
        Add(tree, dn, true, serial++);
        units.push_back(dn);
        for (int l = 0; l < 3; ++l) {
          Add(tree, "cn=leaf" + std::to_string(serial) + "," + dn, false, serial);
          ++serial;
        }
      }
      break;
    }
  }
  return tree;
}

std::unique_ptr<WorkstationClient> StartMemoryClient(const TempDir& dir, const std::string& ldif,
                                                     const std::string& defaultContext,
                                                     const std::string& user) {
  dir.Write("gen.ldif", ldif);
  // The section carries the plain name GEN, while the connection names the tree in its filled
  // form, GEN_____.
  std::string config =
      dir.Write("client.ini",
                ConfigText({{"GEN", "gen.ldif", defaultContext, user, ""}}, {{"GEN_____", true}}));
  auto client =
      std::make_unique<WorkstationClient>(ConfigLocation{ConfigLocation::Kind::kFile, config});
  if (client->ClientInit(nullptr, nullptr) != kOk) throw std::runtime_error("client did not start");
  return client;
}

int FakeStrings::IndexOf(std::string_view text) const {
  for (size_t i = 0; i < items.size(); ++i) {
    // Compares without regard to case and returns the first match, so a later duplicate is never
    // found.
    if (EqualsNoCase(items[i].first, text)) return static_cast<int>(i);
  }
  return -1;
}

int FakeStrings::AddObject(std::string_view text, uintptr_t object) {
  // Appends without looking for duplicates, so the new item's index is the old count.
  items.emplace_back(std::string(text), object);
  return static_cast<int>(items.size()) - 1;
}

std::vector<std::string> FakeStrings::Texts() const {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.first);
  return out;
}

SubtreeCount CountSubtreeAsTheWindowDoes(DirContext context, const std::string& name,
                                         const std::function<void(const std::string&)>& visited) {
  struct Walk {
    DirContext context;
    const std::function<void(const std::string&)>& visited;
    SubtreeCount count;
  } walk{context, visited, {}};
  // The callbacks capture nothing and reach `walk` through the data pointer. Both record failures
  // in the same map, where emplace keeps the first status given for a container.
  WalkSubtree(
      context, name,
      [](const std::string& parent, const std::string& entry, void* data) {
        auto* w = static_cast<Walk*>(data);
        std::string full = ChildName(parent, entry);
        int32_t n = 0;
        // A failed count adds nothing to the total, but `visited` still runs. Containers with 3
        // and 2 direct entries add up to 5.
        if (int32_t s = CountObjects(w->context, full, n); s != 0) {
          w->count.unread.emplace(full, s);
        } else {
          w->count.total += n;
        }
        if (w->visited) w->visited(full);
      },
      &walk,
      [](const std::string& container, int32_t status, void* data) {
        static_cast<Walk*>(data)->count.unread.emplace(container, status);
      });
  return walk.count;
}

}  // namespace qm::test
