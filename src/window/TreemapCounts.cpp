// The treemap coloured by a named count: each tile by the share of the objects below it that
// match the count, in bands of a quarter, one hue growing deeper with the share; a tile whose
// count is incomplete, or a count that was not counted at all, has a colour of its own, never a
// band: a failure does not look like "few match".
#include "TreemapView.h"

namespace qm {

namespace {

enum CountKeys { kNoMatch, kQuarter, kHalf, kThreeQuarters, kMost, kIncomplete, kNotCounted };

}  // namespace

int TreemapView::CountKey(int row) const {
  if (report_ == nullptr || countColumn_ >= report_->counts.size()) return kNotCounted;
  const ReportRow& r = report_->rows[static_cast<size_t>(row)];
  if (report_->counts[countColumn_].failed) return kNotCounted;
  if (!CountCellComplete(*report_, r, countColumn_)) return kIncomplete;
  if (r.subtreeObjects == 0) return -1;
  uint64_t matches = r.subtreeByCount[countColumn_];
  if (matches == 0) return kNoMatch;
  // Quarters, rounded up: 1 % is the first band, 26 % the second.
  uint64_t quarter = (4 * matches + r.subtreeObjects - 1) / r.subtreeObjects;
  return static_cast<int>(std::min<uint64_t>(quarter, 4));
}

QColor TreemapView::CountColour(int key) {
  switch (key) {
    case kNoMatch:
      return QColor(240, 240, 232);
    case kQuarter:
      return QColor(198, 219, 239);
    case kHalf:
      return QColor(140, 186, 222);
    case kThreeQuarters:
      return QColor(82, 148, 204);
    case kMost:
      return QColor(40, 104, 176);
    case kIncomplete:
      return QColor(245, 190, 90);
    default:
      return QColor(200, 200, 200);
  }
}

QString TreemapView::CountLabel(int key) {
  switch (key) {
    case kNoMatch:
      return QStringLiteral("none match");
    case kQuarter:
      return QStringLiteral("up to 25 % match");
    case kHalf:
      return QStringLiteral("up to 50 % match");
    case kThreeQuarters:
      return QStringLiteral("up to 75 % match");
    case kMost:
      return QStringLiteral("over 75 % match");
    case kIncomplete:
      return QStringLiteral("incomplete");
    default:
      return QStringLiteral("not counted");
  }
}

}  // namespace qm
