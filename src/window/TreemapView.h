// The treemap of a subtree report: a tile per container, its area the objects of its subtree,
// laid out squarified (tiles as near square as the space allows) and nested, the container's own
// objects in what its sub-containers leave of its tile. Coloured by the class most of a
// container's objects have, or by depth. Clicking a tile picks its container.
#pragma once

#include <QColor>
#include <QRectF>
#include <QWidget>
#include <vector>

#include "SubtreeReport.h"

namespace qm {

// Places rectangles of the given areas (largest first, summing to at most the area of `space`)
// in `space`, squarified; one per area, in the same order.
std::vector<QRectF> SquarifiedLayout(const std::vector<double>& areas, const QRectF& space);

class TreemapView : public QWidget {
  Q_OBJECT
 public:
  enum class Colouring { kByClass, kByDepth };

  explicit TreemapView(QWidget* parent = nullptr);
  // The report shown; not owned, it must outlive its use here (null: nothing).
  void SetReport(const SubtreeReport* report);
  void SetColouring(Colouring colouring);
  // Colours per row that stand in for the colouring's own (a comparison's change colours); empty:
  // none.
  void SetTileColours(std::vector<QColor> colours);
  void SetSelected(int row);
  // The row of the innermost tile at `point`, -1 when none.
  int TileAt(const QPointF& point) const;
  // Where a row's tile lies; empty when it is too small to be drawn.
  QRectF TileRect(int row) const;
  // The colour of a row's tile.
  QColor TileColour(int row) const;

 signals:
  void TileClicked(int row);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void Layout();
  void LayOut(int row, const QRectF& rect);

  const SubtreeReport* report_ = nullptr;
  Colouring colouring_ = Colouring::kByClass;
  int selected_ = -1;
  std::vector<QRectF> tiles_;  // per row
  std::vector<QColor> colours_;  // per row, when set
};

}  // namespace qm
