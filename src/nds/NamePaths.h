// Name-path routines of the window's navigation: text in, text out, no directory calls. Every "."
// separates, and "[root]" and "[ .. ]" are compared exactly, letter case included.
#pragma once

#include <string>

#include "Platform.h"

namespace qm {

inline constexpr const char* kParentEntry = "[ .. ]";

// The container above `name`: one component fewer, without a leading "."; "[root]" for a name of
// one component, with or without its leading ".".
std::string ParentName(const std::string& name);
// `child`, named relative to `parent`, as one name.
std::string JoinName(const std::string& parent, const std::string& child);
// Where the list's selection leads from `current`: the parent for "[ .. ]", the joined name for
// any other entry, `current` itself when nothing is selected or the list is empty.
std::string SelectedContainerName(const TListSelection& list, const std::string& current);

}  // namespace qm
