// '@MXE' MacXeq: the Mac volumes' compare stage.
#include <chrono>
#include <memory>
#include <new>

#include "hfsdisk/macfsitem.h"
#include "hfsdisk/mactrack.h"
#include "hfsdisk/mactree.h"
#include "hfsdisk/macxstage.h"
#include "mover/blocks.h"
#include "mover/xequal.h"
#include "spine/kernel.h"
#include "tree/tree.h"

// Compares a Mac volume with the catalog of a backup or a duplicate and reports the differences to
// the execution. Setup asks the destination for its disk information, gives the base stage the top
// folder and an item to work with, and takes a tree node for later fetches. Fork differences
// arrive as flag bits in the item, while catalog differences are found by Judge, whose verdict
// goes on to the base with the file's total size. The class pointer is set at boot, before any
// handler can use it.
ClassData* gMacXeqClass = nullptr;

namespace {

constexpr int kNoMemory = -625;
constexpr int kDifferenceClass = 1;
constexpr uint8_t kExtFlagsDateRounded = 0x80;  // the volume keeps modification dates to 2 s

// The stage's state. Used on the execution thread only.
struct MacXeqData {
  EngineCompareBlock* request = nullptr;  // the executor's, for the stage's life
  // Owned here and refilled by each fetch in Judge, so a pointer that HfsFileOf takes from it is
  // good only until the next one.
  std::unique_ptr<TreeNodeInfo> node;     // the node of a fetch
  int32_t compareKind = 1;                // 1 kind 1, 0 kind 2 (a duplicate's compare)
  // Owned here; the base is lent a plain pointer to it during setup.
  std::unique_ptr<MacFsItem> item;        // the base's item
};

MacXeqData* qd(ModuleData* self) { return SliceOf<MacXeqData>(self, gMacXeqClass); }

TString PathOf(ModuleData* tree, int32_t ref) {
  TString path;
  tree->send("Tmph"_fc, ref, &path, 2);
  return path;
}

TString CodeText(uint32_t code) {
  std::u16string s;
  // The high byte comes first, so 0x54455854 reads "TEXT". Each byte becomes one character of the
  // same value.
  for (int i = 3; i >= 0; --i) s.push_back(char16_t(uint8_t(code >> (8 * i))));
  return TString(std::move(s));
}

// Mac seconds (since 1904) as "YYYY-MM-DD hh:mm:ss".
TString DateText(uint32_t macSeconds) {
  using namespace std::chrono;
  // No time zone is applied. 0 gives 1904-01-01 00:00:00, 86399 gives 23:59:59 of the same day,
  // and the largest 32-bit value falls in February 2040.
  const sys_seconds t = sys_days(year(1904) / January / 1) + seconds(macSeconds);
  const sys_days day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> hms(t - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()), int(hms.hours().count()), int(hms.minutes().count()),
                int(hms.seconds().count()));
  return TString::FromUtf8(text);
}

// The key of a difference: its variant ends in '1' for compare kind 1, '2' for kind 2.
uint32_t Key(const MacXeqData* d, uint32_t key1) { return d->compareKind ? key1 : key1 + 1; }

// The words are passed on as they stand after the text, and strings go by address, so they must
// outlive the send. Without an execution nothing is sent, yet the callers still count the
// difference.
template <class... A>
void Difference(const MacXeqData* d, uint32_t key, A... words) {
  if (!d->request->execution) return;
  const TString text(kMacStageTextGroup, key);
  d->request->execution->send("EnEf"_fc, kDifferenceClass, &text, words...);
}

intptr_t mxeqSetup(ModuleData* self, EngineCompareBlock* request) {
  MacXeqData* d = new (qd(self)) MacXeqData();
  SliceState(self, gMacXeqClass) = kSliceSetUp;
  d->request = request;
  HfsDiskInfo info;
  // A failure here is held back: the base is set up all the same, with top folder 0, and its own
  // failure takes precedence over this one.
  const int got = int(request->destination->send("VGIn"_fc, &info));
  d->item.reset(new (std::nothrow) MacFsItem);
  XfiFileSpec* item = d->item.get();
  const uint64_t top = got == 0 ? MacTopFolder(info) : 0;
  if (const int base = int(gMacXeqClass->pass("Setu"_fc, request, top, item))) return base;
  if (got) return got;
  d->node.reset(FromWord<TreeNodeInfo*>(request->tree->send("TnAl"_fc)));
  // Both allocations are checked only now, after the base has been given the item pointer, which
  // may be null.
  if (!d->node || !d->item) return kNoMemory;
  // A volume-to-volume run selects the second set of keys: Key then adds 1 to the last character,
  // so 'EdT1' becomes 'EdT2'.
  d->compareKind = request->operation == kOpVolumeToVolume ? 0 : 1;
  return 0;
}

intptr_t mxeqDispose(ModuleData* self) {
  if (SliceState(self, gMacXeqClass) & kSliceSetUp) {
    qd(self)->~MacXeqData();
    SliceState(self, gMacXeqClass) |= kSliceTornDown;
  }
  return gMacXeqClass->pass("Dspo"_fc);
}

intptr_t mxeqVolDmpDFind(ModuleData* self, int32_t, uint64_t folder, const TString* name, uint64_t* out) {
  *out = 0;
  // The 64-bit folder id travels as two words, low half first: 0x100000002 is sent as 2, then 1.
  return qd(self)->request->destination->send("VDDF"_fc, uint32_t(folder), uint32_t(folder >> 32), name, out);
}

intptr_t mxeqResetFS(ModuleData*, MacFsItem* item) {
  *item = MacFsItem();
  return 0;
}

intptr_t mxeqBuildFS(ModuleData* self, MacFsItem* item, TreeNodeInfo* node) {
  item->file.name = node->name;
  item->file.byte12 = uint32_t(qd(self)->compareKind);
  const HfsFileInfo* f = HfsFileOf(node);
  // The node is optional information here: without HFS data the resource length is set to 0 and
  // the item is still usable.
  item->file.rsrcLength = f ? f->rsrcSize : 0;
  return 0;
}

intptr_t mxeqFileResult(ModuleData* self, const MacFsItem* item) {
  const uint32_t differs = item->file.byte11;
  // Only the two low bits matter. Bit 1 selects 'ERCk' and otherwise 'EDCk' is used, so when both
  // are set a single 'ERCk' report goes out.
  if (!(differs & 3)) return 0;
  MacXeqData* d = qd(self);
  const TString path = PathOf(d->request->tree, item->item);
  Difference(d, (differs & 2) ? "ERCk"_fc : "EDCk"_fc, &path, intptr_t(item->file.position));
  return 1;
}

// Compares the volume's information of a file with its catalog node: 1 when it reported.
int Judge(MacXeqData* d, const VMacFileInfo& v, int32_t ref) {
  ModuleData* tree = d->request->tree;
  // A node that cannot be fetched, or that has no HFS information, is not counted as a difference.
  // From here on the first mismatch ends the comparison, so a file yields at most one report.
  if (tree->send("Tfet"_fc, ref, d->node.get())) return 0;
  const HfsFileInfo* c = HfsFileOf(d->node.get());
  if (!c) return 0;
  const TString path = PathOf(tree, ref);
  const HfsFileNodeData& r = v.data;
  // A nonzero word5 leaves out type, creator and resource size; the dates below are still
  // considered.
  if (!d->request->word5) {
    if (c->type != r.type) {
      const TString ours = CodeText(c->type), theirs = CodeText(r.type);
      Difference(d, Key(d, "EdT1"_fc), &path, &ours, &theirs);
      return 1;
    }
    if (c->creator != r.creator) {
      const TString ours = CodeText(c->creator), theirs = CodeText(r.creator);
      Difference(d, Key(d, "EdC1"_fc), &path, &ours, &theirs);
      return 1;
    }
    if (c->rsrcSize != r.rsrcSize) {
      Difference(d, Key(d, "EdR1"_fc), &path, intptr_t(c->rsrcSize), intptr_t(r.rsrcSize));
      return 1;
    }
  }
  // Dates are compared only for files whose catalog mode is 0.
  if (c->mode != 0) return 0;
  auto report = [&](uint32_t key, uint32_t ours, uint32_t theirs) {
    const TString a = DateText(ours), b = DateText(theirs);
    Difference(d, Key(d, key), &path, &a, &b);
    return 1;
  };
  // Byte 9 is extFlags in the MacFXInfo layout. With this bit set only the modification date is
  // compared and the creation date is left out.
  if (r.extFinder[9] & kExtFlagsDateRounded) {
    // The subtraction is done in signed 64 bits because unsigned seconds would wrap when the
    // volume's date is the later one. 100 against 101 gives -1 and passes; 100 against 102 gives
    // -2 and is reported.
    const int64_t apart = int64_t(c->modified) - int64_t(r.modified);
    return apart > 1 || apart < -1 ? report("EdM1"_fc, c->modified, r.modified) : 0;
  }
  // When both dates differ, only the creation date is reported.
  if (c->created != r.created) return report("EdO1"_fc, c->created, r.created);
  if (c->modified != r.modified) return report("EdM1"_fc, c->modified, r.modified);
  return 0;
}

intptr_t mxeqFileInfo(ModuleData* self, const VMacFileInfo* info, int32_t ref) {
  MacXeqData* d = qd(self);
  const int differs = Judge(d, *info, ref);
  // The catalog's size of a Mac file counts both forks.
  const uint64_t size = info->dataSize + info->data.rsrcSize;
  // The base gets the address of a local, good only during this call, and the verdict, so it knows
  // whether a difference was already reported.
  return gMacXeqClass->pass("VDFI"_fc, &size, ref, differs);
}

void MacXeqClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<mxeqSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<mxeqDispose>);
  ModDefine(cls, "Xqdf"_fc, Hnd<mxeqVolDmpDFind>);
  ModDefine(cls, "Xqrf"_fc, Hnd<mxeqResetFS>);
  ModDefine(cls, "Xqbf"_fc, Hnd<mxeqBuildFS>);
  ModDefine(cls, "Xqfr"_fc, Hnd<mxeqFileResult>);
  ModDefine(cls, "VDFI"_fc, Hnd<mxeqFileInfo>);
}

void MacXeqBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kMacCompareStageSig, 0, sizeof(MacXeqData), MacXeqClassBuild, &gMacXeqClass);
}

ModuleData* gMacXeqBoot = MakeBoot("@XEQ"_fc, MacXeqBootProc);

}  // namespace
