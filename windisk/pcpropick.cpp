// '@PPR': choosing a folder as a subvolume ('VRSV') through the folder picker
// class '@SUB', which the user interface brings; without it nothing is asked.
#include "tree/sdirparms.h"
#include "windisk/pcproint.h"
#include "windisk/textformat.h"

using hostio::TPCFolderLoc;
using hostio::TPCString;
using namespace pcpro;

namespace {

constexpr int kPickDialog = 20627;
constexpr int kAlertKind = 17;
constexpr int kYesNoQuestion = 530;
constexpr int kNoVolume = -1102;
constexpr int kCancelled = -1201;

TString Text(uint32_t key) { return LoadKString(kVolTextGroup, key); }

// The instances opened for a pick, closed in reverse when it ends.
struct Opened {
  ModuleData* self;
  std::vector<int32_t> recs;
  intptr_t Open(int32_t rec, intptr_t mode, ModuleData** object = nullptr) {
    ModuleData* o = nullptr;
    if (intptr_t r = self->send("PInO"_fc, rec, &o, mode)) return r;
    recs.push_back(rec);
    if (object) *object = o;
    return 0;
  }
  ~Opened() {
    for (auto it = recs.rbegin(); it != recs.rend(); ++it) self->send("PInC"_fc, *it);
  }
};

// The tree to pick from and where it starts: rec's own tree at its root, or for a
// subvolume its volume's tree at the subvolume's folder. 0 or the failure.
intptr_t PrepareTree(ModuleData* self, int32_t rec, Opened* opened, SDirParms* block) {
  int32_t treeRec = rec;
  const bool sub = self->send("VpST"_fc, rec) == 1;
  if (sub) {
    treeRec = int32_t(self->send("VpSP"_fc, rec));
    if (!treeRec) return kNoVolume;
    if (intptr_t r = opened->Open(treeRec, -1)) return r;
  }
  if (self->send("VRTM"_fc, treeRec, &block->tree) != 0 || !block->tree) return kNoVolume;
  block->volume = treeRec;
  if (sub) {
    DbvData d;
    if (int r = Fetch(self, rec, &d)) return r;
    // A folder's node (negative); the root when not found or without a volume.
    const intptr_t node = block->tree->send("Tskd"_fc, &d.folder);
    block->folder = node < 0 && node != kNoVolume ? int32_t(node) : 0;
  }
  return 0;
}

// Reserves the client connection of a station that is not this computer:
// 0, or the failure (alerted unless cancelled).
intptr_t ReserveClient(ModuleData* self, int32_t station, int32_t rec, Opened* opened, ModuleData** link) {
  intptr_t r = opened->Open(station, 0, link);
  if (r == 0 && *link) {
    const TString what = Text("DSvR"_fc);
    r = (*link)->send("nRsv"_fc, rec, &what);
    if (r) *link = nullptr;
  }
  if (r && r != kCancelled) {
    TString name, text;
    self->send("PGNm"_fc, station, &name, 0);
    const intptr_t words[] = {ToWord(&name), r};
    text.SPrintf(Text("NNRe"_fc), words);
    Alertf(kAlertKind, &text, nullptr);
  }
  return r;
}

// 'VRSV' (rec, out or null): with out, the user picks a folder of rec that becomes a
// new subvolume (its refnum in *out); without, the subvolume rec gets its folder
// again. 0, -1 without a folder picker, -1201 when cancelled, or the failure.
intptr_t pproTreeSubDirPick(ModuleData* self, int32_t rec, int32_t* out) {
  if (out) *out = 0;
  ClassData* picker = SpineLookup("@SUB"_fc);
  if (!picker) return -1;
  ModuleData* pro = ProviderOf(self);
  const int32_t station = pro ? int32_t(pro->send("PoMP"_fc, rec, kProviderStation, kProviderStation)) : -1;
  Opened opened{self, {}};
  int32_t record = rec, redefine = 0;
  if (out) {
    if (intptr_t r = opened.Open(rec, 0)) return r;
  } else {
    TString name, question;
    self->send("PGNm"_fc, rec, &name, 3);
    const intptr_t words[] = {ToWord(&name)};
    question.SPrintf(Text("SRDf"_fc), words);
    int chosen = 0;
    const intptr_t ask[10] = {ToWord(&chosen), 0, ToWord(&question)};
    if (Queryf(kYesNoQuestion, ask) != kQueryAccepted) return kNoVolume;
    record = int32_t(self->send("VpSP"_fc, rec));
    if (!record) return kNoVolume;
    if (intptr_t r = opened.Open(record, -1)) return r;
    redefine = rec;
  }
  SDirParms block;
  block.prompt = Text("Pmpt"_fc);
  block.buttonTitle = Text("SDBN"_fc);
  intptr_t r = PrepareTree(self, record, &opened, &block);
  ModuleData* link = nullptr;
  const int32_t desktop = pro ? int32_t(pro->send("PoGG"_fc, kDesktopGlobal)) : 0;
  if (r == 0 && station > 0 && station != desktop) r = ReserveClient(self, station, record, &opened, &link);
  if (r == 0) {
    const TString title = Text("DSvW"_fc);
    r = picker->send("Dlog"_fc, kPickDialog, &block, &title);
  }
  if (link) link->send("nRel"_fc);
  int32_t made = 0;
  if (r == 0) {
    TString path;
    block.tree->send("Tmph"_fc, block.folder, &path, 2);
    const TPCString p = PcText(path);
    TPCFolderLoc folder;
    folder.SetPath(&p);
    if (redefine) {
      made = int32_t(self->send("VpSD"_fc, record, redefine, &folder));
      if (made != redefine) {
        const TString text = Text("SRDD"_fc);
        Alertf(kAlertKind, &text, nullptr);
        made = 0;
        r = kNoVolume;
      }
    } else {
      made = int32_t(self->send("VpSC"_fc, record, &folder));
      if (made <= 0) r = made < 0 ? made : kNoVolume;
    }
  }
  if (block.tree) block.tree->send("Dspo"_fc);
  if (out && r == 0) *out = made;
  return r;
}

}  // namespace

void PcProPickBuild(ClassData* cls) { ModDefine(cls, "VRSV"_fc, Hnd<pproTreeSubDirPick>); }
