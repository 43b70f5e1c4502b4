// The main window's find: the bar that opens below the lists (Ctrl+F), the search it runs below
// the current container as one command, what it says it came to, and going to an entry found.
#include <QElapsedTimer>
#include <QLocale>
#include <QScreen>
#include <algorithm>

#include "CancellableClient.h"
#include "CountContext.h"
#include "FindBar.h"
#include "NamePaths.h"
#include "U_NDS.h"
#include "main.h"

namespace qm {

namespace {

// The most entries a search shows; those after them are counted, not shown.
constexpr uint64_t kMaxShown = 1000;
constexpr int kStatusEveryMs = 100;

QString FromUtf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString Number(uint64_t n) {
  return QLocale().toString(static_cast<qulonglong>(n));
}

QString Found(uint64_t n) {
  return n == 1 ? QStringLiteral("1 entry found") : QStringLiteral("%1 entries found").arg(Number(n));
}

// What a search came to, as the bar says it: never an empty list that could pass for "no match"
// when the search did not run to its end.
QString FindOutcomeText(int32_t status, const FindOutcome& outcome, const QString& text,
                        const QString& container, const std::string& detail) {
  QString cause = QString::fromUtf8(StatusText(status));
  if (!detail.empty()) cause += QStringLiteral(" (") + FromUtf8(detail) + QStringLiteral(")");
  if (status == 0) {
    if (outcome.matched == 0) {
      return QStringLiteral("No entry below %1 has a name holding \u201c%2\u201d")
          .arg(container, text);
    }
    if (outcome.shown < outcome.matched) {
      return QStringLiteral("First %1 shown of %2").arg(Number(outcome.shown), Found(outcome.matched));
    }
    return Found(outcome.matched);
  }
  if (status == kErrCancelled) {
    return outcome.matched == 0
               ? QStringLiteral("Search cancelled before anything was found")
               : QStringLiteral("Search cancelled: %1 so far").arg(Found(outcome.matched));
  }
  if (outcome.matched == 0) {
    return QStringLiteral("Could not search below %1: %2").arg(container, cause);
  }
  if (status == kErrSizeLimit) {
    return QStringLiteral("First %1 shown: %2; how many more match is not known")
        .arg(Number(outcome.shown), cause);
  }
  return QStringLiteral("Search incomplete, %1 shown of %2 so far: %3")
      .arg(Number(outcome.shown), Number(outcome.matched), cause);
}

}  // namespace

void TMainForm::ShowFind() {
  if (!findShown_) {
    findShown_ = true;
    FindBar1->show();
    // The specified controls keep their sizes: the window grows by the bar as far as the screen
    // has room, and moves up to keep its bottom on it; the lists give up what is left.
    grownBy_ = 0;
    QScreen* on = screen();
    QRect frame = frameGeometry();
    QRect room = on != nullptr ? on->availableGeometry() : QRect();
    if (!isMaximized() && !isFullScreen() && room.isValid()) {
      grownBy_ = std::clamp(room.height() - frame.height(), 0, FindBar::kHeight);
    }
    if (grownBy_ > 0) {
      // Worked out before the resize: a window manager tells the new frame only later.
      int over = frame.top() + frame.height() + grownBy_ - 1 - room.bottom();
      resize(width(), height() + grownBy_);
      if (over > 0 && isVisible()) move(frame.left(), std::max(room.top(), frame.top() - over));
    } else {
      resizeEvent(nullptr);
    }
  }
  FindBar1->raise();
  FindBar1->FocusText();
}

void TMainForm::CloseFind() {
  if (!findShown_) return;
  bool focused = FindBar1->HasFocusWithin();
  findShown_ = false;
  FindBar1->hide();
  if (grownBy_ > 0 && !isMaximized() && !isFullScreen()) {
    resize(width(), std::max(height() - grownBy_, minimumHeight()));
  } else {
    resizeEvent(nullptr);
  }
  grownBy_ = 0;
  if (focused) ListBoxObjects->setFocus(Qt::OtherFocusReason);
}

void TMainForm::Escape() {
  if (running_ != nullptr) {
    CancelRunning();
  } else if (findShown_ && FindBar1->HasFocusWithin()) {
    CloseFind();
  }
}

void TMainForm::FindBelow(const CountTarget& target, const QString& text) {
  FindBar1->Found().Clear();
  FindBar1->Status->setText(QStringLiteral("Searching below %1\u2026").arg(target.container));
  foundTree_ = target.tree;
  CountContext context(target.tree, shownTree_);
  const char* outer = running_;
  running_ = "search";
  ShowWaiting();
  QElapsedTimer shown;
  shown.start();
  FindOutcome outcome;
  auto progress = [&](uint64_t matched) {
    if (shown.elapsed() < kStatusEveryMs) return;
    shown.restart();
    FindBar1->Status->setText(QStringLiteral("Searching below %1\u2026 %2 so far")
                                  .arg(target.container, Found(matched)));
  };
  FindLimits limits{kMaxShown, progress};
  int32_t status = context.Status();
  if (status == 0) {
    status = FindInSubtree(
        context.Get(), target.container.toUtf8().toStdString(), text.toUtf8().toStdString(), limits,
        [&](const FoundEntry& entry) {
          FindBar1->Found().Add(entry);
          progress(FindBar1->Found().rowCount());
        },
        outcome);
  }
  std::string detail = status != 0 ? Client().DirLastErrorText() : std::string();
  running_ = outer;
  ShowWaiting();
  // Whatever came after Esc is not shown as the whole.
  if (gate_ != nullptr && gate_->Cancelled() && status == 0) status = kErrCancelled;
  FindBar1->Status->setText(FindOutcomeText(status, outcome, text, target.container, detail));
  FindBar1->Status->setToolTip(FindBar1->Status->text());
}

void TMainForm::GoToFound(const FoundEntry& entry, const std::string& tree) {
  QString name = FromUtf8(entry.name);
  if (tree != shownTree_) {
    LabelStatus1->SetCaption(
        QStringLiteral("Could not go to %1: it was found in another tree than the one shown")
            .arg(name));
    return;
  }
  std::string container = ParentName(entry.name);
  GoInto(container);
  if (EditCurrentContainer->text() != FromUtf8(container)) return;  // GoInto said why
  std::string rdn = entry.name.substr(0, entry.name.find('.'));
  int row = ListBoxObjects->Model().IndexOf(entry.objectClass + ": " + rdn);
  if (row < 0) {
    // A listing cut short may simply not have come to it.
    LabelStatus1->SetCaption(
        listingStatus_ != 0
            ? QStringLiteral("%1 is not among the entries listed of %2").arg(FromUtf8(rdn), FromUtf8(container))
            : QStringLiteral("%1 is no longer in %2").arg(FromUtf8(rdn), FromUtf8(container)));
    return;
  }
  ListBoxObjects->SetItemIndex(row);
  ListBoxObjects->scrollTo(ListBoxObjects->Model().index(row));
  ListBoxObjects->setFocus(Qt::OtherFocusReason);
}

}  // namespace qm
