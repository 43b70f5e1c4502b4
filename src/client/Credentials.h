// How a login gets a password it does not find in a file: the desktop keyring, and the user,
// asked through a prompt. The program lends both to the client it makes (ClientHooks.h): the
// client knows neither the keyring's library nor the window, and without them it simply has no
// password. A password is held in a Secret, whose bytes are wiped when it goes.
#pragma once

#include <functional>
#include <string>

namespace qm {

// Text whose bytes are overwritten when it is cleared, replaced or destroyed. Moving it leaves the
// source empty, so no copy of the bytes stays behind; copying is explicit (Copy).
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string text) : text_(std::move(text)) {}
  Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { other.Wipe(); }
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { Wipe(); }

  const std::string& Text() const { return text_; }
  bool Empty() const { return text_.empty(); }
  Secret Copy() const { return Secret(text_); }
  void Wipe();

 private:
  std::string text_;
};

// What a password prompt shows.
struct PasswordRequest {
  std::string tree;     // as the configuration names it
  std::string server;   // the tree's URL
  std::string login;    // the bind identity
  std::string problem;  // why it asks again (the server's answer to the last try), or empty
  // Whether "Remember in the desktop keyring" can work; when not, keyringNote says why.
  bool keyringUsable = false;
  std::string keyringNote;
};

struct PasswordAnswer {
  Secret password;
  bool remember = false;  // keep it in the desktop keyring once the login has worked
};

// Asks the user; false when the user declined. Runs on the thread that called the client, between
// its calls; it may handle events, but must not call the client.
using PasswordAsker = std::function<bool(const PasswordRequest&, PasswordAnswer&)>;

// The desktop keyring, as the client uses it: passwords under a key.
class Keyring {
 public:
  enum class Found { kYes, kNo, kUnavailable };
  virtual ~Keyring() = default;
  // Whether a keyring service answers; when not, `why` says so for the user.
  virtual bool Available(std::string& why) = 0;
  virtual Found Read(const std::string& key, Secret& out, std::string& why) = 0;
  virtual bool Write(const std::string& key, const Secret& password, std::string& why) = 0;
  // Succeeds also when there was nothing under the key.
  virtual bool Remove(const std::string& key, std::string& why) = 0;
};

// The key a tree's password is kept under: it names the tree and the login.
std::string KeyringKey(const std::string& tree, const std::string& login);

}  // namespace qm
