// The volumes of the simulated Mac client as "RfsVol1" tells them: each
// volume's number and creation date kept in the state folder, its HfsDiskInfo
// made from the folder, and the list and find records (PROTOCOL.md).
#pragma once

#include <cstdint>
#include <string>

#include "macclient/macsession.h"

constexpr size_t kMacDiskInfoSize = 212;
constexpr size_t kMacVolItemSize = 12;
constexpr size_t kMacDiskFindSize = 36;  // the 'VSpc' record
constexpr int32_t kMacNoVolume = -35;    // nsvErr

// Finds each volume's folder and its state (volumes/<inode>-<generation> in the
// state folder, made at its first use with a creation date of the time and the
// first number free, both unique among the state's volumes). A volume whose
// folder is missing is logged and not ready. 0; EINVAL with *why for a folder
// given twice; errno with *why when the state cannot be kept.
int MacPrepareVolumes(MacConfig* conf, MacLogFn log, std::string* why);

// The volume of a reference: nullptr when none is ready.
const MacVolume* MacVolumeOf(const MacConfig& conf, uint32_t reference);

// The volume's name as it is told (Mac Roman): its own, or the --info name.
std::string MacVolumeName(const MacConfig& conf, const MacVolume& v);
// The root folder's name (Mac Roman): the volume's, or the test option's.
std::string MacRootName(const MacConfig& conf, const MacVolume& v);

// The 212-byte HfsDiskInfo of a ready volume at the Unix time now: 0, or
// kMacNoVolume when its folder is gone (logged).
int32_t MacDiskInfo(const MacConfig& conf, const MacVolume& v, int64_t now, MacLogFn log, std::string* info);
// The change stamp of an HfsDiskInfo: it moves when any field but the
// modification date moves.
uint32_t MacDiskStamp(const std::string& info);
// The 12-byte RFVolItem: 0, the reference, the stamp.
std::string MacVolItem(uint32_t reference, uint32_t stamp);
// The volume that a 'VSpc' record (36 bytes) names: its creation date and name
// (ignoring case) as told, else the only one of that creation date; nullptr.
const MacVolume* MacFindVolume(const MacConfig& conf, const std::string& spec);

// A long block count: a byte count below 2^31, else the negated count of
// 512-byte blocks (at most 2^31 - 1 blocks).
uint32_t MacLongBlocks(uint64_t bytes);

// Parses one --info value NAME:FIELD=VALUE[,FIELD=VALUE]... (fields number,
// created, modified, name, free, used, glyph, fs, system) into the overrides: true when well formed.
bool MacParseInfo(const std::string& text, MacTestOptions* test);
