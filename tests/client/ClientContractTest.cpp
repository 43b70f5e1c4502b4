// The directory client's contract: batches, iteration handles, contexts, the root, names, entry
// information, who-am-I and bad handles, and a reference check of listings and counts against
// generated LDIF trees. Runs over every backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "ClientContract.h"
#include "DirNames.h"
#include "TestSupport.h"
#include "WorkstationClient.h"

namespace qm::test {

namespace {

std::string ExactName(int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "cn=exact-entry-padding-%06d", i);  // 29 characters
  return buf;
}

void AddDevice(std::string& ldif, const std::string& rdn, const std::string& parent) {
  ldif += "dn: " + rdn + "," + parent +
          "\nobjectClass: top\nobjectClass: device\ncn: " + rdn.substr(3) + "\n\n";
}

void AddUnit(std::string& ldif, const std::string& ou, const std::string& parent) {
  ldif += "dn: ou=" + ou + "," + parent +
          "\nobjectClass: top\nobjectClass: organizationalUnit\nou: " + ou + "\n\n";
}

}  // namespace

std::string TreePlacement::Name(const std::string& dotted) const {
  return suffix.empty() ? dotted : dotted + "." + Dotted(suffix);
}

std::string TreePlacement::Class(const std::string& ldifClass) const {
  auto it = classes.find(ldifClass);
  return it == classes.end() ? ldifClass : it->second;
}

std::string TreePlacement::Place(const std::string& ldif) const {
  std::string out, line;
  std::istringstream in(ldif);
  while (std::getline(in, line)) {
    if (!suffix.empty() && line.rfind("dn: ", 0) == 0) {
      line += "," + suffix;
    } else if (line.rfind("objectClass: ", 0) == 0) {
      line = "objectClass: " + Class(line.substr(13));
    }
    out += line + "\n";
  }
  return out;
}

LongName LongEntry(const TreePlacement& placement) {
  LongName name{"", "ou=Long.o=Test"};
  // What the leaf's RDN may take: 255 less its parent's name and the separating dot.
  size_t room = 255 - placement.Name(name.parent).size() - 1;
  for (char pad = 'a'; placement.maxValue != 0 && room - 3 > placement.maxValue; ++pad) {
    size_t value = std::min(placement.maxValue, room - 3 - 4 - 1);
    name.parent = "ou=" + std::string(value, pad) + "." + name.parent;
    room -= 3 + value + 1;
  }
  name.rdn = "cn=" + std::string(room - 3, 'x');
  return name;
}

GeneratedTree Generate(const ReferenceTree& tree) {
  return GenerateTree(tree.shape, tree.size, 42, tree.base);
}

std::string ContractLdif(const TreePlacement& placement) {
  std::string ldif = "dn: o=Test\nobjectClass: top\nobjectClass: organization\no: Test\n\n";
  ldif +=
      "dn: cn=Contract Admin,o=Test\nobjectClass: top\nobjectClass: person\n"
      "cn: Contract Admin\nsn: Admin\n\n";
  AddUnit(ldif, "Empty", "o=Test");
  AddUnit(ldif, "Exact", "o=Test");
  for (int i = 0; i < kExactBatchEntries; ++i) AddDevice(ldif, ExactName(i), "ou=Exact,o=Test");
  AddUnit(ldif, "OneMore", "o=Test");
  for (int i = 0; i <= kExactBatchEntries; ++i) AddDevice(ldif, ExactName(i), "ou=OneMore,o=Test");
  AddUnit(ldif, "Mixed", "o=Test");
  for (int i = 0; i < 600; ++i) {
    if (i % 3 == 0) {
      std::string ou = "box" + std::to_string(i);
      AddUnit(ldif, ou, "ou=Mixed,o=Test");
      AddDevice(ldif, "cn=inner" + std::to_string(i), "ou=" + ou + ",ou=Mixed,o=Test");
    } else {
      AddDevice(ldif, "cn=item" + std::to_string(i), "ou=Mixed,o=Test");
    }
  }
  // ou=Long, any padding units from the top down, then the entry.
  LongName longName = LongEntry(placement);
  std::vector<std::string> units;
  std::istringstream path(longName.parent);
  for (std::string unit; std::getline(path, unit, '.');) units.insert(units.begin(), unit);
  std::string parent = units.front();  // o=Test
  for (size_t i = 1; i < units.size(); ++i) {
    AddUnit(ldif, units[i].substr(3), parent);
    parent = units[i] + "," + parent;
  }
  AddDevice(ldif, longName.rdn, parent);
  return ldif;
}

class ClientContract : public ::testing::TestWithParam<BackendFactory> {
 protected:
  static BackendEnv& Env() {
    static std::map<std::string, std::unique_ptr<BackendEnv>> envs;
    std::unique_ptr<BackendEnv>& env = envs[GetParam().name];
    if (env == nullptr) env = GetParam().make(ContractLdif(GetParam().placement));
    return *env;
  }
  // A name of the contract's LDIF as the backend holds it.
  static std::string N(const std::string& dotted) { return GetParam().placement.Name(dotted); }

  void SetUp() override {
    client_ = &Env().Client();
    ASSERT_EQ(client_->DirCreateContext(ctx_), kOk);
    ASSERT_EQ(client_->DirSetContext(ctx_, kCtxTreeName, "CONTRACT"), kOk);
    ASSERT_EQ(client_->DirAllocBuf(kResultBufferSize, buf_), kOk);
  }
  void TearDown() override {
    if (client_ == nullptr) return;  // the backend could not be started: SetUp failed and said why
    client_->DirFreeBuf(buf_);
    client_->DirFreeContext(ctx_);
  }

  struct Batch {
    std::vector<std::string> names;
    std::vector<TEntryInfo> infos;
    int32_t handleAfter = 0;
  };
  // One list call and the batch's entries.
  DirStatus ListOnce(const std::string& name, int32_t& handle, bool containersOnly, Batch& batch) {
    DirStatus s = containersOnly ? client_->DirListContainers(ctx_, name.c_str(), handle, buf_)
                                 : client_->DirList(ctx_, name.c_str(), handle, buf_);
    if (s != kOk) return s;
    int32_t count = -5;
    if (DirStatus c = client_->DirGetObjectCount(ctx_, buf_, count); c != kOk) return c;
    for (int i = 0; i < count; ++i) {
      char entry[kNameBufferSize];
      uint32_t attrs = 0;
      TEntryInfo info{};
      if (DirStatus g = client_->DirGetObjectName(ctx_, buf_, entry, attrs, info); g != kOk)
        return g;
      batch.names.push_back(entry);
      batch.infos.push_back(info);
    }
    batch.handleAfter = handle;
    return kOk;
  }
  // Every batch of a listing.
  std::vector<Batch> ListAll(const std::string& name, bool containersOnly = false) {
    std::vector<Batch> batches;
    int32_t handle = kIterationStart;
    do {
      Batch b;
      EXPECT_EQ(ListOnce(name, handle, containersOnly, b), kOk) << name;
      if (::testing::Test::HasFailure()) break;
      batches.push_back(std::move(b));
    } while (handle != kIterationStart && batches.size() < 100000);
    return batches;
  }
  static size_t Total(const std::vector<Batch>& batches) {
    size_t n = 0;
    for (const Batch& b : batches) n += b.names.size();
    return n;
  }

  DirClient* client_ = nullptr;
  DirContext ctx_ = 0;
  DirBuffer buf_ = 0;
};

TEST_P(ClientContract, BatchesFollowTheBufferAccounting) {
  ASSERT_EQ(BatchEntryBytes(ExactName(0).size(), 6) * kExactBatchEntries + kBatchHeaderBytes,
            kResultBufferSize);
  struct Case {
    const char* name;
    std::string container;
    std::vector<size_t> batchSizes;
  } cases[] = {
      {"exactly one full batch", N(".ou=Exact.o=Test"), {73}},
      {"one entry more", N(".ou=OneMore.o=Test"), {73, 1}},
      {"empty container", N(".ou=Empty.o=Test"), {0}},
  };
  for (const Case& c : cases) {
    std::vector<Batch> batches = ListAll(c.container);
    std::vector<size_t> sizes;
    for (const Batch& b : batches) sizes.push_back(b.names.size());
    EXPECT_EQ(sizes, c.batchSizes) << c.name;
    for (size_t i = 0; i < batches.size(); ++i) {
      bool last = i + 1 == batches.size();
      EXPECT_EQ(batches[i].handleAfter == kIterationStart, last) << c.name << " batch " << i;
    }
  }
}

TEST_P(ClientContract, ListingGivesRelativeNamesClassesAndCounts) {
  std::vector<Batch> batches = ListAll(N(".o=Test"));
  std::map<std::string, TEntryInfo> seen;
  for (const Batch& b : batches) {
    for (size_t i = 0; i < b.names.size(); ++i) seen[Fold(b.names[i])] = b.infos[i];
  }
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_STREQ(seen["ou=mixed"].ObjectClass, "organizationalUnit");
  EXPECT_EQ(seen["ou=mixed"].EntryFlags & kEntryFlagContainer, kEntryFlagContainer);
  EXPECT_EQ(seen["ou=empty"].EntryFlags & kEntryFlagContainer, kEntryFlagContainer);
  // The child count is the object information's; a listing need not count every entry's children.
  char dist[kNameBufferSize];
  TEntryInfo info{};
  ASSERT_EQ(client_->DirReadObjectInfo(ctx_, N(".ou=Mixed.o=Test").c_str(), dist, info), kOk);
  EXPECT_EQ(info.ChildCount, 600u);
  ASSERT_EQ(client_->DirReadObjectInfo(ctx_, N(".ou=Empty.o=Test").c_str(), dist, info), kOk);
  EXPECT_EQ(info.ChildCount, 0u);
  EXPECT_EQ(seen["cn=contract admin"].ObjectClass, GetParam().placement.Class("person"));
  EXPECT_EQ(seen["cn=contract admin"].EntryFlags & kEntryFlagContainer, 0u);
}

TEST_P(ClientContract, ContainersOnlyModeHoldsAcrossBatches) {
  std::vector<Batch> batches = ListAll(N(".ou=Mixed.o=Test"), true);
  EXPECT_GE(batches.size(), 2u);
  EXPECT_EQ(Total(batches), 200u);
  for (const Batch& b : batches) {
    for (size_t i = 0; i < b.names.size(); ++i) {
      EXPECT_EQ(b.infos[i].EntryFlags & kEntryFlagContainer, kEntryFlagContainer) << b.names[i];
      EXPECT_EQ(Fold(b.names[i]).rfind("ou=box", 0), 0u) << b.names[i];
    }
  }
  EXPECT_EQ(Total(ListAll(N(".ou=Mixed.o=Test"), false)), 600u);
}

TEST_P(ClientContract, IterationsInterleaveAndEndWithTheirContext) {
  DirContext other = client_->DirDuplicateContext(ctx_);
  ASSERT_NE(other, 0u);
  DirBuffer otherBuf = 0;
  ASSERT_EQ(client_->DirAllocBuf(kResultBufferSize, otherBuf), kOk);
  // Two listings of one container on one context, one on another, advanced in turns.
  int32_t a = kIterationStart, b = kIterationStart, c = kIterationStart;
  Batch ba, bb;
  ASSERT_EQ(ListOnce(N(".ou=OneMore.o=Test"), a, false, ba), kOk);
  ASSERT_EQ(ListOnce(N(".ou=Mixed.o=Test"), b, false, bb), kOk);
  ASSERT_EQ(client_->DirList(other, N(".ou=Mixed.o=Test").c_str(), c, otherBuf), kOk);
  ASSERT_NE(a, kIterationStart);
  ASSERT_NE(b, kIterationStart);
  EXPECT_NE(a, b);
  Batch ba2;
  ASSERT_EQ(ListOnce(N(".ou=OneMore.o=Test"), a, false, ba2), kOk);
  EXPECT_EQ(ba2.names.size(), 1u);
  EXPECT_EQ(a, kIterationStart);
  // A finished handle, and one never given out, are refused.
  int32_t finished = ba.handleAfter;
  EXPECT_NE(client_->DirList(ctx_, N(".ou=OneMore.o=Test").c_str(), finished, buf_), kOk);
  int32_t bogus = 987654;
  EXPECT_EQ(client_->DirList(ctx_, N(".o=Test").c_str(), bogus, buf_), kErrBadIteration);
  // The other context's listing goes on; freeing it ends its listing.
  int32_t count = 0;
  ASSERT_EQ(client_->DirList(other, N(".ou=Mixed.o=Test").c_str(), c, otherBuf), kOk);
  ASSERT_EQ(client_->DirGetObjectCount(other, otherBuf, count), kOk);
  EXPECT_GT(count, 0);
  ASSERT_EQ(client_->DirFreeContext(other), kOk);
  EXPECT_EQ(client_->DirList(other, N(".ou=Mixed.o=Test").c_str(), c, otherBuf), kErrBadContext);
  // The first context's second listing is still where it was.
  Batch rest;
  ASSERT_EQ(ListOnce(N(".ou=Mixed.o=Test"), b, false, rest), kOk);
  EXPECT_FALSE(rest.names.empty());
  EXPECT_EQ(client_->DirFreeBuf(otherBuf), kOk);
}

TEST_P(ClientContract, ContextKeysDuplicationAndNameContext) {
  uint32_t flags = 0x14, setting = 7, read = 0;
  ASSERT_EQ(client_->DirSetContext(ctx_, kCtxFlags, &flags), kOk);
  ASSERT_EQ(client_->DirSetContext(ctx_, kCtxSetting, &setting), kOk);
  ASSERT_EQ(client_->DirSetContext(ctx_, kCtxNameContext, N("ou=Mixed.o=Test").c_str()), kOk);
  DirContext copy = client_->DirDuplicateContext(ctx_);
  ASSERT_NE(copy, 0u);
  ASSERT_EQ(client_->DirGetContext(copy, kCtxFlags, &read), kOk);
  EXPECT_EQ(read, 0x14u);
  ASSERT_EQ(client_->DirGetContext(copy, kCtxSetting, &read), kOk);
  EXPECT_EQ(read, 7u);
  char text[kNameBufferSize];
  ASSERT_EQ(client_->DirGetContext(copy, kCtxNameContext, text), kOk);
  EXPECT_EQ(text, N("ou=Mixed.o=Test"));
  ASSERT_EQ(client_->DirGetContext(copy, kCtxTreeName, text), kOk);
  EXPECT_STREQ(text, "CONTRACT");
  // Relative names start from the name context; a leading "." from the root.
  char dist[kNameBufferSize];
  TEntryInfo info{};
  ASSERT_EQ(client_->DirReadObjectInfo(copy, "ou=box3", dist, info), kOk);
  EXPECT_EQ(Fold(dist), Fold(N("ou=box3.ou=mixed.o=test")));
  EXPECT_EQ(info.ChildCount, 1u);
  ASSERT_EQ(client_->DirReadObjectInfo(copy, N(".ou=Exact.o=Test").c_str(), dist, info), kOk);
  EXPECT_EQ(info.ChildCount, 73u);
  client_->DirFreeContext(copy);

  struct Case {
    const char* what;
    std::string value;
    bool ok;
  } cases[] = {
      {"root in another letter case reads back as set", "[Root]", true},
      {"leading dot", N(".ou=Exact.o=Test"), true},
      {"other letter case", N("OU=exact.O=TEST"), true},
      {"no such entry", N("ou=Nowhere.o=Test"), false},
      {"empty component", N("ou=Exact..o=Test"), false},
      {"trailing dot", N("ou=Exact.o=Test") + ".", false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(client_->DirSetContext(ctx_, kCtxNameContext, N("o=Test").c_str()), kOk);
    EXPECT_EQ(client_->DirSetContext(ctx_, kCtxNameContext, c.value.c_str()) == kOk, c.ok)
        << c.what;
    ASSERT_EQ(client_->DirGetContext(ctx_, kCtxNameContext, text), kOk);
    EXPECT_EQ(text, c.ok ? c.value : N("o=Test")) << c.what;
  }
  EXPECT_EQ(client_->DirSetContext(ctx_, kCtxTreeName, "NO_SUCH_TREE"), kErrUnknownTree);
  ASSERT_EQ(client_->DirGetContext(ctx_, kCtxTreeName, text), kOk);
  EXPECT_STREQ(text, "CONTRACT");
  EXPECT_EQ(client_->DirSetContext(ctx_, 5, "x"), kErrBadKey);
  EXPECT_EQ(client_->DirGetContext(ctx_, 5, text), kErrBadKey);
}

TEST_P(ClientContract, TheRootListsTheTopEntries) {
  // The top of the contract tree, or of the names it was placed below.
  std::string top = Fold(N("o=Test"));
  top = top.substr(top.rfind('.') + 1);
  for (const char* root : {".[root]", "[root]", "."}) {
    std::vector<Batch> batches = ListAll(root);
    ASSERT_EQ(Total(batches), 1u) << root;
    EXPECT_EQ(Fold(batches[0].names[0]), top) << root;
    EXPECT_EQ(batches[0].infos[0].EntryFlags & kEntryFlagContainer, kEntryFlagContainer);
  }
  char dist[kNameBufferSize];
  TEntryInfo info{};
  ASSERT_EQ(client_->DirReadObjectInfo(ctx_, ".[root]", dist, info), kOk);
  EXPECT_EQ(info.ChildCount, 1u);
  char nc[kNameBufferSize];
  ASSERT_EQ(client_->DirGetDefaultNameContext(ctx_, kNameBufferSize, nc), kOk);
  EXPECT_EQ(Fold(nc), Fold(N("o=Test")));
}

TEST_P(ClientContract, WhoAmIAndDefaultNameContext) {
  char user[kWhoAmIBufferSize];
  ASSERT_EQ(client_->DirWhoAmI(ctx_, user), kOk);
  EXPECT_EQ(Fold(user), Fold(Env().User()));
  DirContext fresh = 0;
  ASSERT_EQ(client_->DirCreateContext(fresh), kOk);
  EXPECT_EQ(client_->DirWhoAmI(fresh, user), kErrNoTree);
  client_->DirFreeContext(fresh);
}

TEST_P(ClientContract, NamesAtTheLengthLimitAndCutOutputs) {
  LongName longName = LongEntry(GetParam().placement);
  std::vector<Batch> batches = ListAll("." + N(longName.parent));
  ASSERT_EQ(Total(batches), 1u);
  EXPECT_EQ(Fold(batches[0].names[0]), Fold(longName.rdn));
  std::string full = longName.rdn + "." + N(longName.parent);
  ASSERT_EQ(full.size(), 255u);
  char dist[kNameBufferSize];
  TEntryInfo info{};
  ASSERT_EQ(client_->DirReadObjectInfo(ctx_, ("." + full).c_str(), dist, info), kOk);
  EXPECT_EQ(Fold(dist), Fold(full));
  char tiny[4];
  ASSERT_EQ(client_->DirGetDefaultNameContext(ctx_, sizeof tiny, tiny), kOk);
  EXPECT_EQ(std::string(tiny), "o=T");
}

TEST_P(ClientContract, UnknownAndFreedHandlesFail) {
  DirContext ctx = 0;
  DirBuffer buf = 0;
  ASSERT_EQ(client_->DirCreateContext(ctx), kOk);
  ASSERT_EQ(client_->DirAllocBuf(kResultBufferSize, buf), kOk);
  ASSERT_EQ(client_->DirFreeContext(ctx), kOk);
  ASSERT_EQ(client_->DirFreeBuf(buf), kOk);
  char name[kNameBufferSize];
  uint32_t attrs = 0;
  TEntryInfo info{};
  int32_t handle = kIterationStart, count = 0;
  EXPECT_EQ(client_->DirFreeContext(ctx), kErrBadContext);
  EXPECT_EQ(client_->DirFreeBuf(buf), kErrBadBuffer);
  EXPECT_EQ(client_->DirDuplicateContext(ctx), 0u);
  EXPECT_EQ(client_->DirSetContext(ctx, kCtxNameContext, N("o=Test").c_str()), kErrBadContext);
  EXPECT_EQ(client_->DirList(ctx_, N(".o=Test").c_str(), handle, buf), kErrBadBuffer);
  EXPECT_EQ(client_->DirGetObjectCount(ctx_, buf, count), kErrBadBuffer);
  EXPECT_EQ(client_->DirGetObjectName(ctx_, buf, name, attrs, info), kErrBadBuffer);
  EXPECT_EQ(client_->DirReadObjectInfo(ctx, N(".o=Test").c_str(), name, info), kErrBadContext);
  // Reading past the batch's end fails rather than repeating an entry.
  handle = kIterationStart;
  ASSERT_EQ(client_->DirList(ctx_, N(".ou=Empty.o=Test").c_str(), handle, buf_), kOk);
  EXPECT_EQ(client_->DirGetObjectName(ctx_, buf_, name, attrs, info), kErrNoMoreEntries);
  EXPECT_EQ(client_->DirList(ctx_, N(".ou=Nowhere.o=Test").c_str(), handle, buf_), kErrNoSuchEntry);
}

// Listings and counts agree with the LDIF they were loaded from, on trees of several shapes.
class ClientReference : public ::testing::TestWithParam<BackendFactory> {};

TEST_P(ClientReference, ListingsAndCountsMatchTheLdif) {
  const TreePlacement& placement = GetParam().placement;
  for (const ReferenceTree& c : kReferenceTrees) {
    SCOPED_TRACE(c.name);
    GeneratedTree tree = Generate(c);
    std::unique_ptr<BackendEnv> env = GetParam().make(tree.ldif);
    DirClient& client = env->Client();
    DirContext ctx = 0;
    DirBuffer buf = 0;
    ASSERT_EQ(client.DirCreateContext(ctx), kOk);
    ASSERT_EQ(client.DirSetContext(ctx, kCtxTreeName, "CONTRACT"), kOk);
    ASSERT_EQ(client.DirAllocBuf(kResultBufferSize, buf), kOk);
    std::map<std::string, uint32_t> expected = tree.ChildCounts();
    for (size_t i = 0; i < tree.dns.size(); ++i) {
      std::string name = "." + placement.Name(Dotted(tree.dns[i]));
      TEntryInfo info{};
      char dist[kNameBufferSize];
      ASSERT_EQ(client.DirReadObjectInfo(ctx, name.c_str(), dist, info), kOk) << name;
      EXPECT_EQ(info.ChildCount, expected[Fold(tree.dns[i])]) << name;
      EXPECT_EQ(info.ObjectClass, placement.Class(tree.classes[i])) << name;
      EXPECT_EQ((info.EntryFlags & kEntryFlagContainer) != 0,
                tree.containers[i] || expected[Fold(tree.dns[i])] > 0)
          << name;
      if (!tree.containers[i]) continue;
      std::multiset<std::string> listed;
      int32_t handle = kIterationStart;
      do {
        ASSERT_EQ(client.DirList(ctx, name.c_str(), handle, buf), kOk) << name;
        int32_t count = 0;
        ASSERT_EQ(client.DirGetObjectCount(ctx, buf, count), kOk);
        for (int k = 0; k < count; ++k) {
          char entry[kNameBufferSize];
          uint32_t attrs = 0;
          ASSERT_EQ(client.DirGetObjectName(ctx, buf, entry, attrs, info), kOk);
          listed.insert(Fold(entry) + "," + Fold(tree.dns[i]));
        }
      } while (handle != kIterationStart);
      std::multiset<std::string> want;
      for (const std::string& dn : tree.dns) {
        size_t comma = dn.find(',');
        if (comma != std::string::npos && Fold(dn.substr(comma + 1)) == Fold(tree.dns[i])) {
          want.insert(Fold(dn));
        }
      }
      EXPECT_EQ(listed, want) << name;
    }
    client.DirFreeBuf(buf);
    client.DirFreeContext(ctx);
  }
}

}  // namespace qm::test

namespace qm::test {
namespace {
std::string BackendName(const ::testing::TestParamInfo<BackendFactory>& info) {
  return info.param.name;
}
}  // namespace
INSTANTIATE_TEST_SUITE_P(Backends, ClientContract, ::testing::ValuesIn(ContractBackends()),
                         BackendName);
INSTANTIATE_TEST_SUITE_P(Backends, ClientReference, ::testing::ValuesIn(ContractBackends()),
                         BackendName);
}  // namespace qm::test
