#include "EntryClasses.h"

#include <algorithm>
#include <array>

#include "DirNames.h"

namespace qm {

namespace {

constexpr std::array<std::string_view, 12> kContainerClasses = {"organization",
                                                                "organizationalunit",
                                                                "country",
                                                                "locality",
                                                                "domain",
                                                                "dcobject",
                                                                "container",
                                                                "nscontainer",
                                                                "builtindomain",
                                                                "dmd",
                                                                "organizational unit",
                                                                "tree root"};

// Auxiliary classes never say what an entry is.
constexpr std::array<std::string_view, 8> kAuxiliaryClasses = {
    "top",          "dcobject",      "extensibleobject",     "uidobject",
    "posixaccount", "shadowaccount", "simplesecurityobject", "ldapsubentry"};

template <size_t N>
bool InSet(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::any_of(set.begin(), set.end(),
                     [&](std::string_view s) { return EqualsNoCase(s, name); });
}

}  // namespace

bool IsContainerClass(std::string_view objectClass) {
  return InSet(kContainerClasses, objectClass);
}

bool AnyContainerClass(const std::vector<std::string>& objectClasses) {
  return std::any_of(objectClasses.begin(), objectClasses.end(),
                     [](const std::string& c) { return IsContainerClass(c); });
}

std::string StructuralClass(const std::string& structural,
                            const std::vector<std::string>& objectClasses) {
  if (!structural.empty()) return structural;
  for (auto it = objectClasses.rbegin(); it != objectClasses.rend(); ++it) {
    if (!InSet(kAuxiliaryClasses, *it)) return *it;
  }
  return objectClasses.empty() ? std::string() : objectClasses.back();
}

std::string ClassForRdn(std::string_view rdn) {
  std::string type = RdnType(rdn);
  if (type == "o") return "organization";
  if (type == "ou") return "organizationalUnit";
  if (type == "c") return "country";
  if (type == "l") return "locality";
  if (type == "dc") return "domain";
  return "container";
}

}  // namespace qm
