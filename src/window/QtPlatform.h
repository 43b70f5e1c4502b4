// The Qt side of the platform interface the directory unit calls: the screen cursor as one
// application override cursor, the event pump that long loops call for every entry, and the two
// modal boxes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "Platform.h"

namespace qm {

class QtPlatform : public Platform {
 public:
  QtPlatform();

  TCursor ScreenCursor() const override { return cursor_; }
  void SetScreenCursor(TCursor cursor) override;
  void ShowMessage(const std::string& text) override;
  void MessageDlg(const std::string& text, TMsgDlgType type) override;
  // The password prompt (PasswordPrompt.h), over the active window.
  bool AskPassword(const PasswordRequest& request, PasswordAnswer& answer) override;
  // To the main window, which shows it while a subtree count runs.
  void ShowReadProgress(uint64_t entries) override;

  // Events are handled at most every kPumpIntervalMs (0: at every call): the directory unit asks
  // twice per listed entry, and an empty pass costs far more than the entry. A ticking thread
  // marks the next pass due, so the check is one flag; it sleeps while nobody pumps. (Reading the
  // coarse clock at every call instead made a million-entry refresh a fifth to a third slower and
  // its longest wait for events nearly twice as long.)
  static constexpr int kPumpIntervalMs = 5;
  void SetPumpInterval(int ms) { pumpIntervalMs_ = ms; }
  // The passes that really handled events so far.
  int RealPumps() const { return realPumps_; }

 protected:
  void Pump() override;

 private:
  void Tick(std::stop_token stop);

  TCursor cursor_ = crDefault;
  std::atomic<int> pumpIntervalMs_ = kPumpIntervalMs;
  int realPumps_ = 0;
  std::mutex tickMutex_;
  std::condition_variable_any tickWake_;
  std::jthread ticker_;  // last: stopped and joined before the rest goes
};

}  // namespace qm
