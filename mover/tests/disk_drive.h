// A simulated removable-disk drive for the executor tests.
#pragma once

#include <sys/stat.h>

#include <string>

#include "devices/devices.h"
#include "vaults/arcrec.h"

// Adds a drive whose media are the folders under media (made here), with the empty
// medium "m1" in it, and makes waiting requests ask again every 50 ms: the drive's
// number, or -1.
inline int AddDiskDrive(const std::string& media) {
  if (mkdir(media.c_str(), 0700) != 0 || mkdir((media + "/m1").c_str(), 0700) != 0) return -1;
  const int drive = DevDriveAdd(kArcKindDisk, TString(u"D1"), TString::FromUtf8(media));
  if (drive < 0 || DevDriveLoad(drive, TString(u"m1")) != 0) return -1;
  DevSetRequestInterval(50);
  return drive;
}
