// '@MPR': what the user interface and the engine are shown of a Mac client volume
// record (information, names, glyphs, abilities) from the host's texts (group
// 16805), and the work handed to the service tracker (instances, trees, pickers).
#include <memory>
#include <vector>

#include "almo/almodb.h"
#include "almo/almopro.h"
#include "hfsdisk/macpro.h"
#include "network/network.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "tree/dbvinfo.h"
#include "tree/sdirparms.h"
#include "tree/tree.h"

namespace {

// Turns a stored volume record into what callers see (information blocks, formatted texts, names,
// glyph strings, ability bits) and opens, renames or browses the volume behind it. Handlers fetch
// their own copy of the record by refnum, so no record data is held here between calls. Texts are
// built in layers: the list name sends for the display name and the glyph string, then fills a
// host template. Live work goes through the service tracker or runs between 'PInO' and 'PInC', and
// the folder picker at the end combines all of these steps.
constexpr uint32_t kStationAttribute = 512;
constexpr uint32_t kAttributes = 0x00400101;
constexpr unsigned kLogVols3 = 0x603;
constexpr unsigned kLogVols5 = 0x605;
// The picker's answer when its question is declined, a parent or tree is not found, or the chosen
// folder yields no usable sub-volume.
constexpr int kNoVolume = -1102;
// A reservation that ends with this code raises no alert, though it still stops the picker.
constexpr int kCancelled = -1201;
constexpr int kAlertKind = 17;
constexpr int kYesNoQuestion = 530;
constexpr int kPickDialog = 20627;

ModuleData* StoreOf(ModuleData* self) { return DbDataOf(self)->store; }
ModuleData* ProviderOf(ModuleData* self) { return FromWord<ModuleData*>(self->send("PmGP"_fc)); }
int Fetch(ModuleData* self, int32_t rec, MacVData* v) { return int(self->send("VpFc"_fc, rec, v)); }

TString Text(uint32_t key) { return LoadKString(kMacVolTexts, key); }
// Copies the values into a zero-filled array, so places the caller leaves out read as 0. There is
// no bounds check: pass at most kMsgWords values. Strings go in as addresses and must live until
// SPrintf returns.
TString Format(uint32_t key, std::initializer_list<intptr_t> words) {
  intptr_t w[kMsgWords] = {};
  int i = 0;
  for (intptr_t v : words) w[i++] = v;
  TString out;
  out.SPrintf(Text(key), w);
  return out;
}

// A Mac date of the record as text: the clock reading in words year to second.
TString DateText(const MacVData& v, uint32_t mac) {
  if (mac == 0) return TString();
  // Mac dates count seconds from 1904-01-01, and both offsets are added as seconds. The 24107 days
  // taken off next are the 66 years to 1970, 17 of them leap years.
  const int64_t local = int64_t(mac) + v.gmtOffset + v.timeZone;
  const int64_t days = local / 86400 - 24107;  // from 1970-01-01
  const int64_t secs = local % 86400;
  // Years are counted from 1 March so that a leap day falls last. For days = 0, z = 719468 gives
  // era 4, doe 135080, yoe 369, doy 306 and mp 10, which is day 1, month 1; January and February
  // then add one year: 369 + 1600 + 1 = 1970.
  const int64_t z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097, yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2);
  const intptr_t w[10] = {intptr_t(year), intptr_t(month), intptr_t(day), intptr_t(secs / 3600),
                        intptr_t(secs / 60 % 60), intptr_t(secs % 60)};
  TString out;
  out.ParseTemplate(Text("AbvD"_fc), w);
  return out;
}

// Applies the same shift to local time as DateText, and a stored 0 likewise stays an unset date
// instead of becoming 1904.
TDate DateOf(const MacVData& v, uint32_t mac) {
  if (mac == 0) return TDate();
  return TDate::FromMacDateTime(uint32_t(int64_t(mac) + v.gmtOffset + v.timeZone));
}

// Kinds 20 to 26 share the glyphs of 0 to 6, except 22, which has its own and so must be tested
// before the range. Kind 21 gives glyphs[1], 20612; kind 22 gives 20608, not 20603; kind 9 gives
// -1.
int32_t GlyphOf(uint32_t kind) {
  static const int32_t glyphs[] = {20611, 20612, 20603, 20512, 20618, 20622, 20613};
  if (kind < 7) return glyphs[kind];
  if (kind == 22) return 20608;
  if (kind >= 20 && kind < 27) return glyphs[kind - 20];
  return -1;
}

// The block is reset before filling, so fields not set here keep their defaults. Dates are already
// shifted to local time, while the two offsets used for the shift are passed on as well.
intptr_t mproGetInfo(ModuleData* self, int32_t rec, DbvInfo* info) {
  MacVData v;
  Fetch(self, rec, &v);
  *info = DbvInfo{};
  info->flags = v.flags;
  info->stationKind = v.classMask;
  info->volumeKey = v.identity;
  info->created = DateOf(v, v.created);
  info->modified = DateOf(v, v.modified);
  info->freeBytes = v.freeBytes;
  info->totalBytes = v.usedBytes + v.freeBytes;
  info->reserved = v.reservedWord;
  info->allocUnit = v.reservedStamp;
  info->bias = v.gmtOffset;
  info->standardBias = v.timeZone;
  info->holderCreated = DateOf(v, v.volCreated);
  info->kind = v.glyphKind;
  info->name = v.name;
  info->volumeName = v.volName;
  return 0;
}

intptr_t mproGetInfoFormat(ModuleData*, intptr_t, intptr_t, TString* out) {
  *out = Text("Par1"_fc);
  return 0;
}

intptr_t mproGetInfoText(ModuleData* self, int32_t rec, TString* out) {
  MacVData v;
  Fetch(self, rec, &v);
  // A sub-volume is recognised here by its top folder alone: any folder but 2 counts as one.
  const bool sub = v.topFolder != kMacRootFolder;
  const TString kind = Text(sub ? "RmSb"_fc : "RmVl"_fc);
  const int32_t glyph = sub ? 20632 : 20615;
  TString where;
  ModuleData* pro = ProviderOf(self);
  // A station above 0 words the place with the station's name; 0, a negative answer or a missing
  // provider gives the wording built from the volume name alone.
  const auto station = pro ? int32_t(pro->send("PoMP"_fc, rec, kStationAttribute, kStationAttribute)) : -1;
  if (station > 0) {
    TString name;
    pro->send("PGNm"_fc, station, &name, 0);
    where = sub ? Format("RmWS"_fc, {ToWord(&v.volName), ToWord(&name)}) : Format("RmWh"_fc, {ToWord(&name)});
  } else {
    where = Format("LcWh"_fc, {ToWord(&v.volName)});
  }
  out->Append(Format("Par1"_fc, {glyph, ToWord(&v.name)}));
  // Adding the kind steps the last character of the key, so kind 3 reads the text 'MVt3'. Kinds
  // outside 1 to 5 get the 'Unkn' text.
  const TString fs = v.kind >= 1 && v.kind <= 5 ? Text("MVt0"_fc + v.kind) : Text("Unkn"_fc);
  // Each size is rounded up to whole K by itself, so the total shown can exceed the true sum: 1500
  // bytes used and 500 free show as 2 and 1, total 3, 33 percent free.
  const uint64_t used = (v.usedBytes + 1023) / 1024, freeK = (v.freeBytes + 1023) / 1024;
  // The test avoids dividing by zero for a record whose sizes are both 0.
  const uint64_t percent = used + freeK ? freeK * 100 / (used + freeK) : 0;
  out->Append(Format("Par2"_fc, {ToWord(&kind), ToWord(&fs), intptr_t(used), intptr_t(freeK), intptr_t(percent),
                                 intptr_t(used + freeK)}));
  if (where.Length()) out->Append(Format("Par3"_fc, {ToWord(&where)}));
  if (v.flags & kMacVolLocked) {
    const TString lock = Text("ALok"_fc);
    out->Append(Text("Par4"_fc));
    out->Append(Format("LstF"_fc, {ToWord(&lock)}));
    out->Append(Text("LstL"_fc));
  }
  const TString c = DateText(v, v.created), m = DateText(v, v.modified), b = DateText(v, v.backup);
  out->Append(Format("Par5"_fc, {ToWord(&c), ToWord(&m), ToWord(&b)}));
  return 0;
}

// A caller already holding the record passes it and saves a fetch; rec is then not looked at.
intptr_t mproFetchUIName(ModuleData* self, int32_t rec, const MacVData* given, TString* out) {
  MacVData fetched;
  if (!given) Fetch(self, rec, &fetched);
  *out = given ? given->name : fetched.name;
  return 0;
}

intptr_t mproGetGString(ModuleData* self, int32_t rec, TString* out, int plain) {
  MacVData v;
  Fetch(self, rec, &v);
  // The prefix appears only when plain is set and bit 0x4 is clear in both the class mask and the
  // flags.
  const TString prefix(plain && !(v.classMask & kMacVolOnline) && !(v.flags & kMacVolOnline) ? u"G" : u"");
  *out = Format("Glyf"_fc, {ToWord(&prefix), GlyphOf(v.glyphKind)});
  return 0;
}

// The low byte of kindWord picks the template and which extras are gathered; bit 18 asks for the
// glyph string without its plain form. For 0x40003 the template is 'Dv03', the station status is
// looked up and plain is 0. Extras that do not apply stay empty strings, so the template can name
// them regardless.
intptr_t mproGetName(ModuleData* self, int32_t rec, TString* out, intptr_t kindWord) {
  out->Clear();
  MacVData v;
  Fetch(self, rec, &v);
  if (v.flags & kMacVolDeleted) return 0;
  const uint32_t k = uint32_t(kindWord) & 0xFF;
  TString name, lock, status, glyph;
  self->send("VpFu"_fc, rec, nullptr, &name);
  if (k == 2 && (v.flags & kMacVolLocked)) lock = Format("DvLK"_fc, {});
  if (k == 3 && (v.classMask & kMacClassClient)) {
    NetStatus st;
    ModuleData* pro = ProviderOf(self);
    // The status text is used only when the station answers 0; otherwise the name is still built,
    // without it.
    if (pro && pro->send("PoMg"_fc, "nGSt"_fc, self->send("VpGR"_fc, rec), &st) == 0) {
      status = Format("DvOR"_fc, {ToWord(&st.name)});
    }
  }
  self->send("VpGS"_fc, rec, &glyph, (kindWord & (1 << 18)) ? 0 : 1);
  const intptr_t w[10] = {ToWord(&glyph), ToWord(&name), ToWord(&status), ToWord(&lock)};
  out->ParseTemplate(Text("Dv00"_fc + k), w);
  return 0;
}

intptr_t mproGetAttrib(ModuleData*) { return kAttributes; }

// With no browsing bits set and 'PInB' answering 0, a 'VAbl' query yields 0x3C003F and another
// query 0x3F. A browsed record loses 0x4, 0x2 and 0xC0000, so 'VAbl' yields 0x200039. A record
// marked as other-browsed loses 0x2 and 0xC0000 but can keep 0x4.
intptr_t mproGetAbles(ModuleData* self, int32_t rec, intptr_t* out, uint32_t query) {
  const auto flags = uint32_t(self->send("VpGF"_fc, rec));
  const bool vabl = query == "VAbl"_fc, browsed = flags & kMacVolBrowsed;
  intptr_t f = 0x38;
  if (vabl) f |= browsed ? 0x200000 : 0x300000;
  if (!self->send("PInB"_fc, rec) && !browsed) f |= 0x4;
  f |= 0x1;
  if (!(flags & (kMacVolBrowsed | kMacVolOtherBrowsed))) f |= vabl ? 0xC0002 : 0x2;
  if (out) *out = f;
  return 0;
}

// The station is written even when the answer is -1. Either output may be null.
intptr_t mproGetStation(ModuleData* self, int32_t rec, int32_t* station, ModuleData** responder) {
  const auto at = int32_t(self->send("VpGR"_fc, rec));
  if (station) *station = at;
  MacVData v;
  Fetch(self, rec, &v);
  // The other-class bit wins: a mask with both bits set is not treated as a client's.
  if ((v.classMask & kMacClassOther) || !(v.classMask & kMacClassClient)) {
    if (responder) *responder = nullptr;
    return -1;
  }
  // This is null until the module is started, so an answer of 0 does not promise a responder;
  // mproInstReset tests for both.
  if (responder) *responder = MacProOf(self)->responder;
  return 0;
}

intptr_t mproGetIcon(ModuleData* self, intptr_t a, int32_t rec) {
  ModuleData* cls = MacProClassOf(self, rec);
  return cls ? cls->send("VpGN"_fc, a, rec) : -1;
}
intptr_t mproRemember(ModuleData* self, int32_t rec) {
  ModuleData* cls = MacProClassOf(self, rec);
  return cls ? cls->send("VpRP"_fc, rec) : -1;
}
intptr_t mproMakeTracker(ModuleData* self) {
  MacProTracker(self);
  return 0;
}

// An output that is already filled is left alone, so the caller must start it at null. The tracker
// is given out only if the station's controller is this module's responder.
intptr_t mproGetLister(ModuleData* self, int32_t station, ModuleData** out) {
  if (!out || *out) return 0;
  ModuleData* tracker = MacProTracker(self);
  ModuleData* pro = ProviderOf(self);
  ModuleData* resp = MacProOf(self)->responder;
  if (tracker && pro && resp && pro->send("PoCo"_fc, station) == ToWord(resp)) *out = tracker;
  return 0;
}

intptr_t mproInstMake(ModuleData* self, int32_t rec, DbInstance* inst, intptr_t mode) {
  ModuleData* cls = MacProClassOf(self, rec);
  if (!cls) {
    DebugLogf(kLogVols3, "mproLogin: unknown class");
    return -1;
  }
  ModuleData* volume = nullptr;
  intptr_t r = cls->send("VpAc"_fc, rec, &volume, mode);
  // On failure the object word is zeroed so that the instance does not carry a stale volume. With
  // an unknown class inst is not touched at all.
  inst->w[kDbInstObject] = r ? 0 : ToWord(volume);
  return r;
}

intptr_t mproInstReset(ModuleData* self, int32_t rec) {
  int32_t station = 0;
  ModuleData* resp = nullptr;
  if (self->send("VpGT"_fc, rec, &station, &resp) != 0 || !resp) return 0;
  return resp->send("PInR"_fc, station);
}

// Opens the volume's instance, runs fn on it and closes it again, answering what fn answered. A
// failed open returns at once, without calling fn or closing. Early returns inside fn still reach
// the close.
template <class F>
intptr_t WithVolume(ModuleData* self, int32_t rec, intptr_t mode, F fn) {
  ModuleData* volume = nullptr;
  if (intptr_t r = self->send("PInO"_fc, rec, &volume, mode)) return r;
  intptr_t r = fn(volume);
  self->send("PInC"_fc, rec);
  return r;
}

intptr_t mproRename(ModuleData* self, int32_t rec) {
  return WithVolume(self, rec, 0, [&](ModuleData* volume) {
    if (intptr_t r = volume->send("VURn"_fc)) return r;
    // The names are read back from the volume after the rename, so the record takes what the
    // volume now reports. If either call fails, the record is left as it was.
    HfsDiskInfo info;
    if (intptr_t r = volume->send("VGIn"_fc, &info)) return r;
    if (ModuleData* cls = MacProClassOf(self, rec)) cls->send("VpRD"_fc, rec, &info);
    return intptr_t(0);
  });
}

intptr_t mproGetPath(ModuleData* self, int32_t rec, intptr_t mode, TString* out) {
  // Cleared before the open, so a volume that cannot be opened leaves an empty path.
  out->Clear();
  return WithVolume(self, rec, mode, [&](ModuleData* volume) { return volume->send("Vgrp"_fc, out); });
}

intptr_t mproMkRemTrak(ModuleData* self, int32_t station, ModuleData** out, intptr_t flag, intptr_t arg) {
  if (!StoreOf(self)->send("TSCM"_fc, station)) return -1;
  ModuleData* tracker = MacProTracker(self);
  if (!tracker) return -1;
  intptr_t r = tracker->send("VpRT"_fc, station, out, flag, arg);
  if (r) DebugLogf(kLogVols5, "mproMkRemTrak: can't create remote tracker, %E", r);
  return r;
}

// The class picks the tree from the record's contents; the tree is then set up and bound to this
// module and rec. The output is cleared first, so each failure leaves it null.
intptr_t mproTMake(ModuleData* self, int32_t rec, ModuleData** out) {
  if (out) *out = nullptr;
  ModuleData* cls = MacProClassOf(self, rec);
  if (!cls) {
    DebugLogf(kLogVols3, "mproTMake - unknown class");
    return -1;
  }
  MacVData v;
  Fetch(self, rec, &v);
  auto* tree = FromWord<ModuleData*>(cls->send("VRTM"_fc, &v));
  if (!tree) return -1;
  tree->send("Setu"_fc);
  tree->send("Tnew"_fc, self, rec);
  tree->send("Turg"_fc, ToWord(&mproTMake));
  if (out) *out = tree;
  return 0;
}

intptr_t mproTGetSig(ModuleData* self, int32_t rec) {
  ModuleData* cls = MacProClassOf(self, rec);
  if (!cls) return 0;
  MacVData v;
  Fetch(self, rec, &v);
  return cls->send("VRTS"_fc, &v);
}

// Lets a caller keep a tree it already has: when its signature matches the one the record's class
// gives, it is rebound to rec. A signature of 0 means no class and never matches.
intptr_t mproTValidate(ModuleData* self, int32_t rec, ModuleData* tree) {
  const intptr_t sig = mproTGetSig(self, rec);
  if (!sig || !tree || tree->send("Tgcs"_fc) != sig) return 0;
  tree->send("Tsrn"_fc, self, rec);
  return 1;
}

// The instances opened for a pick, closed in reverse when it ends.
struct Opened {
  ModuleData* self;
  std::vector<int32_t> recs;
  // Only successful opens are recorded, so the destructor closes exactly what was opened.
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

// The node of a folder in a live tree, or 0 for its root when not found.
int32_t SeekFolder(ModuleData* tree, int64_t folder) {
  // The 64-bit folder number travels as low and high halves: 0x100000005 is sent as 5 and 1.
  // Negative answers are nodes; others fall back to 0, the root.
  const intptr_t node = tree->send("Tskd"_fc, uint32_t(folder), uint32_t(uint64_t(folder) >> 32));
  return node < 0 ? int32_t(node) : 0;
}

// Works in two modes. With out set, a folder is picked on rec and the sub-volume found or made
// there is returned. With out null, rec itself is a sub-volume to be moved: the user is asked
// first, and its parent is browsed. Nothing is changed in the records until the dialog has
// answered 0.
intptr_t mproPickSub(ModuleData* self, int32_t rec, int32_t* out) {
  if (out) *out = 0;
  ClassData* picker = SpineLookup("@SUB"_fc);
  if (!picker) return -1;
  ModuleData* pro = ProviderOf(self);
  const auto station = pro ? int32_t(pro->send("PoMP"_fc, rec, kStationAttribute, kStationAttribute)) : -1;
  // Declared ahead of the tree block, and its closes run at return, so the tree is disposed while
  // the volumes it reads are still open.
  Opened opened{self, {}};
  int32_t browse = rec, redefine = 0;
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
    browse = int32_t(self->send("VpSP"_fc, rec));
    if (!browse) return kNoVolume;
    if (intptr_t r = opened.Open(browse, -1)) return r;
    redefine = rec;
  }
  SDirParms block;
  block.prompt = Text("Pmpt"_fc);
  block.buttonTitle = Text("SDBN"_fc);
  intptr_t r = 0;
  // A sub-volume has no tree of its own here: its parent's tree is browsed, starting at the
  // sub-volume's top folder, and the result is filed under the parent.
  if (self->send("VpST"_fc, browse) == 1) {
    const auto parent = int32_t(self->send("VpSP"_fc, browse));
    MacVData v;
    Fetch(self, browse, &v);
    r = parent ? opened.Open(parent, -1) : kNoVolume;
    if (r == 0 && (self->send("VRTM"_fc, parent, &block.tree) != 0 || !block.tree)) r = kNoVolume;
    if (r == 0) {
      block.volume = parent;
      block.folder = SeekFolder(block.tree, v.topFolder);
    }
  } else if (self->send("VRTM"_fc, browse, &block.tree) != 0 || !block.tree) {
    r = kNoVolume;
  } else {
    block.volume = browse;
  }
  ModuleData* link = nullptr;
  bool reserved = false;
  // The station is reserved only for the time of the dialog. Without a station, or when opening it
  // gives no object, the dialog runs unreserved.
  if (r == 0 && station > 0) {
    r = opened.Open(station, 0, &link);
    if (r == 0 && link) {
      const TString what = Text("DSvR"_fc);
      r = link->send("nRsv"_fc, browse, &what, 0);
      reserved = r == 0;
    }
    if (r && r != kCancelled) {
      TString name, text;
      self->send("PGNm"_fc, station, &name, 3);
      const intptr_t words[] = {ToWord(&name), r};
      text.SPrintf(Text("NNRe"_fc), words);
      Alertf(kAlertKind, &text, nullptr);
    }
  }
  if (r == 0 && block.tree) {
    const TString title = Text("DSvW"_fc);
    r = picker->send("Dlog"_fc, kPickDialog, &block, &title);
  }
  if (reserved) link->send("nRel"_fc, browse);
  int32_t made = 0;
  if (r == 0 && block.tree) {
    std::unique_ptr<TreeNodeInfo> info(FromWord<TreeNodeInfo*>(block.tree->send("TnAl"_fc)));
    // Stays the root folder when the node's details cannot be fetched. Otherwise words 4 and 5 are
    // the low and high halves: 5 and 1 make 0x100000005.
    int64_t folder = kMacRootFolder;
    if (info && block.tree->send("Tfet"_fc, block.folder, info.get()) == 0) {
      folder = int64_t(uint64_t(info->words[4]) | uint64_t(info->words[5]) << 32);
    }
    if (redefine) {
      made = int32_t(self->send("VpSD"_fc, block.volume, redefine, intptr_t(folder)));
      // A different refnum means another sub-volume already sits at that folder, so rec was not
      // moved and the user is told.
      if (made != redefine) {
        const TString text = Text("SRDD"_fc);
        Alertf(kAlertKind, &text, nullptr);
        made = 0;
        r = kNoVolume;
      }
    } else {
      made = int32_t(self->send("VpSC"_fc, block.volume, intptr_t(folder)));
      if (made <= 0) r = kNoVolume;
    }
  }
  // Reached by success and failure alike once a tree may exist; the earlier returns come before
  // one is made.
  if (block.tree) block.tree->send("Dspo"_fc);
  if (out && r == 0) *out = made;
  return r;
}

}  // namespace

// Handlers reach each other through these keys, not by direct calls: 'PGNm' sends 'VpFu' and
// 'VpGS', 'PInR' sends 'VpGT', and 'VRSV' sends 'PGNm' and 'VRTM'. Changing a key here therefore
// means changing its senders too.
void MacProNameBuild(ClassData* cls) {
  ModDefine(cls, "VpGI"_fc, Hnd<mproGetInfo>);
  ModDefine(cls, "VpGO"_fc, Hnd<mproGetInfoFormat>);
  ModDefine(cls, "VpGX"_fc, Hnd<mproGetInfoText>);
  ModDefine(cls, "VpFu"_fc, Hnd<mproFetchUIName>);
  ModDefine(cls, "PGNm"_fc, Hnd<mproGetName>);
  ModDefine(cls, "PGAb"_fc, Hnd<mproGetAttrib>);
  ModDefine(cls, "PAbl"_fc, Hnd<mproGetAbles>);
  ModDefine(cls, "VpGS"_fc, Hnd<mproGetGString>);
  ModDefine(cls, "VpGN"_fc, Hnd<mproGetIcon>);
  ModDefine(cls, "VpRP"_fc, Hnd<mproRemember>);
  ModDefine(cls, "VpPo"_fc, Hnd<mproMakeTracker>);
  ModDefine(cls, "VpGT"_fc, Hnd<mproGetStation>);
  ModDefine(cls, "VpGL"_fc, Hnd<mproGetLister>);
  ModDefine(cls, "PmIM"_fc, Hnd<mproInstMake>);
  ModDefine(cls, "PInR"_fc, Hnd<mproInstReset>);
  ModDefine(cls, "PRen"_fc, Hnd<mproRename>);
  ModDefine(cls, "Vpgp"_fc, Hnd<mproGetPath>);
  ModDefine(cls, "VpRT"_fc, Hnd<mproMkRemTrak>);
  ModDefine(cls, "VRTM"_fc, Hnd<mproTMake>);
  ModDefine(cls, "VRTS"_fc, Hnd<mproTGetSig>);
  ModDefine(cls, "VRTV"_fc, Hnd<mproTValidate>);
  ModDefine(cls, "VRSV"_fc, Hnd<mproPickSub>);
}
