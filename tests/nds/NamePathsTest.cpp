// The name-path routines of the navigation.
#include <gtest/gtest.h>

#include "NamePaths.h"
#include "TestSupport.h"

namespace qm::test {
namespace {

TEST(NamePaths, ParentName) {
  struct Case {
    const char* name;
    const char* parent;
  } cases[] = {{"Sales.Acme", "Acme"}, {"OU=Sales.O=Acme", "O=Acme"}, {".Sales.Acme", "Acme"},
               {"Acme", "[root]"},     {"[root]", "[root]"},          {"", "[root]"},
               {".Acme", "[root]"},    {"[Root]", "[root]"},          {".", "[root]"},
               {"a.b.c", "b.c"},       {".o=Acme", "[root]"}};
  for (const Case& c : cases) EXPECT_EQ(ParentName(c.name), c.parent) << c.name;
}

TEST(NamePaths, ParentAlwaysLeadsUpToTheRoot) {
  for (std::string name : {".ou=A.ou=B.o=C", "ou=A.ou=B.o=C", ".o=C", "o=C", "."}) {
    int steps = 0;
    for (std::string at = name; at != "[root]"; at = ParentName(at)) {
      ASSERT_LT(++steps, 5) << name << " stays at " << at;
    }
  }
}

TEST(NamePaths, JoinName) {
  struct Case {
    const char* parent;
    const char* child;
    const char* joined;
  } cases[] = {{"Acme", "Sales", "Sales.Acme"},   {".Acme", "Sales", "Sales.Acme"},
               {"[root]", "Acme", "Acme"},        {"", "Sales", "Sales."},
               {"[Root]", "Acme", "Acme.[Root]"}, {"Acme", ".Sales", ".Sales.Acme"}};
  for (const Case& c : cases) EXPECT_EQ(JoinName(c.parent, c.child), c.joined) << c.parent;
}

TEST(NamePaths, SelectedContainerName) {
  struct Case {
    const char* what;
    std::vector<std::string> items;
    int index;
    const char* current;
    const char* result;
  } cases[] = {
      {"entry below", {"[ .. ]", "Sales"}, 1, "Acme", "Sales.Acme"},
      {"parent entry", {"[ .. ]", "Sales"}, 0, "Sales.Acme", "Acme"},
      {"parent of a top container", {"[ .. ]"}, 0, "Acme", "[root]"},
      {"parent of [Root]", {"[ .. ]"}, 0, "[Root]", "[root]"},
      {"parent of a top container counted from the root", {"[ .. ]"}, 0, ".o=Acme", "[root]"},
      {"entry at the root", {"Acme"}, 0, "[root]", "Acme"},
      {"nothing selected", {"[ .. ]", "Sales"}, -1, "Acme", "Acme"},
      {"empty list", {}, 0, "Acme", "Acme"},
      {"empty current, parent", {"[ .. ]", "Sales"}, 0, "", "[root]"},
      {"empty current, entry", {"[ .. ]", "Sales"}, 1, "", "Sales."},
      {"entry spelled like the parent but not exactly",
       {"[ .. ]", "[ ..]"},
       1,
       "Acme",
       "[ ..].Acme"},
  };
  for (const Case& c : cases) {
    FakeListSelection list;
    for (const std::string& item : c.items) list.items.Add(item);
    list.index = c.index;
    EXPECT_EQ(SelectedContainerName(list, c.current), c.result) << c.what;
  }
}

}  // namespace
}  // namespace qm::test
