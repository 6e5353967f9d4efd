// The Mac catalog trees: MacTree '@tms', a subclass of the tree library's '@tre' that
// gives every node the Mac platform part, and HfsTree '@ths', its subclass with the
// persist stamp 'hft.'. Stored records: hfsdisk/HFSTREE.md.
#pragma once

#include <cstddef>
#include <cstdint>

#include "spine/objects.h"
#include "tree/tree.h"

extern ClassData* gMacTreeClass;  // '@tms'
extern ClassData* gHfsTreeClass;  // '@ths', a subclass of '@tms'

namespace hfstree {
// Top record (element 1): the library's 128 bytes, then these words.
constexpr uint32_t kMacTopSize = 160;
constexpr uint32_t kTopLoginType = 128;
constexpr uint32_t kTopZone1 = 132;
constexpr uint32_t kTopZone2 = 136;
constexpr uint32_t kTopVolCreated = 140;
// The writer's second version, in the copy of the class header at 68: the volume
// creation date is read only when it is kVersion2 or more.
constexpr uint32_t kTopVersionWord = 74;
constexpr uint32_t kTag = "hft."_fc;
constexpr uint16_t kVersion1 = 256;
constexpr uint16_t kVersion2 = 272;

// File platform part (after the library's file part), 96 bytes.
constexpr uint32_t kFileData = 96;
constexpr uint32_t kFileInfoBytes = 80;  // what the info record and transfers carry
constexpr uint32_t kRsrcSize = 0;
constexpr uint32_t kFileCreated = 12;
constexpr uint32_t kFileExtra = 16;
constexpr uint32_t kFileModified = 20;
constexpr uint32_t kFileAccessed = 24;
constexpr uint32_t kFileBackup = 28;
constexpr uint32_t kFileOwner = 32;
constexpr uint32_t kFileGroup = 36;
constexpr uint32_t kFileMode = 40;
constexpr uint32_t kFileDevice = 44;
constexpr uint32_t kCreator = 48;
constexpr uint32_t kType = 52;
constexpr uint32_t kFileFinderFlags = 56;
constexpr uint32_t kFileLocation = 58;
constexpr uint32_t kFileExtFinder = 64;
// Folder platform part (after the folder's child list), 88 bytes.
constexpr uint32_t kDirData = 88;
constexpr uint32_t kDirInfoBytes = 72;
constexpr uint32_t kDirCreated = 0;
constexpr uint32_t kDirExtra = 4;
constexpr uint32_t kDirModified = 8;
constexpr uint32_t kDirAccessed = 12;
constexpr uint32_t kDirBackup = 16;
constexpr uint32_t kDirAccess = 20;
constexpr uint32_t kDirOwner = 24;
constexpr uint32_t kDirGroup = 28;
constexpr uint32_t kDirMode = 32;
constexpr uint32_t kDirDevice = 36;
constexpr uint32_t kDirWindow = 40;
constexpr uint32_t kDirFinderFlags = 48;
constexpr uint32_t kDirLocation = 50;
constexpr uint32_t kDirView = 54;
constexpr uint32_t kDirExtFinder = 56;

// Mode file-type bits.
constexpr uint32_t kModeTypeMask = 0xF000;
constexpr uint32_t kModePipe = 0x1000;
constexpr uint32_t kModeCharDevice = 0x2000;
constexpr uint32_t kModeBlockDevice = 0x6000;
constexpr uint32_t kModeRegular = 0x8000;
constexpr uint32_t kModeLink = 0xA000;
constexpr uint32_t kModeSocket = 0xC000;
// Finder flags.
constexpr uint16_t kFinderStationery = 0x0800;
constexpr uint16_t kFinderCustomIcon = 0x0400;
constexpr uint16_t kFinderNameLocked = 0x1000;
constexpr uint16_t kFinderInvisible = 0x4000;
constexpr uint16_t kFinderAlias = 0x8000;
// Catalog node ids: the volume's root folder, and the level above it.
constexpr uint64_t kRootFolderId = 2;
constexpr uint64_t kAboveRootId = 1;
}  // namespace hfstree

// Information records: the library's, then the Mac platform fields in the order of the
// platform part (HFSTREE.md). Each constructor resets its Mac fields.
struct HfsFileInfo : TreeFileInfo {
  uint64_t rsrcSize;
  uint32_t reserved;
  uint32_t created, extra, modified, accessed, backup;  // Mac dates, 0 none
  uint32_t owner, group, mode, device;
  uint32_t creator, type;
  uint16_t finderFlags;
  uint8_t location[4];
  uint16_t pad;
  uint8_t extFinder[16];
  uint64_t allocated;  // data and resource fork each rounded up to 1024 bytes ('Tfet')
  HfsFileInfo() { Reset(); }
  void Reset();
};
struct HfsDirInfo : TreeDirInfo {
  uint32_t created, extra, modified, accessed, backup;
  uint32_t access, owner, group, mode, device;
  uint8_t window[8];
  uint16_t finderFlags;
  uint8_t location[4];
  uint16_t view;
  uint8_t extFinder[16];
  HfsDirInfo() { Reset(); }
  void Reset();
};
struct HfsTreeTopInfo : TreeTopInfo {
  uint32_t loginType, zone1, zone2, volCreated;
  HfsTreeTopInfo() { Reset(); }
  void Reset() { loginType = zone1 = zone2 = volCreated = 0; }
};

// The Mac fields of the first 80 (file) or 72 (folder) bytes of a platform part, and back.
void HfsFileInfoFromBytes(const uint8_t* p, HfsFileInfo* f);
void HfsFileInfoToBytes(const HfsFileInfo& f, uint8_t* p);
void HfsDirInfoFromBytes(const uint8_t* p, HfsDirInfo* d);
void HfsDirInfoToBytes(const HfsDirInfo& d, uint8_t* p);
// The Mac parts of a node info record ('TnAl' of a Mac tree), or null for a record
// another class made.
HfsFileInfo* HfsFileOf(TreeNodeInfo* info);
HfsDirInfo* HfsDirOf(TreeNodeInfo* info);

// Where the platform part of a packed record of len bytes begins (file or folder by
// its kind word), or null when the record holds none.
const uint8_t* MacDataOfRecord(const uint8_t* rec, size_t len);
// The platform part of node ref, or null (a bad reference, or a record without one).
const uint8_t* MacDataOf(const TreeNodes& t, int32_t ref);
// The same for writing, the record grown to hold it: null when the reference is bad or
// the space cannot grow.
uint8_t* MacDataFor(TreeNodes& t, int32_t ref);
// A u32 or u64 field of node ref's platform part; 0 when it has none.
uint32_t MacWord(const TreeNodes& t, int32_t ref, uint32_t off);
uint64_t MacRsrcSize(const TreeNodes& t, int32_t ref);
// A file's data fork size (the library's file size).
inline uint64_t MacDataSize(const TreeNodes& t, int32_t ref) { return t.FileSize(ref); }
// The offsets of a node's creation, modification and backup dates.
inline uint32_t MacCreatedAt(int32_t ref) { return ref > 0 ? hfstree::kFileCreated : hfstree::kDirCreated; }
inline uint32_t MacModifiedAt(int32_t ref) { return ref > 0 ? hfstree::kFileModified : hfstree::kDirModified; }
inline uint32_t MacBackupAt(int32_t ref) { return ref > 0 ? hfstree::kFileBackup : hfstree::kDirBackup; }
inline uint32_t MacFinderFlagsAt(int32_t ref) { return ref > 0 ? hfstree::kFileFinderFlags : hfstree::kDirFinderFlags; }
// value rounded up to a multiple of unit (0: value itself), unsigned.
inline uint64_t Ceiling64(uint64_t value, uint64_t unit) {
  return unit == 0 || value % unit == 0 ? value : value - value % unit + unit;
}
// A file's data and resource forks, each rounded up to unit.
uint64_t MacFileSize(const TreeNodes& t, int32_t ref, uint64_t unit);
// The tree's volume creation date (Mac seconds) as its instance data holds it.
uint32_t MacVolCreated(ModuleData* tree);

// The class's parts defined elsewhere: file-match lists ('Thsv', 'Thld', 'TnHf';
// machash.cpp), texts and glyphs ('TGIT', 'TGIF', 'TGGS', 'TnEx', 'TPfS'; macinfo.cpp),
// special folders and exclusion ('TTFd', 'TExc'; macexclude.cpp), browser columns
// ('TBCL', 'TBCI', 'TBNT', 'TBNC', 'TBSN', 'Tdcp', 'Tbcp', 'Tscp', 'Tkcp'; macbrowse.cpp).
void MacTreeHashDefine(ClassData* cls);
void MacTreeInfoDefine(ClassData* cls);
void MacTreeExcludeDefine(ClassData* cls);
void MacTreeBrowseDefine(ClassData* cls);

// The host texts of the Mac trees.
constexpr int kMacTexts = 16800;
// The kind text of a file ('FilA' for type 'APPL', 'FilT' for 'TEXT' or 'ttro', else
// 'FilG'); empty for ref < 1.
TString MacKindText(ModuleData* tree, int32_t ref);
// Colour label n (0..7): its name text 'Col0' + n and label text 'Lab0' + n (either
// may be null). 0, or -1 for n outside 0..7 (the texts then unchanged).
int MacColorLabel(int32_t n, TString* name, TString* label);
// A Mac date as the text (16800, key) filled with year, month, day, hour, minute and
// second as the count reads (no time zone); empty for no date (0).
TString MacDateText(uint32_t mac, uint32_t key);

// The boot procedures (the library's static initialisers hand them to MakeBoot).
void MacTreeBootProc(ModuleData* boot, ClassData* parent);
void HfsTreeBootProc(ModuleData* boot, ClassData* parent);
