// Checking a filter against the grammar of RFC 4515, and against libldap's encoder.
#include "FilterSyntax.h"

#include <ldap.h>

#include <cctype>

namespace qm {

namespace {

// Filters nested deeper than this are refused: a server would refuse them too, and a checker
// that recurses must not be led down without end.
constexpr int kMaxDepth = 64;

class Checker {
 public:
  explicit Checker(std::string_view text) : s_(text) {}

  std::string Run() {
    Filter(0);
    if (error_.empty() && at_ != s_.size()) Fail("text after the filter's closing \")\"");
    return error_;
  }

 private:
  bool Ok() const { return error_.empty(); }
  bool End() const { return at_ >= s_.size(); }
  char Peek() const { return End() ? '\0' : s_[at_]; }

  void Fail(const std::string& what) {
    if (!error_.empty()) return;
    error_ = what + " at character " + std::to_string(at_ + 1);
  }

  void Filter(int depth) {
    if (depth > kMaxDepth) return Fail("filters nested more than 64 deep");
    if (Peek() != '(') return Fail(End() ? "a filter is missing" : "expected \"(\"");
    ++at_;
    switch (Peek()) {
      case '&':
      case '|':
        ++at_;
        // RFC 4526 allows the empty and (true) and or (false).
        while (Ok() && Peek() == '(') Filter(depth + 1);
        break;
      case '!':
        ++at_;
        Filter(depth + 1);
        break;
      default:
        Item();
    }
    if (!Ok()) return;
    if (Peek() != ')') return Fail(End() ? "a \")\" is missing" : "expected \")\"");
    ++at_;
  }

  static bool KeyChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
  }

  // attributedescription: a descr or numeric OID, then ";option"s.
  bool Attribute() {
    size_t start = at_;
    if (std::isalpha(static_cast<unsigned char>(Peek()))) {
      while (KeyChar(Peek())) ++at_;
    } else if (std::isdigit(static_cast<unsigned char>(Peek()))) {
      if (!NumericOid()) return false;
    } else {
      Fail("expected an attribute name");
      return false;
    }
    while (Peek() == ';') {
      ++at_;
      if (!KeyChar(Peek())) {
        Fail("expected an attribute option after \";\"");
        return false;
      }
      while (KeyChar(Peek())) ++at_;
    }
    return at_ > start;
  }

  bool NumericOid() {
    int parts = 0;
    while (true) {
      if (!std::isdigit(static_cast<unsigned char>(Peek()))) {
        Fail("expected a digit of an OID");
        return false;
      }
      if (Peek() == '0' && at_ + 1 < s_.size() &&
          std::isdigit(static_cast<unsigned char>(s_[at_ + 1]))) {
        Fail("an OID number has no leading zero");
        return false;
      }
      while (std::isdigit(static_cast<unsigned char>(Peek()))) ++at_;
      ++parts;
      if (Peek() != '.') break;
      ++at_;
    }
    if (parts < 2) {
      Fail("an OID has at least two numbers");
      return false;
    }
    return true;
  }

  // A matching rule: a descr or numeric OID.
  bool Rule() {
    if (std::isalpha(static_cast<unsigned char>(Peek()))) {
      while (KeyChar(Peek())) ++at_;
      return true;
    }
    if (std::isdigit(static_cast<unsigned char>(Peek()))) return NumericOid();
    Fail("expected a matching rule after \":\"");
    return false;
  }

  // An assertion value up to ")" (or "*" where substrings are allowed); "\XX" escapes.
  void Value(bool stars) {
    while (Ok() && !End() && Peek() != ')') {
      char c = Peek();
      if (c == '*') {
        if (!stars) return Fail("\"*\" must be written \\2a in this value");
        if (at_ > 0 && s_[at_ - 1] == '*') return Fail("two \"*\" in a row");
        ++at_;
      } else if (c == '(') {
        return Fail("\"(\" must be written \\28 in a value");
      } else if (c == '\\') {
        if (at_ + 2 >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[at_ + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(s_[at_ + 2]))) {
          return Fail("\"\\\" must be followed by two hex digits");
        }
        at_ += 3;
      } else if (c == '\0') {
        return Fail("a NUL byte must be written \\00");
      } else {
        ++at_;
      }
    }
  }

  void Item() {
    // Extensible match without an attribute: ":dn:rule:=" or ":rule:=".
    if (Peek() == ':') return Extensible(false);
    if (!Attribute()) return;
    char c = Peek();
    if (c == ':') return Extensible(true);
    if ((c == '~' || c == '>' || c == '<')) {
      ++at_;
      if (Peek() != '=') return Fail("expected \"=\" after \"" + std::string(1, c) + "\"");
      ++at_;
      return Value(false);
    }
    if (c != '=') return Fail("expected \"=\", \"~=\", \">=\", \"<=\" or \":\" after the attribute");
    ++at_;
    // Presence, equality and substrings share the "=": stars make it substrings.
    Value(true);
  }

  void Extensible(bool withAttribute) {
    bool rule = false;
    if (s_.substr(at_, 3) == ":dn" && (at_ + 3 >= s_.size() || s_[at_ + 3] == ':')) {
      at_ += 3;
    }
    if (Peek() == ':' && at_ + 1 < s_.size() && s_[at_ + 1] != '=') {
      ++at_;
      if (!Rule()) return;
      rule = true;
    }
    if (!withAttribute && !rule) return Fail("an extensible match needs an attribute or a rule");
    if (s_.substr(at_, 2) != ":=") return Fail("expected \":=\"");
    at_ += 2;
    Value(false);
  }

  std::string_view s_;
  size_t at_ = 0;
  std::string error_;
};

// Whether libldap's own encoder takes the filter: it is what turns the text into the request, and
// a filter it refuses never reaches a server. Its public way in is the assertion control, which
// encodes a filter on a handle that needs no connection.
bool LibldapEncodes(const std::string& filter) {
  LDAP* ld = nullptr;
  if (ldap_initialize(&ld, nullptr) != LDAP_SUCCESS || ld == nullptr) return true;  // cannot tell
  struct berval value {};
  std::string text = filter;
  int rc = ldap_create_assertion_control_value(ld, text.data(), &value);
  ber_memfree(value.bv_val);
  ldap_unbind_ext_s(ld, nullptr, nullptr);
  return rc == LDAP_SUCCESS;
}

}  // namespace

std::string FilterSyntaxError(std::string_view filter) {
  if (filter.empty()) return "the filter is empty";
  std::string why = Checker(filter).Run();
  if (why.empty() && !LibldapEncodes(std::string(filter))) {
    why = "libldap cannot encode it as a search filter";
  }
  return why;
}

bool ValidCountName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  if (!std::isalnum(static_cast<unsigned char>(name.front()))) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace qm
