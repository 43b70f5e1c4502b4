// The program's entry: the directory client of this workstation, the window, the message loop.
#include <QApplication>

#include "ProgramServices.h"
#include "main.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  qm::ProgramServices services;
  qm::TMainForm form(&services.gate);
  qm::MainForm = &form;
  form.show();
  return app.exec();
}
