// One owner per kind of libldap allocation, each freeing it with libldap's own function, so that
// no path through the backend leaks one: messages, controls, values, BER elements, libldap's
// strings and bervals, parsed URLs and whole handles.
#pragma once

#include <lber.h>
#include <ldap.h>

#include <utility>

namespace qm {

// Owns one libldap allocation of type T, freed by Free(T) when the owner goes.
template <typename T, void (*Free)(T)>
class LdapOwner {
 public:
  LdapOwner() = default;
  explicit LdapOwner(T value) : value_(value) {}
  LdapOwner(LdapOwner&& other) noexcept : value_(std::exchange(other.value_, T{})) {}
  LdapOwner& operator=(LdapOwner&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.value_, T{}));
    return *this;
  }
  LdapOwner(const LdapOwner&) = delete;
  LdapOwner& operator=(const LdapOwner&) = delete;
  ~LdapOwner() { Reset(); }

  T get() const { return value_; }
  // For calls that hand out an allocation through a pointer; frees what was held first.
  T* out() {
    Reset();
    return &value_;
  }
  T release() { return std::exchange(value_, T{}); }
  void Reset(T value = T{}) {
    if (value_ != T{}) Free(value_);
    value_ = value;
  }
  explicit operator bool() const { return value_ != T{}; }

 private:
  T value_{};
};

namespace owners {
inline void FreeMessage(LDAPMessage* m) { ldap_msgfree(m); }
inline void FreeControls(LDAPControl** c) { ldap_controls_free(c); }
inline void FreeControl(LDAPControl* c) { ldap_control_free(c); }
inline void FreeValues(struct berval** v) { ldap_value_free_len(v); }
inline void FreeBer(BerElement* b) { ber_free(b, 0); }
inline void FreeMemory(char* p) { ldap_memfree(p); }
inline void FreeBerval(struct berval* b) { ber_bvfree(b); }
inline void FreeUrl(LDAPURLDesc* u) { ldap_free_urldesc(u); }
inline void FreeHandle(LDAP* ld) { ldap_unbind_ext_s(ld, nullptr, nullptr); }
}  // namespace owners

using MessageOwner = LdapOwner<LDAPMessage*, owners::FreeMessage>;
using ControlsOwner = LdapOwner<LDAPControl**, owners::FreeControls>;
using ControlOwner = LdapOwner<LDAPControl*, owners::FreeControl>;
using ValuesOwner = LdapOwner<struct berval**, owners::FreeValues>;
using BerOwner = LdapOwner<BerElement*, owners::FreeBer>;
using LdapStringOwner = LdapOwner<char*, owners::FreeMemory>;
using BervalOwner = LdapOwner<struct berval*, owners::FreeBerval>;
using UrlOwner = LdapOwner<LDAPURLDesc*, owners::FreeUrl>;
using HandleOwner = LdapOwner<LDAP*, owners::FreeHandle>;

}  // namespace qm
