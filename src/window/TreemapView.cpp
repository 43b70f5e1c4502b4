// Squarified layout, painting and hit-testing of the report's treemap.
#include "TreemapView.h"

#include <QFontMetrics>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <numeric>

namespace qm {

namespace {

// A tile's border, and the space a container keeps around its sub-containers so it shows as a
// frame with its own objects.
constexpr double kInset = 2.0;
constexpr double kSmallest = 3.0;  // tiles narrower than this are not drawn, nor what lies in them

// The worst aspect ratio of a row of areas summing to `sum` laid along a side of length `side`.
double Worst(double sum, double largest, double smallest, double side) {
  double s2 = sum * sum, w2 = side * side;
  return std::max(w2 * largest / s2, s2 / (w2 * smallest));
}

}  // namespace

std::vector<QRectF> SquarifiedLayout(const std::vector<double>& areas, const QRectF& space) {
  std::vector<QRectF> out(areas.size());
  QRectF free = space;
  size_t next = 0;
  while (next < areas.size()) {
    if (areas[next] <= 0) {
      out[next++] = QRectF();
      continue;
    }
    double side = std::min(free.width(), free.height());
    if (side <= 0) break;
    // Take areas into the row while that makes its worst ratio no worse.
    size_t end = next + 1;
    double sum = areas[next];
    double worst = Worst(sum, areas[next], areas[next], side);
    while (end < areas.size() && areas[end] > 0) {
      double withNext = Worst(sum + areas[end], areas[next], areas[end], side);
      if (withNext > worst) break;
      worst = withNext;
      sum += areas[end++];
    }
    // The row fills a strip along the shorter side.
    bool horizontalStrip = free.width() >= free.height();  // strip at the left, full height
    double thickness = sum / side;
    double offset = 0;
    for (size_t i = next; i < end; ++i) {
      double length = areas[i] / thickness;
      out[i] = horizontalStrip
                   ? QRectF(free.left(), free.top() + offset, thickness, length)
                   : QRectF(free.left() + offset, free.top(), length, thickness);
      offset += length;
    }
    if (horizontalStrip) {
      free.setLeft(free.left() + thickness);
    } else {
      free.setTop(free.top() + thickness);
    }
    next = end;
  }
  return out;
}

TreemapView::TreemapView(QWidget* parent) : QWidget(parent) {
  setMinimumSize(120, 120);
  setMouseTracking(false);
}

void TreemapView::SetReport(const SubtreeReport* report) {
  report_ = report;
  selected_ = -1;
  colours_.clear();
  Layout();
  update();
}

void TreemapView::SetColouring(Colouring colouring) {
  colouring_ = colouring;
  update();
}

void TreemapView::SetSelected(int row) {
  selected_ = row;
  update();
}

QRectF TreemapView::TileRect(int row) const {
  return row >= 0 && static_cast<size_t>(row) < tiles_.size() ? tiles_[row] : QRectF();
}

int TreemapView::TileAt(const QPointF& point) const {
  if (report_ == nullptr || tiles_.empty() || !tiles_[0].contains(point)) return -1;
  int at = 0;
  while (true) {
    int inner = -1;
    for (uint32_t child : report_->rows[at].children) {
      if (!tiles_[child].isEmpty() && tiles_[child].contains(point)) {
        inner = static_cast<int>(child);
        break;
      }
    }
    if (inner < 0) return at;
    at = inner;
  }
}

void TreemapView::SetTileColours(std::vector<QColor> colours) {
  colours_ = std::move(colours);
  update();
}

QColor TreemapView::TileColour(int row) const {
  if (static_cast<size_t>(row) < colours_.size()) return colours_[row];
  const ReportRow& r = report_->rows[row];
  if (colouring_ == Colouring::kByDepth) {
    return QColor::fromHsv(static_cast<int>((r.depth * 47) % 360), 90, 235);
  }
  // The class most of the objects below have; spread over the hues by its place in the report.
  const auto& counts = r.subtreeByClass;
  auto most = std::max_element(counts.begin(), counts.end());
  if (most == counts.end() || *most == 0) return QColor(225, 225, 225);
  auto cls = static_cast<int>(most - counts.begin());
  return QColor::fromHsv((cls * 137) % 360, 110, 230);
}

void TreemapView::Layout() {
  tiles_.clear();
  if (report_ == nullptr || report_->rows.empty()) return;
  tiles_.assign(report_->rows.size(), QRectF());
  QRectF all = QRectF(rect()).adjusted(1, 1, -1, -1);
  if (report_->rows[0].subtreeObjects == 0 || all.isEmpty()) return;
  LayOut(0, all);
}

void TreemapView::LayOut(int row, const QRectF& rect) {
  tiles_[row] = rect;
  const ReportRow& r = report_->rows[row];
  QRectF inner = rect.adjusted(kInset, kInset, -kInset, -kInset);
  if (inner.width() < kSmallest || inner.height() < kSmallest || r.subtreeObjects == 0) return;
  // Sub-containers by size, and the container's own objects as the last, unnamed part.
  std::vector<uint32_t> kids(r.children);
  std::stable_sort(kids.begin(), kids.end(), [&](uint32_t a, uint32_t b) {
    return report_->rows[a].subtreeObjects > report_->rows[b].subtreeObjects;
  });
  double scale = inner.width() * inner.height() / static_cast<double>(r.subtreeObjects);
  std::vector<double> areas;
  areas.reserve(kids.size() + 1);
  for (uint32_t kid : kids) areas.push_back(report_->rows[kid].subtreeObjects * scale);
  // The own objects take their share of the space, in size order with the others.
  double own = static_cast<double>(r.objects) * scale;
  auto pos = std::find_if(areas.begin(), areas.end(), [&](double a) { return a < own; });
  size_t ownAt = static_cast<size_t>(pos - areas.begin());
  areas.insert(pos, own);
  std::vector<QRectF> placed = SquarifiedLayout(areas, inner);
  for (size_t i = 0, k = 0; i < placed.size(); ++i) {
    if (i == ownAt) continue;
    uint32_t kid = kids[k++];
    if (placed[i].width() >= kSmallest && placed[i].height() >= kSmallest) {
      LayOut(static_cast<int>(kid), placed[i]);
    }
  }
}

void TreemapView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().window());
  if (report_ == nullptr) return;
  // Rows come parents first, so children are drawn over their parent's tile.
  for (size_t row = 0; row < tiles_.size(); ++row) {
    if (tiles_[row].isEmpty()) continue;
    painter.setPen(QPen(QColor(80, 80, 80), 1));
    painter.setBrush(TileColour(static_cast<int>(row)));
    painter.drawRect(tiles_[row]);
  }
  // Names where a tile has room and nothing is drawn over it.
  painter.setPen(palette().text().color());
  QFontMetrics metrics(font());
  for (size_t row = 0; row < tiles_.size(); ++row) {
    const QRectF& tile = tiles_[row];
    if (tile.width() < 40 || tile.height() < metrics.height() + 4) continue;
    bool covered = false;
    for (uint32_t child : report_->rows[row].children) covered = covered || !tiles_[child].isEmpty();
    if (covered) continue;
    const ReportRow& r = report_->rows[row];
    QString label = QString::fromUtf8(r.name.c_str()) + QStringLiteral("  ") +
                    QLocale().toString(static_cast<qulonglong>(r.subtreeObjects));
    QRectF room = tile.adjusted(4, 2, -4, -2);
    painter.drawText(room, Qt::AlignLeft | Qt::AlignTop,
                     metrics.elidedText(label, Qt::ElideRight, static_cast<int>(room.width())));
  }
  if (selected_ >= 0 && !TileRect(selected_).isEmpty()) {
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(palette().highlight().color(), 3));
    painter.drawRect(TileRect(selected_).adjusted(1, 1, -1, -1));
  }
}

void TreemapView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Layout();
}

void TreemapView::mousePressEvent(QMouseEvent* event) {
  int row = TileAt(event->position());
  if (row >= 0) emit TileClicked(row);
}

}  // namespace qm
