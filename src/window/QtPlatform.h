// The Qt side of the platform interface: the screen cursor as one application override cursor,
// the event pump, the two modal boxes, and the controls the window needs beyond stock Qt: a panel
// that draws its caption, and list boxes over a model that takes millions of appended entries
// cheaply and sorts them in bulk.
#pragma once

#include <QAbstractListModel>
#include <QCollator>
#include <QComboBox>
#include <QFrame>
#include <QListView>
#include <QTimer>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Platform.h"

namespace qm {

class QtPlatform : public Platform {
 public:
  QtPlatform();

  TCursor ScreenCursor() const override { return cursor_; }
  void SetScreenCursor(TCursor cursor) override;
  // Pumps at most every kPumpIntervalMs (the interval can be changed): the directory unit asks
  // twice per listed entry, and an empty pass costs far more than the check.
  void ProcessMessages() override;
  void ShowMessage(const std::string& text) override;
  void MessageDlg(const std::string& text, TMsgDlgType type) override;

  static constexpr int kPumpIntervalMs = 5;
  void SetPumpInterval(int ms) { pumpIntervalMs_ = ms; }
  int RealPumps() const { return realPumps_; }

 private:
  TCursor cursor_ = crDefault;
  int64_t lastPump_ = 0;
  int pumpIntervalMs_ = kPumpIntervalMs;
  int realPumps_ = 0;
};

// Sorting as a native list control does: by the user's locale, ignoring letter case. Entries of
// printable ASCII are compared through a per-character weight table taken from the collator,
// after checking that the locale has no contractions or ignorable characters among them;
// anything else is compared by the collator itself.
class ListCollation {
 public:
  static ListCollation& Instance();
  // Whether the weight table can order this text (printable ASCII, table valid for the locale).
  bool Fast(std::string_view text) const;
  // The collator's order for two texts that are Fast.
  int FastCompare(std::string_view a, std::string_view b) const;
  int Compare(std::string_view a, std::string_view b) const;

 private:
  ListCollation();
  QCollator collator_;
  bool fast_ = false;
  unsigned char weight_[128] = {};
};

// The items of a list box, sized for millions of entries: texts live in one arena, an item is a
// pointer and two words. Appends to a sorted list are collected and merged in bulk, a chunk at a
// time, so a fill of n entries costs O(n log n), no single merge holds up the window for long, and
// the list still grows on screen.
class ListBoxModel : public QAbstractListModel {
  Q_OBJECT
 public:
  explicit ListBoxModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  bool Sorted() const { return sorted_; }
  void SetSorted(bool sorted);
  void Append(std::string_view text, uintptr_t object);
  void Insert(int index, std::string_view text, uintptr_t object);
  void Clear();
  void Flush();
  int Count();
  std::string Text(int index);
  uintptr_t Object(int index);
  int IndexOf(const std::string& text);

  static constexpr size_t kChunk = 1 << 15;  // pending entries merged at once during a fill

 private:
  struct Item {
    const char* text;
    uint32_t length;
    uintptr_t object;
    std::string_view Text() const { return {text, length}; }
  };
  Item Store(std::string_view text, uintptr_t object);
  bool Less(const Item& a, const Item& b) const;
  void ToCollatorMode();

  struct Block {
    std::unique_ptr<char[]> data;
    size_t size;
  };
  static constexpr size_t kBlockSize = 1 << 20;
  std::vector<Block> blocks_;
  size_t block_ = 0;  // the block being filled
  size_t blockUsed_ = 0;
  std::deque<Item> items_;  // grows without copying what it holds (no long pause at a million)
  std::vector<Item> pending_;
  bool sorted_ = false;
  bool collatorMode_ = false;  // some entry has no fast key: the collator compares
  QTimer flushTimer_;
};

// TStrings over a list box model.
class ListBoxItems : public TStrings {
 public:
  explicit ListBoxItems(ListBoxModel& model) : model_(model) {}
  int Count() const override { return model_.Count(); }
  std::string Strings(int index) const override { return model_.Text(index); }
  uintptr_t Objects(int index) const override { return model_.Object(index); }
  int IndexOf(const std::string& text) const override { return model_.IndexOf(text); }
  // In a sorted list the entry is merged later; the result is then -1.
  int AddObject(const std::string& text, uintptr_t object) override;

 private:
  ListBoxModel& model_;
};

// TStrings over the items of a combo box.
class ComboBoxItems : public TStrings {
 public:
  explicit ComboBoxItems(QComboBox& box) : box_(box) {}
  int Count() const override { return box_.count(); }
  std::string Strings(int index) const override;
  uintptr_t Objects(int index) const override;
  int IndexOf(const std::string& text) const override;
  int AddObject(const std::string& text, uintptr_t object) override;

 private:
  QComboBox& box_;
};

// A list box: single selection, a double-click anywhere acts on the selection, and a right-click
// opens the context menu without selecting.
class TListBox : public QListView, public TListSelection {
  Q_OBJECT
 public:
  explicit TListBox(QWidget* parent = nullptr);
  ListBoxModel& Model() { return model_; }
  TStrings& ItemsList() { return items_; }
  int ItemIndex() const override;
  const TStrings& Items() const override { return items_; }
  void SetItemIndex(int index);

 signals:
  void DoubleClicked();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  ListBoxModel model_;
  ListBoxItems items_;
};

// A panel: raised one-pixel bevel, caption drawn centred behind its children.
class TPanel : public QFrame {
  Q_OBJECT
 public:
  TPanel(const QString& caption, QWidget* parent);
  QString Caption() const { return caption_; }

 signals:
  void Resized();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QString caption_;
};

}  // namespace qm
