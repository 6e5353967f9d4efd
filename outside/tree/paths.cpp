// Path texts of nodes, and nodes of path texts.
#include "spine/words.h"
#include "tree/tree.h"

using namespace treefmt;

namespace {
// Turns a node into path text and path text back into a node. TreeMakePath climbs from the node
// through its parents, putting each name in front of the text, and with flag 2 goes on through the
// stored root path. TreeFindPath walks down from a folder one component at a time, and calls
// TreeMakePath to recognise that folder's own full path. Both split at the tree's own separator.
char16_t Separator(const TreeNodes& t) { return char16_t(t.TopWord(kTopSeparator) & 0xFFFF); }
}  // namespace

// Returns the number of components written, or 0 with out empty for a bad ref; ref 0 means the
// root. Folders normally end in a separator, files never do.
int TreeMakePath(const TreeNodes& t, int32_t ref, uint32_t flags, std::u16string* out,
                 const std::u16string* drive) {
  out->clear();
  const int32_t root = t.Root();
  const char16_t sep = Separator(t);
  const std::u16string rootPath = t.GetString(kTreeRootPath);
  const std::u16string raw = t.GetString(kTreeRawRootPath);
  int32_t c = ref == 0 ? root : ref;
  if (c != 0 && !t.Valid(c)) return 0;
  size_t rootLeft = rootPath.size();  // the root path not yet walked, from its start
  int count = 0;
  while (c != 0) {
    std::u16string comp;
    int32_t next;
    if (c == -1) {  // -1 names no node: element 1 is the top
      // The root path's components, from its end towards its start.
      flags &= ~2u;
      // For C:\a\b the rounds cut b, a and C:, with rootLeft going 6, 5, 3, 0; the separator left
      // at the end is dropped by the next round.
      size_t end = rootLeft;
      if (rootPath[end - 1] == sep) --end;
      size_t start = end;
      while (start > 0 && rootPath[start - 1] != sep) --start;
      // The leading pair stays with the server: \\srv\share gives share, then \\srv.
      if (start <= 2 && rootPath.size() >= 2 && rootPath[0] == sep && rootPath[1] == sep) start = 0;
      comp = rootPath.substr(start, end - start);
      next = start == 0 ? 0 : -1;
      rootLeft = start;
    } else {
      const uint8_t* p = t.Node(c);
      // A node of identity 1 on the way up turns flag 2 off, so the root keeps its name and no
      // root path goes in front.
      if ((flags & 2) && p && GetLE64(p + kIdentity) == 1) flags &= ~2u;
      comp = p ? TNSGetName(p) : std::u16string();
      next = p ? int32_t(GetLE32(p + kParent)) : 0;
    }
    const bool isRoot = c == root;
    if ((flags & 4) && comp.size() >= 2 && comp[1] == u':') {
      comp = drive ? *drive : t.GetString(kTreeVolumeName);
    } else if ((flags & 1) && comp.size() > kDisplayNameMax) {
      TString shown, name(comp);
      const intptr_t words[10] = {ToWord(&name)};
      shown.SPrintf(TString(kDisplayNameText.group, kDisplayNameText.key), words);
      comp = shown.Str();
    } else if (isRoot && !(flags & 2) && !raw.empty()) {
      const size_t last = raw.rfind(sep);
      comp = last == std::u16string::npos || last == 0 ? raw : raw.substr(last);
    }
    if (isRoot && (flags & 2)) {
      // The root folder's own name is left out.
    } else {
      ++count;
      const bool bare = c > 0 || (comp.size() == 1 && comp[0] == sep && next == 0);
      std::u16string after(bare ? 0 : 1, sep);
      if (!bare && (flags & 1)) after += u' ';
      out->insert(0, comp + after);
    }
    c = next;
    // Entering the root path clears flag 2, so this happens once. An empty root path must stay
    // out, as its last character is read first.
    if ((flags & 2) && c == 0 && !rootPath.empty()) c = -1;
  }
  return count;
}

int32_t TreeFindPath(const TreeNodes& t, int32_t start, const std::u16string& path, uint64_t position) {
  const char16_t sep = Separator(t);
  size_t i = 0;
  const size_t n = path.size();
  if (start == 0) {
    const std::u16string raw = t.GetString(kTreeRawRootPath);
    if (!raw.empty()) {
      if (path.compare(0, raw.size(), raw) != 0) return 0;
      i = raw.size();
      if (i < n && path[i] == sep) ++i;
    }
    start = t.Root();
  }
  if (start >= 0 || !t.Valid(start)) return 0;
  std::u16string own;
  TreeMakePath(t, start, 2, &own);
  if (!own.empty() && own.back() == sep) own.pop_back();
  std::u16string whole = path.substr(i);
  if (!whole.empty() && whole.back() == sep) whole.pop_back();
  if (i == 0 && whole == own) return start;

  int32_t f = start;
  bool firstMode = true;
  while (i < n) {
    // The next component, up to a separator (consumed) or the end.
    size_t end = i;
    if (firstMode && n - i >= 2 && path[i] == sep && path[i + 1] == sep) {
      end = i + 2;  // \\server\share is one component
      for (int part = 0; part < 2 && end < n; ++part) {
        while (end < n && path[end] != sep) ++end;
        if (part == 0 && end < n) ++end;
      }
    } else {
      while (end < n && path[end] != sep) ++end;
    }
    const std::u16string comp = path.substr(i, end - i);
    const bool atSep = end < n;
    const size_t after = atSep ? end + 1 : end;
    // From the root, Docs\a looks up Docs as a child; from a lower folder, Docs must be that
    // folder's own name and is stepped over. A lone component goes straight to the lookup.
    if (firstMode && atSep) {
      firstMode = false;
      if (f == t.Root()) continue;  // the component is read again as a child
      const std::u16string name = t.Name(f);
      if (TreeEqualName(comp.data(), comp.size(), name.data(), name.size(), 0) != 0) return 0;
      i = after;
      continue;
    }
    firstMode = false;
    i = after;
    // Folders are tried first, so a subfolder hides a file of the same name.
    if (t.ChildCount(f) > t.FileCount(f)) {
      const int32_t sub = t.Find(f, comp, true);
      if (sub != 0) {
        f = sub;
        continue;
      }
    }
    if (atSep) return 0;  // a file has nothing below it
    const int32_t file = t.Find(f, comp, false);
    if (file == 0 || position == 0 || t.Wide(file, kPosition) == position) return file;
    // The versions of that name, in order, for the one at the position.
    for (uint32_t k = 0; k < t.FileCount(f); ++k) {
      const int32_t c = t.FileAt(f, k);
      if (t.Wide(c, kPosition) == position && t.Name(c) == comp) return c;
    }
    return 0;
  }
  // The path ended at a folder, with or without a trailing separator.
  return f;
}
