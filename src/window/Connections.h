// The connection dialog's place in the main window, beside its specified controls: the Connection
// menu's entries (Ctrl+N), the same in the tree box's context menu and the container list's popup,
// the offer that follows a certificate a switch did not trust, and listing the trees again once the
// client's configuration has changed.
#pragma once

#include <QObject>
#include <QString>

#include "ClientConfig.h"
#include "Credentials.h"

class QAction;
class QMenu;

namespace qm {

class TMainForm;
class Workstation;

class Connections : public QObject {
  Q_OBJECT
 public:
  Connections(TMainForm& form, Workstation& client);

  // The window's entries (TMainForm's Connection menu), which this gives their work.
  QAction* ConnectAction;  // "Connect…", Ctrl+N
  QAction* EditAction;     // the tree shown: edit it
  QAction* RemoveAction;   // the tree shown: remove it

  // The dialog for a new tree (`tree` empty) or to edit `tree`; true when it saved.
  bool OpenDialog(const QString& tree = {});
  // Removes the tree from the user's file (after asking); true when it did.
  bool RemoveTree(const QString& tree);
  // After the start: a certificate a failed start did not trust is offered to be shown. Any other
  // failure has said itself in the switch's box and stays in the window's notice line.
  void OfferAfterStart();
  // After a switch that failed on the server's certificate: offers to show it.
  void OfferCertificate(const QString& tree, int32_t status);
  // The tree box's context menu, built as it is shown; the caller owns it.
  QMenu* TreeBoxMenu();

 private:
  // Reads the configuration again and shows `select`; `password`, if given, serves its first login.
  void Reload(const QString& select, Secret password = {});
  const TreeConfig* FindTree(const QString& tree) const;
  void UpdateTreeActions();
  // The built-in demo's trees and none of the user's: the window says it is the demo.
  bool OnlyTheDemo() const;
  QString ShownTree() const;

  TMainForm& form_;
  Workstation& client_;
};

}  // namespace qm
