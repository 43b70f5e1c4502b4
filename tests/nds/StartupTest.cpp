// Client start-up and the tree list.
#include "NdsFixture.h"

namespace qm::test {
namespace {

const char* kLdif = "dn: o=T\nobjectClass: organization\no: T\n";
constexpr int32_t kHighOnly = 0x10000;  // low 16 bits zero, upper bits not

class StartupTest : public NdsTest {
 protected:
  // Trees named A, B, ... each from the same LDIF; connections given as reported names.
  void Start(const std::vector<std::string>& trees,
             const std::vector<ConnectionSpec>& connections) {
    std::vector<TreeSpec> specs;
    for (const std::string& t : trees) specs.push_back({t, "t.ldif", "", "", ""});
    StartWorkstation(ConfigText(specs, connections), {{"t.ldif", kLdif}});
  }
};

TEST_F(StartupTest, TreeListsFromTheScan) {
  struct Case {
    const char* name;
    std::vector<std::string> trees;
    std::vector<ConnectionSpec> connections;
    std::vector<std::string> items;
    std::vector<uintptr_t> refs;
  } cases[] = {
      {"no connections", {"ACME"}, {}, {}, {}},
      {"two servers of one tree",
       {"ACME", "GLOBEX"},
       {{"ACME"}, {"GLOBEX", true}, {"ACME"}},
       {"ACME", "GLOBEX"},
       {1, 2}},
      {"names differing in case", {"ACME"}, {{"acme"}, {"ACME"}}, {"acme"}, {1}},
      {"trailing fill", {"ACME"}, {{"ACME_________"}}, {"ACME"}, {1}},
      {"fill inside stays", {"A_B"}, {{"A_B__"}}, {"A_B"}, {1}},
      {"one-character name", {"X"}, {{"X"}}, {"X"}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.trees, c.connections);
    InitNetWareClient();
    FakeStrings list;
    ListTrees(list);
    EXPECT_EQ(list.Texts(), c.items);
    std::vector<uintptr_t> refs;
    for (const auto& item : list.items) refs.push_back(item.second);
    EXPECT_EQ(refs, c.refs);
    EXPECT_NE(LastStatus, 0);
    EXPECT_TRUE(platform_.boxes.empty());
  }
}

TEST_F(StartupTest, ListAppendsToWhatIsThereAlready) {
  Start({"ACME", "GLOBEX"}, {{"ACME"}, {"GLOBEX", true}});
  InitNetWareClient();
  FakeStrings list;
  list.AddObject("globex", 99);
  ListTrees(list);
  EXPECT_EQ(list.Texts(), (std::vector<std::string>{"globex", "ACME"}));
  EXPECT_EQ(list.items[0].second, 99u);
}

TEST_F(StartupTest, WithoutConnectionsNothingIsListedAndNoMessageShown) {
  Start({"ACME"}, {});
  uint16_t result = InitNetWareClient();
  EXPECT_EQ(result, static_cast<uint16_t>(kErrNoPrimary & 0xFFFF));
  EXPECT_EQ(LastStatus, kErrNoPrimary);
  EXPECT_EQ(PrimaryConnHandle, kClientNotStarted);
  std::string name = "stale";
  GetPrimaryTreeName(name);
  EXPECT_EQ(name, "");
  EXPECT_TRUE(platform_.boxes.empty());
}

TEST_F(StartupTest, UnreadableOrEmptyTreeNamesAreSkipped) {
  Start({"ACME", "GLOBEX"}, {{"ACME"}, {"GLOBEX", true}});
  InitNetWareClient();
  fault_->FailOn(DirOp::kConnGetRefInfo, 1, kErrBadConnRef);
  fault_->FailOn(DirOp::kConnGetRefInfo, 2, 0);  // success, but nothing written: empty name
  FakeStrings list;
  ListTrees(list);
  EXPECT_TRUE(list.items.empty());
}

TEST_F(StartupTest, TrimTrailingChars) {
  struct Case {
    const char* source;
    const char* set;
    const char* result;
  } cases[] = {{"TREE___", "_", "TREE"}, {"___", "_", "_"},    {"_", "_", "_"},
               {"T", "_", "T"},          {"A_B_", "_", "A_B"}, {"", "_", ""},
               {"AB-_-", "-_", "AB"},    {"TREE", "", "TREE"}, {"x__", "X", "x__"}};
  for (const Case& c : cases) {
    std::string out = "junk";
    TrimTrailingChars(c.source, c.set, out);
    EXPECT_EQ(out, c.result) << c.source << " / " << c.set;
  }
}

TEST_F(StartupTest, PrimaryTreeNameComesFromThePrimaryConnection) {
  Start({"ACME", "GLOBEX"}, {{"GLOBEX"}, {"ACME__________", true}});
  InitNetWareClient();
  std::string name;
  GetPrimaryTreeName(name);
  EXPECT_EQ(name, "ACME");
  std::string cut;
  GetConnTreeName(1, cut, 3);
  EXPECT_EQ(cut, "GLO");
}

TEST_F(StartupTest, StartsOnceAndOpensThePrimaryConnection) {
  Start({"ACME"}, {{"ACME", true}});
  EXPECT_EQ(InitNetWareClient(), 0);
  EXPECT_EQ(PrimaryConnHandle, 1u);
  EXPECT_EQ(fault_->Calls(DirOp::kConnOpenByRef), 1);
  int calls = fault_->TotalCalls();
  LastStatus = 1234;
  EXPECT_EQ(InitNetWareClient(), 0);
  EXPECT_EQ(LastStatus, 0);
  EXPECT_EQ(fault_->TotalCalls(), calls);
}

TEST_F(StartupTest, FailedClientStartShowsTheMessageAndStartsOverNextTime) {
  Start({"ACME"}, {{"ACME", true}});
  fault_->FailOn(DirOp::kClientInit, 1, kErrBadConfig);
  EXPECT_EQ(InitNetWareClient(), static_cast<uint16_t>(kErrBadConfig & 0xFFFF));
  ASSERT_EQ(platform_.boxes.size(), 1u);
  EXPECT_EQ(platform_.boxes[0].text, "Could not Initialize NetWare Client");
  EXPECT_TRUE(platform_.boxes[0].plain);
  EXPECT_EQ(fault_->Calls(DirOp::kConnGetPrimaryRef), 0);
  EXPECT_EQ(PrimaryConnHandle, kClientNotStarted);
  EXPECT_EQ(InitNetWareClient(), 0);
  EXPECT_EQ(fault_->Calls(DirOp::kClientInit), 2);
  EXPECT_EQ(platform_.boxes.size(), 1u);
}

TEST_F(StartupTest, FailedClientStartGivesTheCauseBelowTheMessage) {
  StartWorkstation("[tree T]\nsource = t.ldif\ncolour = red\n", {{"t.ldif", kLdif}});
  ::testing::internal::CaptureStderr();
  InitNetWareClient();
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(platform_.boxes.size(), 1u);
  EXPECT_EQ(platform_.boxes[0].text,
            "Could not Initialize NetWare Client\n" + dir_.Path() +
                "/client.ini:3: unknown key \"colour\" in a [tree] section");
  EXPECT_TRUE(platform_.boxes[0].plain);
}

TEST_F(StartupTest, StatusWithOnlyHighBitsIsJudgedWhereItIsRead) {
  struct Case {
    const char* where;
    DirOp op;
    std::function<void(StartupTest&)> check;
  } cases[] = {
      {"ClientInit: failure, message, result 0", DirOp::kClientInit,
       [](StartupTest& t) {
         EXPECT_EQ(InitNetWareClient(), 0);
         EXPECT_EQ(LastStatus, kHighOnly);
         EXPECT_EQ(t.platform_.boxes.size(), 1u);
         EXPECT_EQ(t.fault_->Calls(DirOp::kConnGetPrimaryRef), 0);
       }},
      {"ConnGetPrimaryRef in the start-up: failure", DirOp::kConnGetPrimaryRef,
       [](StartupTest& t) {
         EXPECT_EQ(InitNetWareClient(), 0);
         EXPECT_EQ(LastStatus, kHighOnly);
         EXPECT_EQ(t.fault_->Calls(DirOp::kConnOpenByRef), 0);
         EXPECT_TRUE(t.platform_.boxes.empty());
       }},
      {"ConnOpenByRef: its status is the start-up's", DirOp::kConnOpenByRef,
       [](StartupTest&) {
         EXPECT_EQ(InitNetWareClient(), 0);
         EXPECT_EQ(LastStatus, kHighOnly);
       }},
      {"ConnGetRefInfo: success", DirOp::kConnGetRefInfo,
       [](StartupTest&) {
         ASSERT_EQ(InitNetWareClient(), 0);
         std::string name;
         EXPECT_EQ(GetConnTreeName(1, name, 255), kHighOnly);
         EXPECT_EQ(name, "ACME");
       }},
      {"ConnScanRefs: ends the scan", DirOp::kConnScanRefs,
       [](StartupTest&) {
         ASSERT_EQ(InitNetWareClient(), 0);
         FakeStrings list;
         ListTrees(list);
         EXPECT_TRUE(list.items.empty());
         EXPECT_EQ(LastStatus, kHighOnly);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    Start({"ACME"}, {{"ACME", true}});
    fault_->FailOn(c.op, 0, kHighOnly, FaultInjectingClient::Mode::kAfterForward);
    c.check(*this);
  }
  // GetPrimaryTreeName tests all 32 bits too.
  Start({"ACME"}, {{"ACME", true}});
  ASSERT_EQ(InitNetWareClient(), 0);
  fault_->FailOn(DirOp::kConnGetPrimaryRef, 0, kHighOnly,
                 FaultInjectingClient::Mode::kAfterForward);
  std::string name = "x";
  GetPrimaryTreeName(name);
  EXPECT_EQ(name, "");
}

TEST(ApplicationTitle, FromTheExecutablePath) {
  struct Case {
    const char* path;
    const char* title;
  } cases[] = {{"/usr/bin/quillmere", "quillmere"},
               {"/opt/QUILLMERE.bin", "Quillmere"},
               {"QuillMere.Tool.exe", "Quillmere"},
               {"/x/.hidden", ""},
               {"a", "a"}};
  for (const Case& c : cases) EXPECT_EQ(ApplicationTitleFromPath(c.path), c.title) << c.path;
}

}  // namespace
}  // namespace qm::test
