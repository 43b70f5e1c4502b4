// The context a command reads in: the shared one while the window still shows the tree the
// command was given in, else one of its own on that tree. For the window's commands alone.
#pragma once

#include <cstring>
#include <string>

#include "DirClient.h"
#include "U_NDS.h"
#include "main.h"

namespace qm {

// The tree a context is on, as the client reports it; empty when it cannot be read.
inline std::string TreeOf(DirContext context) {
  char buffer[kNameBufferSize] = {};
  if (Client().DirGetContext(context, kCtxTreeName, buffer) != 0) return {};
  return std::string(buffer, strnlen(buffer, sizeof buffer));
}

// The context a count reads in: the shared one while the window still shows the tree the count
// was given in, else one of its own on that tree (a tree switch ran meanwhile), freed with this.
class CountContext {
 public:
  CountContext(const std::string& tree, const std::string& shownTree) {
    if (tree.empty() || tree == shownTree) return;
    DirContext own = Client().DirDuplicateContext(SharedContext);
    if (own == 0) {
      status_ = kErrBadContext;
      return;
    }
    context_ = own;
    status_ = Client().DirSetContext(own, kCtxTreeName, tree.c_str());
  }
  ~CountContext() {
    if (context_ != SharedContext) Client().DirFreeContext(context_);
  }
  CountContext(const CountContext&) = delete;
  CountContext& operator=(const CountContext&) = delete;
  DirContext Get() const { return context_; }
  // Non-zero when no context on that tree could be had.
  int32_t Status() const { return status_; }

 private:
  DirContext context_ = SharedContext;
  int32_t status_ = 0;
};

}  // namespace qm
