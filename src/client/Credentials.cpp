// Wiping secrets, and the keyring's key for a tree.
#include "Credentials.h"

#include <string.h>

#include "ClientConfig.h"

namespace qm {

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    Wipe();
    text_ = std::move(other.text_);
    other.Wipe();
  }
  return *this;
}

void Secret::Wipe() {
  // The whole buffer, not just the text: a shorter text may have followed a longer one.
  text_.resize(text_.capacity());
  explicit_bzero(text_.data(), text_.size());
  text_.clear();
}

std::string KeyringKey(const std::string& tree, const std::string& login) {
  return "tree " + std::string(TrimTreeFill(tree)) + " login " + login;
}

}  // namespace qm
