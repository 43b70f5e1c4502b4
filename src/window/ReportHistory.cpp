// The History menu of the report window: where a snapshot is kept, and what the user is told when
// the store refuses.
#include "ReportHistory.h"

#include <QApplication>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <ctime>

#include "ChangesView.h"
#include "ClientConfig.h"
#include "CompareView.h"
#include "HistoryChart.h"
#include "ReportWindow.h"
#include "SafeText.h"
#include "SnapshotPicker.h"
#include "U_NDS.h"

namespace qm {

namespace {

// Passes the length along with the bytes, so a NUL inside the text does not cut it short; bytes
// that are not valid UTF-8 come out as replacement characters.
QString Utf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// What the user can do about a store that refuses, beside what is wrong with it.
QString Advice(HistoryStatus status) {
  // A status without advice of its own gives an empty string, and ShowFailure then leaves the
  // paragraph out of the box.
  switch (status) {
    case HistoryStatus::kNewer:
      return QStringLiteral(
          "The history was written by a later version of Quillmere; this one "
          "leaves it as it is.");
    case HistoryStatus::kDamaged:
    case HistoryStatus::kNotAStore:
      return QStringLiteral("The file is left as it is; move it aside to start a new history.");
    case HistoryStatus::kUnusable:
      return QStringLiteral(
          "Check that the file and its folder can be written, or name another "
          "file in QUILLMERE_HISTORY.");
    default:
      return QString();
  }
}

// The one action object is put in both the window and the menu, so enabling or disabling it
// governs the shortcut and the menu entry together. The window is its parent and deletes it.
QAction* AddAction(QWidget* window, QMenu* menu, const QString& text, const QKeySequence& keys,
                   const QString& tip) {
  auto* action = new QAction(text, window);
  action->setShortcut(keys);
  action->setShortcutContext(Qt::WindowShortcut);
  action->setToolTip(tip);
  action->setStatusTip(tip);
  // Shortcuts work anywhere in the window, not only while the menu is open.
  window->addAction(action);
  menu->addAction(action);
  return action;
}

}  // namespace

// Runs inside the report window's own constructor. UpdateActions at the end is harmless that
// early: source_ is still empty, so the tests on the report and on RefreshButton stop before
// reading either. Button has no parent here; it gets one when the window puts it in its bottom
// row.
ReportHistory::ReportHistory(ReportWindow* window)
    : QObject(window), window_(window), compare_(new CompareView(window)) {
  auto* menu = new QMenu(window);
  menu->setAccessibleName(QStringLiteral("History"));
  KeepAction =
      AddAction(window, menu, QStringLiteral("&Keep snapshot"), QKeySequence(Qt::CTRL | Qt::Key_K),
                QStringLiteral("Keep this report in your history of counts"));
  KeepEntriesAction = AddAction(
      window, menu, QStringLiteral("Keep snapshot with &entries"),
      QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_K),
      QStringLiteral("Keep this report with each entry's identity, so that What changed can "
                     "follow entries that moved or were renamed"));
  menu->addSeparator();
  CompareAction = AddAction(window, menu, QStringLiteral("Compare &with\u2026"),
                            QKeySequence(Qt::CTRL | Qt::Key_D),
                            QStringLiteral("Set this report beside a snapshot kept before"));
  ColourByChangeAction = AddAction(window, menu, QStringLiteral("Colour the treemap by &growth"),
                                   QKeySequence(Qt::CTRL | Qt::Key_G),
                                   QStringLiteral("Colour the tiles by how much each container "
                                                  "grew or shrank since the snapshot"));
  ColourByChangeAction->setCheckable(true);
  // Set before the signals are connected, so taking over the comparison's present setting does not
  // send it back as a change.
  ColourByChangeAction->setChecked(compare_->ColourByChange());
  ChangesAction = AddAction(window, menu, QStringLiteral("What c&hanged\u2026"),
                            QKeySequence(Qt::CTRL | Qt::Key_E),
                            QStringLiteral("List the entries added, removed, moved and renamed "
                                           "since the snapshot"));
  EndCompareAction = AddAction(window, menu, QStringLiteral("&End compare"),
                               QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_D),
                               QStringLiteral("Show the report alone again"));
  menu->addSeparator();
  ChartAction = AddAction(window, menu, QStringLiteral("History &chart\u2026"),
                          QKeySequence(Qt::CTRL | Qt::Key_H),
                          QStringLiteral("Chart this container's totals over time"));
  Button = new QPushButton(QStringLiteral("&History"));
  Button->setAccessibleName(QStringLiteral("History"));
  Button->setAccessibleDescription(
      QStringLiteral("Keep this report as a snapshot, compare it with one, chart its history"));
  Button->setMenu(menu);

  // Keep is called through a lambda because triggered carries a bool of its own, which a direct
  // connection would hand to Keep as withEntries.
  connect(KeepAction, &QAction::triggered, this, [this] { Keep(); });
  connect(KeepEntriesAction, &QAction::triggered, this, [this] { KeepWithEntries(); });
  connect(CompareAction, &QAction::triggered, this, &ReportHistory::ChooseAndCompare);
  // The action and the comparison follow each other in both directions. The loop ends by itself,
  // since setChecked with the value the action already has emits no toggled.
  connect(ColourByChangeAction, &QAction::toggled, compare_, &CompareView::SetColourByChange);
  connect(compare_, &CompareView::ColourByChangeChanged, ColourByChangeAction,
          &QAction::setChecked);
  connect(EndCompareAction, &QAction::triggered, compare_, &CompareView::End);
  connect(ChangesAction, &QAction::triggered, this, [this] { ShowChanges(); });
  connect(compare_, &CompareView::Ended, this, &ReportHistory::UpdateActions);
  connect(ChartAction, &QAction::triggered, this, [this] { ShowChart(); });
  // The window emits ReportShown at the end of ShowReport, by which time Run has cleared its
  // running flag, so AfterCount finds the finished report.
  connect(window_, &ReportWindow::ReportShown, this, &ReportHistory::AfterCount);
  UpdateActions();
}

// The old source is dropped first, so a context that failed, or a tree name that cannot be read,
// leaves the tree empty and HasSource false. A missing server name does not matter to HasSource.
void ReportHistory::NoteSource(DirContext context, int32_t status, const QString& container) {
  source_ = SnapshotInfo();
  source_.container = container.toStdString();
  if (status == 0) {
    char tree[kNameBufferSize] = {};
    char server[kNameBufferSize] = {};
    // The history names a tree as its section does, without the client's "_" fill.
    if (Client().DirGetContext(context, kCtxTreeName, tree) == kOk) {
      // Saving and listing both go by this trimmed name; storing it in another form would hide the
      // snapshots kept before.
      source_.tree = std::string(TrimTreeFill(tree));
    }
    if (Client().DirGetContext(context, kCtxServer, server) == kOk) source_.server = server;
  }
  UpdateActions();
}

void ReportHistory::UpdateActions() {
  bool counted = HasSource() && !window_->Running();
  KeepAction->setEnabled(counted && !window_->Report().rows.empty());
  // Without entries in the report, KeepWithEntries has to count again through the Refresh button,
  // so one of the two must be at hand.
  KeepEntriesAction->setEnabled(
      counted && !window_->Report().rows.empty() &&
      (window_->Report().hasEntries || window_->RefreshButton->isEnabled()));
  CompareAction->setEnabled(counted && !window_->Report().rows.empty());
  ColourByChangeAction->setEnabled(compare_->Active());
  EndCompareAction->setEnabled(compare_->Active());
  ChangesAction->setEnabled(compare_->Active());
  // A changes window that is still open is filled again here, so it follows each new count while a
  // comparison is active. The chart below needs no report, just a source, because it draws from
  // the store.
  if (changes_ != nullptr && compare_->Active()) ShowChanges();
  ChartAction->setEnabled(HasSource());
}

// The status line is written before the modal box opens, so the reason stays readable after the
// box is closed. Both texts fill their places in one arg call, so a "%1" inside the store's
// message is left as it is.
void ReportHistory::ShowFailure(const QString& doing, const HistoryResult& result) {
  QString what = Utf8(SafeText(result.message));
  window_->Status->setText(QStringLiteral("%1: %2").arg(doing, what));
  QString advice = Advice(result.status);
  QString text = QStringLiteral("%1.\n\n%2").arg(doing, what);
  if (!advice.isEmpty()) text += QStringLiteral("\n\n") + advice;
  // Matches the wording Keep passes in notKept; whoever changes one of the two must change the
  // other, or this hint disappears.
  if (doing.startsWith(QStringLiteral("The snapshot was not kept"))) {
    text += QStringLiteral(
        "\n\nThe report is still shown; \u201cSave as\u2026\u201d writes it to a "
        "file.");
  }
  QMessageBox::warning(window_, QStringLiteral("History of counts"), text);
}

// Callers pass a store of their own that lives for one operation, so the history is opened afresh
// each time. A missing path is reported like a store that cannot be used, which also brings the
// advice for that status.
bool ReportHistory::OpenStore(HistoryStore& store, const QString& doing) {
  std::string path = DefaultHistoryPath();
  if (path.empty()) {
    ShowFailure(doing, {HistoryStatus::kUnusable,
                        "no place for the history: neither QUILLMERE_HISTORY nor a home folder "
                        "is set"});
    return false;
  }
  if (HistoryResult r = store.Open(path); !r.Ok()) {
    ShowFailure(doing, r);
    return false;
  }
  return true;
}

int64_t ReportHistory::KeepWithEntries() {
  const SubtreeReport& shown = window_->Report();
  if (window_->Running() || shown.rows.empty() || !HasSource()) return 0;
  // When no re-count is possible, Keep(true) either saves the entries that are there or says in
  // the status line why it cannot.
  if (shown.hasEntries || !window_->RefreshButton->isEnabled()) return Keep(true);
  // This window counts with entries from now on, so that a later keep has them at once.
  withEntries_ = true;
  // Both flags must be set before the click, because click() runs the window's refresh before it
  // returns: the count asks CountsWithEntries when it starts, and AfterCount looks at
  // keepAfterCount_ when it ends.
  keepAfterCount_ = true;
  window_->Status->setText(QStringLiteral("Counting %1 again with its entries, to keep them\u2026")
                               .arg(Utf8(source_.container)));
  window_->RefreshButton->click();
  return 0;
}

void ReportHistory::AfterCount() {
  UpdateActions();
  if (!keepAfterCount_ || window_->Running()) return;
  // Cleared before the report is judged, so a stopped or failed count uses up the request and a
  // later Refresh does not keep a snapshot nobody asked for.
  keepAfterCount_ = false;
  const SubtreeReport& shown = window_->Report();
  // A count that was stopped or failed is shown as it is, and nothing is kept of it.
  if (shown.rows.empty() || shown.cancelled) return;
  Keep(true);
}

// Saves the report under the source noted before the count. The guards are repeated here because
// AfterCount and KeepWithEntries call it as well as the menu action.
int64_t ReportHistory::Keep(bool withEntries) {
  const SubtreeReport& shown = window_->Report();
  if (window_->Running() || shown.rows.empty() || !HasSource()) return 0;
  if (withEntries && !shown.hasEntries) {
    window_->Status->setText(QStringLiteral("The report holds no entries to keep: its tree did "
                                            "not give them. Keep snapshot keeps its counts."));
    return 0;
  }
  // The window's count may keep its entries (for Refresh); a snapshot keeps them only when asked.
  SubtreeReport counts;
  // The window's report must keep its entries for the next Refresh, so they are stripped from a
  // copy. Swapping with empty containers gives the memory back at once, which clear() need not do.
  // entriesComplete goes back to true because a report without entries lacks none.
  if (!withEntries && shown.hasEntries) {
    counts = shown;
    counts.hasEntries = false;
    counts.entriesComplete = true;
    std::vector<TallyEntry>().swap(counts.entries);
    std::string().swap(counts.entryNames);
  }
  // Refers to the stripped copy where one was made, otherwise to the window's own report, which
  // saves copying it.
  const SubtreeReport& report = !withEntries && shown.hasEntries ? counts : shown;
  const QString notKept = QStringLiteral("The snapshot was not kept");
  HistoryStore store;
  if (!OpenStore(store, notKept)) return 0;
  SnapshotInfo info = source_;
  info.time = static_cast<int64_t>(std::time(nullptr));
  int64_t id = 0;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  HistoryResult r = store.Save(report, info, id);
  // Restored before the result is looked at, so a failure box does not open under the wait cursor.
  QApplication::restoreOverrideCursor();
  if (!r.Ok()) {
    ShowFailure(notKept, r);
    return 0;
  }
  // Cancelled is tested first, so a stopped count is called partial even if it is also incomplete.
  // With entries the text grows to, say, " (incomplete) with 12 entries".
  QString kind = report.cancelled     ? QStringLiteral(" (partial: cancelled)")
                 : !report.Complete() ? QStringLiteral(" (incomplete)")
                                      : QString();
  if (report.hasEntries) {
    kind +=
        QStringLiteral(" with %1 entries%2")
            .arg(QLocale().toString(static_cast<qulonglong>(report.entries.size())),
                 report.entriesComplete ? QString() : QStringLiteral(" (not all could be kept)"));
  }
  window_->Status->setText(
      QStringLiteral("Snapshot %1%2 kept in %3").arg(id).arg(kind, Utf8(store.Path())));
  // An open chart is read again from the store, so the new snapshot appears in it.
  if (chart_ != nullptr) ShowChart();
  return id;
}

// The list is emptied first, so a caller never sees old snapshots after a failure. True with an
// empty list means that none is kept yet.
bool ReportHistory::Snapshots(std::vector<SnapshotSummary>& out) {
  out.clear();
  if (!HasSource()) return false;
  const QString notRead = QStringLiteral("The history could not be read");
  HistoryStore store;
  if (!OpenStore(store, notRead)) return false;
  if (HistoryResult r = store.List(source_.tree, source_.container, out); !r.Ok()) {
    ShowFailure(notRead, r);
    return false;
  }
  return true;
}

HistoryChart* ReportHistory::Chart() const {
  return chart_;
}

ChangesView* ReportHistory::Changes() const {
  return changes_;
}

// Reuses the open view if there is one and works out the differences anew from the snapshot and
// the report now shown. Without an active comparison the view, if any, is returned untouched.
ChangesView* ReportHistory::ShowChanges() {
  if (!compare_->Active()) return changes_;
  if (changes_ == nullptr) changes_ = new ChangesView(window_);
  changes_->SetChanges(QStringLiteral("What changed in %1 since snapshot %2")
                           .arg(Utf8(compare_->Against().info.container))
                           .arg(compare_->Against().id),
                       CompareEntries(compare_->Before(), window_->Report()));
  changes_->show();
  changes_->raise();
  return changes_;
}

QWidget* ReportHistory::Bar() const {
  return compare_->Bar;
}

bool ReportHistory::CompareWith(int64_t id) {
  if (window_->Running() || window_->Report().rows.empty()) return false;
  const QString notLoaded = QStringLiteral("The snapshot could not be compared");
  HistoryStore store;
  if (!OpenStore(store, notLoaded)) return false;
  SnapshotSummary summary;
  SubtreeReport before;
  if (HistoryResult r = store.Load(id, summary, before); !r.Ok()) {
    ShowFailure(notLoaded, r);
    return false;
  }
  // Reached only when the snapshot has loaded, so a failure leaves an earlier comparison standing.
  // UpdateActions afterwards enables the comparison's actions and refreshes an open changes
  // window.
  compare_->Start(std::move(before), summary);
  UpdateActions();
  // The whole summary is in the comparison's bar; the status line, which does not wrap, says only
  // which snapshot.
  window_->Status->setText(QStringLiteral("Compared with snapshot %1").arg(id));
  return true;
}

void ReportHistory::ChooseAndCompare() {
  if (window_->Running() || window_->Report().rows.empty()) return;
  std::vector<SnapshotSummary> snapshots;
  if (!Snapshots(snapshots)) return;
  if (snapshots.empty()) {
    window_->Status->setText(QStringLiteral("No snapshot of %1 is kept yet: Keep snapshot (Ctrl+K) "
                                            "keeps one")
                                 .arg(Utf8(source_.container)));
    return;
  }
  SnapshotPicker picker(Utf8(source_.container), snapshots, window_);
  // An id of 0 stands for no choice, so accepting the dialog without a snapshot selected does
  // nothing.
  if (picker.exec() != QDialog::Accepted || picker.Chosen() == 0) return;
  CompareWith(picker.Chosen());
}

// If the snapshots cannot be read, an existing chart keeps what it shows and is returned as it is;
// otherwise the same window is filled again and raised.
HistoryChart* ReportHistory::ShowChart() {
  std::vector<SnapshotSummary> snapshots;
  if (!Snapshots(snapshots)) return chart_;
  if (chart_ == nullptr) chart_ = new HistoryChart(window_);
  chart_->SetSnapshots(Utf8(source_.container), snapshots);
  chart_->show();
  chart_->raise();
  return chart_;
}

}  // namespace qm
