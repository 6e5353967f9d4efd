// Test helpers for the data file of a file storage set: naming its medium and reading
// its media header.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "devices/devices.h"

// Names the medium of the data file that device holds after the set; the device's answer.
inline intptr_t NameDataFile(ModuleData* device, const char16_t* setName) {
  DevMediaCreateData named;
  named.name = named.setName = TString(setName);
  return device->send("DVIn"_fc, 0, 0, &named);
}

// The media header of the data file at path.
inline DevMediaHeader DataFileHeader(const std::string& path) {
  DevMediaHeader h;
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_EQ(DevHeaderLoad(fd, kDevDataFileHeaderOffset, &h), 0);
  close(fd);
  return h;
}
