// The list model: the collation's weight table and how it is checked against the locale, the
// arena and item chunks, the in-order append path, and the bulk merge of entries out of order.
#include "ListBoxModel.h"

#include <algorithm>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <stdexcept>

namespace qm {

// --- Text helpers

namespace {

// How many leading bytes of a and b (both at least n long) are equal. Blocks overlap at the end
// rather than leaving a tail: bytes before the overlap are already known to be equal.
size_t SamePrefix(const char* a, const char* b, size_t n) {
#if defined(__SSE2__)
  if (n >= 16) {
    auto differing = [&](size_t i) {
      auto equal = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)))));
      return equal == 0xFFFF ? 16 : std::countr_one(equal);
    };
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      if (int d = differing(i); d < 16) return i + static_cast<size_t>(d);
    }
    if (i < n) {
      if (int d = differing(n - 16); d < 16) return n - 16 + static_cast<size_t>(d);
    }
    return n;
  }
#endif
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    auto differing = [&](size_t at) {
      uint64_t x, y;
      std::memcpy(&x, a + at, 8);
      std::memcpy(&y, b + at, 8);
      return x == y ? 8 : std::countr_zero(x ^ y) / 8;
    };
    if (n >= 8) {
      for (; i + 8 <= n; i += 8) {
        if (int d = differing(i); d < 8) return i + static_cast<size_t>(d);
      }
      if (i < n) {
        if (int d = differing(n - 8); d < 8) return n - 8 + static_cast<size_t>(d);
      }
      return n;
    }
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Copies a text and tells whether any byte is outside printable ASCII (0x20 to 0x7E), and how many
// leading bytes it shares with `last`, in one pass: every entry of a list box fill goes through
// here. (Reading back what was just stored would stall the processor.) Sixteen bytes at a time:
// with plain loops instead (memcpy, a printable check, std::mismatch) a million-entry refresh took
// about 2.1 times the bare iteration instead of 1.4.
struct CopyResult {
  bool unprintable;
  size_t same;
};

[[gnu::always_inline]] inline CopyResult CopyAndCompare(char* to, std::string_view text,
                                                        std::string_view last) {
  const char* from = text.data();
  size_t n = text.size(), common = std::min(n, last.size());
#if defined(__SSE2__)
  if (n >= 16) {
    const __m128i space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7F);
    __m128i bad = _mm_setzero_si128();
    size_t same = 0;
    bool found = false;
    auto block = [&](size_t i) {
      __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), w);
      // As signed bytes, everything from 0x80 on is below the space too.
      bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmplt_epi8(w, space), _mm_cmpeq_epi8(w, del)));
      if (!found && i + 16 <= common) {
        auto equal = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_cmpeq_epi8(w, _mm_loadu_si128(reinterpret_cast<const __m128i*>(last.data() + i)))));
        if (equal != 0xFFFF) {
          found = true;
          same = i + static_cast<size_t>(std::countr_one(equal));
        } else {
          same = i + 16;
        }
      }
    };
    size_t i = 0;
    for (; i + 16 <= n; i += 16) block(i);
    if (i < n) block(n - 16);  // the last sixteen bytes, overlapping what is done
    if (!found && same < common) same += SamePrefix(from + same, last.data() + same, common - same);
    return {_mm_movemask_epi8(bad) != 0, same};
  }
#endif
  bool bad = false;
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(from[i]);
    to[i] = static_cast<char>(c);
    bad |= c < 0x20 || c >= 0x7F;
  }
  return {bad, SamePrefix(from, last.data(), common)};
}

}  // namespace

// --- ListCollation

ListCollation& ListCollation::Instance() {
  static ListCollation instance;
  return instance;
}

ListCollation::ListCollation() : collator_(QLocale()) {
  collator_.setCaseSensitivity(Qt::CaseInsensitive);
  std::vector<char> chars;
  for (char c = 0x20; c < 0x7F; ++c) chars.push_back(c);
  auto cmp = [&](char a, char b) {
    return collator_.compare(QString(QChar(a)), QString(QChar(b)));
  };
  std::stable_sort(chars.begin(), chars.end(), [&](char a, char b) { return cmp(a, b) < 0; });
  unsigned char w = 1;
  for (size_t i = 0; i < chars.size(); ++i) {
    if (i > 0 && cmp(chars[i - 1], chars[i]) != 0) ++w;
    weight_[static_cast<unsigned char>(chars[i])] = w;
  }
  // The table only holds where characters sort one by one: no contractions ("ch", "aa") and no
  // ignorable punctuation. Probe both; any disagreement leaves every comparison to the collator.
  auto agrees = [&](const std::string& a, const std::string& b) {
    int mine = FastCompare(a, b);
    int theirs = collator_.compare(QString::fromLatin1(a.data(), static_cast<int>(a.size())),
                                   QString::fromLatin1(b.data(), static_cast<int>(b.size())));
    return (mine < 0) == (theirs < 0) && (mine > 0) == (theirs > 0);
  };
  fast_ = true;
  bool ok = true;
  for (char x = 'a'; ok && x <= 'z'; ++x) {
    for (char y = 'a'; ok && y <= 'z'; ++y) {
      for (char z = 'a'; ok && z <= 'z'; ++z) ok = agrees({x, y}, {x, z}) && agrees({x, y}, {z});
    }
  }
  for (char c = 0x20; ok && c < 0x7F; ++c) ok = agrees({'a', c, 'z'}, {'a', 'z'});
  fast_ = ok;
}

bool ListCollation::Fast(std::string_view text) const {
  if (!fast_) return false;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  }
  return true;
}

int ListCollation::FastCompare(std::string_view a, std::string_view b, size_t same) const {
  // Equal bytes weigh the same, so only the first differing bytes need the table (and, where
  // they weigh the same, as 'a' and 'A' do, the next ones).
  size_t n = std::min(a.size(), b.size());
  for (size_t i = same; i < n; ++i) {
    i += SamePrefix(a.data() + i, b.data() + i, n - i);
    if (i == n) break;
    unsigned char wa = weight_[static_cast<unsigned char>(a[i]) & 0x7F];
    unsigned char wb = weight_[static_cast<unsigned char>(b[i]) & 0x7F];
    if (wa != wb) return wa < wb ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

int ListCollation::Compare(std::string_view a, std::string_view b) const {
  return collator_.compare(QString::fromUtf8(a.data(), static_cast<qsizetype>(a.size())),
                           QString::fromUtf8(b.data(), static_cast<qsizetype>(b.size())));
}

// --- ListBoxModel

void ListBoxModel::Items::Grow() {
  chunks_.push_back(std::make_unique_for_overwrite<Item[]>(kChunkItems));
}

void ListBoxModel::Items::resize(size_t size) {
  while ((size + kMask) >> kShift > chunks_.size()) Grow();
  size_ = size;
}

std::vector<ListBoxModel::Item> ListBoxModel::Items::ToVector() const {
  std::vector<Item> out;
  out.reserve(size_);
  for (size_t i = 0; i < size_; ++i) out.push_back((*this)[i]);
  return out;
}

void ListBoxModel::Items::Assign(const std::vector<Item>& items) {
  clear();
  for (const Item& item : items) push_back(item);
}

ListBoxModel::ListBoxModel(QObject* parent)
    : QAbstractListModel(parent), collation_(ListCollation::Instance()) {
  flushTimer_.setSingleShot(true);
  flushTimer_.setInterval(kAnnounceMs);
  connect(&flushTimer_, &QTimer::timeout, this, &ListBoxModel::Flush);
}

int ListBoxModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(shown_);
}

QVariant ListBoxModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount()) return {};
  const Item& item = items_[static_cast<size_t>(index.row())];
  return QString::fromUtf8(item.text, static_cast<qsizetype>(item.length));
}

char* ListBoxModel::NextBlock(size_t size) {
  if (size > kBlockSize) {
    // Longer than a block (no directory name comes near): kept on its own until the next clear.
    oversized_.push_back(std::make_unique<char[]>(size));
    return oversized_.back().get();
  }
  if (block_ < blocks_.size()) ++block_;  // the current block is full: on to the next
  if (block_ == blocks_.size())
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockSize));
  blockUsed_ = size;
  return blocks_[block_].get();
}

ListBoxModel::Item ListBoxModel::Store(std::string_view text, uintptr_t object) {
  char* at = Room(text.size());
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  if (!collatorMode_ && !collation_.Fast(text)) collatorMode_ = true;
  uint32_t slot = 0;
  if (object != 0) {
    slot = static_cast<uint32_t>(objects_.size());
    objects_.push_back(object);
  }
  return Item{at, static_cast<uint32_t>(text.size()), slot};
}

bool ListBoxModel::Less(const Item& a, const Item& b) const {
  if (collatorMode_) return collation_.Compare(a.Text(), b.Text()) < 0;
  return collation_.FastCompare(a.Text(), b.Text()) < 0;
}

void ListBoxModel::SetSorted(bool sorted) {
  Flush();
  if (sorted == sorted_) return;
  sorted_ = sorted;
  if (sorted_ && items_.size() >= 2) {
    beginResetModel();
    std::vector<Item> all = items_.ToVector();
    std::stable_sort(all.begin(), all.end(),
                     [this](const Item& a, const Item& b) { return Less(a, b); });
    items_.Assign(all);
    endResetModel();
  }
  AfterChange();
}

// The path nearly every entry of a fill takes: copied into the arena and checked to stay within
// the weight table in one pass, then compared with the last entry from their first differing
// byte on.
void ListBoxModel::AppendInOrder(std::string_view text) {
  size_t n = text.size();
  char* at = Room(n);
  CopyResult copy = CopyAndCompare(at, text, last_);
  if (copy.unprintable) [[unlikely]] {
    collatorMode_ = true;
    Place(Item{at, static_cast<uint32_t>(n), 0});
    return;
  }
  bool inOrder = n >= last_.size();
  if (copy.same < std::min(n, last_.size())) {
    unsigned char mine = collation_.Weight(text[copy.same]);
    unsigned char theirs = collation_.Weight(last_[copy.same]);
    inOrder =
        mine != theirs ? mine > theirs : collation_.FastCompare(text, last_, copy.same + 1) >= 0;
  }
  if (!inOrder) {
    AddPending(Item{at, static_cast<uint32_t>(n), 0});
    if (!announcing_) AfterChange();
    return;
  }
  items_.Add(at, static_cast<uint32_t>(n), 0);
  last_ = {at, n};
  if (!announcing_) [[unlikely]] {
    AfterChange();
  }
}

void ListBoxModel::AppendOther(std::string_view text, uintptr_t object) {
  Item item = Store(text, object);
  if (sorted_) {
    Place(item);
    return;
  }
  Flush();
  beginInsertRows(QModelIndex(), static_cast<int>(shown_), static_cast<int>(shown_));
  items_.push_back(item);
  shown_ = items_.size();
  endInsertRows();
  AfterChange();
}

void ListBoxModel::Place(const Item& item) {
  if (items_.empty() || !Less(item, items_.back())) {
    items_.push_back(item);
  } else {
    AddPending(item);
  }
  AfterChange();
}

void ListBoxModel::AddPending(const Item& item) {
  pending_.push_back(item);
  if (pending_.size() >= kMergeChunk) Flush();
}

void ListBoxModel::Flush() {
  flushTimer_.stop();
  announcing_ = false;
  if (pending_.empty()) {
    if (shown_ == items_.size()) return;
    // Only appended in order: the rows shown so far stay as they are.
    beginInsertRows(QModelIndex(), static_cast<int>(shown_), static_cast<int>(items_.size() - 1));
    shown_ = items_.size();
    endInsertRows();
    return;
  }
  auto less = [this](const Item& a, const Item& b) { return Less(a, b); };
  std::stable_sort(pending_.begin(), pending_.end(), less);
  beginResetModel();
  // Merged from the back into room made at the end, in one pass. Every pending entry came after
  // the entries in order that equal it, so it goes after them: the fill stays stable.
  size_t i = items_.size(), j = pending_.size(), k = i + j;
  items_.resize(k);
  while (j > 0) {
    if (i > 0 && Less(pending_[j - 1], items_[i - 1])) {
      items_.at(--k) = items_[--i];
    } else {
      items_.at(--k) = pending_[--j];
    }
  }
  shown_ = items_.size();
  pending_.clear();
  last_ = items_.back().Text();
  endResetModel();
}

void ListBoxModel::Insert(int index, std::string_view text, uintptr_t object) {
  Flush();
  index = std::clamp(index, 0, static_cast<int>(items_.size()));
  Item item = Store(text, object);
  beginInsertRows(QModelIndex(), index, index);
  items_.resize(items_.size() + 1);
  for (size_t i = items_.size() - 1; i > static_cast<size_t>(index); --i) {
    items_.at(i) = items_[i - 1];
  }
  items_.at(static_cast<size_t>(index)) = item;
  shown_ = items_.size();
  endInsertRows();
  AfterChange();
}

void ListBoxModel::Clear() {
  flushTimer_.stop();
  announcing_ = false;
  beginResetModel();
  // The arena and the item chunks keep their memory for the next fill: a list box is refilled
  // over and over, and touching fresh memory costs more than filling it.
  items_.clear();
  pending_.clear();
  objects_.resize(1);
  shown_ = 0;
  block_ = 0;
  blockUsed_ = 0;
  oversized_.clear();
  collatorMode_ = false;
  AfterChange();
  endResetModel();
}

int ListBoxModel::Count() {
  Flush();
  return static_cast<int>(items_.size());
}

std::string ListBoxModel::Text(int index) {
  Flush();
  if (index < 0 || static_cast<size_t>(index) >= items_.size()) throw std::out_of_range("Text");
  return std::string(items_[static_cast<size_t>(index)].Text());
}

uintptr_t ListBoxModel::Object(int index) {
  Flush();
  if (index < 0 || static_cast<size_t>(index) >= items_.size()) throw std::out_of_range("Object");
  return objects_[items_[static_cast<size_t>(index)].object];
}

int ListBoxModel::IndexOf(std::string_view text) {
  Flush();
  QString wanted = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  for (size_t i = 0; i < items_.size(); ++i) {
    std::string_view t = items_[i].Text();
    if (QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()))
            .compare(wanted, Qt::CaseInsensitive) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace qm
