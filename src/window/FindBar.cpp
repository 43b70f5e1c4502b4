// The find bar's controls and the list model of the entries found.
#include "FindBar.h"

#include <QApplication>
#include <QGridLayout>
#include <QHeaderView>
#include <QKeyEvent>

#include "NamePaths.h"
#include "SafeText.h"

namespace qm {

namespace {

QString Shown(const std::string& text) {
  std::string safe = SafeText(text);
  return QString::fromUtf8(safe.data(), static_cast<qsizetype>(safe.size()));
}

// The first RDN of a dotted name: every "." separates, one inside a value is written \2E.
std::string FirstRdn(const std::string& name) {
  return name.substr(0, name.find('.'));
}

// Enter on a row chooses it; elsewhere the list behaves as any.
class ResultsView : public QTreeView {
 public:
  using QTreeView::QTreeView;

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        currentIndex().isValid()) {
      emit activated(currentIndex());
      event->accept();
      return;
    }
    QTreeView::keyPressEvent(event);
  }
};

// Down (or Page Down) from the text goes to what was found, as in the find fields users know:
// by Tab the list lies past the two buttons.
class FindText : public QLineEdit {
 public:
  FindText(QAbstractItemView* results, QWidget* parent) : QLineEdit(parent), results_(results) {}

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if ((event->key() == Qt::Key_Down || event->key() == Qt::Key_PageDown) &&
        event->modifiers() == Qt::NoModifier && results_->model()->rowCount() > 0) {
      results_->setFocus(Qt::TabFocusReason);
      event->accept();
      return;
    }
    QLineEdit::keyPressEvent(event);
  }

 private:
  QAbstractItemView* results_;
};

}  // namespace

int FoundModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int FoundModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumns;
}

QVariant FoundModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const Row& row = rows_[static_cast<size_t>(index.row())];
  if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
    switch (index.column()) {
      case kName:
        return role == Qt::ToolTipRole ? Shown(row.entry.name) : row.name;
      case kClass:
        return row.objectClass;
      case kContainer:
        return row.container;
      default:
        return {};
    }
  }
  if (role == Qt::AccessibleTextRole && index.column() == kName) return row.name;
  return {};
}

QVariant FoundModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  switch (section) {
    case kName:
      return QStringLiteral("Name");
    case kClass:
      return QStringLiteral("Class");
    case kContainer:
      return QStringLiteral("Container");
    default:
      return {};
  }
}

void FoundModel::Clear() {
  beginResetModel();
  rows_.clear();
  endResetModel();
}

void FoundModel::Add(const FoundEntry& entry) {
  int at = rowCount();
  beginInsertRows(QModelIndex(), at, at);
  rows_.push_back({entry, Shown(FirstRdn(entry.name)), Shown(entry.objectClass),
                   Shown(ParentName(entry.name))});
  endInsertRows();
}

FindBar::FindBar(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("FindBar"));
  setFrameShape(QFrame::StyledPanel);
  setFrameShadow(QFrame::Raised);
  setAccessibleName(QStringLiteral("Find"));

  auto* label = new QLabel(QStringLiteral("Find:"), this);
  Results = new ResultsView(this);
  Text = new FindText(Results, this);
  Text->setAccessibleName(QStringLiteral("Find text"));
  Text->setAccessibleDescription(
      QStringLiteral("Part of a name; Enter finds the entries below the current container whose "
                     "names hold it, and Down goes to the entries found"));
  Text->setToolTip(
      QStringLiteral("Finds the entries below the current container whose names hold this text"));
  Text->setClearButtonEnabled(true);
  label->setBuddy(Text);
  FindButton = new QPushButton(QStringLiteral("Find"), this);
  FindButton->setToolTip(QStringLiteral("Search below the current container (Enter)"));
  CloseButton = new QPushButton(QStringLiteral("Close"), this);
  CloseButton->setToolTip(QStringLiteral("Close the find bar (Esc)"));
  for (QPushButton* button : {FindButton, CloseButton}) {
    button->setAccessibleDescription(button->toolTip());
  }
  Status = new QLabel(this);
  Status->setTextFormat(Qt::PlainText);
  // Its name is its text, what the search came to; the description says what it is.
  Status->setAccessibleDescription(QStringLiteral("What the last search found, or why not all"));
  Results->setModel(&model_);
  Results->setAccessibleName(QStringLiteral("Entries found"));
  Results->setAccessibleDescription(
      QStringLiteral("Name, class and container of each entry found; Enter goes to the entry"));
  Results->setToolTip(QStringLiteral("Enter or double-click goes to the entry"));
  Results->setRootIsDecorated(false);
  Results->setUniformRowHeights(true);
  Results->setItemsExpandable(false);
  Results->setAllColumnsShowFocus(true);
  Results->setSelectionMode(QAbstractItemView::SingleSelection);
  Results->setSelectionBehavior(QAbstractItemView::SelectRows);
  Results->setEditTriggers(QAbstractItemView::NoEditTriggers);
  Results->header()->setStretchLastSection(true);
  Results->header()->resizeSection(FoundModel::kName, 220);
  Results->header()->resizeSection(FoundModel::kClass, 150);

  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(8, 4, 8, 4);
  grid->setHorizontalSpacing(6);
  grid->setVerticalSpacing(3);
  grid->addWidget(label, 0, 0);
  grid->addWidget(Text, 0, 1);
  grid->addWidget(FindButton, 0, 2);
  grid->addWidget(CloseButton, 0, 3);
  grid->addWidget(Status, 1, 0, 1, 4);
  grid->addWidget(Results, 2, 0, 1, 4);
  grid->setColumnStretch(1, 1);
  grid->setRowStretch(2, 1);

  setTabOrder(Text, FindButton);
  setTabOrder(FindButton, CloseButton);
  setTabOrder(CloseButton, Results);

  auto request = [this] { emit FindRequested(Text->text()); };
  connect(Text, &QLineEdit::returnPressed, this, request);
  connect(FindButton, &QPushButton::clicked, this, request);
  connect(CloseButton, &QPushButton::clicked, this, &FindBar::CloseRequested);
  connect(Results, &QAbstractItemView::activated, this,
          [this](const QModelIndex& index) { emit Chosen(index.row()); });
  // The first row found is where Enter in the list goes, without a click first.
  connect(&model_, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex&, int first) {
    if (first == 0 && !Results->currentIndex().isValid()) {
      Results->selectionModel()->setCurrentIndex(model_.index(0, 0),
                                                 QItemSelectionModel::ClearAndSelect |
                                                     QItemSelectionModel::Rows);
    }
  });
}

void FindBar::FocusText() {
  Text->setFocus(Qt::ShortcutFocusReason);
  Text->selectAll();
}

bool FindBar::HasFocusWithin() const {
  QWidget* focus = QApplication::focusWidget();
  return focus != nullptr && isAncestorOf(focus);
}

}  // namespace qm
