// TPCReg: registry keys, their values and the pattern walk over them.
#include "hostio/pcreg.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "hostio/fileloc.h"
#include "hostio/internal.h"

namespace hostio {

namespace {

// Wraps the registry calls in TPCReg members that map and log errors, and finds keys and values by
// pattern. Traverse packs callback, substitute and starting key into a Walk for SubTraverse, which
// takes one component off the pattern, opens the key it names and recurses with the rest through
// AtSubkey. A brace group runs an inner walk whose callback, NestedLookup, feeds the data found
// back in as pattern text. A non-zero callback result passes up through the levels and ends the
// walk. Patterns travel as views, so their text must stay unchanged until the walk returns.
struct RootEntry {
  HKEY key;
  const char16_t* name;
};

// RegRootKey and RegRootName index this one table, so key and name stay in step. Its order is also
// the order in which a root-level "*" visits the roots. A new row needs kRegRootCount raised with
// it.
const RootEntry kRoots[kRegRootCount] = {
    {HKEY_CLASSES_ROOT, u"HKEY_CLASSES_ROOT"},
    {HKEY_CURRENT_USER, u"HKEY_CURRENT_USER"},
    {HKEY_LOCAL_MACHINE, u"HKEY_LOCAL_MACHINE"},
    {HKEY_USERS, u"HKEY_USERS"},
    {HKEY_PERFORMANCE_DATA, u"HKEY_PERFORMANCE_DATA"},
    {HKEY_CURRENT_CONFIG, u"HKEY_CURRENT_CONFIG"},
    {HKEY_DYN_DATA, u"HKEY_DYN_DATA"},
};

bool IsRoot(HKEY key) {
  for (const RootEntry& r : kRoots)
    if (r.key == key) return true;
  return false;
}

// Logs the failure of a call on name ("nil" for none) and answers its mapped code.
int Failed(const char* format, const TPCString* name, int err) {
  Ansi text(name);
  char line[1024];
  // A message longer than 1023 characters is cut. The format must hold exactly one %s.
  std::snprintf(line, sizeof line, format, name ? text.c_str() : "nil");
  return MapAndLogErr(nullptr, line, err);
}

constexpr unsigned kWalkChars = 256;

// One walk: the caller's callback and data, the substitute for "$", and the
// key the walk started from.
struct Walk {
  TPCReg::Callback callback;
  void* user;
  const TPCString* substitute;
  // Brace lookups start here, not at the key the walk has reached.
  TPCReg* root;
  int nesting;  // "{...}" lookups around this walk
};

// Values that name themselves would nest without end.
constexpr int kMaxNesting = 32;

int SubTraverse(const Walk& w, TPCReg* key, std::u16string_view pattern);

// The rest of a walk after a "{...}" lookup: each value it found, followed by
// the pattern after the closing brace, is walked from the key it stood at.
struct Nested {
  const Walk* outer;
  TPCReg* key;
  // A view into the outer pattern; it holds because the lookup ends before the frame that started
  // it.
  std::u16string_view rest;
  int nesting;  // of the lookup
};

int NestedLookup(void* user, TPCReg*, TPCString*, TPCString* value) {
  // A key without a default value gives nothing to continue with; 0 lets the lookup go on to its
  // next match.
  if (!value) return 0;
  const Nested& n = *static_cast<const Nested*>(user);
  std::u16string pattern(value->Data(), size_t(value->Length()));
  // With "{B\V}\W" and V holding "X", the new pattern is "X\W". The data is parsed as pattern
  // text, so special characters in it take effect.
  pattern += n.rest;
  Walk w = *n.outer;
  // Carries the depth on from the lookup. With the outer count kept, a value that names itself
  // would never reach kMaxNesting.
  w.nesting = n.nesting;
  return SubTraverse(w, n.key, pattern);
}

// The default value of key as text, or false when it has none.
bool DefaultValue(TPCReg* key, TPCString* text) {
  return key->Query(nullptr, text, kWalkChars) == 0;
}

// Calls back for the opened subkey, or walks the rest below it.
int AtSubkey(const Walk& w, TPCReg* sub, TPCString* name, std::u16string_view rest) {
  // Text left over means the walk goes deeper: "A\B\" opens both keys and reports B, while "A\B"
  // opens A and then reads its value B.
  if (!rest.empty()) return SubTraverse(w, sub, rest);
  TPCString value;
  bool has = DefaultValue(sub, &value);
  return w.callback(w.user, sub, name, has ? &value : nullptr);
}

int SubTraverse(const Walk& w, TPCReg* key, std::u16string_view pattern) {
  // Tested on each recursion, so data from a brace lookup that begins with "\" also starts again
  // at the roots.
  bool rootFirst = !key->Key() || (!pattern.empty() && pattern[0] == u'\\');
  size_t i = !pattern.empty() && pattern[0] == u'\\' ? 1 : 0;
  std::u16string component;
  // literal records an escape outside braces: "&*" leaves the component "*" but names an entry
  // really called "*", not any entry.
  bool literal = false, subkeys = false;
  int depth = 0;
  for (; i < pattern.size(); ++i) {
    char16_t c = pattern[i];
    // An "&" that ends the pattern escapes nothing and is kept as an ordinary character.
    if (c == u'&' && i + 1 < pattern.size()) {
      // Within braces the escape is kept for the inner walk.
      if (depth > 0) component += c;
      else literal = true;
      component += pattern[++i];
    } else if (c == u'{') {
      // Only the outermost braces are dropped: "{a{b}c}" leaves "a{b}c" for the inner walk to
      // parse.
      if (depth++ > 0) component += c;
    } else if (c == u'}' && depth > 0) {
      if (--depth > 0) {
        component += c;
        continue;
      }
      if (w.nesting >= kMaxNesting) {
        DebugLogf(3, "TPCReg::Traverse: lookups nested too deep");
        // Answers 0 like a lookup that found nothing, so the walks around it carry on.
        return 0;
      }
      Nested n{&w, key, pattern.substr(i + 1), w.nesting + 1};
      Walk inner{NestedLookup, &n, w.substitute, w.root, w.nesting + 1};
      return SubTraverse(inner, w.root, component);
    } else if (c == u'\\' && depth == 0) {
      // The separator makes this component a key; without one it names a value.
      subkeys = true;
      ++i;
      break;
    } else {
      component += c;
    }
  }
  std::u16string_view rest = pattern.substr(std::min(i, pattern.size()));
  // Settled before the substitute goes in, so a substitute of "*" is taken as a plain name.
  bool any = !literal && component == u"*";
  if (!literal && component == u"$")
    component.assign(w.substitute->Data(), size_t(w.substitute->Length()));
  TPCString name(component.c_str(), short(component.size()));

  if (rootFirst) {
    for (const RootEntry& r : kRoots) {
      // Root names must match exactly, case included.
      if (!any && component != r.name) continue;
      // The destructor's Close leaves predefined keys open, so this temporary wrapper does no harm
      // to them.
      TPCReg root(r.key);
      if (int result = SubTraverse(w, &root, rest)) return result;
      if (!any) break;
    }
    return 0;
  }
  if (subkeys) {
    if (!any) {
      TPCReg sub;
      // A key that cannot be opened counts as no match, not as an error of the walk.
      if (sub.Open(key, &name, KEY_READ)) return 0;
      return AtSubkey(w, &sub, &name, rest);
    }
    TPCString subName;
    // Runs until Enum first fails, normally past the last subkey. A callback that adds or deletes
    // subkeys here shifts the indexes under the loop.
    for (unsigned index = 0; key->Enum(index, &subName, kWalkChars) == 0; ++index) {
      // A new object each round: Open overwrites the held key without closing it, so a reused one
      // would leak handles.
      TPCReg sub;
      if (sub.Open(key, &subName, KEY_READ)) continue;
      if (int result = AtSubkey(w, &sub, &subName, rest)) return result;
    }
    return 0;
  }
  if (!any) {
    TPCString value;
    if (key->Query(&name, &value, kWalkChars)) return 0;
    return w.callback(w.user, key, &name, &value);
  }
  TPCString valueName, value;
  for (unsigned index = 0;
       key->EnumValue(index, &valueName, kWalkChars, &value, kWalkChars) == 0; ++index)
    if (int result = w.callback(w.user, key, &valueName, &value)) return result;
  return 0;
}

}  // namespace

// An index outside 0 to 6 answers null, so a caller can count up until null ends the table.
HKEY RegRootKey(int index) { return index >= 0 && index < kRegRootCount ? kRoots[index].key : nullptr; }
const char16_t* RegRootName(int index) {
  return index >= 0 && index < kRegRootCount ? kRoots[index].name : nullptr;
}

// Whether the key was made or merely opened stays in the local disposition and is not passed on.
int TPCReg::Create(const TPCReg* parent, const TPCString* name, unsigned options, unsigned access) {
  uint32_t disposition = 0;
  int err = URegCreateKeyEx(parent->m_key, name, 0, nullptr, options, access, nullptr, &m_key,
                            &disposition);
  return err ? Failed("URegCreateKeyEx: RegCreateKeyEx \"%s\" failed", name, err) : 0;
}

int TPCReg::Open(const TPCReg* parent, const TPCString* name, unsigned access) {
  int err = URegOpenKeyEx(parent->m_key, name, 0, access, &m_key);
  return err ? Failed("URegOpenKeyEx: RegOpenKeyEx \"%s\" failed", name, err) : 0;
}

int TPCReg::Close() {
  // Also makes a second Close, or the destructor after a Close, harmless.
  if (!m_key || IsRoot(m_key)) return 0;
  int err = URegCloseKey(m_key);
  // Cleared even when closing failed, so the handle is never closed twice.
  m_key = nullptr;
  return err ? MapAndLogErr(nullptr, "URegCloseKey: RegCloseKey failed", err) : 0;
}

int TPCReg::Query(const TPCString* name, void* data, unsigned size, int asText) {
  // The call gets a local copy of the size; what it leaves there is dropped, so callers do not
  // learn the data's length.
  uint32_t n = size;
  int err = URegQueryValueEx(m_key, name, nullptr, nullptr, data, &n, asText);
  return err ? Failed("TPCReg::Query: RegQueryValueEx \"%s\" failed", name, err) : 0;
}

int TPCReg::Query(const TPCString* name, TPCString* text, unsigned maxChars) {
  uint32_t n = maxChars;
  int err = URegQueryValueEx(m_key, name, nullptr, nullptr, text, &n, 1);
  return err ? Failed("TPCReg::Query(TPCString): RegQueryValueEx \"%s\" failed", name, err) : 0;
}

int TPCReg::Query(const TPCString* name, void* data, unsigned size) {
  uint32_t n = size;
  int err = URegQueryValueEx(m_key, name, nullptr, nullptr, data, &n, 0);
  return err ? Failed("TPCReg::Query(void): RegQueryValueEx \"%s\" failed", name, err) : 0;
}

// Asks for 4 raw bytes and not for the value's type, so the type goes unchecked.
int TPCReg::GetLong(const TPCString* name, unsigned* value) { return Query(name, value, 4); }

int TPCReg::Enum(unsigned index, TPCString* name, unsigned maxChars) {
  uint32_t n = maxChars;
  int err = URegEnumKeyEx(m_key, index, name, &n, nullptr, nullptr, nullptr, nullptr);
  return err ? Failed("URegEnumKeyEx: RegEnumKeyEx \"%s\" failed", name, err) : 0;
}

int TPCReg::EnumValue(unsigned index, TPCString* name, unsigned maxName, TPCString* data,
                      unsigned maxData) {
  uint32_t n = maxName, d = maxData;
  int err = URegEnumValue(m_key, index, name, &n, nullptr, nullptr, data, &d, 1);
  return err ? Failed("TPCReg::EnumValue(TPCString): URegEnumValue: \"%s\" failed", name, err) : 0;
}

int TPCReg::EnumValue(unsigned index, TPCString* name, unsigned maxName, void* data,
                      unsigned size) {
  uint32_t n = maxName, d = size;
  int err = URegEnumValue(m_key, index, name, &n, nullptr, nullptr, data, &d, 0);
  return err ? Failed("TPCReg::EnumValue(void): URegEnumValue \"%s\" failed", name, err) : 0;
}

int TPCReg::Save(const TPCFileLoc* file) {
  unsigned attributes = 0;
  if (UGetFileAttributes(&file->Path(), &attributes) == 0) {
    // Deletes through a copy, as the caller's file is const. When the deletion fails, its code is
    // answered and nothing is saved; when the save fails later, the earlier file is already gone.
    TPCFileLoc old = *file;
    if (int err = old.Delete(0)) return err;
  }
  int err = URegSaveKey(m_key, file, nullptr);
  return err ? MapAndLogErr(&file->Path(), "URegSaveKey: RegSaveKey failed", err) : 0;
}

int TPCReg::Restore(const TPCFileLoc* file) {
  int err = URegRestoreKey(m_key, file, 0);
  return err ? MapAndLogErr(&file->Path(), "URegRestoreKey: RegRestoreKey failed", err) : 0;
}

int TPCReg::Replace(const TPCString* subkey, const TPCFileLoc* newFile, const TPCFileLoc* oldFile) {
  int err = URegReplaceKey(m_key, subkey, newFile, oldFile);
  return err ? Failed("URegReplaceKey: RegReplaceKey \"%s\" failed", subkey, err) : 0;
}

int TPCReg::Traverse(const TPCString* pattern, Callback callback, void* user) {
  // Walk keeps only the address of the substitute; this local lasts until the whole walk has
  // returned.
  TPCString empty;
  return Traverse(pattern, callback, user, &empty);
}

int TPCReg::Traverse(const TPCString* pattern, Callback callback, void* user,
                     const TPCString* substitute) {
  // This key is both the starting point and the root that brace lookups return to.
  Walk w{callback, user, substitute, this, 0};
  return SubTraverse(w, this, std::u16string_view(pattern->Data(), size_t(pattern->Length())));
}

}  // namespace hostio
