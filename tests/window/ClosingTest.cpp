// Closing the window ends the program's loop within a second in every state: idle, during a
// listing, during a subtree count, and with an error box open. The loop here stands for the
// program's: the program ends its loop on Closed, as this test does.
#include <QElapsedTimer>
#include <QEventLoop>

#include "WindowFixture.h"

namespace qm::test {
namespace {

class ClosingTest : public WindowTest {
 protected:
  void SetUp() override { Start(kGenConfig, {{"gen.ldif", UnitsLdif(100, 100, 20000)}}); }
};

TEST_F(ClosingTest, ClosingEndsTheLoopPromptlyInEveryState) {
  struct Case {
    const char* name;
    std::function<void(TMainForm&)> start;  // runs in the loop; the close comes while it runs
  } cases[] = {
      {"idle", [](TMainForm&) {}},
      {"during a listing",
       [](TMainForm& f) {
         f.ListBoxContainers->SetItemIndex(-1);  // the same container afresh
         f.Gointocontainer1->trigger();
       }},
      {"during a subtree count", [](TMainForm& f) { f.CountObjectsinSubtree1->trigger(); }},
      {"with an error box open", [](TMainForm& f) { f.ComboBoxTrees->setEditText("NOWHERE"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (form_ == nullptr) SetUp();
    QEventLoop loop;
    QElapsedTimer sinceClose;
    bool boxSeen = false;
    QObject::connect(form_.get(), &TMainForm::Closed, &loop, [&] { loop.exit(0); });
    QTimer::singleShot(10000, &loop, [&] { loop.exit(1); });
    QTimer::singleShot(0, &loop, [&] { c.start(*form_); });
    // The close comes once the operation is under way (or a box is up), from inside its events.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      boxSeen = boxSeen || modal != nullptr;
      if (sinceClose.isValid()) return;
      bool idleCase = std::string(c.name) == "idle";
      if (!idleCase && !form_->Busy()) return;
      if (std::string(c.name) == "with an error box open" && modal == nullptr) return;
      sinceClose.start();
      form_->close();
    });
    closer.start(0);
    ASSERT_EQ(loop.exec(), 0) << "the window's close did not end the loop";
    closer.stop();
    EXPECT_LT(sinceClose.elapsed(), 1000);
    EXPECT_TRUE(form_->IsClosed());
    EXPECT_FALSE(form_->isVisible());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(boxSeen, std::string(c.name) == "with an error box open");
    EXPECT_EQ(fault_->OpenContexts(), 0u);
    EXPECT_EQ(fault_->OpenBuffers(), 0u);
    TearDown();
  }
}

}  // namespace
}  // namespace qm::test
