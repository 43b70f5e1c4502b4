// The installed prompt and keyring, and wiping secrets.
#include "Credentials.h"

#include <string.h>

#include "ClientConfig.h"

namespace qm {

namespace {

PasswordAsker& Prompt() {
  static PasswordAsker prompt;
  return prompt;
}

Keyring* gKeyring = nullptr;

}  // namespace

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

void SetPasswordPrompt(PasswordAsker prompt) {
  Prompt() = std::move(prompt);
}

bool AskPassword(const PasswordRequest& request, PasswordAnswer& answer) {
  answer.password.Wipe();
  answer.remember = false;
  return Prompt() && Prompt()(request, answer);
}

void SetKeyring(Keyring* keyring) {
  gKeyring = keyring;
}

Keyring* CurrentKeyring() {
  return gKeyring;
}

std::string KeyringKey(const std::string& tree, const std::string& login) {
  return "tree " + std::string(TrimTreeFill(tree)) + " login " + login;
}

}  // namespace qm
