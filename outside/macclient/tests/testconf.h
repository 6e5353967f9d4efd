// A configuration over folders of the test's own: the state folder with the services' set
// files and the volumes in folders beside it, with the test's clock and UTC dates.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <initializer_list>
#include <string>

#include "macclient/macsession.h"

namespace macclient_test {

// Sets conf up under dir: dir/state holding a set file for each of services, and each of
// volumes ("Name=folder,flags") in a new folder under dir. Fails the test on an error.
inline void MakeTestConf(MacConfig* conf, const std::string& dir, std::initializer_list<const char*> services,
                         std::initializer_list<const char*> volumes, int64_t (*clock)()) {
  conf->state = dir + "/state";
  ASSERT_EQ(mkdir(conf->state.c_str(), 0700), 0);
  for (const char* s : services) ASSERT_EQ(MacSaveFile(conf->state + "/sets/" + s + ".set", "set"), 0);
  conf->status.platform = kMacPlatform;
  conf->wallClock = clock;
  setenv("TZ", "UTC", 1);
  tzset();
  for (const char* v : volumes) {
    MacVolume vol;
    ASSERT_TRUE(MacParseVolume(v, &vol)) << v;
    vol.folder = dir + "/" + vol.folder;
    ASSERT_EQ(mkdir(vol.folder.c_str(), 0755), 0);
    conf->volumes.push_back(vol);
  }
}

}  // namespace macclient_test
