#include "TestSupport.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "DirNames.h"

namespace qm::test {

TempDir::TempDir() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/quillmere-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& text) const {
  std::string path = path_ + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

std::string ReadFileText(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.substr(0, limit);
}

std::string ConfigText(const std::vector<TreeSpec>& trees,
                       const std::vector<ConnectionSpec>& connections) {
  std::string text;
  for (const TreeSpec& t : trees) {
    text += "[tree " + t.name + "]\nsource = " + t.ldifFile + "\n";
    if (!t.defaultContext.empty()) text += "default_context = " + t.defaultContext + "\n";
    if (!t.user.empty()) text += "user = " + t.user + "\n";
    text += t.extra + "\n";
  }
  for (const ConnectionSpec& c : connections) {
    text += "[connection]\ntree = " + c.tree + "\n";
    if (c.primary) text += "primary = yes\n";
    text += "\n";
  }
  return text;
}

std::string Fold(const std::string& text) {
  return FoldCase(text);
}

std::string Dotted(const std::string& dn) {
  std::string out = dn;
  for (char& c : out) {
    if (c == ',') c = '.';
  }
  return out;
}

std::map<std::string, uint32_t> GeneratedTree::ChildCounts() const {
  std::map<std::string, uint32_t> counts;
  for (const std::string& dn : dns) {
    counts.emplace(Fold(dn), 0);
    size_t comma = dn.find(',');
    if (comma != std::string::npos) ++counts[Fold(dn.substr(comma + 1))];
  }
  return counts;
}

namespace {

void Add(GeneratedTree& tree, const std::string& dn, bool container, int serial) {
  std::string rdnValue = dn.substr(dn.find('=') + 1, dn.find(',') - dn.find('=') - 1);
  std::string cls;
  if (container) {
    cls = "organizationalUnit";
    tree.ldif += "dn: " + dn +
                 "\nobjectClass: top\nobjectClass: organizationalUnit\nou: " + rdnValue + "\n\n";
  } else if (serial % 2 == 0) {
    cls = "device";
    tree.ldif += "dn: " + dn + "\nobjectClass: top\nobjectClass: device\ncn: " + rdnValue + "\n\n";
  } else {
    cls = "person";
    tree.ldif += "dn: " + dn + "\nobjectClass: top\nobjectClass: person\ncn: " + rdnValue +
                 "\nsn: " + rdnValue + "\n\n";
  }
  tree.dns.push_back(dn);
  tree.classes.push_back(cls);
  tree.containers.push_back(container);
}

}  // namespace

GeneratedTree GenerateTree(TreeShape shape, int size, uint32_t seed) {
  GeneratedTree tree;
  tree.ldif = "dn: o=Gen\nobjectClass: top\nobjectClass: organization\no: Gen\n\n";
  tree.dns.push_back("o=Gen");
  tree.classes.push_back("organization");
  tree.containers.push_back(true);
  std::mt19937 rng(seed);
  int serial = 0;
  switch (shape) {
    case TreeShape::kWide: {
      Add(tree, "ou=Wide,o=Gen", true, serial++);
      for (int i = 0; i < size; ++i) {
        bool container = i % 97 == 0;
        Add(tree, (container ? "ou=unit" : "cn=leaf") + std::to_string(i) + ",ou=Wide,o=Gen",
            container, serial++);
      }
      break;
    }
    case TreeShape::kDeep: {
      std::string parent = "o=Gen";
      for (int level = 0; level < size; ++level) {
        std::string dn = "ou=L" + std::to_string(level) + "," + parent;
        Add(tree, dn, true, serial++);
        for (int j = 0; j < 2; ++j) {
          Add(tree, "cn=leaf" + std::to_string(serial) + "," + dn, false, serial);
          ++serial;
        }
        parent = dn;
      }
      break;
    }
    case TreeShape::kBalanced: {
      std::vector<std::string> frontier{"o=Gen"};
      for (int depth = 0; depth < 4 && static_cast<int>(tree.dns.size()) < size; ++depth) {
        std::vector<std::string> next;
        for (const std::string& parent : frontier) {
          int units = std::uniform_int_distribution<int>(0, 4)(rng);
          int leaves = std::uniform_int_distribution<int>(0, 12)(rng);
          for (int u = 0; u < units; ++u) {
            std::string dn = "ou=unit" + std::to_string(serial) + "," + parent;
            Add(tree, dn, true, serial++);
            next.push_back(dn);
          }
          for (int l = 0; l < leaves; ++l) {
            Add(tree, "cn=leaf" + std::to_string(serial) + "," + parent, false, serial);
            ++serial;
          }
        }
        frontier = std::move(next);
      }
      break;
    }
  }
  return tree;
}

std::unique_ptr<WorkstationClient> StartMemoryClient(const TempDir& dir, const std::string& ldif,
                                                     const std::string& defaultContext,
                                                     const std::string& user) {
  dir.Write("gen.ldif", ldif);
  std::string config =
      dir.Write("client.ini",
                ConfigText({{"GEN", "gen.ldif", defaultContext, user, ""}}, {{"GEN_____", true}}));
  auto client =
      std::make_unique<WorkstationClient>(ConfigLocation{ConfigLocation::Kind::kFile, config});
  if (client->ClientInit(nullptr, nullptr) != kOk) throw std::runtime_error("client did not start");
  return client;
}

int FakeStrings::IndexOf(std::string_view text) const {
  for (size_t i = 0; i < items.size(); ++i) {
    if (EqualsNoCase(items[i].first, text)) return static_cast<int>(i);
  }
  return -1;
}

int FakeStrings::AddObject(std::string_view text, uintptr_t object) {
  items.emplace_back(std::string(text), object);
  return static_cast<int>(items.size()) - 1;
}

std::vector<std::string> FakeStrings::Texts() const {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.first);
  return out;
}

}  // namespace qm::test
