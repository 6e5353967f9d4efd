// Abstract forms: a node or the top record as the archive carries them.
#include <cstring>
#include <memory>

#include "tree/treeclass.h"

using namespace treefmt;

namespace {
// Where the platform data of a packed record begins, by its kind.
uint32_t PlatformAt(const uint8_t* rec, bool folder) { return folder ? TDSEndOfData(rec) : TFSEndOfData(rec); }

// p must not point into out, because the insert can move the vector's bytes.
void Append(std::vector<uint8_t>& out, const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); }
// Written low byte first whatever the machine's own order.
void Append32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  PutLE32(b, v);
  Append(out, b, 4);
}

// Copies the fields a form gives into node ref, its platform data resized to the
// form's: 0 or kTreeNoRoom.
int Apply(TreeNodes& t, int32_t ref, const uint8_t* rec, uint32_t recLen, bool folder, const uint64_t* span) {
  // Folders have negative references and files positive ones; the record's number in the space is
  // the reference without its sign.
  const int32_t n = ref < 0 ? -ref : ref;
  // A form of the first layout carries no change time.
  const uint64_t change = !folder && TFSPartSize(rec) == kFilePart ? GetLE64(rec + TNSEndOfData(rec) + kFileChange) : 0;
  // Done before the platform offset is read below, because that offset is worked out from the
  // record as it stands after this call.
  if (change != 0 && t.SetFileChange(ref, change) != 0) return kTreeNoRoom;
  const uint32_t formPlat = PlatformAt(rec, folder);
  uint32_t at = PlatformAt(t.Node(ref), folder);
  // The node keeps its own offset and takes the form's platform length. With a form of 200 bytes
  // whose platform data starts at 180, and a node where it starts at 172, the record becomes 172 +
  // 20 = 192 bytes.
  if (uint32_t(t.Space().LmSize(n)) != at + recLen - formPlat && t.Space().LmSet(n, at + recLen - formPlat) != 0)
    return kTreeNoRoom;
  // Fetched after the resize, so a record that was moved is not written through an old address.
  uint8_t* p = t.Node(ref);
  // The bits in kFormKeptFlags come from the form and the rest stay as the node has them. With a
  // mask of 0x0F, a node's 0x31 and a form's 0x42 would give 0x32.
  PutLE32(p + kFlags, (GetLE32(p + kFlags) & ~kFormKeptFlags) | (GetLE32(rec + kFlags) & kFormKeptFlags));
  PutLE32(p + kAttributes, GetLE32(rec + kAttributes));
  for (uint32_t off : {kMatchId, kPosition, kLength, kDate}) PutLE64(p + off, GetLE64(rec + off));
  // After the loop on purpose: the caller's position and length replace the ones just copied from
  // the form.
  if (span) {
    PutLE64(p + kPosition, span[0]);
    PutLE64(p + kLength, span[1]);
  }
  if (!folder) {
    // Node and form each use their own end of data to find the field.
    PutLE64(p + TNSEndOfData(p) + kFileSize, GetLE64(rec + TNSEndOfData(rec) + kFileSize));
    if (TFSPartSize(p) == kFilePart) PutLE64(p + TNSEndOfData(p) + kFileChange, change);
  }
  std::memcpy(p + at, rec + formPlat, recLen - formPlat);
  return 0;
}
}  // namespace

// Writes a header of kind and length, then the record without what ties it to this tree: its
// parent, its scratch word and, for a folder, its children. Reference 0 stands for the root when a
// folder is asked for; a reference whose sign does not fit the kind is refused.
int TreeNodeForm(const TreeNodes& t, int32_t ref, bool folder, std::vector<uint8_t>* out) {
  if (folder && ref == 0) ref = t.Root();
  if ((folder ? ref >= 0 : ref <= 0) || !t.Valid(ref) || !out) return kTreeBadRef;
  const uint8_t* p = t.Node(ref);
  const uint32_t size = uint32_t(t.Space().LmSize(ref < 0 ? -ref : ref));
  const uint32_t head = TNSEndOfData(p), plat = PlatformAt(p, folder);
  const uint32_t part = folder ? kDirPart : TFSPartSize(p);
  out->assign(kFormBody, 0);
  PutLE32(out->data() + kFormKind, folder ? kFormFolder : kFormFile);
  // The platform data counts as size - plat, so a folder's child lists, which lie before plat, are
  // left out. With head 80, part 24, plat 300 and size 316 the length is 80 + 24 + 16 = 120.
  PutLE32(out->data() + kFormLength, head + part + size - plat);
  Append(*out, p, head);
  // Good just for the two writes below; the next append may move the vector's bytes.
  uint8_t* rec = out->data() + kFormBody;
  PutLE32(rec + kParent, 0);
  PutLE32(rec + kScratch, 0);
  if (folder) {
    // Head value 0, the depth and reserved words, no children, the terminator.
    out->insert(out->end(), 8, 0);
    Append(*out, p + head + 8, kDirFiles - 8);
    // The pieces add up to 8 + (kDirFiles - 8) + 12 bytes. That sum has to equal kDirPart, or the
    // length in the header would not match.
    out->insert(out->end(), 12, 0);
  } else {
    Append(*out, p + head, part);
  }
  Append(*out, p + plat, size - plat);
  return 0;
}

// Gives 0 for a form whose header and record agree, else kTreeDamaged. TreeFormToInfo and
// TreeAddForm call it before they read any field.
int TreeCheckNodeForm(const uint8_t* form, size_t len) {
  // The minimum size comes first, so the header is there to be read and the subtraction cannot
  // wrap. The stated length must match exactly; extra bytes at the end are refused too.
  if (!form || len < kFormBody + kName + 2 || len - kFormBody != GetLE32(form + kFormLength)) return kTreeDamaged;
  const uint32_t kind = GetLE32(form + kFormKind);
  const uint8_t* rec = form + kFormBody;
  if ((kind != kFormFile && kind != kFormFolder) || GetLE32(rec + kKind) != kind) return kTreeDamaged;
  const bool folder = kind == kFormFolder;
  // Held in 64 bits so that adding the fixed part below cannot overflow.
  const uint64_t head = TNSEndOfData(rec);
  if (!folder && GetLE32(rec + kLayout) != 0 && GetLE32(rec + kLayout) != kLayoutChange) return kTreeDamaged;
  if (head + (folder ? kDirPart : TFSPartSize(rec)) > len - kFormBody) return kTreeDamaged;
  // A form stands for one node, so a folder that claims files, subfolders or children is refused.
  if (folder && (GetLE32(rec + head + kDirFiles) != 0 || GetLE32(rec + head + kDirCount) != 0 ||
                 GetLE32(rec + head + kDirChildren) != 0))
    return kTreeDamaged;
  return 0;
}

// The form is checked before info is. The record is decoded with reference 0, since it belongs to
// no node.
int TreeFormToInfo(const uint8_t* form, size_t len, TreeNodeInfo* info) {
  if (int e = TreeCheckNodeForm(form, len)) return e;
  if (!info) return kTreeBadRef;
  TreeRecordToInfo(form + kFormBody, 0, info);
  return 0;
}

// Returns the node's reference, or 0 with the reason in *code. A node that already has the form's
// identity, kind, name and parent is updated in place, so adding the same form twice does not make
// a second node.
int32_t TreeAddForm(TreeNodes& t, int32_t parent, const uint8_t* form, size_t len, bool folder,
                    const uint64_t* span, int* code) {
  // Takes the code when the caller passed no pointer, so err can be written on each path.
  int ignored;
  int& err = code ? *code : ignored;
  err = TreeCheckNodeForm(form, len);
  if (err) return 0;
  // Set ahead for the kind check on the next line, which returns without a code of its own.
  err = kTreeBadRef;
  if ((GetLE32(form + kFormKind) == kFormFolder) != folder) return 0;
  const uint8_t* rec = form + kFormBody;
  const uint32_t recLen = uint32_t(len - kFormBody);
  // Remembers a parent given as 0, which is replaced below. With it a root form can match the root
  // itself, whose parent is not the root.
  const int32_t asked = parent;
  if (parent == 0) parent = t.Root();
  const std::u16string name = TNSGetName(rec);
  const uint64_t id = GetLE64(rec + kIdentity);
  int32_t ref = t.ByIdentity(id);
  const bool same = ref != 0 && (ref < 0) == folder && t.Name(ref) == name &&
                    (t.Parent(ref) == parent || (asked == 0 && ref == t.Root()));
  if (!same) {
    // The platform size is passed along, so the new record has room for it from the start.
    ref = t.Add(parent, name, folder, id, recLen - PlatformAt(rec, folder), &err);
    if (ref == 0) return 0;
  }
  err = Apply(t, ref, rec, recLen, folder, span);
  return err == 0 ? ref : 0;
}

// The form is the header, the top record from its byte 8 on, and then the string table, or a zero
// word when the tree has none.
std::vector<uint8_t> TreeTopForm(const TreeNodes& t) {
  const ElementSpace es = t.Space();
  const auto* top = static_cast<const uint8_t*>(es.LmGet(1));
  const uint32_t size = uint32_t(es.LmSize(1));
  std::vector<uint8_t> out(kFormBody, 0);
  PutLE32(out.data() + kFormKind, kFormTop);
  PutLE32(out.data() + kFormLength, size - 8);
  Append(out, top + 8, size - 8);
  uint8_t* body = out.data() + kFormBody - 8;  // offsets of the top record
  // The root, the flags and the place of the strings hold for this tree alone, so they leave as
  // zero.
  for (uint32_t off : {kTopRoot, kTopFlags, kTopStrings}) PutLE32(body + off, 0);
  // The record's first eight bytes are not part of the body, so they travel in this field.
  std::memcpy(body + kTopHeaderCopy, top, 8);
  const int32_t s = int32_t(t.TopWord(kTopStrings));
  if (s != 0)
    Append(out, static_cast<const uint8_t*>(es.LmGet(s)), size_t(es.LmSize(s)));
  else
    Append32(out, 0);
  return out;
}

// Puts a form's top record and strings into t while t keeps its own root, flags and string
// reference. Bit 0 of flags keeps the tree's date and bit 1 the snapshot date, so 3 keeps both.
int TreeSetTopForm(TreeNodes& t, const uint8_t* form, size_t len, uint32_t flags) {
  constexpr uint32_t kMinTop = kTopSize - 8;
  // The 4 is the smallest string table, the single zero word that TreeTopForm writes for a tree
  // without strings.
  if (!form || len < kFormBody + kMinTop + 4 || GetLE32(form + kFormKind) != kFormTop) return kTreeDamaged;
  const uint32_t n = GetLE32(form + kFormLength);
  if (n < kMinTop || n > len - kFormBody - 4) return kTreeDamaged;
  std::vector<TreeKeyedText> strings;
  const uint8_t* table = form + kFormBody + n;
  // The strings are parsed before the tree is touched, so a damaged table leaves it as it was.
  if (!TreeParseStrings(table, uint32_t(len - kFormBody - n), &strings)) return kTreeDamaged;
  // The record grows when the form's is longer and is not cut when it is shorter.
  if (uint32_t(t.Space().LmSize(1)) < 8 + n && t.SetTopSize(8 + n) != 0) return kTreeNoRoom;
  // These have to be read before the copy below writes over them.
  const uint32_t root = t.TopWord(kTopRoot), treeFlags = t.TopWord(kTopFlags);
  const uint32_t stringsAt = t.TopWord(kTopStrings), counter = t.TopWord(kTopNextId);
  const uint64_t date = t.TopWide(kTopTreeDate), snapshot = t.TopWide(kTopSnapshotDate);
  std::memcpy(static_cast<uint8_t*>(t.Space().LmGet(1)) + 8, form + kFormBody, n);
  t.SetTopWord(kTopRoot, root);
  t.SetTopWord(kTopFlags, treeFlags);
  t.SetTopWord(kTopStrings, stringsAt);
  // The larger counter wins: with 50 in the tree and 20 in the form it stays 50, with 80 in the
  // form it becomes 80.
  if (t.TopWord(kTopNextId) < counter) t.SetTopWord(kTopNextId, counter);
  if (flags & 1) t.SetTopWide(kTopTreeDate, date);
  if (flags & 2) t.SetTopWide(kTopSnapshotDate, snapshot);
  // Set last, once the tree's own string reference is back in place. Strings under keys the form
  // does not have are not removed here, and the first failure ends the loop with its code.
  for (const TreeKeyedText& k : strings)
    if (int e = t.SetString(k.key, k.text)) return e;
  return 0;
}

// The messages.
namespace {
TreeNodes& nodes(ModuleData* self) { return *TreeNodeSpace(self); }

// Copies bytes into mem and their count into *outLen: 0 or kErrNoMemory.
int Hand(const std::vector<uint8_t>& bytes, TMemory* mem, uint32_t* outLen) {
  if (!mem) return kTreeBadRef;
  if (!mem->SetSize(bytes.size())) return kErrNoMemory;
  // The address is asked for after SetSize, when the block has its final size.
  std::memcpy(mem->MemPtr(), bytes.data(), bytes.size());
  if (outLen) *outLen = uint32_t(bytes.size());
  return 0;
}

// One handler for both kinds; TreeFormsDefine binds the file and the folder version to separate
// messages. If the form cannot be made, mem is left alone.
template <bool Folder>
int treGetForm(ModuleData* self, int32_t ref, TMemory* mem, uint32_t* outLen) {
  std::vector<uint8_t> form;
  if (int e = TreeNodeForm(nodes(self), ref, Folder, &form)) return e;
  return Hand(form, mem, outLen);
}

// Hands node ref, just made from form, to the tree's class as a record ('Tstf' /
// 'Tstd'), so a subclass stores its own part: the record is the class's ('TnAl'),
// decoded from the form ('Ta2i'), with the node's fields as made. 0 or a code.
int StoreMade(ModuleData* self, int32_t ref, const uint8_t* form, uint32_t len, bool folder) {
  std::unique_ptr<TreeNodeInfo> info(FromWord<TreeNodeInfo*>(self->send("TnAl"_fc)));
  if (!info) return kErrNoMemory;
  if (int e = int(self->send("Ta2i"_fc, form, len, info.get()))) return e;
  // Fills the record a second time, now from the node itself: the form has no parent and may hold
  // another position and length than the node was given.
  TreeRecordToInfo(nodes(self).Node(ref), ref, info.get());
  return int32_t(self->send(folder ? "Tstd"_fc : "Tstf"_fc, info.get())) == ref ? 0 : kTreeNoRoom;
}
// The common end of both add messages. A code from TreeAddForm skips the class's own store, and
// *out gets the reference when both steps worked, otherwise 0.
int Added(ModuleData* self, int32_t ref, int code, const uint8_t* form, uint32_t len, bool folder, int32_t* out) {
  if (code == 0) code = StoreMade(self, ref, form, len, folder);
  if (out) *out = code == 0 ? ref : 0;
  return code;
}
// The two 64-bit values arrive as halves: posHi 1 with posLo 0x10 is position 0x100000010. They
// replace the position and length in the form.
int treAddFileForm(ModuleData* self, int32_t parent, const uint8_t* form, uint32_t len, uint32_t posLo,
                   uint32_t posHi, uint32_t lenLo, uint32_t lenHi, int32_t* out) {
  const uint64_t span[2] = {uint64_t(posLo) | uint64_t(posHi) << 32, uint64_t(lenLo) | uint64_t(lenHi) << 32};
  int code = 0;
  const int32_t r = TreeAddForm(nodes(self), parent, form, len, false, span, &code);
  return Added(self, r, code, form, len, false, out);
}
// No span is passed, so the folder keeps the position and length its form carries.
int treAddFolderForm(ModuleData* self, int32_t parent, const uint8_t* form, uint32_t len, int32_t* out) {
  int code = 0;
  const int32_t r = TreeAddForm(nodes(self), parent, form, len, true, nullptr, &code);
  return Added(self, r, code, form, len, true, out);
}
// Reads the form alone and uses neither the tree nor the module, so it also works for a form that
// was not added.
int treFormToInfo(ModuleData*, const uint8_t* form, uint32_t len, TreeNodeInfo* info) {
  return TreeFormToInfo(form, len, info);
}
int treGetTopForm(ModuleData* self, TMemory* mem, uint32_t* outLen) {
  return Hand(TreeTopForm(nodes(self)), mem, outLen);
}
int treSetTopForm(ModuleData* self, const TMemory* mem, uint32_t flags) {
  if (!mem) return kTreeBadRef;
  return TreeSetTopForm(nodes(self), static_cast<const uint8_t*>(mem->MemPtr()), mem->GetSize(), flags);
}
}  // namespace

// The names are the messages' interface. StoreMade sends 'Ta2i' itself, so a subclass that answers
// it also takes part in adding a form.
void TreeFormsDefine(ClassData* cls) {
  ModDefine(cls, "Tgaf"_fc, Hnd<treGetForm<false>>);
  ModDefine(cls, "Tgad"_fc, Hnd<treGetForm<true>>);
  ModDefine(cls, "Taaf"_fc, Hnd<treAddFileForm>);
  ModDefine(cls, "Taad"_fc, Hnd<treAddFolderForm>);
  ModDefine(cls, "Ta2i"_fc, Hnd<treFormToInfo>);
  ModDefine(cls, "Tgat"_fc, Hnd<treGetTopForm>);
  ModDefine(cls, "Tsat"_fc, Hnd<treSetTopForm>);
}
