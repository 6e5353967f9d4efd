// '@PTV', the converter between PC catalog trees ('@tft', '@tf3', '@tnt'): the
// destination takes the source's node space, then names and times its file system
// accepts. Found by the tree library on pool 'TRCN' (outside/tree/convert.cpp).
#include "windisk/pctreecvt.h"

#include <map>
#include <new>
#include <set>
#include <vector>

#include "hostio/pcstring.h"
#include "spine/debuglog.h"
#include "tree/treeclass.h"
#include "windisk/treefat.h"

ClassData* gPcTreeCvtClass = nullptr;

using hostio::TPCString;
using namespace treefmt;

namespace {
constexpr uint32_t kConverterPool = "TRCN"_fc;
constexpr int kMaxName = 255;
constexpr uint64_t kSecond = 10000000;        // file-time units
constexpr uint64_t kDay = 86400 * kSecond;
constexpr int64_t kMinute = 60 * int64_t(kSecond);

// The converter's data, fields in order; guarded by its caller's thread.
struct PcTreeCvtData {
  uint32_t srcSig;
  uint32_t dstSig;
  ModuleData* src;
  ModuleData* dst;
  int32_t gmtOffset;  // the source's: universal time = local time + offset (minutes)
};

PcTreeCvtData* cd(ModuleData* self) { return SliceOf<PcTreeCvtData>(self, gPcTreeCvtClass); }

bool IsPcSig(uint32_t sig) { return sig == "@tft"_fc || sig == "@tf3"_fc || sig == "@tnt"_fc; }
bool IsNtfs(uint32_t sig) { return sig == "@tnt"_fc; }

intptr_t pctcSetup(ModuleData* self, ModuleData* src, ModuleData* dst) {
  new (cd(self)) PcTreeCvtData{0, 0, nullptr, nullptr, 0};
  SliceState(self, gPcTreeCvtClass) |= kSliceSetUp;
  gPcTreeCvtClass->pass("Setu"_fc, src, dst);
  PcTreeCvtData* d = cd(self);
  d->src = src;
  d->dst = dst;
  if (src) d->srcSig = uint32_t(src->send("Tgcs"_fc));
  if (dst) d->dstSig = uint32_t(dst->send("Tgcs"_fc));
  return intptr_t(d->dstSig);
}
intptr_t pctcDispose(ModuleData* self) {
  cd(self)->~PcTreeCvtData();
  SliceState(self, gPcTreeCvtClass) |= kSliceTornDown;
  return gPcTreeCvtClass->pass("Dspo"_fc);
}

// Class-level 'Txco' (source sig, destination sig, answer, bid).
int pctcFindConvertor(ModuleData* cls, uint32_t from, uint32_t to, ClassData** answer, int32_t* bid) {
  if (!IsPcSig(from) || !IsPcSig(to) || !bid || *bid > 0) return 0;
  *bid = 1;
  if (answer) *answer = static_cast<ClassData*>(cls);
  return 0;
}

// The times of one node as the destination keeps them (0 stays 0).
PcNodeTimes ConvertTimes(const PcTreeCvtData& d, PcNodeTimes t) {
  if (!IsNtfs(d.dstSig)) {
    if (t.lastWrite != 0) {
      t.lastWrite -= t.lastWrite % kSecond;
      if ((t.lastWrite / kSecond) % 2 != 0) t.lastWrite += kSecond;
    }
    t.lastAccess -= t.lastAccess % kDay;
  }
  if (IsNtfs(d.srcSig) != IsNtfs(d.dstSig)) {
    const int64_t shift = int64_t(d.gmtOffset) * kMinute * (IsNtfs(d.srcSig) ? -1 : 1);
    for (uint64_t* v : {&t.creation, &t.lastWrite, &t.lastAccess})
      if (*v != 0) *v = uint64_t(int64_t(*v) + shift);
  }
  return t;
}

// The private-use stand-ins of characters Windows refuses in names (the Mac form
// FixBadName makes, which the file layer also gives such names): a FAT volume has
// no such form, so each counts as the character it stands for.
bool StandsForBadUnit(char16_t c) { return c >= 0xF001 && c <= 0xF029; }

// Names already given in each folder, case-folded: a FAT volume tells names apart
// only up to case.
using Settled = std::map<int32_t, std::set<std::u16string>>;
std::u16string Folded(const TPCString& n) {
  std::u16string s(n.Data(), size_t(n.Length()));
  TreeFoldName(&s);
  return s;
}

// A legal name for the destination: the name with FixBadName's changes, numbered
// while the parent holds the candidate (on FAT also up to case, among the names
// given before). Empty when the name stays.
std::u16string LegalName(const PcTreeCvtData& d, int32_t ref, const std::u16string& name, int32_t parent,
                         Settled* settled) {
  const bool ntfs = IsNtfs(d.dstSig);
  TPCString fixed(name.data(), short(name.size()));
  int changed = 0;
  if (!ntfs) {
    std::u16string plain = name;
    for (char16_t& c : plain)
      if (StandsForBadUnit(c)) c = u'-', changed = 1;
    if (changed) fixed = TPCString(plain.data(), short(plain.size()));
  }
  if (fixed.FixBadName(1, ntfs ? 1 : 0, kMaxName)) changed = 1;
  std::set<std::u16string>* given = parent != 0 && !ntfs ? &(*settled)[parent] : nullptr;
  const auto holds = [&](const TPCString& n, bool first) {
    if (parent == 0) return false;
    if (given && given->count(Folded(n))) return true;
    return !(first && !changed) && d.dst->send("Tpth"_fc, parent, n.Data(), int32_t(n.Length()), 0, 0) != 0;
  };
  TPCString candidate(fixed), base, suffix, ext;
  for (int count = 1; holds(candidate, count == 1); ++count) {
    TPCString next;
    if (!next.AddSuffix(fixed, base, suffix, ext, u'-', count, ref < 0 ? 1 : 0, kMaxName)) {
      const TString shown(candidate.Data(), size_t(candidate.Length()));
      DebugLogf(0x603, "pctcConvertNode: can't add suffix to the name %s", &shown);
      break;
    }
    candidate = next;
    changed = 1;
  }
  if (given) given->insert(Folded(candidate));
  return changed ? std::u16string(candidate.Data(), size_t(candidate.Length())) : std::u16string();
}

// Converts node ref of the destination: its times, then its name. 0 or a code.
int ConvertNode(const PcTreeCvtData& d, int32_t ref, Settled* settled) {
  TreeNodes& t = *TreeNodeSpace(d.dst);
  const auto* rec = FromWord<const uint8_t*>(d.dst->send("Tgno"_fc, ref));
  if (!rec) return kTreeBadRef;
  const PcNodeTimes before = PcTimesOfRecord(rec, size_t(t.Space().LmSize(ref < 0 ? -ref : ref)));
  const PcNodeTimes after = ConvertTimes(d, before);
  if (!(after == before))
    if (int e = VFatTreeSetTimes(d.dst, ref, after)) return e;
  const std::u16string name = LegalName(d, ref, t.Name(ref), t.Parent(ref), settled);
  if (name.empty()) return 0;
  const TString given(name);
  return int(d.dst->send("tndr"_fc, ref, &given));
}

// 'TCon': 0 or the first failure's code.
intptr_t pctcConvert(ModuleData* self) {
  PcTreeCvtData* d = cd(self);
  if (!d->src || !d->dst || !IsPcSig(d->srcSig) || !IsPcSig(d->dstSig)) return kErrBadArgument;
  if (int e = TreeCopyWhole(d->src, d->dst)) return e;
  if (!IsNtfs(d->srcSig) && !IsNtfs(d->dstSig)) return 0;
  d->gmtOffset = 0;
  d->src->send("TGZI"_fc, &d->gmtOffset, nullptr, nullptr);
  // Renames move nodes within their folders' lists and the folder list itself: every
  // reference is taken before the first node changes, so each is converted once.
  std::vector<int32_t> refs;
  for (int32_t i = 0;; ++i) {
    const auto folder = int32_t(d->dst->send("Taen"_fc, i));
    if (folder == 0) break;
    const auto* rec = FromWord<const uint8_t*>(d->dst->send("Tgno"_fc, folder));
    if (!rec) return kTreeBadRef;
    const uint8_t* part = rec + TNSEndOfData(rec);
    const uint32_t files = GetLE32(part + kDirFiles);
    for (uint32_t j = 0; j < files; ++j) refs.push_back(int32_t(GetLE32(part + kDirChildren + 4 * j)));
    refs.push_back(folder);
  }
  Settled settled;
  for (int32_t ref : refs)
    if (int e = ConvertNode(*d, ref, &settled)) return e;
  return 0;
}

void PcTreeCvtClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<pctcSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<pctcDispose>);
  ModDefine(cls, "TCon"_fc, Hnd<pctcConvert>);
  ModDefineClass(cls, "Txco"_fc, Hnd<pctcFindConvertor>);
  cls->send("poAd"_fc, intptr_t(kConverterPool));
}
void PcTreeCvtBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@PTV"_fc, 0, sizeof(PcTreeCvtData), PcTreeCvtClassBuild, &gPcTreeCvtClass);
}
ModuleData* gPcTreeCvtBoot = MakeBoot("@roo"_fc, PcTreeCvtBootProc);
}  // namespace
