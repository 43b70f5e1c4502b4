// The part of a search by name that every backend shares: handing out the first matches and
// counting the rest.
#include "SubtreeFinder.h"

namespace qm {

void FoundCounter::Add(const FoundEntry& entry) {
  if (!Wanted()) {
    Count();
    return;
  }
  ++outcome_.shown;
  if (found_) found_(entry);
  Count();
}

void FoundCounter::Count() {
  ++outcome_.matched;
  if (limits_.progress && outcome_.matched % kProgressEvery == 0) limits_.progress(outcome_.matched);
}

}  // namespace qm
