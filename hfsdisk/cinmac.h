// The Mac selector conditions: five condition kinds of Mac files, subclasses of the
// tree library's condition bases (tree/selector.h), and the Mac condition list
// '@CnM'. Every class joins the pool '@ALM'. Stored layouts: hfsdisk/MACCRITERIA.md.
#pragma once

#include <cstddef>
#include <cstdint>

#include "spine/objects.h"
#include "tree/selector.h"

// '@CMA' CinMAttr ('@CiA'), kind 'CMAt': one Mac attribute (data u32 index 0..4).
// '@CMP' CinMPath ('@CiP'), kind 'CMPt': the node's path ('Tmph' flags 2).
// '@CMC' CinMColor ('@Cin'), kind 'CMCl': the Finder colour label against a mask.
// '@CMF' CinMFileKind ('@Cin'), kind 'CMFK': a file's Finder type and creator.
// '@CMS' CinMSpFolder ('@CiS'), kind 'CMSF': a special folder of the platform 'PMac'.
// '@CnM' CndMac ('@Cnd'), list module 'CCNM': the Mac kinds, shown under 'PMac'.
// Each 'Setu' takes the owner store alone.
extern ClassData* gCinMAttrClass;
extern ClassData* gCinMPathClass;
extern ClassData* gCinMColorClass;
extern ClassData* gCinMFileKindClass;
extern ClassData* gCinMSpFolderClass;
extern ClassData* gCndMacClass;

constexpr uint32_t kCinMAttrKind = "CMAt"_fc, kCinMPathKind = "CMPt"_fc, kCinMColorKind = "CMCl"_fc;
constexpr uint32_t kCinMFileKindKind = "CMFK"_fc, kCinMSpFolderKind = "CMSF"_fc;
constexpr uint32_t kCndMacModule = "CCNM"_fc;
constexpr uint32_t kMacPlatform = "PMac"_fc;
constexpr int32_t kCndMacTexts = 16839, kCinMAttrTexts = 16840, kCinMPathTexts = 16842;
constexpr int32_t kCinMSpFolderTexts = 16844, kCinMColorTexts = 16846, kCinMFileKindTexts = 16848;

// The attribute list of 'CMAt': the Finder flag an index tests (index 0 is the node
// flag 0x0200, "open at the last scan", instead); 0 for an index outside the list.
enum : uint32_t { kCinMOpen = 0, kCinMAlias = 1, kCinMNameLocked = 2, kCinMStationery = 3, kCinMCustomIcon = 4 };
constexpr uint32_t kMacNodeOpen = 0x0200;
uint32_t CinMAttrBit(uint32_t index);

// The colour record ('ciGD' / 'ciSD'): bit j of the mask stands for label 7 - j
// (bit 7 no label, bit 0 label 7).
struct CndColor {
  uint32_t mask = 0;
};
// Its stored block: header 'CCl.' 256/256, the mask, 0 (16 bytes).
struct CndColorSpec {
  uint32_t tag = 0;
  uint16_t version = 0;
  uint16_t oldest = 0;
  uint32_t mask = 0;
  uint32_t spare = 0;
};
constexpr uint32_t kCndColorTag = "CCl."_fc;
constexpr size_t kCndColorSpecSize = 16;
void CndColorSpecWrite(const CndColorSpec& spec, uint8_t* out);
CndColorSpec CndColorSpecRead(const uint8_t* in);

// The file-kind record: Finder type and creator (four-char codes), test flags (bit 0
// the type, bit 1 the creator) and a display name, kept and shown, never tested.
enum : uint32_t { kCndKindType = 0x1, kCndKindCreator = 0x2 };
struct CndFileKind {
  uint32_t type = 0;
  uint32_t creator = 0;
  uint32_t flags = 0;
  TString name;
};
// Its stored block: header 'CFK.' 256/256, type, creator, flags, 12 zero bytes (32);
// the display name is a text value under the key 'KFKC' of the same record.
struct CndFileKindSpec {
  uint32_t tag = 0;
  uint16_t version = 0;
  uint16_t oldest = 0;
  uint32_t type = 0;
  uint32_t creator = 0;
  uint32_t flags = 0;
};
constexpr uint32_t kCndFileKindTag = "CFK."_fc;
constexpr size_t kCndFileKindSpecSize = 32;
constexpr uint32_t kCndFileKindNameKey = "KFKC"_fc;
constexpr uint16_t kCndMacVersion = 256;
void CndFileKindSpecWrite(const CndFileKindSpec& spec, uint8_t* out);
CndFileKindSpec CndFileKindSpecRead(const uint8_t* in);

// A four-char code as text: its bytes high first up to the first zero, read as ANSI.
TString MacSigText(uint32_t code);

// CinMColor and CinMFileKind (instance selectors beyond the bases'):
//  'ciGD' (ref, CndColor* / CndFileKind*): 1 with the stored record; 0 with the record
//         cleared when the condition has no whole block. A block of another header is
//         reported through Debug (module cinMac) and read all the same.
//  'ciSD' (ref, const CndColor* / const CndFileKind*): stores the block (a file kind's
//         name first): 0 or a code.
//  'ciDS': 4 / sizeof(CndFileKind). 'ciCs' (ref, _, const CndCommon*): colour 200 when
//         the flag word has 0x2 and 0x4, else 5; file kind 10.
//  'ciPM' (ref, TString* out, _, template key): the template of the kind's group filled
//         as MACCRITERIA.md lists: 1, or 0 with out empty.
//  'ciTs' (block, folder info, file info or null, tree): the label of the node (the
//         file when given) has its bit in the mask; a file's type and creator equal the
//         flagged codes (folders never match).
// CinMAttr 'ciTs': the index's flag of the node; CinMPath 'ciTs': the node's path
// against the base's match data.
