// The search by name, through the client's SubtreeFinder: over every backend of the contract
// (memory, slapd, a tree split over two slapd, 389 Directory Server, Samba's Active Directory)
// with names that hold the characters of a filter's structure, which must match as the text they
// are or not at all; then what one backend shows: the cap on what is handed out, a server's size
// limit, a part a file cannot search, and a stop or a deadline while a server sends without end
// or says nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "ClientContract.h"
#include "DirNames.h"
#include "FakeLdapServer.h"
#include "LdapFind.h"
#include "Slapd.h"
#include "SubtreeFinder.h"
#include "TestSupport.h"
#include "WorkstationClient.h"

namespace qm::test {
namespace {

std::string Person(const std::string& rdnValue, const std::string& cn, const std::string& parent,
                   const std::string& extra = "") {
  return "dn: cn=" + rdnValue + "," + parent + "\nobjectClass: top\nobjectClass: person\ncn: " +
         cn + "\nsn: Find\n" + extra + "\n";
}

// Names that hold a filter's own characters, a name only a description holds, a unit whose
// name holds the text as its entries' do not.
std::string FindLdif() {
  std::string ldif = "dn: o=Find\nobjectClass: top\nobjectClass: organization\no: Find\n\n";
  ldif += "dn: ou=Staff,o=Find\nobjectClass: top\nobjectClass: organizationalUnit\nou: Staff\n\n";
  ldif += Person("Ann Star", "Ann Star", "ou=Staff,o=Find");
  ldif += Person("Star*Light", "Star*Light", "ou=Staff,o=Find");
  ldif += Person("Paren (Left)", "Paren (Left)", "ou=Staff,o=Find");
  ldif += Person("Back\\5Cslash", "Back\\slash", "ou=Staff,o=Find");
  ldif += Person("Close)(objectClass\\3D*", "Close)(objectClass=*", "ou=Staff,o=Find");
  ldif += Person("Plain", "Plain", "ou=Staff,o=Find", "description: star * ( ) \\ Staff\n");
  ldif += "dn: ou=Starlings,o=Find\nobjectClass: top\nobjectClass: organizationalUnit\n"
          "ou: Starlings\n\n";
  ldif += Person("Bob", "Bob", "ou=Starlings,o=Find");
  return ldif;
}

struct Found {
  DirStatus status = kOk;
  FindOutcome outcome;
  std::vector<FoundEntry> entries;
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const FoundEntry& e : entries) names.insert(Fold(e.name));
    return names;
  }
};

Found FindIn(DirClient& client, DirContext ctx, const std::string& container,
             std::string_view text, FindLimits limits = {}) {
  Found out;
  SubtreeFinder* finder = client.Finder();
  if (finder == nullptr) {
    ADD_FAILURE() << "the client has no finder";
    out.status = kErrNotSupported;
    return out;
  }
  out.status = finder->FindInSubtree(
      ctx, ("." + container).c_str(), text, limits,
      [&](const FoundEntry& e) { out.entries.push_back(e); }, out.outcome);
  return out;
}

class FindByName : public ::testing::TestWithParam<BackendFactory> {
 protected:
  static BackendEnv& Env() {
    static std::map<std::string, std::unique_ptr<BackendEnv>> envs;
    std::unique_ptr<BackendEnv>& env = envs[GetParam().name];
    if (env == nullptr) env = GetParam().make(FindLdif());
    return *env;
  }
  static std::string N(const std::string& dotted) { return GetParam().placement.Name(dotted); }

  void SetUp() override {
    client_ = &Env().Client();
    ASSERT_EQ(client_->DirCreateContext(ctx_), kOk);
    ASSERT_EQ(client_->DirSetContext(ctx_, kCtxTreeName, "CONTRACT"), kOk);
  }
  void TearDown() override {
    if (client_ != nullptr) client_->DirFreeContext(ctx_);
  }

  DirClient* client_ = nullptr;
  DirContext ctx_ = 0;
};

struct TextCase {
  const char* name;
  std::string text;
  std::string container;
  std::vector<std::string> expected;  // dotted, below the placement's suffix
  // A NUL is refused before any server is asked: 389 Directory Server refuses such a filter,
  // and Samba cuts the value at it ("St\0ar" found what "St" finds).
  DirStatus status = kOk;
};

const std::string kStaff = "ou=Staff.o=Find";

std::vector<TextCase> TextCases() {
  return {
      {"LetterCaseIgnored", "sTaR", "o=Find",
       {"cn=Ann Star." + kStaff, "cn=Star*Light." + kStaff, "ou=Starlings.o=Find"}},
      {"BelowTheContainerOnly", "star", kStaff,
       {"cn=Ann Star." + kStaff, "cn=Star*Light." + kStaff}},
      {"TheContainerItselfIsNotBelowIt", "Staff", kStaff, {}},
      {"AUnitByItsName", "Staff", "o=Find", {kStaff}},
      {"AsteriskIsAnAsterisk", "*", "o=Find",
       {"cn=Star*Light." + kStaff, "cn=Close)(objectClass\\3D*." + kStaff}},
      {"OpeningParenthesis", "(", "o=Find",
       {"cn=Paren (Left)." + kStaff, "cn=Close)(objectClass\\3D*." + kStaff}},
      {"ClosingParenthesis", ")", "o=Find",
       {"cn=Paren (Left)." + kStaff, "cn=Close)(objectClass\\3D*." + kStaff}},
      {"Backslash", "\\", "o=Find", {"cn=Back\\5Cslash." + kStaff}},
      {"AFilterOfItsOwn", ")(objectClass=*", "o=Find", {"cn=Close)(objectClass\\3D*." + kStaff}},
      {"AnOrThatWouldMatchAll", "*)(cn=*", "o=Find", {}},
      {"AnEscapeThatWouldMatchAStar", "\\2a", "o=Find", {}},
      {"Nul", std::string("St\0ar", 5), "o=Find", {}, kErrBadArgument},
      {"ADescriptionIsNoName", "description", "o=Find", {}},
      {"NoMatch", "no such name at all", "o=Find", {}},
  };
}

TEST_P(FindByName, TextMatchesAsTextInTheNamingAttributes) {
  for (const TextCase& c : TextCases()) {
    SCOPED_TRACE(c.name);
    Found found = FindIn(*client_, ctx_, N(c.container), c.text);
    EXPECT_EQ(found.status, c.status) << client_->DirLastErrorText();
    EXPECT_EQ(found.outcome.complete, c.status == kOk);
    std::set<std::string> expected;
    for (const std::string& e : c.expected) expected.insert(Fold(N(e)));
    // Names as the handle calls take them: spelt alike on every server.
    std::set<std::string> names = found.Names();
    EXPECT_EQ(names, expected);
    EXPECT_EQ(found.outcome.matched, expected.size());
    EXPECT_EQ(found.outcome.shown, expected.size());
  }
}

TEST_P(FindByName, FoundEntriesCanBeReadByTheirNamesAndShowTheirClasses) {
  Found found = FindIn(*client_, ctx_, N("o=Find"), "star");
  ASSERT_EQ(found.status, kOk) << client_->DirLastErrorText();
  ASSERT_EQ(found.entries.size(), 3u);
  for (const FoundEntry& e : found.entries) {
    SCOPED_TRACE(e.name);
    char dist[kNameBufferSize] = {};
    TEntryInfo info{};
    EXPECT_EQ(client_->DirReadObjectInfo(ctx_, ("." + e.name).c_str(), dist, info), kOk);
    EXPECT_EQ(e.objectClass, std::string(info.ObjectClass));
    EXPECT_EQ(e.container, (info.EntryFlags & kEntryFlagContainer) != 0);
  }
}

TEST_P(FindByName, FromTheRootEveryNamingContextIsSearched) {
  Found found = FindIn(*client_, ctx_, "[root]", "Starlings");
  EXPECT_EQ(found.status, kOk) << client_->DirLastErrorText();
  EXPECT_EQ(found.Names(), (std::set<std::string>{Fold(N("ou=Starlings.o=Find"))}));
}

TEST_P(FindByName, EmptyTextAndMissingContainerFail) {
  EXPECT_EQ(FindIn(*client_, ctx_, N("o=Find"), "").status, kErrBadArgument);
  Found missing = FindIn(*client_, ctx_, N("ou=Nowhere.o=Find"), "star");
  EXPECT_NE(missing.status, kOk);
  EXPECT_TRUE(missing.entries.empty());
  EXPECT_FALSE(missing.outcome.complete);
}

std::string BackendName(const ::testing::TestParamInfo<BackendFactory>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Backends, FindByName, ::testing::ValuesIn(ContractBackends()),
                         BackendName);

TEST(FindFilter, EveryCharacterOfStructureIsEscaped) {
  std::string filter = FindFilter(std::string("a*(b)\\c\0d", 9));
  EXPECT_EQ(filter.find("(cn=*a\\2A\\28b\\29\\5Cc\\00d*)"), 2u) << filter;
  EXPECT_EQ(filter.front(), '(');
  EXPECT_EQ(filter.substr(0, 2), "(|");
  EXPECT_EQ(FindFilter(""), "");
  // Every attribute, and nothing the text could add: as many "(" as attributes and the "(|".
  size_t attributes = std::size(kFindAttributes);
  for (const char* const* a = kRdnFindAttributes; *a != nullptr; ++a) ++attributes;
  EXPECT_EQ(std::count(filter.begin(), filter.end(), '('), static_cast<long>(attributes + 1));
  EXPECT_EQ(std::count(filter.begin(), filter.end(), ')'), static_cast<long>(attributes + 1));
}

// --- One backend's particulars

std::string ManyLdif(int n) {
  std::string ldif = "dn: o=Gen\nobjectClass: organization\no: Gen\n\n";
  ldif += "dn: cn=Admin,o=Gen\nobjectClass: person\ncn: Admin\nsn: A\n\n";
  for (int i = 0; i < n; ++i) {
    ldif += "dn: cn=match" + std::to_string(i) + ",o=Gen\nobjectClass: device\ncn: match" +
            std::to_string(i) + "\n\n";
  }
  return ldif;
}

TEST(FindInMemory, WhatIsNotShownIsCountedAndTheProgressTold) {
  TempDir dir;
  auto client = StartMemoryClient(dir, ManyLdif(1000), "o=Gen");
  DirContext ctx = 0;
  ASSERT_EQ(client->DirCreateContext(ctx), kOk);
  ASSERT_EQ(client->DirSetContext(ctx, kCtxTreeName, "GEN"), kOk);
  std::vector<uint64_t> told;
  FindLimits limits{10, [&](uint64_t n) { told.push_back(n); }};
  Found found = FindIn(*client, ctx, "o=Gen", "MATCH", limits);
  EXPECT_EQ(found.status, kOk);
  EXPECT_TRUE(found.outcome.complete);
  EXPECT_EQ(found.entries.size(), 10u);
  EXPECT_EQ(found.outcome.shown, 10u);
  EXPECT_EQ(found.outcome.matched, 1000u);
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back(), 1000u);
  EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
  client->DirFreeContext(ctx);
}

TEST(FindInMemory, APartAFileCannotSearchMakesItIncomplete) {
  TempDir dir;
  std::string ldif = ManyLdif(3) +
                     "dn: ou=Away,o=Gen\nobjectClass: referral\nobjectClass: extensibleObject\n"
                     "ou: Away\nref: ldap://elsewhere.example/ou=Away,o=Gen\n\n";
  auto client = StartMemoryClient(dir, ldif, "o=Gen");
  DirContext ctx = 0;
  ASSERT_EQ(client->DirCreateContext(ctx), kOk);
  ASSERT_EQ(client->DirSetContext(ctx, kCtxTreeName, "GEN"), kOk);
  Found found = FindIn(*client, ctx, "o=Gen", "match");
  EXPECT_EQ(found.status, kErrReferral);
  EXPECT_FALSE(found.outcome.complete);
  EXPECT_EQ(found.outcome.matched, 3u);
  EXPECT_NE(client->DirLastErrorText().find("elsewhere.example"), std::string::npos)
      << client->DirLastErrorText();
  client->DirFreeContext(ctx);
}

// A started client on one LDAP tree "FIND" with the given lines of its section.
std::unique_ptr<WorkstationClient> StartLdap(const TempDir& dir, const std::string& settings,
                                             ClientHooks hooks = {}) {
  std::string config = dir.Write("client.ini", "[tree FIND]\n" + settings +
                                                   "\n[connection]\ntree = FIND\nprimary = yes\n");
  auto client = std::make_unique<WorkstationClient>(
      ConfigLocation{ConfigLocation::Kind::kFile, config}, std::move(hooks));
  if (client->ClientInit(nullptr, nullptr) != kOk) throw std::runtime_error("no client");
  return client;
}

TEST(FindOnSlapd, TheServersSizeLimitShowsWhatCameAndSaysSo) {
  Slapd slapd(SlapdOptions{.suffix = "o=Gen", .ldif = ManyLdif(20), .sizeLimit = 5,
                           .reader = true});
  TempDir dir;
  auto client = StartLdap(dir, "source = " + slapd.Url() + "\nbind_dn = " + slapd.ReaderDn() +
                                   "\npassword_file = " + slapd.PasswordFile() +
                                   "\nallow_cleartext_password = yes\ntimeout = 10");
  DirContext ctx = 0;
  ASSERT_EQ(client->DirCreateContext(ctx), kOk);
  ASSERT_EQ(client->DirSetContext(ctx, kCtxTreeName, "FIND"), kOk);
  Found found = FindIn(*client, ctx, "o=Gen", "match");
  EXPECT_EQ(found.status, kErrSizeLimit);
  EXPECT_FALSE(found.outcome.complete);
  EXPECT_EQ(found.entries.size(), 5u);
  EXPECT_EQ(found.outcome.matched, 5u);
  EXPECT_NE(client->DirLastErrorText().find("after 5 matches"), std::string::npos)
      << client->DirLastErrorText();
  // Under the limit, the same search is whole.
  Found few = FindIn(*client, ctx, "o=Gen", "match1");  // match1, match10 … match19
  EXPECT_EQ(few.status, kErrSizeLimit);
  Found one = FindIn(*client, ctx, "o=Gen", "match7");
  EXPECT_EQ(one.status, kOk);
  EXPECT_EQ(one.outcome.matched, 1u);
  client->DirFreeContext(ctx);
}

// A stop asked for from the pump, as Esc is in the window, while a server sends matches without
// end, or never answers; and the tree's deadline.
struct StopCase {
  const char* name;
  FakeFault::Kind fault;
  bool deadline;  // the operation's deadline instead of a stop
};

class FindStops : public ::testing::TestWithParam<StopCase> {};

TEST_P(FindStops, EndsPromptlyWithWhatCame) {
  FakeLdapOptions options;
  options.fault.kind = GetParam().fault;
  options.fault.scope = 2;  // LDAP_SCOPE_SUBTREE
  options.fault.trickleMs = 1;
  FakeLdapServer server(options);
  StopToken stop;
  auto start = std::chrono::steady_clock::now();
  bool asked = false;
  ClientHooks hooks;
  hooks.waits.stop = &stop;
  hooks.waits.pump = [&] {
    if (!GetParam().deadline && !asked &&
        std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300)) {
      asked = true;
      stop.Request();
    }
  };
  TempDir dir;
  auto client = StartLdap(dir, "source = " + server.Url() + "\ntimeout = 30", hooks);
  DirContext ctx = 0;
  ASSERT_EQ(client->DirCreateContext(ctx), kOk);
  ASSERT_EQ(client->DirSetContext(ctx, kCtxTreeName, "FIND"), kOk);
  if (GetParam().deadline) stop.StartOperation(1);
  start = std::chrono::steady_clock::now();
  Found found = FindIn(*client, ctx, "o=Fake", "x");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(found.status, GetParam().deadline ? kErrDeadline : kErrCancelled);
  EXPECT_FALSE(found.outcome.complete);
  EXPECT_EQ(found.outcome.shown, found.entries.size());
  EXPECT_LT(took, std::chrono::seconds(10));  // only detects a hang: the time-out is 30 s
  stop.EndOperation();
  stop.Clear();
  client->DirFreeContext(ctx);
}

INSTANTIATE_TEST_SUITE_P(Servers, FindStops,
                         ::testing::Values(StopCase{"Endless", FakeFault::kEndless, false},
                                           StopCase{"Silent", FakeFault::kNoAnswer, false},
                                           StopCase{"EndlessPastTheDeadline",
                                                    FakeFault::kEndless, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm::test
