// The named-count presets by kind of server.
#include "CountPresets.h"

namespace qm {

std::vector<NamedCount> PresetCounts(ServerKind kind) {
  switch (kind) {
    case ServerKind::kActiveDirectory:
      return {
          {"users", "(&(objectCategory=person)(objectClass=user))"},
          // Bit 2 of userAccountControl (ACCOUNTDISABLE), by the bitwise-and matching rule.
          {"disabled-users",
           "(&(objectCategory=person)(objectClass=user)"
           "(userAccountControl:1.2.840.113556.1.4.803:=2))"},
          {"computers", "(objectCategory=computer)"},
          {"groups", "(objectCategory=group)"},
          // A lockout leaves its time until it is cleared; 0 once it is.
          {"locked-out", "(&(objectCategory=person)(objectClass=user)(lockoutTime>=1))"},
      };
    case ServerKind::kOpenLdap:
      return {
          {"people", "(objectClass=inetOrgPerson)"},
          {"groups", "(|(objectClass=groupOfNames)(objectClass=groupOfUniqueNames))"},
          // Kept by the password policy overlay while it locks an account.
          {"pwd-locked", "(pwdAccountLockedTime=*)"},
      };
    case ServerKind::k389:
      return {
          {"people", "(objectClass=inetOrgPerson)"},
          {"groups", "(|(objectClass=groupOfNames)(objectClass=groupOfUniqueNames))"},
          // Set by dsidm account lock, and by the server's account policy.
          {"locked", "(nsAccountLock=true)"},
      };
  }
  return {};
}

}  // namespace qm
