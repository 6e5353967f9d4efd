// Wire forms, resets and identity of the file, transfer, scan and volume records.
#include "hostio/fsnode.h"

#include "hostio/internal.h"
#include "hostio/wireio.h"

namespace hostio {

namespace {

// Byte counts of the fixed-size runs of fields. Each goes both into a Block call on import and
// into a NetStoreSize sum, so a field added to or dropped from a run must change its count too, or
// the import and the computed size no longer agree with what the export writes.
constexpr int kNodeBlock = 44;
constexpr int kFileDataBlock = 52;
constexpr int kScanBlock = 20;
constexpr int kVolInfoBlock = 156;

// The words of each record's blocks in wire order, for either direction.
template <class IO, class N>
void NodeBlock1(IO& io, N& n) {
  // N is deduced as const on export and non-const on import, so one list serves both directions
  // and the reader and writer cannot drift apart in order.
  io.Field(n.m_word0);
  io.Field(n.m_size1);
  io.Field(n.m_size2);
  io.Field(n.m_kind);
  io.Field(n.m_word6);
  io.Field(n.m_words7);
}

// Kept apart from NodeBlock1 since the variable-length m_name lies between the two on the wire.
// Both runs count as kNodeBlock bytes.
template <class IO, class N>
void NodeBlock2(IO& io, N& n) {
  io.Field(n.m_attributes);
  io.Field(n.m_created);
  io.Field(n.m_modified);
  io.Field(n.m_accessed);
  io.Field(n.m_volSerial);
  io.Field(n.m_links);
  io.Field(n.m_fileIndex);
}

// No field passes a tag, so a value is known by its position alone. Moving or removing a line
// shifts what a peer with the former order reads from there on.
template <class IO, class V>
void VolInfoBlock(IO& io, V& v) {
  io.Field(v.m_created);
  io.Field(v.m_modified);
  io.Field(v.m_thirdDate);
  io.Field(v.m_carried24);
  io.Field(v.m_serial);
  io.Field(v.m_freeBytes);
  io.Field(v.m_usedBytes);
  io.Field(v.m_totalBytes);
  io.Field(v.m_clusterSize);
  io.Field(v.m_bias);
  io.Field(v.m_standardBias);
  io.Field(v.m_locked);
  io.Field(v.m_incomplete);
  io.Field(v.m_sysVolume);
  io.Field(v.m_ejectable);
  io.Field(v.m_removable);
  io.Field(v.m_word92);
  io.Field(v.m_empty);
  io.Field(v.m_carried100);
  io.Field(v.m_cdromOrNetwork);
  io.Field(v.m_cdrom);
  io.Field(v.m_network);
  io.Field(v.m_disk);
  io.Field(v.m_nt);
  io.Field(v.m_ntServer);
  io.Field(v.m_osMajor);
  io.Field(v.m_osMinor);
  io.Field(v.m_volKind);
  io.Field(v.m_maxNameLength);
  io.Field(v.m_volFlags);
  io.Field(v.m_carried148);
}

// Follows VPcFsNodeInfo::NetExport step by step. No call in between is tested and Finish gives the
// one answer, so n may be partly filled when that answer is an error.
int ImportNode(VPcFsNodeInfo* n, const void* src, int size) {
  WireIn in("VPcFsNodeInfo", src, size);
  in.Block(kNodeBlock, "block");
  NodeBlock1(in, *n);
  in.Member(&n->m_name, "m_name");
  // The second run needs its own Block call, because the name before it moves its start by a
  // varying amount.
  in.Block(kNodeBlock, "block 2");
  NodeBlock2(in, *n);
  in.Member(&n->m_altname, "m_altname");
  in.Member(&n->m_parFolder, "m_parFolder");
  return in.Finish();
}

int ImportFileData(VPcFsFileData* d, const void* src, int size) {
  WireIn in("VPcFsFileData", src, size);
  in.Block(kFileDataBlock, "block");
  in.Field(d->m_block);
  in.Member(&d->m_name, "m_name");
  in.Member(&d->m_parFolder, "m_parFolder");
  in.Member(&d->m_streamName, "m_streamName");
  // m_streamId travels after the strings, outside the 52-byte run, so it gets a 4-byte block of
  // its own.
  in.Block(4, "m_streamId");
  in.Field(d->m_streamId);
  return in.Finish();
}

int ImportDirScan(PcFsVolDirScan* s, const void* src, int size) {
  WireIn in("PcFsVolDirScan", src, size);
  in.Block(kScanBlock, "block");
  in.Field(s->m_block);
  in.Member(&s->m_folder, "folder");
  return in.Finish();
}

int ImportNodeScan(PcFsVolNodeScan* s, const void* src, int size) {
  WireIn in("PcFsVolNodeScan", src, size);
  in.Block(kScanBlock, "block");
  in.Field(s->m_block);
  // The folder comes before the node, as in NetExport. Swapping them on one side only would parse
  // one member's bytes as the other's.
  in.Member(&s->m_parFolder, "parFolder");
  in.Member(&s->m_node, "node");
  return in.Finish();
}

int ImportVolInfo(PcFsVolInfo* v, const void* src, int size) {
  WireIn in("PcFsVolInfo", src, size);
  in.Block(kVolInfoBlock, "block");
  VolInfoBlock(in, *v);
  in.Member(&v->m_vname, "m_vname");
  in.Member(&v->m_name, "m_name");
  in.Member(&v->m_username, "m_username");
  in.Member(&v->m_sysFolder, "m_sysFolder");
  in.Member(&v->m_rootFolder, "m_rootFolder");
  in.Member(&v->m_vol, "m_vol");
  return in.Finish();
}

int ImportVolData(PcFsVolData* d, const void* src, int size) {
  WireIn in("PcFsVolData", src, size);
  in.Block(kScanBlock, "block");
  in.Field(d->m_block);
  in.Member(&d->m_name, "m_name");
  in.Member(&d->m_vol, "m_vol");
  return in.Finish();
}

}  // namespace

// ---- VPcFsNodeInfo ----

int VPcFsNodeInfo::NetStoreSize() const {
  // 4 + 2 * 44 gives 92 bytes before any member is counted. The three calls add the part that
  // varies with the contents.
  return 4 + 2 * kNodeBlock + m_name.NetStoreSize() + m_altname.NetStoreSize() +
         m_parFolder.NetStoreSize();
}

int VPcFsNodeInfo::NetExport(void* dest, int size) const {
  // WireOut is given the complete size up front, so NetStoreSize must count exactly what the calls
  // below write.
  WireOut out(dest, size, NetStoreSize());
  NodeBlock1(out, *this);
  out.Member(m_name);
  NodeBlock2(out, *this);
  out.Member(m_altname);
  out.Member(m_parFolder);
  return out.Finish();
}

// ImportNode is handed over rather than called, so which record it fills, and what a failed import
// leaves in this one, is settled in ImportWhole.
int VPcFsNodeInfo::NetImport(const void* src, int size) { return ImportWhole(this, ImportNode, src, size); }

// ---- VPcFsFileData ----

int VPcFsFileData::Reset() {
  *this = VPcFsFileData();
  m_name.Clear();  // assignment keeps a string's header long
  m_streamName.Clear();
  m_parFolder.Reset();
  return 0;
}

int VPcFsFileData::NetStoreSize() const {
  // The 8 is the 4 that each record's size starts with plus 4 for m_streamId, so 8 + 52 gives 60
  // bytes before the members.
  return 8 + kFileDataBlock + m_name.NetStoreSize() + m_parFolder.NetStoreSize() +
         m_streamName.NetStoreSize();
}

int VPcFsFileData::NetExport(void* dest, int size) const {
  WireOut out(dest, size, NetStoreSize());
  out.Field(m_block);
  out.Member(m_name);
  out.Member(m_parFolder);
  out.Member(m_streamName);
  // Written last to match the separate 4-byte block that ImportFileData reads after the strings.
  out.Field(m_streamId);
  return out.Finish();
}

int VPcFsFileData::NetImport(const void* src, int size) { return ImportWhole(this, ImportFileData, src, size); }

// ---- PcFsVolDirScan ----

int PcFsVolDirScan::Reset() {
  *this = PcFsVolDirScan();
  // Must follow the assignment, which would otherwise write over the state this leaves.
  m_folder.Reset();
  return 0;
}

int PcFsVolDirScan::NetStoreSize() const { return 4 + kScanBlock + m_folder.NetStoreSize(); }

int PcFsVolDirScan::NetExport(void* dest, int size) const {
  WireOut out(dest, size, NetStoreSize());
  out.Field(m_block);
  out.Member(m_folder);
  return out.Finish();
}

int PcFsVolDirScan::NetImport(const void* src, int size) { return ImportWhole(this, ImportDirScan, src, size); }

// ---- PcFsVolNodeScan ----

int PcFsVolNodeScan::Reset() {
  *this = PcFsVolNodeScan();
  m_parFolder.Reset();
  // Passes on the node's own result, where the other resets here return 0.
  return m_node.Reset();
}

int PcFsVolNodeScan::NetStoreSize() const {
  return 4 + kScanBlock + m_parFolder.NetStoreSize() + m_node.NetStoreSize();
}

int PcFsVolNodeScan::NetExport(void* dest, int size) const {
  WireOut out(dest, size, NetStoreSize());
  out.Field(m_block);
  out.Member(m_parFolder);
  out.Member(m_node);
  return out.Finish();
}

int PcFsVolNodeScan::NetImport(const void* src, int size) { return ImportWhole(this, ImportNodeScan, src, size); }

// ---- PcFsVolInfo ----

int PcFsVolInfo::Reset() {
  *this = PcFsVolInfo();
  m_vname.Clear();  // assignment keeps a string's header long
  m_name.Clear();
  m_username.Clear();
  m_sysFolder.Reset();
  m_rootFolder.Reset();
  m_vol.Reset();
  return 0;
}

int PcFsVolInfo::NetStoreSize() const {
  // 4 + 156 gives 160 bytes, then the same six members that NetExport writes. A member added there
  // must be added here and in ImportVolInfo, at the same place in the order.
  return 4 + kVolInfoBlock + m_vname.NetStoreSize() + m_name.NetStoreSize() + m_username.NetStoreSize() +
         m_sysFolder.NetStoreSize() + m_rootFolder.NetStoreSize() + m_vol.NetStoreSize();
}

int PcFsVolInfo::NetExport(void* dest, int size) const {
  WireOut out(dest, size, NetStoreSize());
  VolInfoBlock(out, *this);
  out.Member(m_vname);
  out.Member(m_name);
  out.Member(m_username);
  out.Member(m_sysFolder);
  out.Member(m_rootFolder);
  out.Member(m_vol);
  return out.Finish();
}

int PcFsVolInfo::NetImport(const void* src, int size) { return ImportWhole(this, ImportVolInfo, src, size); }

// ---- PcFsVolData ----

int PcFsVolData::Reset() {
  // Elements 0 and 1 keep their values over a reset, unlike in the scan records, which are
  // assigned from a fresh object.
  m_block[2] = m_block[3] = m_block[4] = 0;
  m_name.Clear();
  m_vol.Reset();
  return 0;
}

int PcFsVolData::NetStoreSize() const { return 4 + kScanBlock + m_name.NetStoreSize() + m_vol.NetStoreSize(); }

int PcFsVolData::NetExport(void* dest, int size) const {
  WireOut out(dest, size, NetStoreSize());
  out.Field(m_block);
  out.Member(m_name);
  out.Member(m_vol);
  return out.Finish();
}

int PcFsVolData::NetImport(const void* src, int size) { return ImportWhole(this, ImportVolData, src, size); }

// ---- TPcFsUniqueVolAttrib ----

int TPcFsUniqueVolAttrib::Reset() {
  *this = TPcFsUniqueVolAttrib();
  m_vname.Clear();
  m_vol.Reset();
  return 0;
}

// Takes the identifying values out of a full volume record, which lets the comparisons with a
// PcFsVolInfo work through a temporary. m_vol is copied too, though the comparisons do not read
// it.
TPcFsUniqueVolAttrib& TPcFsUniqueVolAttrib::operator=(const PcFsVolInfo& info) {
  m_serial = info.m_serial;
  m_totalBytes = info.m_totalBytes;
  m_volFlags = info.m_volFlags;
  m_clusterSize = info.m_clusterSize;
  m_vname = info.m_vname;
  m_vol = info.m_vol;
  return *this;
}

bool TPcFsUniqueVolAttrib::operator==(const TPcFsUniqueVolAttrib& o) const {
  // A non-zero serial on the left settles the answer alone: 5 against 5 is equal even when the
  // sizes differ, and 5 against 0 is not.
  if (m_serial != 0) return m_serial == o.m_serial;
  return m_totalBytes == o.m_totalBytes || m_volFlags == o.m_volFlags || m_clusterSize == o.m_clusterSize ||
         m_vname == o.m_vname;
}

bool TPcFsUniqueVolAttrib::operator!=(const TPcFsUniqueVolAttrib& o) const {
  // The left serial decides here as well: 5 against 7 differs even when the names match.
  if (m_serial != 0) return m_serial != o.m_serial;
  return m_totalBytes != o.m_totalBytes || m_volFlags != o.m_volFlags || m_clusterSize != o.m_clusterSize ||
         !(m_vname == o.m_vname);
}

bool TPcFsUniqueVolAttrib::operator==(const PcFsVolInfo& info) const {
  TPcFsUniqueVolAttrib other;
  other = info;
  // The temporary stands on the right, so this object's serial, not info's, selects how the two
  // are compared.
  return *this == other;
}

bool TPcFsUniqueVolAttrib::operator!=(const PcFsVolInfo& info) const {
  TPcFsUniqueVolAttrib other;
  other = info;
  return *this != other;
}

}  // namespace hostio
