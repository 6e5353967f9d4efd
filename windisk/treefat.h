// The PC catalog trees: '@tft' (FAT), '@tf3' (FAT32) and '@tnt' (NTFS), subclasses of
// the tree library's '@tre'. Stored records: windisk/PCTREE.md.
#pragma once

#include <cstdint>

#include "spine/objects.h"
#include "tree/tree.h"
#include "windisk/windisk.h"

extern ClassData* gVFatTreeClass;    // '@tft'
extern ClassData* gVFat32TreeClass;  // '@tf3', a subclass of '@tft'
extern ClassData* gNtFsTreeClass;    // '@tnt', a subclass of '@tft'

namespace pctree {
// Root record (element 1 of the node space): the library's 128 bytes, then these.
constexpr uint32_t kRootSize = 140;
constexpr uint32_t kRootNextId = 128;
constexpr uint32_t kRootGmtOffset = 132;
constexpr uint32_t kRootTimeZone = 136;
constexpr uint32_t kFirstIdentity = 16;  // what a new tree, or a stored 0, hands out first
// Persist tags of the root record, the top record's header and the node forms.
constexpr uint32_t kFatTag = "vft."_fc;
constexpr uint32_t kFat32Tag = "f3t."_fc;
constexpr uint32_t kNtfsTag = "ntt."_fc;
constexpr uint16_t kVersion = 256;  // both versions of every PC tree header
// PC data after a node's file or folder part.
constexpr uint32_t kPcDataSize = 24;
constexpr uint32_t kCreation = 0;
constexpr uint32_t kLastWrite = 8;
constexpr uint32_t kLastAccess = 16;
}  // namespace pctree

// The PC data of a packed record (file or folder by its kind word); zero times when
// the record carries none. len bounds the record (a form's record may be cut short).
PcNodeTimes PcTimesOfRecord(const uint8_t* rec, size_t len);

// Writes the PC data of node ref (the record grows to hold it): 0, or kTreeNoRoom
// when the reference is bad or the node space cannot grow.
int VFatTreeSetTimes(ModuleData* tree, int32_t ref, const PcNodeTimes& times);

// For the PC subclasses' 'Setu': the persist tag the tree stamps and checks from now
// on; stamps the top record's header with it.
void VFatTreeSetTag(ModuleData* tree, uint32_t tag);

// Defines the PC trees' file-match messages 'Thsv' and 'TnHf' (pchash.cpp).
void VFatTreeHashDefine(ClassData* cls);
// Defines the folder test 'TTFd' (folder, kind) -> 1 or 0 (foldertest.cpp): 'Root' the
// top folder; 'SysF' node flag 0x20; 'RSys' either; 'IPrf' a 'Prof' folder or one
// inside it; 'SVRt' the top of a share's tree holding a system folder; 'VRut' the
// top of a share's tree; other kinds by the host's node lists 17582, 17583, ...
void VFatTreeFolderDefine(ClassData* cls);
// True for a name that makes no folder, or one elsewhere than in its parent: none,
// empty, ".", "..", or holding '\', '/', ':' or a zero unit (foldertest.cpp).
bool PcBadFolderName(const TString* name);
// Defines the browser's columns (pcbrowse.cpp): 'TBCL' (RNList*) lists 'tbbd' backup
// date, 'tbmd' last-write date, 'tbfa' attributes; 'TBCI' (key, TString* title,
// TString* sample, int32_t* number) and 'TBNT' (key, node, TString* text, int32_t*
// number) give a column's texts and a node's text: 0, or the key for another column.
// Also 'TBNC' (key, a, b) a column's comparison; 'TBSN' (key, RNList*, order 1 rising
// or 2 falling) sorts by a column; 'Tbcp', 'Tdcp' (a, b) by backup or last-write date,
// then name; 'TAtC' (a, b) by the attribute letters.
void VFatTreeBrowseDefine(ClassData* cls);
// Defines the information texts (pcinfo.cpp): 'TGIF' (two unread words, TString*) the
// first line's format; 'TGIT' (node, TString*) a node's information text; 'TnEx'
// (folder, node, kind, line number, TString*) its export line; 'TPfS' (four paint
// words) passes them to 'TPFg' for the system folder and the profile folders.
void VFatTreeInfoDefine(ClassData* cls);
// The date as the text (17581, key) filled with the local calendar's year, month, day,
// hour, minute and second; empty for a date never set.
TString PcDateText(const TDate& date, uint32_t key);

// The file kind of a name by its extension: 1 ".exe"/".com", 2 ".dll", 3 ".txt",
// compared in lower case, for names longer than four characters; else 0.
uint32_t PcFileKind(const std::u16string& name);
