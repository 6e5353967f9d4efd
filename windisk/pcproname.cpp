// '@PPR': the names, sort names and glyphs that the provider tree shows for volume
// records, from the host's texts (group 17500).
#include "hostio/netrecords.h"
#include "network/network.h"
#include "windisk/pcproint.h"
#include "windisk/textformat.h"

using hostio::TPCString;
using namespace pcpro;

namespace {

TString FromPc(const TPCString& s) { return TString(s.Data(), size_t(s.Length())); }

TString Format(uint32_t key, std::initializer_list<intptr_t> words) { return FormatText(kVolTextGroup, key, words); }

// A name in capitals only becomes lower case with a capital first character.
void Beautify(TString* name) {
  std::u16string s = name->Str();
  for (char16_t c : s) {
    if (hostio::ToUpper(c) != c) return;
  }
  for (size_t i = 0; i < s.size(); ++i) s[i] = i ? hostio::ToLower(s[i]) : s[i];
  *name = TString(std::move(s));
}

bool IsDrivePath(const TPCString& p) { return p.Length() >= 2 && p[0] != u'\\' && p[1] == u':'; }

intptr_t pproFetchUIName(ModuleData* self, int32_t rec, const DbvData* given, TString* out) {
  DbvData fetched;
  if (!given) Fetch(self, rec, &fetched);
  const DbvData& d = given ? *given : fetched;
  TString name = d.name;
  const bool root = !IsSub(d);
  if (!(d.fsFlags & kFsNtfs) && root && !(d.flags & kVolDefaultName)) Beautify(&name);
  if (root && d.folder.IsValid()) {
    TPCString path = d.folder.Path();
    path.MakeUpper();
    if (IsDrivePath(path)) {
      TString letter(FromPc(path.Left(1)));
      name.Append(Format("DvOD"_fc, {ToWord(&letter)}));
    } else {
      hostio::TNetResource res;
      res.m_remoteName = path;
      TPCString server;
      if (res.GetServerName(&server) == 0 && !server.IsEmpty()) {
        TString s = FromPc(server);
        Beautify(&s);
        name.Append(Format("DvOS"_fc, {ToWord(&s)}));
      }
    }
  }
  *out = name;
  return 0;
}

int32_t GlyphOf(uint32_t kind) {
  static const int32_t local[] = {20611, 20612, 20603, 20512, 20618, 20622, 20613};
  if (kind < 7) return local[kind];
  if (kind == kVolKindClient + kVolKindSub) return 20608;
  if (kind >= kVolKindClient && kind < kVolKindClient + 7) return local[kind - kVolKindClient];
  return -1;
}

intptr_t pproGetGString(ModuleData* self, int32_t rec, TString* out, int grey) {
  out->Clear();
  DbvData d;
  if (int r = Fetch(self, rec, &d)) return r;
  int32_t glyph = GlyphOf(d.kind);
  if (glyph < 0) return -1;
  TString prefix(grey && !(d.stationKind & kStationClient) && !(d.flags & kVolInfoValid) ? u"G" : u"");
  *out = Format("Glyf"_fc, {ToWord(&prefix), glyph});
  return 0;
}

// The location of kind 3: the client's name, or the volume holding a subvolume.
TString LocationOf(ModuleData* self, int32_t rec, const DbvData& d) {
  if (d.stationKind & kStationClient) {
    ModuleData* pro = ProviderOf(self);
    int32_t station = int32_t(self->send("VpGR"_fc, rec));
    NetStatus status;
    if (pro && station > 0 && pro->send("PoMg"_fc, "nGSt"_fc, station, &status) == 0) {
      return Format("DvOR"_fc, {ToWord(&status.name)});
    }
  } else if (IsSub(d)) {
    if (int32_t parent = int32_t(self->send("VpSP"_fc, rec))) {
      TString holder;
      self->send("PGNm"_fc, parent, &holder, 0);
      return Format("DvOV"_fc, {ToWord(&holder)});
    }
  }
  return TString();
}

intptr_t pproPGetName(ModuleData* self, int32_t rec, TString* out, uint32_t kind) {
  out->Clear();
  DbvData d;
  if (Fetch(self, rec, &d) || (d.flags & kVolDeleted)) return 0;
  TString display, location, locked, glyph;
  self->send("VpFu"_fc, rec, &d, &display);
  const uint32_t which = kind & 0xFF;
  if (which == 2 && (d.flags & kVolLocked)) locked = LoadKString(kVolTextGroup, "DvLK"_fc);
  if (which == 3) location = LocationOf(self, rec, d);
  self->send("VpGS"_fc, rec, &glyph, (kind & 0x40000) ? 0 : 1);
  const intptr_t w[kMsgWords] = {ToWord(&glyph), ToWord(&display), ToWord(&location), ToWord(&locked)};
  out->ParseTemplate(LoadKString(kVolTextGroup, "Dv00"_fc + (which <= 9 ? which : 0)), w);
  return 0;
}

intptr_t pproPGetSortName(ModuleData* self, int32_t rec, TString* out) {
  out->Clear();
  DbvData d;
  if (Fetch(self, rec, &d)) return 0;
  const TPCString& path = d.folder.Path();
  if (!IsSub(d) && IsDrivePath(path)) {
    char16_t c = hostio::ToLower(path[0]);
    if (c >= u'a' && c <= u'z') {
      *out = TString(&c, 1);
      return 0;
    }
  }
  if (!IsSub(d) && path.Length() >= 2 && path[0] == u'\\' && path[1] == u'\\') {
    *out = TString(u"zz");
    out->Append(d.name);
    return 0;
  }
  TString name;
  self->send("PGNm"_fc, rec, &name, 0);
  *out = TString(u"zzz");
  out->Append(name);
  return 0;
}

intptr_t pproGetInfoFormat(ModuleData*, intptr_t, intptr_t, TString* out) {
  *out = LoadKString(kVolTextGroup, "Par1"_fc);
  return 0;
}

}  // namespace

void PcProNameBuild(ClassData* cls) {
  ModDefine(cls, "VpFu"_fc, Hnd<pproFetchUIName>);
  ModDefine(cls, "VpGS"_fc, Hnd<pproGetGString>);
  ModDefine(cls, "PGNm"_fc, Hnd<pproPGetName>);
  ModDefine(cls, "PGSN"_fc, Hnd<pproPGetSortName>);
  ModDefine(cls, "VpGO"_fc, Hnd<pproGetInfoFormat>);
}
