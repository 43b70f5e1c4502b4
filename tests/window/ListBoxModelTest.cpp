// The list boxes' model on its own: sorted fills against the collator's own order, rows announced
// to views in step with the data; the list box over it; and the event pump that long listings call.
#include <QAbstractItemModelTester>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Controls.h"
#include "ListBoxModel.h"
#include "QtPlatform.h"

namespace qm::test {
namespace {

// The order a sorted list must end in: the collator's, equal texts in the order they came.
std::vector<std::string> CollatorOrder(std::vector<std::string> texts) {
  std::stable_sort(texts.begin(), texts.end(), [](const std::string& a, const std::string& b) {
    return ListCollation::Instance().Compare(a, b) < 0;
  });
  return texts;
}

std::vector<std::string> Texts(ListBoxModel& model) {
  std::vector<std::string> out;
  for (int i = 0; i < model.Count(); ++i) out.push_back(model.Text(i));
  return out;
}

// Texts that share long prefixes (over the 8- and 16-byte steps the comparison takes), differ in
// letter case only, hold punctuation, and run from empty to 40 bytes.
std::vector<std::string> RandomTexts(size_t count, unsigned seed) {
  static const std::string alphabet = "aAbBzZ09 -_.:=[]";
  std::mt19937 rng(seed);
  std::vector<std::string> prefixes{"", "inetOrgPerson: user", "ou=", "cn=Very Long Common Name "};
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    std::string text = prefixes[rng() % prefixes.size()];
    size_t length = rng() % 21;
    for (size_t k = 0; k < length; ++k) text += alphabet[rng() % alphabet.size()];
    out.push_back(text);
  }
  return out;
}

// Collects what Qt's model checker reports while it watches a model.
class ModelChecker {
 public:
  explicit ModelChecker(ListBoxModel& model)
      : tester_(&model, QAbstractItemModelTester::FailureReportingMode::Warning) {
    complaints_.clear();
    previous_ = qInstallMessageHandler(&ModelChecker::Handler);
  }
  ~ModelChecker() { qInstallMessageHandler(previous_); }
  static std::vector<std::string> Complaints() { return complaints_; }

 private:
  static void Handler(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg) complaints_.push_back(message.toStdString());
  }
  QAbstractItemModelTester tester_;
  QtMessageHandler previous_ = nullptr;
  static inline std::vector<std::string> complaints_;
};

TEST(ListBoxModelTest, SortedFillsEndInTheCollatorsOrder) {
  std::vector<std::string> random = RandomTexts(3000, 1);
  std::vector<std::string> sorted = CollatorOrder(random);
  std::vector<std::string> reversed(sorted.rbegin(), sorted.rend());
  std::vector<std::string> nearly = sorted;  // in order but for a few strays
  for (size_t i = 0; i + 100 < nearly.size(); i += 97) std::swap(nearly[i], nearly[i + 100]);
  std::vector<std::string> nonAscii = random;  // the collator takes over in mid-fill
  nonAscii.insert(nonAscii.begin() + 1500, {"Zoë", "ärger", "Äpfel", "cn=Øre"});
  std::vector<std::string> large = RandomTexts(ListBoxModel::kMergeChunk + 5000, 2);
  struct Case {
    const char* name;
    const std::vector<std::string>& texts;
  };
  for (const Case& c : {Case{"random", random}, Case{"sorted", sorted}, Case{"reversed", reversed},
                        Case{"nearly sorted", nearly}, Case{"non-ASCII", nonAscii},
                        Case{"beyond one merge", large}}) {
    SCOPED_TRACE(c.name);
    ListBoxModel model;
    ModelChecker checker(model);
    model.SetSorted(true);
    for (const std::string& text : c.texts) model.Append(text, 0);
    EXPECT_EQ(Texts(model), CollatorOrder(c.texts));
    EXPECT_EQ(ModelChecker::Complaints(), std::vector<std::string>{});
  }
}

TEST(ListBoxModelTest, ObjectsStayWithTheirTextsThroughSortingAndClearing) {
  ListBoxModel model;
  model.SetSorted(true);
  for (const char* text : {"delta", "Alpha", "charlie", "bravo"}) model.Append(text, 0);
  model.Append("echo", 5);
  model.Append("Beta", 2);
  EXPECT_EQ(Texts(model),
            (std::vector<std::string>{"Alpha", "Beta", "bravo", "charlie", "delta", "echo"}));
  EXPECT_EQ(model.Object(1), 2u);
  EXPECT_EQ(model.Object(5), 5u);
  EXPECT_EQ(model.Object(0), 0u);
  EXPECT_EQ(model.IndexOf("CHARLIE"), 3);
  EXPECT_EQ(model.IndexOf("charli"), -1);

  model.SetSorted(false);
  model.Insert(0, "[ .. ]", 7);
  model.Insert(3, "middle", 0);
  model.Append("last", 9);
  EXPECT_EQ(Texts(model), (std::vector<std::string>{"[ .. ]", "Alpha", "Beta", "middle", "bravo",
                                                    "charlie", "delta", "echo", "last"}));
  EXPECT_EQ(model.Object(0), 7u);
  EXPECT_EQ(model.Object(8), 9u);
  EXPECT_EQ(model.Object(2), 2u);

  model.Clear();
  EXPECT_EQ(model.Count(), 0);
  model.Append("again", 0);
  EXPECT_EQ(Texts(model), std::vector<std::string>{"again"});
  EXPECT_EQ(model.Object(0), 0u);
}

TEST(ListBoxModelTest, TextsOfAnyLengthAndRefillsKeepTheirContents) {
  ListBoxModel model;
  std::string huge(3 << 20, 'y');  // longer than an arena block
  for (int round = 0; round < 2; ++round) {
    model.Clear();
    model.SetSorted(true);
    std::vector<std::string> texts = RandomTexts(20000, 3 + round);
    texts.push_back("");
    texts.push_back(huge);
    for (const std::string& text : texts) model.Append(text, 0);
    EXPECT_EQ(Texts(model), CollatorOrder(texts));
  }
}

TEST(ListBoxModelTest, RowsOfALongFillReachTheViewsWithoutAFlush) {
  ListBoxModel model;
  ModelChecker checker(model);
  model.SetSorted(true);
  for (int i = 0; i < 1000; ++i) model.Append("entry " + std::to_string(100000 + i), 0);
  EXPECT_LT(model.rowCount(), 1000);  // announced on the timer, not per entry
  QTRY_COMPARE_WITH_TIMEOUT(model.rowCount(), 1000, 2000);
  model.Append("entry 0", 0);  // out of order: merged on the timer too
  QTRY_COMPARE_WITH_TIMEOUT(model.rowCount(), 1001, 2000);
  EXPECT_EQ(model.data(model.index(0), Qt::DisplayRole).toString(), "entry 0");
  EXPECT_EQ(ModelChecker::Complaints(), std::vector<std::string>{});
}

TEST(ListBoxTest, KeysClicksAndScrollingReachEveryRow) {
  TListBox box;
  box.resize(200, 150);
  box.Model().SetSorted(true);
  auto entry = [](int i) { return "entry " + std::to_string(100000 + i); };
  for (int i = 0; i < 1000; ++i) box.Model().Append(entry(i), 0);
  box.Model().Flush();
  box.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
  box.setFocus();
  QRect inside = box.viewport()->rect();
  // The row under each point of a row's rectangle is that row, wherever the list is scrolled.
  auto rowAt = [&](int row) {
    QRect rect = box.visualRect(box.Model().index(row));
    EXPECT_EQ(box.indexAt(rect.topLeft()).row(), row);
    EXPECT_EQ(box.indexAt(rect.bottomLeft()).row(), row);
    return rect;
  };
  auto selectedAndShown = [&](int row) {
    EXPECT_EQ(box.ItemIndex(), row);
    EXPECT_TRUE(inside.contains(rowAt(row))) << "row " << row << " not in view";
  };
  QTest::mouseClick(box.viewport(), Qt::LeftButton, {}, rowAt(0).center());
  selectedAndShown(0);
  QTest::keyClick(&box, Qt::Key_Down);
  selectedAndShown(1);
  QTest::keyClick(&box, Qt::Key_PageDown);
  int page = box.ItemIndex() - 1;
  EXPECT_GT(page, 1);
  selectedAndShown(1 + page);
  QTest::keyClick(&box, Qt::Key_End);
  selectedAndShown(999);
  EXPECT_EQ(box.verticalScrollBar()->value(), box.verticalScrollBar()->maximum());
  QTest::keyClick(&box, Qt::Key_PageUp);
  selectedAndShown(999 - page);
  QRect other = rowAt(999 - page + 2);
  QTest::mouseClick(box.viewport(), Qt::LeftButton, {}, other.center());
  selectedAndShown(999 - page + 2);
  QTest::keyClick(&box, Qt::Key_Home);
  selectedAndShown(0);
  EXPECT_EQ(box.verticalScrollBar()->value(), 0);
  // Below the last row there is none.
  EXPECT_FALSE(box.indexAt(QPoint(5, (1000 + 5) * rowAt(0).height())).isValid());
  // Rows that arrive while the list is scrolled leave the rows in view where they are.
  box.scrollTo(box.Model().index(500), QAbstractItemView::PositionAtTop);
  int top = box.verticalScrollBar()->value();
  EXPECT_EQ(box.indexAt(QPoint(5, 1)).row(), 500);
  for (int i = 1000; i < 2000; ++i) box.Model().Append(entry(i), 0);
  box.Model().Flush();
  EXPECT_EQ(box.verticalScrollBar()->value(), top);
  EXPECT_EQ(box.indexAt(QPoint(5, 1)).row(), 500);
  QTest::keyClick(&box, Qt::Key_End);
  selectedAndShown(1999);
}

TEST(QtPlatformTest, ALongLoopHandlesEventsNowAndThenNotAtEveryCall) {
  QtPlatform platform;
  bool delivered = false;
  QTimer::singleShot(20, [&] { delivered = true; });
  QElapsedTimer clock;
  clock.start();
  long calls = 0;
  while (clock.elapsed() < 200) {
    platform.ProcessMessages();
    ++calls;
  }
  EXPECT_TRUE(delivered);
  EXPECT_GE(platform.RealPumps(), 2);
  EXPECT_LT(platform.RealPumps(), calls / 10);

  QtPlatform every;
  every.SetPumpInterval(0);
  for (int i = 0; i < 50; ++i) every.ProcessMessages();
  EXPECT_EQ(every.RealPumps(), 50);
}

}  // namespace
}  // namespace qm::test
