// The password hook's one instance.
#include "PasswordSource.h"

#include <utility>

namespace qm {

namespace {

PasswordSource& Source() {
  static PasswordSource source;
  return source;
}

}  // namespace

void SetPasswordSource(PasswordSource source) {
  Source() = std::move(source);
}

bool AskPassword(const std::string& tree, const std::string& identity, std::string& password) {
  return Source() && Source()(tree, identity, password);
}

}  // namespace qm
