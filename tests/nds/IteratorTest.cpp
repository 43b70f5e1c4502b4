// The object iterator, the object count, the container listing and the subtree walk.
#include <map>
#include <set>

#include "NdsFixture.h"

namespace qm::test {
namespace {

std::string Unit(const std::string& dn, const std::string& ou) {
  return "dn: " + dn + "\nobjectClass: organizationalUnit\nou: " + ou + "\n\n";
}
std::string Device(const std::string& dn, const std::string& cn) {
  return "dn: " + dn + "\nobjectClass: device\ncn: " + cn + "\n\n";
}

// o=T holding: ou=Empty; ou=Big (1000 entries, every 5th a container); ou=Small (ou=A, cn=B);
// ou=S (ou=A holding ou=A1 and ou=A2; ou=B); and a branch of long names.
std::string IteratorLdif() {
  std::string l = "dn: o=T\nobjectClass: organization\no: T\n\n";
  l += Unit("ou=Empty,o=T", "Empty");
  l += Unit("ou=Big,o=T", "Big");
  for (int i = 0; i < 1000; ++i) {
    std::string n = std::to_string(i);
    l += i % 5 == 0 ? Unit("ou=u" + n + ",ou=Big,o=T", "u" + n)
                    : Device("cn=d" + n + ",ou=Big,o=T", "d" + n);
  }
  l += Unit("ou=Small,o=T", "Small") + Unit("ou=A,ou=Small,o=T", "A") +
       Device("cn=B,ou=Small,o=T", "B");
  l += Unit("ou=S,o=T", "S") + Unit("ou=A,ou=S,o=T", "A") + Unit("ou=B,ou=S,o=T", "B") +
       Unit("ou=A1,ou=A,ou=S,o=T", "A1") + Unit("ou=A2,ou=A,ou=S,o=T", "A2");
  std::string x(100, 'x'), y(100, 'y'), z(100, 'z');
  l += Unit("ou=" + y + ",o=T", y) + Unit("ou=" + x + ",ou=" + y + ",o=T", x) +
       Unit("ou=" + z + ",ou=" + x + ",ou=" + y + ",o=T", z);
  return l;
}

class IteratorTest : public NdsTest {
 protected:
  void SetUp() override { StartTree(IteratorLdif()); }

  // Every entry of an iteration, in the calling order.
  std::vector<std::string> Iterate(const std::string& name, bool containersOnly,
                                   int32_t* end = nullptr) {
    std::vector<std::string> names;
    TNDSObj obj;
    int32_t status = FindFirstObject(ctx_, name, containersOnly, obj);
    if (status == 0) {
      if (obj.BatchCount > 0) names.push_back(obj.EntryName);
      while ((status = FindNextObject(obj)) == 0) names.push_back(obj.EntryName);
    }
    if (end != nullptr) *end = status;
    return names;
  }
};

TEST_F(IteratorTest, EmptyContainerOpensAndEndsAtOnce) {
  TNDSObj obj;
  ASSERT_EQ(FindFirstObject(ctx_, "ou=Empty.o=T", false, obj), 0);
  EXPECT_EQ(obj.BatchCount, 0);
  EXPECT_EQ(obj.EntryName, "");
  EXPECT_EQ(fault_->OpenContexts(), 2u);
  EXPECT_EQ(fault_->OpenBuffers(), 1u);
  EXPECT_EQ(FindNextObject(obj), kNoMoreObjects);
  EXPECT_EQ(fault_->OpenContexts(), 1u);
  EXPECT_EQ(fault_->OpenBuffers(), 0u);
  EXPECT_EQ(FindNextObject(obj), kNoMoreObjects);  // advancing an ended iteration frees nothing
  EXPECT_EQ(fault_->Calls(DirOp::kDirFreeBuf), 1);
}

TEST_F(IteratorTest, ContainersOnlyHoldsForEveryBatch) {
  int32_t end = 0;
  std::vector<std::string> names = Iterate("ou=Big.o=T", true, &end);
  EXPECT_EQ(end, kNoMoreObjects);
  EXPECT_EQ(names.size(), 200u);
  for (const std::string& n : names) EXPECT_EQ(n.rfind("ou=u", 0), 0u) << n;
  std::vector<std::string> calls = fault_->Texts(DirOp::kDirListContainers);
  EXPECT_GE(calls.size(), 2u);
  for (const std::string& c : calls) EXPECT_EQ(c, ".ou=Big.o=T");
  EXPECT_EQ(fault_->Calls(DirOp::kDirList), 0);
  // The private context carries the iteration flags and setting.
  EXPECT_EQ(fault_->Texts(DirOp::kDirSetContext, kCtxFlags), std::vector<std::string>{"20"});
  EXPECT_EQ(fault_->Texts(DirOp::kDirSetContext, kCtxSetting), std::vector<std::string>{"0"});
  EXPECT_EQ(Iterate("ou=Big.o=T", false).size(), 1000u);
}

TEST_F(IteratorTest, EmptyLaterBatchIsSkippedWithoutRepeatingAnEntry) {
  fault_->EmptyBatchOn(2);
  std::vector<std::string> names = Iterate("ou=Big.o=T", false);
  EXPECT_EQ(names.size(), 1000u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 1000u);
  EXPECT_GE(fault_->Calls(DirOp::kDirList), 3);
}

TEST_F(IteratorTest, FailingEntryReadEndsTheIterationAndReleasesIt) {
  fault_->FailOn(DirOp::kDirGetObjectName, 3, kErrServerDown);
  TNDSObj obj;
  ASSERT_EQ(FindFirstObject(ctx_, "ou=Big.o=T", false, obj), 0);
  ASSERT_EQ(FindNextObject(obj), 0);
  EXPECT_EQ(FindNextObject(obj), kErrServerDown);
  EXPECT_EQ(obj.EntryName, "");
  EXPECT_EQ(fault_->OpenContexts(), 1u);
  EXPECT_EQ(fault_->OpenBuffers(), 0u);
}

TEST_F(IteratorTest, EveryWayOutReleasesTheIteration) {
  struct Case {
    const char* name;
    DirOp op;
    int k;
  } cases[] = {
      {"buffer refused", DirOp::kDirAllocBuf, 1},
      {"first list call fails", DirOp::kDirList, 1},
      {"first count fails", DirOp::kDirGetObjectCount, 1},
      {"first entry read fails", DirOp::kDirGetObjectName, 1},
      {"later list call fails", DirOp::kDirList, 2},
      {"context not duplicated", DirOp::kDirDuplicateContext, 1},
  };
  for (const Case& c : cases) {
    fault_->ClearFaults();
    fault_->FailOn(c.op, fault_->Calls(c.op) + c.k, kErrServerDown);
    int32_t end = 0;
    Iterate("ou=Big.o=T", false, &end);
    EXPECT_NE(end, 0) << c.name;
    EXPECT_NE(end, kNoMoreObjects) << c.name;
    EXPECT_EQ(fault_->OpenContexts(), 1u) << c.name;
    EXPECT_EQ(fault_->OpenBuffers(), 0u) << c.name;
  }
  fault_->ClearFaults();
  {
    TNDSObj early;  // a caller that stops after the first entry
    ASSERT_EQ(FindFirstObject(ctx_, "ou=Big.o=T", false, early), 0);
    EXPECT_EQ(fault_->OpenBuffers(), 1u);
  }
  EXPECT_EQ(fault_->OpenContexts(), 1u);
  EXPECT_EQ(fault_->OpenBuffers(), 0u);
}

TEST_F(IteratorTest, ListNameAndNameContextOfTheIteration) {
  std::string long255(255, 'n');
  struct Case {
    std::string name;
    std::string listName;
    std::string key3;
  } cases[] = {
      {"ou=Small.o=T", ".ou=Small.o=T", "ou=Small.o=T"},
      {".ou=Small.o=T", ".ou=Small.o=T", "ou=Small.o=T"},
      {"", ".", ""},
      {long255, "." + long255.substr(0, 254), long255.substr(0, 254)},
      {long255 + "zzz", "." + long255.substr(0, 254), long255.substr(0, 254)},
  };
  for (const Case& c : cases) {
    fault_->ClearLog();
    TNDSObj obj;
    FindFirstObject(ctx_, c.name, false, obj);
    std::vector<std::string> lists = fault_->Texts(DirOp::kDirList);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0], c.listName);
    EXPECT_EQ(fault_->Texts(DirOp::kDirSetContext, kCtxNameContext),
              std::vector<std::string>{c.key3});
    EXPECT_EQ(std::string(obj.ListName), c.listName);
    EXPECT_EQ(obj.ListName[kNameBufferSize - 1], '\0');
  }
  EXPECT_EQ(Iterate("", false), std::vector<std::string>{"o=T"});
}

TEST_F(IteratorTest, NullTerminate) {
  struct Case {
    std::string text;
    size_t capacity;
    std::string result;
  } cases[] = {
      {"", 255, std::string(1, '\0')},
      {"abc", 255, std::string("abc\0", 4)},
      {std::string("abc\0", 4), 255, std::string("abc\0", 4)},
      {std::string(255, 'a'), 255, std::string(255, 'a')},
      {std::string(254, 'a'), 255, std::string(254, 'a') + '\0'},
      {"abcdef", 3, "abc"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    NullTerminate(text, c.capacity);
    EXPECT_EQ(text, c.result) << c.text.size();
  }
}

TEST_F(IteratorTest, MessagesArePumpedPerEntryAndBatch) {
  TNDSObj obj;
  ASSERT_EQ(FindFirstObject(ctx_, "ou=Small.o=T", false, obj), 0);
  EXPECT_EQ(platform_.pumps, 0);
  ASSERT_EQ(FindNextObject(obj), 0);
  EXPECT_EQ(platform_.pumps, 1);
  EXPECT_EQ(FindNextObject(obj), kNoMoreObjects);
  EXPECT_EQ(platform_.pumps, 2);
}

TEST_F(IteratorTest, CountObjects) {
  struct Case {
    std::string name;
    std::string sent;
    int32_t count;
    int32_t status;
  } cases[] = {
      {"ou=Small.o=T", ".ou=Small.o=T", 2, 0},
      {".ou=Small.o=T", ".ou=Small.o=T", 2, 0},
      {"ou=Empty.o=T", ".ou=Empty.o=T", 0, 0},
      {"[root]", ".[root]", 1, 0},
      {"ou=None.o=T", ".ou=None.o=T", 0, kErrNoSuchEntry},
      {std::string(255, 'q'), "." + std::string(254, 'q'), 0, kErrNoSuchEntry},
  };
  for (const Case& c : cases) {
    fault_->ClearLog();
    int32_t count = 77;
    EXPECT_EQ(CountObjects(ctx_, c.name, count), c.status) << c.sent;
    EXPECT_EQ(count, c.count) << c.sent;
    EXPECT_EQ(fault_->Texts(DirOp::kDirReadObjectInfo), std::vector<std::string>{c.sent});
  }
}

TEST_F(IteratorTest, ListContainerFillsBothLists) {
  FakeStrings containers, objects;
  platform_.SetScreenCursor(crArrow);
  platform_.cursorHistory.clear();
  EXPECT_EQ(ListContainer(ctx_, "ou=Small.o=T", containers, objects), 0);
  EXPECT_EQ(containers.Texts(), std::vector<std::string>{"ou=A"});
  EXPECT_EQ(objects.Texts(),
            (std::vector<std::string>{"organizationalUnit: ou=A", "device: cn=B"}));
  EXPECT_EQ(platform_.cursorHistory.front(), crHourGlass);
  EXPECT_EQ(platform_.cursor, crArrow);
  FakeStrings c2, o2;
  EXPECT_EQ(ListContainer(ctx_, "ou=Empty.o=T", c2, o2), 0);
  EXPECT_EQ(ListContainer(ctx_, "ou=Nowhere.o=T", c2, o2), kErrNoSuchEntry);
  EXPECT_TRUE(c2.items.empty());
  EXPECT_TRUE(o2.items.empty());
  EXPECT_EQ(platform_.cursor, crArrow);
}

TEST_F(IteratorTest, ListingStopsAtAFailureWithWhatItHas) {
  fault_->FailOn(DirOp::kDirGetObjectName, 5, kErrServerDown);
  FakeStrings containers, objects;
  EXPECT_EQ(ListContainer(ctx_, "ou=Big.o=T", containers, objects), kErrServerDown);
  EXPECT_EQ(objects.items.size(), 4u);
}

using Calls = std::vector<std::pair<std::string, std::string>>;
void Record(const std::string& parent, const std::string& entry, void* data) {
  static_cast<Calls*>(data)->emplace_back(parent, entry);
}

TEST_F(IteratorTest, WalkIsPostOrderFromTheStart) {
  Calls calls;
  platform_.SetScreenCursor(crArrow);
  WalkSubtree(ctx_, "ou=S.o=T", Record, &calls);
  EXPECT_EQ(calls, (Calls{{"ou=A.ou=S.o=T", "ou=A1"},
                          {"ou=A.ou=S.o=T", "ou=A2"},
                          {"ou=S.o=T", "ou=A"},
                          {"ou=S.o=T", "ou=B"}}));
  EXPECT_EQ(platform_.cursor, crArrow);
  calls.clear();
  WalkSubtree(ctx_, ".ou=A.ou=S.o=T", Record, &calls);
  EXPECT_EQ(calls, (Calls{{".ou=A.ou=S.o=T", "ou=A1"}, {".ou=A.ou=S.o=T", "ou=A2"}}));
  calls.clear();
  WalkSubtree(ctx_, "ou=Empty.o=T", Record, &calls);
  EXPECT_TRUE(calls.empty());
}

// What a walk passed to its callback and what it reported as not read whole.
struct WalkLog {
  Calls calls;
  std::vector<std::pair<std::string, int32_t>> failures;
};
void RecordCall(const std::string& parent, const std::string& entry, void* data) {
  static_cast<WalkLog*>(data)->calls.emplace_back(parent, entry);
}
void RecordFailure(const std::string& container, int32_t status, void* data) {
  static_cast<WalkLog*>(data)->failures.emplace_back(container, status);
}
using Failures = std::vector<std::pair<std::string, int32_t>>;

TEST_F(IteratorTest, FailureInsideOneSubContainerEndsOnlyThatLevel) {
  // Entry reads in walk order: A (S), A1 (A), A2 (A) fails, B (S).
  fault_->FailOn(DirOp::kDirGetObjectName, 3, kErrServerDown);
  WalkLog log;
  WalkSubtree(ctx_, "ou=S.o=T", RecordCall, &log, RecordFailure);
  EXPECT_EQ(log.calls,
            (Calls{{"ou=A.ou=S.o=T", "ou=A1"}, {"ou=S.o=T", "ou=A"}, {"ou=S.o=T", "ou=B"}}));
  EXPECT_EQ(log.failures, (Failures{{"ou=A.ou=S.o=T", kErrServerDown}}));
  // A start container that cannot be listed is reported too.
  log = {};
  WalkSubtree(ctx_, "ou=None.o=T", RecordCall, &log, RecordFailure);
  EXPECT_TRUE(log.calls.empty());
  EXPECT_EQ(log.failures, (Failures{{"ou=None.o=T", kErrNoSuchEntry}}));
}

TEST_F(IteratorTest, WalkReportsEveryContainerItCouldNotListWhole) {
  struct Case {
    const char* name;
    DirOp op;
    int k;  // the failing call, counted in walk order
    const char* start;
    Calls calls;
    Failures failed;
  } cases[] = {
      {"part-way: entry A2 of A",
       DirOp::kDirGetObjectName,
       3,
       "ou=S.o=T",
       {{"ou=A.ou=S.o=T", "ou=A1"}, {"ou=S.o=T", "ou=A"}, {"ou=S.o=T", "ou=B"}},
       {{"ou=A.ou=S.o=T", kErrSizeLimit}}},
      {"at once: the listing of A1",
       DirOp::kDirListContainers,
       3,
       "ou=S.o=T",
       {{"ou=A.ou=S.o=T", "ou=A1"},
        {"ou=A.ou=S.o=T", "ou=A2"},
        {"ou=S.o=T", "ou=A"},
        {"ou=S.o=T", "ou=B"}},
       {{"ou=A1.ou=A.ou=S.o=T", kErrSizeLimit}}},
      {"the start container",
       DirOp::kDirListContainers,
       1,
       ".ou=S.o=T",
       {},
       {{".ou=S.o=T", kErrSizeLimit}}},
      {"nothing fails",
       DirOp::kDirListContainers,
       99,
       "ou=A.ou=S.o=T",
       {{"ou=A.ou=S.o=T", "ou=A1"}, {"ou=A.ou=S.o=T", "ou=A2"}},
       {}},
  };
  for (const Case& c : cases) {
    fault_->ClearFaults();
    int before = fault_->Calls(c.op);
    fault_->FailOn(c.op, before + c.k, kErrSizeLimit);
    WalkLog seen;
    WalkSubtree(ctx_, c.start, RecordCall, &seen, RecordFailure);
    EXPECT_EQ(seen.calls, c.calls) << c.name;
    EXPECT_EQ(seen.failures, c.failed) << c.name;
  }
}

TEST_F(IteratorTest, ContainersWhoseNamesPassTheLimitAreReportedNeverListedCut) {
  std::string x(100, 'x'), y(100, 'y'), z(100, 'z');
  std::string start = "ou=" + y + ".o=T";
  WalkLog log;
  WalkSubtree(ctx_, start, RecordCall, &log, RecordFailure);
  std::string level1 = "ou=" + x + "." + start;
  std::string full = "ou=" + z + "." + level1;
  ASSERT_GT(full.size(), 255u);
  // Listed under a cut name it would be counted as whatever that names: it is left out instead.
  EXPECT_EQ(log.calls, (Calls{{start, "ou=" + x}}));
  EXPECT_EQ(log.failures, (Failures{{full, kErrNameTooLong}}));
  EXPECT_EQ(fault_->Texts(DirOp::kDirListContainers),
            (std::vector<std::string>{"." + start, "." + level1}));
  log = {};
  WalkSubtree(ctx_, full, RecordCall, &log, RecordFailure);  // a start that cannot be named
  EXPECT_TRUE(log.calls.empty());
  EXPECT_EQ(log.failures, (Failures{{full, kErrNameTooLong}}));
}

// Hands out chosen entry names in place of the real ones, as a faulty server might.
class RenamingClient : public FaultInjectingClient {
 public:
  using FaultInjectingClient::FaultInjectingClient;
  DirStatus DirGetObjectName(DirContext ctx, DirBuffer buf, char* name, uint32_t& attrCount,
                             TEntryInfo& info) override {
    DirStatus s = FaultInjectingClient::DirGetObjectName(ctx, buf, name, attrCount, info);
    if (auto it = renames.find(name); s == kOk && it != renames.end()) {
      CopyText(it->second, name, kNameBufferSize);
    }
    return s;
  }
  std::map<std::string, std::string> renames;
};

TEST_F(IteratorTest, EntriesThatWouldLeadBackOrRepeatAreNotWalked) {
  struct Case {
    const char* what;
    std::string bName;  // what the listing of ou=S says in place of ou=B
    Calls calls;
    Failures failures;
  } cases[] = {
      {"the same entry twice in one listing",
       "OU=a",
       {{"ou=A.ou=S.o=T", "ou=A1"}, {"ou=A.ou=S.o=T", "ou=A2"}, {"ou=S.o=T", "ou=A"}},
       {}},
      {"a name of two components",
       "ou=A1.ou=A",
       {{"ou=A.ou=S.o=T", "ou=A1"}, {"ou=A.ou=S.o=T", "ou=A2"}, {"ou=S.o=T", "ou=A"}},
       {{"ou=A1.ou=A.ou=S.o=T", kErrBadName}}},
      {"an empty name, which would name ou=S again",
       "",
       {{"ou=A.ou=S.o=T", "ou=A1"}, {"ou=A.ou=S.o=T", "ou=A2"}, {"ou=S.o=T", "ou=A"}},
       {{".ou=S.o=T", kErrBadName}}},
  };
  for (const Case& c : cases) {
    RenamingClient renaming(*real_);
    renaming.renames["ou=B"] = c.bName;
    SetDirClient(&renaming);
    WalkLog log;
    WalkSubtree(ctx_, "ou=S.o=T", RecordCall, &log, RecordFailure);
    SetDirClient(fault_.get());
    EXPECT_EQ(log.calls, c.calls) << c.what;
    EXPECT_EQ(log.failures, c.failures) << c.what;
    EXPECT_EQ(renaming.OpenContexts(), 0u) << c.what;
    EXPECT_EQ(renaming.OpenBuffers(), 0u) << c.what;
  }
}

TEST_F(IteratorTest, ChildName) {
  struct Case {
    const char* parent;
    const char* child;
    const char* result;
  } cases[] = {{"[root]", "A", "A"},
               {".B", "A", ".A.B"},
               {"B", "A", "A.B"},
               {"[Root]", "A", "A.[Root]"},
               {"", "A", "A."}};
  for (const Case& c : cases) EXPECT_EQ(ChildName(c.parent, c.child), c.result) << c.parent;
}

void CountInto(const std::string& parent, const std::string& entry, void* data) {
  auto* seen = static_cast<std::map<std::string, int>*>(data);
  ++(*seen)[Fold(ChildName(parent, entry))];
}

// 52 containers c=11 nested from the top: past the 51st, a name cut to 255 characters names the
// 51st again, whose child is c=11 once more.
class DeepWalkTest : public NdsTest {
 protected:
  void SetUp() override {
    std::string ldif = "dn: o=T\nobjectClass: organization\no: T\n\n";
    std::string dn = "c=11";
    for (int depth = 1; depth <= 52; ++depth, dn = "c=11," + dn) {
      ldif += "dn: " + dn + "\nobjectClass: country\nc: 11\n\n";
    }
    StartTree(ldif);
  }
  static std::string Chain(int depth) {
    std::string name = "c=11";
    for (int i = 1; i < depth; ++i) name += ".c=11";
    return name;
  }
};

TEST_F(DeepWalkTest, EndsVisitsEachContainerOnceAndReportsTheUnnameable) {
  for (std::string start : {"[root]", ".c=11", "c=11"}) {
    SCOPED_TRACE(start);
    fault_->ClearLog();
    WalkLog log;
    WalkSubtree(ctx_, start, RecordCall, &log, RecordFailure);
    std::string prefix = start == ".c=11" ? "." : "";
    int first = start == "[root]" ? 1 : 2;  // the depth of the first container below the start
    Calls want;
    if (start == "[root]") want.emplace_back("[root]", "o=T");  // listed first, holds nothing
    for (int depth = 51; depth >= first; --depth) {
      want.emplace_back(depth == 1 ? "[root]" : prefix + Chain(depth - 1), "c=11");
    }
    EXPECT_EQ(log.calls, want);
    EXPECT_EQ(log.failures, (Failures{{prefix + Chain(52), kErrNameTooLong}}));
    std::vector<std::string> lists = fault_->Texts(DirOp::kDirListContainers);
    EXPECT_EQ(std::set<std::string>(lists.begin(), lists.end()).size(), lists.size());
    for (const std::string& listed : lists) EXPECT_LE(listed.size(), 255u);
  }
}

TEST_F(DeepWalkTest, NoNameContextThatWouldBeListedCut) {
  std::string at51 = Chain(51);  // 254 characters: 255 with the leading "."
  EXPECT_EQ(Client().DirSetContext(ctx_, kCtxNameContext, at51.c_str()), kOk);
  EXPECT_EQ(Client().DirSetContext(ctx_, kCtxNameContext, ("." + at51).c_str()), kOk);
  std::string longer = "ou=x" + std::string(251, 'x');  // 255 characters, 256 with the "."
  EXPECT_EQ(Client().DirSetContext(ctx_, kCtxNameContext, longer.c_str()), kErrNameTooLong);
  std::string at52 = Chain(52);
  EXPECT_EQ(Client().DirSetContext(ctx_, kCtxNameContext, at52.c_str()), kErrNameTooLong);
  char text[kNameBufferSize];
  ASSERT_EQ(Client().DirGetContext(ctx_, kCtxNameContext, text), kOk);
  EXPECT_EQ(std::string(text), "." + at51);
}

TEST(WalkReference, VisitsEveryContainerOnceAndCountsAddUp) {
  for (TreeShape shape : {TreeShape::kWide, TreeShape::kDeep, TreeShape::kBalanced}) {
    GeneratedTree tree = GenerateTree(shape, shape == TreeShape::kDeep ? 30 : 1500, 7);
    TempDir dir;
    auto client = StartMemoryClient(dir, tree.ldif);
    RecordingPlatform platform;
    SetDirClient(client.get());
    SetPlatform(&platform);
    DirContext ctx = 0;
    ASSERT_EQ(client->DirCreateContext(ctx), kOk);
    ASSERT_EQ(ChangeTree(ctx, "GEN"), 0);
    std::map<std::string, int> seen;
    WalkSubtree(ctx, "o=Gen", CountInto, &seen);
    std::map<std::string, uint32_t> expected = tree.ChildCounts();
    size_t containersBelow = 0;
    int64_t sum = 0;
    for (size_t i = 1; i < tree.dns.size(); ++i) {
      if (!tree.containers[i]) continue;
      ++containersBelow;
      EXPECT_EQ(seen[Fold(Dotted(tree.dns[i]))], 1) << tree.dns[i];
    }
    EXPECT_EQ(seen.size(), containersBelow);
    for (const auto& [name, times] : seen) {
      int32_t count = 0;
      ASSERT_EQ(CountObjects(ctx, name, count), 0) << name;
      sum += count;
    }
    int32_t direct = 0;
    ASSERT_EQ(CountObjects(ctx, "o=Gen", direct), 0);
    EXPECT_EQ(sum + direct, static_cast<int64_t>(tree.dns.size()) - 1);
    client->DirFreeContext(ctx);
    SetDirClient(nullptr);
  }
}

}  // namespace
}  // namespace qm::test
