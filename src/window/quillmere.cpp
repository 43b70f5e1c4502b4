// The program's entry: the directory client of this workstation, the window, the message loop.
#include <QApplication>

#include "CancellableClient.h"
#include "QtPlatform.h"
#include "U_NDS.h"
#include "WorkstationClient.h"
#include "main.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  qm::WorkstationClient client(qm::FindConfigLocation());
  qm::CancellableClient gate(client);
  qm::QtPlatform platform;
  qm::SetDirClient(&gate);
  qm::SetPlatform(&platform);
  qm::TMainForm form(&gate);
  qm::MainForm = &form;
  form.show();
  return app.exec();
}
