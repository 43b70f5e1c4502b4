// What quillmere-count was asked to do, and the exit statuses it answers with (the manual page
// lists them), shared by its count and its history commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SubtreeTally.h"

namespace qm::count {

constexpr int kExitComplete = 0;
constexpr int kExitFailure = 1;  // the configuration, a login, anything else
constexpr int kExitUsage = 2;
constexpr int kExitIncomplete = 3;  // printed, but a part could not be read (or was stopped)
constexpr int kExitUnknownTree = 4;
constexpr int kExitUnknownContainer = 5;
constexpr int kExitServerDown = 6;
constexpr int kExitNoSnapshot = 7;       // no snapshot of that id, date or series
constexpr int kExitNotComparable = 8;    // another tree or container, or no entries to compare
constexpr int kExitStoreUnwritable = 9;  // the history's folder or disk refuses writing
constexpr int kExitStoreBusy = 10;       // another process held the history too long
constexpr int kExitClockBehind = 11;     // saved, but the clock is behind the newest snapshot

struct Options {
  std::string tree;
  std::string format = "text";
  std::string container;
  bool haveContainer = false;
  std::string output;  // --output; empty: standard output
  bool outputGiven = false;
  int deadline = -1;  // seconds; -1: the tree's
  bool formatGiven = false;
  bool save = false;
  bool history = false;
  uint32_t keepLast = 0;  // 0: no rule by count
  uint32_t keepDays = 0;  // 0: no rule by age
  int64_t remove = 0;     // 0: none
  std::vector<NamedCount> counts;  // --filter, in the order given
  bool entries = false;   // keep the entries' identities in the count
  std::string compare;    // a snapshot reference to compare with; empty: none
  std::string to;         // the snapshot compared instead of a count made now; empty: a count
  bool changes = false;   // the changed entries instead of the changed containers
  std::string since;      // a snapshot to re-count from, reading only what changed; empty: none
  bool Keeps() const { return keepLast > 0 || keepDays > 0; }
  // Whether the run counts (and so logs in); --history, --remove, --keep alone and a compare of
  // two snapshots do not.
  bool Counts() const {
    return !history && remove == 0 && to.empty() && (save || !compare.empty() || !Keeps());
  }
};

}  // namespace qm::count
