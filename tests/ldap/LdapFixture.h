// The fixture of the LDAP backend's tests: a workstation with one LDAP tree, reached through the
// failure-injecting client, and the subtree total as the window's count adds it up.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "FaultInjectingClient.h"
#include "TestSupport.h"
#include "U_NDS.h"
#include "WaitHook.h"
#include "WorkstationClient.h"

namespace qm::test {

class LdapClientTest : public ::testing::Test {
 protected:
  static constexpr const char* kTree = "CORP";

  // Starts a workstation with one LDAP tree, kTree, with the given settings of its section.
  // Returns whether the client started (a failure is recorded when it did not).
  // `listAfterSwitch` as the program lends it (a window lists, a counting tool does not).
  bool StartClient(const std::string& treeSettings, bool listAfterSwitch = true) {
    std::string config =
        dir_.Write("client.ini", "[tree " + std::string(kTree) + "]\n" + treeSettings +
                                     "\n[connection]\ntree = " + kTree + "\nprimary = yes\n");
    ClientHooks hooks = PlatformHooks(platform_, &stop_);
    hooks.listAfterSwitch = listAfterSwitch;
    real_ = std::make_unique<WorkstationClient>(ConfigLocation{ConfigLocation::Kind::kFile, config},
                                                std::move(hooks));
    fault_ = std::make_unique<FaultInjectingClient>(*real_);
    SetDirClient(fault_.get());
    SetPlatform(&platform_);
    EXPECT_EQ(Client().ClientInit(nullptr, nullptr), kOk);
    EXPECT_EQ(Client().DirCreateContext(ctx_), kOk);
    return ctx_ != 0;
  }
  void TearDown() override {
    if (fault_ != nullptr) {
      Client().DirFreeContext(ctx_);
      EXPECT_EQ(fault_->OpenContexts(), 0u);
      EXPECT_EQ(fault_->OpenBuffers(), 0u);
      fault_.reset();
      real_.reset();
      ctx_ = 0;
    }
    SetDirClient(nullptr);
  }

  TempDir dir_;
  RecordingPlatform platform_;
  StopToken stop_;  // the client's waits watch it
  std::unique_ptr<WorkstationClient> real_;
  std::unique_ptr<FaultInjectingClient> fault_;
  DirContext ctx_ = 0;
};

// Runs `operation` with a stop requested on `token` after `after`; returns its status and how
// long it ran past the request. `token` must be the one the client's waits watch (its hooks).
inline std::pair<int32_t, std::chrono::steady_clock::duration> RunStopped(
    StopToken& token, std::chrono::milliseconds after, const std::function<int32_t()>& operation) {
  token.Clear();
  std::chrono::steady_clock::time_point requested{};
  std::thread stopper([&] {
    std::this_thread::sleep_for(after);
    requested = std::chrono::steady_clock::now();
    token.Request();
  });
  int32_t status = operation();
  auto ended = std::chrono::steady_clock::now();
  stopper.join();
  token.Clear();
  return {status, ended - requested};
}

// The entries below the children of `name`: the counts of the containers the walk visits.
inline int64_t SubtreeTotal(DirContext context, const std::string& name) {
  struct Sum {
    DirContext context;
    int64_t total;
  } sum{context, 0};
  WalkSubtree(
      context, name,
      [](const std::string& parent, const std::string& entry, void* data) {
        auto* s = static_cast<Sum*>(data);
        int32_t count = 0;
        if (CountObjects(s->context, ChildName(parent, entry), count) == 0) s->total += count;
      },
      &sum);
  return sum.total;
}

}  // namespace qm::test
