// The treemap of a subtree report: a tile per container, its area the objects of its subtree,
// laid out squarified (tiles as near square as the space allows) and nested, the container's own
// objects in what its sub-containers leave of its tile. A container whose tile has room keeps a
// band at its top for its name; shading and frames show the nesting. Tiles are coloured by the
// class most of the objects below them have, by the top-level branch they are in, or by depth,
// and the legend says what each colour stands for. A tooltip names a tile's container, its objects
// and its share of the report. A click, or the arrow keys, pick a container.
#pragma once

#include <QColor>
#include <QRectF>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <vector>

#include "SubtreeReport.h"

namespace qm {

// Places rectangles of the given areas (largest first, summing to at most the area of `space`)
// in `space`, squarified; one per area, in the same order.
std::vector<QRectF> SquarifiedLayout(const std::vector<double>& areas, const QRectF& space);

class TreemapView : public QWidget {
  Q_OBJECT
 public:
  // kByCount: by the share of a tile's objects that match one named count (CountColumn).
  // kByChange only while the report is compared with a snapshot (SetChangeColours).
  enum class Colouring { kByClass, kByBranch, kByDepth, kByCount, kByChange };
  // What one colour of the map stands for, and how many objects of the report that is.
  struct LegendEntry {
    QString label;
    QColor colour;
    uint64_t objects = 0;
  };

  explicit TreemapView(QWidget* parent = nullptr);
  // The report shown; not owned, it must outlive its use here (null: nothing).
  void SetReport(const SubtreeReport* report);
  const SubtreeReport* Report() const { return report_; }
  void SetColouring(Colouring colouring);
  Colouring CurrentColouring() const { return colouring_; }
  // The named count kByCount colours by: an index into the report's counts.
  void SetCountColumn(size_t count);
  size_t CountColumn() const { return countColumn_; }
  // Change colours while a comparison is shown (Colouring::kByChange): one per row, and what
  // the legend says of them. Empty: none.
  void SetChangeColours(std::vector<QColor> colours, std::vector<LegendEntry> legend);
  void SetSelected(int row);
  int Selected() const { return selected_; }
  // The row of the innermost tile at `point`, -1 when none.
  int TileAt(const QPointF& point) const;
  // Where a row's tile lies; empty when it is too small to be drawn.
  QRectF TileRect(int row) const;
  // The colour of a row's tile.
  QColor TileColour(int row) const;
  // The colours in use, largest share of the report first.
  std::vector<LegendEntry> Legend() const;
  // The label drawn on a row's tile (its name, cut in the middle, and its objects, on one line or
  // on two); empty when the tile has no room for one.
  QString TileLabel(int row) const;
  // What the tooltip says of a row's container.
  QString TileToolTip(int row) const;
  // A row's container and its objects in a few words, as a screen reader says it.
  QString TileName(int row) const;
  // The sub-containers whose tiles are drawn, largest first.
  std::vector<int> ShownChildren(int row) const;
  // Picks a row's container as a click on its tile does.
  void ChooseTile(int row) {
    if (!TileRect(row).isEmpty()) emit TileClicked(row);
  }

 signals:
  void TileClicked(int row);

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void Layout();
  void LayOut(int row, const QRectF& rect);
  // The row's share of the report's objects, in %.
  double ShareOfReport(int row) const;
  // Which legend entry a row's colour is: a class, a branch or a depth; -1 for none.
  int ColourKey(int row) const;
  QColor KeyColour(int key) const;
  // kByCount's keys (TreemapCounts.cpp): a band of the share that matches, or that the count is
  // incomplete or not counted there.
  int CountKey(int row) const;
  static QColor CountColour(int key);
  static QString CountLabel(int key);
  // Where a row's label of so many lines goes: the band at the top of a container that has one,
  // else the top of the tile.
  QRectF LabelRoom(int row, int lines = 1) const;
  QString LabelFor(int row, double width) const;

  const SubtreeReport* report_ = nullptr;
  Colouring colouring_ = Colouring::kByClass;
  int selected_ = -1;
  std::vector<QRectF> tiles_;        // per row
  std::vector<char> banded_;         // per row: whether its tile keeps a band for its name
  std::vector<int> dominant_;        // per row: the class most of the objects below have, or -1
  std::vector<int> classRank_;       // per class: its place among the classes, largest first
  std::vector<int> branchRank_;      // per row at depth 1: its place among the branches
  size_t countColumn_ = 0;
  std::vector<QColor> changeColours_;       // per row, for kByChange
  std::vector<LegendEntry> changeLegend_;  // for kByChange
};

}  // namespace qm
