// '@MST': the Mac volume state file. Boot blocks and folder privileges collected
// from a Mac volume into an element space, kept under 'Priv' (MACSTATE.md), and
// written back after a restore.
#include "hfsdisk/macstate.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "almo/almo.h"
#include "hfsdisk/macrecords.h"
#include "hfsdisk/mactrack.h"
#include "hfsdisk/macvrem.h"
#include "mover/snapfile.h"
#include "spine/kernel.h"
#include "spine/threads.h"
#include "tree/tree.h"

// Carries a Mac volume's boot blocks and folder access rights from a backup to a restore, as
// numbered elements in one memory block. A backup resets that block, asks the volume for its
// records and takes them in through the handlers for access and name records; the later save adds
// the key list and header and stores the block in the snapshot file. A restore loads and checks
// the stored block, has the destination's ids put into the name elements, then sends the access
// entries and, if wanted, the boot blocks. Both passes share one state record, whose fetching flag
// decides what an arriving name record changes. Handler failures are kept there as the first
// error, and the running pass picks them up at its end.
ClassData* gMacStateClass = nullptr;

namespace {

constexpr int kClassRun = 3;
constexpr int32_t kNoId = -1;
constexpr uint32_t kTypeUser = 0, kTypeGroup = 1;
constexpr uint32_t kWholeVolumeTop = 2;
// Header fields.
constexpr size_t kHdKeyList = 8, kHdTable = 12, kHdBoot = 16;
// Table and its entries.
constexpr size_t kTbEntries = 4;
// The name word is the number of a name element, negated for a group, so its sign alone tells the
// two kinds apart.
constexpr size_t kEnId = 0, kEnType = 4, kEnName = 8;
// Access entries and names.
constexpr size_t kAcOwner = 0, kAcGroup = 4, kAcRights = 8;
// The length is a 16-bit count of UTF-16 units; the text starts at kMacStateNameHead and is
// followed by a 0 unit that the length leaves out.
constexpr size_t kNmId = 0, kNmType = 4, kNmLength = 24;
// Keeps the length, and also the length plus its ending 0, within 16 bits: 0xFFFE + 1 is 0xFFFF.
constexpr uint32_t kNameMax = 0xFFFE;
// The two groups of eight 32-bit words follow the 1024 boot bytes: 1024 + 8 * 4 = 1056. The name
// offset lies inside the boot bytes and points at the length byte of a counted string.
constexpr size_t kBootFolders = 1024, kBootMore = 1056, kBootName = 10;

struct MacStateData {
  ModuleData* tree = nullptr;       // the snapshot tree
  ModuleData* volume = nullptr;     // the volume of the backup
  // 1 while a backup collects, when a name record supplies the text for a known id; 0 in a
  // restore, when it supplies the id for a known name.
  int32_t fetching = 0;
  std::unique_ptr<TreeNodeInfo> node, destination, parent;
  // Element numbers, not pointers, because elements can move when the space grows; 0 means there
  // is none.
  int32_t table = 0, boot = 0;
  TMemory space;
  bool built = false;                    // a backup made the value
  std::map<uint32_t, int32_t> access;    // node key -> access element
  // The caller's flags, set to 1 once something of that kind was really kept. The access and name
  // handlers write through the privileges pointer, so it has to stay valid while the volume
  // delivers records.
  int32_t* bootsSaved = nullptr;
  int32_t* privilegesSaved = nullptr;
  // The record handlers answer 0 even when they fail, so this is the only way their error reaches
  // the pass that is running.
  int firstError = 0;
};

MacStateData* md(ModuleData* self) { return SliceOf<MacStateData>(self, gMacStateClass); }
ModuleData* storeOf(ModuleData* self) { return SnapFileDataOf(self)->store; }
int32_t rootOf(ModuleData* self) { return SnapFileDataOf(self)->root; }

// ---- reports ----

ModuleData* execution() { return FromWord<ModuleData*>(Lookup("DExc"_fc)); }

void report(uint32_t key, int code, bool stop) {
  ModuleData* x = execution();
  if (!x) return;
  const TString text = LoadKString(kMacStateTexts, key);
  x->send("EnEf"_fc, kClassRun, &text, intptr_t(code));
  if (stop) x->send("ExSt"_fc, code);
}

void progress(const TString& text) {
  if (ModuleData* x = execution()) x->send("EnPb"_fc, &text);
}

// Keeps the first failure of a pass.
void fail(MacStateData* d, int code) {
  if (d->firstError == 0) d->firstError = code;
}

int yieldNow() { return int(Thread()->Yield(1)); }

// An element space failure as the state file's code.
int spaceError(int r) { return r == kErrNoMemory ? kMacStateFull : kMacStateNoRoom; }

// ---- elements ----

uint8_t* elem(MacStateData* d, int32_t n, uint32_t* size = nullptr) {
  uint32_t s = 0;
  // The pointer leads into the space's memory. Fetch it again after anything that adds or resizes
  // an element, as the callers here do.
  auto* p = static_cast<uint8_t*>(ElementSpace(&d->space).LmGet(n, &s));
  if (size) *size = s;
  return p;
}

int32_t add(MacStateData* d, uint32_t size) {
  const int32_t n = ElementSpace(&d->space).LmAdd(size);
  // Callers tell a number from a failure by the sign, so the space's codes must be negative. A
  // result of 0 is no element number and becomes a code as well.
  return n > 0 ? n : spaceError(n);
}

bool nameOk(const ElementSpace& es, int32_t n) {
  uint32_t size = 0;
  // Numbers up to 1 are refused: 0 is none, 1 is the header, and negative ones must be negated by
  // the caller first.
  const auto* p = static_cast<const uint8_t*>(n > 1 ? es.LmGet(n, &size) : nullptr);
  if (!p || size < kMacStateNameHead) return false;
  // The ending 0 must fit too: a length of 3 needs the head plus 2 * (3 + 1) = 8 bytes.
  return kMacStateNameHead + 2ull * (GetLE16(p + kNmLength) + 1ull) <= size;
}

// Writes a name element: 0 or the space's code. The element may move.
int setName(MacStateData* d, int32_t n, uint32_t id, uint32_t type, const TString& name) {
  const uint32_t len = uint32_t(std::min<size_t>(name.Length(), kNameMax));
  if (int r = ElementSpace(&d->space).LmSet(n, kMacStateNameHead + 2 * (len + 1))) return spaceError(r);
  uint8_t* p = elem(d, n);
  PutLE32(p + kNmId, id);
  PutLE32(p + kNmType, type);
  PutLE16(p + kNmLength, uint16_t(len));
  const char16_t* s = name.GetBuffer();
  for (uint32_t i = 0; i < len; ++i) PutLE16(p + kMacStateNameHead + 2 * i, s[i]);
  PutLE16(p + kMacStateNameHead + 2 * len, 0);
  return 0;
}

// Slot 0 is scratch room for the search and real entries start at 1, so a table of n entries takes
// n + 1 slots.
uint8_t* entry(uint8_t* table, uint32_t i) { return table + kTbEntries + kMacStateEntrySize * i; }

// The table entry of (id, type): its index, 0 when none.
uint32_t findEntry(MacStateData* d, uint32_t id, uint32_t type) {
  uint8_t* t = d->table ? elem(d, d->table) : nullptr;
  if (!t) return 0;
  PutLE32(entry(t, 0) + kEnId, id);  // the sentinel ends the search
  for (uint32_t i = GetLE32(t); i > 0; --i) {
    const uint8_t* e = entry(t, i);
    if (GetLE32(e + kEnId) != id) continue;
    if (GetLE32(e + kEnName) == 0) return 0;
    if (GetLE32(e + kEnType) == type) return i;
  }
  return 0;
}

// The name element of (id, type) as the table holds it (negated for a group) into
// *out, made with the default name when new: 0 or the code.
int entryName(MacStateData* d, uint32_t id, uint32_t type, int32_t* out) {
  // A known pair answers the same name element again, so all folders of one owner share one name
  // and a single id change reaches them all.
  if (const uint32_t i = findEntry(d, id, type)) {
    *out = int32_t(GetLE32(entry(elem(d, d->table), i) + kEnName));
    return 0;
  }
  if (!d->table) {
    const int32_t t = add(d, kMacStateTableFirst);
    if (t < 0) return t;
    d->table = t;
  }
  // The name element is made before the table is touched, and the table is fetched anew
  // afterwards, since each add may move it.
  const int32_t name = add(d, kMacStateNameHead + 2);
  if (name < 0) return name;
  if (int r = setName(d, name, id, type, MacStateDefaultName(id, type))) return r;
  uint32_t size = 0;
  const uint32_t n = GetLE32(elem(d, d->table, &size));
  // Room for slot 0, the n present entries and the new one: with n = 0 that is two slots. The
  // slack added on growth spares a resize for the next few entries.
  const uint32_t need = kTbEntries + kMacStateEntrySize * (n + 2);
  if (need > size)
    if (int r = ElementSpace(&d->space).LmSet(d->table, need + kMacStateTableSlack)) return spaceError(r);
  uint8_t* t = elem(d, d->table);
  uint8_t* e = entry(t, n + 1);
  const int32_t stored = type == kTypeGroup ? -name : name;
  PutLE32(e + kEnId, id);
  PutLE32(e + kEnType, type);
  PutLE32(e + kEnName, uint32_t(stored));
  PutLE32(e + 12, 0);
  PutLE32(e + 16, 0);
  // The count is raised last, once the entry it takes in is completely written.
  PutLE32(t, n + 1);
  *out = stored;
  return 0;
}

// ---- trees and the restore's dictionary ----

int32_t parentOf(ModuleData* tree, int32_t ref) {
  const auto* p = FromWord<const uint8_t*>(tree->send("Tgno"_fc, ref));
  return p ? int32_t(GetLE32(p + treefmt::kParent)) : 0;
}

uint32_t folderId(const TreeNodeInfo& info) { return info.words[4]; }

int32_t mapped(const TDict* dict, int32_t ref) {
  intptr_t there = 0;
  // Looks in the dictionary itself, then in its parents, and stops at the first that holds the
  // reference. No dictionary, reference 0 and an unmapped reference all give 0.
  for (const TDict* d = dict; ref && d; d = d->GetParent())
    if (d->LookupOwn(ref, &there)) return int32_t(there);
  return 0;
}

// ---- the boot-block element ----

void bootToElement(const MacBootInfo& b, uint8_t* p) {
  std::memcpy(p, b.boot, sizeof b.boot);
  for (int i = 0; i < 8; ++i) PutLE32(p + kBootFolders + 4 * i, b.finderInfo[i]);
  for (int i = 0; i < 8; ++i) PutLE32(p + kBootMore + 4 * i, b.more[i]);
}

void elementToBoot(const uint8_t* p, MacBootInfo* b) {
  std::memcpy(b->boot, p, sizeof b->boot);
  for (int i = 0; i < 8; ++i) b->finderInfo[i] = GetLE32(p + kBootFolders + 4 * i);
  for (int i = 0; i < 8; ++i) b->more[i] = GetLE32(p + kBootMore + 4 * i);
}

// Decides in a restore whether the folder words and the system file name are worked on; unsigned
// blocks are written back as they were saved.
bool signed_(const MacBootInfo& b) { return GetLE16(b.boot) == kMacBootSignature; }

// ---- handlers ----

intptr_t mstSetup(ModuleData* self) {
  // Builds the members in place in the object's slice. The flag set next lets the dispose handler
  // know there is something to destroy.
  new (md(self)) MacStateData();
  SliceState(self, gMacStateClass) |= kSliceSetUp;
  return gMacStateClass->pass("Setu"_fc);
}

intptr_t mstDispose(ModuleData* self) {
  // True only after setup and before a teardown, so the destructor runs once at most, and not at
  // all on an object whose setup never ran.
  if ((SliceState(self, gMacStateClass) & (kSliceSetUp | kSliceTornDown)) == kSliceSetUp) {
    md(self)->~MacStateData();
    SliceState(self, gMacStateClass) |= kSliceTornDown;
  }
  return gMacStateClass->pass("Dspo"_fc);
}

// Asks the volume for the access of each folder of the tree, then for the names of
// the ids met: 0 or the first error.
int collectPrivileges(ModuleData* self, ModuleData* volume, ModuleData* tree, uint64_t topParent) {
  MacStateData* d = md(self);
  // Naming this object as receiver opens the collecting; the same message with null closes it
  // further down.
  if (int r = int(volume->send("VAcc"_fc, self, 0))) return r;
  int r = 0;
  for (uint32_t i = 0; r == 0 && d->firstError == 0; ++i) {
    const auto ref = int32_t(tree->send("Taen"_fc, i));
    if (ref == 0) break;
    if ((r = yieldNow()) != 0) break;
    if ((r = int(tree->send("Tfet"_fc, ref, d->node.get()))) != 0) break;
    progress(d->node->name);
    VMacAccessInfo a;
    // The tree reference serves as the key; the access handler files the rights under the key of
    // the record it is given.
    a.key = uint32_t(ref);
    a.name = d->node->name;
    // Stands for a node without a parent in the tree; otherwise the parent's own folder id
    // replaces it below.
    a.parentId = topParent;
    if (const int32_t up = parentOf(tree, ref)) {
      if ((r = int(tree->send("Tfet"_fc, up, d->parent.get()))) != 0) break;
      a.parentId = folderId(*d->parent);
    }
      r = int(volume->send("VGAc"_fc, &a));
    }
  if (r == 0) {
    progress(LoadKString(kMacStateTexts, "RdUG"_fc));
    r = int(volume->send("Vofh"_fc));
  }
  // Access records add entries to the table, so the count is taken only after the last request and
  // the Vofh message.
  const uint32_t n = d->table && r == 0 ? GetLE32(elem(d, d->table)) : 0;
  for (uint32_t i = 1; r == 0 && d->firstError == 0 && i <= n; ++i) {
    if ((r = yieldNow()) != 0) break;
    // Fetched anew on each turn, because a name that arrives resizes its element and may move the
    // table.
    const uint8_t* e = entry(elem(d, d->table), i);
    const auto name = int32_t(GetLE32(e + kEnName));
    VMacPrivInfo p;
    // The name element's number goes out as the reference by which the name handler finds it
    // again. A stored -7 is sent as reference 7 with kind 2, a stored 7 as reference 7 with kind
    // 1.
    p.ref = uint32_t(name < 0 ? -name : name);
    p.id = GetLE32(e + kEnId);
    p.kind = name < 0 ? 2 : 1;
    r = int(volume->send("VMID"_fc, &p));
  }
  // Sent after a failure too, so that the collecting is closed; an earlier error takes precedence
  // over the one from closing.
  const int ended = int(volume->send("VAcc"_fc, nullptr, 0));
  return r ? r : ended;
}

intptr_t mstBackup(ModuleData* self, ModuleData* volume, ModuleData* tree, int32_t* boots, int32_t* privileges) {
  MacStateData* d = md(self);
  if (!volume || !tree) return kErrBadArgument;
  d->volume = volume;
  d->tree = tree;
  d->bootsSaved = boots;
  d->privilegesSaved = privileges;
  d->firstError = 0;
  d->access.clear();
  d->table = d->boot = 0;
  d->node.reset(FromWord<TreeNodeInfo*>(tree->send("TnAl"_fc)));
  d->parent.reset(FromWord<TreeNodeInfo*>(tree->send("TnAl"_fc)));
  int r = (d->node && d->parent) ? 0 : kMacStateNoRoom;
  if (r == 0) {
    d->space.SetSize(0);
    r = ElementSpace::LmInit(&d->space, kMacStateSpaceStart, 0);
    if (r) r = spaceError(r);
  }
  if (r == 0) {
    const int32_t h = add(d, kMacStateHeaderSize);
    // The header must be element 1, because saving and checking address it by that fixed number.
    r = h == 1 ? 0 : (h < 0 ? h : kMacStateNoRoom);
  }
  // While this is false the access handler drops its records and a save stores nothing of its own,
  // since there is no header to build on.
  d->built = r == 0;
  HfsDiskInfo info;
  VMacDirInfo top;
  if (r == 0) r = int(volume->send("VGIn"_fc, &info));
  if (r == 0) r = int(volume->send("VDGI"_fc, MacTopFolder(info), 0, &top));
  if (r == 0) {
    MacBootInfo b{};
    // The first argument gives the direction: 1 reads the blocks, 0 writes them.
    const int read = int(volume->send("VRWB"_fc, 1, &b));
    if (read == 0) {
      const int32_t n = add(d, kMacStateBootSize);
      if (n < 0) {
        r = n;
      } else {
        bootToElement(b, elem(d, n));
        d->boot = n;
        if (boots) *boots = 1;
      }
    } else if (read != kMacBootFolderRead) {
      // The code kMacBootFolderRead does not come here: the backup then goes on without a boot
      // element.
      r = read;
    }
  }
  // Must be set before the collecting starts, as both record handlers look at it.
  d->fetching = 1;
  if (r == 0 && info.w56 != 0) r = collectPrivileges(self, volume, tree, uint64_t(top.parentId));
  if (r == 0) r = d->firstError;
  if (r) report("EnEr"_fc, r, true);
  return r;
}

intptr_t mstGotAccess(ModuleData* self, const VMacAccessInfo* a) {
  MacStateData* d = md(self);
  if (!a || a->result != 0 || !d->fetching || !d->built) return 0;
  int32_t owner = 0, group = 0;
  // User and group with the same id get separate entries. For user 5 and group 5 with name
  // elements 10 and 11, the access entry holds 10 and -11.
  int r = entryName(d, a->owner, kTypeUser, &owner);
  if (r == 0) r = entryName(d, a->group, kTypeGroup, &group);
  if (r) {
    fail(d, r);
    return 0;
  }
  if (d->privilegesSaved) *d->privilegesSaved = 1;
  int32_t n = 0;
  if (const auto it = d->access.find(a->key); it != d->access.end()) {
    // A second record for the same key overwrites the first one's element instead of adding
    // another.
    n = it->second;
  } else {
    n = add(d, kMacStateAccessSize);
    if (n < 0) {
      fail(d, n);
      return 0;
    }
    d->access.emplace(a->key, n);
  }
  // Fetched only now, after the last add, which could have moved it.
  uint8_t* p = elem(d, n);
  PutLE32(p + kAcOwner, uint32_t(owner));
  PutLE32(p + kAcGroup, uint32_t(group));
  PutLE32(p + kAcRights, a->rights);
  return 0;
}

intptr_t mstGotPriv(ModuleData* self, const VMacPrivInfo* p) {
  MacStateData* d = md(self);
  if (!p || p->result != 0) return 0;
  const auto n = int32_t(p->ref);
  // The reference comes back from the volume, so it must fit a name element and be neither the
  // table nor the boot element, whose bytes could pass the size test by chance.
  if (!nameOk(ElementSpace(&d->space), n) || n == d->table || n == d->boot) return 0;
  if (d->fetching) {
    const uint8_t* e = elem(d, n);
    // Read before the name is set, because that resizes the element and may leave this pointer
    // stale.
    const uint32_t id = GetLE32(e + kNmId), type = GetLE32(e + kNmType);
    const TString name = p->name.Length() ? p->name : MacStateDefaultName(id, type);
    if (int r = setName(d, n, id, type, name)) {
      fail(d, r);
      return 0;
    }
    if (d->privilegesSaved) *d->privilegesSaved = 1;
    return 0;
  }
  // Access entries refer to names and not to ids, so this one write gives every folder of that
  // owner or group the new id.
  PutLE32(elem(d, n) + kNmId, p->id);
  uint8_t* t = d->table ? elem(d, d->table) : nullptr;
  for (uint32_t i = 1, count = t ? GetLE32(t) : 0; i <= count; ++i) {
    uint8_t* e = entry(t, i);
    const auto at = int32_t(GetLE32(e + kEnName));
    // Both signs are compared because the table holds a group's name element negated.
    if (at == n || at == -n) PutLE32(e + kEnId, p->id);
  }
  return 0;
}

intptr_t mstSave(ModuleData* self, intptr_t flag) {
  MacStateData* d = md(self);
  if (d->built) {
    int r = 0;
    // Read before the header is cleared below. A list left by an earlier save is resized and
    // refilled instead of added a second time.
    auto keys = int32_t(GetLE32(elem(d, 1) + kHdKeyList));
    const auto pairs = uint32_t(kMacStatePairSize * d->access.size());
    if (keys > 1) {
      if (int e = ElementSpace(&d->space).LmSet(keys, pairs)) r = spaceError(e);
    } else if ((keys = add(d, pairs)) < 0) {
      r = keys;
    }
    if (r == 0) {
      uint8_t* p = elem(d, keys);
      for (const auto& [key, n] : d->access) {
        PutLE32(p, key);
        PutLE32(p + 4, uint32_t(n));
        p += kMacStatePairSize;
      }
      // Searches leave their last id in slot 0; clearing it keeps that leftover out of the stored
      // value.
      if (d->table) std::memset(entry(elem(d, d->table), 0), 0, kMacStateEntrySize);
      uint8_t* h = elem(d, 1);
      std::memset(h, 0, kMacStateHeaderSize);
      _initpersist(h, kMacStateHeaderTag, kMacStateVersion, kMacStateVersion);
      PutLE32(h + kHdKeyList, uint32_t(keys));
      PutLE32(h + kHdTable, uint32_t(d->table));
      PutLE32(h + kHdBoot, uint32_t(d->boot));
      ModuleData* st = storeOf(self);
      r = st ? int(st->send("TSRW"_fc, rootOf(self), kMacStateKey, &d->space, 0)) : kAlmoNotInstalled;
    }
    if (r) {
      report("SaEr"_fc, r, flag != 0);
      // The parent class does not get the message when the value could not be stored.
      return r;
    }
  }
  return gMacStateClass->pass("SFiS"_fc, flag);
}

// ---- restore ----

// Reads and checks the stored value, and the access entries from its key list.
int loadValue(ModuleData* self) {
  MacStateData* d = md(self);
  ModuleData* st = storeOf(self);
  if (!st) return kAlmoNotInstalled;
  TMemory* raw = nullptr;
  const int r = int(st->send("TSRR"_fc, rootOf(self), kMacStateKey, &raw, 0));
  // Takes over the block the store handed out, so it is freed on every way out; the state keeps
  // its own copy.
  std::unique_ptr<TMemory> value(raw);
  if (r) return r;
  if (!value) return kAlmoDamaged;
  MacStateLayout layout;
  // The reads after this, here and in the restore, use the element numbers without testing them
  // and rely on this check.
  if (int c = MacStateCheck(value.get(), &layout)) return c;
  d->space.SetSize(0);
  if (!d->space.SetSize(value->GetSize())) return kMacStateNoRoom;
  std::memcpy(d->space.MemPtr(), value->MemPtr(), value->GetSize());
  d->table = layout.table;
  d->boot = layout.boot;
  d->access.clear();
  uint32_t size = 0;
  const uint8_t* p = layout.keyList ? elem(d, layout.keyList, &size) : nullptr;
  for (uint32_t at = 0; p && at + kMacStatePairSize <= size; at += kMacStatePairSize)
    d->access[GetLE32(p + at)] = int32_t(GetLE32(p + at + 4));
  return 0;
}

// The owner's and group's ids of a node's access entry; false when it has no owner.
bool accessOf(MacStateData* d, uint32_t key, uint32_t* owner, uint32_t* group, uint32_t* rights) {
  const auto it = d->access.find(key);
  if (it == d->access.end()) return false;
  const uint8_t* a = elem(d, it->second);
  const auto o = int32_t(GetLE32(a + kAcOwner)), g = int32_t(GetLE32(a + kAcGroup));
  if (o == 0) return false;
  *owner = GetLE32(elem(d, o < 0 ? -o : o) + kNmId);
  *group = g ? GetLE32(elem(d, g < 0 ? -g : g) + kNmId) : 0;
  *rights = GetLE32(a + kAcRights);
  // An id of -1 counts as no owner, so the caller skips the folder. The outputs are already
  // written by then and are to be used only on true.
  return int32_t(*owner) != kNoId;
}

int restorePrivileges(ModuleData* self, const MacStateRestore* q) {
  MacStateData* d = md(self);
  ModuleData* src = q->sourceTree;
  ModuleData* dst = q->destinationTree;
  const auto count = uint32_t(src->send("Tact"_fc));
  if (int r = int(q->destination->send("VDmp"_fc, self, 0))) return r;
  int r = 0;
  for (uint32_t i = 0; r == 0 && i < count; ++i) {
    const auto ref = int32_t(src->send("Taen"_fc, i));
    const int32_t there = mapped(q->dictionary, ref);
    // Nodes without a counterpart on the destination are passed over, which is no error.
    if (!ref || !there) continue;
    if ((r = yieldNow()) != 0) break;
    if ((r = int(src->send("Tfet"_fc, ref, d->node.get()))) != 0) break;
    progress(d->node->name);
    // For a positive reference the key is taken from the node record, not from the reference; it
    // has to match the key under which the backup filed the rights.
    const int32_t key = ref <= 0 ? ref : int32_t(d->node->words[3]);
    uint32_t owner = 0, group = 0, rights = 0;
    if (!accessOf(d, uint32_t(key), &owner, &group, &rights)) continue;
    const int32_t up = mapped(q->dictionary, parentOf(src, ref));
    if (!up) continue;
    if ((r = int(dst->send("Tfet"_fc, up, d->parent.get()))) != 0) break;
    if ((r = int(dst->send("Tfet"_fc, there, d->destination.get()))) != 0) break;
    VMacAccessInfo a;
    a.key = uint32_t(ref);
    a.owner = owner;
    a.group = group;
    a.rights = rights;
    a.parentId = folderId(*d->parent);
    // The name on the destination: a restore may have had to change it.
    a.name = d->destination->name;
    r = int(q->destination->send("VSAc"_fc, &a));
  }
  progress(TString());
  const int ended = int(q->destination->send("VDmp"_fc, nullptr, 1));
  return r ? r : ended;
}

int restoreBootBlocks(MacStateData* d, const MacStateRestore* q) {
  HfsDiskInfo info;
  // When the top folder is not the volume's root folder, this returns with r at 0: the boot blocks
  // stay untouched and the restore still succeeds.
  if (int r = int(q->destination->send("VGIn"_fc, &info)); r || MacTopFolder(info) != kWholeVolumeTop) return r;
  if (!d->boot) return 0;
  MacBootInfo saved{};
  elementToBoot(elem(d, d->boot), &saved);
  if (signed_(saved)) {
    ModuleData* src = q->sourceTree;
    int32_t blessed = 0;
    // Each word that is not 0 is taken as a source folder id and translated: id to source node,
    // through the dictionary to the destination node, then to that folder's id. A word that fails
    // at any step stays 0.
    for (uint32_t& folder : saved.finderInfo) {
      if (!folder) continue;
      const auto from = int32_t(src->send("Tdrf"_fc, folder, 0));
      const int32_t there = from ? mapped(q->dictionary, from) : 0;
      // Keeps the source reference, not the translated one, because the system file is looked up
      // in the source tree below.
      if (&folder == &saved.finderInfo[0]) blessed = from;
      folder = 0;
      if (there && q->destinationTree->send("Tfet"_fc, there, d->destination.get()) == 0)
        folder = folderId(*d->destination);
    }
    // The system file, by its name in the blessed folder.
    const uint8_t len = std::min<uint8_t>(saved.boot[kBootName], 15);
    TString name;
    MacAnsiToTString(saved.boot + kBootName + 1, len, &name, 255);
    const std::u16string path(name.GetBuffer(), name.Length());
    // The first word is dropped unless its folder was found, the name is not empty and the source
    // tree has that name in the folder.
    if (!blessed || !len ||
        src->send("Tpth"_fc, blessed, path.c_str(), int32_t(path.size()), 0, 0) == 0)
      saved.finderInfo[0] = 0;
    // Words still 0 are filled from the destination's own signed boot blocks. Saved words 45, 0
    // over current words 30, 31 give 45, 31.
    MacBootInfo current{};
    if (q->destination->send("VRWB"_fc, 1, &current) == 0 && signed_(current))
      for (int i = 0; i < 8; ++i)
        if (!saved.finderInfo[i]) saved.finderInfo[i] = current.finderInfo[i];
  }
  const int r = int(q->destination->send("VRWB"_fc, 0, &saved));
  // Both boot folder codes count as success here, so they do not fail the restore.
  return r == kMacBootFolderRead || r == kMacBootFolderWrite ? 0 : r;
}

intptr_t mstRestore(ModuleData* self, const MacStateRestore* q) {
  MacStateData* d = md(self);
  if (!q || !q->destination || !q->sourceTree || !q->destinationTree) return kErrBadArgument;
  d->firstError = 0;
  // Keeps a later save from writing the loaded value out again.
  d->built = false;
  int r = loadValue(self);
  if (r == 0) {
    // Set before the destination is asked for anything, so that arriving name records change ids
    // and leave the texts alone.
    d->fetching = 0;
    d->node.reset(FromWord<TreeNodeInfo*>(q->sourceTree->send("TnAl"_fc)));
    // The parent and destination records come from the destination tree, which also fills them
    // later; only the node record belongs to the source tree.
    d->parent.reset(FromWord<TreeNodeInfo*>(q->destinationTree->send("TnAl"_fc)));
    d->destination.reset(FromWord<TreeNodeInfo*>(q->destinationTree->send("TnAl"_fc)));
    if (!d->node || !d->parent || !d->destination) r = kMacStateNoRoom;
  }
  if (r == 0) r = restorePrivileges(self, q);
  if (r == 0) r = d->firstError;
  if (r == 0 && q->bootBlocks) r = restoreBootBlocks(d, q);
  if (r) report("WrEr"_fc, r, true);
  return r;
}

void MacStateClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<mstSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<mstDispose>);
  ModDefine(cls, "MSBa"_fc, Hnd<mstBackup>);
  ModDefine(cls, "MSRe"_fc, Hnd<mstRestore>);
  ModDefine(cls, "VGtA"_fc, Hnd<mstGotAccess>);
  ModDefine(cls, "VGtP"_fc, Hnd<mstGotPriv>);
  ModDefine(cls, "SFiS"_fc, Hnd<mstSave>);
}

void MacStateBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kMacStateSig, 0, sizeof(MacStateData), MacStateClassBuild, &gMacStateClass);
}

ModuleData* gMacStateBoot = MakeBoot(kSnapFileSig, MacStateBootProc);

}  // namespace

TString MacStateDefaultName(uint32_t id, uint32_t type) {
  // The id is shown as a signed number: 4294967294 becomes "-2".
  if (id != 0) return TString::FromUtf8(std::to_string(int32_t(id)));
  if (type == kTypeUser) return LoadKString(kMacStateTexts, "AnyU"_fc);
  if (type == 3 || type == 4) return LoadKString(kMacStateTexts, "Root"_fc);
  // Reached for id 0 with other types, such as a group, whose default name is therefore empty.
  return TString();
}

int MacStateCheck(TMemory* value, MacStateLayout* out) {
  if (!value || !out) return kErrBadArgument;
  *out = MacStateLayout{};
  const ElementSpace es(value);
  if (es.LmValid() != 0) return kAlmoDamaged;
  uint32_t size = 0;
  const auto* h = static_cast<const uint8_t*>(es.LmGet(1, &size));
  if (!h || size < kMacStateHeaderSize) return kAlmoDamaged;
  if (_checkpersist(h, kMacStateHeaderTag, kMacStateVersion, kMacStateVersion) != 0) return kAlmoDamaged;
  const auto keyList = int32_t(GetLE32(h + kHdKeyList)), table = int32_t(GetLE32(h + kHdTable)),
             boot = int32_t(GetLE32(h + kHdBoot));
  // An element number other than none must name an element other than the header.
  auto known = [&es](int32_t n) { return n == 0 || (n > 1 && es.LmTest(n) == 0); };
  if (!known(keyList) || !known(table) || !known(boot)) return kAlmoDamaged;
  // INT32_MIN is refused first because negating it would overflow.
  auto nameAt = [&es](int32_t n) { return n != INT32_MIN && nameOk(es, n < 0 ? -n : n); };
  if (boot && uint32_t(es.LmSize(boot)) < kMacStateBootSize) return kAlmoDamaged;
  if (table) {
    const auto* t = static_cast<const uint8_t*>(es.LmGet(table, &size));
    if (!t || size < kTbEntries + kMacStateEntrySize) return kAlmoDamaged;
    const uint32_t n = GetLE32(t);
    // Computed in 64 bits so that a huge stored count cannot wrap round to a small size and pass;
    // the extra 1 is for slot 0.
    if (kTbEntries + kMacStateEntrySize * (uint64_t(n) + 1) > size) return kAlmoDamaged;
    for (uint32_t i = 1; i <= n; ++i) {
      const auto name = int32_t(GetLE32(t + kTbEntries + kMacStateEntrySize * i + kEnName));
      // A table entry must have a name, whereas the owner and group of an access entry may be 0
      // for none.
      if (name == 0 || !nameAt(name)) return kAlmoDamaged;
    }
    out->entries = n;
  }
  if (keyList) {
    const auto* p = static_cast<const uint8_t*>(es.LmGet(keyList, &size));
    if (!p || size % kMacStatePairSize) return kAlmoDamaged;
    for (uint32_t at = 0; at < size; at += kMacStatePairSize) {
      const auto n = int32_t(GetLE32(p + at + 4));
      uint32_t asize = 0;
      const auto* a = static_cast<const uint8_t*>(n > 1 ? es.LmGet(n, &asize) : nullptr);
      // The element must be large enough for an access entry and must not be the table or the boot
      // element under another role.
      if (!a || asize < kMacStateAccessSize || n == table || n == boot) return kAlmoDamaged;
      const auto owner = int32_t(GetLE32(a + kAcOwner)), group = int32_t(GetLE32(a + kAcGroup));
      if ((owner && !nameAt(owner)) || (group && !nameAt(group))) return kAlmoDamaged;
    }
  }
  out->keyList = keyList;
  out->table = table;
  out->boot = boot;
  return 0;
}

ModuleData* MacStateNew() {
  ClassData* cls = SpineLookup(kMacStateSig);
  auto* o = cls ? FromWord<ModuleData*>(cls->send("New "_fc)) : nullptr;
  // An object whose setup fails is disposed of at once and the caller gets null, the same as when
  // the class is not found.
  if (o && o->send("Setu"_fc) != 0) {
    o->send("Dspo"_fc);
    o = nullptr;
  }
  return o;
}
