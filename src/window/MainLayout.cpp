// The main window's controls and their layout: the fields, the two lists with their menu and
// shortcuts, the buttons and the status labels, sized and ordered as specified, and what each
// control sets off; above them, the menu bar and the notice line.
#include "main.h"
#include <QApplication>
#include <QHBoxLayout>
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
#include "FindBar.h"
#include "NamePaths.h"
#include "ReportWindow.h"
#include "U_NDS.h"

namespace qm {

namespace {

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
       QStringLiteral("Sub-containers of the current container; Enter or a double-click goes into "
                      "one, Backspace goes up; the context menu counts"));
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
  BuildMenus();
  BuildNotice();
  // The specified controls keep their places and sizes inside it; the window grows by the bar.
  ClientArea = new QWidget(this);
  ClientArea->setGeometry(0, TopHeight(), 715, 485);

  PopupMenu1 = new QMenu(this);
  Gointocontainer1 =
      MenuItem(PopupMenu1, QStringLiteral("&Go into container"), Qt::CTRL | Qt::Key_G);
  CountObjects1 = MenuItem(PopupMenu1, QStringLiteral("&Count Objects"), Qt::CTRL | Qt::Key_C);
  CountObjectsinSubtree1 =
      MenuItem(PopupMenu1, QStringLiteral("Count Objects in &Subtree"), Qt::CTRL | Qt::Key_S);
  SubtreeReport1 =
      MenuItem(PopupMenu1, QStringLiteral("Subtree &report\u2026"), Qt::CTRL | Qt::Key_R);
  // An addition: anywhere in the window, from the View menu too.
  SubtreeReport1->setShortcutContext(Qt::WindowShortcut);
  viewMenu->addAction(SubtreeReport1);

  // Window-wide, from the View menu too, as the window's other additions.
  Find1 = new QAction(QStringLiteral("&Find\u2026"), this);
  Find1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F));
  Find1->setShortcutContext(Qt::WindowShortcut);
  addAction(Find1);
  viewMenu->addAction(Find1);

  PanelStartTop = new TPanel(QStringLiteral("PanelStartTop"), ClientArea);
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

  PanelStartBottom = new TPanel(QStringLiteral("PanelStartBottom"), ClientArea);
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
  ListBoxContainers->installEventFilter(this);  // Enter goes in, Backspace goes up

  ListBoxObjects = new TListBox(Splitter1);
  ListBoxObjects->setMinimumWidth(30);
  ListBoxObjects->setToolTip(QStringLiteral("Objects in selected container"));
  ListBoxObjects->Model().SetSorted(true);

  FindBar1 = new FindBar(this);
  FindBar1->hide();

  Splitter1->setStretchFactor(0, 0);
  Splitter1->setStretchFactor(1, 1);
  Splitter1->setSizes({248, 462});
  Splitter1->handle(1)->setCursor(Qt::SplitHCursor);

  // As the controls stand on the screen, top to bottom and left to right.
  setTabOrder(NoticeRetry, NoticeConnect);
  setTabOrder(NoticeConnect, ComboBoxTrees);
  setTabOrder(ComboBoxTrees, EditCurrentContainer);
  setTabOrder(EditCurrentContainer, EditMyName);
  setTabOrder(EditMyName, Button1);
  setTabOrder(Button1, Button2);
  setTabOrder(Button2, ListBoxContainers);
  setTabOrder(ListBoxContainers, ListBoxObjects);
  setTabOrder(ListBoxObjects, FindBar1->Text);
  resize(715, TopHeight() + 485);

  // Each command takes what the user chose when choosing it (the tree box's text of this change,
  // the name the selected entry leads to), in case it is held back while the window refreshes.
  connect(ComboBoxTrees, &QComboBox::editTextChanged, this, [this](const QString& text) {
    textChangedByPick_ = true;
    // The text stays as typed or picked while the user is at it; see below for when it goes back.
    Command(QStringLiteral("switch to tree \"%1\"").arg(text),
            [this, text] { SwitchTo(text, /*keepText=*/true); });
  });
  // The tree box names the tree shown again once the user has left it with a name that opened
  // none, or has picked a tree that did not open.
  auto nameShownTree = [this] {
    Command(QStringLiteral("show the tree's name"), [this] {
      if (shownTreeText_.isEmpty() || ComboBoxTrees->currentText() == shownTreeText_) return;
      QSignalBlocker block(ComboBoxTrees);
      ComboBoxTrees->setEditText(shownTreeText_);
    });
  };
  connect(ComboBoxTrees->lineEdit(), &QLineEdit::returnPressed, this, nameShownTree);
  connect(qApp, &QApplication::focusChanged, this, [this, nameShownTree](QWidget* from, QWidget* to) {
    // Left for another control of the window; not for an error box of a switch, nor the list of
    // the box itself: the user is still at it.
    bool fromBox = from == ComboBoxTrees || (from != nullptr && ComboBoxTrees->isAncestorOf(from));
    if (!fromBox || to == nullptr || to->window() != this) return;
    if (to == ComboBoxTrees || ComboBoxTrees->isAncestorOf(to)) return;
    nameShownTree();
  });
  // Picking the tree whose switch failed tries it again (a pick that changes the text switches
  // through the change above).
  connect(ComboBoxTrees, &QComboBox::activated, this, [this, nameShownTree](int) {
    bool changed = std::exchange(textChangedByPick_, false);
    QString text = ComboBoxTrees->currentText();
    if (changed) return nameShownTree();
    if (failedTree_.isNull() || text != failedTree_) return;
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
  auto goInto = [this] { GoIntoSelected(); };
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
  connect(escape, &QShortcut::activated, this, &TMainForm::Escape);
  connect(Find1, &QAction::triggered, this, &TMainForm::ShowFind);
  connect(FindBar1, &FindBar::CloseRequested, this, &TMainForm::CloseFind);
  connect(FindBar1, &FindBar::FindRequested, this, [this](const QString& text) {
    if (text.isEmpty()) return;
    CountTarget target = ShownContainer();
    Command(QStringLiteral("find \"%1\" below %2").arg(text, target.container),
            [this, target, text] { FindBelow(target, text); });
  });
  connect(FindBar1, &FindBar::Chosen, this, [this](int row) {
    FoundEntry entry = FindBar1->Found().Entry(row);
    std::string tree = foundTree_;
    Command(QStringLiteral("go to ") + QString::fromStdString(entry.name),
            [this, entry, tree] { GoToFound(entry, tree); });
  });
  listingProgress_.setInterval(kProgressMs);
  connect(&listingProgress_, &QTimer::timeout, this, &TMainForm::ShowListingProgress);
  // Once shown, the count so far keeps up with the rows that reach the list.
  auto keepUp = [this] {
    if (listingProgress_.isActive() && !LabelStatus2->Caption().isEmpty()) ShowListingProgress();
  };
  connect(&ListBoxObjects->Model(), &QAbstractItemModel::rowsInserted, this, keepUp);
  connect(&ListBoxObjects->Model(), &QAbstractItemModel::modelReset, this, keepUp);
  connect(RetryAction, &QAction::triggered, this, [this] {
    QString tree = failedTree_;
    if (tree.isNull()) return;
    Command(QStringLiteral("switch to tree \"%1\"").arg(tree), [this, tree] {
      {
        QSignalBlocker block(ComboBoxTrees);
        ComboBoxTrees->setEditText(tree);
      }
      SwitchTo(tree);
    });
  });
  connect(NoticeRetry, &QPushButton::clicked, RetryAction, &QAction::trigger);
  connect(NoticeConnect, &QPushButton::clicked, ConnectAction, &QAction::trigger);
  NameForScreenReaders(*this);
}

void TMainForm::BuildMenus() {
  MenuBar = new QMenuBar(this);
  MenuBar->setAccessibleName(QStringLiteral("Menu bar"));
  ConnectionMenu = MenuBar->addMenu(QStringLiteral("C&onnection"));
  ConnectAction = ConnectionMenu->addAction(QStringLiteral("Co&nnect\u2026"));
  ConnectAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
  ConnectAction->setShortcutContext(Qt::WindowShortcut);
  ConnectAction->setToolTip(QStringLiteral("Connect to a directory of your own"));
  EditAction = ConnectionMenu->addAction(QStringLiteral("&Edit this tree's connection\u2026"));
  RetryAction = ConnectionMenu->addAction(QStringLiteral("&Retry opening the tree"));
  RetryAction->setShortcut(QKeySequence(Qt::Key_F5));
  RetryAction->setShortcutContext(Qt::WindowShortcut);
  RetryAction->setEnabled(false);
  RemoveAction = ConnectionMenu->addAction(QStringLiteral("Re&move this tree's connection\u2026"));
  // Without the program's connection dialog behind them there is nothing to edit or remove.
  EditAction->setEnabled(false);
  RemoveAction->setEnabled(false);
  ConnectAction->setEnabled(false);
  ConnectionMenu->addSeparator();
  QuitAction = ConnectionMenu->addAction(QStringLiteral("&Quit"));
  QuitAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  QuitAction->setShortcutContext(Qt::WindowShortcut);
  connect(QuitAction, &QAction::triggered, this, &QWidget::close);

  viewMenu = MenuBar->addMenu(QStringLiteral("&View"));

  HelpMenu = MenuBar->addMenu(QStringLiteral("&Help"));
  KeysAction = HelpMenu->addAction(QStringLiteral("&Keys"));
  KeysAction->setShortcut(QKeySequence(Qt::Key_F1));
  KeysAction->setShortcutContext(Qt::WindowShortcut);
  AboutAction = HelpMenu->addAction(QStringLiteral("&About Quillmere"));
  connect(KeysAction, &QAction::triggered, this, &TMainForm::ShowKeys);
  connect(AboutAction, &QAction::triggered, this, &TMainForm::ShowAbout);
}

void TMainForm::BuildNotice() {
  Notice = new QFrame(this);
  Notice->setFrameShape(QFrame::StyledPanel);
  Notice->setAutoFillBackground(true);
  QPalette palette = Notice->palette();
  palette.setColor(QPalette::Window, QColor(0xff, 0xf4, 0xc4));  // a note, not an alarm
  palette.setColor(QPalette::WindowText, Qt::black);
  Notice->setPalette(palette);
  Notice->setAccessibleName(QStringLiteral("Notice"));
  auto* row = new QHBoxLayout(Notice);
  row->setContentsMargins(8, 2, 4, 2);
  NoticeText = new QLabel(Notice);
  NoticeText->setTextFormat(Qt::PlainText);  // it names trees and quotes the client
  NoticeText->setAccessibleName(QStringLiteral("Notice"));
  NoticeText->setTextInteractionFlags(Qt::TextSelectableByMouse);
  NoticeText->setMinimumWidth(100);
  NoticeText->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  NoticeRetry = new QPushButton(QStringLiteral("Retr&y"), Notice);
  NoticeRetry->setAccessibleName(QStringLiteral("Retry opening the tree"));
  NoticeConnect = new QPushButton(QStringLiteral("Co&nnect\u2026"), Notice);
  NoticeConnect->setAccessibleName(QStringLiteral("Connect to a directory"));
  row->addWidget(NoticeText, 1);
  row->addWidget(NoticeRetry);
  row->addWidget(NoticeConnect);
  Notice->setFixedHeight(30);
  Notice->hide();
}

int TMainForm::TopHeight() const {
  return MenuBar->sizeHint().height() + (Notice->isHidden() ? 0 : Notice->height());
}

}  // namespace qm
