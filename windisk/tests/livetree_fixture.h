// Live trees over drive T:, a fresh temporary folder: a provider stand-in that
// opens local volume objects for its records.
#pragma once

#include "pcvloc_fixture.h"
#include "windisk/livetreeint.h"
#include "windisk/treefat.h"

class LiveTreeTest : public VLocTest {
 protected:
  int32_t rec = 0;
  // A set-up live tree of cls for a record of T: with the given folder.
  ModuleData* MakeTree(ClassData* cls, const char16_t* folder) {
    rec = int32_t(Records().size()) + 1;
    Records()[rec] = Record(folder);
    ModuleData* t = FromWord<ModuleData*>(cls->send("NwMU"_fc));
    t->send("Setu"_fc);
    EXPECT_EQ(t->send("Tnew"_fc, provider, rec), 0);
    return t;
  }
};
