// The fixture of the Windows client tests that run clientd: this process's server
// key in a fresh folder, the host's options and texts.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "network/network.h"
#include "spine/progstate.h"
#include "spine/tests/kernel_fixture.h"
#include "texts.h"
#include "windisk/tests/clientfixture.h"
#include "windisk/tests/pollprogress.h"

namespace windisk_test {

// The kernel, the host's texts, a fresh folder (base) with this process's server key
// in base/server, and the host options of HostOption; the test makes client and conn.
class ClientWireTest : public KernelTest {
 protected:
  // Makes base from a mkdtemp pattern and sets the rest up.
  void SetUpWire(const char* pattern, int (*hostOption)(unsigned)) {
    KernelTest::SetUp();
    HostTextsInstall();
    signal(SIGPIPE, SIG_IGN);
    std::string t = pattern;
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    base = t;
    const std::string server = base + "/server";
    mkdir(server.c_str(), 0700);
    ASSERT_EQ(NetKeysLoad(server), 0);
    HookProgGetOption(hostOption);
  }
  void TearDown() override {
    if (conn) conn->send("Dspo"_fc);
    client.reset();
    HookProgGetOption(nullptr);
    if (!base.empty()) std::system(("rm -rf '" + base + "'").c_str());
  }

  std::string base;
  std::unique_ptr<ClientDaemon> client;
  ModuleData* conn = nullptr;
};

}  // namespace windisk_test
