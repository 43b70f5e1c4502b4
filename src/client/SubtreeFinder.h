// Finding entries by name: what the user types is looked for, as text, in the attributes that
// name an entry, anywhere below one container, and the entries found are handed out as they
// arrive, so that a window shows the first of them while the rest is still on its way. A server
// answers it with one subtree search; a file is searched in memory. The window reaches it through
// SubtreeFinder, an interface of its own beside the handle calls, as the report reaches its tally.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ClientStatus.h"
#include "DirClient.h"

namespace qm {

// The attributes a name is looked for in, besides the attribute of the entry's own RDN.
inline constexpr const char* kFindAttributes[] = {"cn",          "ou",          "o",   "uid",
                                                  "sAMAccountName", "displayName", "mail"};

struct FoundEntry {
  std::string name;         // the entry's full dotted name, as the handle calls take it
  std::string objectClass;  // its structural class, as a listing shows it
  bool container = false;
};

// How much of a search is shown, and what the caller learns while it runs.
struct FindLimits {
  // The most entries handed out; the search goes on counting those after them.
  uint64_t maxShown = 1000;
  // Called now and then with how many entries matched so far, shown or not.
  std::function<void(uint64_t matched)> progress{};
};

// What a search came to, beside the entries handed out.
struct FindOutcome {
  uint64_t matched = 0;  // entries that matched as far as the search came, shown or not
  uint64_t shown = 0;    // of them, handed out
  // Whether `matched` is every entry that matches: the search ended without a stop, a limit or
  // a part it could not read. The call's status says why not.
  bool complete = false;
  // What more the backend has to say of a search that is not complete (the client's
  // DirLastErrorText passes it on); empty when nothing.
  std::string detail{};
};

using FoundSink = std::function<void(const FoundEntry&)>;

// What a backend's search goes through for each match: the first `maxShown` are handed out, the
// rest counted, and the progress told every so many.
class FoundCounter {
 public:
  FoundCounter(const FindLimits& limits, const FoundSink& found, FindOutcome& outcome)
      : limits_(limits), found_(found), outcome_(outcome) {}
  // Whether the entry is wanted at all (it is handed out): a caller may skip reading it.
  bool Wanted() const { return outcome_.shown < limits_.maxShown; }
  void Add(const FoundEntry& entry);
  // A match that is only counted.
  void Count();

 private:
  static constexpr uint64_t kProgressEvery = 256;
  const FindLimits& limits_;
  const FoundSink& found_;
  FindOutcome& outcome_;
};

// A status of kOk means the search ran to its end and `outcome.matched` is the whole number of
// matches. Anything else says why the entries handed out, and the count, are not all there is:
// a stop (kErrCancelled, kErrDeadline), a limit of the server's (kErrSizeLimit…), a part of the
// tree that was not read; DirLastErrorText may say more. An empty text, or one with a NUL, finds
// nothing and fails with kErrBadArgument. The text is matched as text: no character of it is a
// wildcard or changes what the search asks.
class SubtreeFinder {
 public:
  virtual ~SubtreeFinder() = default;
  virtual DirStatus FindInSubtree(DirContext ctx, const char* name, std::string_view text,
                                  const FindLimits& limits, const FoundSink& found,
                                  FindOutcome& outcome) = 0;
};

}  // namespace qm
