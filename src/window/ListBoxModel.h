// The model behind the list boxes, sized for million-entry listings, and the order it sorts in:
// the user's locale ignoring letter case, through a per-character weight table where the locale
// allows it.
#pragma once

#include <QAbstractListModel>
#include <QCollator>
#include <QTimer>
#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Sorting as a native list control does: by the user's locale, ignoring letter case. Entries of
// printable ASCII are compared through a per-character weight table taken from the collator,
// after checking that the locale has no contractions or ignorable characters among them;
// anything else is compared by the collator itself.
class ListCollation {
 public:
  static ListCollation& Instance();
  // Whether the weight table holds for this locale.
  bool TableValid() const { return fast_; }
  // Whether the weight table can order this text (printable ASCII, table valid for the locale).
  bool Fast(std::string_view text) const;
  // The collator's order for two texts that are Fast; the first `same` bytes of both are known
  // to be equal.
  int FastCompare(std::string_view a, std::string_view b, size_t same = 0) const;
  // A printable ASCII character's place in the order.
  unsigned char Weight(char c) const { return weight_[static_cast<unsigned char>(c) & 0x7F]; }
  // The collator's order for any two texts in UTF-8: negative, zero or positive.
  int Compare(std::string_view a, std::string_view b) const;

 private:
  ListCollation();
  QCollator collator_;
  bool fast_ = false;
  unsigned char weight_[128] = {};
};

// The items of a list box, sized for millions of entries: texts live in one arena, an item is a
// pointer and two words, items live in fixed chunks; both are kept from one fill to the next.
// During a sorted fill an entry that sorts after the last one is simply appended (directories
// often hand out entries in order); the others are collected and merged in bulk, a chunk at a
// time, so a fill of n entries costs O(n log n) and no single merge holds up the window for long.
// New rows are announced to the views on a timer, so the list still grows on screen.
class ListBoxModel : public QAbstractListModel {
  Q_OBJECT
 public:
  explicit ListBoxModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  bool Sorted() const { return sorted_; }
  // Turning sorting on sorts what is there, stably.
  void SetSorted(bool sorted);
  // The text is copied. Unsorted: a new last row. Sorted: placed in order, after equal texts; an
  // entry out of order waits for the next merge. `object` is kept with its text.
  void Append(std::string_view text, uintptr_t object) {
    if (inOrderPath_ && object == 0) [[likely]] {
      AppendInOrder(text);
    } else {
      AppendOther(text, object);
    }
  }
  // At `index` (clamped to the rows there are), whether sorted or not.
  void Insert(int index, std::string_view text, uintptr_t object);
  // Empties the list; its memory is kept for the next fill.
  void Clear();
  // Merges waiting entries and announces every row to the views.
  void Flush();
  // Every entry appended or inserted so far, shown or not; unlike Count, merges nothing.
  int Received() const { return static_cast<int>(items_.size() + pending_.size()); }
  // These four see every entry appended so far (they flush first). Text and Object throw
  // std::out_of_range for an index outside the list; IndexOf ignores letter case, -1 if none.
  int Count();
  std::string Text(int index);
  uintptr_t Object(int index);
  int IndexOf(std::string_view text);

  static constexpr size_t kMergeChunk = 1 << 15;  // out-of-order entries merged at once
  static constexpr int kAnnounceMs = 100;         // how long new rows wait to be shown

 private:
  struct Item {
    const char* text;
    uint32_t length;
    uint32_t object;  // index into objects_; 0 for none, which is what list boxes mostly hold
    std::string_view Text() const { return {text, length}; }
  };
  // Texts are stored in blocks of this size, items in chunks of it.
  static constexpr size_t kBlockSize = size_t{2} << 20;

  // Items in fixed chunks: appending never moves what is stored (no long copy at a million) and
  // costs no allocation once the chunks exist. The rare whole-list operations go through a vector.
  class Items {
   public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const Item& operator[](size_t i) const { return Chunk(i >> kShift)[i & kMask]; }
    const Item& back() const { return (*this)[size_ - 1]; }
    Item& at(size_t i) { return Chunk(i >> kShift)[i & kMask]; }
    void push_back(const Item& item) { Add(item.text, item.length, item.object); }
    // Field by field: a whole Item built just before would be stored and reloaded in one piece,
    // which the processor cannot forward.
    void Add(const char* text, uint32_t length, uint32_t object) {
      if ((size_ >> kShift) == chunks_.size()) [[unlikely]] {
        Grow();
      }
      Item& slot = Chunk(size_ >> kShift)[size_ & kMask];
      slot.text = text;
      slot.length = length;
      slot.object = object;
      ++size_;
    }
    void clear() { size_ = 0; }
    void resize(size_t size);  // new items are unset
    std::vector<Item> ToVector() const;
    void Assign(const std::vector<Item>& items);

   private:
    static constexpr size_t kChunkItems = kBlockSize / sizeof(Item);
    static_assert(std::has_single_bit(kChunkItems));
    static constexpr size_t kMask = kChunkItems - 1;
    static constexpr int kShift = std::countr_one(kMask);
    Item* Chunk(size_t i) const { return chunks_[i].get(); }
    void Grow();
    std::vector<std::unique_ptr<Item[]>> chunks_;
    size_t size_ = 0;
  };

  Item Store(std::string_view text, uintptr_t object);
  char* Room(size_t size) {
    if (block_ < blocks_.size() && blockUsed_ + size <= kBlockSize) [[likely]] {
      char* at = blocks_[block_].get() + blockUsed_;
      blockUsed_ += size;
      return at;
    }
    return NextBlock(size);
  }
  char* NextBlock(size_t size);
  void AppendInOrder(std::string_view text);
  void AppendOther(std::string_view text, uintptr_t object);
  void Place(const Item& item);
  void AddPending(const Item& item);
  bool Less(const Item& a, const Item& b) const;
  // Brings the fast path's state up to date after a change, and starts the timer that announces
  // new rows when they wait for it.
  void AfterChange() {
    last_ = items_.empty() ? std::string_view() : items_.back().Text();
    inOrderPath_ = sorted_ && !collatorMode_ && collation_.TableValid();
    if (!announcing_ && items_.size() + pending_.size() > shown_) {
      announcing_ = true;
      flushTimer_.start();
    }
  }

  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<std::unique_ptr<char[]>> oversized_;
  size_t block_ = 0;  // the block being filled
  size_t blockUsed_ = 0;
  const ListCollation& collation_;
  std::vector<uintptr_t> objects_{0};
  Items items_;                // in order while sorted; rows from shown_ on are not announced yet
  size_t shown_ = 0;           // rows the views know of
  std::vector<Item> pending_;  // entries of a sorted fill that came out of order
  std::string_view last_;      // the text of items_.back()
  bool sorted_ = false;
  bool collatorMode_ = false;  // some entry is outside the weight table: the collator compares
  bool inOrderPath_ = false;   // sorted, compared through the weight table
  bool announcing_ = false;    // the timer runs to announce new rows
  QTimer flushTimer_;
};

}  // namespace qm
