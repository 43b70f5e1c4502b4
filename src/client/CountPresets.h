// Named counts that are worth having on each kind of server, for the connection dialog to offer:
// the filters each kind's own schema answers (Active Directory's object categories and account
// control bits, OpenLDAP's and 389 Directory Server's person and group classes and their ways of
// locking an account).
#pragma once

#include <string_view>
#include <vector>

#include "SubtreeTally.h"

namespace qm {

enum class ServerKind { kActiveDirectory, kOpenLdap, k389 };

struct ServerKindName {
  ServerKind kind;
  const char* label;  // as the dialog shows it
};
inline constexpr ServerKindName kServerKinds[] = {
    {ServerKind::kActiveDirectory, "Active Directory"},
    {ServerKind::kOpenLdap, "OpenLDAP"},
    {ServerKind::k389, "389 Directory Server"},
};

// The presets of one kind of server, in the order offered.
std::vector<NamedCount> PresetCounts(ServerKind kind);

}  // namespace qm
