// The backends the client contract runs over: the memory backend, and the LDAP backend on slapd,
// on 389 Directory Server and on a Samba Active Directory domain controller.
#include <map>
#include <utility>

#include "ClientContract.h"
#include "Dirsrv.h"
#include "SambaDc.h"
#include "Slapd.h"
#include "TestSupport.h"

namespace qm::test {
namespace {

class MemoryEnv : public BackendEnv {
 public:
  explicit MemoryEnv(const std::string& ldif) {
    dir_.Write("contract.ldif", ldif);
    std::string config =
        dir_.Write("client.ini",
                   ConfigText({{"CONTRACT", "contract.ldif", "", "cn=Contract Admin.o=Test", ""}},
                              {{"CONTRACT", true}}));
    client_ =
        std::make_unique<WorkstationClient>(ConfigLocation{ConfigLocation::Kind::kFile, config});
    if (client_->ClientInit(nullptr, nullptr) != kOk) throw std::runtime_error("no client");
  }
  DirClient& Client() override { return *client_; }
  std::string User() const override { return "cn=Contract Admin.o=Test"; }

 private:
  TempDir dir_;
  std::unique_ptr<WorkstationClient> client_;
};

// The DN of an LDIF's first entry: the top of its tree.
std::string TopDn(const std::string& ldif) {
  return ldif.substr(4, ldif.find('\n') - 4);
}

// A started client with the LDAP tree CONTRACT and the given settings of its section.
std::unique_ptr<WorkstationClient> StartLdapClient(const TempDir& dir,
                                                   const std::string& settings) {
  std::string config =
      dir.Write("client.ini", "[tree CONTRACT]\n" + settings +
                                  "\n[connection]\ntree = CONTRACT\nprimary = yes\n");
  auto client =
      std::make_unique<WorkstationClient>(ConfigLocation{ConfigLocation::Kind::kFile, config});
  if (client->ClientInit(nullptr, nullptr) != kOk) throw std::runtime_error("no client");
  return client;
}

// The same tree on a private server (a slapd of its own, or a tree on the process's 389
// Directory Server), reached through the LDAP backend as the server's administrator.
template <class Server, class Options>
class ServerEnv : public BackendEnv {
 public:
  explicit ServerEnv(const std::string& ldif) : server_(Options{TopDn(ldif), ldif}) {
    client_ =
        StartLdapClient(dir_, "source = " + server_.Url() + "\nbind_dn = " + server_.AdminDn() +
                                  "\npassword_file = " + server_.PasswordFile() +
                                  "\nallow_cleartext_password = yes\ntimeout = 10");
  }
  DirClient& Client() override { return *client_; }
  std::string User() const override { return Dotted(server_.AdminDn()); }

 private:
  Server server_;
  TempDir dir_;
  std::unique_ptr<WorkstationClient> client_;
};

// The records of an LDIF (each without its trailing blank line) and their DNs, folded.
std::vector<std::pair<std::string, std::string>> Records(const std::string& ldif) {
  std::vector<std::pair<std::string, std::string>> records;
  size_t pos = 0;
  while (pos < ldif.size()) {
    size_t end = ldif.find("\n\n", pos);
    if (end == std::string::npos) end = ldif.size();
    std::string record = ldif.substr(pos, end - pos);
    pos = end + 2;
    if (record.rfind("dn: ", 0) != 0) continue;
    records.emplace_back(Fold(record.substr(4, record.find('\n') - 4)), record + "\n\n");
  }
  return records;
}

bool Below(const std::string& dn, const std::string& top) {
  return dn.size() > top.size() && dn.compare(dn.size() - top.size(), top.size(), top) == 0 &&
         dn[dn.size() - top.size() - 1] == ',';
}

// The same tree split over two slapd instances: the top's largest subtree lies on a second server
// (which also holds the top's entry and the login, as a server holding a part of a directory
// does), and the first holds a reference to it in its place.
class SplitEnv : public BackendEnv {
 public:
  explicit SplitEnv(const std::string& ldif) {
    auto records = Records(ldif);
    std::string top = records.front().first;
    std::map<std::string, int> below;  // children of the top, by their entries below
    for (const auto& [dn, record] : records) {
      if (!Below(dn, top)) continue;
      std::string rest = dn.substr(0, dn.size() - top.size() - 1);
      ++below[rest.substr(rest.rfind(',') + 1) + "," + top];
    }
    std::string part;
    for (const auto& [child, n] : below) {
      if (part.empty() || n > below[part]) part = child;
    }
    std::string home, away = records.front().second;
    std::string partRecord;
    for (const auto& [dn, record] : records) {
      if (dn == part) partRecord = record;
      (dn == part || Below(dn, part) ? away : home) += record;
    }
    away_ = std::make_unique<Slapd>(SlapdOptions{TopDn(ldif), away});
    // The reference in the part's place, spelt as the LDIF spells it.
    std::string rawDn = partRecord.substr(4, partRecord.find('\n') - 4);
    std::string rdn = rawDn.substr(0, rawDn.find(','));
    home += "dn: " + rawDn + "\nobjectClass: referral\nobjectClass: extensibleObject\n" +
            rdn.substr(0, rdn.find('=')) + ": " + rdn.substr(rdn.find('=') + 1) +
            "\nref: " + away_->Url() + "/" + rawDn + "\n\n";
    home_ = std::make_unique<Slapd>(SlapdOptions{TopDn(ldif), home});
    client_ = StartLdapClient(dir_, "source = " + home_->Url() + "\nbind_dn = " +
                                        home_->AdminDn() + "\npassword_file = " +
                                        home_->PasswordFile() + "\nfollow_referrals = " +
                                        away_->Url().substr(std::string("ldap://").size()) +
                                        "\nallow_cleartext_password = yes\ntimeout = 10");
  }
  DirClient& Client() override { return *client_; }
  std::string User() const override { return Dotted(home_->AdminDn()); }

 private:
  std::unique_ptr<Slapd> away_;
  std::unique_ptr<Slapd> home_;
  TempDir dir_;
  std::unique_ptr<WorkstationClient> client_;
};

// Active Directory holds the trees in its domain, with its own classes and name limits.
const TreePlacement& AdPlacement() {
  static const TreePlacement placement{
      SambaDc::kDomainDn, {{"person", "organizationalPerson"}}, 64};
  return placement;
}

// The process's DC, holding from its start every tree the contract suites load (loading them over
// LDAP would take minutes).
SambaDc& Dc() {
  std::vector<std::string> trees = {AdPlacement().Place(ContractLdif(AdPlacement()))};
  for (const ReferenceTree& t : kReferenceTrees)
    trees.push_back(AdPlacement().Place(Generate(t).ldif));
  return SambaDc::Shared(trees);
}

// The tree in the domain of a Samba AD domain controller, reached over LDAPS as the Administrator.
class AdEnv : public BackendEnv {
 public:
  explicit AdEnv(const std::string& ldif) : dc_(Dc()) {
    std::string placed = AdPlacement().Place(ldif);
    dc_.Ensure(placed);
    client_ = StartLdapClient(
        dir_, "source = " + dc_.SecureUrl() + "\nbind_dn = " + SambaDc::kAdminDn +
                  "\npassword_file = " + dc_.PasswordFile() + "\nca_file = " + dc_.CaFile() +
                  "\ndefault_context = " + Dotted(TopDn(placed)) + "\ntimeout = 30");
  }
  DirClient& Client() override { return *client_; }
  std::string User() const override { return Dotted(SambaDc::kAdminDn); }

 private:
  SambaDc& dc_;
  TempDir dir_;
  std::unique_ptr<WorkstationClient> client_;
};

}  // namespace

std::vector<BackendFactory> ContractBackends() {
  return {
      {"memory", {}, [](const std::string& ldif) { return std::make_unique<MemoryEnv>(ldif); }},
      {"ldap",
       {},
       [](const std::string& ldif) {
         return std::make_unique<ServerEnv<Slapd, SlapdOptions>>(ldif);
       }},
      {"ldap_split",
       {},
       [](const std::string& ldif) { return std::make_unique<SplitEnv>(ldif); }},
      {"dirsrv",
       {},
       [](const std::string& ldif) {
         return std::make_unique<ServerEnv<Dirsrv, DirsrvOptions>>(ldif);
       }},
      {"ad", AdPlacement(), [](const std::string& ldif) { return std::make_unique<AdEnv>(ldif); }}};
}

}  // namespace qm::test
