// Fuzz target: the name-path routines of the navigation and the walk. The input is a current
// container name, a line break, and an entry name. "[ .. ]" always leads up and reaches the root;
// for well-formed names the parent is the name less its first component, and an entry joined to
// a container (JoinName, ChildName) names that entry below it, whose parent is the container.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "DirNames.h"
#include "FuzzCheck.h"
#include "NamePaths.h"
#include "U_NDS.h"

namespace {

using qm::fuzz::Check;

class StringList : public qm::TStrings {
 public:
  int Count() const override { return static_cast<int>(items.size()); }
  std::string Strings(int index) const override { return items.at(index); }
  uintptr_t Objects(int) const override { return 0; }
  int IndexOf(std::string_view text) const override {
    for (size_t i = 0; i < items.size(); ++i) {
      if (qm::EqualsNoCase(items[i], text)) return static_cast<int>(i);
    }
    return -1;
  }
  int AddObject(std::string_view text, uintptr_t) override {
    items.emplace_back(text);
    return Count() - 1;
  }
  std::vector<std::string> items;
};

class Selection : public qm::TListSelection {
 public:
  int ItemIndex() const override { return index; }
  const qm::TStrings& Items() const override { return list; }
  StringList list;
  int index = -1;
};

std::string_view WithoutDot(std::string_view name) {
  return !name.empty() && name.front() == '.' ? name.substr(1) : name;
}

// The path of a name that names an entry below the root in one spelling only.
bool WellFormed(std::string_view name, qm::RdnPath& path) {
  if (qm::ParseDottedName(WithoutDot(name), path) != qm::kOk || path.empty()) return false;
  for (const std::string& rdn : path) {
    if (rdn.find('[') != std::string::npos) return false;  // "[root]" spelled in a component
  }
  return name.find("[") == std::string_view::npos;
}

void CheckParent(const std::string& name) {
  // Up from anything: the root within one step per "." and one more.
  size_t bound = 2;
  for (char c : name) bound += c == '.' ? 1 : 0;
  std::string at = name;
  for (size_t step = 0; at != "[root]"; ++step) {
    Check(step < bound, "[ .. ] reaches the root", name);
    std::string up = qm::ParentName(at);
    Check(up.size() < at.size() || up == "[root]", "[ .. ] leads up", at + " -> " + up);
    at = up;
  }
  qm::RdnPath path;
  if (!WellFormed(name, path)) return;
  std::string parent = qm::ParentName(name);
  qm::RdnPath above;
  if (path.size() == 1) {
    Check(parent == "[root]", "above a top container is the root", name);
  } else {
    Check(qm::ParseDottedName(parent, above) == qm::kOk &&
              above == qm::RdnPath(path.begin() + 1, path.end()),
          "the parent is the name less its first component", name + " -> " + parent);
  }
}

void CheckJoin(const std::string& parent, const std::string& child) {
  qm::RdnPath parentPath, childPath;
  // An entry name as a listing gives it: one component, no NUL, not the root.
  if (child.empty() || child.find_first_of(std::string(".[\0", 3)) != std::string::npos) return;
  bool root = parent == "[root]";
  if (!root && !WellFormed(parent, parentPath)) return;
  qm::RdnPath want = {child};
  want.insert(want.end(), parentPath.begin(), parentPath.end());
  std::string joined = qm::JoinName(parent, child);
  std::string walked = qm::ChildName(parent, child);
  qm::RdnPath a, b;
  Check(qm::ResolveName(joined, "[root]", a) == qm::kOk && a == want,
        "JoinName names the entry below the container", joined);
  Check(qm::ResolveName("." + std::string(WithoutDot(walked)), "[root]", b) == qm::kOk && b == want,
        "ChildName names the entry below the container", walked);
  std::string up = qm::ParentName(joined);
  qm::RdnPath upPath;
  Check(root ? up == "[root]" : qm::ParseDottedName(up, upPath) == qm::kOk && upPath == parentPath,
        "the parent of the entry is the container", joined + " -> " + up);

  Selection selection;
  selection.list.Add(qm::kParentEntry);
  selection.list.Add(child);
  for (int index : {-1, 0, 1}) {
    selection.index = index;
    std::string chosen = qm::SelectedContainerName(selection, parent);
    std::string expected = index < 0 ? parent : index == 0 ? qm::ParentName(parent) : joined;
    Check(chosen == expected, "the selection leads where its entry says", chosen);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t nl = text.find('\n');
  std::string current = text.substr(0, nl);
  std::string entry = nl == std::string::npos ? std::string() : text.substr(nl + 1);
  CheckParent(current);
  CheckParent(entry);
  CheckJoin(current, entry);
  return 0;
}
