// Fuzz target: the client configuration parser. A parse either fails with "file:line: what"
// naming a line of the input, or gives a configuration that keeps every rule of the format (no
// comment or NUL in a value, keys of the tree's kind only, names the client can report, at most
// one primary connection) and that, written out again, parses to the same configuration.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ClientConfig.h"
#include "DirNames.h"
#include "FuzzCheck.h"

namespace {

using qm::fuzz::Check;

void CheckValue(const std::string& value) {
  Check(value.find('\0') == std::string::npos, "no NUL in a value", value);
  for (size_t i = 1; i < value.size(); ++i) {
    bool comment =
        (value[i] == ';' || value[i] == '#') && (value[i - 1] == ' ' || value[i - 1] == '\t');
    Check(!comment, "no comment left in a value", value);
  }
}

void CheckRules(const qm::ClientConfig& config) {
  for (const qm::TreeConfig& t : config.trees) {
    for (const std::string* v : {&t.name, &t.source, &t.defaultContext, &t.user, &t.base, &t.bindDn,
                                 &t.passwordFile, &t.sasl, &t.caFile}) {
      CheckValue(*v);
    }
    Check(!qm::TrimTreeFill(t.name).empty() && t.name.size() <= 254,
          "a tree name the client can report", t.name);
    Check(!t.source.empty(), "every tree has a source");
    if (t.ldap) {
      Check(t.user.empty(), "no user on an LDAP tree");
      Check(t.bindDn.empty() == (t.login != qm::LoginMethod::kSimple),
            "a bind_dn, and only a bind_dn, makes a simple login");
      Check((t.password == qm::PasswordSource::kFile) == !t.passwordFile.empty(),
            "the password comes from a file exactly when one is named");
      Check(t.password != qm::PasswordSource::kKeyring || !t.bindDn.empty(),
            "a keyring password belongs to a bind_dn");
      Check(!(t.startTls && qm::EqualsNoCase(t.source.substr(0, 8), "ldaps://")),
            "no starttls with ldaps://");
    } else {
      Check(t.base.empty() && t.bindDn.empty() && t.passwordFile.empty() && t.sasl.empty() &&
                t.caFile.empty() && !t.startTls && t.timeoutSeconds == 10 &&
                t.password != qm::PasswordSource::kKeyring && !t.allowCleartextPassword &&
                t.followReferrals.empty() && t.pins.empty(),
            "no LDAP key on an LDIF tree", t.name);
    }
    if (!t.defaultContext.empty()) {
      std::string_view dc = t.defaultContext;
      bool rooted = dc.front() == '.';
      qm::RdnPath path;
      Check(dc != "." && qm::ParseDottedName(rooted ? dc.substr(1) : dc, path) == qm::kOk,
            "default_context is a usable name", t.defaultContext);
      Check(dc.size() + (rooted ? 0 : 1) <= 255, "default_context fits a name", t.defaultContext);
    }
  }
  int primaries = 0;
  for (const qm::ConnectionConfig& c : config.connections) {
    CheckValue(c.tree);
    CheckValue(c.server);
    Check(c.tree.size() <= 254, "a connection's tree name the client can report", c.tree);
    Check(c.treeIndex < config.trees.size() &&
              qm::EqualsNoCase(qm::TrimTreeFill(config.trees[c.treeIndex].name),
                               qm::TrimTreeFill(c.tree)),
          "a connection reaches the tree it names", c.tree);
    primaries += c.primary ? 1 : 0;
  }
  Check(primaries <= 1, "at most one primary connection");
}

// The configuration as a file again; `key=value` keeps a value that starts with ";" or "#".
std::string Write(const qm::ClientConfig& config) {
  std::string out;
  auto key = [&](const char* name, const std::string& value) {
    if (!value.empty()) out += std::string(name) + "=" + value + "\n";
  };
  for (const qm::TreeConfig& t : config.trees) {
    out += "[tree " + t.name + "]\n";
    key("source", t.source);
    key("default_context", t.defaultContext);
    key("user", t.user);
    key("base", t.base);
    key("bind_dn", t.bindDn);
    key("password_file", t.passwordFile);
    if (t.password == qm::PasswordSource::kKeyring) key("password", "keyring");
    key("sasl", t.sasl);
    key("ca_file", t.caFile);
    if (t.startTls) key("starttls", "yes");
    if (t.allowCleartextPassword) key("allow_cleartext_password", "yes");
    std::string hosts;
    for (const std::string& h : t.followReferrals) hosts += (hosts.empty() ? "" : " ") + h;
    key("follow_referrals", hosts);
    std::string pins;
    for (const std::string& p : t.pins) pins += (pins.empty() ? "" : " ") + p;
    key("pin_sha256", pins);
    if (t.ldap) key("timeout", std::to_string(t.timeoutSeconds));
    if (t.deadlineSeconds != 0) key("deadline", std::to_string(t.deadlineSeconds));
    if (t.maxContainers != qm::TreeConfig::kDefaultMaxContainers) {
      key("max_containers", std::to_string(t.maxContainers));
    }
  }
  for (const qm::ConnectionConfig& c : config.connections) {
    out += "[connection]\n";
    key("tree", c.tree);
    key("server", c.server);
    if (c.primary) key("primary", "yes");
  }
  return out;
}

bool Same(const qm::ClientConfig& a, const qm::ClientConfig& b) {
  if (a.trees.size() != b.trees.size() || a.connections.size() != b.connections.size())
    return false;
  for (size_t i = 0; i < a.trees.size(); ++i) {
    const qm::TreeConfig &x = a.trees[i], &y = b.trees[i];
    if (x.name != y.name || x.source != y.source || x.ldap != y.ldap ||
        x.defaultContext != y.defaultContext || x.user != y.user || x.base != y.base ||
        x.bindDn != y.bindDn || x.passwordFile != y.passwordFile || x.sasl != y.sasl ||
        x.startTls != y.startTls || x.caFile != y.caFile || x.timeoutSeconds != y.timeoutSeconds ||
        x.password != y.password || x.login != y.login ||
        x.allowCleartextPassword != y.allowCleartextPassword ||
        x.followReferrals != y.followReferrals || x.pins != y.pins ||
        x.deadlineSeconds != y.deadlineSeconds || x.maxContainers != y.maxContainers)
      return false;
  }
  for (size_t i = 0; i < a.connections.size(); ++i) {
    const qm::ConnectionConfig &x = a.connections[i], &y = b.connections[i];
    if (x.tree != y.tree || x.server != y.server || x.primary != y.primary ||
        x.treeIndex != y.treeIndex)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  qm::ClientConfig config;
  std::string error;
  qm::DirStatus status = qm::ParseClientConfig(text, "f.ini", "/base", config, error);
  if (status != qm::kOk) {
    Check(status == qm::kErrBadConfig, "a parse fails with kErrBadConfig");
    qm::fuzz::CheckErrorNamesALine(error, "f.ini", text);
    return 0;
  }
  CheckRules(config);
  std::string written = Write(config);
  qm::ClientConfig again;
  Check(qm::ParseClientConfig(written, "g.ini", "/base", again, error) == qm::kOk,
        "a parsed configuration parses again when written out", written + "\n" + error);
  Check(Same(config, again), "and gives the same configuration", written);
  return 0;
}
