// Takes a screenshot of the real window on the display it runs on (Xvfb in scripts/screenshot):
// the window on the configured workstation, optionally after a subtree count of the container
// it shows. Usage: quillmere_screenshot OUT.png [--into NAME] [--subtree-count]
#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <cstdio>
#include <cstring>

#include "ProgramServices.h"
#include "main.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT.png [--into NAME] [--subtree-count]\n", argv[0]);
    return 2;
  }
  qm::ProgramServices services;
  qm::TMainForm form(&services.gate);
  qm::MainForm = &form;
  form.show();
  if (!QTest::qWaitForWindowExposed(&form)) return 1;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--into") == 0 && i + 1 < argc) {
      int row = form.ListBoxContainers->Items().IndexOf(argv[++i]);
      form.ListBoxContainers->SetItemIndex(row);
      form.ListBoxContainersDblClick();
    } else if (std::strcmp(argv[i], "--subtree-count") == 0) {
      form.CountObjectsinSubtree1Click();
    }
  }
  QTest::qWait(300);
  QPixmap shot = form.screen()->grabWindow(0).copy(form.frameGeometry());
  if (!shot.save(argv[1])) return 1;
  form.close();
  return 0;
}
