// The PC trees' information texts: a node's information text and export line (host
// texts of group 17581) and the paint flags of the system and profile folders.
#include <initializer_list>
#include <vector>

#include "tree/infotext.h"
#include "windisk/treefat.h"

namespace {
constexpr int kTexts = 17581;
constexpr int32_t kSpecialFolders = 17582;  // the class enumerates the kinds of its lists from here
constexpr uint32_t kSystemFolder = 0x20;
constexpr int64_t kTicksPerMinute = 60LL * 10000000;

// The text (17581, key) filled with words.
TString Filled(uint32_t key, std::initializer_list<intptr_t> words) { return TreeFilledText(kTexts, key, words); }

// A file time of the tree's PC data as a moment: local times of FAT trees are moved
// by the tree's GMT offset. A time of 0 stays unset.
TDate Moment(ModuleData* self, uint64_t ft) {
  TDate d;
  if (ft == 0) return d;
  int32_t gmt = 0, zone = 0, universal = 0;
  self->send("TGZI"_fc, &gmt, &zone, &universal);
  const int64_t shift = universal ? 0 : int64_t(gmt) * kTicksPerMinute;
  return TDate::FromFileTime(uint64_t(int64_t(ft) + shift));
}

// The attribute list: each present item's name in the list's formats, then its end.
TString AttributeList(const TreeNodeInfo& info, bool file) {
  const uint32_t flags = info.words[2], attributes = info.words[1];
  const struct {
    bool present;
    uint32_t name;
  } items[] = {
      {(flags & 0x2) != 0, "ATag"_fc},         {(flags & 0x40) != 0, "AMat"_fc},
      {(attributes & 0x1) != 0, "ARdO"_fc},    {(attributes & 0x2) != 0, "AHid"_fc},
      {(attributes & 0x4) != 0, "ASys"_fc},    {(attributes & 0x20) != 0, "AArc"_fc},
      {(attributes & 0x4000) != 0, "AEnc"_fc}, {file && (flags & 0x20) != 0, "AMsc"_fc},
  };
  std::vector<TString> present;
  for (const auto& item : items)
    if (item.present) present.emplace_back(kTexts, item.name);
  return TreeListText(kTexts, present, "FtsL"_fc, "StsL"_fc);
}

// A folder's kind: plain, the first special kind of the class's lists it passes, or
// the top of a volume (identity 1).
TString FolderKind(ModuleData* self, int32_t ref, uint64_t identity) {
  return TreeFolderKindText(self, ref, identity == 1, kTexts, kSpecialFolders);
}

// The kind and size line of a folder.
TString FolderLine(ModuleData* self, int32_t ref, uint64_t identity) {
  uint64_t total = 0;
  self->send("TSiz"_fc, ref, 0, 0, 0, &total);
  const intptr_t count = self->send("TCnt"_fc, ref, 0, 0, 1) - 1;
  const TString kind = FolderKind(self, ref, identity);
  const TString size = Filled("DiSz"_fc, {intptr_t(TreeKilobytes(total)), count});
  return Filled("PCp2"_fc, {ToWord(&kind), ToWord(&size)});
}

// The kind and size line of a file: its physical length against its size, whole.
TString FileLine(const TreeNodeInfo& info) {
  const auto& f = *static_cast<const VFatFileInfo*>(info.file);
  static constexpr uint32_t kKinds[] = {"FilG"_fc, "FilA"_fc, "FilL"_fc, "FilT"_fc};
  const TString kind(kTexts, kKinds[f.kind < 4 ? f.kind : 0]);
  const uint64_t length = TreeWideWord(info.words + 11);
  const TString size = f.size > length ? Filled("CFSz"_fc, {intptr_t(TreeKilobytes(length)), intptr_t(f.size),
                                                            intptr_t(f.size - length), intptr_t(f.size)})
                                       : Filled("FiSz"_fc, {intptr_t(TreeKilobytes(length)), intptr_t(f.size)});
  return Filled("PCp2"_fc, {ToWord(&kind), ToWord(&size)});
}

// The dates line: creation, last write and last access, the last by date alone but in
// NTFS trees; then the backup date's line when it is set.
TString DateLines(ModuleData* self, const TreeNodeInfo& info, const PcNodeTimes& times) {
  const bool ntfs = IsKindOf(self->cls, gNtFsTreeClass);
  const TString creation = PcDateText(Moment(self, times.creation), "AbvD"_fc);
  const TString write = PcDateText(Moment(self, times.lastWrite), "AbvD"_fc);
  const TString access = PcDateText(Moment(self, times.lastAccess), ntfs ? "AbvD"_fc : "AbvO"_fc);
  TString out = Filled("PCp4"_fc, {ToWord(&creation), ToWord(&write), ToWord(&access)});
  if (!info.date.IsDefault()) {
    const TString backup = PcDateText(info.date.ToTDate(), "AbvD"_fc);
    out.Append(Filled("PCp5"_fc, {ToWord(&backup)}));
  }
  return out;
}

// 'TGIF' (unread, unread, TString* text): the format of the first line. 0.
int tfatNodeGetInfoFormat(ModuleData*, intptr_t, intptr_t, TString* text) {
  if (!text) return kErrBadArgument;
  *text = TString(kTexts, "PCp1"_fc);
  return 0;
}

// 'TGIT' (node, TString* text): the node's information text: its first line, the
// attribute list, kind and size, path, and unless its identity is 2 its dates. 0, or
// the fetch's code (the text then empty).
int tfatNodeGetInfoText(ModuleData* self, int32_t ref, TString* text) {
  if (!text) return kErrBadArgument;
  text->Clear();
  TreeFetchedInfo info(self);
  if (int e = info.Fetch(ref)) return e;
  const bool folder = ref < 0;
  const uint64_t identity = TreeWideWord(info->words + 4);
  const auto* file = static_cast<const VFatFileInfo*>(info->file);
  const uint32_t kind = folder ? 0 : file->kind;
  const intptr_t icon = folder ? (identity == 2 ? 20958 : 20957) : kind == 1 ? 20956 : kind == 2 ? 20699 : 20955;
  TString out = Filled("PCp1"_fc, {icon, ToWord(&info->name)});
  out.Append(AttributeList(*info, !folder));
  out.Append(folder ? FolderLine(self, ref, identity) : FileLine(*info));
  TString path;
  self->send("Tmph"_fc, folder ? ref : int32_t(info->words[3]), &path, 3);
  out.Append(Filled("PCp3"_fc, {ToWord(&path)}));
  if (identity != 2) {
    const PcNodeTimes times = folder ? static_cast<const VFatDirInfo*>(info->dir)->times : file->times;
    out.Append(DateLines(self, *info, times));
  }
  *text = std::move(out);
  return 0;
}

// 'TnEx' (folder F, node N, line kind n, line number k, TString* out): the line of
// format (17581, 'Exp0' + n) filled with N's name, its whole size (a folder: the
// first word of its folder part), its creation and last-write dates (each as its
// text and its file time), the backup date's text, k and F's path. 0 or kTreeBadRef.
int tfatNodeExport(ModuleData* self, int32_t folder, int32_t node, int32_t kind, int32_t number, TString* out) {
  TreeNodes& t = *TreeNodeSpace(self);
  if (!out || !t.Valid(node) || kind < 0 || kind > 9) return kTreeBadRef;
  TString path;
  if (self->send("Tmph"_fc, folder, &path, 0) < 0) return kTreeBadRef;
  const TString name(t.Name(node));
  const uint8_t* p = t.Node(node);
  const uint64_t word = node > 0 ? t.FileSize(node) : GetLE32(p + TNSEndOfData(p) + treefmt::kDirHead);
  TDate creation, write, backup;
  if (int e = int(self->send("TnGD"_fc, node, &creation, &write, &backup))) return e;
  const TString created = PcDateText(creation, "AbvD"_fc), written = PcDateText(write, "AbvD"_fc);
  const TString backed = backup.IsDefault() ? TString(kTexts, "NoDt"_fc) : PcDateText(backup, "Date"_fc);
  *out = Filled(
      "Exp0"_fc + uint32_t(kind),
      {ToWord(&name), intptr_t(word), ToWord(&created), intptr_t(creation.IsDefault() ? 0 : creation.ToFileTime()),
       ToWord(&written), intptr_t(write.IsDefault() ? 0 : write.ToFileTime()), ToWord(&backed), number, ToWord(&path)});
  return 0;
}

// 'TPfS' (four paint words): the first node carrying node flag 0x20 gets 'TPFg' with
// the words and, only then, so does each folder just below the top that passes the
// 'Prof' test. 0, or the first 'TPFg' failure (the others still painted).
int tfatPaintFlagsSysFiles(ModuleData* self, intptr_t a, intptr_t b, intptr_t c, intptr_t d) {
  RNList flagged;
  if (int e = int(self->send("TMLi"_fc, &flagged, kSystemFolder, kSystemFolder))) return e;
  if (flagged.Count() == 0) return 0;
  int first = int(self->send("TPFg"_fc, flagged.Enum(0), a, b, c, d));
  const TreeNodes& t = *TreeNodeSpace(self);
  const int32_t top = t.Root();
  for (uint32_t i = t.FileCount(top); int32_t f = t.Child(top, i); ++i) {
    if (self->send("TTFd"_fc, f, "Prof"_fc) == 0) continue;
    const int e = int(self->send("TPFg"_fc, f, a, b, c, d));
    if (first == 0) first = e;
  }
  return first;
}
}  // namespace

void VFatTreeInfoDefine(ClassData* cls) {
  ModDefine(cls, "TGIF"_fc, Hnd<tfatNodeGetInfoFormat>);
  ModDefine(cls, "TGIT"_fc, Hnd<tfatNodeGetInfoText>);
  ModDefine(cls, "TnEx"_fc, Hnd<tfatNodeExport>);
  ModDefine(cls, "TPfS"_fc, Hnd<tfatPaintFlagsSysFiles>);
}
