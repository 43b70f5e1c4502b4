// The process's 389-DS instance and the trees loaded onto it: dscreate with lib389's paths
// redirected into a private prefix, the server run in the foreground as a child, and backends,
// entries and limits set with the OpenLDAP tools as the administrator.
// One file although past 500 lines: each step works on the files the step before it left in the
// prefix, and reads best in the order the server's life runs.
#include "Dirsrv.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qm::test {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kDscreate = "/usr/sbin/dscreate";
constexpr const char* kNsSlapd = "/usr/sbin/ns-slapd";
constexpr const char* kSystemDefaults = "/usr/share/dirsrv/inf/defaults.inf";
constexpr const char* kSystemData = "/usr/share/dirsrv/data";
constexpr const char* kSystemConfig = "/etc/dirsrv";
constexpr const char* kPrefixStem = "quillmere-dirsrv-";
constexpr const char* kInstanceStem = "quillmere";  // and the test process's id
constexpr const char* kLdbm = "cn=ldbm database,cn=plugins,cn=config";
// The server's own defaults, restored after a tree that changed them.
constexpr int kDefaultSizeLimit = 2000;
constexpr int kDefaultLookthroughLimit = 5000;
// Trees larger than this are imported rather than added entry by entry: the task costs about a
// second of its own.
constexpr size_t kImportFrom = 5000;

std::string Tail(const std::string& path, size_t limit = 1500) {
  std::string text = ReadFileText(path);
  return text.size() > limit ? "..." + text.substr(text.size() - limit) : text;
}

void Run(const std::string& command, const std::string& log, const std::string& what) {
  if (std::system((command + " > " + log + " 2>&1").c_str()) != 0)
    throw std::runtime_error(what + " failed:\n" + Tail(log));
}

// The start time of a process in clock ticks since boot (0 when it does not run), so that a
// reused process id is not taken for the process that wrote it.
unsigned long long StartTicks(pid_t pid) {
  std::string stat = ReadFileText("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i < 22 && fields >> field; ++i) {
  }
  unsigned long long ticks = 0;
  fields >> ticks;
  return ticks;
}

// Ends a server a crashed test process left behind (only an ns-slapd whose command line names
// that process's prefix), and removes the one file a server keeps outside its prefix, the
// semaphore of its statistics, which only a clean stop removes.
void StopStrayServer(const fs::path& prefix) {
  std::error_code ec;
  for (const auto& file : fs::directory_iterator(prefix / "run", ec)) {
    if (file.path().extension() != ".pid") continue;
    pid_t pid = std::atoi(ReadFileText(file.path()).c_str());
    if (pid <= 0) continue;
    std::string cmdline = ReadFileText("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.rfind(kNsSlapd, 0) != 0 ||
        cmdline.find(prefix.string() + "/") == std::string::npos) {
      continue;
    }
    kill(pid, SIGKILL);
    for (int i = 0; i < 200 && kill(pid, 0) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const auto& config : fs::directory_iterator(prefix / "etc/dirsrv", ec)) {
    std::string name = config.path().filename().string();
    if (name.rfind("slapd-", 0) == 0) fs::remove("/dev/shm/sem." + name + ".stats", ec);
  }
}

// Prefixes of test processes that ended without removing theirs (a crash, a kill): their server
// is stopped and their files removed. A prefix whose process still runs is left alone.
void RemoveStalePrefixes() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
    if (entry.path().filename().string().rfind(kPrefixStem, 0) != 0) continue;
    std::istringstream owner(ReadFileText((entry.path() / "owner").string()));
    pid_t pid = 0;
    unsigned long long ticks = 0;
    if (owner >> pid >> ticks) {
      if (StartTicks(pid) == ticks) continue;
    } else {
      // Not written yet, or never: give its process time to write it.
      auto age = fs::file_time_type::clock::now() - fs::last_write_time(entry.path(), ec);
      if (ec || age < std::chrono::minutes(10)) continue;
    }
    StopStrayServer(entry.path());
    fs::remove_all(entry.path(), ec);
  }
  // Statistics semaphores of servers whose test process has ended (the instance is named after
  // it), left by a server killed without its prefix (one that was not removed by this code).
  std::string stem = std::string("sem.slapd-") + kInstanceStem;
  for (const auto& entry : fs::directory_iterator("/dev/shm", ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(stem, 0) != 0) continue;
    pid_t pid = std::atoi(name.c_str() + stem.size());
    if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) fs::remove(entry.path(), ec);
  }
}

struct Account {
  std::string user, group;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The dirsrv account when the tests run as root (created if the package did not), otherwise the
// tests' own, since only root can run the server as another user.
Account ServerAccount() {
  if (geteuid() == 0 && getpwnam("dirsrv") == nullptr) {
    TempDir dir;
    Run("(getent group dirsrv || groupadd --system dirsrv) && useradd --system --gid dirsrv"
        " --home-dir /var/lib/dirsrv --no-create-home --shell /usr/sbin/nologin dirsrv",
        dir.Path() + "/useradd.log", "creating the dirsrv user");
  }
  passwd* pw = geteuid() == 0 ? getpwnam("dirsrv") : getpwuid(geteuid());
  if (pw == nullptr) throw std::runtime_error("no account to run 389-DS as");
  group* gr = getgrgid(pw->pw_gid);
  if (gr == nullptr)
    throw std::runtime_error("no group for the account " + std::string(pw->pw_name));
  return {pw->pw_name, gr->gr_name, pw->pw_uid, pw->pw_gid};
}

// The folder that holds dirsrv/plugins, where the package's defaults.inf names another: Debian 12
// has shipped one that names /usr/lib64, which Debian does not have.
std::string LibraryDir(const std::string& named) {
  auto holds = [](const fs::path& dir) {
    std::error_code ec;
    return fs::exists(dir / "dirsrv/plugins/libback-ldbm.so", ec);
  };
  if (!named.empty() && holds(named)) return named;
  std::vector<fs::path> candidates{"/usr/lib64", "/usr/lib"};
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib", ec)) {
    if (entry.is_directory(ec)) candidates.push_back(entry.path());
  }
  for (const fs::path& dir : candidates) {
    if (holds(dir)) return dir.string();
  }
  throw std::runtime_error("389-DS's plugins (dirsrv/plugins/libback-ldbm.so) were not found");
}

// The system's defaults.inf with the given keys of its [slapd] section replaced (and added where
// missing): lib389 reads it from $PREFIX/share/dirsrv/inf when PREFIX is set.
std::string PrivateDefaults(const std::string& system, std::map<std::string, std::string> keys) {
  std::istringstream in(system);
  std::string line, out, section;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') {
      section = line;
      out += line + "\n";
      continue;
    }
    size_t eq = line.find('=');
    if (section == "[slapd]" && eq != std::string::npos && line[0] != ';' && line[0] != '#') {
      std::string key = line.substr(0, line.find_last_not_of(' ', eq - 1) + 1);
      auto it = keys.find(key);
      if (it != keys.end()) {
        out += key + " = " + it->second + "\n";
        keys.erase(it);
        continue;
      }
    }
    out += line + "\n";
  }
  for (const auto& [key, value] : keys) out += key + " = " + value + "\n";
  return out;
}

// dscreate's template of the server configuration, set to listen on loopback only (during its
// own first start too) and to keep its database small and quick: no durable transactions,
// fixed caches instead of a share of the machine's memory.
std::string PrivateTemplate(const std::string& system) {
  std::istringstream in(system);
  std::string line, out;
  bool listen = false, database = false;
  while (std::getline(in, line)) {
    out += line + "\n";
    if (line.rfind("nsslapd-port:", 0) == 0) {
      out += "nsslapd-listenhost: 127.0.0.1\n";
      listen = true;
    } else if (line.rfind("nsslapd-directory:", 0) == 0) {
      out +=
          "nsslapd-db-durable-transaction: off\nnsslapd-cache-autosize: 0\n"
          "nsslapd-dbcachesize: 33554432\n";
      database = true;
    }
  }
  if (!listen || !database)
    throw std::runtime_error("template-dse.ldif has no nsslapd-port or nsslapd-directory line");
  return out;
}

// An attribute value as written in a DN.
std::string EscapeDnValue(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    bool edgeSpace = c == ' ' && (i == 0 || i + 1 == value.size());
    if (std::string(",+\"\\<>;=").find(c) != std::string::npos || edgeSpace || (i == 0 && c == '#'))
      out += '\\';
    out += c;
  }
  return out;
}

class Instance {
 public:
  Instance() {
    auto started = Clock::now();
    if (access(kDscreate, X_OK) != 0 || access(kNsSlapd, X_OK) != 0) {
      throw std::runtime_error(
          "389 Directory Server is not installed (no dscreate or ns-slapd); scripts/install-deps "
          "installs the Debian package 389-ds-base");
    }
    RemoveStalePrefixes();
    std::string pattern = (fs::temp_directory_path() / kPrefixStem).string() + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    prefix_ = pattern;
    try {
      Create();
      Start();
    } catch (...) {
      Stop();
      throw;
    }
    startSeconds_ = std::chrono::duration<double>(Clock::now() - started).count();
  }
  ~Instance() { Stop(); }

  int Port() const { return port_; }
  std::string PasswordFile() const { return prefix_ + "/password"; }
  std::string DatabaseDir() const { return prefix_ + "/db/slapd-" + name_; }
  double StartSeconds() const { return startSeconds_; }

  // Runs an LDAP tool as the administrator (see RunLdapTool).
  std::string Tool(const std::string& tool, const std::string& arguments, const std::string& ldif,
                   const std::string& what) const {
    return RunLdapTool(tool, "ldap://127.0.0.1:" + std::to_string(port_), "cn=Directory Manager",
                       PasswordFile(), arguments, ldif, what);
  }

  // Loads a large tree into an empty backend with an import task, many times quicker than
  // adding its entries one by one. The server reads the file under its own account.
  void Import(const std::string& backend, const std::string& ldif, const std::string& what) const {
    std::string file = prefix_ + "/import/" + backend + ".ldif";
    WriteFile(file, ldif, 0644);
    struct Cleanup {
      std::string file;
      ~Cleanup() { unlink(file.c_str()); }
    } cleanup{file};
    std::string task = "cn=" + backend + ",cn=import,cn=tasks,cn=config";
    Tool("ldapmodify", "-a",
         "dn: " + task + "\nobjectClass: extensibleObject\ncn: " + backend +
             "\nnsFilename: " + file + "\nnsInstance: " + backend + "\n",
         what);
    auto deadline = Clock::now() + std::chrono::minutes(5);
    while (Clock::now() < deadline) {
      std::string state = Tool(
          "ldapsearch",
          "-LLL -o ldif-wrap=no -s base -b '" + task + "' nsTaskExitCode nsTaskStatus", "", what);
      size_t code = state.find("nsTaskExitCode: ");
      if (code != std::string::npos) {
        if (std::atoi(state.c_str() + code + 16) != 0)
          throw std::runtime_error(what + " failed:\n" + state);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error(what + " did not finish within 5 minutes");
  }

 private:
  static void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) throw std::runtime_error("cannot write " + path);
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
    if (done != text.size()) throw std::runtime_error("cannot write " + path);
  }

  void MakeDir(const std::string& path, mode_t mode) const {
    if (mkdir(path.c_str(), mode) != 0 || chmod(path.c_str(), mode) != 0)
      throw std::runtime_error("cannot make " + path);
  }

  // The instance's files, all below the prefix; dscreate starts the server once to configure
  // it and stops it again.
  void Create() {
    const std::string& p = prefix_;
    WriteFile(p + "/owner", std::to_string(getpid()) + " " + std::to_string(StartTicks(getpid())),
              0644);
    chmod(p.c_str(), 0755);  // the server's account walks through it
    account_ = ServerAccount();
    name_ = kInstanceStem + std::to_string(getpid());
    for (const char* dir :
         {"/work", "/import", "/etc", "/etc/dirsrv", "/log", "/db", "/lock", "/bak", "/ldif",
          "/share", "/share/dirsrv", "/share/dirsrv/inf", "/share/dirsrv/data"}) {
      MakeDir(p + dir, std::string(dir) == "/work" ? 0700 : 0755);
    }
    WriteFile(PasswordFile(), Slapd::kPassword, 0600);

    // lib389 finds its paths in $PREFIX/share/dirsrv/inf/defaults.inf: every folder of the
    // instance goes below the prefix, and the server runs without systemd.
    std::string defaults = ReadFileText(kSystemDefaults);
    if (defaults.empty()) throw std::runtime_error(std::string("cannot read ") + kSystemDefaults);
    std::string named;
    if (size_t at = defaults.find("\nlib_dir = "); at != std::string::npos) {
      size_t start = at + 11;
      named = defaults.substr(start, defaults.find('\n', start) - start);
    }
    std::string lib = LibraryDir(named);
    std::string inst = "slapd-{instance_name}";
    std::string config = p + "/etc/dirsrv/" + inst;
    std::string log = p + "/log/" + inst;
    WriteFile(p + "/share/dirsrv/inf/defaults.inf",
              PrivateDefaults(defaults, {{"with_systemd", "0"},
                                         {"lib_dir", lib},
                                         {"inst_dir", lib + "/dirsrv/" + inst},
                                         {"plugin_dir", lib + "/dirsrv/plugins"},
                                         {"data_dir", p + "/share"},
                                         {"sysconf_dir", p + "/etc"},
                                         {"initconfig_dir", p + "/etc/default"},
                                         {"config_dir", config},
                                         {"schema_dir", config + "/schema"},
                                         {"cert_dir", config},
                                         {"local_state_dir", p + "/var"},
                                         {"run_dir", p + "/run"},
                                         {"ldapi", p + "/run/" + inst + ".socket"},
                                         {"pid_file", p + "/run/" + inst + ".pid"},
                                         {"lock_dir", p + "/lock/" + inst},
                                         {"log_dir", log},
                                         {"access_log", log + "/access"},
                                         {"audit_log", log + "/audit"},
                                         {"error_log", log + "/errors"},
                                         {"security_log", log + "/security"},
                                         {"db_dir", p + "/db/" + inst},
                                         {"db_home_dir", p + "/db/" + inst},
                                         {"backup_dir", p + "/bak/" + inst},
                                         {"ldif_dir", p + "/ldif/" + inst},
                                         {"tmpfiles_d", p + "/etc/tmpfiles.d"},
                                         {"user", account_.user},
                                         {"group", account_.group}}),
              0644);
    // The rest of the shared data as the package ships it, and the copies dscreate takes from
    // the system configuration folder.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(kSystemData, ec)) {
      if (entry.path().filename() != "template-dse.ldif")
        fs::create_symlink(entry.path(),
                           p + "/share/dirsrv/data/" + entry.path().filename().string(), ec);
    }
    std::string dse = ReadFileText(std::string(kSystemData) + "/template-dse.ldif");
    WriteFile(p + "/share/dirsrv/data/template-dse.ldif", PrivateTemplate(dse), 0644);
    for (const char* part : {"/schema", "/config"}) {
      fs::copy(kSystemConfig + std::string(part), p + "/etc/dirsrv" + part,
               fs::copy_options::recursive, ec);
      if (ec) {
        throw std::runtime_error("cannot copy " + (kSystemConfig + std::string(part)) + ": " +
                                 ec.message() + " (run the tests as root)");
      }
    }

    port_ = FreeLoopbackPort();
    std::string inf = p + "/work/instance.inf";
    WriteFile(inf,
              "[general]\nconfig_version = 2\nfull_machine_name = localhost\n"
              "strict_host_checking = False\nselinux = False\nsystemd = False\nstart = False\n"
              "[slapd]\ninstance_name = " +
                  name_ + "\nport = " + std::to_string(port_) +
                  "\nsecure_port = " + std::to_string(FreeLoopbackPort()) +
                  "\nself_sign_cert = False\nroot_password = " + Slapd::kPassword + "\n",
              0600);
    // DEBUGGING keeps a failed instance's logs for the message below.
    std::string command =
        "cd " + p + " && PREFIX=" + p + " DEBUGGING=1 " + kDscreate + " from-file " + inf;
    try {
      Run(command, p + "/work/dscreate.log", "dscreate");
    } catch (const std::runtime_error& e) {
      unlink(inf.c_str());
      throw std::runtime_error(std::string(e.what()) + "\nerrors log:\n" +
                               Tail(p + "/log/slapd-" + name_ + "/errors"));
    }
    unlink(inf.c_str());
  }

  // The server as a child of this process, in the foreground, under its own account. It is
  // told to stop when the thread that started it ends, so that a crashed test leaves no
  // server behind.
  void Start() {
    std::string config = prefix_ + "/etc/dirsrv/slapd-" + name_;
    std::string pidFile = prefix_ + "/run/slapd-" + name_ + ".pid";
    std::string log = prefix_ + "/log/ns-slapd.out";
    pid_t parent = getpid();
    bool root = geteuid() == 0;
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      close_range(3, ~0U, 0);
      if (root &&
          (setgroups(0, nullptr) != 0 || setgid(account_.gid) != 0 || setuid(account_.uid) != 0)) {
        _exit(126);
      }
      // After the change of user, which clears it.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(0);
      execl(kNsSlapd, kNsSlapd, "-D", config.c_str(), "-i", pidFile.c_str(), "-d", "0", nullptr);
      _exit(127);
    }
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!LoopbackAccepts(port_)) {
      int status = 0;
      bool ended = waitpid(pid_, &status, WNOHANG) == pid_;
      if (ended || Clock::now() > deadline) {
        if (!ended) {
          kill(pid_, SIGKILL);
          waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        throw std::runtime_error("ns-slapd did not start:\n" + Tail(log) + "\nerrors log:\n" +
                                 Tail(prefix_ + "/log/slapd-" + name_ + "/errors"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Its data goes with the prefix: nothing to shut down cleanly, and a clean stop takes seconds.
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    // And a server dscreate started and did not stop.
    StopStrayServer(prefix_);
    std::error_code ec;
    fs::remove_all(prefix_, ec);
  }

  std::string prefix_;
  std::string name_;
  Account account_;
  int port_ = 0;
  pid_t pid_ = -1;
  double startSeconds_ = 0;
};

Instance* shared = nullptr;
std::string sharedError;

void StopShared() {
  delete shared;
  shared = nullptr;
}

Instance& Shared() {
  if (shared == nullptr) {
    if (!sharedError.empty()) throw std::runtime_error(sharedError);
    try {
      shared = new Instance();
    } catch (const std::exception& e) {
      sharedError = std::string("389 Directory Server could not be started: ") + e.what();
      throw std::runtime_error(sharedError);
    }
    std::atexit(StopShared);
  }
  return *shared;
}

}  // namespace

Dirsrv::Dirsrv(DirsrvOptions options) : options_(std::move(options)) {
  static int trees = 0;
  Instance& server = Shared();
  if (options_.contentSync) {
    server.Tool("ldapmodify", "",
                "dn: cn=config\nchangetype: modify\nreplace: nsslapd-dynamic-plugins\n"
                "nsslapd-dynamic-plugins: on\n\n"
                "dn: cn=Retro Changelog Plugin,cn=plugins,cn=config\nchangetype: modify\n"
                "replace: nsslapd-pluginEnabled\nnsslapd-pluginEnabled: on\n-\n"
                "replace: nsslapd-attribute\nnsslapd-attribute: nsuniqueid:targetUniqueId\n\n"
                "dn: cn=Content Synchronization,cn=plugins,cn=config\nchangetype: modify\n"
                "replace: nsslapd-pluginEnabled\nnsslapd-pluginEnabled: on\n\n",
                "turning on content synchronisation");
  }
  std::string name = "qmtree" + std::to_string(++trees);
  const std::string& suffix = options_.suffix;
  server.Tool("ldapmodify", "",
              "dn: cn=" + name + "," + kLdbm +
                  "\nchangetype: add\nobjectClass: top\nobjectClass: extensibleObject\n"
                  "objectClass: nsBackendInstance\ncn: " +
                  name + "\nnsslapd-suffix: " + suffix +
                  "\nnsslapd-cachememsize: 67108864\n\n"
                  "dn: cn=" +
                  EscapeDnValue(suffix) +
                  ",cn=mapping tree,cn=config\nchangetype: add\nobjectClass: top\n"
                  "objectClass: extensibleObject\nobjectClass: nsMappingTree\ncn: " +
                  suffix + "\nnsslapd-state: backend\nnsslapd-backend: " + name + "\n",
              "creating the backend for " + suffix);
  backend_ = name;
  try {
    size_t entries = 0;
    for (size_t at = options_.ldif.find("dn:"); at != std::string::npos;
         at = options_.ldif.find("\ndn:", at + 1)) {
      ++entries;
    }
    if (entries > kImportFrom)
      server.Import(name, options_.ldif, "importing " + suffix);
    else
      server.Tool("ldapmodify", "-a", options_.ldif, "loading " + suffix);
    std::string access =
        "dn: " + suffix +
        "\nchangetype: modify\nadd: aci\naci: (targetattr != \"userPassword\")(version 3.0; acl "
        "\"Quillmere test readers\"; allow (read, search, compare) userdn = \"ldap:///anyone\";)\n";
    if (options_.reader) {
      access += "\ndn: " + ReaderDn() +
                "\nchangetype: add\nobjectClass: top\nobjectClass: person\ncn: reader\n"
                "sn: reader\nuserPassword: " +
                kPassword + "\n";
    }
    server.Tool("ldapmodify", "", access, "granting read access to " + suffix);
    if (options_.sizeLimit != 0 || options_.lookthroughLimit != 0)
      SetLimits(options_.sizeLimit, options_.lookthroughLimit);
  } catch (...) {
    Remove();
    throw;
  }
}

Dirsrv::~Dirsrv() {
  Remove();
}

void Dirsrv::Remove() noexcept {
  // Nothing to remove once the instance has stopped at the process's exit.
  if (backend_.empty() || shared == nullptr) return;
  Instance& server = *shared;
  try {
    if (limitsChanged_) SetLimits(0, 0);
    server.Tool("ldapdelete", "",
                "cn=" + EscapeDnValue(options_.suffix) + ",cn=mapping tree,cn=config\n",
                "removing the mapping of " + options_.suffix);
    server.Tool("ldapdelete", "-r", "cn=" + backend_ + "," + kLdbm + "\n",
                "removing the backend of " + options_.suffix);
  } catch (const std::exception& e) {
    fprintf(stderr, "%s\n", e.what());
  }
  std::error_code ec;
  fs::remove_all(server.DatabaseDir() + "/" + backend_, ec);
  backend_.clear();
}

std::string Dirsrv::Url() const {
  return "ldap://127.0.0.1:" + std::to_string(Shared().Port());
}

std::string Dirsrv::PasswordFile() const {
  return Shared().PasswordFile();
}

void Dirsrv::SetLimits(int sizeLimit, int lookthroughLimit) {
  auto value = [](int limit, int fallback) {
    return std::to_string(limit == 0 ? fallback : limit);
  };
  limitsChanged_ = sizeLimit != 0 || lookthroughLimit != 0;
  Shared().Tool("ldapmodify", "",
                "dn: cn=config\nchangetype: modify\nreplace: nsslapd-sizelimit\n"
                "nsslapd-sizelimit: " +
                    value(sizeLimit, kDefaultSizeLimit) + "\n\ndn: cn=config," + kLdbm +
                    "\nchangetype: modify\nreplace: nsslapd-lookthroughlimit\n"
                    "nsslapd-lookthroughlimit: " +
                    value(lookthroughLimit, kDefaultLookthroughLimit) + "\n",
                "setting the limits");
}

void Dirsrv::Modify(const std::string& ldif) const {
  Shared().Tool("ldapmodify", "-a", ldif, "changing " + options_.suffix);
}

double Dirsrv::StartSeconds() {
  return shared == nullptr ? 0 : shared->StartSeconds();
}

}  // namespace qm::test
