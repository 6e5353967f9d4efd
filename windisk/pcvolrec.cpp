/*
 * Turns strings, volume and folder paths, network resources and volume records into tagged byte
 * forms with little-endian fields, and reads them back. The larger forms nest the smaller ones: a
 * nested export or import answers the bytes it took, and the caller adds that to its offset to
 * find the next part. Exports compare the room with the full size before they write a byte.
 * Imports check header and length first and change their target only once every part has been
 * read. An import length of -1 means the caller doesn't know the length, which turns the length
 * checks off.
 */
#include "windisk/pcvolrec.h"

#include <cstring>

#include "hostio/endian.h"
#include "spine/fourchar.h"

using hostio::TNetResource;
using hostio::TPCFolderLoc;
using hostio::TPCString;
using hostio::TWinDisk;

namespace {

constexpr int kStrFixed = 24;     // header, length, flags, long, order, padding
constexpr int kWrapFixed = 24;    // header and 16 zero bytes before the nested forms
constexpr int kNetResFixed = 32;  // header, display type, usage, 16 zero bytes

// What is left of an import length after used bytes (-1 stays unchecked).
int Rest(int length, int used) { return length == -1 ? -1 : length - used; }

// Zeroes the fixed part and writes the header.
uint8_t* BeginForm(void* buffer, int fixed, uint32_t tag) {
  auto* p = static_cast<uint8_t*>(buffer);
  // Cleared before the header is written, since the clearing would wipe it. Callers count on the
  // zeros too: gaps and reserved bytes are never written on their own.
  std::memset(p, 0, size_t(fixed));
  hostio::_initpersist(p, tag, short(kPcPersistVersion), short(kPcPersistVersion));
  return p;
}

// 0 when the bytes hold the fixed part of a form of tag, else the error.
int CheckForm(const void* buffer, int length, int fixed, uint32_t tag) {
  // Null and length are tested before the header is looked at, so a buffer shorter than the fixed
  // part is refused without being read.
  if (!buffer || (length != -1 && length < fixed)) return kErrStoreShort;
  return hostio::_checkpersist(buffer, tag, kPcPersistVersion, kPcPersistVersion);
}

// A copy with every header field, the long word too (assignment leaves it out).
void TakeString(TPCString* to, const TPCString& from) {
  *to = from;
  // Has to follow the assignment, which doesn't carry this word over.
  to->SetHeaderLong(from.GetHeaderLong());
}

// The 2 is room for a closing zero unit, and the 3 with the mask rounds up to a multiple of 4, so
// that a following form starts aligned. No units: 29 becomes 28; 3 units: 35 becomes 32.
int StringSize(int units) { return (kStrFixed + 2 * units + 2 + 3) & ~3; }

// The forms that are a header, 16 zero bytes and one string: 'Pvl.' and 'Pfl.'.
int ExportWrapped(uint32_t tag, const TPCString& path, void* buffer, int length) {
  // The size covers wrapper and string together, so the nested export can't run out of room after
  // the wrapper has been written.
  int size = kWrapFixed + TPCStringPersist::StoreSize(path);
  if (!buffer || length < size) return kErrStoreRoom;
  uint8_t* p = BeginForm(buffer, kWrapFixed, tag);
  return kWrapFixed + TPCStringPersist::Export(path, p + kWrapFixed, length - kWrapFixed);
}

// Answers the bytes used, wrapper included, or the error. A wrapped empty string answers 24 + 28 =
// 52.
int ImportWrapped(uint32_t tag, TPCString* path, const void* buffer, int length) {
  int rc = CheckForm(buffer, length, kWrapFixed, tag);
  if (rc) return rc;
  rc = TPCStringPersist::Import(path, static_cast<const uint8_t*>(buffer) + kWrapFixed,
                                Rest(length, kWrapFixed));
  return rc < 0 ? rc : kWrapFixed + rc;
}

}  // namespace

// ---- 'Str.' ----

int TPCStringPersist::StoreSize(const TPCString& s) { return StringSize(s.Length()); }

int TPCStringPersist::Export(const TPCString& s, void* buffer, int length) {
  int size = StoreSize(s);
  if (!buffer || length < size) return kErrStoreRoom;
  // The whole size is cleared here, not just the fixed part, so the closing zero unit and the
  // padding after the characters are zero without further writes.
  uint8_t* p = BeginForm(buffer, size, "Str."_fc);
  PutLE16(p + 8, uint16_t(s.Length()));
  PutLE16(p + 10, uint16_t(s.GetHeaderWord()));
  PutLE32(p + 12, s.GetHeaderLong());
  // The byte order is carried as plain data: the units below go out low byte first whatever it
  // says, and the import reads them the same way.
  p[16] = s.GetByteOrder();
  for (short i = 0; i < s.Length(); ++i) PutLE16(p + kStrFixed + 2 * i, s[i]);
  return size;
}

int TPCStringPersist::Import(TPCString* s, const void* buffer, int length) {
  int rc = CheckForm(buffer, length, kStrFixed, "Str."_fc);
  if (rc) return rc;
  const auto* p = static_cast<const uint8_t*>(buffer);
  // Read as signed, so a stored count of 0xFFFF becomes -1 and is refused below, before it can
  // size a buffer.
  auto units = int16_t(GetLE16(p + 8));
  // A count no string can have cannot be read either.
  if (units < 0 || units > TPCString::kMaxUnits) return kErrStoreShort;
  int size = StringSize(units);
  // The fixed part was checked before; this covers the characters, whose number is known only now.
  if (length != -1 && length < size) return kErrStoreShort;
  TPCString read;
  char16_t* out = read.GetBuffer(units);
  if (!out) return kErrNoMemory;
  for (int i = 0; i < units; ++i) out[i] = char16_t(GetLE16(p + kStrFixed + 2 * i));
  read.ReleaseBuffer(units);
  read.SetHeaderWord(short(GetLE16(p + 10)));
  read.SetHeaderLong(GetLE32(p + 12));
  read.SetByteOrder(p[16]);
  // The string is built in a local and handed over last, so a short form or failed allocation
  // leaves the caller's string as it was.
  TakeString(s, read);
  return size;
}

// ---- 'Pvl.' and 'Pfl.' ----

int TWinDiskPersist::StoreSize(const TWinDisk& volume) {
  return kWrapFixed + TPCStringPersist::StoreSize(volume.Root());
}

int TWinDiskPersist::Export(const TWinDisk& volume, void* buffer, int length) {
  return ExportWrapped("Pvl."_fc, volume.Root(), buffer, length);
}

int TWinDiskPersist::Import(TWinDisk* volume, const void* buffer, int length) {
  TPCString root;
  int rc = ImportWrapped("Pvl."_fc, &root, buffer, length);
  // The volume keeps its old root when the import fails.
  if (rc >= 0) volume->SetRootPath(root);
  return rc;
}

int TPCFolderLocPersist::StoreSize(const TPCFolderLoc& folder) {
  return kWrapFixed + TPCStringPersist::StoreSize(folder.Path());
}

int TPCFolderLocPersist::Export(const TPCFolderLoc& folder, void* buffer, int length) {
  return ExportWrapped("Pfl."_fc, folder.Path(), buffer, length);
}

int TPCFolderLocPersist::Import(TPCFolderLoc* folder, const void* buffer, int length) {
  TPCString path;
  int rc = ImportWrapped("Pfl."_fc, &path, buffer, length);
  if (rc >= 0) folder->SetPath(&path);
  return rc;
}

// ---- 'Pnr.' ----

int TNetResourcePersist::StoreSize(const TNetResource& res) {
  return kNetResFixed + TPCStringPersist::StoreSize(res.m_remoteName);
}

int TNetResourcePersist::Export(const TNetResource& res, void* buffer, int length) {
  int size = StoreSize(res);
  if (!buffer || length < size) return kErrStoreRoom;
  // Clears the fixed part only; the nested string export clears its own bytes.
  uint8_t* p = BeginForm(buffer, kNetResFixed, "Pnr."_fc);
  PutLE32(p + 8, res.m_displayType);
  PutLE32(p + 12, res.m_usage);
  return kNetResFixed +
         TPCStringPersist::Export(res.m_remoteName, p + kNetResFixed, length - kNetResFixed);
}

int TNetResourcePersist::Import(TNetResource* res, const void* buffer, int length) {
  int rc = CheckForm(buffer, length, kNetResFixed, "Pnr."_fc);
  if (rc) return rc;
  const auto* p = static_cast<const uint8_t*>(buffer);
  TPCString name;
  rc = TPCStringPersist::Import(&name, p + kNetResFixed, Rest(length, kNetResFixed));
  if (rc < 0) return rc;
  // Set only after the name was read. Other members of the resource are not stored and keep what
  // they held.
  res->m_displayType = GetLE32(p + 8);
  res->m_usage = GetLE32(p + 12);
  TakeString(&res->m_remoteName, name);
  return kNetResFixed + rc;
}

// ---- 'Dbs.' ----

int DbvShareData::StoreSize() const {
  // Must count the same parts that Export writes, the empty string included. With nothing but
  // empty strings that is 24 + 60 + 28 + 28 = 140.
  return kWrapFixed + TNetResourcePersist::StoreSize(resource) +
         TPCStringPersist::StoreSize(TPCString()) + TPCStringPersist::StoreSize(userName);
}

int DbvShareData::Export(void* buffer, int length) const {
  int size = StoreSize();
  if (!buffer || length < size) return kErrStoreRoom;
  uint8_t* p = BeginForm(buffer, kWrapFixed, "Dbs."_fc);
  int at = kWrapFixed;
  at += TNetResourcePersist::Export(resource, p + at, length - at);
  // An empty string is written whatever the share, to keep the place between resource and user
  // name that Import expects.
  at += TPCStringPersist::Export(TPCString(), p + at, length - at);  // the password
  at += TPCStringPersist::Export(userName, p + at, length - at);
  return at;
}

int DbvShareData::Import(const void* buffer, int length) {
  int rc = CheckForm(buffer, length, kWrapFixed, "Dbs."_fc);
  if (rc) return rc;
  const auto* p = static_cast<const uint8_t*>(buffer);
  TNetResource res;
  TPCString password, user;
  int at = kWrapFixed;
  // Each part is known to fit before the offset moves past it, so with a real length the rest
  // never drops to -1, which would read as unchecked.
  rc = TNetResourcePersist::Import(&res, p + at, Rest(length, at));
  if (rc < 0) return rc;
  at += rc;
  // Read just to learn where the user name starts; the text is dropped and not copied to a member.
  rc = TPCStringPersist::Import(&password, p + at, Rest(length, at));
  if (rc < 0) return rc;
  at += rc;
  rc = TPCStringPersist::Import(&user, p + at, Rest(length, at));
  if (rc < 0) return rc;
  at += rc;
  resource.m_displayType = res.m_displayType;
  resource.m_usage = res.m_usage;
  TakeString(&resource.m_remoteName, res.m_remoteName);
  TakeString(&userName, user);
  return at;
}

// ---- Volume records ----

void VProLocateData::Reset() {
  serial = 0;
  kind = 0;
  totalBytes = 0;
  allocUnit = 0;
  fsFlags = 0;
}

VProLocateData VProLocateData::Of(const hostio::PcFsVolInfo& info) {
  VProLocateData id;
  id.serial = info.m_serial;
  id.kind = int32_t(info.m_volKind);
  id.totalBytes = info.m_totalBytes;
  id.allocUnit = info.m_clusterSize;
  id.fsFlags = info.m_volFlags;
  return id;
}

// A share of cluster size 4096 gets the key 4096; a volume of another kind gets 0.
uint32_t VolumeKeyOf(const hostio::PcFsVolInfo& info) {
  constexpr uint32_t kShare = 6;  // the volume kind of a network share
  return info.m_volKind == kShare ? info.m_clusterSize : 0;
}

void DbvData::Reset() {
  flags = stationKind = volumeKey = serial = fsFlags = 0;
  created = modified = accessed = freeBytes = totalBytes = 0;
  allocUnit = reserved = 0;
  parentCreated = 0;
  kind = 0;
  bias = standardBias = 0;
  name.Clear();
  volumeName.Clear();
  volume.Reset();
  folder.Reset();
}

void DbvData::ToUniqueVolAttrib(hostio::TPcFsUniqueVolAttrib* out) const {
  out->m_serial = serial;
  out->m_totalBytes = totalBytes;
  out->m_volFlags = fsFlags;
  out->m_clusterSize = allocUnit;
  out->m_vname.Assign(volumeName.GetBuffer(), short(volumeName.Length()));
  out->m_vol = volume;
}

// Writes the numeric fields at fixed offsets. The names, the volume and the folder are not part of
// this form and have to be stored separately.
int DbvData::ExportRecord(void* buffer, int length) const {
  if (!buffer || length < kVolRecordSize) return kErrStoreRoom;
  uint8_t* p = BeginForm(buffer, kVolRecordSize, "Vps."_fc);
  PutLE32(p + 8, flags);
  PutLE32(p + 12, stationKind);
  PutLE32(p + 16, volumeKey);
  PutLE32(p + 20, serial);
  PutLE32(p + 24, fsFlags);
  // Bytes 28 to 31 are skipped and stay zero, which puts the 64-bit fields on multiples of 8.
  PutLE64(p + 32, created);
  PutLE64(p + 40, modified);
  PutLE64(p + 48, accessed);
  PutLE64(p + 56, freeBytes);
  PutLE64(p + 64, totalBytes);
  PutLE32(p + 72, allocUnit);
  PutLE32(p + 76, reserved);
  PutLE64(p + 80, parentCreated);
  PutLE32(p + 88, kind);
  PutLE32(p + 92, uint32_t(bias));
  PutLE32(p + 96, uint32_t(standardBias));
  return kVolRecordSize;
}

// Nothing can fail after the form check, so the fields are filled in place. Names, volume and
// folder keep their earlier values; call Reset first if those must not linger. The offsets must
// match ExportRecord.
int DbvData::ImportRecord(const void* buffer, int length) {
  int rc = CheckForm(buffer, length, kVolRecordSize, "Vps."_fc);
  if (rc) return rc;
  const auto* p = static_cast<const uint8_t*>(buffer);
  flags = GetLE32(p + 8);
  stationKind = GetLE32(p + 12);
  volumeKey = GetLE32(p + 16);
  serial = GetLE32(p + 20);
  fsFlags = GetLE32(p + 24);
  created = GetLE64(p + 32);
  modified = GetLE64(p + 40);
  accessed = GetLE64(p + 48);
  freeBytes = GetLE64(p + 56);
  totalBytes = GetLE64(p + 64);
  allocUnit = GetLE32(p + 72);
  reserved = GetLE32(p + 76);
  parentCreated = GetLE64(p + 80);
  kind = GetLE32(p + 88);
  // The cast brings the sign back: -60 is stored as 0xFFFFFFC4 and reads as -60 again.
  bias = int32_t(GetLE32(p + 92));
  standardBias = int32_t(GetLE32(p + 96));
  return kVolRecordSize;
}
