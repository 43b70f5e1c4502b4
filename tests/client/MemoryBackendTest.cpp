// The in-memory backend on its own: what LDIF values and names it takes, how names too long for
// the caller's buffer come back, and that loading stays linear in the number of distinct classes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "MemoryTree.h"
#include "U_NDS.h"
#include "TestSupport.h"
#include "WorkstationClient.h"

namespace qm::test {
namespace {

// Loads short LDIF texts into the in-memory directory and checks what comes back, either on a
// MemoryTree directly or through the directory calls of a client started on the text. The client
// cases share an order: create a context, set its tree name to GEN, allocate a result buffer if a
// listing is read from it, and free what was made at the end. LDIF writes names with commas, while
// the client calls take them with dots and a leading dot, so a dot inside a type or value has to
// be escaped.
const char* kGoodLdif = "dn: o=T\nobjectClass: organization\no: T\n";

TEST(MemoryBackend, BinaryValuesMayHoldNulBytes) {
  MemoryTree tree;
  std::string error;
  // The double colon marks a base64 value in LDIF, so the NUL bytes appear only after decoding.
  // kGoodLdif ends without a blank line, which makes the photo one more attribute of o=T rather
  // than the start of a new entry.
  EXPECT_EQ(tree.LoadLdif(std::string(kGoodLdif) + "jpegPhoto:: AAECYmluYXJ5\n", "t.ldif", error),
            kOk)
      << error;
}

TEST(MemoryBackend, OidTypesAndMultiValuedRdnsAreReachable) {
  TempDir dir;
  auto client = StartMemoryClient(dir,
                                  "dn: o=Gen\nobjectClass: organization\n\n"
                                  "dn: 2.5.4.11=Lab,o=Gen\nobjectClass: organizationalUnit\n\n"
                                  "dn: cn=x,2.5.4.11=Lab,o=Gen\nobjectClass: device\n\n"
                                  "dn: cn=a+2.5.4.4=b.c,o=Gen\nobjectClass: person\n\n"
                                  "dn: cn=y,cn=a+2.5.4.4=b.c,o=Gen\nobjectClass: device\n\n");
  DirContext ctx = 0;
  DirBuffer buf = 0;
  ASSERT_EQ(client->DirCreateContext(ctx), kOk);
  ASSERT_EQ(client->DirSetContext(ctx, kCtxTreeName, "GEN"), kOk);
  ASSERT_EQ(client->DirAllocBuf(kResultBufferSize, buf), kOk);
  // Reads a whole listing, however many buffers it takes: DirList moves the handle on, and the
  // handle being back at kIterationStart means the end. The HasFailure test stops the loop once a
  // check has failed, since a failing DirList might never bring the handle back.
  auto list = [&](const std::string& name) {
    std::vector<std::string> names;
    int32_t handle = kIterationStart;
    do {
      EXPECT_EQ(client->DirList(ctx, name.c_str(), handle, buf), kOk) << name;
      int32_t count = 0;
      client->DirGetObjectCount(ctx, buf, count);
      for (int i = 0; i < count; ++i) {
        char entry[kNameBufferSize];
        uint32_t attrs = 0;
        TEntryInfo info{};
        if (client->DirGetObjectName(ctx, buf, entry, attrs, info) == kOk) names.push_back(entry);
      }
    } while (handle != kIterationStart && !::testing::Test::HasFailure());
    return names;
  };
  std::vector<std::string> top = list(".o=Gen");
  EXPECT_EQ(top,
            (std::vector<std::string>{"2\\2E5\\2E4\\2E11=Lab", "cn=a+2\\2E5\\2E4\\2E4=b\\2Ec"}));
  std::vector<std::vector<std::string>> below = {{"cn=x"}, {"cn=y"}};
  // Children are matched to parents by position, so this relies on the order checked above. Both
  // bounds keep the indexes valid if that check failed, as EXPECT_EQ lets the test go on.
  for (size_t i = 0; i < top.size() && i < below.size(); ++i) {
    char dist[kNameBufferSize];
    TEntryInfo info{};
    // The listed name goes back in unchanged, which proves that the escaped form the client hands
    // out is also one it accepts.
    std::string name = "." + top[i] + ".o=Gen";
    ASSERT_EQ(client->DirReadObjectInfo(ctx, name.c_str(), dist, info), kOk) << name;
    EXPECT_EQ(info.ChildCount, 1u) << name;
    EXPECT_EQ(list(name), below[i]) << name;
  }
  // The AVAs of a multi-valued RDN match in any order, as in LDAP.
  char dist[kNameBufferSize];
  TEntryInfo info{};
  // Swaps the two AVAs and changes the case of CN and B as well, so the lookup must ignore both
  // order and case.
  EXPECT_EQ(client->DirReadObjectInfo(ctx, ".2\\2E5\\2E4\\2E4=B\\2Ec+CN=a.o=Gen", dist, info), kOk);
  client->DirFreeBuf(buf);
  client->DirFreeContext(ctx);
}

TEST(MemoryBackend, ManyDistinctClassesLoadAsFastAsOne) {
  // Interning each class against a list made 80,000 distinct classes load 90 times slower than
  // one class. Timed against the same load with one class, best of two, so the machine's speed
  // and the build type cancel out.
  auto seconds = [](bool distinct) {
    // Higher than a real run could take, so the first run always replaces it.
    double best = 1e9;
    for (int run = 0; run < 2; ++run) {
      std::string ldif = "dn: o=T\nobjectClass: organization\n\n";
      for (int i = 0; i < 30000; ++i) {
        std::string n = std::to_string(i);
        // Gives class0 to class29999 when distinct, and the single name "class" otherwise; the
        // number of entries is the same in both loads.
        ldif += "dn: cn=e" + n + ",o=T\nobjectClass: class" + (distinct ? n : "") + "\n\n";
      }
      MemoryTree tree;
      std::string error;
      // The clock starts once the text is built and stops before the lookup below, so only the
      // load is measured.
      auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(tree.LoadLdif(std::move(ldif), "t.ldif", error), kOk) << error;
      best = std::min(
          best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      // Find takes the name parts leaf first. Checking the last entry's class makes sure that a
      // quick load did not get there by dropping or mixing up classes.
      const MemoryTree::Node* last = tree.Find({"cn=e29999", "o=T"});
      EXPECT_TRUE(last != nullptr && tree.ClassName(last) == (distinct ? "class29999" : "class"));
    }
    return best;
  };
  double one = seconds(false);
  double distinct = seconds(true);
  // The limit is a ratio: if one class takes 0.1 s, distinct classes must stay under 0.4 s. That
  // leaves room for storing more names, but not for a cost that grows with each class already
  // seen.
  EXPECT_LT(distinct, 4 * one) << "one class: " << one << " s, distinct classes: " << distinct
                               << " s";
}

TEST(MemoryBackend, NamesLongerThanTheBufferAreCutSafely) {
  // 303 characters in all, well over the 255 that the checks below expect to come back.
  std::string rdn = "cn=" + std::string(300, 'x');
  TempDir dir;
  auto client = StartMemoryClient(
      dir, "dn: o=Gen\nobjectClass: organization\n\ndn: " + rdn + ",o=Gen\nobjectClass: device\n");
  DirContext ctx = 0;
  DirBuffer buf = 0;
  ASSERT_EQ(client->DirCreateContext(ctx), kOk);
  ASSERT_EQ(client->DirSetContext(ctx, kCtxTreeName, "GEN"), kOk);
  ASSERT_EQ(client->DirAllocBuf(kResultBufferSize, buf), kOk);
  int32_t handle = kIterationStart;
  ASSERT_EQ(client->DirList(ctx, ".o=Gen", handle, buf), kOk);
  // The 8 extra bytes, filled with '#', lie past the size the client may use, so a write beyond it
  // shows up as a changed byte.
  char name[kNameBufferSize + 8];
  std::memset(name, '#', sizeof name);
  uint32_t attrs = 0;
  TEntryInfo info{};
  ASSERT_EQ(client->DirGetObjectName(ctx, buf, name, attrs, info), kOk);
  // What is left is "cn=" and 252 of the 300 x's, followed by the terminating NUL that std::string
  // needs to find the end.
  EXPECT_EQ(std::string(name), rdn.substr(0, 255));
  EXPECT_EQ(name[kNameBufferSize], '#');  // nothing written past the buffer
  char dist[kNameBufferSize + 8];
  std::memset(dist, '#', sizeof dist);
  // The full name is passed in and must still find the entry: only the returned copy is cut, not
  // the name used for the lookup.
  ASSERT_EQ(client->DirReadObjectInfo(ctx, ("." + rdn + ".o=Gen").c_str(), dist, info), kOk);
  EXPECT_EQ(std::string(dist).size(), 255u);
  EXPECT_EQ(dist[kNameBufferSize], '#');
  client->DirFreeBuf(buf);
  client->DirFreeContext(ctx);
}


// An export of a directory keeps its references: each is a container the file cannot follow, so
// going into it, counting it and every total over it say so.
TEST(MemoryBackend, ReferralEntriesAreContainersThatAreNotFollowed) {
  TempDir dir;
  auto client = StartMemoryClient(
      dir,
      "dn: o=Gen\nobjectClass: organization\n\n"
      "dn: ou=Here,o=Gen\nobjectClass: organizationalUnit\n\n"
      "dn: cn=x,ou=Here,o=Gen\nobjectClass: device\n\n"
      "dn: ou=Away,o=Gen\nobjectClass: referral\nobjectClass: extensibleObject\nou: Away\n"
      "ref: ldap://ldap2.example.com/ou=Away,o=Gen\n\n");
  DirContext ctx = 0;
  ASSERT_EQ(client->DirCreateContext(ctx), kOk);
  ASSERT_EQ(client->DirSetContext(ctx, kCtxTreeName, "GEN"), kOk);
  RecordingPlatform platform;
  // ListContainer and CountObjects are given no client, so the client and the platform have to be
  // installed globally before they are called.
  SetDirClient(client.get());
  SetPlatform(&platform);
  FakeStrings containers, objects;
  EXPECT_EQ(ListContainer(ctx, ".o=Gen", containers, objects), 0);
  EXPECT_EQ(containers.Texts(), (std::vector<std::string>{"ou=Here", "ou=Away"}));
  int32_t count = 0;
  EXPECT_EQ(CountObjects(ctx, ".o=Gen", count), 0);
  // Only direct children count: ou=Here and the reference ou=Away, but not cn=x one level down.
  EXPECT_EQ(count, 2);
  TEntryInfo info{};
  char dist[kNameBufferSize];
  EXPECT_EQ(client->DirReadObjectInfo(ctx, ".ou=Away.o=Gen", dist, info), kErrReferral);
  EXPECT_EQ(client->DirSetContext(ctx, kCtxNameContext, ".ou=Away.o=Gen"), kErrReferral);
  EXPECT_NE(client->DirLastErrorText().find("ldap://ldap2.example.com/ou=Away,o=Gen was not followed"),
            std::string::npos)
      << client->DirLastErrorText();
  // Of the three entries below o=Gen only cn=x is no container, and the total is 1. The reference
  // is reported in unread with its status, so the caller can tell that the total is incomplete.
  SubtreeCount walked = CountSubtreeAsTheWindowDoes(ctx, ".o=Gen");
  EXPECT_EQ(walked.total, 1);
  EXPECT_EQ(walked.unread, (std::map<std::string, int32_t>{{".ou=Away.o=Gen", kErrReferral}}));
  // Both pointers refer to locals of this test and must be cleared before those are destroyed, or
  // later tests would reach dead objects.
  SetDirClient(nullptr);
  SetPlatform(nullptr);
  client->DirFreeContext(ctx);
}

}  // namespace
}  // namespace qm::test
