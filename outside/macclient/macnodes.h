// The items of a served folder as the Mac's volume calls see them: the node
// records of a scan, AppleShare privileges, deletes, folder creation, renames,
// the erase and the boot blocks (MACNODES.md). Every item is found beneath the
// served folder through folder descriptors; a symbolic link is never followed.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "macclient/macfolder.h"

// Record sizes on the wire (hfsdisk/MACWIRE.md).
constexpr size_t kMacNodeInfoSize = 136;  // MacFileInfo or MacDirInfo
constexpr size_t kMacNodeHeadSize = 12;   // HfsDiskNodeScan
constexpr size_t kMacDirScanSize = 16;    // HfsDiskDirScan
constexpr size_t kMacAccessSize = 280;    // MacAccessInfo
constexpr size_t kMacPrivSize = 48;       // MacPrivInfo
constexpr size_t kMacFileDataSize = 68;   // MacFileData
constexpr size_t kMacFileRefSize = 40;    // RFFileData
constexpr size_t kMacBootSize = 1088;     // MacBootInfo

constexpr int32_t kMacNoFolder = -120;  // dirNFErr

// The 136-byte MacFileInfo (a file) or MacDirInfo (a folder) of entry e of the
// open folder dirfd, whose id is parent, told under the Mac name `name`.
std::string MacNodeInfo(int dirfd, const MacEntry& e, uint32_t parent, const std::string& name, MacLogFn log);

// AppleShare rights of an item: search (x) 1, read (r) 2, write (w) 4 for the
// owner in bits 0-2, the group in bits 8-10 and everyone in bits 16-18; bits
// 24-31 the rights of this process, with 0x80 when it owns the item.
uint32_t MacRightsOf(const struct stat& st);
// The nine permission bits of rights (the process's byte is not read).
mode_t MacModeOfRights(uint32_t rights);

// The Linux name of a Mac name (Mac Roman, a '/' becomes ':'): 0, or -37 for
// an empty name, ".", "..", or one holding byte 0 or ':'.
int32_t MacLinuxName(const std::string& mac, std::string* linuxName);
// A counted name of a wire field of room bytes: 0, or -37 when the count does
// not fit the field.
int32_t MacCountedName(const uint8_t* field, size_t room, std::string* mac);

// An item found by its folder's id and its Mac name.
struct MacItem {
  int dirfd = -1;     // its folder, open; closed by the destructor
  std::string rel;    // its folder's relative path
  uint32_t parent = 0;
  MacEntry entry;     // the item (entry.id 0 when only the folder was asked for)
  bool self = false;  // the name was empty: the folder itself (in entry, dirfd its parent)
  MacItem() = default;
  MacItem(const MacItem&) = delete;
  MacItem& operator=(const MacItem&) = delete;
  ~MacItem();
};

// Finds the item named mac (ignoring case, the long form too) in the folder of
// id parent; an empty name (when allowed) stands for that folder itself. A Mac
// code: 0, -120 no such folder, -43 no such item, -37 a bad name, or the
// code of the system's error.
int32_t MacFindItem(MacFolder& f, uint32_t parent, const std::string& mac, bool emptyIsFolder, MacItem* item);

// An extended attribute of the entry name of dirfd ("." the folder itself),
// through a path descriptor of a file or folder, never a link: 0 with *value,
// ENODATA when it is absent, or errno (ELOOP for a link, EINVAL another kind).
int MacGetAttr(int dirfd, const std::string& name, const char* attr, std::string* value);
// Sets one likewise: 0 or errno.
int MacSetAttr(int dirfd, const std::string& name, const char* attr, const std::string& value);
// Sets the backup date in user.kestrum.mac, keeping the creation date and
// flags (without it: created = the modification date, not locked): 0 or errno.
int MacSetBackupDate(int dirfd, const std::string& name, uint32_t date, MacLogFn log);

// Whether the item is marked locked (user.kestrum.mac flags bit 0).
bool MacItemLocked(int dirfd, const MacEntry& e);

// Removes a file (a symbolic link or other non-folder: the entry itself) or an
// empty folder from its open folder: a Mac code (-47 a folder not empty).
int32_t MacRemoveEntry(int dirfd, const MacEntry& e);
// Removes everything inside the open folder, depth first, never following a
// link: a Mac code (the first failure; the walk goes on past it).
int32_t MacClearFolder(int dirfd, MacLogFn log);

// The user or group name of an id, or the id of a name (kind 1 user, 2 group):
// 0, or -43 when none.
int32_t MacNameOfId(uint16_t kind, uint32_t id, std::string* name);
int32_t MacIdOfName(uint16_t kind, const std::string& name, uint32_t* id);

// A volume's 1088-byte MacBootInfo kept as `boot` in its state folder; a volume
// without one reads zeros, the startup volume boot blocks "LK" naming "System".
std::string MacReadBoot(const std::string& state, bool startup);
int32_t MacWriteBoot(const std::string& state, const std::string& bytes);
