// What the PC volumes' engine stages share: the script options they read, the paths
// of catalog nodes as the volume's folders, and the cutting of file times.
#pragma once

#include <cstdint>

#include "hostio/folderloc.h"
#include "spine/objects.h"
#include "windisk/textformat.h"
#include "windisk/windisk.h"

// The texts of the PC volumes' stages.
constexpr int kPcStageTextGroup = 17535;
// The remote-drive bit of a volume's information flags.
constexpr uint32_t kVolFlagRemote = 0x4;

// The running script's boolean option key ('ExGO', kind 'OSht'); 0 when the
// execution has none or no script runs.
inline int32_t PcStageOption(ModuleData* execution, uint32_t key) {
  int32_t value = 0;
  if (!execution || execution->send("ExGO"_fc, key, "OSht"_fc, &value) != 0) return 0;
  return value;
}

// The path of tree node ref ('Tmph' with flags 2: the tree's root path in front).
inline TString PcStagePath(ModuleData* tree, int32_t ref) {
  TString path;
  tree->send("Tmph"_fc, ref, &path, 2);
  return path;
}
// The same path as a folder of the volume.
inline hostio::TPCFolderLoc PcStageFolder(ModuleData* tree, int32_t ref) {
  const hostio::TPCString text = PcText(PcStagePath(tree, ref));
  hostio::TPCFolderLoc folder;
  folder.SetPath(&text);
  return folder;
}

constexpr uint64_t kFileTimeSecond = 10000000;
// A file time cut down to whole seconds.
constexpr uint64_t PcTruncToSecs(uint64_t t) { return t / kFileTimeSecond * kFileTimeSecond; }
// A file time cut down to a whole even number of seconds (the network volumes of
// Windows 95 and 98 keep no finer creation times).
constexpr uint64_t PcTruncToEvenSecs(uint64_t t) {
  const uint64_t s = t / kFileTimeSecond;
  return (s - (s & 1)) * kFileTimeSecond;
}

// The PC data of a catalog node fetched from a PC tree ('TnAl' records): a file's
// or a folder's three times; zero times when it has none.
PcNodeTimes PcStageTimes(const TreeNodeInfo& node);
// A file time as the text of a report, in the time zone of the tree ('TGZI': a
// tree of universal times shows the local time of its GMT offset).
TString PcStageDateText(ModuleData* tree, uint64_t fileTime);
