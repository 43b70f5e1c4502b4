// The Samba domain controller of the tests: a cache of provisioned and loaded databases, the
// domain's test data, and the running DC.
// One file although past 500 lines: the cache's key is made from the test data and the steps that
// build a database, so the three change together and are read together.
#include "SambaDc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

#include "Slapd.h"

#ifndef QM_SAMBA_DC_CACHE
#error "QM_SAMBA_DC_CACHE must name the folder that keeps provisioned databases"
#endif

namespace qm::test {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr const char* kSamba = "/usr/sbin/samba";
constexpr const char* kSambaTool = "/usr/bin/samba-tool";
// Samba's Python modules are installed for the system's interpreter only.
constexpr const char* kPython = "/usr/bin/python3";
constexpr int kMaxRuntimeSeconds = 1800;
// Bumped when a change makes the cached databases unfit.
constexpr const char* kCacheFormat = "samba-dc 1";
// LDAP's, and the KDC's and its password service's.
constexpr int kLdapPorts[] = {389, 636, 3268, 3269, 88, 464};

// Adds (or, with "changetype: modify", modifies) the entries of an LDIF file in a stopped DC's
// database in one transaction: Samba's tools would commit, and rewrite the indexes, entry by entry.
constexpr const char* kLoader = R"(import sys, ldb
from samba.samdb import SamDB
from samba.auth import system_session
from samba.param import LoadParm
conf, url, path = sys.argv[1:4]
lp = LoadParm()
lp.load(conf)
db = SamDB(url=url, session_info=system_session(), lp=lp)
db.transaction_start()
try:
    with open(path) as f:
        for kind, msg in db.parse_ldif(f.read()):
            if kind == ldb.CHANGETYPE_MODIFY:
                db.modify(msg)
            else:
                db.add(msg)
except BaseException:
    db.transaction_cancel()
    raise
db.transaction_commit()
)";

uint64_t Fnv1a(std::string_view text, uint64_t hash = 14695981039346656037ull) {
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

std::string Hex(uint64_t value) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(value));
  return buf;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Tail(const std::string& path) {
  std::string text = ReadFile(path);
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

void WritePrivate(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + path);
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!ok) throw std::runtime_error("cannot write " + path);
}

// Runs a command whose output goes to `log`; on failure throws with the log's end.
void RunLogged(const std::string& what, const std::string& command, const std::string& log) {
  if (std::system((command + " > " + ShellQuote(log) + " 2>&1").c_str()) != 0) {
    throw std::runtime_error(what + " failed:\n" + Tail(log));
  }
}

std::string Output(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
  return out;
}

std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

std::string Unbase64(std::string_view text) {
  std::string out;
  uint32_t n = 0;
  int bits = 0;
  for (char c : text) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+'             ? 62
            : c == '/'             ? 63
                                   : -1;
    if (v < 0) continue;
    n = (n << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((n >> bits) & 0xFF);
    }
  }
  return out;
}

// A password as AD takes it in unicodePwd: in quotes, UTF-16LE (the test password is ASCII).
std::string UnicodePwd(const std::string& password) {
  std::string utf16;
  for (char c : "\"" + password + "\"") {
    utf16 += c;
    utf16 += '\0';
  }
  return Base64(utf16);
}

std::string SmbConf(const std::string& dir, const std::string& address) {
  return "[global]\n"
         "netbios name = DC1\n"
         "realm = QUILLMERE.TEST\n"
         "workgroup = QUILLMERE\n"
         "server role = active directory domain controller\n"
         "private dir = " +
         dir +
         "/private\n"
         "lock directory = " +
         dir +
         "\n"
         "state directory = " +
         dir +
         "/state\n"
         "cache directory = " +
         dir +
         "/cache\n"
         "binddns dir = " +
         dir +
         "/bind-dns\n"
         "pid directory = " +
         dir +
         "\n"
         "ncalrpc dir = " +
         dir +
         "/ncalrpc\n"
         "winbindd socket directory = " +
         dir +
         "/winbindd\n"
         "ntp signd socket directory = " +
         dir +
         "/ntp_signd\n"
         "log file = " +
         dir +
         "/samba.log\n"
         "interfaces = " +
         address +
         "/8\n"
         "bind interfaces only = yes\n"
         // LDAP and the KDC alone: no DNS, NetBIOS, RPC, replication, file service or winbindd.
         "server services = ldap kdc\n"
         // A Kerberos login inside TLS without a SASL layer of its own, as Active Directory and
         // Samba from 4.20 on take it; simple binds still need TLS.
         "ldap server require strong auth = allow_sasl_over_tls\n"
         "tls enabled = yes\n"
         "tls keyfile = " +
         dir +
         "/tls/server.key\n"
         "tls certfile = " +
         dir +
         "/tls/server.pem\n"
         "tls cafile = " +
         dir +
         "/tls/ca.pem\n"
         "ldb:nosync = true\n"
         "idmap_ldb:use rfc2307 = yes\n"
         "[sysvol]\npath = " +
         dir +
         "/state/sysvol\nread only = no\n"
         "[netlogon]\npath = " +
         dir + "/state/sysvol/quillmere.test/scripts\nread only = no\n";
}

std::string Entry(const std::string& dn, const std::string& attributes) {
  return "dn: " + dn + "," + SambaDc::kDomainDn + "\n" + attributes + "\n";
}
std::string Unit(const std::string& dn) {
  return Entry(dn, "objectClass: organizationalUnit\n");
}
std::string User(const std::string& cn, const std::string& parent, const std::string& account) {
  return Entry("CN=" + cn + "," + parent, "objectClass: user\nsAMAccountName: " + account + "\n");
}
std::string Contact(const std::string& cn, const std::string& parent) {
  return Entry("CN=" + cn + "," + parent, "objectClass: contact\n");
}
std::string Computer(const std::string& cn) {
  return Entry("CN=" + cn + ",OU=Workstations",
               "objectClass: computer\nsAMAccountName: " + cn + "$\nuserAccountControl: 4096\n");
}

std::string BaseData() {
  std::string pw = UnicodePwd(Slapd::kPassword);
  std::string l = std::string("dn: ") + SambaDc::kAdminDn +
                  "\nchangetype: modify\nreplace: unicodePwd\nunicodePwd:: " + pw + "\n-\n\n";
  l += Entry("CN=Quill Reader,CN=Users",
             "objectClass: user\nsAMAccountName: qreader\nuserPrincipalName: " +
                 std::string(SambaDc::kReaderUpn) + "\nunicodePwd:: " + pw +
                 "\nuserAccountControl: 512\n");
  l += Unit("OU=People");
  for (int i = 0; i < SambaDc::kPeople; ++i) {
    char n[8];
    std::snprintf(n, sizeof n, "%04d", i);
    l += User("Person " + std::string(n), "OU=People", "person" + std::string(n));
  }
  l += Unit("OU=Sales") + Unit("OU=North,OU=Sales") + Unit("OU=South,OU=Sales");
  for (const char* cn : {"Nora", "Ned", "Nils"}) l += User(cn, "OU=North,OU=Sales", cn);
  l += User("Sam", "OU=South,OU=Sales", "Sam") + Contact("Supplier", "OU=South,OU=Sales");
  l += Unit("OU=Five") + Contact("F1", "OU=Five") + Contact("F2", "OU=Five");
  l += Unit("OU=Inner,OU=Five") + Contact("I1", "OU=Inner,OU=Five") +
       Contact("I2", "OU=Inner,OU=Five");
  l += Unit("OU=Empty") + Unit("OU=Workstations");
  l += Computer("WS01") + Computer("WS02") + Computer("WS03");
  l += Entry(
      "CN=2024-05-01T10:00:00-00:00{6A1C4F3E-2B7D-4E8A-9C0F-1D2E3F4A5B6C},CN=WS01,"
      "OU=Workstations",
      "objectClass: msFVE-RecoveryInformation\n"
      "msFVE-RecoveryGuid:: PkMcan0rik6cDx0uP0pbbA==\n"
      "msFVE-RecoveryPassword: 111111-222222-333333-444444-555555-666666-777777-888888\n");
  l += Entry("CN=Agent,CN=WS02,OU=Workstations", "objectClass: serviceConnectionPoint\n");
  return l;
}

// Copies a folder's folders and files, as they are; sockets left by a Samba tool are not copied.
void CopyTree(const std::string& from, const std::string& to) {
  fs::create_directories(to);
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(from)) {
    fs::path target = fs::path(to) / fs::relative(e.path(), from);
    if (e.is_directory()) {
      fs::create_directory(target);
      fs::permissions(target, e.status().permissions());
    } else if (e.is_regular_file()) {
      fs::copy_file(e.path(), target, fs::copy_options::overwrite_existing);
    }
  }
}

// Loads an LDIF into the stopped DC whose files are in `dir`.
void LoadOffline(const std::string& dir, const std::string& ldif) {
  fs::create_directories(dir + "/etc");
  std::string conf = dir + "/etc/smb.conf";
  WritePrivate(conf, SmbConf(dir, "127.0.0.1"));
  WritePrivate(dir + "/load.py", kLoader);
  // The LDIF may hold passwords: readable by its owner alone, and gone as soon as it is loaded.
  std::string file = dir + "/load.ldif";
  // Samba's LDIF reader takes no blank lines after the last entry.
  WritePrivate(file, ldif.substr(0, ldif.find_last_not_of('\n') + 1) + "\n");
  try {
    RunLogged("loading the test data",
              std::string(kPython) + " " + ShellQuote(dir + "/load.py") + " " + ShellQuote(conf) +
                  " " + ShellQuote(dir + "/private/sam.ldb") + " " + ShellQuote(file),
              dir + "/load.log");
  } catch (...) {
    fs::remove(file);
    throw;
  }
  fs::remove(file);
  fs::remove(dir + "/load.py");
  fs::remove(dir + "/load.log");
}

void Provision(const std::string& dir) {
  std::string log = dir + "/provision.log";
  // The generated Administrator password is replaced by the base data; the DNS zones are made
  // (the DC serves no DNS) because a domain's DNS partitions and zones belong to the test data.
  RunLogged("provisioning the domain",
            std::string(kSambaTool) +
                " domain provision --server-role=dc --realm=QUILLMERE.TEST --domain=QUILLMERE"
                " --host-name=dc1 --host-ip=127.0.0.1 --dns-backend=SAMBA_INTERNAL --use-rfc2307"
                " --option='interfaces = 127.0.0.1' --option='bind interfaces only = yes'"
                " --targetdir=" +
                ShellQuote(dir),
            log);
  fs::remove(log);
}

struct Layer {
  const char* name;
  std::string recipe;  // what makes it differ from another layer on the same base
  std::function<void(const std::string& dir)> make;
};

// The folder of the database that `layers` make one after the other, each kept in the cache under
// the hash of its recipe and those below it. The caller holds the cache's lock. Layers unused for
// three days go.
std::string CachedDatabase(const std::string& cache, const std::vector<Layer>& layers) {
  std::string key = kCacheFormat, parent;
  std::set<std::string> chain;
  for (const Layer& layer : layers) {
    key = Hex(Fnv1a(key + "\n" + layer.recipe));
    std::string dir = cache + "/" + key;
    if (!fs::exists(dir + "/ready")) {
      std::string tmp = dir + ".tmp";
      fs::remove_all(tmp);
      fs::remove_all(dir);
      if (parent.empty()) {
        fs::create_directories(tmp);
      } else {
        CopyTree(parent, tmp);
      }
      auto start = Clock::now();
      layer.make(tmp);
      std::fprintf(stderr, "Samba DC: %s took %.1f s\n", layer.name, Since(start));
      std::ofstream(tmp + "/ready") << layer.name << "\n";
      fs::rename(tmp, dir);
    }
    fs::last_write_time(dir + "/ready", fs::file_time_type::clock::now());
    chain.insert(key);
    parent = dir;
  }
  auto stale = fs::file_time_type::clock::now() - std::chrono::hours(72);
  for (const fs::directory_entry& e : fs::directory_iterator(cache)) {
    if (!e.is_directory() || chain.count(e.path().filename().string()) != 0) continue;
    std::error_code ec;
    fs::path ready = e.path() / "ready";
    if (!fs::exists(ready) || fs::last_write_time(ready) < stale) fs::remove_all(e.path(), ec);
  }
  return parent;
}

// Holds an exclusive lock on a file while it lives.
class FileLock {
 public:
  explicit FileLock(const std::string& path)
      : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0 || flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + path);
  }
  ~FileLock() { close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

// A loopback address on which none of Samba's LDAP ports is taken.
std::string FreeLoopbackAddress() {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> part(1, 254);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string address = "127." + std::to_string(part(rng)) + "." + std::to_string(part(rng)) +
                          "." + std::to_string(part(rng));
    bool free = true;
    for (int port : kLdapPorts) free = free && CanBind(address, port);
    if (free) return address;
  }
  throw std::runtime_error(
      "no loopback address with LDAP's ports free: Samba listens on the fixed ports 389 and 636, "
      "which only root may open");
}

constexpr const char* kOwnerFile = "samba-dc.owner";

// Removes the folders of DCs whose test process died without cleaning up.
void RemoveOrphans() {
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(fs::temp_directory_path(), ec)) {
    std::string owner = ReadFile((e.path() / kOwnerFile).string());
    if (owner.empty()) continue;
    pid_t pid = static_cast<pid_t>(std::strtol(owner.c_str(), nullptr, 10));
    if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) fs::remove_all(e.path(), ec);
  }
}

}  // namespace

SambaDc& SambaDc::Shared(const std::vector<std::string>& ldifs) {
  static std::unique_ptr<SambaDc> dc;
  static std::string failure;
  if (dc == nullptr && failure.empty()) {
    try {
      dc.reset(new SambaDc(ldifs));
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (dc == nullptr) throw std::runtime_error("the Samba domain controller cannot run: " + failure);
  for (const std::string& ldif : ldifs) dc->Ensure(ldif);
  return *dc;
}

SambaDc::SambaDc(const std::vector<std::string>& ldifs) {
  for (const char* tool : {kSamba, kSambaTool, kPython}) {
    if (access(tool, X_OK) != 0) {
      throw std::runtime_error(std::string(tool) + " is missing; scripts/install-deps installs it");
    }
  }
  RemoveOrphans();
  std::ofstream(dir_.Path() + "/" + kOwnerFile) << getpid() << "\n";
  auto start = Clock::now();
  std::string base = BaseData(), extra;
  for (const std::string& ldif : ldifs) extra += ldif + "\n";
  std::vector<Layer> layers = {
      {"provisioning", Output(std::string(kSamba) + " -V 2>&1"), Provision},
      {"loading the domain's data", base,
       [&base](const std::string& dir) { LoadOffline(dir, base); }}};
  if (!extra.empty()) {
    layers.push_back({"loading the given trees", extra,
                      [&extra](const std::string& dir) { LoadOffline(dir, extra); }});
  }
  std::string cache = QM_SAMBA_DC_CACHE;
  fs::create_directories(cache);
  fs::permissions(cache, fs::perms::owner_all);
  {
    FileLock lock(cache + "/lock");
    CopyTree(CachedDatabase(cache, layers), dir_.Path());
  }
  fs::remove(dir_.Path() + "/ready");
  double prepared = Since(start);
  for (const std::string& ldif : ldifs) loaded_.insert(Hex(Fnv1a(ldif)));

  address_ = FreeLoopbackAddress();
  fs::create_directories(dir_.Path() + "/tls");
  MakeCertificates(dir_.Path() + "/tls", address_,
                   "IP:" + address_ + ",DNS:dc1." + std::string(kRealm));
  WritePrivate(dir_.Path() + "/etc/smb.conf", SmbConf(dir_.Path(), address_));
  WritePrivate(PasswordFile(), Slapd::kPassword);
  auto started = Clock::now();
  Start();
  std::fprintf(stderr, "Samba DC on %s: database ready in %.1f s, started in %.1f s\n",
               address_.c_str(), prepared, Since(started));
}

void SambaDc::Start() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::string conf = dir_.Path() + "/etc/smb.conf";
  std::string log = dir_.Path() + "/samba.out";
  std::string runtime = "--maximum-runtime=" + std::to_string(kMaxRuntimeSeconds);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[0], 0);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    // -i: in the foreground, logging to standard output, ending when standard input closes.
    execl(kSamba, "samba", "-i", "-M", "single", runtime.c_str(), "-s", conf.c_str(), nullptr);
    _exit(127);
  }
  close(fds[0]);
  stdin_ = fds[1];
  // Under load a start takes several seconds: the DC opens its ports, then its database.
  auto deadline = Clock::now() + std::chrono::seconds(120);
  std::string probe = Tool("ldapsearch") + " -b '' -s base namingContexts > /dev/null 2>&1";
  while (!Accepts(address_, 636) || !Accepts(address_, 389) || std::system(probe.c_str()) != 0) {
    int status = 0;
    bool died = waitpid(pid_, &status, WNOHANG) == pid_;
    if (died || Clock::now() > deadline) {
      if (died) pid_ = -1;
      Stop();
      throw std::runtime_error(std::string(died ? "samba ended" : "samba did not answer") +
                               " at its start:\n" + Tail(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

void SambaDc::Stop() {
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
  if (pid_ <= 0) return;
  // A closed standard input ends Samba cleanly; a signal if it does not.
  for (int sig : {0, SIGTERM, SIGKILL}) {
    if (sig != 0) kill(pid_, sig);
    for (int i = 0; i < 250; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

SambaDc::~SambaDc() {
  Stop();
}

std::string SambaDc::Tool(const std::string& tool) const {
  return "LDAPTLS_CACERT=" + ShellQuote(CaFile()) + " " + tool + " -x -o nettimeout=30 -H " +
         SecureUrl() + " -D " + ShellQuote(kAdminDn) + " -y " + ShellQuote(PasswordFile());
}

void SambaDc::Ensure(const std::string& ldif) {
  std::string hash = Hex(Fnv1a(ldif));
  if (loaded_.count(hash) != 0) return;
  std::string file = dir_.Path() + "/ensure.ldif";
  WritePrivate(file, ldif);
  RunLogged("adding test data over LDAP", Tool("ldapadd") + " -f " + ShellQuote(file),
            dir_.Path() + "/ldapadd.log");
  loaded_.insert(hash);
}

void SambaDc::Modify(const std::string& ldif) const {
  std::string file = dir_.Path() + "/modify.ldif";
  WritePrivate(file, ldif);
  RunLogged("changing test data over LDAP", Tool("ldapmodify") + " -a -f " + ShellQuote(file),
            dir_.Path() + "/ldapmodify.log");
}

std::string SambaDc::KerberosConfig() {
  if (!namedByAddress_) {
    std::string file = dir_.Path() + "/spn.ldif";
    WritePrivate(file, "dn: CN=DC1,OU=Domain Controllers," + std::string(kDomainDn) +
                           "\nchangetype: modify\nadd: servicePrincipalName\n"
                           "servicePrincipalName: ldap/" +
                           address_ + "\n");
    RunLogged("naming the LDAP service after the DC's address",
              Tool("ldapmodify") + " -f " + ShellQuote(file), dir_.Path() + "/ldapmodify.log");
    namedByAddress_ = true;
  }
  // No DNS anywhere: the KDC is named, the host in a URL is taken as it is written.
  return "[libdefaults]\n"
         "default_realm = QUILLMERE.TEST\n"
         "dns_lookup_kdc = false\n"
         "dns_lookup_realm = false\n"
         "dns_canonicalize_hostname = false\n"
         "rdns = false\n"
         "[realms]\n"
         "QUILLMERE.TEST = {\n"
         "  kdc = " +
         address_ +
         "\n"
         "}\n"
         "[domain_realm]\n" +
         address_ +
         " = QUILLMERE.TEST\n"
         ".quillmere.test = QUILLMERE.TEST\n";
}

void SambaDc::Kinit(const std::string& krb5Config, const std::string& cache,
                    const std::string& lifetime) const {
  RunLogged("kinit as the reader",
            "KRB5_CONFIG=" + ShellQuote(krb5Config) + " KRB5CCNAME=" + ShellQuote(cache) +
                " kinit " + (lifetime.empty() ? std::string() : "-l " + lifetime + " ") +
                kReaderPrincipal + " < " + ShellQuote(PasswordFile()),
            dir_.Path() + "/kinit.log");
}

std::vector<std::string> SambaDc::SearchDns(const std::string& base, const std::string& scope,
                                            const std::string& filter) const {
  std::string out = dir_.Path() + "/search.ldif";
  RunLogged("ldapsearch of " + base,
            "(" + Tool("ldapsearch") + " -LLL -o ldif-wrap=no -E pr=1000/noprompt -b " +
                ShellQuote(base) + " -s " + scope + " " + ShellQuote(filter) + " 1.1 > " +
                ShellQuote(out) +
                ")",
            dir_.Path() + "/search.log");
  std::vector<std::string> dns;
  std::ifstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("dn:: ", 0) == 0) {
      dns.push_back(Unbase64(line.substr(5)));
    } else if (line.rfind("dn: ", 0) == 0) {
      dns.push_back(line.substr(4));
    }
  }
  return dns;
}

}  // namespace qm::test
