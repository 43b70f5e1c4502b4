// The main window: tree box, current container and user, the two count commands with their
// status labels, and the lists of sub-containers and objects of the current container.
#pragma once

#include <QAction>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSplitter>
#include <QTimer>
#include <QWidget>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Controls.h"
#include "DirClient.h"
#include "SubtreeFinder.h"

namespace qm {

class CancellableClient;
class FindBar;

class TMainForm : public QWidget {
  Q_OBJECT
 public:
  // Builds the layout and runs FormCreate. `gate`, if given, is the client wrapper that closing
  // the window and Esc cancel, so a listing or count under way ends promptly.
  explicit TMainForm(CancellableClient* gate = nullptr, QWidget* parent = nullptr);
  ~TMainForm() override;

  // Controls, in declaration order.
  QMenu* PopupMenu1;
  QAction* Gointocontainer1;
  QAction* CountObjects1;
  QAction* CountObjectsinSubtree1;
  QAction* SubtreeReport1;  // an addition: "Subtree report…", Ctrl+R
  QAction* Find1;           // an addition: "Find…", Ctrl+F anywhere in the window
  TPanel* PanelStartTop;
  TStatusLabel* LabelStatus1;
  TStatusLabel* LabelStatus2;
  QLineEdit* EditCurrentContainer;
  QLineEdit* EditMyName;
  QPushButton* Button1;
  QPushButton* Button2;
  TComboBox* ComboBoxTrees;
  TPanel* PanelStartBottom;
  QSplitter* Splitter1;
  TListBox* ListBoxContainers;
  TListBox* ListBoxObjects;
  FindBar* FindBar1;  // an addition: below the lists while it shows (Find1)

  // Additions above the specified controls, which stand in ClientArea as the layout puts them:
  // the menu bar, and a one-line notice (the demo, a tree that did not open) with its buttons.
  QMenuBar* MenuBar;
  QMenu* ConnectionMenu;
  QMenu* viewMenu;  // the View menu: view commands of the window go here
  QMenu* HelpMenu;
  // What Connect…, Edit and Remove open is the program's (Connections); the window owns them so
  // that they stand in its menu whoever fills them in.
  QAction* ConnectAction;  // "Connect…", Ctrl+N
  QAction* EditAction;
  QAction* RetryAction;  // opens again the tree that did not open
  QAction* RemoveAction;
  QAction* QuitAction;
  QAction* KeysAction;
  QAction* AboutAction;
  QFrame* Notice;
  QLabel* NoticeText;
  QPushButton* NoticeRetry;
  QPushButton* NoticeConnect;
  QWidget* ClientArea;

  // Handlers.
  void SetContext();
  void FormCreate();
  void FormClose();
  void GetContainerInfo();
  void ShowServer();
  void FormResize();
  void LabelsClear();

  // True while a listing or a count runs.
  bool Busy() const { return busy_ > 0; }
  // Cancels the listing or count under way (Esc); nothing when none runs.
  void CancelRunning();
  // While a subtree count reads its subtree at once, before its walk adds the containers up: the
  // entries read so far, in the label the walk's running total then takes over.
  void ShowReadProgress(uint64_t entries);
  // Whether the find bar shows; opening it makes the window taller by its height, so the
  // specified controls keep their sizes, and closing it gives that height back.
  bool FindShown() const { return findShown_; }
  void ShowFind();
  void CloseFind();
  // True once the window has closed for good: FormClose has run and the program should end.
  bool IsClosed() const { return contextFreed_; }
  // Whether the start found no tree to show or could not switch to the primary one.
  bool StartFailed() const { return startFailed_; }
  // The status of the last tree switch when it failed (0 when it did not), and its tree.
  int32_t FailedSwitch(QString& tree) const {
    tree = failedTree_;
    return failedStatus_;
  }
  // After the client's configuration changed: runs `reload` (which reads it again; false: leave
  // everything as it is) once no listing or count runs, then lists the trees again (starting the
  // client if it had not started) and switches to `select`, else to the tree shown, else to the
  // primary one.
  void RefreshTrees(const QString& select, std::function<bool()> reload);
  // Whether the trees are the built-in demo's: the notice says so until a tree of the user's is.
  void SetDemo(bool demo);
  // How the tree's connection is protected ("encrypted with StartTLS"), for the tree box's
  // tooltip: the tree's settings know it, the window does not. Empty: nothing said.
  void SetTransportNote(std::function<QString(const std::string& tree)> note) {
    transportNote_ = std::move(note);
    ShowServer();
  }
  // The tree whose switch failed (the tree box's text), for Retry; null when the last one worked.
  const QString& FailedTree() const { return failedTree_; }

 signals:
  // A tree switch failed, after its error box: the tree box's text and the status.
  void TreeSwitchFailed(const QString& tree, int32_t status);
  // The window has closed for good. A close that came while an operation ran hid the window and
  // ends it only once the operation has unwound; the program's loop must then be ended explicitly.
  void Closed();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  static constexpr int kProgressMs = 250;  // work shorter than this shows no progress
  void BuildLayout();
  void BuildMenus();
  void BuildNotice();
  // The height of what stands above ClientArea.
  int TopHeight() const;
  // Shows the notice that fits the state: a tree that did not open, else the demo's, else none.
  void UpdateNotice();
  // Runs a command that starts a directory operation; while another one runs, it is held back
  // and runs when that one has ended, as it was when given: `what` names it while it waits.
  void Command(QString what, std::function<void()> command);
  void ShowWaiting();
  // The tree switch and the navigation for a given tree box text and target name.
  // A switch that fails leaves the window on the tree shown; the tree box names it again unless
  // `keepText` (the user is typing or picking in it: that is put right when the user is done).
  void SwitchTo(const QString& treeText, bool keepText = false);
  void GoInto(const std::string& name);
  void GoIntoSelected();
  // Backspace: the parent, with the container come from selected.
  void GoUp();
  // The first sub-container (else the first row) selected, for the keys to start from.
  void SelectFirstRow();
  void ShowKeys();
  void ShowAbout();
  std::string SelectedName() const;
  void ShowListingOutcome(int32_t status);
  void ShowListingProgress();

  // What a count command counts: the container shown when it was given, in the tree shown then.
  struct CountTarget {
    std::string tree;  // as the client reports it; empty when it could not be read
    QString container;
  };
  CountTarget ShownContainer() const;
  void CountDirect(const CountTarget& target);
  void CountSubtree(const CountTarget& target);
  // Opens a report window on the target and counts its subtree there.
  void OpenReport(const CountTarget& target);
  // Searches below the target for entries whose names hold `text`, into the find bar.
  void FindBelow(const CountTarget& target, const QString& text);
  // Goes to the container of a found entry of `tree` (as going into a container does) and
  // selects the entry in the object list.
  void GoToFound(const FoundEntry& entry, const std::string& tree);
  // Esc: stops what runs; with nothing running, closes the find bar it was pressed in.
  void Escape();
  // The direct count of `container` in `context`, unless `status` (of getting the context) has
  // failed already; shown in LabelStatus1, and that it runs while it runs long. Esc cancels it.
  // Returns the count's status (kErrCancelled after Esc) and the count in `count`.
  int32_t ShowDirectCount(DirContext context, int32_t status, const QString& container,
                          int32_t& count);

  struct HeldCommand {
    QString what;
    std::function<void()> run;
  };

  CancellableClient* gate_;
  int busy_ = 0;
  const char* running_ = nullptr;  // "listing" or "count" while one runs, for the waiting note
  std::string shownTree_;          // the tree of the container shown, read with it
  QTimer listingProgress_;         // while a listing runs: the count so far, now and then
  std::deque<HeldCommand> heldBack_;
  bool closeRequested_ = false;
  bool contextFreed_ = false;
  bool centred_ = false;
  bool startFailed_ = false;
  QString failedTree_;          // the tree box's text of the last switch, when it failed
  int32_t failedStatus_ = 0;
  QString failedCause_;         // the client's detail of that failure
  QString shownTreeText_;       // the tree box's text of the tree shown, when one is
  bool demo_ = false;
  std::function<QString(const std::string& tree)> transportNote_;
  bool textChangedByPick_ = false;  // the last pick in the tree box changed its text
  int32_t listingStatus_ = 0;  // of the last refresh's listing
  bool findShown_ = false;
  int grownBy_ = 0;  // what opening the find bar added to the window's height
  std::string foundTree_;  // the tree the find bar's entries were found in
  std::unique_ptr<ComboBoxItems> treeItems_;
};

// The running total of a subtree count, and the containers it could not read (full name, without
// a leading ".", and the status that failed), whose objects the total therefore lacks. The counts
// are read in Context (0: SharedContext).
struct TSubtreeTotal {
  int32_t Total = 0;
  TStatusLabel* StatusLabel = nullptr;
  std::map<std::string, int32_t> Unread;
  DirContext Context = 0;
};

extern TMainForm* MainForm;
extern DirContext SharedContext;
extern TSubtreeTotal SubtreeTotal;

// The subtree walk's callback: counts one container found below the current one.
void AddSubtreeCount(const std::string& parent, const std::string& child, void* total);
// The walk's failure callback: notes a container whose listing failed.
void NoteUnreadContainer(const std::string& container, int32_t status, void* total);

}  // namespace qm
