// MacTree's texts (host texts of group 16800): a node's information text ('TGIT',
// 'TGIF'), its glyph string ('TGGS'), a file's kind text, a node's export line
// ('TnEx') and the paint flags of the marked nodes ('TPfS').
#include <initializer_list>
#include <vector>

#include "hfsdisk/mactree.h"
#include "tree/infotext.h"

using namespace hfstree;

namespace {
constexpr int32_t kSpecialFolders = 16820;  // the class enumerates special folders from here

// The text (16800, key) filled with words.
TString Filled(uint32_t key, std::initializer_list<intptr_t> words) { return TreeFilledText(kMacTexts, key, words); }
// A four-character code as text; empty for 0.
TString FourChars(uint32_t code) {
  TString out;
  if (code == 0) return out;
  for (int shift = 24; shift >= 0; shift -= 8) out.Append(char16_t(code >> shift & 0xFF));
  return out;
}

// The colour label of Finder flags: bits 1..3.
int32_t LabelOf(uint32_t finderFlags) { return int32_t(finderFlags >> 1 & 7); }

// The attribute list of a fetched node: each present attribute in the list's
// formats, then its end.
TString AttributeList(const TreeNodeInfo& info, bool file) {
  const uint32_t flags = info.words[2], attributes = info.words[1];
  const HfsFileInfo* f = file ? static_cast<const HfsFileInfo*>(info.file) : nullptr;
  const HfsDirInfo* d = file ? nullptr : static_cast<const HfsDirInfo*>(info.dir);
  const uint32_t finder = f ? f->finderFlags : d->finderFlags;
  const uint64_t id = TreeWideWord(info.words + 4);
  const TString linked = Filled("AHdL"_fc, {intptr_t(uint32_t(id)), intptr_t(id >> 32)});
  const struct {
    bool present;
    uint32_t key;
  } items[] = {
      {(flags & 0x2) != 0, "ATag"_fc},
      {(flags & 0x40) != 0, "AMat"_fc},
      {(flags & 0x100) != 0, "ALok"_fc},
      {(finder & kFinderInvisible) != 0, "AInv"_fc},
      {(finder & kFinderNameLocked) != 0, "ANLk"_fc},
      {!file && (attributes & 0x28) == 0x28, "DSPB"_fc},
      {!file && (attributes & 0x28) == 0x20, "DShP"_fc},
      {!file && (attributes & 0x20) == 0 && (attributes & 0x04) != 0, "DShd"_fc},
      {file && (flags & 0x20) != 0, "AMsc"_fc},
      {file && (flags & 0x200) != 0, "ABsy"_fc},
      {file && f && (f->extFinder[9] & 0x8) != 0, "ANoC"_fc},
      {file && (finder & kFinderStationery) != 0, "ASty"_fc},
      {file && (finder & kFinderCustomIcon) != 0, "ACst"_fc},
      {file && TreeWideWord(info.words + 6) != 0, "AHdL"_fc},
  };
  std::vector<TString> present;
  for (const auto& item : items)
    if (item.present) present.push_back(item.key == "AHdL"_fc ? linked : TString(kMacTexts, item.key));
  return TreeListText(kMacTexts, present, "LstF"_fc, "LstS"_fc);
}

// A folder's kind: the level above the root, the first special folder of the
// class's lists it passes, or a plain folder.
TString FolderKind(ModuleData* self, int32_t ref, uint64_t id) {
  return TreeFolderKindText(self, ref, id == kAboveRootId, kMacTexts, kSpecialFolders);
}
// A file's kind by its mode, then as an alias or by its type and creator.
TString FileKind(ModuleData* self, int32_t ref, const HfsFileInfo& f) {
  const intptr_t major = f.device >> 8 & 0xFF, minor = f.device & 0xFF;
  switch (f.mode & kModeTypeMask) {
    case kModeBlockDevice: return Filled("UxBS"_fc, {major, minor});
    case kModeCharDevice: return Filled("UxCS"_fc, {major, minor});
    case kModePipe: return TString(kMacTexts, "UxPi"_fc);
    case kModeLink: return TString(kMacTexts, "UxSL"_fc);
    case kModeSocket: return TString(kMacTexts, "UxSk"_fc);
    case 0: case kModeRegular: break;
    default: return Filled("UxUn"_fc, {intptr_t(f.mode & kModeTypeMask)});
  }
  if (f.finderFlags & kFinderAlias) return TString(kMacTexts, "AliT"_fc);
  const TString kind = MacKindText(self, ref), type = FourChars(f.type), creator = FourChars(f.creator);
  return Filled("TCFt"_fc, {ToWord(&kind), ToWord(&type), ToWord(&creator)});
}

// 'TGIF' (unread, unread, TString*): the information text's first format. 0.
int tmacGetInfoFormat(ModuleData*, intptr_t, intptr_t, TString* text) {
  if (!text) return kErrBadArgument;
  *text = TString(kMacTexts, "Par1"_fc);
  return 0;
}

// 'TGIT' (node, TString*): the information text: header, attributes, kind and size,
// path, dates, end. 0, or the fetch's code (the text then empty).
int tmacGetInfoText(ModuleData* self, int32_t ref, TString* text) {
  if (!text) return kErrBadArgument;
  text->Clear();
  TreeFetchedInfo info(self);
  if (int e = info.Fetch(ref)) return e;
  const bool file = ref > 0;
  const auto* f = static_cast<const HfsFileInfo*>(info->file);
  const auto* d = static_cast<const HfsDirInfo*>(info->dir);
  const uint64_t id = TreeWideWord(info->words + 4);
  const intptr_t glyph = file ? (f->type == "APPL"_fc ? 20956 : 20955) : (id == kRootFolderId ? 20958 : 20957);
  const bool marked = file && ((f->finderFlags & kFinderAlias) || (f->mode & kModeTypeMask) == kModeLink);
  const TString marker(marked ? u"I" : u" ");
  TString colour, label;
  MacColorLabel(LabelOf(file ? f->finderFlags : d->finderFlags), &colour, &label);
  TString out = Filled("Par1"_fc, {glyph, ToWord(&marker), ToWord(&info->name), ToWord(&label)});
  out.Append(AttributeList(*info, file));
  TString kind, size;
  if (file) {
    kind = FileKind(self, ref, *f);
    const uint64_t data = MacDataSize(*TreeNodeSpace(self), ref), total = data + f->rsrcSize;
    size = total > data ? Filled("CFSz"_fc, {intptr_t(uint32_t(TreeKilobytes(data))), intptr_t(uint32_t(total)),
                                             intptr_t(uint32_t(f->rsrcSize)), intptr_t(uint32_t(total))})
                        : Filled("FiSz"_fc, {intptr_t(uint32_t(TreeKilobytes(data))), intptr_t(uint32_t(total))});
  } else {
    kind = FolderKind(self, ref, id);
    uint64_t total = 0;
    self->send("TSiz"_fc, ref, 0, 0, 1024, &total);
    size = Filled("DiSz"_fc, {intptr_t(TreeKilobytes(total)), self->send("TCnt"_fc, ref, 0, 0, 1) - 1});
  }
  out.Append(Filled("Par2"_fc, {ToWord(&kind), ToWord(&size)}));
  TString path;
  self->send("Tmph"_fc, file ? int32_t(info->words[3]) : ref, &path, 1);
  out.Append(Filled("Par3"_fc, {ToWord(&path)}));
  const uint32_t created = file ? f->created : d->created;
  if ((created & 0x7FFFFFFF) != 0) {
    const TString c = MacDateText(created, "AbvD"_fc), m = MacDateText(file ? f->modified : d->modified, "AbvD"_fc);
    out.Append(Filled("Par4"_fc, {ToWord(&c), ToWord(&m)}));
    const struct {
      uint32_t date, key;
    } more[] = {{file ? f->extra : d->extra, "Pa4A"_fc},
                {file ? f->accessed : d->accessed, "Pa4B"_fc},
                {file ? f->backup : d->backup, "Pa4C"_fc}};
    for (const auto& x : more) {
      if (x.date == 0) continue;
      const TString t = MacDateText(x.date, "AbvD"_fc);
      out.Append(Filled(x.key, {ToWord(&t)}));
    }
  }
  out.Append(TString(kMacTexts, "Last"_fc));
  *text = std::move(out);
  return 0;
}

// 'TGGS' (node, TString*, state): the glyph string: 'Glyf' with the colour's name and
// the glyph (-1 when state is below 0). 0 or kTreeBadRef.
int tmacGetGlyphString(ModuleData* self, int32_t ref, TString* out, int32_t state) {
  TreeNodes& t = *TreeNodeSpace(self);
  if (ref == 0) ref = t.Root();
  if (!out || !t.Valid(ref)) return kTreeBadRef;
  intptr_t glyph;
  if (ref > 0) {
    glyph = MacWord(t, ref, kType) == "APPL"_fc ? 20609 : 20601;
  } else if (t.Parent(ref) == 0) {
    const uint32_t kind = t.TopWord(treefmt::kTopKind);
    glyph = kind == "Rslt"_fc || kind == "Arcv"_fc || kind == "Suro"_fc ? 20600
            : kind == "Subv"_fc                                         ? 20627
            : kind == "Flop"_fc                                         ? 20512
                                                                        : 20611;
  } else {
    glyph = state > 0 ? 20607 : 20603;
  }
  if (state < 0) glyph = -1;
  TString colour, label;
  MacColorLabel(LabelOf(MacWord(t, ref, MacFinderFlagsAt(ref))), &colour, &label);
  *out = Filled("Glyf"_fc, {ToWord(&colour), glyph});
  return 0;
}

// 'TnEx' (folder, file, format index, extra word, TString*): the line of (16800,
// 'Exp0' + index) with the name, both forks' whole size, the creation, modification
// and backup dates as texts ('NoDt' for no backup date), type, creator, the extra
// word and the folder's path. 0 or kTreeBadRef.
int tmacNodeExport(ModuleData* self, int32_t folder, int32_t node, int32_t index, intptr_t extra, TString* out) {
  TreeNodes& t = *TreeNodeSpace(self);
  if (!out || !t.Valid(node) || index < 0 || index > 9) return kTreeBadRef;
  TString path;
  if (self->send("Tmph"_fc, folder, &path, 0) < 0) return kTreeBadRef;
  const TString name(t.Name(node));
  const uint64_t size = node > 0 ? MacFileSize(t, node, 0) : 0;
  const uint32_t backup = MacWord(t, node, MacBackupAt(node));
  const TString created = MacDateText(MacWord(t, node, MacCreatedAt(node)), "Date"_fc);
  const TString modified = MacDateText(MacWord(t, node, MacModifiedAt(node)), "Date"_fc);
  const TString backed = backup == 0 ? TString(kMacTexts, "NoDt"_fc) : MacDateText(backup, "Date"_fc);
  const TString type = FourChars(node > 0 ? MacWord(t, node, kType) : 0);
  const TString creator = FourChars(node > 0 ? MacWord(t, node, kCreator) : 0);
  *out = Filled("Exp0"_fc + uint32_t(index), {ToWord(&name), intptr_t(size), ToWord(&created), ToWord(&modified),
                                              ToWord(&backed), ToWord(&type), ToWord(&creator), extra, ToWord(&path)});
  return 0;
}

// 'TPfS' (four paint words): the first node of the tree's marked-node list (mark 32)
// gets 'TPFg' with the words. 0 or the code of either.
int tmacPaintFlags(ModuleData* self, intptr_t a, intptr_t b, intptr_t c, intptr_t d) {
  RNList marked;
  if (int e = int(self->send("TMLi"_fc, &marked, 32, 32))) return e;
  if (marked.Count() == 0 || marked.Enum(0) == 0) return 0;
  return int(self->send("TPFg"_fc, marked.Enum(0), a, b, c, d));
}
}  // namespace

int MacColorLabel(int32_t n, TString* name, TString* label) {
  if (n < 0 || n > 7) return -1;
  if (name) *name = TString(kMacTexts, "Col0"_fc + uint32_t(n));
  if (label) *label = TString(kMacTexts, "Lab0"_fc + uint32_t(n));
  return 0;
}

TString MacKindText(ModuleData* tree, int32_t ref) {
  if (ref < 1) return TString();
  const uint32_t type = MacWord(*TreeNodeSpace(tree), ref, kType);
  return TString(kMacTexts, type == "APPL"_fc ? "FilA"_fc : type == "TEXT"_fc || type == "ttro"_fc ? "FilT"_fc : "FilG"_fc);
}

TString MacDateText(uint32_t mac, uint32_t key) {
  TString out;
  if (mac == 0) return out;
  // The Mac's own clock reading: the fields of the count, no zone applied.
  const int64_t days = int64_t(mac / 86400) - 24107;  // from 1970-01-01
  const uint32_t secs = mac % 86400;
  // Civil date of a day count (proleptic Gregorian).
  const int64_t z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097, yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2);
  const intptr_t words[10] = {intptr_t(year), intptr_t(month), intptr_t(day),
                              intptr_t(secs / 3600), intptr_t(secs / 60 % 60), intptr_t(secs % 60)};
  out.ParseTemplate(TString(kMacTexts, key), words);
  return out;
}

void MacTreeInfoDefine(ClassData* cls) {
  ModDefine(cls, "TGIF"_fc, Hnd<tmacGetInfoFormat>);
  ModDefine(cls, "TGIT"_fc, Hnd<tmacGetInfoText>);
  ModDefine(cls, "TGGS"_fc, Hnd<tmacGetGlyphString>);
  ModDefine(cls, "TnEx"_fc, Hnd<tmacNodeExport>);
  ModDefine(cls, "TPfS"_fc, Hnd<tmacPaintFlags>);
}
