// Accessible interfaces of the list boxes and their rows, and of the treemap and its tiles. A row
// or a tile is read from its control whenever asked, so it is never stale; the interfaces handed
// out are kept per control (Qt's accessibility cache wants stable ids) and given back when the rows
// they stand for are gone.
#include "Accessibility.h"

#include <QAbstractItemModel>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QItemSelectionModel>
#include <QPointer>
#include <QScrollBar>
#include <QWindow>
#include <algorithm>
#include <map>
#include <mutex>

#include "Controls.h"
#include "TreemapView.h"

namespace qm {

namespace {

// The interfaces a control hands out for its parts (rows or tiles), by part number.
class Parts {
 public:
  // The map lives inside the control's own interface, so when that goes, the parts it handed out
  // leave Qt's cache with it.
  ~Parts() { Clear(); }
  template <typename Make>
  QAccessibleInterface* Get(int part, Make make) {
    // Only the id is kept, and Qt is asked for the interface behind it. If Qt has already deleted
    // that interface the lookup gives null, the dead id is dropped and a new interface is made
    // below.
    auto it = ids_.find(part);
    if (it != ids_.end()) {
      if (QAccessibleInterface* iface = QAccessible::accessibleInterface(it->second)) return iface;
      ids_.erase(it);
    }
    QAccessibleInterface* iface = make();
    // Registering hands the new interface to Qt's cache, which owns it from here on; it must be
    // given back through deleteAccessibleInterface, as DropFrom does, and not deleted directly.
    ids_[part] = QAccessible::registerAccessibleInterface(iface);
    return iface;
  }
  // Gives back the parts from `first` on.
  void DropFrom(int first) {
    // With parts 0, 2 and 5 handed out, DropFrom(3) gives back 5 alone. erase returns the next
    // entry, so the loop header has no step of its own.
    for (auto it = ids_.lower_bound(first); it != ids_.end();) {
      QAccessible::deleteAccessibleInterface(it->second);
      it = ids_.erase(it);
    }
  }
  void Clear() { DropFrom(0); }
  // Looks without making: null for a part nobody has asked for, or whose interface Qt has deleted.
  QAccessibleInterface* Find(int part) const {
    auto it = ids_.find(part);
    return it == ids_.end() ? nullptr : QAccessible::accessibleInterface(it->second);
  }

 private:
  // Sorted by part number, which DropFrom relies on to reach the tail.
  std::map<int, QAccessible::Id> ids_;
};

class ListBoxAccessible;
class TreemapAccessible;
// The interfaces made for each control, so that a change can reach them without making one.
std::map<const QObject*, ListBoxAccessible*>& Lists() {
  // The pointers are not owned: the interfaces enter themselves in their constructors and take
  // themselves out in their destructors.
  static std::map<const QObject*, ListBoxAccessible*> lists;
  return lists;
}
std::map<const QObject*, TreemapAccessible*>& Maps() {
  static std::map<const QObject*, TreemapAccessible*> maps;
  return maps;
}

QWindow* WindowOf(const QWidget* widget) {
  // windowHandle is null until the top-level widget has a native window, so callers can get null
  // for a widget that exists.
  return widget == nullptr ? nullptr : widget->window()->windowHandle();
}

// What a row of a list and a tile of the treemap have alike: a part of a widget, with no object
// of its own, whose text is only read and which does what its actions say.
class ActingPart : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  void* interface_cast(QAccessible::InterfaceType type) override {
    // The result travels as a void pointer, so the cast to the action base has to be made here:
    // that base is the second one and may lie at another address than the object itself. Other
    // interface types get null.
    return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this)
                                                : nullptr;
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }
  QObject* object() const override { return nullptr; }
  void setText(QAccessible::Text, const QString&) override {}
};

// One row of a list box; its action selects it.
class ListRowAccessible : public ActingPart {
 public:
  ListRowAccessible(TListBox* list, int row) : list_(list), row_(row) {}
  QStringList actionNames() const override {
    return isValid() ? QStringList{setFocusAction(), toggleAction()} : QStringList();
  }
  void doAction(const QString& action) override {
    if (!isValid()) return;
    // Focus action: the box takes the keyboard focus and then the row is selected. Toggle only
    // selects, leaving the focus where it is.
    if (action == setFocusAction()) list_->setFocus();
    if (action == setFocusAction() || action == toggleAction()) list_->SetItemIndex(row_);
  }
  // The interface stands for a position, not for an entry: after the rows are replaced, row 2
  // reads the new row 2, while row 7 of a list cut to 5 rows turns invalid and the readers below
  // answer empty.
  bool isValid() const override { return list_ != nullptr && row_ < list_->model()->rowCount(); }
  QWindow* window() const override { return WindowOf(list_); }
  QAccessibleInterface* parent() const override {
    return list_ == nullptr ? nullptr : QAccessible::queryAccessibleInterface(list_.data());
  }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QString text(QAccessible::Text t) const override {
    if (!isValid() || t != QAccessible::Name) return {};
    return list_->model()->index(row_, 0).data(Qt::DisplayRole).toString();
  }
  QRect rect() const override {
    if (!isValid()) return {};
    // visualRect is in the viewport's coordinates, so the mapping to the screen starts from the
    // viewport; starting from the list box would be off by its frame.
    QRect r = list_->visualRect(list_->model()->index(row_, 0));
    return QRect(list_->viewport()->mapToGlobal(r.topLeft()), r.size());
  }
  QAccessible::Role role() const override { return QAccessible::ListItem; }
  QAccessible::State state() const override {
    QAccessible::State s;
    if (!isValid()) {
      s.invalid = true;
      return s;
    }
    QModelIndex index = list_->model()->index(row_, 0);
    s.selectable = true;
    s.focusable = true;
    // Selection and focus are asked separately: a selected row counts as focused only while it is
    // also the current one and the box holds the keyboard focus.
    s.selected = list_->selectionModel()->isSelected(index);
    s.focused = list_->hasFocus() && list_->currentIndex() == index;
    QRect shown = list_->visualRect(index);
    // A row scrolled out of view stays a valid child with its text; it is only marked as off
    // screen.
    s.offscreen = !list_->viewport()->rect().intersects(shown);
    s.invisible = s.offscreen;
    return s;
  }

 private:
  // Turns null when the list box is destroyed, so a row that a screen reader still holds becomes
  // invalid instead of reaching a dead widget.
  QPointer<TListBox> list_;
  int row_;
};

// A list box: a list whose children are its rows.
class ListBoxAccessible : public QAccessibleWidget {
 public:
  explicit ListBoxAccessible(TListBox* list)
      : QAccessibleWidget(list, QAccessible::List), key_(list) {
    Lists()[key_] = this;
  }
  // By the pointer kept: the object may already be on its way out.
  ~ListBoxAccessible() override { Lists().erase(key_); }
  // The cast holds because the constructor accepts nothing but a TListBox.
  TListBox* List() const { return static_cast<TListBox*>(widget()); }
  int childCount() const override { return List()->model()->rowCount(); }
  QAccessibleInterface* child(int index) const override {
    if (index < 0 || index >= childCount()) return nullptr;
    // Rows get their interfaces one by one as they are asked for, so a long list costs nothing
    // until it is read.
    return rows_.Get(index, [&] { return new ListRowAccessible(List(), index); });
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    for (int i = 0, n = childCount(); i < n; ++i) {
      if (rows_.Find(i) == child) return i;
    }
    return -1;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    // Takes screen coordinates; a point below the last row has no valid index and gives null.
    QModelIndex index = List()->indexAt(List()->viewport()->mapFromGlobal(QPoint(x, y)));
    return index.isValid() ? child(index.row()) : nullptr;
  }
  // To be called after the model has changed, since childCount reads the model. When 10 rows
  // become 6, parts 6 to 9 are given back; 0 to 5 keep their ids and read their new text.
  void RowsChanged() { rows_.DropFrom(childCount()); }
  QAccessibleInterface* Row(int row) const { return child(row); }

 private:
  const QObject* key_;
  // Mutable because child is const in Qt's interface and yet fills this on demand.
  mutable Parts rows_;
};

// One tile of the treemap: its container, with the tiles inside it as children; its action picks
// the container.
class TileAccessible : public ActingPart {
 public:
  // The row is an index into the report's rows, the same number the view uses for its tiles.
  TileAccessible(TreemapView* map, int row) : map_(map), row_(row) {}
  QStringList actionNames() const override {
    return isValid() ? QStringList{pressAction(), setFocusAction()} : QStringList();
  }
  void doAction(const QString& action) override {
    if (!isValid()) return;
    if (action == setFocusAction()) map_->setFocus();
    if (action == setFocusAction() || action == pressAction()) map_->ChooseTile(row_);
  }
  // A tile exists only while the view gives its row a rectangle with some area; without one it
  // reads as invalid, with no name, place or children.
  bool isValid() const override { return map_ != nullptr && !map_->TileRect(row_).isEmpty(); }
  QWindow* window() const override { return WindowOf(map_); }
  QAccessibleInterface* parent() const override;
  QAccessibleInterface* child(int index) const override;
  int childCount() const override {
    // Counted from what the view shows inside the tile, not from the row's children in the report.
    // child, childAt and indexOfChild use positions in this same list, so the four must keep to
    // one source.
    return isValid() ? static_cast<int>(map_->ShownChildren(row_).size()) : 0;
  }
  int indexOfChild(const QAccessibleInterface* child) const override;
  QAccessibleInterface* childAt(int x, int y) const override {
    if (!isValid()) return nullptr;
    QPoint at = map_->mapFromGlobal(QPoint(x, y));
    std::vector<int> kids = map_->ShownChildren(row_);
    // Looks one level down only. A point on the tile itself, outside its children, gives null, and
    // a deeper tile is reached by asking the child in turn.
    for (size_t i = 0; i < kids.size(); ++i) {
      if (map_->TileRect(kids[i]).contains(at)) return child(static_cast<int>(i));
    }
    return nullptr;
  }
  QString text(QAccessible::Text t) const override {
    if (!isValid()) return {};
    if (t == QAccessible::Name) return map_->TileName(row_);
    if (t == QAccessible::Description) return map_->TileToolTip(row_);
    return {};
  }
  QRect rect() const override {
    if (!isValid()) return {};
    // The tile's rectangle has fractional edges and is widened to whole pixels: from 10.4 to 20.2
    // becomes from 10 to 21.
    QRect r = map_->TileRect(row_).toAlignedRect();
    return QRect(map_->mapToGlobal(r.topLeft()), r.size());
  }
  QAccessible::Role role() const override { return QAccessible::ListItem; }
  QAccessible::State state() const override {
    QAccessible::State s;
    if (!isValid()) {
      s.invalid = true;
      return s;
    }
    s.selectable = true;
    s.focusable = true;
    s.selected = map_->Selected() == row_;
    // The keyboard focus belongs to the whole map, so the selected tile stands in for it.
    s.focused = s.selected && map_->hasFocus();
    s.expandable = childCount() > 0;
    // Tiles inside are shown already and no action here folds them, so a tile with children is
    // reported as open.
    s.expanded = s.expandable;
    return s;
  }
  int Row() const { return row_; }

 private:
  QPointer<TreemapView> map_;
  int row_;
};

// The treemap: a list whose one child is the tile of the report's top.
class TreemapAccessible : public QAccessibleWidget {
 public:
  explicit TreemapAccessible(TreemapView* map)
      : QAccessibleWidget(map, QAccessible::List), key_(map) {
    Maps()[key_] = this;
  }
  ~TreemapAccessible() override { Maps().erase(key_); }
  TreemapView* Map() const { return static_cast<TreemapView*>(widget()); }
  // An empty rectangle for row 0 means that nothing is drawn, and then the map has no children.
  int childCount() const override { return Map()->TileRect(0).isEmpty() ? 0 : 1; }
  QAccessibleInterface* child(int index) const override {
    return index == 0 && childCount() == 1 ? Tile(0) : nullptr;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    // The null test matters: Find(0) is null too while the top tile has not been asked for, and
    // the two would compare equal.
    return child != nullptr && child == tiles_.Find(0) ? 0 : -1;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    QAccessibleInterface* top = child(0);
    return top != nullptr && top->rect().contains(x, y) ? top : nullptr;
  }
  QString text(QAccessible::Text t) const override {
    QString text = QAccessibleWidget::text(t);
    // Row 0 has a name to add only when there is a report with rows.
    if (t == QAccessible::Description && Map()->Report() != nullptr &&
        !Map()->Report()->rows.empty()) {
      text += QStringLiteral(". ") + Map()->TileName(0);
    }
    return text;
  }
  // Tiles of every depth are kept in this one map by report row, so a tile reached as a child, as
  // a parent or by selection is the same interface.
  QAccessibleInterface* Tile(int row) const {
    return tiles_.Get(row, [&] { return new TileAccessible(Map(), row); });
  }
  // Drops them all, unlike a list's rows: after a new report or layout the same row number may
  // stand for another container.
  void TilesChanged() { tiles_.Clear(); }

 private:
  const QObject* key_;
  mutable Parts tiles_;
};

QAccessibleInterface* TileAccessible::parent() const {
  if (map_ == nullptr) return nullptr;
  auto it = Maps().find(map_.data());
  if (it == Maps().end()) return QAccessible::queryAccessibleInterface(map_.data());
  const SubtreeReport* report = map_->Report();
  // The top, and a row that the present report no longer has, hang directly under the map. A row
  // whose parent is 1 gets Tile(1).
  int up = row_ == 0 || report == nullptr || static_cast<size_t>(row_) >= report->rows.size()
               ? -1
               : report->rows[row_].parent;
  return up < 0 ? static_cast<QAccessibleInterface*>(it->second) : it->second->Tile(up);
}

QAccessibleInterface* TileAccessible::child(int index) const {
  if (!isValid()) return nullptr;
  std::vector<int> kids = map_->ShownChildren(row_);
  auto it = Maps().find(map_.data());
  if (index < 0 || static_cast<size_t>(index) >= kids.size() || it == Maps().end()) return nullptr;
  // Turns a position into a report row: with rows 3 and 7 shown inside, child 1 is Tile(7).
  return it->second->Tile(kids[index]);
}

int TileAccessible::indexOfChild(const QAccessibleInterface* child) const {
  // Null and interfaces of other kinds fail the cast and give -1; tiles are matched by row number,
  // not by address.
  const auto* tile = dynamic_cast<const TileAccessible*>(child);
  if (tile == nullptr || !isValid()) return -1;
  std::vector<int> kids = map_->ShownChildren(row_);
  auto it = std::find(kids.begin(), kids.end(), tile->Row());
  return it == kids.end() ? -1 : static_cast<int>(it - kids.begin());
}

// Qt asks with the object's class name and then with those of its base classes, so the casts below
// rest on the name matched. Null lets Qt go on looking, down to its own interface for plain
// widgets.
QAccessibleInterface* Factory(const QString& key, QObject* object) {
  // The program's own top-level windows are windows to a screen reader, which then says their
  // title when they come up (a plain widget would be a pane).
  if (key == QLatin1String("qm::TMainForm") || key == QLatin1String("qm::ReportWindow") ||
      key == QLatin1String("qm::HistoryChart") || key == QLatin1String("qm::ChangesView")) {
    auto* widget = static_cast<QWidget*>(object);
    if (widget->isWindow()) return new QAccessibleWidget(widget, QAccessible::Window);
    return nullptr;
  }
  if (key == QLatin1String("qm::TListBox")) {
    return new ListBoxAccessible(static_cast<TListBox*>(object));
  }
  if (key == QLatin1String("qm::TreemapView")) {
    return new TreemapAccessible(static_cast<TreemapView*>(object));
  }
  return nullptr;
}

void Announce(QAccessibleInterface* iface, QAccessible::Event type) {
  if (iface == nullptr || !QAccessible::isActive()) return;
  // Made from the interface rather than from an object, as rows and tiles have none.
  QAccessibleEvent event(iface, type);
  QAccessible::updateAccessibility(&event);
}

}  // namespace

void InstallAccessibility() {
  static std::once_flag once;
  std::call_once(once, [] { QAccessible::installFactory(Factory); });
}

void ListRowsChanged(TListBox* list) {
  auto it = Lists().find(list);
  // No interface yet means that nobody has read this list, so there is nothing to refresh or
  // announce.
  if (it == Lists().end()) return;
  // Rows that are gone are dropped before the announcement, because a reader may ask for the
  // children as soon as it hears of the change.
  it->second->RowsChanged();
  Announce(it->second, QAccessible::ObjectReorder);
}

void ListCurrentChanged(TListBox* list, int row) {
  auto it = Lists().find(list);
  // Row -1 ends here, so a selection that was cleared is not announced.
  if (it == Lists().end() || row < 0 || row >= it->second->childCount()) return;
  QAccessibleInterface* iface = it->second->Row(row);
  Announce(iface, QAccessible::Selection);
  // Focus is announced only when the box has it; otherwise a change made by the program would pull
  // the reader away from where the user is.
  if (list->hasFocus()) Announce(iface, QAccessible::Focus);
}

void TreemapChanged(TreemapView* map) {
  auto it = Maps().find(map);
  if (it == Maps().end()) return;
  // Old tiles go first, so that what is read after the announcement is made afresh from the new
  // layout.
  it->second->TilesChanged();
  Announce(it->second, QAccessible::ObjectReorder);
}

void TreemapSelectionChanged(TreemapView* map, int row) {
  auto it = Maps().find(map);
  // A row without a visible tile is left out; Tile would otherwise make an interface that is
  // invalid from the start.
  if (it == Maps().end() || row < 0 || map->TileRect(row).isEmpty()) return;
  QAccessibleInterface* iface = it->second->Tile(row);
  Announce(iface, QAccessible::Selection);
  if (map->hasFocus()) Announce(iface, QAccessible::Focus);
}

}  // namespace qm
