// The real window on the offscreen platform over a memory workstation, reached through the
// failure-injecting client and the cancellable gate as in the program. Message boxes are closed
// by a BoxCloser, which records what they showed.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <thread>

#include "CancellableClient.h"
#include "FaultInjectingClient.h"
#include "QtPlatform.h"
#include "TestSupport.h"
#include "U_NDS.h"
#include "WaitHook.h"
#include "WorkstationClient.h"
#include "main.h"

// Failures print texts as text.
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}

namespace qm::test {

class BoxCloser {
 public:
  struct Seen {
    QString title, text;
    QMessageBox::Icon icon;
    int buttons;
    bool defaultIsEscape;
    bool cursorWasArrow;
    int textPixelSize;  // of the box's text, as drawn
  };
  BoxCloser() {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr || !box->isVisible()) return;
      const QCursor* cursor = QGuiApplication::overrideCursor();
      auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
      seen.push_back(
          {box->windowTitle(), box->text(), box->icon(), static_cast<int>(box->buttons().size()),
           box->defaultButton() != nullptr && box->defaultButton() == box->escapeButton(),
           cursor != nullptr && cursor->shape() == Qt::ArrowCursor,
           label != nullptr ? QFontInfo(label->font()).pixelSize() : 0});
      box->button(QMessageBox::Ok)->click();
    });
    timer_.start(5);
  }
  std::vector<Seen> seen;

 private:
  QTimer timer_;
};

class WindowTest : public ::testing::Test {
 public:
  // Starts a workstation from `config` and the LDIF files, runs `beforeCreate` (to arm faults),
  // then creates and (unless told not to) shows the window.
  void Start(const std::string& config,
             const std::vector<std::pair<std::string, std::string>>& ldifs,
             const std::function<void(FaultInjectingClient&)>& beforeCreate = {},
             bool show = true) {
    for (const auto& [name, text] : ldifs) dir_.Write(name, text);
    std::string path = dir_.Write("client.ini", config);
    Create(ConfigLocation{ConfigLocation::Kind::kFile, path}, beforeCreate);
    if (!show) return;
    form_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form_.get()));
  }

  // A workstation on `location` behind the fault injector and the stop gate, and the window on
  // it, not shown yet.
  void Create(const ConfigLocation& location,
              const std::function<void(FaultInjectingClient&)>& beforeCreate = {}) {
    real_ = std::make_unique<WorkstationClient>(location, PlatformHooks(platform_, &stop_, keyring_));
    fault_ = std::make_unique<FaultInjectingClient>(*real_);
    gate_ = std::make_unique<CancellableClient>(*fault_, stop_);
    platform_.SetPumpInterval(0);
    SetDirClient(gate_.get());
    SetPlatform(&platform_);
    PrimaryConnHandle = kClientNotStarted;
    LastStatus = 0;
    if (beforeCreate) beforeCreate(*fault_);
    form_ = std::make_unique<TMainForm>(gate_.get());
    MainForm = form_.get();
  }

  void TearDown() override {
    if (form_ != nullptr) {
      form_->close();
      form_.reset();
      MainForm = nullptr;
      EXPECT_EQ(fault_->OpenContexts(), 0u);
      EXPECT_EQ(fault_->OpenBuffers(), 0u);
    }
    SetDirClient(nullptr);
  }

  QStringList Items(TListBox* list) {
    QStringList out;
    for (int i = 0; i < list->Model().rowCount(); ++i) {
      out << list->Model().data(list->Model().index(i), Qt::DisplayRole).toString();
    }
    return out;
  }
  // Double-clicks the entry `text` of the container list (selecting it with the first click).
  void DoubleClick(const QString& text) {
    TListBox* list = form_->ListBoxContainers;
    int row = Items(list).indexOf(text);
    ASSERT_GE(row, 0) << text.toStdString();
    QRect rect = list->visualRect(list->Model().index(row));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, rect.center());
  }
  QString Current() { return form_->EditCurrentContainer->text(); }
  // Waits `ms` milliseconds as the client waits on a distant server: the window handles its events
  // meanwhile.
  void WaitOnServer(int ms) {
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < ms) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      real_->Hooks().waits.Pump();
    }
  }
  // Every call of `op` from now on waits `ms` milliseconds on the server first.
  void SlowDown(DirOp op, int ms) {
    fault_->OnCall([this, op, ms](DirOp called, int) {
      if (called == op) WaitOnServer(ms);
    });
  }
  // Whether `widget` shows something dark, text for instance, in what its window last painted.
  static bool ShowsText(QWidget* widget) {
    QWidget* window = widget->window();
    QImage painted = window->screen()->grabWindow(window->winId()).toImage();
    QRect area(widget->mapTo(window, QPoint(0, 0)), widget->size());
    for (int y = area.top(); y <= area.bottom(); ++y) {
      for (int x = area.left(); x <= area.right(); ++x) {
        if (painted.valid(x, y) && qGray(painted.pixel(x, y)) < 128) return true;
      }
    }
    return false;
  }

  TempDir dir_;
  // Before the client, which borrows them.
  QtPlatform platform_;
  StopToken stop_;
  Keyring* keyring_ = nullptr;  // the desktop keyring the client is lent, if any
  std::unique_ptr<WorkstationClient> real_;
  std::unique_ptr<FaultInjectingClient> fault_;
  std::unique_ptr<CancellableClient> gate_;
  std::unique_ptr<TMainForm> form_;
};

// o=Acme: ou=Sales (ou=North (3 devices), 2 devices, a group), ou=Empty, cn=Admin; and o=Other.
inline std::string AcmeLdif() {
  auto unit = [](const std::string& dn, const std::string& ou) {
    return "dn: " + dn + "\nobjectClass: organizationalUnit\nou: " + ou + "\n\n";
  };
  auto device = [](const std::string& dn, const std::string& cn) {
    return "dn: " + dn + "\nobjectClass: device\ncn: " + cn + "\n\n";
  };
  std::string l = "dn: o=Acme\nobjectClass: organization\no: Acme\n\n";
  l += unit("ou=Sales,o=Acme", "Sales") + unit("ou=Empty,o=Acme", "Empty");
  l += "dn: cn=Admin,o=Acme\nobjectClass: person\ncn: Admin\nsn: Admin\n\n";
  l += unit("ou=North,ou=Sales,o=Acme", "North");
  for (int i = 1; i <= 3; ++i) {
    l += device("cn=n" + std::to_string(i) + ",ou=North,ou=Sales,o=Acme", "n" + std::to_string(i));
  }
  l += device("cn=s1,ou=Sales,o=Acme", "s1") + device("cn=s2,ou=Sales,o=Acme", "s2");
  l += "dn: cn=team,ou=Sales,o=Acme\nobjectClass: groupOfNames\ncn: team\nmember: "
       "cn=Admin,o=Acme\n\n";
  l += "dn: o=Other\nobjectClass: organization\no: Other\n\n";
  return l;
}

inline std::string AcmeConfig(const std::string& defaultContext = "o=Acme") {
  return "[tree ACME]\nsource = acme.ldif\ndefault_context = " + defaultContext +
         "\nuser = cn=Admin.o=Acme\n"
         "[tree GLOBEX]\nsource = globex.ldif\n"
         "[connection]\ntree = GLOBEX___\n"
         "[connection]\ntree = ACME______\nprimary = yes\n";
}

// o=Gen holding `units` units of `perUnit` devices each, then `direct` devices of its own; and a
// workstation of that one tree.
inline std::string UnitsLdif(int units, int perUnit, int direct) {
  std::string ldif = "dn: o=Gen\nobjectClass: organization\n\n";
  for (int u = 0; u < units; ++u) {
    std::string unit = "ou=u" + std::to_string(u) + ",o=Gen";
    ldif += "dn: " + unit + "\nobjectClass: organizationalUnit\n\n";
    for (int d = 0; d < perUnit; ++d) {
      ldif += "dn: cn=d" + std::to_string(d) + "," + unit + "\nobjectClass: device\n\n";
    }
  }
  for (int d = 0; d < direct; ++d) {
    ldif += "dn: cn=d" + std::to_string(d) + ",o=Gen\nobjectClass: device\n\n";
  }
  return ldif;
}
inline const char* kGenConfig =
    "[tree GEN]\nsource = gen.ldif\ndefault_context = o=Gen\n[connection]\ntree = GEN\n"
    "primary = yes\n";

inline std::string GlobexLdif() {
  return "dn: dc=globex\nobjectClass: domain\ndc: globex\n\n"
         "dn: ou=People,dc=globex\nobjectClass: organizationalUnit\nou: People\n";
}

}  // namespace qm::test
