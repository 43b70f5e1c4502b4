// The main window: tree box, current container and user, the two count commands with their
// status labels, and the lists of sub-containers and objects of the current container.
#pragma once

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSplitter>
#include <QWidget>
#include <deque>
#include <functional>
#include <memory>

#include "Controls.h"
#include "DirClient.h"

namespace qm {

class CancellableClient;

class TMainForm : public QWidget {
  Q_OBJECT
 public:
  // Builds the layout and runs FormCreate. `gate`, if given, is the client wrapper that closing
  // the window cancels, so a listing or count under way ends promptly.
  explicit TMainForm(CancellableClient* gate = nullptr, QWidget* parent = nullptr);
  ~TMainForm() override;

  // Controls, in declaration order.
  QMenu* PopupMenu1;
  QAction* Gointocontainer1;
  QAction* CountObjects1;
  QAction* CountObjectsinSubtree1;
  TPanel* PanelStartTop;
  QLabel* LabelStatus1;
  QLabel* LabelStatus2;
  QLineEdit* EditCurrentContainer;
  QLineEdit* EditMyName;
  QPushButton* Button1;
  QPushButton* Button2;
  QComboBox* ComboBoxTrees;
  TPanel* PanelStartBottom;
  QSplitter* Splitter1;
  TListBox* ListBoxContainers;
  TListBox* ListBoxObjects;

  // Handlers.
  void SetContext();
  void FormCreate();
  void FormClose();
  void GetContainerInfo();
  void ListBoxContainersDblClick();
  void FormResize();
  void CountObjects1Click();
  void CountObjectsinSubtree1Click();
  void LabelsClear();

  // True while a listing or a subtree count runs.
  bool Busy() const { return busy_ > 0; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void BuildLayout();
  // Runs a command that starts a directory operation; while another one runs, it is held back
  // and runs when that one has ended.
  void Command(std::function<void()> command);

  CancellableClient* gate_;
  int busy_ = 0;
  std::deque<std::function<void()>> heldBack_;
  bool closeRequested_ = false;
  bool contextFreed_ = false;
  bool centred_ = false;
  std::unique_ptr<ComboBoxItems> treeItems_;
};

// The running total of a subtree count.
struct TSubtreeTotal {
  int32_t Total = 0;
  QLabel* StatusLabel = nullptr;
};

extern TMainForm* MainForm;
extern DirContext SharedContext;
extern TSubtreeTotal SubtreeTotal;

// The subtree walk's callback: counts one container found below the current one.
void AddSubtreeCount(const std::string& parent, const std::string& child, void* total);

}  // namespace qm
