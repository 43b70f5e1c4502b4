// What the program makes for the directory unit: the workstation's directory client, lent the Qt
// platform's pumping and password dialog, the stop token and the desktop keyring, behind the gate
// that closing the window cancels.
#pragma once

#include <memory>

#include "CancellableClient.h"
#include "DesktopKeyring.h"
#include "QtPlatform.h"
#include "U_NDS.h"
#include "Workstation.h"

namespace qm {

struct ProgramServices {
  // Before the client, which borrows them.
  QtPlatform platform;
  DesktopKeyring keyring;
  StopToken stop;
  std::unique_ptr<Workstation> client =
      OpenWorkstation(FindConfigLocation(), PlatformHooks(platform, &stop, &keyring));
  CancellableClient gate{*client, stop};

  ProgramServices() {
    SetDirClient(&gate);
    SetPlatform(&platform);
  }
  ~ProgramServices() {
    SetPlatform(nullptr);
    SetDirClient(nullptr);
  }
  ProgramServices(const ProgramServices&) = delete;
  ProgramServices& operator=(const ProgramServices&) = delete;
};

}  // namespace qm
