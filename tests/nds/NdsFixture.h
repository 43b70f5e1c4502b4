// A directory unit wired to a real memory workstation through the failure-injecting client and a
// recording platform. After every test no context or buffer may be left open but the ones the
// test itself holds.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "FaultInjectingClient.h"
#include "TestSupport.h"
#include "U_NDS.h"
#include "WorkstationClient.h"

namespace qm::test {

class NdsTest : public ::testing::Test {
 public:
  // Starts a workstation on the given configuration text; LDIF files are written beside it.
  void StartWorkstation(const std::string& config,
                        const std::vector<std::pair<std::string, std::string>>& ldifs) {
    for (const auto& [name, text] : ldifs) dir_.Write(name, text);
    std::string path = dir_.Write("client.ini", config);
    real_ = std::make_unique<WorkstationClient>(ConfigLocation{ConfigLocation::Kind::kFile, path},
                                                PlatformHooks(platform_, nullptr));
    fault_ = std::make_unique<FaultInjectingClient>(*real_);
    SetDirClient(fault_.get());
    platform_.Reset();
    SetPlatform(&platform_);
    PrimaryConnHandle = kClientNotStarted;
    LastStatus = 0;
  }

  // One tree "T" from `ldif`, started, with a context on it.
  void StartTree(const std::string& ldif, const std::string& user = "cn=Admin.o=T") {
    StartWorkstation(ConfigText({{"T", "t.ldif", "o=T", user, ""}}, {{"T", true}}),
                     {{"t.ldif", ldif}});
    ASSERT_EQ(Client().ClientInit(nullptr, nullptr), kOk);
    ASSERT_EQ(Client().DirCreateContext(ctx_), kOk);
    ASSERT_EQ(ChangeTree(ctx_, "T"), 0);
    fault_->ClearLog();
  }

  void TearDown() override {
    if (ctx_ != 0) Client().DirFreeContext(ctx_);
    if (fault_ != nullptr) {
      EXPECT_EQ(fault_->OpenContexts(), 0u) << "a context was left open";
      EXPECT_EQ(fault_->OpenBuffers(), 0u) << "a buffer was left open";
    }
    SetDirClient(nullptr);
  }

  TempDir dir_;
  RecordingPlatform platform_;  // before the client, which borrows it
  std::unique_ptr<WorkstationClient> real_;
  std::unique_ptr<FaultInjectingClient> fault_;
  DirContext ctx_ = 0;
};

}  // namespace qm::test
