#include "main.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QSignalBlocker>

#include "CancellableClient.h"
#include "NamePaths.h"
#include "U_NDS.h"

namespace qm {

TMainForm* MainForm = nullptr;
DirContext SharedContext = 0;
TSubtreeTotal SubtreeTotal;

namespace {

constexpr size_t kMaxName = 255;
constexpr const char* kTreeSwitchLabel = "DSChangeCurrentTree";

QString FromUtf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string ToUtf8(const QString& text) {
  return text.toUtf8().toStdString();
}

std::string Cut(std::string text) {
  if (text.size() > kMaxName) text.resize(kMaxName);
  return text;
}

// Labels size themselves to their text, one line high.
void SetLabel(QLabel* label, const QString& text) {
  label->setText(text);
  // The width the label's own size hint would give, without laying the text out again.
  int width = label->fontMetrics().horizontalAdvance(text) + label->contentsMargins().left() +
              label->contentsMargins().right();
  label->resize(width, 15);
}

QAction* MenuItem(QMenu* menu, const QString& caption, QKeyCombination key) {
  QAction* action = menu->addAction(caption);
  action->setShortcut(QKeySequence(key));
  // Honoured only while the list that owns the menu, or a child of it, has the focus.
  action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  return action;
}

}  // namespace

TMainForm::TMainForm(CancellableClient* gate, QWidget* parent) : QWidget(parent), gate_(gate) {
  BuildLayout();
  FormCreate();
}

TMainForm::~TMainForm() {
  if (MainForm == this) MainForm = nullptr;
}

void TMainForm::BuildLayout() {
  setWindowTitle(QStringLiteral("Quillmere"));
  QFont font(QStringLiteral("Arial"));
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(12);
  setFont(font);
  resize(715, 485);

  PopupMenu1 = new QMenu(this);
  Gointocontainer1 =
      MenuItem(PopupMenu1, QStringLiteral("&Go into container"), Qt::CTRL | Qt::Key_G);
  CountObjects1 = MenuItem(PopupMenu1, QStringLiteral("&Count Objects"), Qt::CTRL | Qt::Key_C);
  CountObjectsinSubtree1 =
      MenuItem(PopupMenu1, QStringLiteral("Count Objects in &Subtree"), Qt::CTRL | Qt::Key_S);

  PanelStartTop = new TPanel(QStringLiteral("PanelStartTop"), this);
  PanelStartTop->setGeometry(0, 0, 715, 153);

  LabelStatus1 = new QLabel(PanelStartTop);
  LabelStatus1->move(368, 104);
  SetLabel(LabelStatus1, QStringLiteral("XXX"));
  LabelStatus2 = new QLabel(PanelStartTop);
  LabelStatus2->move(368, 120);
  SetLabel(LabelStatus2, QStringLiteral("XXX"));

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

  ComboBoxTrees = new QComboBox(PanelStartTop);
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

  connect(ComboBoxTrees, &QComboBox::editTextChanged, this,
          [this] { Command([this] { SetContext(); }); });
  connect(Button1, &QPushButton::clicked, this,
          [this] { Command([this] { CountObjects1Click(); }); });
  connect(Button2, &QPushButton::clicked, this,
          [this] { Command([this] { CountObjectsinSubtree1Click(); }); });
  connect(Gointocontainer1, &QAction::triggered, this,
          [this] { Command([this] { ListBoxContainersDblClick(); }); });
  connect(CountObjects1, &QAction::triggered, this,
          [this] { Command([this] { CountObjects1Click(); }); });
  connect(CountObjectsinSubtree1, &QAction::triggered, this,
          [this] { Command([this] { CountObjectsinSubtree1Click(); }); });
  connect(ListBoxContainers, &TListBox::DoubleClicked, this,
          [this] { Command([this] { ListBoxContainersDblClick(); }); });
  connect(ListBoxContainers, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    PopupMenu1->popup(ListBoxContainers->viewport()->mapToGlobal(pos));
  });
  connect(PanelStartTop, &TPanel::Resized, this, &TMainForm::FormResize);
}

void TMainForm::Command(std::function<void()> command) {
  if (busy_ > 0) {
    if (!closeRequested_) heldBack_.push_back(std::move(command));
    return;
  }
  ++busy_;
  command();
  while (!heldBack_.empty() && !closeRequested_) {
    std::function<void()> next = std::move(heldBack_.front());
    heldBack_.pop_front();
    next();
  }
  heldBack_.clear();
  --busy_;
  if (closeRequested_) close();
}

void TMainForm::FormCreate() {
  ++busy_;
  CurrentPlatform().SetScreenCursor(crHourGlass);
  LabelsClear();
  InitNetWareClient();
  Client().DirCreateContext(SharedContext);
  {
    // Filling an empty editable box makes Qt show the first item; that is no change by the user.
    QSignalBlocker block(ComboBoxTrees);
    ListTrees(*treeItems_);
  }
  bool found = treeItems_->Count() >= 1;
  Button1->setEnabled(found);
  Button2->setEnabled(found);
  if (found) {
    std::string name;
    GetPrimaryTreeName(name);
    {
      QSignalBlocker block(ComboBoxTrees);
      ComboBoxTrees->setEditText(FromUtf8(name));
    }
    SetContext();
  } else {
    QSignalBlocker block(ComboBoxTrees);
    ComboBoxTrees->setEditText(QStringLiteral("ComboBoxTrees"));
  }
  CurrentPlatform().SetScreenCursor(crDefault);
  --busy_;
}

void TMainForm::FormClose() {
  if (contextFreed_) return;
  contextFreed_ = true;
  Client().DirFreeContext(SharedContext);
}

void TMainForm::closeEvent(QCloseEvent* event) {
  if (busy_ > 0) {
    // A listing or count is under way inside this event: end it, and close once it has unwound.
    closeRequested_ = true;
    if (gate_ != nullptr) gate_->Cancel();
    hide();
    event->ignore();
    return;
  }
  FormClose();
  event->accept();
}

void TMainForm::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  int w = width();
  int h = height();
  PanelStartTop->setGeometry(0, 0, w, 153);
  PanelStartBottom->setGeometry(0, 153, w, std::max(0, h - 153));
  Splitter1->setGeometry(1, 1, std::max(0, w - 2), std::max(0, h - 153 - 2));
  FormResize();
}

void TMainForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (centred_) return;
  centred_ = true;
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame = frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }
}

void TMainForm::FormResize() {
  EditCurrentContainer->move(8, EditCurrentContainer->y());
  int width = PanelStartTop->width() - 16;
  EditCurrentContainer->resize(width, EditCurrentContainer->height());
  EditMyName->resize(width, EditMyName->height());
  ComboBoxTrees->resize(width, ComboBoxTrees->height());
}

void TMainForm::LabelsClear() {
  SetLabel(LabelStatus1, QString());
  SetLabel(LabelStatus2, QString());
}

void TMainForm::SetContext() {
  std::string tree = Cut(ToUtf8(ComboBoxTrees->currentText()));
  LastStatus = ChangeTree(SharedContext, tree);
  ReportError(LastStatus, kTreeSwitchLabel);
  GetContainerInfo();
}

void TMainForm::GetContainerInfo() {
  std::string text;
  GetNameContext(SharedContext, text);
  EditCurrentContainer->setText(FromUtf8(text));
  EditCurrentContainer->setCursorPosition(0);
  GetMyName(SharedContext, text);
  EditMyName->setText(FromUtf8(text));
  EditMyName->setCursorPosition(0);
  LabelsClear();
  ListBoxContainers->Model().Clear();
  ListBoxObjects->Model().Clear();
  ListBoxContainers->Model().SetSorted(true);
  ListContainer(SharedContext, ToUtf8(EditCurrentContainer->text()), ListBoxContainers->ItemsList(),
                ListBoxObjects->ItemsList());
  ListBoxContainers->Model().SetSorted(false);
  ListBoxObjects->Model().Flush();
  if (EditCurrentContainer->text() != QLatin1String("[root]")) {
    ListBoxContainers->Model().Insert(0, kParentEntry, 0);
  }
  ListBoxContainers->SetItemIndex(-1);
  ListBoxObjects->SetItemIndex(-1);
}

void TMainForm::ListBoxContainersDblClick() {
  std::string current = ToUtf8(EditCurrentContainer->text());
  std::string name = SelectedContainerName(*ListBoxContainers, current);
  Client().DirSetContext(SharedContext, kCtxNameContext, name.c_str());
  GetContainerInfo();
}

void TMainForm::CountObjects1Click() {
  std::string text = Cut(ToUtf8(EditCurrentContainer->text()));
  int32_t count = 0;
  if (CountObjects(SharedContext, text, count) != 0) return;
  SetLabel(LabelStatus1,
           QString::number(count) + QStringLiteral(" objects in ") + EditCurrentContainer->text());
}

void AddSubtreeCount(const std::string& parent, const std::string& child, void* data) {
  auto* total = static_cast<TSubtreeTotal*>(data);
  std::string full = JoinName(parent, child);
  int32_t count = 0;
  if (CountObjects(SharedContext, Cut(full), count) != 0) return;
  // 32-bit running total; wraps rather than overflowing into undefined behaviour.
  total->Total =
      static_cast<int32_t>(static_cast<uint32_t>(total->Total) + static_cast<uint32_t>(count));
  SetLabel(total->StatusLabel, QString::number(total->Total) + QStringLiteral(" objects (") +
                                   FromUtf8(full) + QStringLiteral(")"));
  CurrentPlatform().ProcessMessages();
}

void TMainForm::CountObjectsinSubtree1Click() {
  CurrentPlatform().SetScreenCursor(crHourGlass);
  SubtreeTotal.Total = 0;
  CountObjects1Click();
  SubtreeTotal.StatusLabel = LabelStatus2;
  WalkSubtree(SharedContext, ToUtf8(EditCurrentContainer->text()), AddSubtreeCount, &SubtreeTotal);
  SetLabel(LabelStatus2,
           QString::number(SubtreeTotal.Total) + QStringLiteral(" objects in subcontainers"));
  CurrentPlatform().SetScreenCursor(crDefault);
}

}  // namespace qm
