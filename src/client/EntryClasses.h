// What an entry's object classes say about it, the same for every backend.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Classes whose entries hold other entries (organization, organizationalUnit, domain, ...).
bool IsContainerClass(std::string_view objectClass);
bool AnyContainerClass(const std::vector<std::string>& objectClasses);
// The class that says what an entry is: its structural class when known, else the last of its
// object classes that is not auxiliary, else the last.
std::string StructuralClass(const std::string& structural,
                            const std::vector<std::string>& objectClasses);
// The class shown for a container that no entry defines, from its RDN's type ("ou=..." and so on).
std::string ClassForRdn(std::string_view rdn);

}  // namespace qm
