// What the program installs for the directory unit: the workstation's directory client behind the
// gate that closing the window cancels, and the Qt platform.
#pragma once

#include "CancellableClient.h"
#include "QtPlatform.h"
#include "U_NDS.h"
#include "WorkstationClient.h"

namespace qm {

struct ProgramServices {
  WorkstationClient client{FindConfigLocation()};
  CancellableClient gate{client};
  QtPlatform platform;

  ProgramServices() {
    SetDirClient(&gate);
    SetPlatform(&platform);
    SetStopToken(&gate.Token());
  }
  ~ProgramServices() {
    SetStopToken(nullptr);
    SetDirClient(nullptr);
  }
  ProgramServices(const ProgramServices&) = delete;
  ProgramServices& operator=(const ProgramServices&) = delete;
};

}  // namespace qm
