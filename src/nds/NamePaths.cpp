#include "NamePaths.h"

namespace qm {

std::string ParentName(const std::string& name) {
  if (name.size() <= 1 || name.find('.') == std::string::npos) return "[root]";
  std::string result = name;
  if (result.front() == '.') result.erase(0, 1);
  // ".Acme" is a top container counted from the root: above it is the root, not Acme again.
  size_t dot = result.find('.');
  if (dot == std::string::npos) return "[root]";
  result.erase(0, dot + 1);
  return result;
}

std::string JoinName(const std::string& parent, const std::string& child) {
  if (parent == "[root]") return child;
  if (!parent.empty() && parent.front() == '.') return child + parent;
  return child + "." + parent;
}

std::string SelectedContainerName(const TListSelection& list, const std::string& current) {
  if (list.ItemIndex() < 0 || list.ItemIndex() >= list.Items().Count()) return current;
  std::string entry = list.Items().Strings(list.ItemIndex());
  if (entry == kParentEntry) return ParentName(current);
  return JoinName(current, entry);
}

}  // namespace qm
