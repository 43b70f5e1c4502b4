// Squarified layout, colours, labels, painting, hit-testing and keys of the report's treemap.
#include "TreemapView.h"

#include <QAccessible>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>
#include <algorithm>
#include <cmath>
#include <numeric>

#include "Accessibility.h"

namespace qm {

namespace {

// A tile's border, and the space a container keeps around its sub-containers so it shows as a
// frame with its own objects.
constexpr double kInset = 2.0;
constexpr double kSmallest = 3.0;  // tiles narrower than this are not drawn, nor what lies in them
constexpr double kLabelPad = 3.0;  // between a label and its tile's edge

// Soft, clearly different colours for the classes or branches that take most of a report; the
// rest go round the hues.
constexpr QRgb kPalette[] = {0x8db3e2, 0xf2b36b, 0x9fd39a, 0xe99696, 0xc5a5de, 0xd7c08a,
                             0x86d0cf, 0xf0a6cf, 0xbcbcbc, 0xd5e58a, 0xa8b8f0, 0xe8c7a0};
constexpr int kPaletteSize = static_cast<int>(sizeof(kPalette) / sizeof(kPalette[0]));
const QColor kNoObjects(228, 228, 228);

QColor Ranked(int rank) {
  if (rank < 0) return kNoObjects;
  if (rank < kPaletteSize) return QColor(kPalette[rank]);
  return QColor::fromHsv((rank * 137) % 360, 90, 225);
}

// The worst aspect ratio of a row of areas summing to `sum` laid along a side of length `side`.
double Worst(double sum, double largest, double smallest, double side) {
  double s2 = sum * sum, w2 = side * side;
  return std::max(w2 * largest / s2, s2 / (w2 * smallest));
}

QString Utf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString Number(uint64_t n) {
  return QLocale().toString(static_cast<qulonglong>(n));
}

// Dark text on light tiles, light text on dark ones.
QColor TextOn(const QColor& fill) {
  return fill.lightnessF() > 0.55 ? QColor(20, 20, 20) : QColor(250, 250, 250);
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
  InstallAccessibility();
  setMinimumSize(120, 120);
  setMouseTracking(false);
  setFocusPolicy(Qt::StrongFocus);
  setAccessibleName(QStringLiteral("Treemap"));
  setAccessibleDescription(
      QStringLiteral("A tile per container, sized by the objects in its subtree; arrow keys move "
                     "between containers"));
}

void TreemapView::SetReport(const SubtreeReport* report) {
  report_ = report;
  selected_ = -1;
  changeColours_.clear();
  changeLegend_.clear();
  dominant_.clear();
  classRank_.clear();
  branchRank_.clear();
  if (report_ != nullptr && !report_->rows.empty()) {
    const auto& rows = report_->rows;
    const size_t classes = report_->classes.size();
    // The report does not say which class its containers are of. A class that no container
    // without sub-containers holds is taken for theirs: it would otherwise win every container
    // that holds a few of them, whatever the objects below are.
    std::vector<char> inLeaf(classes, 0);
    for (const ReportRow& row : rows) {
      if (!row.children.empty()) continue;
      for (size_t c = 0; c < classes && c < row.subtreeByClass.size(); ++c) {
        if (row.subtreeByClass[c] > 0) inLeaf[c] = 1;
      }
    }
    dominant_.assign(rows.size(), -1);
    for (size_t r = 0; r < rows.size(); ++r) {
      const auto& counts = rows[r].subtreeByClass;
      for (int pass = 0; pass < 2 && dominant_[r] < 0; ++pass) {
        uint64_t most = 0;
        for (size_t c = 0; c < counts.size(); ++c) {
          if ((pass == 0 && !inLeaf[c]) || counts[c] <= most) continue;
          most = counts[c];
          dominant_[r] = static_cast<int>(c);
        }
      }
    }
    std::vector<int> order(classes);
    std::iota(order.begin(), order.end(), 0);
    const auto& top = rows[0].subtreeByClass;
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
      return (a < static_cast<int>(top.size()) ? top[a] : 0) >
             (b < static_cast<int>(top.size()) ? top[b] : 0);
    });
    classRank_.assign(classes, 0);
    for (size_t i = 0; i < order.size(); ++i) classRank_[order[i]] = static_cast<int>(i);
    std::vector<uint32_t> branches(rows[0].children);
    std::stable_sort(branches.begin(), branches.end(), [&](uint32_t a, uint32_t b) {
      return rows[a].subtreeObjects > rows[b].subtreeObjects;
    });
    branchRank_.assign(rows.size(), -1);
    for (size_t i = 0; i < branches.size(); ++i) branchRank_[branches[i]] = static_cast<int>(i);
  }
  Layout();
  TreemapChanged(this);
  update();
}

void TreemapView::SetColouring(Colouring colouring) {
  colouring_ = colouring;
  update();
}

void TreemapView::SetCountColumn(size_t count) {
  countColumn_ = count;
  update();
}

void TreemapView::SetChangeColours(std::vector<QColor> colours, std::vector<LegendEntry> legend) {
  changeColours_ = std::move(colours);
  changeLegend_ = std::move(legend);
  update();
}

void TreemapView::SetSelected(int row) {
  selected_ = row;
  TreemapSelectionChanged(this, row);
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

std::vector<int> TreemapView::ShownChildren(int row) const {
  std::vector<int> out;
  if (report_ == nullptr || row < 0 || static_cast<size_t>(row) >= tiles_.size()) return out;
  for (uint32_t child : report_->rows[row].children) {
    if (!tiles_[child].isEmpty()) out.push_back(static_cast<int>(child));
  }
  std::stable_sort(out.begin(), out.end(), [&](int a, int b) {
    return report_->rows[a].subtreeObjects > report_->rows[b].subtreeObjects;
  });
  return out;
}

int TreemapView::ColourKey(int row) const {
  const ReportRow& r = report_->rows[row];
  switch (colouring_) {
    case Colouring::kByDepth:
      return static_cast<int>(r.depth);
    case Colouring::kByBranch: {
      int at = row;
      while (at >= 0 && report_->rows[at].depth > 1) at = report_->rows[at].parent;
      return at > 0 ? at : -1;
    }
    case Colouring::kByCount:
      return CountKey(row);
    case Colouring::kByChange:
      return static_cast<size_t>(row) < changeColours_.size() ? row : -1;
    case Colouring::kByClass:
      break;
  }
  return static_cast<size_t>(row) < dominant_.size() ? dominant_[row] : -1;
}

QColor TreemapView::KeyColour(int key) const {
  if (key < 0) return kNoObjects;
  switch (colouring_) {
    case Colouring::kByDepth:
      return QColor::fromHsv((key * 47) % 360, 90, 235);
    case Colouring::kByBranch:
      return Ranked(branchRank_[key]);
    case Colouring::kByCount:
      return CountColour(key);
    case Colouring::kByChange:
      return changeColours_[key];
    case Colouring::kByClass:
      break;
  }
  return Ranked(classRank_[key]);
}

QColor TreemapView::TileColour(int row) const {
  if (report_ == nullptr || row < 0 || static_cast<size_t>(row) >= report_->rows.size()) {
    return kNoObjects;
  }
  return KeyColour(ColourKey(row));
}

std::vector<TreemapView::LegendEntry> TreemapView::Legend() const {
  std::vector<LegendEntry> out;
  if (report_ == nullptr || report_->rows.empty()) return out;
  // What the colours of a comparison mean is the comparison's to say.
  if (colouring_ == Colouring::kByChange) return changeLegend_;
  const auto& rows = report_->rows;
  // Each key in use once, with the objects it stands for; tiles too small to be drawn count too,
  // so the legend stays as it is when the map is resized.
  std::vector<int> keys;
  for (size_t row = 0; row < rows.size(); ++row) keys.push_back(ColourKey(static_cast<int>(row)));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (int key : keys) {
    LegendEntry entry;
    entry.colour = KeyColour(key);
    switch (colouring_) {
      case Colouring::kByClass:
        if (key < 0) {
          entry.label = QStringLiteral("no objects");
        } else {
          entry.label = Utf8(report_->classes[key]);
          entry.objects = rows[0].subtreeByClass[key];
        }
        break;
      case Colouring::kByBranch:
        if (key < 0) {
          entry.label = Utf8(rows[0].name) + QStringLiteral(" itself");
          entry.objects = rows[0].objects;
        } else {
          entry.label = Utf8(rows[key].name);
          entry.objects = rows[key].subtreeObjects;
        }
        break;
      case Colouring::kByDepth:
        entry.label = QStringLiteral("depth %1").arg(key);
        for (const ReportRow& r : rows) {
          if (static_cast<int>(r.depth) == key) entry.objects += r.objects;
        }
        break;
      case Colouring::kByCount:
        entry.label = key < 0 ? QStringLiteral("no objects") : CountLabel(key);
        for (size_t row = 0; row < rows.size(); ++row) {
          if (ColourKey(static_cast<int>(row)) == key) entry.objects += rows[row].objects;
        }
        break;
      case Colouring::kByChange:
        break;
    }
    out.push_back(entry);
  }
  std::stable_sort(out.begin(), out.end(), [&](const LegendEntry& a, const LegendEntry& b) {
    // Depths and bands in their own order.
    bool ordered = colouring_ == Colouring::kByDepth || colouring_ == Colouring::kByCount;
    return ordered ? false : a.objects > b.objects;
  });
  return out;
}

double TreemapView::ShareOfReport(int row) const {
  uint64_t all = report_->rows[0].subtreeObjects;
  return all == 0 ? 0.0
                  : 100.0 * static_cast<double>(report_->rows[row].subtreeObjects) /
                        static_cast<double>(all);
}

QString TreemapView::TileToolTip(int row) const {
  if (report_ == nullptr || row < 0 || static_cast<size_t>(row) >= report_->rows.size()) {
    return {};
  }
  const ReportRow& r = report_->rows[row];
  QString text = Utf8(r.container) + QLatin1Char('\n') +
                 (r.subtreeObjects == 1 ? QStringLiteral("%1 object, %2 % of the report")
                                        : QStringLiteral("%1 objects, %2 % of the report"))
                     .arg(Number(r.subtreeObjects))
                     .arg(ShareOfReport(row), 0, 'f', 1);
  if (r.subtreeContainers > 0) {
    text += QLatin1Char('\n') + (r.subtreeContainers == 1
                                      ? QStringLiteral("%1 directly in it, %2 container below")
                                      : QStringLiteral("%1 directly in it, %2 containers below"))
                                     .arg(Number(r.objects), Number(r.subtreeContainers));
  }
  if (colouring_ == Colouring::kByClass && static_cast<size_t>(row) < dominant_.size() &&
      dominant_[row] >= 0) {
    text += QLatin1Char('\n') +
            QStringLiteral("mostly %1 (%2)")
                .arg(Utf8(report_->classes[dominant_[row]]),
                     Number(r.subtreeByClass[dominant_[row]]));
  }
  if (!r.Complete()) text += QLatin1Char('\n') + Utf8(r.status);
  return text;
}

QString TreemapView::TileName(int row) const {
  if (report_ == nullptr || row < 0 || static_cast<size_t>(row) >= report_->rows.size()) {
    return {};
  }
  const ReportRow& r = report_->rows[row];
  QString name = QStringLiteral("%1: %2 objects").arg(Utf8(r.name), Number(r.subtreeObjects));
  if (!r.Complete()) name += QStringLiteral(", incomplete");
  return name;
}

QRectF TreemapView::LabelRoom(int row, int lines) const {
  QRectF tile = tiles_[row];
  double line = QFontMetricsF(font()).height();
  QRectF room = tile.adjusted(kLabelPad, 1, -kLabelPad, 0);
  room.setHeight(lines * line + 2);
  return room;
}

QString TreemapView::LabelFor(int row, double width) const {
  // The number stays whole; the name gives way, in the middle, where names differ least.
  const ReportRow& r = report_->rows[row];
  QFontMetricsF metrics(font());
  QString number = Number(r.subtreeObjects);
  double numberWidth = metrics.horizontalAdvance(number);
  if (numberWidth > width) return {};
  QString gap = QStringLiteral("  ");
  double nameRoom = width - numberWidth - metrics.horizontalAdvance(gap);
  QString name = metrics.elidedText(Utf8(r.name), Qt::ElideMiddle, nameRoom);
  // A name cut to less than a few letters says nothing.
  if (name.size() < 4 && name != Utf8(r.name)) return number;
  return name + gap + number;
}

QString TreemapView::TileLabel(int row) const {
  if (report_ == nullptr || row < 0 || static_cast<size_t>(row) >= tiles_.size()) return {};
  const QRectF& tile = tiles_[row];
  double line = QFontMetricsF(font()).height();
  if (tile.isEmpty() || tile.height() < line + 2) return {};
  bool covered = !ShownChildren(row).empty();
  if (covered && !banded_[row]) return {};
  double width = LabelRoom(row).width();
  QString label = LabelFor(row, width);
  // A tile too narrow for its name beside its number but high enough shows them one above the
  // other.
  QString number = Number(report_->rows[row].subtreeObjects);
  if (!covered && label == number && tile.height() >= 2 * line + 4) {
    QString name = QFontMetricsF(font()).elidedText(Utf8(report_->rows[row].name),
                                                   Qt::ElideMiddle, width);
    if (name.size() >= 4) label = name + QLatin1Char('\n') + number;
  }
  return label;
}

void TreemapView::Layout() {
  tiles_.clear();
  banded_.clear();
  if (report_ == nullptr || report_->rows.empty()) return;
  tiles_.assign(report_->rows.size(), QRectF());
  banded_.assign(report_->rows.size(), 0);
  QRectF all = QRectF(rect()).adjusted(1, 1, -1, -1);
  if (report_->rows[0].subtreeObjects == 0 || all.isEmpty()) return;
  LayOut(0, all);
}

void TreemapView::LayOut(int row, const QRectF& rect) {
  tiles_[row] = rect;
  const ReportRow& r = report_->rows[row];
  QRectF inner = rect.adjusted(kInset, kInset, -kInset, -kInset);
  if (inner.width() < kSmallest || inner.height() < kSmallest || r.subtreeObjects == 0) return;
  if (r.children.empty()) return;
  // A container with room keeps a band for its name above its sub-containers.
  double band = QFontMetricsF(font()).height() + 3;
  if (inner.height() >= 3 * band && inner.width() >= 60) {
    banded_[row] = 1;
    inner.setTop(inner.top() + band);
  }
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
  painter.fillRect(rect(), palette().base());
  if (report_ == nullptr) return;
  // Rows come parents first, so children are drawn over their parent's tile. A container that
  // holds drawn tiles is a darker frame around them; every tile is shaded from its top left, so
  // neighbours of one colour still stand apart.
  for (size_t row = 0; row < tiles_.size(); ++row) {
    const QRectF& tile = tiles_[row];
    if (tile.isEmpty()) continue;
    QColor fill = TileColour(static_cast<int>(row));
    bool holds = !ShownChildren(static_cast<int>(row)).empty();
    if (holds) fill = fill.darker(118);
    QLinearGradient shade(tile.topLeft(), tile.bottomRight());
    shade.setColorAt(0, fill.lighter(112));
    shade.setColorAt(1, fill.darker(112));
    painter.setPen(QPen(fill.darker(170), 1));
    painter.setBrush(shade);
    painter.drawRect(tile);
  }
  for (size_t row = 0; row < tiles_.size(); ++row) {
    QString label = TileLabel(static_cast<int>(row));
    if (label.isEmpty()) continue;
    QColor fill = TileColour(static_cast<int>(row));
    if (!ShownChildren(static_cast<int>(row)).empty()) fill = fill.darker(118);
    painter.setPen(TextOn(fill));
    int lines = static_cast<int>(label.count(QLatin1Char('\n'))) + 1;
    painter.drawText(LabelRoom(static_cast<int>(row), lines), Qt::AlignLeft | Qt::AlignVCenter,
                     label);
  }
  if (selected_ >= 0 && !TileRect(selected_).isEmpty()) {
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(palette().highlight().color(), hasFocus() ? 3 : 2));
    painter.drawRect(TileRect(selected_).adjusted(1, 1, -1, -1));
  }
}

bool TreemapView::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    QString text = TileToolTip(TileAt(help->pos()));
    if (text.isEmpty()) {
      QToolTip::hideText();
    } else {
      // Names come from a server: shown as text, never read as markup.
      QToolTip::showText(help->globalPos(),
                         QStringLiteral("<p style='white-space:pre'>") +
                             text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")) +
                             QStringLiteral("</p>"),
                         this);
    }
    return true;
  }
  return QWidget::event(event);
}

void TreemapView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Layout();
  TreemapChanged(this);
}

void TreemapView::mousePressEvent(QMouseEvent* event) {
  int row = TileAt(event->position());
  if (row >= 0) emit TileClicked(row);
}

void TreemapView::keyPressEvent(QKeyEvent* event) {
  if (report_ == nullptr || tiles_.empty() || tiles_[0].isEmpty()) {
    QWidget::keyPressEvent(event);
    return;
  }
  // Up to the container, down into its largest, left and right among its siblings.
  int at = selected_ >= 0 && static_cast<size_t>(selected_) < tiles_.size() ? selected_ : 0;
  int next = -1;
  switch (event->key()) {
    case Qt::Key_Up:
      next = report_->rows[at].parent;
      break;
    case Qt::Key_Down: {
      std::vector<int> kids = ShownChildren(at);
      if (!kids.empty()) next = kids.front();
      break;
    }
    case Qt::Key_Left:
    case Qt::Key_Right: {
      if (report_->rows[at].parent < 0) break;
      std::vector<int> siblings = ShownChildren(report_->rows[at].parent);
      auto it = std::find(siblings.begin(), siblings.end(), at);
      if (it == siblings.end()) break;
      if (event->key() == Qt::Key_Left && it != siblings.begin()) next = *(it - 1);
      if (event->key() == Qt::Key_Right && it + 1 != siblings.end()) next = *(it + 1);
      break;
    }
    case Qt::Key_Home:
      next = 0;
      break;
    default:
      QWidget::keyPressEvent(event);
      return;
  }
  if (next >= 0 && !tiles_[next].isEmpty()) emit TileClicked(next);
  event->accept();
}

}  // namespace qm
