// 'RFet': the client's registry hives, enumerated one by one and each saved
// to a temporary file and streamed back.
#include <cstdint>
#include <vector>

#include "courier/pt.h"
#include "courier/ptdispatch.h"
#include "courier/ptfolders.h"
#include "courier/ptsystem.h"
#include "hostio/fileloc.h"
#include "hostio/folderloc.h"
#include "hostio/fsnode.h"
#include "hostio/netrecords.h"
#include "hostio/pcreg.h"
#include "hostio/privileges.h"
#include "hostio/regrecords.h"
#include "hostio/w2db.h"
#include "spine/fourchar.h"
#include "windisk/nqdrec.h"

using namespace hostio;

namespace {

// Answers the client's requests in a loop: 'RGoi' for the system's kind and Windows folder, 'REnu'
// for the next hive, 'RDat' for one hive's bytes. A single HiveWalk lasts for the whole command
// and remembers its stage, so each 'REnu' continues where the last one stopped. For 'RDat' the
// hive is first saved to a temporary file, then sent between 'RgBg' and 'RgEd', and the file is
// deleted afterwards.
constexpr unsigned kKeyChars = 260;
constexpr int kPiece = 32768;

// Stages only move forward. An NT system skips kClassHives unless Nt5() holds, and 95/98 gives one
// answer each for the system and user stages.
enum Stage { kSystemHives, kUserHives, kClassHives, kDone };

// The walk over the hives: one per 'REnu'.
class HiveWalk {
 public:
  explicit HiveWalk(const PtPlatform& platform) : m_platform(platform) {}

  // Loops because a stage can run out without an answer; it has then moved m_stage on, so the loop
  // cannot spin. At kDone each further call answers kEnumEnd.
  RegFileInfo Next() {
    RegFileInfo info;
    for (;;) {
      switch (m_stage) {
        case kSystemHives:
          if (SystemHive(&info)) return info;
          continue;
        case kUserHives:
        case kClassHives:
          if (UserHive(&info)) return info;
          continue;
        case kDone:
          info.m_result = kEnumEnd;
          return info;
      }
    }
  }

 private:
  // Stage 0; true with an answer, false after moving on to stage 1.
  bool SystemHive(RegFileInfo* info) {
    if (!m_platform.nt) {
      Answer(info, kHiveMachine, u"HKEY_LOCAL_MACHINE", u"system.dat");
      m_stage = kUserHives;
      return true;
    }
    TPCReg machine(HKEY_LOCAL_MACHINE);
    TPCString name;
    // The index is kept between calls and also moves past keys with no hive path. If keys 0 and 1
    // have none and key 2 has one, this call answers key 2 and the next begins at 3.
    while (machine.Enum(m_counter++, &name, kKeyChars) == 0) {
      TPCFileLoc file;
      if (RegGetSystemRegPath(&name, &file, 0) != 0) continue;
      Set(info, kHiveMachine, name, file);
      return true;
    }
    m_stage = kUserHives;
    return false;
  }

  // Stages 1 and 2; true with an answer, false after moving on.
  bool UserHive(RegFileInfo* info) {
    if (!m_platform.nt) {
      Answer(info, kHiveUser, u"HKEY_USERS", u"user.dat");
      m_stage = kDone;
      return true;
    }
    TPCString user;
    for (;;) {
      const int e = m_users.Enum(&user);
      if (e == kEnumEnd) break;
      TPCString sid;
      const int r = e ? e : RegGetUserTextualSid(&user, &sid);
      // An error of the enumeration or of the SID lookup is answered once and ends the walk, so
      // neither the remaining users nor .DEFAULT follow.
      if (r) {
        info->m_result = r;
        m_stage = kDone;
        return true;
      }
      TPCFileLoc file;
      if (m_stage == kUserHives) {
        if (RegGetUserRegPath(&sid, &file) != 0) continue;
        Set(info, kHiveUser, sid, file);
      } else {
        if (RegGetUserClassRegPath(&sid, &file) != 0) continue;
        // The suffix is added after the lookup, which takes the plain SID; HKEY_USERS names a
        // user's classes hive this way.
        sid += u"_Classes";
        Set(info, kHiveUserClasses, sid, file);
      }
      return true;
    }
    if (m_stage == kUserHives && m_platform.Nt5()) {
      // Without the rewind the second pass would begin at the end of the users and find none.
      m_users.Reset();
      m_stage = kClassHives;
      return false;
    }
    DefaultUser(info);
    return true;
  }

  // The walk's last hive on NT; when it has no path, the answer is already kEnumEnd.
  void DefaultUser(RegFileInfo* info) {
    const TPCString name(u".DEFAULT");
    TPCFileLoc file;
    if (RegGetSystemRegPath(&name, &file, 1) == 0) Set(info, kHiveUser, name, file);
    else info->m_result = kEnumEnd;
    m_stage = kDone;
  }

  static void Set(RegFileInfo* info, uint32_t kind, const TPCString& subkey, const TPCFileLoc& file) {
    info->m_result = 0;
    info->m_hiveKind = kind;
    info->m_aSubkey = subkey;
    info->m_aOrigFileLoc = file;
  }

  // A 95/98 hive: the Windows folder's file of that name.
  static void Answer(RegFileInfo* info, uint32_t kind, const char16_t* subkey, const char16_t* name) {
    TPCFolderLoc windows;
    windows.SetToWindows();
    TPCFileLoc file;
    const TPCString n(name);
    file.Set(&windows, &n);
    Set(info, kind, TPCString(subkey), file);
  }

  PtPlatform m_platform;
  Stage m_stage = kSystemHives;
  unsigned m_counter = 0;
  TUserEnum m_users;
};

// 'RDat': the item's hive saved into the temporary folder and streamed.
void SendHive(const uint8_t* body, int32_t count, std::vector<unsigned char>* buffer) {
  TProcessToken token;
  token.EnablePrivileges(kTokenBoth);
  NqdRegBegin begin;
  PtImport(&begin.fd, body, count);
  RegFData& item = begin.fd;
  item.m_result = 0;
  TPCFolderLoc temp;
  temp.SetToTemp();
  TPCFileLoc saved;
  int r = RegSaveKeyToFile(&item, &temp, &saved);
  // Kept apart from r, which later steps overwrite: the temporary file has to go even when sizing
  // or streaming fails.
  const bool created = r == 0;
  if (r == 0) {
    VPcFsNodeInfo node;
    r = saved.GetInfo(&node, 1);
    // A hive of 2147483647 bytes passes; one byte more gives -1, and 'RgBg' and 'RgEd' then go out
    // with no data between them.
    if (r == 0 && node.m_size1 > 0x7FFFFFFFu) r = -1;
    if (r == 0) {
      item.m_size = uint32_t(node.m_size1);
      begin.i.m_result = 0;
      begin.i.m_size = item.m_size;
      begin.i.m_hiveKind = item.m_hiveKind;
      begin.i.m_aSubkey = item.m_aSubkey;
      begin.i.m_aOrigFileLoc = saved;
    }
  }
  item.m_result = r;
  PtSendRecord("RgBg"_fc, begin);
  if (r == 0) {
    TPCFile file;
    r = file.Open(&saved, 1);
    const bool opened = r == 0;
    while (r == 0) {
      // n is the room on entry and the count on return. A short read does not end the loop: it is
      // sent and reading goes on until an empty read, the end code or an error.
      unsigned n = kPiece;
      r = file.Read(&n, buffer->data());
      if (r == -1114) r = 0, n = 0;  // at the end
      if (r != 0 || n == 0) break;
      item.m_reserved += n;
      PtSendData(buffer->data(), int32_t(n));
    }
    if (opened) {
      const int c = file.Close();
      if (r == 0) r = c;
    }
    item.m_result = r;
  }
  PtSendRecord("RgEd"_fc, item);
  if (created) saved.Delete(1);
}

}  // namespace

void HndRFet(uint32_t, const uint8_t*) {
  const PtPlatform platform = PtStartSystemCommand();
  if (platform.Nt5()) W2dbInstallHelperSvc();  // its result does not matter here
  HiveWalk walk(platform);
  std::vector<unsigned char> buffer(kPiece);
  for (;;) {
    uint32_t selector = 0;
    int32_t count = 0;
    const uint8_t* body = nullptr;
    const int32_t stream = PtWait(&selector, &count, &body);
    // None of this command's requests brings stream data, so its arrival ends the command.
    if (stream > 0) {
      PtLog(3, "RegCmdRegFetch: unexpected stream data, %d bytes", stream);
      PtReadData(nullptr, stream);
      PtExit(kPtProtocol);
    }
    switch (selector) {
      case "RGoi"_fc: {
        NqdRegOSInfo os;
        os.osNT = platform.nt ? 1 : 0;
        os.winFolder.SetToWindows();
        PtSendRecord("ROsi"_fc, os);
        break;
      }
      case "REnu"_fc: PtSendRecord("ROsi"_fc, walk.Next()); break;
      case "RDat"_fc: SendHive(body, count, &buffer); break;
      case "RgSp"_fc: PtExit(0);
      default: PtExit(kPtBadMessage);
    }
  }
}
