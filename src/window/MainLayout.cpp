// The main window's controls and their layout: the fields, the two lists with their menu and
// shortcuts, the buttons and the status labels, sized and ordered as specified, and what each
// control sets off.
#include "main.h"
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QLocale>
#include <QScreen>
#include <QShortcut>
#include <QSignalBlocker>
#include <QStringList>
#include <cstring>
#include <utility>
#include "Accessibility.h"
#include "CancellableClient.h"
#include "NamePaths.h"
#include "ReportWindow.h"
#include "U_NDS.h"

namespace qm {

namespace {


QString FromUtf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QAction* MenuItem(QMenu* menu, const QString& caption, QKeyCombination key) {
  QAction* action = menu->addAction(caption);
  action->setShortcut(QKeySequence(key));
  // Honoured only while the list that owns the menu, or a child of it, has the focus.
  action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  return action;
}

// What a screen reader says of each control. The fields, lists and status labels show no caption
// of their own, so their names are given here; a button's caption is its name.
void NameForScreenReaders(TMainForm& form) {
  auto name = [](QWidget* widget, const QString& text, const QString& description) {
    widget->setAccessibleName(text);
    widget->setAccessibleDescription(description);
  };
  name(form.ComboBoxTrees, QStringLiteral("Tree"),
       QStringLiteral("The tree shown; pick another to switch to it"));
  // On Linux Qt names a combo box by the text it shows and says what it is by the label for it.
  // The window has no visible label there, so a hidden one says it.
  auto* treeLabel = new QLabel(QStringLiteral("Tree"), form.PanelStartTop);
  treeLabel->setBuddy(form.ComboBoxTrees);
  treeLabel->hide();
  name(form.EditCurrentContainer, QStringLiteral("Current Container"),
       QStringLiteral("The container whose entries the lists show"));
  name(form.EditMyName, QStringLiteral("My User Name"),
       QStringLiteral("Who is logged in to the tree"));
  name(form.Button1, form.Button1->text().remove(QLatin1Char('&')), form.Button1->toolTip());
  name(form.Button2, form.Button2->text().remove(QLatin1Char('&')), form.Button2->toolTip());
  name(form.ListBoxContainers, QStringLiteral("Containers"),
       QStringLiteral("Sub-containers of the current container; a double-click goes into one, "
                      "the context menu counts"));
  name(form.ListBoxObjects, QStringLiteral("Objects"),
       QStringLiteral("All objects in the current container"));
  // A status label's name is its text, the result it shows.
  form.LabelStatus1->setAccessibleDescription(QStringLiteral("The result of Count Objects"));
  form.LabelStatus2->setAccessibleDescription(
      QStringLiteral("The result of Count Objects in Subtree, or the listing's progress"));
}

}  // namespace

void TMainForm::BuildLayout() {
  InstallAccessibility();  // before anything asks what this window is
  setWindowTitle(QStringLiteral("Quillmere"));
  setFont(WindowFont());
  resize(715, 485);

  PopupMenu1 = new QMenu(this);
  Gointocontainer1 =
      MenuItem(PopupMenu1, QStringLiteral("&Go into container"), Qt::CTRL | Qt::Key_G);
  CountObjects1 = MenuItem(PopupMenu1, QStringLiteral("&Count Objects"), Qt::CTRL | Qt::Key_C);
  CountObjectsinSubtree1 =
      MenuItem(PopupMenu1, QStringLiteral("Count Objects in &Subtree"), Qt::CTRL | Qt::Key_S);
  SubtreeReport1 =
      MenuItem(PopupMenu1, QStringLiteral("Subtree &report\u2026"), Qt::CTRL | Qt::Key_R);

  PanelStartTop = new TPanel(QStringLiteral("PanelStartTop"), this);
  PanelStartTop->setGeometry(0, 0, 715, 153);

  LabelStatus1 = new TStatusLabel(PanelStartTop);
  LabelStatus1->move(368, 104);
  LabelStatus1->SetCaption(QStringLiteral("XXX"));
  LabelStatus2 = new TStatusLabel(PanelStartTop);
  LabelStatus2->move(368, 120);
  LabelStatus2->SetCaption(QStringLiteral("XXX"));

  EditCurrentContainer = new QLineEdit(QStringLiteral("EditCurrentContainer"), PanelStartTop);
  EditCurrentContainer->setGeometry(8, 40, 537, 23);
  EditCurrentContainer->setReadOnly(true);
  EditCurrentContainer->setToolTip(QStringLiteral("Current Container"));

  EditMyName = new QLineEdit(QStringLiteral("EditMyName"), PanelStartTop);
  EditMyName->setGeometry(8, 72, 537, 23);
  EditMyName->setReadOnly(true);
  EditMyName->setToolTip(QStringLiteral("My User Name"));

  Button1 = new QPushButton(QStringLiteral("&Count Objects"), PanelStartTop);
  Button1->setGeometry(8, 104, 169, 33);
  Button1->setToolTip(QStringLiteral("Count direct child NDS objects in current container"));

  Button2 = new QPushButton(QStringLiteral("Count Objects in &Subtree"), PanelStartTop);
  Button2->setGeometry(192, 104, 161, 33);
  Button2->setToolTip(
      QStringLiteral("Count direct and indirect child NDS objects in current container"));

  ComboBoxTrees = new TComboBox(PanelStartTop);
  ComboBoxTrees->setEditable(true);
  ComboBoxTrees->setInsertPolicy(QComboBox::NoInsert);
  ComboBoxTrees->setMaxVisibleItems(8);
  ComboBoxTrees->setCompleter(nullptr);  // every typed letter is a change of its own
  ComboBoxTrees->setGeometry(8, 8, 537, 23);
  ComboBoxTrees->setEditText(QStringLiteral("ComboBoxTrees"));
  treeItems_ = std::make_unique<ComboBoxItems>(*ComboBoxTrees);

  PanelStartBottom = new TPanel(QStringLiteral("PanelStartBottom"), this);
  PanelStartBottom->setGeometry(0, 153, 715, 332);

  Splitter1 = new QSplitter(Qt::Horizontal, PanelStartBottom);
  Splitter1->setGeometry(1, 1, 713, 330);
  Splitter1->setHandleWidth(3);
  Splitter1->setChildrenCollapsible(false);
  Splitter1->setOpaqueResize(true);

  ListBoxContainers = new TListBox(Splitter1);
  ListBoxContainers->setMinimumWidth(30);
  ListBoxContainers->setToolTip(QStringLiteral("Containers - Double-click to change"));
  ListBoxContainers->setContextMenuPolicy(Qt::CustomContextMenu);
  ListBoxContainers->Model().SetSorted(true);
  ListBoxContainers->addAction(Gointocontainer1);
  ListBoxContainers->addAction(CountObjects1);
  ListBoxContainers->addAction(CountObjectsinSubtree1);
  ListBoxContainers->addAction(SubtreeReport1);

  ListBoxObjects = new TListBox(Splitter1);
  ListBoxObjects->setMinimumWidth(30);
  ListBoxObjects->setToolTip(QStringLiteral("Objects in selected container"));
  ListBoxObjects->Model().SetSorted(true);

  Splitter1->setStretchFactor(0, 0);
  Splitter1->setStretchFactor(1, 1);
  Splitter1->setSizes({248, 462});
  Splitter1->handle(1)->setCursor(Qt::SplitHCursor);

  setTabOrder(EditCurrentContainer, EditMyName);
  setTabOrder(EditMyName, Button1);
  setTabOrder(Button1, Button2);
  setTabOrder(Button2, ComboBoxTrees);
  setTabOrder(ComboBoxTrees, ListBoxContainers);
  setTabOrder(ListBoxContainers, ListBoxObjects);

  // Each command takes what the user chose when choosing it (the tree box's text of this change,
  // the name the selected entry leads to), in case it is held back while the window refreshes.
  connect(ComboBoxTrees, &QComboBox::editTextChanged, this, [this](const QString& text) {
    textChangedByPick_ = true;
    Command(QStringLiteral("switch to tree \"%1\"").arg(text), [this, text] { SwitchTo(text); });
  });
  // Picking the tree whose switch failed tries it again (a pick that changes the text switches
  // through the change above).
  connect(ComboBoxTrees, &QComboBox::activated, this, [this](int) {
    bool changed = std::exchange(textChangedByPick_, false);
    QString text = ComboBoxTrees->currentText();
    if (changed || failedTree_.isNull() || text != failedTree_) return;
    Command(QStringLiteral("switch to tree \"%1\"").arg(text), [this, text] { SwitchTo(text); });
  });
  auto count = [this] {
    CountTarget target = ShownContainer();
    Command(QStringLiteral("Count Objects in ") + target.container,
            [this, target] { CountDirect(target); });
  };
  auto countSubtree = [this] {
    CountTarget target = ShownContainer();
    Command(QStringLiteral("Count Objects in Subtree of ") + target.container,
            [this, target] { CountSubtree(target); });
  };
  auto goInto = [this] {
    std::string name = SelectedName();
    Command(QStringLiteral("go into ") + FromUtf8(name), [this, name] { GoInto(name); });
  };
  connect(Button1, &QPushButton::clicked, this, count);
  connect(Button2, &QPushButton::clicked, this, countSubtree);
  connect(Gointocontainer1, &QAction::triggered, this, goInto);
  connect(CountObjects1, &QAction::triggered, this, count);
  connect(CountObjectsinSubtree1, &QAction::triggered, this, countSubtree);
  connect(SubtreeReport1, &QAction::triggered, this, [this] {
    CountTarget target = ShownContainer();
    Command(QStringLiteral("Subtree report of ") + target.container,
            [this, target] { OpenReport(target); });
  });
  connect(ListBoxContainers, &TListBox::DoubleClicked, this, goInto);
  connect(ListBoxContainers, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    PopupMenu1->popup(ListBoxContainers->viewport()->mapToGlobal(pos));
  });
  connect(PanelStartTop, &TPanel::Resized, this, &TMainForm::FormResize);
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, &TMainForm::CancelRunning);
  listingProgress_.setInterval(kProgressMs);
  connect(&listingProgress_, &QTimer::timeout, this, &TMainForm::ShowListingProgress);
  // Once shown, the count so far keeps up with the rows that reach the list.
  auto keepUp = [this] {
    if (listingProgress_.isActive() && !LabelStatus2->Caption().isEmpty()) ShowListingProgress();
  };
  connect(&ListBoxObjects->Model(), &QAbstractItemModel::rowsInserted, this, keepUp);
  connect(&ListBoxObjects->Model(), &QAbstractItemModel::modelReset, this, keepUp);
  NameForScreenReaders(*this);
}

}  // namespace qm
