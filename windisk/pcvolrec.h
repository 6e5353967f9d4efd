// Records shared by the PC volume classes: a volume record in memory (DbvData) with
// its 136-byte record data, a share's mount information (DbvShareData), the locate
// parameters, and the stored forms of hostio's strings, volumes, folders and network
// resources. The byte layouts are in PCVOLUME.md.
//
// Every Export answers the size written, or kErrStoreRoom (-695, nothing written) when
// the buffer is null or shorter than the form. Every Import answers the size consumed,
// kErrStoreShort (-696) when the bytes are too few for the form, or the header check's
// error; on any failure the object is left as it was. An import length of -1 means the
// caller vouches for the bytes, and no length is checked.
#pragma once

#include <cstdint>

#include "footing/footing.h"
#include "hostio/folderloc.h"
#include "hostio/fsnode.h"
#include "hostio/netrecords.h"
#include "hostio/pcstring.h"
#include "hostio/windisk.h"
#include "mover/blocks.h"

// The version pair of every form written here.
constexpr uint16_t kPcPersistVersion = 256;
// The data of a volume record, header included.
constexpr int kVolRecordSize = 136;

// The parameters of a volume search; 0 (and kind 0) in every field after Reset.
struct VProLocateData {
  uint32_t serial;      // 0 = any
  int32_t kind;         // -1 = any
  uint64_t totalBytes;  // 0 = any
  uint32_t allocUnit;   // 0 = any
  uint32_t fsFlags;     // 0 = any
  VProLocateData() { Reset(); }
  void Reset();
  // The search for the record of the volume info describes.
  static VProLocateData Of(const hostio::PcFsVolInfo& info);
};
// The volume key of a volume's records: a network share's allocation unit, else 0.
uint32_t VolumeKeyOf(const hostio::PcFsVolInfo& info);

// A volume record in memory. The numeric fields are its record data; the names, the
// volume and the folder are kept beside it in the store.
struct DbvData {
  uint32_t flags;           // volume flags
  uint32_t stationKind;     // 2 local station, 4 PC client
  uint32_t volumeKey;
  uint32_t serial;
  uint32_t fsFlags;
  uint64_t created;         // file times
  uint64_t modified;
  uint64_t accessed;
  uint64_t freeBytes;
  uint64_t totalBytes;
  uint32_t allocUnit;
  uint32_t reserved;        // kept as it stands
  uint64_t parentCreated;   // creation date of the volume holding a subvolume
  uint32_t kind;            // volume kind code
  int32_t bias;             // minutes from local time to UTC, daylight saving included
  int32_t standardBias;
  TString name;
  TString volumeName;
  hostio::TWinDisk volume;
  hostio::TPCFolderLoc folder;

  DbvData() { Reset(); }
  // Numbers 0, names and folder empty, volume reset.
  void Reset();
  // The identity fields: serial, total bytes, file-system flags, allocation unit,
  // volume name and volume.
  void ToUniqueVolAttrib(hostio::TPcFsUniqueVolAttrib* out) const;
  // The 136 bytes of record data ('Vps.'): kVolRecordSize or kErrStoreRoom.
  int ExportRecord(void* buffer, int length) const;
  // Takes the numeric fields from record data: kVolRecordSize, kErrStoreShort for
  // fewer than 136 bytes, or the header check's error.
  int ImportRecord(const void* buffer, int length);
};

// Mount information of a network share: the share and the user name. No password is
// kept: shares are mounted by the system, and the stored form's password is always
// empty (a stored one is read past and dropped).
struct DbvShareData {
  hostio::TNetResource resource;
  hostio::TPCString userName;

  // The 'Dbs.' form.
  int StoreSize() const;
  int Export(void* buffer, int length) const;
  int Import(const void* buffer, int length);
};

// 'Str.': one string, its header fields and characters.
struct TPCStringPersist {
  static int StoreSize(const hostio::TPCString& s);
  static int Export(const hostio::TPCString& s, void* buffer, int length);
  static int Import(hostio::TPCString* s, const void* buffer, int length);
};

// 'Pvl.': a volume by its root path.
struct TWinDiskPersist {
  static int StoreSize(const hostio::TWinDisk& volume);
  static int Export(const hostio::TWinDisk& volume, void* buffer, int length);
  static int Import(hostio::TWinDisk* volume, const void* buffer, int length);
};

// 'Pfl.': a folder by its path.
struct TPCFolderLocPersist {
  static int StoreSize(const hostio::TPCFolderLoc& folder);
  static int Export(const hostio::TPCFolderLoc& folder, void* buffer, int length);
  static int Import(hostio::TPCFolderLoc* folder, const void* buffer, int length);
};

// 'Pnr.': a network resource: display type, usage and remote name.
struct TNetResourcePersist {
  static int StoreSize(const hostio::TNetResource& res);
  static int Export(const hostio::TNetResource& res, void* buffer, int length);
  static int Import(hostio::TNetResource* res, const void* buffer, int length);
};
