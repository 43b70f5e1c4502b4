// The scale server itself: the OpenLDAP tools read exactly the tree its shape describes, whole or
// in pages, with the attributes and count attributes asked for; filters it cannot evaluate are
// refused; the standalone server serves the same; and the client's subtree tally over it adds up
// to the shape, class by class.
#include "ScaleLdapServer.h"

#include <gtest/gtest.h>
#include <ldap.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "U_NDS.h"
#include "WorkstationClient.h"

namespace qm::test {
namespace {

// A shape whose containers do not all hold as many leaves.
ScaleTreeShape Uneven() {
  // Less the suffix and the 7 containers, 20003 leaves remain, which is 7 × 2857 + 4: containers 0
  // to 3 hold 2858 each and 4 to 6 hold 2857. The literal figures in the tests below (20011, 7,
  // 2858, e2856) follow from these two numbers and must change with them.
  ScaleTreeShape shape;
  shape.entries = 20011;
  shape.containers = 7;
  return shape;
}

struct ToolRun {
  int exit = -1;
  std::vector<std::string> lines;  // blank and comment lines left out
};

// The command runs through the shell, so callers quote filters and empty arguments themselves.
// Standard error is merged into the lines, so a diagnostic also upsets an exact comparison of
// lines.
ToolRun Tool(const std::string& command) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  std::string text;
  char buffer[65536];
  size_t n = 0;
  while (pipe != nullptr && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  int status = pipe != nullptr ? pclose(pipe) : -1;
  ToolRun run;
  // A failed popen or pclose leaves -1, which WIFEXITED does not take for a normal exit, so the
  // run reports -1, as it does for a shell ended by a signal.
  run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') run.lines.push_back(line);
  }
  return run;
}

// Wrapping is turned off because Tool splits at line ends: a long DN folded over two lines would
// be cut short in Dns.
std::string Search(const ScaleLdapServer& server, const std::string& args) {
  return "ldapsearch -x -LLL -o ldif-wrap=no -H " + server.Url() + " " + args;
}

std::vector<std::string> Dns(const ToolRun& run) {
  std::vector<std::string> dns;
  for (const std::string& line : run.lines) {
    // The space is part of the match, so the root DSE, printed as a bare "dn:", is not counted,
    // nor is a base64 name, printed as "dn::".
    if (line.rfind("dn: ", 0) == 0) dns.push_back(line.substr(4));
  }
  return dns;
}

TEST(ScaleLdapServer, SubtreeSearchGivesEveryEntryOnceWholeOrPaged) {
  ScaleLdapServer server({Uneven()});
  ToolRun whole = Tool(Search(server, "-b o=Scale -s sub 1.1"));
  ASSERT_EQ(whole.exit, 0) << (whole.lines.empty() ? "" : whole.lines.front());
  std::vector<std::string> dns = Dns(whole);
  EXPECT_EQ(dns.size(), 20011u);
  // Tool drops the blank lines between entries, so each entry leaves just its dn line.
  EXPECT_EQ(whole.lines.size(), dns.size()) << "1.1 asks for no attributes";
  std::set<std::string> distinct(dns.begin(), dns.end());
  EXPECT_EQ(distinct.size(), dns.size());
  EXPECT_EQ(dns.front(), "o=Scale");
  EXPECT_TRUE(distinct.count("cn=e2856,ou=c6,o=Scale"));  // the last leaf of the last container

  // 997 does not divide 20011: the search takes 20 full pages and a last one of 71, with page ends
  // falling inside containers. Comparing the sets finds lost or foreign entries, and comparing the
  // sizes finds an entry sent twice at a page boundary.
  ToolRun paged = Tool(Search(server, "-b o=Scale -s sub -E pr=997/noprompt 1.1"));
  ASSERT_EQ(paged.exit, 0);
  std::vector<std::string> pagedDns = Dns(paged);
  EXPECT_EQ(std::set<std::string>(pagedDns.begin(), pagedDns.end()), distinct);
  EXPECT_EQ(pagedDns.size(), dns.size());
}

TEST(ScaleLdapServer, OneLevelSearchesListWhatIsDirectlyBelow) {
  ScaleLdapServer server({Uneven()});
  ScaleTreeShape shape = Uneven();
  ToolRun top = Tool(Search(server, "-b o=Scale -s one 1.1"));
  ASSERT_EQ(top.exit, 0);
  EXPECT_EQ(Dns(top).size(), 7u);
  for (int64_t k : {int64_t{0}, int64_t{6}}) {
    ToolRun unit =
        Tool(Search(server, "-b ou=c" + std::to_string(k) + ",o=Scale -s one -E pr=100/noprompt 1.1"));
    ASSERT_EQ(unit.exit, 0);
    EXPECT_EQ(static_cast<int64_t>(Dns(unit).size()), shape.LeavesIn(k)) << k;
  }
  // Guards the loop above: with equal counts (here 2858 and 2857) it could not tell whether the
  // remainder is spread properly.
  EXPECT_NE(shape.LeavesIn(0), shape.LeavesIn(6));
}

TEST(ScaleLdapServer, GivesTheAttributesAndCountsAskedFor) {
  ScaleLdapServer server({Uneven()});
  // The base is asked for in other letter case and must still match, while the answer carries the
  // server's own spelling. Container 3 is the last one with an extra leaf, hence 2858.
  ToolRun unit = Tool(Search(server, "-b ou=C3,O=Scale -s base "
                                     "structuralObjectClass hasSubordinates numSubordinates"));
  ASSERT_EQ(unit.exit, 0);
  EXPECT_EQ(unit.lines,
            (std::vector<std::string>{"dn: ou=c3,o=Scale", "structuralObjectClass: organizationalUnit",
                                      "hasSubordinates: TRUE", "numSubordinates: 2858"}));
  // With no attribute list, only user attributes come back, so the counts are absent. J = 3 gives
  // 3 % 4 == 3, a device.
  ToolRun leaf = Tool(Search(server, "-b cn=e3,ou=c3,o=Scale -s base"));
  ASSERT_EQ(leaf.exit, 0);
  EXPECT_EQ(leaf.lines, (std::vector<std::string>{"dn: cn=e3,ou=c3,o=Scale", "objectClass: top",
                                                  "objectClass: device", "cn: e3"}));
  // "+" asks for operational attributes alone, so objectClass and cn must be missing. J = 4 gives
  // 4 % 4 == 0, an inetOrgPerson.
  ToolRun ops = Tool(Search(server, "-b cn=e4,ou=c3,o=Scale -s base +"));
  ASSERT_EQ(ops.exit, 0);
  EXPECT_EQ(ops.lines, (std::vector<std::string>{
                           "dn: cn=e4,ou=c3,o=Scale", "structuralObjectClass: inetOrgPerson",
                           "hasSubordinates: FALSE", "numSubordinates: 0"}));
  // Leaves count from 0, so e2857 is the last in this container and e2858 the first name past the
  // end. ldapsearch exits with the LDAP result code, which lets the tests compare exit codes with
  // the library's constants.
  EXPECT_EQ(Tool(Search(server, "-b cn=e2858,ou=c3,o=Scale -s base 1.1")).exit,
            LDAP_NO_SUCH_OBJECT);
  ToolRun root = Tool(Search(server, "-b '' -s base namingContexts supportedControl"));
  EXPECT_EQ(root.lines, (std::vector<std::string>{"dn:", "namingContexts: o=Scale",
                                                  "supportedControl: 1.2.840.113556.1.4.319"}));
}

TEST(ScaleLdapServer, EvaluatesClassFiltersAndRefusesOthers) {
  ScaleLdapServer server({Uneven()});
  ScaleTreeShape shape = Uneven();
  // Each container has 714 devices (J = 3, 7, up to 2855), whether it holds 2857 or 2858 leaves,
  // so 7 × 714 = 4998 are expected.
  int64_t devices = 0;
  for (int64_t k = 0; k < shape.containers; ++k) devices += shape.DevicesIn(k);
  ToolRun found = Tool(Search(server, "-b o=Scale -s sub -E pr=500/noprompt '(objectClass=device)' 1.1"));
  ASSERT_EQ(found.exit, 0);
  EXPECT_EQ(static_cast<int64_t>(Dns(found).size()), devices);
  EXPECT_EQ(Tool(Search(server, "-b o=Scale -s sub '(cn=e1)' 1.1")).exit, LDAP_UNWILLING_TO_PERFORM);
  EXPECT_EQ(Tool(Search(server, "-b o=Scale -s sub -z 10 1.1")).exit, LDAP_SIZELIMIT_EXCEEDED);
}

// No port is passed to the program, so the test learns it from the first line the child prints.
// That line also serves as the signal that a search may be sent.
TEST(ScaleLdapServer, StandaloneServerServesUntilStopped) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    execl(QM_SCALE_SERVER, QM_SCALE_SERVER, "--entries", "5001", "--containers", "10",
          "--lifetime", "300", static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit keeps the forked copy from running the test program's
    // exit handlers or flushing its buffered output a second time.
    _exit(127);
  }
  // The parent must drop its own write end: otherwise a child that dies without printing would
  // leave fgets waiting for ever instead of seeing the end of the pipe.
  close(out[1]);
  FILE* from = fdopen(out[0], "r");
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof line, from), nullptr);
  fclose(from);
  std::string url(line);
  // fgets keeps the newline, which would cut the shell command below in two after the URL. If the
  // line holds nothing else, npos + 1 wraps to 0 and the whole string is erased.
  url.erase(url.find_last_not_of('\n') + 1);
  ASSERT_EQ(url.rfind("ldap://127.0.0.1:", 0), 0u) << url;
  ToolRun run = Tool("ldapsearch -x -LLL -H " + url + " -b o=Scale -s sub 1.1");
  EXPECT_EQ(run.exit, 0);
  EXPECT_EQ(Dns(run).size(), 5001u);
  kill(child, SIGTERM);
  EXPECT_EQ(AwaitExit(child, std::chrono::seconds(30)), 0);
}

TEST(ScaleLdapServer, ClientTallyAddsUpToTheShape) {
  ScaleTreeShape shape = Uneven();
  ScaleLdapServer server({shape});
  TempDir dir;
  std::string config = dir.Write("client.ini", "[tree SCALE]\nsource = " + server.Url() +
                                                   "\n[connection]\ntree = SCALE\nprimary = yes\n");
  RecordingPlatform platform;
  // The platform is a local whose address is handed over, so it is set before the client is built
  // and taken back with nullptr before the test ends.
  SetPlatform(&platform);
  WorkstationClient client({ConfigLocation::Kind::kFile, config}, PlatformHooks(platform, nullptr));
  DirContext ctx = 0;
  ASSERT_EQ(client.ClientInit(nullptr, nullptr), kOk);
  ASSERT_EQ(client.DirCreateContext(ctx), kOk);
  ASSERT_EQ(client.DirSetContext(ctx, kCtxTreeName, "SCALE"), kOk);
  SubtreeTally tally;
  ASSERT_EQ(client.TallySubtree(ctx, ".o=Scale", TallyRequest{}, nullptr, tally), kOk);
  // The base of the tally is not counted among its objects, hence one less than the shape's
  // entries: 20010.
  EXPECT_EQ(static_cast<int64_t>(tally.Objects()), shape.entries - 1);
  // One node for the suffix and one for each container, 8 here. Leaves get none and appear only in
  // the class counts.
  ASSERT_EQ(static_cast<int64_t>(tally.nodes.size()), 1 + shape.containers);
  std::map<std::string, uint64_t> byClass;
  for (const TallyNode& node : tally.nodes) {
    EXPECT_EQ(node.status, kOk) << node.name;
    // A node counts by index into tally.classes, so the index is turned into a name before the
    // nodes are added up. The sums expected below are 7 units, 4998 devices and 15005 persons,
    // together 20010.
    for (auto [cls, n] : node.byClass) byClass[tally.classes[cls]] += n;
  }
  int64_t devices = 0;
  for (int64_t k = 0; k < shape.containers; ++k) devices += shape.DevicesIn(k);
  EXPECT_EQ(byClass["organizationalUnit"], static_cast<uint64_t>(shape.containers));
  EXPECT_EQ(byClass["device"], static_cast<uint64_t>(devices));
  EXPECT_EQ(byClass["inetOrgPerson"],
            static_cast<uint64_t>(shape.entries - 1 - shape.containers - devices));
  client.DirFreeContext(ctx);
  SetPlatform(nullptr);
}

// The guess the report shows while it counts, from numSubordinates: exact on a tree of two
// levels, and scaled from a sample where the top has more children than are read for it.
TEST(ScaleLdapServer, ClientEstimateComesFromTheCountsItKeeps) {
  struct Case {
    const char* name;
    int64_t entries, containers;
    double within;  // of the exact figure, as a share
  };
  // In the second case 56999 leaves fall on 3000 containers, so all but one hold 19 and one holds
  // 18. Scaling up from containers of 19 would give 3000 + 3000 × 19 = 60000, one above the exact
  // 59999 and well inside the 1% allowed.
  for (const Case& c : {Case{"few children", 20011, 7, 0.0}, Case{"a sample", 60000, 3000, 0.01}}) {
    ScaleTreeShape shape;
    shape.entries = c.entries;
    shape.containers = c.containers;
    ScaleLdapServer server({shape});
    TempDir dir;
    std::string config = dir.Write(
        "client.ini", "[tree SCALE]\nsource = " + server.Url() +
                          "\n[connection]\ntree = SCALE\nprimary = yes\n");
    RecordingPlatform platform;
    SetPlatform(&platform);
    WorkstationClient client({ConfigLocation::Kind::kFile, config}, PlatformHooks(platform, nullptr));
    DirContext ctx = 0;
    ASSERT_EQ(client.ClientInit(nullptr, nullptr), kOk);
    ASSERT_EQ(client.DirCreateContext(ctx), kOk);
    ASSERT_EQ(client.DirSetContext(ctx, kCtxTreeName, "SCALE"), kOk);
    uint64_t estimate = 0;
    ASSERT_EQ(client.EstimateSubtree(ctx, ".o=Scale", estimate), kOk) << c.name;
    double exact = static_cast<double>(c.entries - 1);
    // A share of 0.0 makes the bound 0, so the first case demands exactly 20010. The second
    // accepts 59400 to 60598.
    EXPECT_LE(std::abs(static_cast<double>(estimate) - exact), exact * c.within)
        << c.name << ": " << estimate;
    // A leaf holds nothing, and says so.
    ASSERT_EQ(client.EstimateSubtree(ctx, ".cn=e0.ou=c1.o=Scale", estimate), kOk);
    // The variable still held the whole tree's figure before this call, so 0 shows that the call
    // wrote it.
    EXPECT_EQ(estimate, 0u);
    client.DirFreeContext(ctx);
    SetPlatform(nullptr);
  }
}

}  // namespace
}  // namespace qm::test
