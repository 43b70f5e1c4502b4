// Context operations, the error report and the cursor.
#include <functional>

#include "NdsFixture.h"

namespace qm::test {
namespace {

const char* kTwoTrees =
    "[tree T]\nsource = t.ldif\ndefault_context = ou=Sales.o=T\nuser = cn=Admin.o=T\n"
    "[tree U]\nsource = u.ldif\n"
    "[connection]\ntree = T\nprimary = yes\n[connection]\ntree = U\n";
const char* kT =
    "dn: o=T\nobjectClass: organization\no: T\n\n"
    "dn: ou=Sales,o=T\nobjectClass: organizationalUnit\nou: Sales\n";
const char* kU = "dn: o=U\nobjectClass: organization\no: U\n";

class ContextTest : public NdsTest {
 protected:
  void SetUp() override {
    StartWorkstation(kTwoTrees, {{"t.ldif", kT}, {"u.ldif", kU}});
    ASSERT_EQ(Client().ClientInit(nullptr, nullptr), kOk);
    ASSERT_EQ(Client().DirCreateContext(ctx_), kOk);
  }
  std::string NameContext() {
    std::string name;
    GetNameContext(ctx_, name);
    return name;
  }
};

TEST_F(ContextTest, ChangeTreeSwitchesToTheDefaultNameContext) {
  EXPECT_EQ(ChangeTree(ctx_, "T"), 0);
  EXPECT_EQ(NameContext(), "ou=Sales.o=T");
  std::string me;
  GetMyName(ctx_, me);
  EXPECT_EQ(me, "cn=Admin.o=T");
  EXPECT_EQ(ChangeTree(ctx_, "u"), 0);
  EXPECT_EQ(NameContext(), "o=U");
  GetMyName(ctx_, me);
  EXPECT_EQ(me, "");  // no user is logged in to U
}

TEST_F(ContextTest, RefusedTreeLeavesTheContextAlone) {
  ASSERT_EQ(ChangeTree(ctx_, "T"), 0);
  fault_->ClearLog();
  int reads = fault_->Calls(DirOp::kDirGetDefaultNameContext);
  EXPECT_EQ(ChangeTree(ctx_, "NOWHERE"), kErrUnknownTree);
  EXPECT_EQ(fault_->Texts(DirOp::kDirSetContext, kCtxTreeName),
            std::vector<std::string>{"NOWHERE"});
  EXPECT_TRUE(fault_->Texts(DirOp::kDirSetContext, kCtxNameContext).empty());
  EXPECT_EQ(fault_->Calls(DirOp::kDirGetDefaultNameContext), reads);
  EXPECT_EQ(NameContext(), "ou=Sales.o=T");
}

TEST_F(ContextTest, UnreadableDefaultNameContextKeepsTheNewTreeAndOldNameContext) {
  ASSERT_EQ(ChangeTree(ctx_, "U"), 0);
  fault_->FailOn(DirOp::kDirGetDefaultNameContext, 0, kErrServerDown);
  EXPECT_EQ(ChangeTree(ctx_, "T"), kErrServerDown);
  char tree[kNameBufferSize];
  ASSERT_EQ(Client().DirGetContext(ctx_, kCtxTreeName, tree), kOk);
  EXPECT_STREQ(tree, "T");
  EXPECT_EQ(NameContext(), "o=U");
}

TEST_F(ContextTest, ModifyContextFlags) {
  struct Case {
    const char* name;
    uint32_t before;
    char op;
    uint32_t mask;
    uint32_t after;
  } cases[] = {
      {"set", 0x1, '+', 0x14, 0x15},
      {"set already set", 0x14, '+', 0x14, 0x14},
      {"clear", 0x17, '-', 0x14, 0x03},
      {"clear already clear", 0x3, '-', 0x14, 0x3},
      {"other character", 0x5, '*', 0x14, 0x5},
      {"bits outside the mask stay", 0xF0, '+', 0x1, 0xF1},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Client().DirSetContext(ctx_, kCtxFlags, &c.before), kOk);
    fault_->ClearLog();
    ModifyContextFlags(ctx_, c.op, c.mask);
    EXPECT_EQ(fault_->Texts(DirOp::kDirSetContext, kCtxFlags),
              std::vector<std::string>{std::to_string(c.after)})
        << c.name;
    uint32_t read = 0;
    ASSERT_EQ(Client().DirGetContext(ctx_, kCtxFlags, &read), kOk);
    EXPECT_EQ(read, c.after) << c.name;
  }
}

TEST_F(ContextTest, ReadsThatFailGiveEmptyText) {
  ASSERT_EQ(ChangeTree(ctx_, "T"), 0);
  fault_->FailOn(DirOp::kDirGetContext, 0, kErrBadContext);
  fault_->FailOn(DirOp::kDirWhoAmI, 0, kErrNotAuthenticated);
  std::string name = "x", me = "y";
  GetNameContext(ctx_, name);
  GetMyName(ctx_, me);
  EXPECT_EQ(name, "");
  EXPECT_EQ(me, "");
}

TEST_F(ContextTest, ReportErrorFormatsTheStatus) {
  struct Case {
    int32_t status;
    const char* label;
    const char* text;
  } cases[] = {
      {31, "L", "Error   1F: L"},
      {65535, "L", "Error FFFF: L"},
      {65536, "L", "Error 10000: L"},
      {-1, "L", "Error FFFFFFFF: L"},
      {31, "", "Error   1F: "},
      {kErrUnknownTree, "DSChangeCurrentTree", "Error FFFFFEC7: DSChangeCurrentTree"},
      {0x1, "100% done %s", "Error    1: 100% done %s"},
  };
  for (const Case& c : cases) {
    platform_.boxes.clear();
    ReportError(c.status, c.label);
    ASSERT_EQ(platform_.boxes.size(), 1u) << c.text;
    EXPECT_EQ(platform_.boxes[0].text, c.text);
    EXPECT_EQ(platform_.boxes[0].type, TMsgDlgType::mtError);
    EXPECT_FALSE(platform_.boxes[0].plain);
  }
  platform_.boxes.clear();
  ReportError(0, "L");
  EXPECT_TRUE(platform_.boxes.empty());
}

TEST_F(ContextTest, ErrorWithCauseKeepsTheFirstLineAndSaysWhyBelow) {
  struct Case {
    const char* name;
    std::function<int32_t(ContextTest&)> fail;
    std::string text;  // "@" stands for the configuration's path
  } cases[] = {
      {"the client says more", [](ContextTest& t) { return ChangeTree(t.ctx_, "NOPE"); },
       "Error FFFFFEC7: DSChangeCurrentTree\nno connection reaches that directory tree\n"
       "no tree \"NOPE\" in @ (its trees: T, U)"},
      {"the status alone",
       [](ContextTest& t) {
         t.fault_->FailOn(DirOp::kDirGetDefaultNameContext, 0, kErrServerDown);
         return ChangeTree(t.ctx_, "T");
       },
       "Error FFFFFEC1: DSChangeCurrentTree\nthe directory server cannot be reached"},
  };
  for (const Case& c : cases) {
    platform_.boxes.clear();
    int32_t status = c.fail(*this);
    ReportErrorWithCause(status, "DSChangeCurrentTree");
    std::string want = c.text;
    if (size_t at = want.find('@'); at != std::string::npos) {
      want.replace(at, 1, dir_.Path() + "/client.ini");
    }
    ASSERT_EQ(platform_.boxes.size(), 1u) << c.name;
    EXPECT_EQ(platform_.boxes[0].text, want) << c.name;
    EXPECT_EQ(platform_.boxes[0].type, TMsgDlgType::mtError) << c.name;
  }
  platform_.boxes.clear();
  ReportErrorWithCause(0, "L");
  EXPECT_TRUE(platform_.boxes.empty());
}

TEST_F(ContextTest, ErrorDialogShowsTheArrowAndPutsTheCursorBack) {
  for (TCursor before : {crDefault, crHourGlass}) {
    platform_.SetScreenCursor(before);
    platform_.boxes.clear();
    ShowErrorDialog(TMsgDlgType::mtError, "x");
    ASSERT_EQ(platform_.boxes.size(), 1u);
    EXPECT_EQ(platform_.boxes[0].cursorWhileShown, crArrow);
    EXPECT_EQ(platform_.cursor, before);
  }
  platform_.SetScreenCursor(crArrow);
  TCursor saved = 99;
  SaveCursorSetHourGlass(saved);
  EXPECT_EQ(saved, crArrow);
  EXPECT_EQ(platform_.cursor, crHourGlass);
}

}  // namespace
}  // namespace qm::test
