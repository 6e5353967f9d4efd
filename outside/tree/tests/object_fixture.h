// Tree objects for the tests of messages between trees: '@gtr' objects filled by paths.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "spine/tests/kernel_fixture.h"
#include "tree/treeclass.h"
#include "tree_fixture.h"

// A '@gtr' object holding a tree by paths (as SmallTree: a name ending in '\' is a
// folder); identities follow the tree's counter unless given.
struct TreeObject {
  ModuleData* obj = nullptr;
  std::vector<std::pair<std::u16string, int32_t>> refs;
  explicit TreeObject(const std::vector<std::u16string>& paths, ClassData* cls = nullptr) {
    EnsureKernel();
    obj = NewOf(cls ? cls : SpineLookup("@gtr"_fc));
    obj->send("Setu"_fc);
    EXPECT_EQ(obj->send("Tnew"_fc, "Rslt"_fc, nullptr), 0);
    refs.emplace_back(u"", t().Add(0, u"R", true, 2));
    for (const std::u16string& p : paths) Add(p);
  }
  ~TreeObject() { obj->send("Dspo"_fc); }
  TreeObject(const TreeObject&) = delete;
  TreeObject& operator=(const TreeObject&) = delete;
  TreeNodes& t() const { return *TreeNodeSpace(obj); }
  int32_t Add(const std::u16string& p, uint64_t identity = 0) {
    const bool folder = p.back() == u'\\';
    const std::u16string body = folder ? p.substr(0, p.size() - 1) : p;
    const size_t cut = body.rfind(u'\\');
    const std::u16string parent = cut == std::u16string::npos ? u"" : body.substr(0, cut + 1);
    const std::u16string name = cut == std::u16string::npos ? body : body.substr(cut + 1);
    const int32_t r = t().Add((*this)[parent], name, folder, identity ? identity : t().NextIdentity());
    EXPECT_NE(r, 0) << std::string(p.begin(), p.end());
    refs.emplace_back(p, r);
    return r;
  }
  int32_t operator[](const std::u16string& p) const {
    for (const auto& [k, r] : refs)
      if (k == p) return r;
    ADD_FAILURE() << "no node " << std::string(p.begin(), p.end());
    return 0;
  }
  uint32_t Flags(const std::u16string& p) const { return t().Flags((*this)[p]); }
  // Every node with its path (made from the tree, so nodes added by messages count)
  // and flags, in walk order.
  std::vector<std::pair<std::u16string, uint32_t>> Remaining() const {
    std::vector<std::pair<std::u16string, uint32_t>> out;
    t().Walk(0, [&](int32_t r) {
      std::u16string path;
      TreeMakePath(t(), r, 2, &path);
      out.emplace_back(path, t().Flags(r));
    });
    return out;
  }
};

// A tree of files by path ('\\' between folders) and size, each marked taken (flag 2),
// with the folders their paths name.
inline std::unique_ptr<TreeObject> SizedFilesTree(const std::vector<std::pair<std::u16string, uint64_t>>& files) {
  std::vector<std::u16string> folders;
  for (const auto& f : files)
    if (size_t cut = f.first.rfind(u'\\'); cut != std::u16string::npos) folders.push_back(f.first.substr(0, cut + 1));
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  auto tree = std::make_unique<TreeObject>(folders);
  for (const auto& [path, size] : files) {
    const int32_t r = tree->Add(path);
    tree->t().SetFileSize(r, size);
    tree->t().SetFlags(r, 2, 0);
  }
  return tree;
}
