// A re-count from what changed: the tally of the last count, with its entries, and the entries
// a change feed says were added, changed, moved, renamed or deleted since, give the tally a full
// count would give now. Entries below a container follow it by identity when it moves, as they
// do on the server. Whatever the feed and the last tally cannot prove (an entry below one that
// is gone, a parent nobody named, whether an emptied entry still counts as a container) is not
// guessed: the re-count says why and the caller counts in full.
#pragma once

#include <string>
#include <vector>

#include "LdapEntries.h"
#include "SubtreeTally.h"

namespace qm {

// One entry as the feed tells it: gone, or as it is now (its DN, classes and identity read as a
// subtree search reads them).
struct FeedChange {
  EntryIdentity id;
  bool deleted = false;
  RawEntry entry;  // when not deleted
};

// Whether `base` can be brought up to date at all: a complete tally that kept every entry.
// Empty when it can, else why not.
std::string WhyNoIncrementalBase(const SubtreeTally& base);
// The part of that its `hasEntries` and `entriesComplete` alone decide.
std::string WhyNoEntriesKept(const SubtreeTally& base);

// The tally now, from `base` (the tally of the subtree whose top has the tree DN `topDn`) and
// the changes since, in the order the feed gave them. False, with `why`, when the result could
// not be proven; `out` is then not to be used, and `base` is as it was. True: `out` has taken
// the base's entries.
bool ApplyFeed(SubtreeTally& base, const std::string& topDn,
               const std::vector<FeedChange>& changes, SubtreeTally& out, std::string& why);

}  // namespace qm
