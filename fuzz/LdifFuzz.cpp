// Fuzz target: the LDIF loader of the memory backend. A load either fails with "file:line: what"
// naming a line of the input, or every entry it loaded is reachable by its own name, which reads
// back as the same path; no two entries below one parent are the same RDN in another spelling.
// The same input with CR LF line ends loads the same way and fails on the same line. A search by
// name finds an entry by its RDN's value, and never by a text with a NUL.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "DirNames.h"
#include "FuzzCheck.h"
#include "MemoryTree.h"

namespace {

using qm::fuzz::Check;

void CheckTree(const qm::MemoryTree& tree) {
  size_t seen = 0;
  std::vector<std::pair<const qm::MemoryTree::Node*, qm::RdnPath>> stack = {{tree.Root(), {}}};
  while (!stack.empty()) {
    auto [node, path] = std::move(stack.back());
    stack.pop_back();
    std::set<std::string> keys;
    for (const qm::MemoryTree::Node* child : node->children) {
      ++seen;
      const std::string& rdn = child->rdn;
      Check(!rdn.empty() && rdn.find('\0') == std::string::npos, "an RDN is non-empty, no NUL",
            rdn);
      Check(rdn.find('.') == std::string::npos, "a \".\" in an RDN is escaped", rdn);
      Check(keys.insert(qm::RdnKey(rdn)).second, "siblings are distinct entries", rdn);
      Check(tree.ClassName(child).find('\0') == std::string::npos, "no NUL in a class name");
      qm::RdnPath childPath = path;
      childPath.insert(childPath.begin(), rdn);
      Check(tree.Find(childPath) == child, "an entry is found by its own name",
            qm::JoinDotted(childPath));
      // A text to find is never empty: only RDNs with a value.
      if (size_t eq = rdn.find('='); eq != std::string::npos && eq + 1 < rdn.size() &&
                                     child->defined &&
                                     rdn.find_first_of("+\\") == std::string::npos) {
        std::string value = qm::FoldCase(rdn.substr(eq + 1));
        Check(tree.Names(child, value), "a search finds an entry by its RDN's value", rdn);
        Check(!tree.Names(child, value + std::string(1, '\0')), "no name holds a NUL", rdn);
      }
      qm::RdnPath reread;
      Check(qm::ParseDottedName(tree.FullName(child), reread) == qm::kOk && reread == childPath,
            "the full name reads back as the entry's path", tree.FullName(child));
      stack.emplace_back(child, std::move(childPath));
    }
  }
  Check(seen == tree.EntryCount(), "every entry hangs below the root");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  qm::MemoryTree tree;
  std::string error;
  qm::DirStatus status = tree.LoadLdif(text, "f.ldif", error);
  if (status == qm::kOk) {
    CheckTree(tree);
  } else {
    Check(status == qm::kErrBadLdif, "a load fails with kErrBadLdif");
    qm::fuzz::CheckErrorNamesALine(error, "f.ldif", text);
  }

  if (text.find('\r') != std::string::npos) return 0;
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  qm::MemoryTree other;
  std::string otherError;
  qm::DirStatus otherStatus = other.LoadLdif(crlf, "f.ldif", otherError);
  Check(otherStatus == status, "CR LF line ends load the same way", otherError);
  if (status == qm::kOk) {
    Check(other.EntryCount() == tree.EntryCount(), "CR LF line ends load the same entries");
  } else {
    Check(otherError.substr(0, otherError.find(": ")) == error.substr(0, error.find(": ")),
          "CR LF line ends fail on the same line", error + "\n" + otherError);
  }
  return 0;
}
