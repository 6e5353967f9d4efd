// A client volume beside a local one over the same folder: drive T: of this
// process and drive C: of the tests' clientd on 127.0.0.3.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "clientd/link.h"
#include "network/network.h"
#include "spine/progstate.h"
#include "windisk/netconnwin.h"
#include "windisk/tests/clientfixture.h"
#include "windisk/tests/pcvloc_fixture.h"
#include "windisk/vrem.h"

namespace vrem_test {

using Clock = std::chrono::steady_clock;

inline int& WaitOption() {
  static int ms = 0;
  return ms;
}
inline int hostOption(unsigned key) { return key == "NtWt"_fc ? WaitOption() : 0; }

class VRemTest : public VLocTest {
 protected:
  void SetUp() override {
    VLocTest::SetUp();
    signal(SIGPIPE, SIG_IGN);
    const std::string keys = base_ + "/server";
    mkdir(keys.c_str(), 0700);
    ASSERT_EQ(NetKeysLoad(keys), 0);
    WaitOption() = 60000;
    HookProgGetOption(hostOption);
    client = std::make_unique<windisk_test::ClientDaemon>(base_ + "/client", "127.0.0.3", ClientConf());
    // S: holds its Windows folder.
    ASSERT_TRUE(windisk_test::SetClientDrives(
        client->folder(), {windisk_test::ClientDrive(u"S:", client->folder()), windisk_test::ClientDrive(u"C:", vol_)}));
    // The daemon's table replaced this process's: T: again.
    WinDrivesClear();
    WinDrive t;
    t.root = u"T:";
    t.folder = vol_;
    ASSERT_TRUE(WinMapDrive(t));
    WinSetStateFolder(base_ + "/state");
    hostio::TWinDisk disk;
    disk.SetRootPath(TPCString(u"T:\\"));
    ASSERT_EQ(disk.GetSerialNo(&serial), 0);
    ASSERT_TRUE(client->Start());
    ASSERT_EQ(windisk_test::Connect(client->endpoint, &conn), 0);
  }
  void TearDown() override {
    for (ModuleData* o : made) o->send("Dspo"_fc);
    if (conn) conn->send("Dspo"_fc);
    client.reset();
    HookProgGetOption(nullptr);
    VLocTest::TearDown();
  }
  // The client's further settings lines (base_ is set, the client folder not yet made).
  virtual std::string ClientConf() { return ""; }
  // A client volume over C: (none for a null root).
  ModuleData* Remote(const char16_t* root = u"C:\\") {
    ModuleData* v = NewOf(gVRemClass);
    hostio::TWinDisk disk;
    disk.SetRootPath(TPCString(root ? root : u""));
    EXPECT_EQ(v->send("Setu"_fc, conn, nullptr, 0, 5, root ? &disk : nullptr, nullptr), 0);
    made.push_back(v);
    return v;
  }

  std::unique_ptr<windisk_test::ClientDaemon> client;
  ModuleData* conn = nullptr;
  std::vector<ModuleData*> made;
};

// A dump's sink: each file's report.
struct Report {
  int32_t result = 1;
  uint32_t state = 99;
  uint64_t position = 0;
  int reports = 0;
  int infos = 0;
  int32_t infoItem = -1;
};
inline Report& Sunk() {
  static Report r;
  return r;
}
inline intptr_t sinkResult(ModuleData*, PcFsItem* item, const TString*) {
  Sunk().result = item->result;
  Sunk().state = item->state;
  Sunk().position = item->position;
  ++Sunk().reports;
  return 0;
}
inline intptr_t sinkInfo(ModuleData*, const hostio::VPcFsFileInfo*, int32_t item) {
  ++Sunk().infos;
  Sunk().infoItem = item;
  return 0;
}
inline ClassData* SinkClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "VDFR"_fc, Hnd<sinkResult>);
    ModDefine(c, "VDFI"_fc, Hnd<sinkInfo>);
    return c;
  }();
  return cls;
}

// n bytes of a pattern that differs by seed.
inline std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + size_t(seed) * 7 + i / 251) & 0xff);
  return s;
}

// A client volume test with a dump sink, its reports cleared for each test.
class VRemSinkTest : public VRemTest {
 protected:
  void SetUp() override {
    VRemTest::SetUp();
    Sunk() = Report();
    sink = NewOf(SinkClass());
  }
  void TearDown() override {
    sink->send("Dspo"_fc);
    VRemTest::TearDown();
  }
  // A file item to restore: replace action 3, item number 12.
  PcFsItem Item(const char16_t* folder, const char16_t* name, uint64_t size) {
    PcFsItem item;
    TPCString f(folder);
    item.folder.SetPath(&f);
    item.name = TPCString(name);
    item.size = size;
    item.replaceAction = 3;
    item.item = 12;
    return item;
  }
  ModuleData* sink = nullptr;
};

}  // namespace vrem_test
