// Wire forms and resets of the registry and system-database records.
#include "hostio/regrecords.h"

#include "hostio/internal.h"
#include "hostio/wireio.h"

namespace hostio {

namespace {

// Each size is the sum of the field widths its block function passes: 12 is three 4-byte fields
// and 20 is five; the database blocks are 4+8+4+2+2 = 20 and 4+4+8+8+4+2+2 = 32. A field added to
// a block needs its constant raised too, since both NetStoreSize and the import use it.
constexpr int kRegInfoBlock = 12;
constexpr int kRegDataBlock = 20;
constexpr int kDbInfoBlock = 20;
constexpr int kDbDataBlock = 32;

// The block of each record in wire order, for either direction.
template <class IO, class R>
void RegInfoBlock(IO& io, R& r) {
  // Import passes a writable record and export a const one, so this single list fixes the field
  // order for both directions.
  io.Field(r.m_result);
  io.Field(r.m_size);
  io.Field(r.m_hiveKind);
}

template <class IO, class R>
void RegDataBlock(IO& io, R& r) {
  io.Field(r.m_result);
  io.Field(r.m_flags);
  io.Field(r.m_size);
  io.Field(r.m_reserved);
  io.Field(r.m_hiveKind);
}

template <class IO, class R>
void DbInfoBlock(IO& io, R& r) {
  io.Field(r.m_result);
  // The 8-byte size directly follows a 4-byte field, with no alignment gap counted in the 20
  // bytes, so the block cannot be copied as raw struct memory.
  io.Field(r.m_size);
  io.Field(r.m_fileKind);
  io.Field(r.m_kindChar);
  io.Field(r.m_padding);
}

template <class IO, class R>
void DbDataBlock(IO& io, R& r) {
  io.Field(r.m_result);
  io.Field(r.m_flags);
  io.Field(r.m_size);
  io.Field(r.m_transferred);
  io.Field(r.m_fileKind);
  io.Field(r.m_kindChar);
  io.Field(r.m_padding);
}

// Fills r part by part and puts nothing back when a later part fails. NetImport goes through
// ImportWhole rather than calling this directly, and a new caller should do the same.
int ImportRegInfo(RegFileInfo* r, const void* src, int size) {
  WireIn in("RegFileInfo", src, size);
  in.Block(kRegInfoBlock, "block");
  RegInfoBlock(in, *r);
  // Members must be read in the order NetExport writes them: the subkey first, then the file
  // location.
  in.Member(&r->m_aSubkey, "m_aSubkey");
  in.Member(&r->m_aOrigFileLoc, "m_aOrigFileLoc");
  return in.Finish();
}

int ImportRegData(RegFData* r, const void* src, int size) {
  WireIn in("RegFData", src, size);
  in.Block(kRegDataBlock, "block");
  RegDataBlock(in, *r);
  in.Member(&r->m_aSubkey, "m_aSubkey");
  in.Member(&r->m_aOrigFileloc, "m_aOrigFileloc");
  return in.Finish();
}

int ImportDbInfo(Win2DbFileInfo* r, const void* src, int size) {
  WireIn in("Win2DbFileInfo", src, size);
  in.Block(kDbInfoBlock, "block");
  DbInfoBlock(in, *r);
  in.Member(&r->m_filePath, "m_filePath");
  return in.Finish();
}

int ImportDbData(Win2DbFData* r, const void* src, int size) {
  WireIn in("Win2DbFData", src, size);
  in.Block(kDbDataBlock, "block");
  DbDataBlock(in, *r);
  in.Member(&r->m_filePath, "m_filePath");
  return in.Finish();
}

}  // namespace

// ---- RegFileInfo ----

int RegFileInfo::Reset() {
  m_result = 0;
  m_size = m_hiveKind = 0;
  m_aSubkey.Clear();
  m_aOrigFileLoc.Reset();
  return 0;
}

int RegFileInfo::NetStoreSize() const {
  return 4 + kRegInfoBlock + m_aSubkey.NetStoreSize() + m_aOrigFileLoc.NetStoreSize();
}

int RegFileInfo::NetExport(void* dest, int size) const {
  // The needed size is worked out before the first field is written and handed over beside the
  // caller's size, so a short buffer can be refused while still untouched.
  WireOut out(dest, size, NetStoreSize());
  RegInfoBlock(out, *this);
  out.Member(m_aSubkey);
  out.Member(m_aOrigFileLoc);
  return out.Finish();
}

int RegFileInfo::NetImport(const void* src, int size) { return ImportWhole(this, ImportRegInfo, src, size); }

// ---- RegFData ----

int RegFData::Reset() {
  m_result = 0;
  m_flags = m_size = m_reserved = m_hiveKind = 0;
  m_aSubkey.Clear();
  m_aOrigFileloc.Reset();
  return 0;
}

int RegFData::NetStoreSize() const {
  return 4 + kRegDataBlock + m_aSubkey.NetStoreSize() + m_aOrigFileloc.NetStoreSize();
}

int RegFData::NetExport(void* dest, int size) const {
  WireOut out(dest, size, NetStoreSize());
  RegDataBlock(out, *this);
  out.Member(m_aSubkey);
  out.Member(m_aOrigFileloc);
  return out.Finish();
}

int RegFData::NetImport(const void* src, int size) { return ImportWhole(this, ImportRegData, src, size); }

// ---- Win2DbFileInfo ----

int Win2DbFileInfo::Reset() {
  m_result = 0;
  m_size = 0;
  m_fileKind = 0;
  m_kindChar = 0;
  m_filePath.Clear();
  return 0;
}

// An empty path takes 15 bytes, so the smallest record is 4+20+15 = 39; a path of 10 units takes
// 35 and makes it 59.
int Win2DbFileInfo::NetStoreSize() const { return 4 + kDbInfoBlock + m_filePath.NetStoreSize(); }

int Win2DbFileInfo::NetExport(void* dest, int size) const {
  WireOut out(dest, size, NetStoreSize());
  DbInfoBlock(out, *this);
  out.Member(m_filePath);
  return out.Finish();
}

int Win2DbFileInfo::NetImport(const void* src, int size) { return ImportWhole(this, ImportDbInfo, src, size); }

// ---- Win2DbFData ----

int Win2DbFData::Reset() {
  m_result = 0;
  m_flags = 0;
  m_size = m_transferred = 0;
  m_fileKind = 0;
  m_kindChar = 0;
  m_filePath.Clear();
  return 0;
}

// With an empty path this comes to 4+32+15 = 51 bytes.
int Win2DbFData::NetStoreSize() const { return 4 + kDbDataBlock + m_filePath.NetStoreSize(); }

int Win2DbFData::NetExport(void* dest, int size) const {
  WireOut out(dest, size, NetStoreSize());
  DbDataBlock(out, *this);
  out.Member(m_filePath);
  return out.Finish();
}

int Win2DbFData::NetImport(const void* src, int size) { return ImportWhole(this, ImportDbData, src, size); }

}  // namespace hostio
