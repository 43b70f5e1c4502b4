// What the program installs for the directory unit: the workstation's directory client behind the
// gate that closing the window cancels, the Qt platform and the desktop keyring.
#pragma once

#include "CancellableClient.h"
#include "DesktopKeyring.h"
#include "QtPlatform.h"
#include "U_NDS.h"
#include "WorkstationClient.h"

namespace qm {

struct ProgramServices {
  WorkstationClient client{FindConfigLocation()};
  CancellableClient gate{client};
  QtPlatform platform;
  DesktopKeyring keyring;

  ProgramServices() {
    SetDirClient(&gate);
    SetPlatform(&platform);
    SetStopToken(&gate.Token());
    SetKeyring(&keyring);
  }
  ~ProgramServices() {
    SetKeyring(nullptr);
    SetStopToken(nullptr);
    SetDirClient(nullptr);
  }
  ProgramServices(const ProgramServices&) = delete;
  ProgramServices& operator=(const ProgramServices&) = delete;
};

}  // namespace qm
