// Takes a screenshot of the real window on the display it runs on (Xvfb in scripts/screenshot):
// the window on the configured workstation, optionally after a subtree count of the container
// it shows, or of the subtree report window opened on it, its treemap coloured as asked.
// Usage: quillmere_screenshot OUT.png [--into NAME] [--subtree-count] [--report [SELECT]]
//        [--colour class|branch|depth]
#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <cstdio>
#include <cstring>

#include "FindBar.h"
#include "ProgramServices.h"
#include "ReportWindow.h"
#include "main.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s OUT.png [--into NAME] [--subtree-count] [--report [SELECT]] "
                 "[--colour class|branch|depth]\n",
                 argv[0]);
    return 2;
  }
  qm::ProgramServices services;
  qm::TMainForm form(&services.gate);
  qm::MainForm = &form;
  form.show();
  if (!QTest::qWaitForWindowExposed(&form)) return 1;
  QWidget* shown = &form;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--into") == 0 && i + 1 < argc) {
      int row = form.ListBoxContainers->Items().IndexOf(argv[++i]);
      form.ListBoxContainers->SetItemIndex(row);
      form.Gointocontainer1->trigger();
    } else if (std::strcmp(argv[i], "--subtree-count") == 0) {
      form.CountObjectsinSubtree1->trigger();
    } else if (std::strcmp(argv[i], "--report") == 0) {
      form.SubtreeReport1->trigger();
      auto* report = form.findChild<qm::ReportWindow*>();
      if (report == nullptr) return 1;
      report->resize(1100, 640);
      // A container to select, by its name in the tree, expanded.
      if (i + 1 < argc && argv[i + 1][0] != '-') {
        ++i;
        for (size_t row = 0; row < report->Report().rows.size(); ++row) {
          if (report->Report().rows[row].name == argv[i]) {
            report->SelectRow(static_cast<int>(row));
            report->ItemOf(static_cast<int>(row))->setExpanded(true);
          }
        }
      }
      shown = report;
    } else if (std::strcmp(argv[i], "--find") == 0 && i + 1 < argc) {
      form.Find1->trigger();
      form.FindBar1->Text->setText(QString::fromUtf8(argv[++i]));
      form.FindBar1->FindButton->click();
    } else if (std::strcmp(argv[i], "--colour") == 0 && i + 1 < argc) {
      auto* report = form.findChild<qm::ReportWindow*>();
      if (report == nullptr) return 2;
      const char* mode = argv[++i];
      report->SetColouring(std::strcmp(mode, "branch") == 0  ? qm::TreemapView::Colouring::kByBranch
                           : std::strcmp(mode, "depth") == 0 ? qm::TreemapView::Colouring::kByDepth
                                                             : qm::TreemapView::Colouring::kByClass);
    }
  }
  QTest::qWait(300);
  QPixmap shot = shown->screen()->grabWindow(0).copy(shown->frameGeometry());
  if (!shot.save(argv[1])) return 1;
  form.close();
  return 0;
}
