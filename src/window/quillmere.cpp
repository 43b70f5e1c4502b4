// The program's entry: the directory client of this workstation, the window, the message loop.
#include <QApplication>
#include <QTimer>

#include <cstdio>

#include "Connections.h"
#include "ProgramServices.h"
#include "main.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  qm::ProgramServices services;
  qm::TMainForm form(&services.gate);
  qm::MainForm = &form;
  // Creating the window lets events through while it lists; a close among them has ended it.
  if (form.IsClosed()) return 0;
  // Trees the configuration names but that cannot be used say why when switched to; the log
  // hears it at once.
  for (const std::string& warning : services.client->Warnings()) {
    std::fprintf(stderr, "quillmere: %s\n", warning.c_str());
  }
  // Qt ends the loop when the last visible window closes, but a window closed while an operation
  // ran was hidden first so the operation could unwind; its close must end the loop itself.
  QObject::connect(&form, &qm::TMainForm::Closed, &app, [] { QCoreApplication::exit(0); });
  // The log hears of every tree that could not be opened; the user has seen the box and its cause.
  QObject::connect(&form, &qm::TMainForm::TreeSwitchFailed, &form,
                   [](const QString& tree, int32_t status) {
                     std::fprintf(stderr, "quillmere: tree %s: %s\n", tree.toUtf8().constData(),
                                  qm::StatusText(status));
                   });
  qm::Connections connections(form, *services.client);
  form.show();
  // Once the window stands: a start that failed is offered to be put right.
  QTimer::singleShot(0, &connections, &qm::Connections::OfferAfterStart);
  return app.exec();
}
