// The network stand-in: every call that would reach a client says it cannot.
#include <gtest/gtest.h>

#include "network/network.h"
#include "spine/tests/kernel_fixture.h"

namespace {

class NetworkTest : public KernelTest {};

TEST_F(NetworkTest, EveryCallToAClientAnswersThatNoneIsReachable) {
  ModuleData* conn = NewOf(gNetConnClass);
  EXPECT_EQ(conn->send("Setu"_fc, 0, 0, 0, 0), 0);
  TString text(u"why");
  ModuleData* tran = conn;  // must be emptied
  NetTranSpec spec;
  NetRPC call;
  call.replyLength = 77;
  int32_t flags = 5, speed = 9;
  uint32_t deferral = 7;
  TDate now;
  now.SetToCurrent();
  struct Case {
    const char* what;
    intptr_t got, want;
  } cases[] = {
      {"nRsv", conn->send("nRsv"_fc, 1, &text, 0), kNetNoClient},
      {"nCSy", conn->send("nCSy"_fc, &now), kNetNoClient},
      {"nSta", conn->send("nSta"_fc), kNetNoClient},
      {"nCmd", conn->send("nCmd"_fc, &spec, &tran), kNetNoClient},
      {"nRPC", conn->send("nRPC"_fc, &call), kNetNoClient},
      {"nSSv", conn->send("nSSv"_fc, 0, 0), kNetNoClient},
      {"nSpd", conn->send("nSpd"_fc, &speed, 0), kNetNoClient},
      {"nGFl", conn->send("nGFl"_fc, &flags), kNetNoClient},
      {"nDfG", conn->send("nDfG"_fc, &deferral), kNetNoClient},
      {"nCdw", conn->send("nCdw"_fc, 30, &text, 0), kNetNoClient},
      {"nDfS", conn->send("nDfS"_fc, 0), kNetNoClient},
      {"nRel", conn->send("nRel"_fc, 1), 0},
      {"nAbt", conn->send("nAbt"_fc, -1201), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_EQ(tran, nullptr);
  EXPECT_EQ(call.replyLength, 0);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(speed, 0);
  EXPECT_EQ(deferral, 0u);
  conn->send("Dspo"_fc);
}

TEST_F(NetworkTest, NoPlatformHasAConnectionClassAndTheResponderSetsUp) {
  ClassData* chosen = nullptr;
  gNetConnClass->send("nFCc"_fc, &chosen, kNetPlatformWin);
  EXPECT_EQ(chosen, nullptr);
  ModuleData* resp = NewOf(gNetResponderClass);
  EXPECT_EQ(resp->send("Setu"_fc, "PRE1"_fc, 17583, kNetPlatformWin), 0);
  resp->send("Dspo"_fc);
  EXPECT_EQ(SpineLookup("@nCT"_fc), gNetConnClass);
  EXPECT_EQ(SpineLookup("@nRT"_fc), gNetResponderClass);
}

}  // namespace
