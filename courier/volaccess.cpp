// 'VAcc': the client's volumes, one volume's or folder's information, the
// local volume a stored record names, the install folder and the product id.
#include <cstdint>
#include <vector>

#include "courier/privacy.h"
#include "courier/pt.h"
#include "courier/ptdispatch.h"
#include "courier/ptfolders.h"
#include "hostio/endian.h"
#include "hostio/errmap.h"
#include "hostio/fsnode.h"
#include "hostio/pcreg.h"
#include "hostio/privileges.h"
#include "spine/fourchar.h"
#include "windisk/nqdrec.h"

using namespace hostio;

namespace {

constexpr uint32_t kUtcFlag = 0x400000;
constexpr uint32_t kRemoteKind = 0x4;  // drive-kind bit of GetFlags: a network drive
constexpr uint32_t kSubstFlag = 0x20;  // volume flag: a substituted drive
constexpr unsigned kKeyAllAccess = 0xF003F;
constexpr unsigned kProductIdChars = 128;

bool IsFloppy(const TWinDisk& volume) {
  int floppy = 0, superFloppy = 0;
  volume.IsFloppy(&floppy, &superFloppy);
  return floppy != 0;
}

// 'LVol': an NqdVolItem for each volume that is no floppy, not remote, not
// refused, answers its information and is no substitution.
void ListVolumes() {
  std::vector<unsigned char> list;
  TWinDiskEnum drives;
  TWinDisk volume;
  for (int r = drives.StartEnum(); r == 0 && (r = drives.NextEnum(&volume)) == 0;) {
    uint32_t flags = 0;
    PcFsVolInfo info;
    info.Reset();
    if (IsFloppy(volume) || (volume.GetFlags(&flags, 0) == 0 && (flags & kRemoteKind)) ||
        PvVolumeRefused(&volume) || volume.GetInfo(&info) != 0 || (info.m_volFlags & kSubstFlag))
      continue;
    NqdVolItem item;
    item.vol = volume;
    const std::vector<unsigned char> bytes = PtWireForm(item);
    list.insert(list.end(), bytes.begin(), bytes.end());
  }
  PtSend("VLst"_fc, list.data(), int32_t(list.size()));
}

// 'VGet': the volume's information; locked in read-only mode.
void GetVolume(const uint8_t* body, int32_t count) {
  NqdVolParm request;
  const int r = request.NetImport(body, count);
  if (r < 0) PtExit(r);
  NqdVolInfo answer;
  answer.vol = request.vol;
  answer.result = PvVolumeRefused(&request.vol) ? -1102 : request.vol.GetInfo(&answer.v);
  if (answer.v.m_locked == 0) answer.v.m_locked = PvReadOnly() ? 1 : 0;
  PtSendRecord("VInf"_fc, answer);
}

// 'DGet': the current folder's node information, its result in word 0.
void GetFolder(const uint8_t* body, int32_t count, const TPCFolderLoc& folder) {
  NqdVolFolderParm request;
  int r = request.NetImport(body, count);
  if (r < 0) PtExit(r);
  VPcFsNodeInfo node;
  if (PvFolderRefused(&folder)) {
    r = -1017;
  } else {
    TWinDisk volume;
    PcFsVolInfo info;
    info.Reset();
    r = volume.Set(&folder);
    if (r == 0) r = volume.GetInfo(&info);
    if (r == 0) r = folder.GetInfo(&node, info.m_volFlags & kUtcFlag ? 1 : 0);
  }
  node.m_word0 = uint32_t(r);
  PtSendRecordData(node);
}

// One rule of the stored-volume match: pass 1 ignores the name, pass 2 the serial.
bool Matches(const PcFsVolData& stored, const PcFsVolInfo& info, int pass) {
  return stored.m_block[2] == info.m_clusterSize && (pass == 1 || stored.m_name == info.m_name) &&
         (pass == 2 || stored.m_block[4] == info.m_serial) && stored.m_block[3] == info.m_volFlags &&
         (uint64_t(stored.m_block[1]) << 32 | stored.m_block[0]) == info.m_totalBytes;
}

// The first local volume that matches in the earliest pass: true with it in *found.
bool MatchVolume(const PcFsVolData& stored, TWinDisk* found) {
  for (int pass = 0; pass < 3; ++pass) {
    TWinDiskEnum drives;
    for (int e = drives.StartEnum(); e == 0 && (e = drives.NextEnum(found)) == 0;) {
      PcFsVolInfo info;
      info.Reset();
      if (!IsFloppy(*found) && found->GetInfo(&info) == 0 && Matches(stored, info, pass)) return true;
    }
  }
  found->Reset();
  return false;
}

// 'VDat': the matching volume, or -1102 and no volume when none matches or the
// one that matches is refused.
void FindVolume(const uint8_t* body, int32_t count) {
  PcFsVolData stored;
  const int r = stored.NetImport(body, count);
  if (r < 0) PtExit(r);
  NqdVolItem answer;
  answer.result = MatchVolume(stored, &answer.vol) && !PvVolumeRefused(&answer.vol) ? 0 : -1102;
  if (answer.result != 0) answer.vol.Reset();
  PtSendRecord("VItm"_fc, answer);
}

// 'GReF' and 'GWnC' answer with one stream-data frame of a wire form, then end.
template <class R>
[[noreturn]] void SendAndEnd(const R& record) {
  PtSendRecordData(record);
  PtExit(0);
}

// The Windows product id; empty when the key or the value cannot be read.
TPCString ProductId() {
  TPCReg machine(HKEY_LOCAL_MACHINE), version;
  const TPCString key(u"Software\\Microsoft\\Windows NT\\CurrentVersion"), value(u"ProductId");
  TPCString text;
  if (version.Open(&machine, &key, kKeyAllAccess) == 0 && version.Query(&value, &text, kProductIdChars) != 0)
    text.Clear();
  return text;
}

}  // namespace

void HndVAcc(uint32_t, const uint8_t* args) {
  HIOHookDebugLogfChar(nullptr);
  TProcessToken token;
  token.EnablePrivileges(kTokenBoth);
  PvLoad();
  PtFolders folders;
  // A one-shot call names its request in word 0 of the command's body: only the
  // two that need no message body.
  uint32_t oneShot = args ? GetLE32(args) : 0;
  if (oneShot && oneShot != "GReF"_fc && oneShot != "GWnC"_fc) PtExit(kPtBadMessage);
  for (;;) {
    int32_t count = 0;
    const uint8_t* body = nullptr;
    const uint32_t selector = oneShot ? oneShot : folders.WaitMessage(&count, &body);
    oneShot = 0;
    switch (selector) {
      case "LVol"_fc: ListVolumes(); break;
      case "VGet"_fc: GetVolume(body, count); break;
      case "DGet"_fc: GetFolder(body, count, folders.Current()); break;
      case "VDat"_fc: FindVolume(body, count); break;
      case "GReF"_fc: {
        TPCFolderLoc folder;
        folder.SetToKestRemoteFolder();
        SendAndEnd(folder);
      }
      case "GWnC"_fc: SendAndEnd(ProductId());
      case "VlSp"_fc: PtExit(0);
      default: PtExit(511);
    }
  }
}
