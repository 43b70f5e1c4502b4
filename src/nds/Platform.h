// What the directory unit needs of the window system, as a small interface of its own: string
// lists, the screen cursor, processing pending events, and two modal boxes. The window supplies
// the Qt implementation; tests supply a recording fake. No Qt here.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "Credentials.h"

namespace qm {

using TCursor = int16_t;
inline constexpr TCursor crDefault = 0;
inline constexpr TCursor crArrow = -2;
inline constexpr TCursor crHourGlass = -11;

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };

// A list of strings with an associated object per item, as a list or combo box keeps them.
class TStrings {
 public:
  virtual ~TStrings() = default;
  virtual int Count() const = 0;
  virtual std::string Strings(int index) const = 0;
  virtual uintptr_t Objects(int index) const = 0;
  // Index of the item equal to `text` as a whole, ignoring letter case; -1 if none.
  virtual int IndexOf(std::string_view text) const = 0;
  // Appends (or, in a sorted list, inserts in order); returns the new item's index.
  virtual int AddObject(std::string_view text, uintptr_t object) = 0;
  int Add(std::string_view text) { return AddObject(text, 0); }
};

// A list box as the name routines see it: its items and its selection.
class TListSelection {
 public:
  virtual ~TListSelection() = default;
  virtual int ItemIndex() const = 0;  // -1 when nothing is selected
  virtual const TStrings& Items() const = 0;
};

class Platform {
 public:
  // A platform that goes while it is the current one stops being it.
  virtual ~Platform();
  virtual TCursor ScreenCursor() const = 0;
  virtual void SetScreenCursor(TCursor cursor) = 0;
  // Lets the window handle all pending events before it returns. Long loops call this for every
  // item, so a platform may pump only every so often: it clears the due flag after a pass and
  // sets it again, from anywhere, when the next pass is due; left set, every call pumps.
  void ProcessMessages() {
    if (pumpDue_.load(std::memory_order_relaxed)) Pump();
  }
  // The plain message box: modal, centred, no icon, one "OK" button, the application's title.
  virtual void ShowMessage(const std::string& text) = 0;
  // The message dialog: modal, centred, the kind's icon and caption, one "OK" button that is
  // both default and cancel button.
  virtual void MessageDlg(const std::string& text, TMsgDlgType type) = 0;
  // The password prompt a login that lacks its password asks through (lent to the client as its
  // prompt, PlatformHooks): true with the user's answer, false when declined. A platform without
  // one declines.
  virtual bool AskPassword(const PasswordRequest& request, PasswordAnswer& answer);
  // A long read's running total (lent to the client as its waits' progress, PlatformHooks): the
  // entries a subtree count has read so far, before its walk adds them up. Shows nothing unless
  // the platform has somewhere to show it.
  virtual void ShowReadProgress(uint64_t entries) { (void)entries; }

 protected:
  virtual void Pump() = 0;
  std::atomic<bool> pumpDue_{true};
};

// The application's title from the executable's path: the file name without its folder and
// without everything from its first dot on, every letter after the first in lower case.
std::string ApplicationTitleFromPath(std::string_view path);

}  // namespace qm
