// What the PC volumes' engine stages share.
#include "windisk/pcstage.h"

PcNodeTimes PcStageTimes(const TreeNodeInfo& node) {
  if (node.file) return static_cast<const VFatFileInfo*>(node.file)->times;
  if (node.dir) return static_cast<const VFatDirInfo*>(node.dir)->times;
  return {};
}

TString PcStageDateText(ModuleData* tree, uint64_t fileTime) {
  int32_t gmt = 0, zone = 0, universal = 0;
  if (tree) tree->send("TGZI"_fc, &gmt, &zone, &universal);
  constexpr int64_t kTo1970 = 116444736000000000;  // 1601-01-01 to 1970-01-01 in 100 ns
  int64_t local = int64_t(fileTime) - kTo1970;
  // The offset is in minutes and is subtracted: 300 turns 12:00 into 07:00. Other trees keep their
  // times unshifted.
  if (universal) local -= int64_t(gmt) * 60 * int64_t(kFileTimeSecond);
  // The second remainder keeps the fraction positive before 1970: -1 gives 9999999, so the time is
  // cut down to the earlier second.
  const int64_t ticks = ((local % int64_t(kFileTimeSecond)) + int64_t(kFileTimeSecond)) % int64_t(kFileTimeSecond);
  const TCalendar c = TCalendar::FromMilliseconds((local - ticks) / 10000);
  return FormatText(kPcStageTextGroup, "DtTx"_fc,
                    {c.Year(), c.Month(), c.Day(), c.Hour(), c.Minute(), c.Second(), intptr_t(ticks)});
}
