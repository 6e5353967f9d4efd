// The PC selector conditions: the five condition kinds of PC files, subclasses of
// the tree library's condition bases (tree/selector.h), each a controller of its
// kind's module in the keyed store that holds the selectors. Every class joins the
// pool '@ALM', so a store that makes that pool's controllers can test them. Stored
// layouts: windisk/CONDITIONS.md.
#pragma once

#include <cstdint>

#include "spine/objects.h"
#include "tree/selector.h"

// '@CWA' CinWAttr ('@CiA'), kind 'CWAt': an entry of the attribute list below.
// '@CWD' CinWDate ('@CiD'), kind 'CWDt': the node's last-access date.
// '@CWP' CinWPath ('@CiP'), kind 'CWPt': the node's full path ('Tmph' flags 2).
// '@CWr' CinWDrive ('@Cin'), kind 'CWDr': the drive of the node's path.
// '@CWS' CinWSpFolder ('@CiS'), kind 'CWSF': a special folder of the platform 'PWin'.
// Each 'Setu' takes the owner store alone.
extern ClassData* gCinWAttrClass;
extern ClassData* gCinWDateClass;
extern ClassData* gCinWPathClass;
extern ClassData* gCinWDriveClass;
extern ClassData* gCinWSpFolderClass;

constexpr uint32_t kCinWAttrKind = "CWAt"_fc, kCinWDateKind = "CWDt"_fc, kCinWPathKind = "CWPt"_fc;
constexpr uint32_t kCinWDriveKind = "CWDr"_fc, kCinWSpFolderKind = "CWSF"_fc;
constexpr int32_t kCinWAttrTexts = 17586, kCinWDateTexts = 17588, kCinWPathTexts = 17590;
constexpr int32_t kCinWDriveTexts = 17592, kCinWSpFolderTexts = 17594;
constexpr uint32_t kCinWPlatform = "PWin"_fc;

// The attribute list of 'CWAt' (its data: u32 the entry): archive, system,
// encrypted, offline. The bit an entry tests, 0 for an entry outside the list.
enum : uint32_t { kCinWArchive = 0, kCinWSystem = 1, kCinWEncrypted = 2, kCinWOffline = 3 };
uint32_t CinWAttrBit(uint32_t entry);

// The drive condition's record ('ciGD' / 'ciSD'): the drive number, 0 for A: ...
// 25 for Z:.
struct CndDrive {
  uint32_t drive = 0;
};
// The drive condition's stored block: persist header 'CDr.' 256/256, the drive
// number, 0. Written and read field by field (16 bytes).
struct CndDriveSpec {
  uint32_t tag = 0;
  uint16_t version = 0;
  uint16_t oldest = 0;
  uint32_t drive = 0;
  uint32_t spare = 0;
};
constexpr uint32_t kCndDriveTag = "CDr."_fc;
constexpr uint16_t kCndDriveVersion = 256;
constexpr size_t kCndDriveSpecSize = 16;
void CndDriveSpecWrite(const CndDriveSpec& spec, uint8_t* out);
CndDriveSpec CndDriveSpecRead(const uint8_t* in);

// CinWDrive (instance selectors beyond the bases'):
//  'ciGD' (ref, uint32_t* drive): 1 with the stored drive number, 0 (drive 0) when the
//         condition has no block. A block of another header raises a debug report
//         (module cinWin) and is read all the same.
//  'ciSD' (ref, const uint32_t* drive): stores a new block: 0 or a code.
//  'ciDS': 4. 'ciCs': 5.
//  'ciPM' (ref, TString* out, _, template key): the template of group 17592 filled
//         with word 1 the pop-up choice, 2 the flag word, 3 and 4 zero, 5 the drive
//         letter as a text: 1, or 0 with out empty.
//  'ciTs' (block, folder info, file info or null, tree): 1 when the node's path
//         ('Tmph' flags 2) begins with the drive's upper-case letter; a share's path
//         never matches.
// CinWDate 'cTDt' (data, folder info, file info or null, TDate* out, tree): the PC
// last-access time of the file, else of the folder, as a universal moment: a tree
// that keeps local times ('TGZI' mark 0) has it moved by the tree's GMT offset.
// 0, or a code for a tree that is no PC tree.
