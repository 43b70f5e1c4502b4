// The main window's behaviour: start-up and the tree box, the commands and their queue while one
// runs, the stop, listing, going into and up, and the counts and their labels. Its controls and
// layout are MainLayout.cpp's.
#include "main.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QShortcut>
#include <QSignalBlocker>
#include <QStringList>
#include <cstring>
#include <string_view>
#include <utility>

#include "CancellableClient.h"
#include "CountContext.h"
#include "FindBar.h"
#include "NamePaths.h"
#include "ReportWindow.h"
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

// Why a call failed, as the client's status table says it.
QString Because(int32_t status) {
  return QString::fromUtf8(StatusText(status));
}

// The final text of a subtree count: the total, and when it lacks objects, why. The most frequent
// cause stands for all; the tooltip of the label lists the containers.
QString SubtreeOutcome(const TSubtreeTotal& total, bool cancelled) {
  QString text = QString::number(total.Total) + QStringLiteral(" objects in subcontainers");
  if (!cancelled && total.Unread.empty()) return text;
  QStringList notes;
  if (cancelled) notes << QStringLiteral("cancelled");
  if (!total.Unread.empty()) {
    std::map<int32_t, int> causes;
    for (const auto& [name, status] : total.Unread) ++causes[status];
    auto most = causes.begin();
    for (auto it = causes.begin(); it != causes.end(); ++it) {
      if (it->second > most->second) most = it;
    }
    size_t n = total.Unread.size();
    notes << QStringLiteral("%1 %2 could not be read (%3%4)")
                 .arg(n)
                 .arg(n == 1 ? QStringLiteral("container") : QStringLiteral("containers"))
                 .arg(Because(most->first))
                 .arg(causes.size() > 1 ? QStringLiteral(", and other causes") : QString());
  }
  return text + QStringLiteral(" \u2014 ") +
         (cancelled ? QStringLiteral("partial: ") : QStringLiteral("incomplete: ")) +
         notes.join(QStringLiteral("; "));
}

QString UnreadList(const TSubtreeTotal& total) {
  constexpr size_t kShown = 20;
  if (total.Unread.empty()) return {};
  QString text = QStringLiteral("Could not be read:");
  size_t shown = 0;
  for (const auto& [name, status] : total.Unread) {
    if (shown++ == kShown) break;
    text += QStringLiteral("\n") + FromUtf8(name) + QStringLiteral(": ") + Because(status);
  }
  if (total.Unread.size() > kShown) {
    text += QStringLiteral("\nand %1 more").arg(total.Unread.size() - kShown);
  }
  return text;
}

}  // namespace

TMainForm::TMainForm(CancellableClient* gate, QWidget* parent) : QWidget(parent), gate_(gate) {
  BuildLayout();
  Command({}, [this] { FormCreate(); });
}

TMainForm::~TMainForm() {
  if (MainForm == this) MainForm = nullptr;
  // The windows it owns (a report, its chart) go after this body, and the focus moves as they
  // close: what the form hears from the application must not reach a form half destroyed.
  disconnect(qApp, nullptr, this, nullptr);
}

void TMainForm::Command(QString what, std::function<void()> command) {
  if (busy_ > 0) {
    if (!closeRequested_) {
      heldBack_.push_back({std::move(what), std::move(command)});
      ShowWaiting();
    }
    return;
  }
  ++busy_;
  // Each command is one operation: the tree's deadline bounds it, whatever its server does.
  auto run = [this](const std::function<void()>& what) {
    if (gate_ != nullptr) gate_->StartOperation(SharedContext);
    what();
    if (gate_ != nullptr) gate_->EndOperation();
  };
  run(command);
  while (!closeRequested_) {
    // Esc ended the operation it was pressed in, not the ones that wait.
    if (gate_ != nullptr && gate_->Cancelled()) gate_->Resume();
    if (heldBack_.empty()) break;
    HeldCommand next = std::move(heldBack_.front());
    heldBack_.pop_front();
    ShowWaiting();
    run(next.run);
  }
  heldBack_.clear();
  ShowWaiting();
  --busy_;
  if (closeRequested_) close();
}

void TMainForm::ShowWaiting() {
  QString note;
  if (!heldBack_.empty()) {
    note = QStringLiteral("waiting: ") + heldBack_.front().what;
    if (heldBack_.size() > 1) note += QStringLiteral(" and %1 more").arg(heldBack_.size() - 1);
    if (running_ != nullptr) note += QStringLiteral(" (Esc cancels the %1)").arg(running_);
  }
  LabelStatus2->SetNote(note);
}

void TMainForm::CancelRunning() {
  if (running_ != nullptr && gate_ != nullptr) gate_->Cancel();
}

void TMainForm::FormCreate() {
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
    SelectFirstRow();
    ListBoxContainers->setFocus(Qt::OtherFocusReason);
  } else {
    // Nothing to show: empty boxes, not the controls' design texts.
    QSignalBlocker block(ComboBoxTrees);
    ComboBoxTrees->setEditText(QString());
    EditCurrentContainer->clear();
    EditMyName->clear();
  }
  startFailed_ = !found || !failedTree_.isNull();
  UpdateNotice();
  // A start that opened nothing leaves the keys on what puts it right.
  if (!failedTree_.isNull() && shownTree_.empty()) NoticeRetry->setFocus(Qt::OtherFocusReason);
  CurrentPlatform().SetScreenCursor(crDefault);
}

void TMainForm::RefreshTrees(const QString& select, std::function<bool()> reload) {
  // Not while a listing runs: reading the configuration again may replace the backend it reads.
  Command(QStringLiteral("list the trees again"), [this, select, reload] {
    if (reload && !reload()) return;
    QString tree = select.isEmpty() ? ComboBoxTrees->currentText() : select;
    {
      QSignalBlocker block(ComboBoxTrees);
      ComboBoxTrees->clear();
      InitNetWareClient();
      ListTrees(*treeItems_);
    }
    bool found = treeItems_->Count() >= 1;
    Button1->setEnabled(found);
    Button2->setEnabled(found);
    if (!found) {
      QSignalBlocker block(ComboBoxTrees);
      ComboBoxTrees->setEditText(QString());
      UpdateNotice();
      return;
    }
    if (tree.isEmpty() || treeItems_->IndexOf(ToUtf8(tree)) < 0) {
      std::string primary;
      GetPrimaryTreeName(primary);
      tree = FromUtf8(primary);
    }
    {
      QSignalBlocker block(ComboBoxTrees);
      ComboBoxTrees->setEditText(tree);
    }
    SwitchTo(tree);
  });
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
    // An error box of that operation would keep it, and the program, waiting for an answer.
    if (QWidget* box = QApplication::activeModalWidget(); box != nullptr && box != this) {
      box->close();
    }
    event->ignore();
    return;
  }
  FormClose();
  event->accept();
  emit Closed();
}

void TMainForm::resizeEvent(QResizeEvent* event) {
  if (event != nullptr) QWidget::resizeEvent(event);
  int w = width();
  int bar = MenuBar->sizeHint().height();
  MenuBar->setGeometry(0, 0, w, bar);
  Notice->setGeometry(0, bar, w, Notice->height());
  int top = TopHeight();
  // The find bar, while it shows, stands below the specified controls.
  int found = findShown_ ? FindBar::kHeight : 0;
  int h = std::max(0, height() - top - found);
  ClientArea->setGeometry(0, top, w, h);
  PanelStartTop->setGeometry(0, 0, w, 153);
  PanelStartBottom->setGeometry(0, 153, w, std::max(0, h - 153));
  Splitter1->setGeometry(1, 1, std::max(0, w - 2), std::max(0, h - 153 - 2));
  FindBar1->setGeometry(0, top + std::max(153, h), w, found);
  FormResize();
}

void TMainForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (centred_) return;
  centred_ = true;
  // The keys start where the work is: in the container list, on a row.
  if (!shownTreeText_.isEmpty()) ListBoxContainers->setFocus(Qt::OtherFocusReason);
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
  for (TStatusLabel* label : {LabelStatus1, LabelStatus2}) {
    label->SetCaption(QString());
    label->setToolTip(QString());
  }
}

void TMainForm::SetContext() {
  SwitchTo(ComboBoxTrees->currentText());
}

void TMainForm::SwitchTo(const QString& treeText, bool keepText) {
  std::string tree = Cut(ToUtf8(treeText));
  // What the window shows now, to stay on when the other tree does not open.
  std::string before = shownTree_;
  std::string beforeContainer = ToUtf8(EditCurrentContainer->text());
  LastStatus = ChangeTree(SharedContext, tree);
  int32_t status = LastStatus;
  failedCause_ = status != 0 ? FromUtf8(Client().DirLastErrorText()) : QString();
  // A login the user called off is no error to be told of in a box; the notice says it.
  if (status != kErrLoginCancelled) ReportErrorWithCause(status, kTreeSwitchLabel);
  failedTree_ = status != 0 ? treeText : QString();
  failedStatus_ = status;
  if (status == 0) {
    shownTreeText_ = treeText;
  } else {
    // A switch that failed half-way (the tree opened, its default container did not) left the
    // context on the new tree: back to the tree and container shown.
    if (!before.empty() && TreeOf(SharedContext) != before) {
      Client().DirSetContext(SharedContext, kCtxTreeName, before.c_str());
      Client().DirSetContext(SharedContext, kCtxNameContext, beforeContainer.c_str());
    }
    if (!keepText && !shownTreeText_.isEmpty()) {
      QSignalBlocker block(ComboBoxTrees);
      ComboBoxTrees->setEditText(shownTreeText_);
    }
  }
  bool keysOnNotice = Notice->isAncestorOf(QApplication::focusWidget());
  ShowServer();
  GetContainerInfo();
  // The first tree to open, as at the start: the keys go to its first container.
  if (status == 0 && before.empty()) SelectFirstRow();
  UpdateNotice();
  if (status == 0 && keysOnNotice) ListBoxContainers->setFocus(Qt::OtherFocusReason);
  if (status != 0) emit TreeSwitchFailed(treeText, status);
}

void TMainForm::SetDemo(bool demo) {
  demo_ = demo;
  UpdateNotice();
}

void TMainForm::UpdateNotice() {
  QString text, tip;
  bool retry = false;
  QString shown = shownTree_.empty() ? QString() : shownTreeText_;
  if (!failedTree_.isNull()) {
    retry = true;
    QString still = shown.isEmpty() ? QString()
                                    : QStringLiteral(" The window still shows %1.").arg(shown);
    if (failedStatus_ == kErrLoginCancelled) {
      text = QStringLiteral("Opening tree %1 was cancelled at the password prompt.%2")
                 .arg(failedTree_, still);
    } else if (failedTree_.isEmpty()) {
      text = QStringLiteral("No tree was opened: %1.%2").arg(Because(failedStatus_), still);
    } else {
      text = QStringLiteral("Tree %1 did not open: %2.%3")
                 .arg(failedTree_, Because(failedStatus_), still);
    }
    tip = failedCause_;
  } else if (treeItems_->Count() == 0) {
    text = QStringLiteral("No directory tree is configured: Connect\u2026 (Ctrl+N) adds one.");
  } else if (demo_) {
    text = QStringLiteral("This is the built-in demo directory, not yours: Connect\u2026 (Ctrl+N) "
                          "opens a directory of your own.");
  }
  RetryAction->setEnabled(retry);
  NoticeRetry->setVisible(retry);
  NoticeConnect->setVisible(ConnectAction->isEnabled());
  NoticeText->setText(text);
  NoticeText->setToolTip(tip.isEmpty() ? text : text + QStringLiteral("\n") + tip);
  Notice->setAccessibleDescription(text);
  bool show = !text.isEmpty();
  if (show == !Notice->isHidden()) return;
  // The specified controls keep their size: the window grows or shrinks by the line.
  int change = show ? Notice->height() : -Notice->height();
  Notice->setVisible(show);
  if (!isMaximized() && !isFullScreen()) {
    resize(width(), height() + change);
  } else {
    QResizeEvent again(size(), size());
    resizeEvent(&again);
  }
}

// Which of a tree's servers (replicas) it is connected to, in the tree box's tooltip.
void TMainForm::ShowServer() {
  char server[kNameBufferSize] = {};
  QString where;
  if (Client().DirGetContext(SharedContext, kCtxServer, server) == 0 && server[0] != '\0') {
    where = QStringLiteral("Connected to ") + FromUtf8(std::string(server, strnlen(server, sizeof server)));
    // The URL's scheme does not tell StartTLS: the tree's settings do.
    if (QString how = transportNote_ ? transportNote_(TreeOf(SharedContext)) : QString();
        !how.isEmpty()) {
      where += QStringLiteral(", ") + how;
    }
  }
  ComboBoxTrees->setToolTip(where);
}

void TMainForm::GetContainerInfo() {
  std::string text;
  GetNameContext(SharedContext, text);
  shownTree_ = TreeOf(SharedContext);
  if (shownTree_.empty() && !failedTree_.isNull()) {
    // No tree open, the notice says which did not: no container of none to list.
    EditCurrentContainer->clear();
    EditMyName->clear();
    LabelsClear();
    ListBoxContainers->Model().Clear();
    ListBoxObjects->Model().Clear();
    return;
  }
  EditCurrentContainer->setText(FromUtf8(text));
  EditCurrentContainer->setCursorPosition(0);
  GetMyName(SharedContext, text);
  EditMyName->setText(FromUtf8(text));
  EditMyName->setCursorPosition(0);
  LabelsClear();
  ListBoxContainers->Model().Clear();
  ListBoxObjects->Model().Clear();
  ListBoxContainers->Model().SetSorted(true);
  running_ = "listing";
  ShowWaiting();
  listingProgress_.start();
  int32_t status = ListContainer(SharedContext, ToUtf8(EditCurrentContainer->text()),
                                 ListBoxContainers->ItemsList(), ListBoxObjects->ItemsList());
  listingProgress_.stop();
  running_ = nullptr;
  LabelStatus2->SetCaption(QString());  // the count so far gives way to the outcome
  ShowWaiting();
  ListBoxContainers->Model().SetSorted(false);
  ListBoxObjects->Model().Flush();
  if (EditCurrentContainer->text() != QLatin1String("[root]")) {
    ListBoxContainers->Model().Insert(0, kParentEntry, 0);
  }
  ListBoxContainers->SetItemIndex(-1);
  ListBoxObjects->SetItemIndex(-1);
  listingStatus_ = status;
  ShowListingOutcome(status);
}

void TMainForm::ShowListingProgress() {
  int read = ListBoxObjects->Model().Received();
  LabelStatus2->SetCaption((read == 1 ? QStringLiteral("Listing\u2026 %1 entry so far")
                                      : QStringLiteral("Listing\u2026 %1 entries so far"))
                               .arg(QLocale().toString(read)));
}

void TMainForm::ShowListingOutcome(int32_t status) {
  if (status == 0) return;
  int read = ListBoxObjects->Model().Count();
  if (read == 0 && status != kErrCancelled) {
    LabelStatus2->SetCaption(
        QStringLiteral("Could not list %1: %2").arg(EditCurrentContainer->text(), Because(status)));
  } else {
    LabelStatus2->SetCaption(
        QStringLiteral("List incomplete after %1 entries: %2").arg(read).arg(Because(status)));
  }
}

void TMainForm::GoIntoSelected() {
  std::string name = SelectedName();
  Command(QStringLiteral("go into ") + FromUtf8(name), [this, name] { GoInto(name); });
}

void TMainForm::GoUp() {
  QString current = EditCurrentContainer->text();
  if (current == QLatin1String("[root]") || shownTree_.empty()) return;
  std::string name = ToUtf8(current);
  std::string parent = ParentName(name);
  // The entry of the container come from, as the parent's listing names it.
  std::string from = !name.empty() && name.front() == '.' ? name.substr(1) : name;
  if (size_t dot = from.find('.'); dot != std::string::npos) from.resize(dot);
  Command(QStringLiteral("go up to ") + FromUtf8(parent), [this, parent, from] {
    GoInto(parent);
    int row = ListBoxContainers->Items().IndexOf(from);
    if (row >= 0) ListBoxContainers->SetItemIndex(row);
  });
}

void TMainForm::SelectFirstRow() {
  int rows = ListBoxContainers->Items().Count();
  if (rows == 0) return;
  bool parentFirst = ListBoxContainers->Items().Strings(0) == kParentEntry;
  ListBoxContainers->SetItemIndex(parentFirst && rows > 1 ? 1 : 0);
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ListBoxContainers && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
    if (mods == Qt::NoModifier && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
      GoIntoSelected();
      return true;
    }
    if (mods == Qt::NoModifier && key->key() == Qt::Key_Backspace) {
      GoUp();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TMainForm::ShowKeys() {
  QMessageBox box(QMessageBox::Information, QStringLiteral("Keys of Quillmere"),
                  QStringLiteral("In the container list:\n"
                                 "  Enter\tgo into the selected container\n"
                                 "  Backspace\tgo up to the parent\n"
                                 "  Ctrl+G\tGo into container\n"
                                 "  Ctrl+C\tCount Objects\n"
                                 "  Ctrl+S\tCount Objects in Subtree\n"
                                 "\nAnywhere in the window:\n"
                                 "  Ctrl+R\tSubtree report\n"
                                 "  Ctrl+N\tConnect to a directory\n"
                                 "  F5\tRetry opening the tree that did not open\n"
                                 "  Esc\tcancel the listing or count under way\n"
                                 "  Ctrl+Q\tquit\n"
                                 "  F1\tthis list\n"
                                 "\nTab moves between the controls, top to bottom."),
                  QMessageBox::Close, this);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void TMainForm::ShowAbout() {
  QMessageBox box(QMessageBox::NoIcon, QStringLiteral("About Quillmere"),
                  QStringLiteral("<p><b>Quillmere %1</b></p>"
                                 "<p>Browses a directory tree and counts its objects.</p>"
                                 "<p>Published under the MIT licence.<br>"
                                 "Copyright (c) 2026 The Quillmere developers.</p>")
                      .arg(QStringLiteral(QM_VERSION)),
                  QMessageBox::Close, this);
  box.setTextFormat(Qt::RichText);  // the program's own text
  box.exec();
}

std::string TMainForm::SelectedName() const {
  return SelectedContainerName(*ListBoxContainers, ToUtf8(EditCurrentContainer->text()));
}

void TMainForm::GoInto(const std::string& name) {
  int32_t status = Client().DirSetContext(SharedContext, kCtxNameContext, name.c_str());
  // Read before the listing below makes calls of its own: a reference's URL and how to allow it.
  std::string detail = status != 0 ? Client().DirLastErrorText() : std::string();
  GetContainerInfo();
  if (status != 0) {
    QString text = QStringLiteral("Could not go into %1: %2").arg(FromUtf8(name), Because(status));
    if (!detail.empty()) text += QStringLiteral(" (") + FromUtf8(detail) + QStringLiteral(")");
    LabelStatus1->SetCaption(text);
    LabelStatus1->setToolTip(detail.empty() ? QString() : FromUtf8(detail));
  }
}

TMainForm::CountTarget TMainForm::ShownContainer() const {
  return {shownTree_, EditCurrentContainer->text()};
}

void TMainForm::CountDirect(const CountTarget& target) {
  CountContext context(target.tree, shownTree_);
  int32_t count = 0;
  ShowDirectCount(context.Get(), context.Status(), target.container, count);
}

int32_t TMainForm::ShowDirectCount(DirContext context, int32_t status, const QString& container,
                                   int32_t& count) {
  count = 0;
  const char* outer = running_;
  running_ = "count";
  ShowWaiting();
  QTimer slow;  // a server far away may take seconds
  slow.setSingleShot(true);
  connect(&slow, &QTimer::timeout, this, [this, &container] {
    LabelStatus1->SetCaption(QStringLiteral("Counting the objects in %1\u2026").arg(container));
  });
  slow.start(kProgressMs);
  if (status == 0) status = CountObjects(context, Cut(ToUtf8(container)), count);
  slow.stop();
  running_ = outer;
  ShowWaiting();
  if (status == kErrCancelled || (gate_ != nullptr && gate_->Cancelled())) {
    // Whatever the server answered after Esc is not shown: a part could pass for the whole.
    LabelStatus1->SetCaption(QStringLiteral("Count of %1 cancelled").arg(container));
  } else if (status != 0) {
    LabelStatus1->SetCaption(
        QStringLiteral("Could not count the objects in %1: %2").arg(container, Because(status)));
  } else {
    LabelStatus1->SetCaption(QString::number(count) + QStringLiteral(" objects in ") + container);
  }
  return gate_ != nullptr && gate_->Cancelled() ? kErrCancelled : status;
}

void NoteUnreadContainer(const std::string& container, int32_t status, void* data) {
  // A cancelled count says so as a whole; its containers were not refused.
  if (status == kErrCancelled) return;
  auto* total = static_cast<TSubtreeTotal*>(data);
  total->Unread.emplace(
      !container.empty() && container.front() == '.' ? container.substr(1) : container, status);
}

void AddSubtreeCount(const std::string& parent, const std::string& child, void* data) {
  auto* total = static_cast<TSubtreeTotal*>(data);
  std::string full = JoinName(parent, child);
  int32_t count = 0;
  DirContext context = total->Context != 0 ? total->Context : SharedContext;
  if (int32_t status = CountObjects(context, Cut(full), count); status != 0) {
    NoteUnreadContainer(full, status, data);
    return;
  }
  // 32-bit running total; wraps rather than overflowing into undefined behaviour.
  total->Total =
      static_cast<int32_t>(static_cast<uint32_t>(total->Total) + static_cast<uint32_t>(count));
  total->StatusLabel->SetCaption(QString::number(total->Total) + QStringLiteral(" objects (") +
                                 FromUtf8(full) + QStringLiteral(")"));
  CurrentPlatform().ProcessMessages();
}

void TMainForm::ShowReadProgress(uint64_t entries) {
  if (running_ == nullptr || std::string_view(running_) != "count") return;
  LabelStatus2->SetCaption(QStringLiteral("Counting\u2026 %1 objects read so far").arg(entries));
}

void TMainForm::CountSubtree(const CountTarget& target) {
  CurrentPlatform().SetScreenCursor(crHourGlass);
  SubtreeTotal.Total = 0;
  SubtreeTotal.Unread.clear();
  CountContext context(target.tree, shownTree_);
  int32_t direct = 0;
  int32_t directStatus = ShowDirectCount(context.Get(), context.Status(), target.container, direct);
  SubtreeTotal.StatusLabel = LabelStatus2;
  SubtreeTotal.Context = context.Get();
  running_ = "count";
  ShowWaiting();
  if (context.Status() == 0) {
    WalkSubtree(context.Get(), ToUtf8(target.container), AddSubtreeCount, &SubtreeTotal,
                NoteUnreadContainer);
  } else {
    NoteUnreadContainer(ToUtf8(target.container), context.Status(), &SubtreeTotal);
  }
  running_ = nullptr;
  SubtreeTotal.Context = 0;
  ShowWaiting();
  bool cancelled = gate_ != nullptr && gate_->Cancelled();
  LabelStatus2->SetCaption(SubtreeOutcome(SubtreeTotal, cancelled));
  LabelStatus2->setToolTip(UnreadList(SubtreeTotal));
  if (!cancelled && SubtreeTotal.Unread.empty() && directStatus == 0) {
    // Where the two figures meet, what each counts: the subtree report's total includes the
    // container's own objects, this one does not.
    int64_t whole = static_cast<int64_t>(SubtreeTotal.Total) + direct;
    LabelStatus2->setToolTip(
        QStringLiteral("%1 objects in the containers below %2, not counting its own %3; the "
                       "subtree report (Ctrl+R) counts those too: %4 in all.")
            .arg(SubtreeTotal.Total)
            .arg(target.container)
            .arg(direct)
            .arg(whole));
  }
  CurrentPlatform().SetScreenCursor(crDefault);
}

void TMainForm::OpenReport(const CountTarget& target) {
  QPointer<ReportWindow> report = new ReportWindow(gate_, this);
  auto run = [this, target, report] {
    if (report == nullptr) return;  // closed while its refresh waited
    CountContext context(target.tree, shownTree_);
    running_ = "report";
    ShowWaiting();
    report->Run(context.Get(), context.Status(), target.container);
    running_ = nullptr;
    ShowWaiting();
  };
  // Refresh counts again as a command of its own, held back while another one runs.
  report->SetRefresh([this, target, run] {
    Command(QStringLiteral("Subtree report of ") + target.container, run);
  });
  report->show();
  run();
}

}  // namespace qm
