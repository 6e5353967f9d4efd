// '@PPR': the names, sort names and glyphs that the provider tree shows for volume
// records, from the host's texts (group 17500).
#include <utility>
#include <vector>

#include "hostio/netrecords.h"
#include "network/network.h"
#include "vaults/arcpro.h"
#include "windisk/pcproint.h"
#include "windisk/textformat.h"

using hostio::TPCString;
using namespace pcpro;

namespace {

TString FromPc(const TPCString& s) { return TString(s.Data(), size_t(s.Length())); }

TString Format(uint32_t key, std::initializer_list<intptr_t> words) { return FormatText(kVolTextGroup, key, words); }

// A name in capitals only becomes lower case with a capital first character.
void Beautify(TString* name) {
  // A character without case counts as a capital here, so "DATA 2" qualifies, while a single small
  // letter, as in "Data", leaves the name as it is.
  std::u16string s = name->Str();
  for (char16_t c : s) {
    if (hostio::ToUpper(c) != c) return;
  }
  // Only the very first character stays a capital, not the first of each word: "MY DISK" becomes
  // "My disk".
  for (size_t i = 0; i < s.size(); ++i) s[i] = i ? hostio::ToLower(s[i]) : s[i];
  *name = TString(std::move(s));
}

// The length is tested before the characters are read, so an empty or one-character path is simply
// not a drive path. "C:" and "C:\DIR" pass, "\\SRV\DATA" does not.
bool IsDrivePath(const TPCString& p) { return p.Length() >= 2 && p[0] != u'\\' && p[1] == u':'; }

// A caller that already holds the record passes it as given and saves a fetch. The result is the
// volume's name, followed for a root volume by its drive letter or server text.
intptr_t pproFetchUIName(ModuleData* self, int32_t rec, const DbvData* given, TString* out) {
  DbvData fetched;
  if (!given) Fetch(self, rec, &fetched);
  const DbvData& d = given ? *given : fetched;
  TString name = d.name;
  const bool root = !IsSub(d);
  // NTFS volumes, subvolumes and volumes flagged with a default name keep their case exactly as
  // recorded.
  if (!(d.fsFlags & kFsNtfs) && root && !(d.flags & kVolDefaultName)) Beautify(&name);
  if (root && d.folder.IsValid()) {
    TPCString path = d.folder.Path();
    // Capitals make "c:\" show the letter C. They also prepare a server name for Beautify, which
    // changes only names without small letters: a server "srv1" can so end up as "Srv1".
    path.MakeUpper();
    if (IsDrivePath(path)) {
      // The format words carry the addresses of texts, so the letter needs a local that lives
      // until Format returns.
      TString letter(FromPc(path.Left(1)));
      name.Append(Format("DvOD"_fc, {ToWord(&letter)}));
    } else {
      hostio::TNetResource res;
      res.m_remoteName = path;
      TPCString server;
      // When no server can be taken from the path, the name goes out without any addition.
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

// Kinds 0 to 6 index the table directly, and client kinds do so after their base is subtracted.
// The client subvolume is tested before that range so that it gets 20608 whatever the table holds.
// Any other kind gives -1.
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
  // The prefix is set only when all three hold: the caller asks for grey, the station is no
  // client, and the volume's information is not valid.
  TString prefix(grey && !(d.stationKind & kStationClient) && !(d.flags & kVolInfoValid) ? u"G" : u"");
  *out = Format("Glyf"_fc, {ToWord(&prefix), glyph});
  return 0;
}

// The name of a client record's station from its network status: false when the
// record has no station or the station does not answer.
bool ClientName(ModuleData* self, int32_t rec, TString* name) {
  ModuleData* pro = ProviderOf(self);
  const int32_t station = int32_t(self->send("VpGR"_fc, rec));
  NetStatus status;
  // The tests run from left to right, so nothing is sent without a provider or a station, and the
  // status is used only after an answer of 0.
  if (!pro || station <= 0 || pro->send("PoMg"_fc, "nGSt"_fc, station, &status) != 0) return false;
  *name = status.name;
  return true;
}

// The location of kind 3: the client's name, or the volume holding a subvolume.
TString LocationOf(ModuleData* self, int32_t rec, const DbvData& d) {
  // The client test comes first, so a client's subvolume is located by its station and not by its
  // volume.
  if (d.stationKind & kStationClient) {
    TString client;
    if (ClientName(self, rec, &client)) return Format("DvOR"_fc, {ToWord(&client)});
  } else if (IsSub(d)) {
    if (int32_t parent = int32_t(self->send("VpSP"_fc, rec))) {
      TString holder;
      // Kind 0 asks for the holder's name without a location, so this call does not lead back into
      // LocationOf.
      self->send("PGNm"_fc, parent, &holder, 0);
      return Format("DvOV"_fc, {ToWord(&holder)});
    }
  }
  return TString();
}

// The low byte of kind selects the form: 2 adds the locked text and 3 the location, while bit
// 0x40000 asks for the glyph without greying. Unused texts stay empty but keep their word
// positions, as the templates count on a fixed order.
intptr_t pproPGetName(ModuleData* self, int32_t rec, TString* out, uint32_t kind) {
  out->Clear();
  DbvData d;
  // An unreadable or deleted record also answers 0, so a caller can tell it only by the empty
  // text.
  if (Fetch(self, rec, &d) || (d.flags & kVolDeleted)) return 0;
  TString display, location, locked, glyph;
  self->send("VpFu"_fc, rec, &d, &display);
  const uint32_t which = kind & 0xFF;
  if (which == 2 && (d.flags & kVolLocked)) locked = LoadKString(kVolTextGroup, "DvLK"_fc);
  if (which == 3) location = LocationOf(self, rec, d);
  self->send("VpGS"_fc, rec, &glyph, (kind & 0x40000) ? 0 : 1);
  const intptr_t w[kMsgWords] = {ToWord(&glyph), ToWord(&display), ToWord(&location), ToWord(&locked)};
  // The form is added to the key's last digit, so 3 picks 'Dv03'; anything above 9 would leave the
  // digits and falls back to 'Dv00'.
  out->ParseTemplate(LoadKString(kVolTextGroup, "Dv00"_fc + (which <= 9 ? which : 0)), w);
  return 0;
}

// A drive sorts by its letter alone, "c" for C:\. The prefixes "zz" for network paths and "zzz"
// for the rest come after every single letter, which keeps both groups behind the drives.
intptr_t pproPGetSortName(ModuleData* self, int32_t rec, TString* out) {
  out->Clear();
  DbvData d;
  if (Fetch(self, rec, &d)) return 0;
  const TPCString& path = d.folder.Path();
  // A subvolume such as C:\DIR also has a drive path; without the IsSub test it would share the
  // sort name of its drive.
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

// ---- Information text ----

constexpr uint64_t kSmallVolumeKB = 5119;
constexpr int64_t kFileTimeTo1970Ms = 11644473600000;  // 1601-01-01 to 1970-01-01

// A date of the record as text of key: the file time on the record's local clock
// (its bias), in words year, month, day, hour and minute.
TString DateText(const DbvData& d, uint64_t fileTime, uint32_t key) {
  // Dividing by 10000 turns 100 ns units into milliseconds. The bias is in minutes and is
  // subtracted: with 300, 12:00 becomes 07:00, and with -60 it becomes 13:00.
  const TCalendar c =
      TCalendar::FromMilliseconds(int64_t(fileTime / 10000) - kFileTimeTo1970Ms - int64_t(d.bias) * 60000);
  return Format(key, {c.Year(), c.Month(), c.Day(), c.Hour(), c.Minute()});
}

uint32_t FileSystemKey(uint32_t fsFlags) {
  static const std::pair<uint32_t, uint32_t> kinds[] = {{kFsFat, "FFat"_fc},   {kFsFat32, "FF32"_fc},
                                                        {kFsNtfs, "FNtF"_fc},  {kFsCdfs, "FCdF"_fc},
                                                        {kFsNetWare, "FNWC"_fc}, {kFsUnknown, "FUnk"_fc}};
  // The table's order decides when several flags are set: the first match wins.
  for (const auto& [flag, key] : kinds)
    if (fsFlags & flag) return key;
  return "FUnk"_fc;
}

int32_t LocalGlyph(const DbvData& d) {
  if (d.kind == kVolKindSystem) return 20617;
  if (d.kind == kVolKindCdRom) return 20631;
  if (d.kind == kVolKindRemovable) return 20625;
  // The limit itself counts as small: 5119 gives 20626 and 5120 gives 20958.
  return KSize(d.totalBytes) > kSmallVolumeKB ? 20958 : 20626;
}

// The paragraphs are appended to out, which is not cleared first. Only a failed fetch of rec
// itself ends the call with an error; a missing parent or station just changes the wording.
intptr_t pproGetInfoText(ModuleData* self, int32_t rec, TString* out) {
  DbvData d;
  if (int r = Fetch(self, rec, &d)) return r;
  TString display, where;
  self->send("VpFu"_fc, rec, &d, &display);
  TString path = FromPc(d.folder.Path());
  const bool client = d.stationKind & kStationClient;
  const bool sub = IsSub(d);
  DbvData parent;
  TString parentName;
  const int32_t parentRec = sub ? int32_t(self->send("VpSP"_fc, rec)) : 0;
  const bool hasParent = parentRec > 0 && Fetch(self, parentRec, &parent) == 0;
  if (hasParent) self->send("VpFu"_fc, parentRec, &parent, &parentName);
  int32_t glyph;
  uint32_t type;
  if (client) {
    glyph = sub ? 20632 : 20615;
    type = sub ? "RmSb"_fc : "RmVl"_fc;
    TString station;
    if (ClientName(self, rec, &station))
      where = Format(sub ? "RmWS"_fc : "RmWh"_fc, {ToWord(&path), ToWord(&station)});
    else
      where = Format("LcWh"_fc, {ToWord(&path)});
  } else {
    if (sub) {
      glyph = 20957;
      type = hasParent && parent.kind == kVolKindShare ? "SrSb"_fc : "LcSb"_fc;
    } else {
      glyph = LocalGlyph(d);
      type = d.kind == kVolKindShare ? "SrVl"_fc : "LcVl"_fc;
    }
    // The valid flag is tested first, so a volume without it is not opened at all. The empty
    // callback does no work: only whether the volume can be opened matters.
    const bool opens =
        (d.flags & kVolInfoValid) && WithVolume(self, rec, -1, [](ModuleData*) { return intptr_t(0); }) == 0;
    if (opens)
      where = Format("LcWh"_fc, {ToWord(&path)});
    else if (!sub)
      where = Format("LOff"_fc, {ToWord(&display)});
    else
      where = Format(hasParent && (parent.flags & kVolInfoValid) ? "UnDf"_fc : "LOfS"_fc,
                     {ToWord(&path), ToWord(&parentName)});
  }
  out->Append(Format("Par1"_fc, {glyph, ToWord(&display)}));

  const TString typeText = LoadKString(kVolTextGroup, type);
  const TString fsText = LoadKString(kVolTextGroup, FileSystemKey(d.fsFlags));
  // The sizes are unsigned, so free space above the total would wrap around; it counts as nothing
  // used instead.
  const uint64_t used = d.totalBytes > d.freeBytes ? KSize(d.totalBytes - d.freeBytes) : 0;
  const uint64_t free = KSize(d.freeBytes);
  const uint64_t all = used + free;
  // The share is taken of used plus free, rounded down: 300 used and 100 free give 25. An empty
  // sum gives 0 rather than a division by zero.
  const uint64_t percent = all ? free * 100 / all : 0;
  out->Append(Format("Par2"_fc, {ToWord(&typeText), ToWord(&fsText), intptr_t(used), intptr_t(free),
                                 intptr_t(percent), intptr_t(all)}));
  if (where.Length()) out->Append(Format("Par3"_fc, {ToWord(&where)}));

  const bool member = !client && (d.flags & kVolSetMember);
  const bool locked = d.flags & kVolLocked;
  // Glyph 20617 comes only from LocalGlyph for the system kind, so it serves here as the test for
  // a local system volume.
  if (glyph == 20617 || locked || member) {
    std::vector<uint32_t> facts;
    if (glyph == 20617) facts.push_back("ASta"_fc);
    if (member) facts.push_back(UserMember(&d.name, "KTPd"_fc, d.serial) > 0 ? "ASSm"_fc : "AUSm"_fc);
    if (locked) facts.push_back("ALok"_fc);
    out->Append(LoadKString(kVolTextGroup, "Par4"_fc));
    for (size_t i = 0; i < facts.size(); ++i) {
      const TString fact = LoadKString(kVolTextGroup, facts[i]);
      // The first fact opens the list with 'FtsL' and later ones use 'StsL'; 'LstL' closes it once
      // after the loop.
      out->Append(Format(i ? "StsL"_fc : "FtsL"_fc, {ToWord(&fact)}));
    }
    out->Append(LoadKString(kVolTextGroup, "LstL"_fc));
  }

  if (sub) {
    // Other file systems than NTFS get a separate text for the last access; FAT, for one, records
    // only its day.
    const uint32_t accessKey = d.fsFlags & kFsNtfs ? "AbvD"_fc : "AbDO"_fc;
    const TString created = DateText(d, d.created, "AbvD"_fc), modified = DateText(d, d.modified, "AbvD"_fc),
                  accessed = DateText(d, d.accessed, accessKey);
    out->Append(Format("Par5"_fc, {ToWord(&created), ToWord(&modified), ToWord(&accessed)}));
  }
  return 0;
}

}  // namespace

// The handlers reach each other through these messages, 'PGNm' for example through 'VpFu' and
// 'VpGS', so a changed parameter list must be matched at every sender.
void PcProNameBuild(ClassData* cls) {
  ModDefine(cls, "VpFu"_fc, Hnd<pproFetchUIName>);
  ModDefine(cls, "VpGS"_fc, Hnd<pproGetGString>);
  ModDefine(cls, "PGNm"_fc, Hnd<pproPGetName>);
  ModDefine(cls, "PGSN"_fc, Hnd<pproPGetSortName>);
  ModDefine(cls, "VpGO"_fc, Hnd<pproGetInfoFormat>);
  ModDefine(cls, "VpGX"_fc, Hnd<pproGetInfoText>);
}
