// The Qt platform: cursor shapes, the pump's ticking thread, and the message boxes with their
// captions and icons.
#include "QtPlatform.h"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <chrono>

#include "Controls.h"
#include "PasswordPrompt.h"
#include "main.h"

namespace qm {

namespace {

Qt::CursorShape ShapeOf(TCursor cursor) {
  switch (cursor) {
    case crHourGlass:
      return Qt::WaitCursor;
    default:
      return Qt::ArrowCursor;
  }
}

QString CaptionOf(TMsgDlgType type) {
  switch (type) {
    case TMsgDlgType::mtWarning:
      return QStringLiteral("Warnung");
    case TMsgDlgType::mtError:
      return QStringLiteral("Fehler");
    case TMsgDlgType::mtInformation:
      return QStringLiteral("Information");
    case TMsgDlgType::mtConfirmation:
      return QStringLiteral("Bestätigen");
    case TMsgDlgType::mtCustom:
      break;
  }
  return QString::fromStdString(
      ApplicationTitleFromPath(QCoreApplication::applicationFilePath().toStdString()));
}

QMessageBox::Icon IconOf(TMsgDlgType type) {
  switch (type) {
    case TMsgDlgType::mtWarning:
      return QMessageBox::Warning;
    case TMsgDlgType::mtError:
      return QMessageBox::Critical;
    case TMsgDlgType::mtInformation:
      return QMessageBox::Information;
    case TMsgDlgType::mtConfirmation:
      return QMessageBox::Question;
    case TMsgDlgType::mtCustom:
      break;
  }
  return QMessageBox::NoIcon;
}

void RunBox(QMessageBox::Icon icon, const QString& caption, const std::string& text) {
  QMessageBox box(icon, caption, QString::fromStdString(text), QMessageBox::Ok);
  box.setFont(WindowFont());         // a box has no parent to take the window's font from
  box.setTextFormat(Qt::PlainText);  // causes quote names, which may hold "<"
  box.setDefaultButton(QMessageBox::Ok);
  box.setEscapeButton(QMessageBox::Ok);
  box.exec();
}

}  // namespace

// --- QtPlatform

QtPlatform::QtPlatform() : ticker_([this](std::stop_token stop) { Tick(stop); }) {}

void QtPlatform::Tick(std::stop_token stop) {
  std::unique_lock lock(tickMutex_);
  while (!stop.stop_requested()) {
    // Nothing to do while the last pass is still due (nobody pumps); then wait out the interval.
    if (!tickWake_.wait(lock, stop, [this] { return !pumpDue_.load(); })) break;
    tickWake_.wait_for(lock, stop, std::chrono::milliseconds(pumpIntervalMs_.load()),
                       [] { return false; });
    pumpDue_.store(true);
  }
}

void QtPlatform::SetScreenCursor(TCursor cursor) {
  cursor_ = cursor;
  if (cursor == crDefault) {
    while (QGuiApplication::overrideCursor() != nullptr) QGuiApplication::restoreOverrideCursor();
  } else if (QGuiApplication::overrideCursor() != nullptr) {
    QGuiApplication::changeOverrideCursor(QCursor(ShapeOf(cursor)));
  } else {
    QGuiApplication::setOverrideCursor(QCursor(ShapeOf(cursor)));
  }
}

void QtPlatform::Pump() {
  ++realPumps_;
  if (pumpIntervalMs_.load() > 0) {
    // Cleared before the pass, so what the events run does not pump again at once.
    std::lock_guard lock(tickMutex_);
    pumpDue_.store(false);
    tickWake_.notify_one();
  }
  QCoreApplication::processEvents();
}

void QtPlatform::ShowMessage(const std::string& text) {
  RunBox(QMessageBox::NoIcon, CaptionOf(TMsgDlgType::mtCustom), text);
}

void QtPlatform::ShowReadProgress(uint64_t entries) {
  if (MainForm != nullptr) MainForm->ShowReadProgress(entries);
}

void QtPlatform::MessageDlg(const std::string& text, TMsgDlgType type) {
  RunBox(IconOf(type), CaptionOf(type), text);
}

bool QtPlatform::AskPassword(const PasswordRequest& request, PasswordAnswer& answer) {
  // The arrow over the prompt, whatever the work around it set.
  TCursor saved = cursor_;
  SetScreenCursor(crArrow);
  bool given = RunPasswordPrompt(QApplication::activeWindow(), request, answer);
  SetScreenCursor(saved);
  return given;
}

}  // namespace qm
