// The Mac <-> PC catalog tree converters '@M2P' and '@P2M': the destination takes the
// source's node space, then every node gets the other platform's part, dates and a
// name its file system accepts.
#include "hfsdisk/mactreecvt.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "footing/footing.h"
#include "hfsdisk/mactree.h"
#include "hostio/pcstring.h"
#include "spine/debuglog.h"
#include "tree/treeclass.h"

ClassData* gMac2PcTreeCvtClass = nullptr;
ClassData* gPc2MacTreeCvtClass = nullptr;

using hostio::TPCString;
using namespace hfstree;
using namespace treefmt;

namespace mactreecvt {
namespace {
constexpr int64_t kTicksPerMs = 10000;
constexpr int64_t kEpochGapMs = 11644473600000LL;  // 1601 to 1970
}  // namespace

uint64_t LocalToUniversal(uint64_t local) {
  if (local == 0) return 0;
  const int64_t ms = int64_t(local) / kTicksPerMs, rest = int64_t(local) % kTicksPerMs;
  const uint64_t u = TCalendar::FromMilliseconds(ms - kEpochGapMs).ToDate().ToFileTime();
  return u == 0 ? local : u + uint64_t(rest);
}
uint64_t UniversalToLocal(uint64_t universal) {
  if (universal == 0) return 0;
  const int64_t rest = int64_t(universal) % kTicksPerMs;
  const TCalendar c = TCalendar::FromDate(TDate::FromFileTime(universal - uint64_t(rest)));
  const int64_t ms = c.Milliseconds() + kEpochGapMs;
  return ms <= 0 ? universal : uint64_t(ms * kTicksPerMs + rest);
}
}  // namespace mactreecvt

namespace {
using mactreecvt::LocalToUniversal;
using mactreecvt::UniversalToLocal;

constexpr uint32_t kConverterPool = "TRCN"_fc;
constexpr int kMaxName = 255;
constexpr uint64_t kSecond = 10000000;  // file-time units
constexpr uint64_t kDay = 86400 * kSecond;
constexpr uint32_t kPcDataSize = 24;  // creation, last write, last access (FILETIMEs)
constexpr uint32_t kPcCreation = 0, kPcLastWrite = 8, kPcLastAccess = 16;
constexpr uint32_t kAttrFolder = 0x10;

// The characters PC names refuse (position i stands as U+F001 + i on NTFS), and the
// further ones FAT refuses.
constexpr char16_t kStandInFirst = 0xF001;
constexpr int kIllegalCount = 39;
constexpr char16_t kStandInSpace = 0xF028, kStandInDot = 0xF029, kStandInEth = 0xF02A;
char16_t IllegalAt(int i) {
  static const char16_t kTail[] = u"\"*/<>?\\|";
  return i < 31 ? char16_t(i + 1) : kTail[i - 31];
}

// The converter's data, fields in order; guarded by its caller's thread.
struct TreeCvtData {
  uint32_t srcSig;
  uint32_t dstSig;
  ModuleData* src;
  ModuleData* dst;
  int32_t zone1;  // universal time = local time + zone1 (minutes), when the words were taken
  int32_t zone2;
};

bool IsPcSig(uint32_t sig) { return sig == "@tft"_fc || sig == "@tf3"_fc || sig == "@tnt"_fc; }
bool IsNtfs(uint32_t sig) { return sig == "@tnt"_fc; }
bool IsHfs(uint32_t sig) { return sig == "@ths"_fc; }
// The tree carries a time zone: its words are not both 0 (a tree without one keeps
// its dates as they are).
bool HasZone(const TreeCvtData& d) { return d.zone1 != 0 || d.zone2 != 0; }

TreeCvtData* Slice(ModuleData* self, ClassData* cls) { return SliceOf<TreeCvtData>(self, cls); }

intptr_t Setup(ModuleData* self, ClassData* cls, ModuleData* src, ModuleData* dst) {
  new (Slice(self, cls)) TreeCvtData{0, 0, nullptr, nullptr, 0, 0};
  SliceState(self, cls) |= kSliceSetUp;
  cls->pass("Setu"_fc);
  TreeCvtData* d = Slice(self, cls);
  d->src = src;
  d->dst = dst;
  if (src) d->srcSig = uint32_t(src->send("Tgcs"_fc));
  if (dst) d->dstSig = uint32_t(dst->send("Tgcs"_fc));
  return 0;
}
intptr_t Dispose(ModuleData* self, ClassData* cls) {
  Slice(self, cls)->~TreeCvtData();
  SliceState(self, cls) |= kSliceTornDown;
  return cls->pass("Dspo"_fc);
}
int Bid(ModuleData* cls, bool answers, ClassData** answer, int32_t* bid) {
  if (!answers || !bid || *bid >= 1) return 0;
  *bid = 1;
  if (answer) *answer = static_cast<ClassData*>(cls);
  return 0;
}

// Where the platform part of a record of len bytes begins, or 0 when the parts before
// it do not fit.
uint32_t PartAt(const uint8_t* rec, uint64_t len) {
  if (!rec || len < kName + 2) return 0;
  const uint64_t head = TNSEndOfData(rec);
  const uint32_t kind = GetLE32(rec + kKind);
  if (kind == kFormFile) return head + TFSPartSize(rec) <= len ? uint32_t(head + TFSPartSize(rec)) : 0;
  if (kind != kFormFolder || head + kDirPart > len) return 0;
  const uint64_t at = head + kDirChildren + 4 * (uint64_t(GetLE32(rec + head + kDirCount)) + 1);
  return at <= len ? uint32_t(at) : 0;
}

// The platform part of node ref as a block of size bytes (missing bytes 0); the part's
// offset in *at. False for a bad reference or record.
bool ReadPart(TreeNodes& t, int32_t ref, uint32_t size, std::vector<uint8_t>* out, uint32_t* at) {
  const uint8_t* rec = t.Node(ref);
  if (!rec) return false;
  const int32_t size0 = t.Space().LmSize(ref < 0 ? -ref : ref);
  const uint64_t len = size0 > 0 ? uint64_t(size0) : 0;
  *at = PartAt(rec, len);
  if (*at == 0) return false;
  out->assign(size, 0);
  const uint64_t have = len - *at < size ? len - *at : size;
  std::memcpy(out->data(), rec + *at, size_t(have));
  return true;
}
// Sizes node ref's record to end after a zeroed platform part of size bytes at at.
// The part, or null when the space cannot grow.
uint8_t* ResizePart(TreeNodes& t, int32_t ref, uint32_t at, uint32_t size) {
  if (t.Space().LmSet(ref < 0 ? -ref : ref, at + size) != 0) return nullptr;
  uint8_t* rec = t.Node(ref);
  if (!rec) return nullptr;
  PutLE32(rec + kAttributes, 0);
  std::memset(rec + at, 0, size);
  return rec + at;
}

uint64_t FileTimeOfMac(uint32_t mac) { return mac == 0 ? 0 : TDate::FromMacDateTime(mac).ToFileTime(); }
uint32_t MacOfFileTime(uint64_t ft) { return ft == 0 ? 0 : TDate::FromFileTime(ft).ToMacDateTime(); }

// Gives node ref the fixed name, numbered while its folder holds the candidate.
int Rename(const TreeCvtData& d, int32_t ref, const std::u16string& fixed, bool toPc) {
  TreeNodes& t = *TreeNodeSpace(d.dst);
  const int32_t parent = t.Parent(ref);
  const auto holds = [&](const std::u16string& n) {
    return parent != 0 && d.dst->send("Tpth"_fc, parent, n.data(), int32_t(n.size()), 0, 0) != 0;
  };
  std::u16string candidate = fixed;
  for (int count = 1; holds(candidate); ++count) {
    // A folder's name has no extension; on the Mac a leading '.' starts none either.
    const bool noExt = ref < 0 || (!toPc && fixed.rfind(u'.') == 0);
    TPCString next, base, suffix, ext;
    if (next.AddSuffix(TPCString(fixed.data(), short(fixed.size())), base, suffix, ext, u'-', count,
                       noExt ? 1 : 0, kMaxName)) {
      candidate.assign(next.Data(), size_t(next.Length()));
    } else {
      const TString shown(fixed);
      DebugLogf(0x603, "mptcConvertNode: can't add suffix to the name %s", &shown);
      candidate = fixed;
      break;
    }
  }
  const TString given(candidate);
  return int(d.dst->send("tndr"_fc, ref, &given));
}

// Node ref of the destination, Mac to PC. 0 or a code.
int MacNodeToPc(const TreeCvtData& d, int32_t ref) {
  TreeNodes& t = *TreeNodeSpace(d.dst);
  const bool file = ref > 0;
  std::vector<uint8_t> mac;
  uint32_t at = 0;
  if (!ReadPart(t, ref, file ? kFileData : kDirData, &mac, &at)) return kTreeBadRef;
  uint64_t created = FileTimeOfMac(GetLE32(mac.data() + MacCreatedAt(ref)));
  uint64_t modified = FileTimeOfMac(GetLE32(mac.data() + MacModifiedAt(ref)));
  uint64_t accessed = FileTimeOfMac(GetLE32(mac.data() + (file ? kFileAccessed : kDirAccessed)));
  if (!IsNtfs(d.dstSig)) {
    modified -= modified % kSecond;
    if ((modified / kSecond) % 2 != 0) modified += kSecond;
    accessed -= accessed % kDay;
  } else if (HasZone(d)) {
    created = LocalToUniversal(created);
    modified = LocalToUniversal(modified);
    accessed = LocalToUniversal(accessed);
  }
  uint8_t* p = ResizePart(t, ref, at, kPcDataSize);
  if (!p) return kTreeNoRoom;
  PutLE64(p + kPcCreation, created);
  PutLE64(p + kPcLastWrite, modified);
  PutLE64(p + kPcLastAccess, accessed);

  const std::u16string name = t.Name(ref);
  TPCString fixed(name.data(), short(name.size()));
  if (!fixed.FixBadName(1, IsNtfs(d.dstSig) ? 1 : 0, kMaxName)) return 0;
  return Rename(d, ref, std::u16string(fixed.Data(), size_t(fixed.Length())), true);
}

// Node ref of the destination, PC to Mac. 0 or a code.
int PcNodeToMac(const TreeCvtData& d, int32_t ref) {
  TreeNodes& t = *TreeNodeSpace(d.dst);
  const bool file = ref > 0;
  std::vector<uint8_t> pc;
  uint32_t at = 0;
  if (!ReadPart(t, ref, kPcDataSize, &pc, &at)) return kTreeBadRef;
  uint64_t created = GetLE64(pc.data() + kPcCreation), modified = GetLE64(pc.data() + kPcLastWrite);
  const uint32_t backup = MacOfFileTime(GetLE64(t.Node(ref) + kDate));
  if (IsNtfs(d.srcSig) && HasZone(d)) {
    created = UniversalToLocal(created);
    modified = UniversalToLocal(modified);
  }
  uint8_t* p = ResizePart(t, ref, at, file ? kFileData : kDirData);
  if (!p) return kTreeNoRoom;
  PutLE32(t.Node(ref) + kAttributes, file ? 0 : kAttrFolder);
  PutLE32(p + MacCreatedAt(ref), MacOfFileTime(created));
  PutLE32(p + MacModifiedAt(ref), MacOfFileTime(modified));
  PutLE32(p + MacBackupAt(ref), backup);
  if (file) {
    PutLE32(p + kType, "TEXT"_fc);
    PutLE32(p + kCreator, "ZIZO"_fc);
  }

  std::u16string name = t.Name(ref);
  bool changed = false;
  for (char16_t& c : name) {
    const char16_t was = c;
    if (c >= kStandInFirst && c < kStandInFirst + kIllegalCount)
      c = IllegalAt(c - kStandInFirst);
    else if (c == kStandInSpace)
      c = u' ';
    else if (c == kStandInDot)
      c = u'.';
    else if (c == kStandInEth)
      c = 0x00F0;
    changed = changed || c != was;
  }
  return changed ? Rename(d, ref, name, false) : 0;
}

// 'TCon' of either class. 0 or the first failure's code.
int Convert(TreeCvtData* d, bool toPc) {
  const bool pair = toPc ? IsHfs(d->srcSig) && IsPcSig(d->dstSig)
                         : (IsPcSig(d->srcSig) || IsHfs(d->srcSig)) && IsHfs(d->dstSig);
  if (!d->src || !d->dst || d->src == d->dst || !pair) return kErrBadArgument;
  // The destination takes the source's node space, its top record cut to the
  // library's part (each class reads its own words from there on).
  TreeData* s = TreeDataOf(d->src);
  const int changed = s->changed;
  d->src->send("Tchg"_fc);
  s->changed = changed;
  auto image = std::make_unique<TMemory>();
  if (s->nodes->Image(image.get()) != 0) return kErrNoMemory;
  TreeNodes& t = *TreeNodeSpace(d->dst);
  if (int e = t.Load(std::move(image))) return e;
  if (t.Space().LmSize(1) > int32_t(kTopSize) && t.Space().LmSet(1, kTopSize) != 0) return kTreeNoRoom;
  if (int e = int(d->dst->send("Trdm"_fc))) return e;
  if (!toPc && d->srcSig == d->dstSig) return 0;
  if (toPc) d->dst->send("Tsba"_fc);

  d->src->send("TGZI"_fc, &d->zone1, &d->zone2, nullptr);
  d->dst->send("TSZI"_fc, d->zone1, d->zone2);
  TString root;
  d->src->send("TRpa"_fc, &root);
  std::u16string path = root.Str();
  for (char16_t& c : path)
    if (c == (toPc ? u':' : u'\\')) c = toPc ? u'\\' : u':';
  const TString rootPath(path), none;
  d->dst->send("Tsrp"_fc, &rootPath, &none, &rootPath, 0);

  // Renames move nodes within their folders' lists and the folder list itself: every
  // reference is taken before the first node changes, so each is converted once.
  std::vector<int32_t> refs;
  for (int32_t n = 0;; ++n) {
    const auto folder = int32_t(d->dst->send("Taen"_fc, n));
    if (folder == 0) break;
    const uint8_t* rec = t.Node(folder);
    if (!rec) return kTreeBadRef;
    const uint32_t head = TNSEndOfData(rec);
    if (int64_t(head) + kDirPart > t.Space().LmSize(-folder)) return kTreeDamaged;
    refs.push_back(folder);
    const uint32_t files = GetLE32(rec + head + kDirFiles);
    for (uint32_t j = 0; j < files; ++j) refs.push_back(int32_t(GetLE32(rec + head + kDirChildren + 4 * j)));
  }
  for (int32_t ref : refs)
    if (int e = toPc ? MacNodeToPc(*d, ref) : PcNodeToMac(*d, ref)) return e;
  if (!toPc) d->dst->send("Tsba"_fc);
  return 0;
}

// Mac to PC.
intptr_t mptcSetup(ModuleData* self, ModuleData* src, ModuleData* dst) {
  return Setup(self, gMac2PcTreeCvtClass, src, dst);
}
intptr_t mptcDispose(ModuleData* self) { return Dispose(self, gMac2PcTreeCvtClass); }
intptr_t mptcConvert(ModuleData* self) { return Convert(Slice(self, gMac2PcTreeCvtClass), true); }
int mptcFindConvertor(ModuleData* cls, uint32_t from, uint32_t to, ClassData** answer, int32_t* bid) {
  return Bid(cls, IsHfs(from) && IsPcSig(to), answer, bid);
}
void Mac2PcClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<mptcSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<mptcDispose>);
  ModDefine(cls, "TCon"_fc, Hnd<mptcConvert>);
  ModDefineClass(cls, "Txco"_fc, Hnd<mptcFindConvertor>);
  cls->send("poAd"_fc, intptr_t(kConverterPool));
}
void Mac2PcBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@M2P"_fc, 1, sizeof(TreeCvtData), Mac2PcClassBuild, &gMac2PcTreeCvtClass);
}
ModuleData* gMac2PcBoot = MakeBoot("@roo"_fc, Mac2PcBootProc);

// PC to Mac.
intptr_t pmtcSetup(ModuleData* self, ModuleData* src, ModuleData* dst) {
  return Setup(self, gPc2MacTreeCvtClass, src, dst);
}
intptr_t pmtcDispose(ModuleData* self) { return Dispose(self, gPc2MacTreeCvtClass); }
intptr_t pmtcConvert(ModuleData* self) { return Convert(Slice(self, gPc2MacTreeCvtClass), false); }
int pmtcFindConvertor(ModuleData* cls, uint32_t from, uint32_t to, ClassData** answer, int32_t* bid) {
  return Bid(cls, (IsPcSig(from) || IsHfs(from)) && IsHfs(to), answer, bid);
}
void Pc2MacClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<pmtcSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<pmtcDispose>);
  ModDefine(cls, "TCon"_fc, Hnd<pmtcConvert>);
  ModDefineClass(cls, "Txco"_fc, Hnd<pmtcFindConvertor>);
  cls->send("poAd"_fc, intptr_t(kConverterPool));
}
void Pc2MacBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@P2M"_fc, 1, sizeof(TreeCvtData), Pc2MacClassBuild, &gPc2MacTreeCvtClass);
}
ModuleData* gPc2MacBoot = MakeBoot("@roo"_fc, Pc2MacBootProc);
}  // namespace
