// The simulator's link and services over an in-memory channel, with a state
// folder of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "macclient/tests/memchannel.h"
#include "macclient/tests/testlog.h"

namespace {

using namespace macclient_test;

// Each call of Serve is a session of its own, but all within a test share conf and the state
// folder. A set or an update saved by one session is therefore there for the next, and test
// options stay in force until changed.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/macsession-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    conf.state = t;
    conf.status.platform = kMacPlatform;
    conf.status.name = u"mac";
    Lines().clear();
  }
  void TearDown() override { std::system(("rm -rf '" + conf.state + "'").c_str()); }

  // Serves in: what the session wrote, parsed; why the link ended in *ended.
  std::vector<Out> Serve(const std::string& in, std::string* ended = nullptr) {
    MemChannel ch(in);
    const std::string why = MacServe(ch, conf, Keep);
    if (ended) *ended = why;
    clock = ch.clock;
    return Parse(ch.out);
  }
  std::string File(const std::string& name) {
    // The marker keeps a missing file apart from an empty one, which the update test expects as
    // "".
    std::string s;
    return MacReadFile(conf.state + "/" + name, &s) ? s : "<none>";
  }

  MacConfig conf;
  int64_t clock = 0;
};

// The records of a small set as the server sends them.
std::string Sinf(const std::string& service, uint16_t word = 512, uint16_t version = 33) {
  // Two big-endian words and the service name in a field of 32 bytes filled with zeros, 36 in all;
  // the short record in the refusal test is one byte less.
  std::string s = BE16(word) + BE16(version) + service;
  s.resize(36, '\0');
  return s;
}
// 12 bytes. length is the number of data bytes that follow; size is a separate 16-bit field that
// need not agree with it.
std::string Rinf(uint32_t type, uint16_t id, uint16_t size, uint16_t length, uint16_t last = 0) {
  return BE(type) + BE16(id) + BE16(size) + BE16(length) + BE16(last);
}

TEST_F(SessionTest, ErrnoValuesBecomeMacCodes) {
  // Refused access and missing permission share one code, and EINVAL falls together with EIO at
  // -36.
  const struct {
    int e;
    int32_t mac;
  } table[] = {{0, 0},        {ENOENT, -43}, {EEXIST, -48}, {ENOTEMPTY, -47}, {EACCES, -5000},
               {EPERM, -5000}, {ENOSPC, -34}, {EROFS, -44},  {EIO, -36},       {EINVAL, -36}};
  for (const auto& c : table) EXPECT_EQ(MacCodeOfErrno(c.e), c.mac) << c.e;
  EXPECT_EQ(kMacLocked, -45);
  EXPECT_EQ(kMacBadName, -37);
}

TEST_F(SessionTest, VolumeOptionsAreReadWithTheirFlags) {
  MacVolume v;
  ASSERT_TRUE(MacParseVolume("Data=/srv/data,startup,shared", &v));
  EXPECT_EQ(v.name, "Data");
  EXPECT_EQ(v.folder, "/srv/data");
  EXPECT_TRUE(v.startup);
  EXPECT_FALSE(v.locked);
  EXPECT_TRUE(v.shared);
  // A folder and a nonempty name are required, an unknown option spoils the whole text, and so do
  // a colon in the name and a name of 33 letters.
  for (const char* bad : {"", "=/x", "Data", "Data=", "Data=/x,fast", "A:B=/x", "ThisNameIsFarTooLongForAMacVolume=/x"})
    EXPECT_FALSE(MacParseVolume(bad, &v)) << bad;
}

TEST_F(SessionTest, AServiceIsAbsentUntilItsSetArrivesAndIsKeptAsSent) {
  // The entry starts with "PCod" and a full size of 70000, then five bytes, 13 in all. The
  // record's size field has 16 bits, so it holds 70000 - 65536 = 4464, while its length field
  // holds the 13 bytes sent.
  const std::string entry = "\x50\x43\x6f\x64" + BE(70000) + "code!";
  const std::string strs = "list";
  // All on one link: the service is asked for and refused, its set is downloaded through "Porlo",
  // and the same open then succeeds. The last entry has length 0 and still gets its empty data
  // frame.
  const std::string in = Open("RfsVol1") + Open("Porlo", "Dowl"_fc) + Cmd("Dowl"_fc) +
                         Msg("Sinf"_fc, Sinf("RfsVol1")) + Msg("Rinf"_fc, Rinf("Main"_fc, 10711, 4464, 13)) +
                         Data(entry) + Msg("Rinf"_fc, Rinf("STR#"_fc, 10710, 4, 4)) + Data(strs) +
                         Msg("Rinf"_fc, Rinf("STR#"_fc, 10711, 0, 0)) + Data("") + Msg("Done"_fc) +
                         Open("RfsVol1");
  const std::vector<Out> out = Serve(in);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].kind, Out::Answer);
  EXPECT_EQ(out[0].result, -509);
  EXPECT_EQ(out[0].platform, kMacPlatform);
  EXPECT_EQ(out[1].result, 0);
  EXPECT_EQ(out[2].frame, 7u);
  EXPECT_EQ(out[2].result, 0);
  EXPECT_EQ(out[3].result, 0);
  // The file is the records and their data end to end, without frames; the empty entry leaves just
  // its record.
  EXPECT_EQ(File("sets/RfsVol1.set"), Sinf("RfsVol1") + Rinf("Main"_fc, 10711, 4464, 13) + entry +
                                           Rinf("STR#"_fc, 10710, 4, 4) + strs + Rinf("STR#"_fc, 10711, 0, 0));
  EXPECT_TRUE(MacSetInstalled(conf.state, "RfsVol1"));
  EXPECT_TRUE(Logged("the server asked for the service \"RfsVol1\", which this client lacks"));
  // Answered as absent by the test option, set or no set; a set of another
  // version is taken as it is.
  conf.test.absent = {"RfsVol1"};
  EXPECT_EQ(Serve(Open("RfsVol1"))[0].result, -509);
  const std::vector<Out> other = Serve(Open("Porlo", "Dowl"_fc) + Cmd("Dowl"_fc) +
                                       Msg("Sinf"_fc, Sinf("RfsDel", 512, 34)) + Msg("Done"_fc));
  EXPECT_EQ(other.back().result, 0);
  EXPECT_TRUE(MacSetInstalled(conf.state, "RfsDel"));
}

TEST_F(SessionTest, ADownloadOfAnotherFormIsRefusedAndKeepsNothing) {
  const std::string head = Open("Porlo", "Dowl"_fc) + Cmd("Dowl"_fc);
  // Each case breaks one rule of the download. The service name becomes part of a file name under
  // the state folder, so a path in its place must be refused. In "entry bytes more" and "entry
  // last word" the fault is plain before any end message, so none is sent.
  const struct {
    const char* name;
    std::string frames;
  } cases[] = {
      {"set word", Msg("Sinf"_fc, Sinf("RfsFetch", 513)) + Msg("Done"_fc)},
      {"unknown service", Msg("Sinf"_fc, Sinf("../../etc")) + Msg("Done"_fc)},
      {"short service record", Msg("Sinf"_fc, Sinf("RfsFetch").substr(0, 35)) + Msg("Done"_fc)},
      {"entry before the service", Msg("Rinf"_fc, Rinf(1, 1, 1, 1)) + Data("x") + Msg("Done"_fc)},
      {"entry bytes fewer", Msg("Sinf"_fc, Sinf("RfsFetch")) + Msg("Rinf"_fc, Rinf(1, 1, 4, 4)) + Data("xy") +
                                Msg("Done"_fc)},
      {"entry bytes more", Msg("Sinf"_fc, Sinf("RfsFetch")) + Msg("Rinf"_fc, Rinf(1, 1, 1, 1)) + Data("xy")},
      {"entry last word", Msg("Sinf"_fc, Sinf("RfsFetch")) + Msg("Rinf"_fc, Rinf(1, 1, 1, 1, 9)) + Data("x")},
      {"end only", Msg("Done"_fc)},
      {"stray data", Msg("Sinf"_fc, Sinf("RfsFetch")) + Data("x") + Msg("Done"_fc)},
      {"other message", Msg("Sinf"_fc, Sinf("RfsFetch")) + Msg("Zork"_fc) + Msg("Done"_fc)},
      {"long message", Msg("Sinf"_fc, std::string(1025, 'x')) + Msg("Done"_fc)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Out> out = Serve(head + c.frames);
    ASSERT_GE(out.size(), 2u);
    // out[0] is the answer to the open record, so the command's end is the next frame, with no
    // message before it.
    EXPECT_EQ(out[1].frame, 7u);
    EXPECT_EQ(out[1].result, kMacParam);
    EXPECT_FALSE(MacSetInstalled(conf.state, "RfsFetch"));
  }
}

TEST_F(SessionTest, AnUpdateIsKeptByteExactAndItsInformationIsBounded) {
  conf.test.absent.clear();
  // One byte is enough for the service to count as installed; its contents play no part in this
  // test.
  ASSERT_EQ(MacSaveFile(conf.state + "/sets/RfsUpdate.set", "x"), 0);
  const std::string code(70000, 'c'), info(4096, 'i');
  // The code arrives as 65536 and 4464 bytes and must be joined. The UpDn message announces how
  // many bytes of information follow, here the largest size accepted.
  std::vector<Out> out = Serve(Open("RfsUpdate", "UpNb"_fc) + Cmd("UpNb"_fc) + Data(code.substr(0, 65536)) +
                               Data(code.substr(65536)) + Msg("UpDn"_fc, BE(4096)) + Data(info));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].result, 0);
  EXPECT_EQ(File("update/code"), code);
  EXPECT_EQ(File("update/info"), info);
  out = Serve(Open("RfsUpdate", "UpNb"_fc) + Cmd("UpNb"_fc) + Msg("UpDn"_fc, BE(0)));
  EXPECT_EQ(out.back().result, 0);
  // An update without data replaces the 70000 bytes kept before with an empty file.
  EXPECT_EQ(File("update/code"), "");
  // 4097 is one byte above the limit; the last case sends a count of three bytes instead of four.
  out = Serve(Open("RfsUpdate", "UpNb"_fc) + Cmd("UpNb"_fc) + Msg("UpDn"_fc, BE(4097)) + Data(info + "i"));
  EXPECT_EQ(out[1].result, kMacParam);
  out = Serve(Open("RfsUpdate", "UpNb"_fc) + Cmd("UpNb"_fc) + Msg("UpDn"_fc, "abc"));
  EXPECT_EQ(out[1].result, kMacParam);
}

TEST_F(SessionTest, TheCountdownServiceAnswersItsCalls) {
  ASSERT_EQ(MacSaveFile(conf.state + "/sets/RfsCountdown.set", "x"), 0);
  const std::string open = Open("RfsCountdown", "Defs"_fc);
  // The value travels big-endian in the third word: the server's LE word of the swapped value.
  std::vector<Out> out = Serve(open + Call("Defs"_fc, 0, {12345, 0x78563412}) + Call("Defr"_fc, 0, {12345}));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[1].result, 0);
  EXPECT_EQ(out[2].tag, "Defr"_fc);
  // The word 0x78563412 goes out little-endian as the bytes 12 34 56 78, which read big-endian are
  // 0x12345678.
  EXPECT_EQ(out[2].body, BE(0x12345678));
  EXPECT_EQ(out[3].result, 0);

  // The timing of the last transfer, with a delay of the test option.
  conf.test.delayMs["TxPt"_fc] = 150;
  out = Serve(open + Call("TxPt"_fc, 0, {40000}) + Call("GTmg"_fc, 0));
  // The answer, the 40000 bytes in two data frames, the end of TxPt, the timing message and its
  // end. The first word of the timing is in microseconds, so a delay of 150 ms makes it at least
  // 150000.
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[1].body.size() + out[2].body.size(), 40000u);
  EXPECT_EQ(out[3].result, 0);
  EXPECT_EQ(out[4].body.size(), 16u);
  EXPECT_GE(hostio::GetBE32(reinterpret_cast<const uint8_t*>(out[4].body.data())), 150000u);
  out = Serve(open + Call("RxPt"_fc, 0, {3}) + Data("abc") + Call("TxPt"_fc, 0, {kMacMaxTestSize + 1}));
  EXPECT_EQ(out[1].result, 0);
  EXPECT_EQ(out[2].result, kMacParam);
  // Damaged replies are cut to half their size: 16 bytes become 8, and 4 become 2. The commands
  // still end, so Defr's message is at index 3.
  conf.test.damaged = {"GTmg"_fc, "Defr"_fc};
  out = Serve(open + Call("GTmg"_fc, 0) + Call("Defr"_fc, 0));
  EXPECT_EQ(out[1].body.size(), 8u);
  EXPECT_EQ(out[3].body.size(), 2u);
  EXPECT_EQ(Serve(open + Call("Zzzz"_fc, 0))[1].result, kMacUnimp);
  // A failing call still sends its reply, then ends with the code; an error of
  // its own stays.
  conf.test.damaged.clear();
  conf.test.failed = {{"Defr"_fc, kMacNotFound}, {"TxPt"_fc, kMacNotFound}};
  out = Serve(open + Call("Defr"_fc, 0) + Call("TxPt"_fc, 0, {kMacMaxTestSize + 1}) + Call("Defs"_fc, 0, {1, 2}));
  // The answer, Defr's message and its end with the forced code, then one end each for TxPt and
  // Defs. TxPt is also set to fail, but its size is over the limit and that error is the one
  // reported.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[1].body.size(), 4u);
  EXPECT_EQ(out[2].result, kMacNotFound);
  EXPECT_EQ(out[3].result, kMacParam);
  EXPECT_EQ(out[4].result, 0);
}

std::string Spec(uint32_t seconds, const std::string& text, int length = -1) {
  // Seconds, a count byte and the text in a record of 256 bytes. length lets a test claim a count
  // that does not match the text.
  std::string s = BE(seconds) + char(length < 0 ? text.size() : size_t(length)) + text;
  s.resize(256, '\0');
  return s;
}

TEST_F(SessionTest, ACountdownIsLoggedRunsOutOrIsStopped) {
  ASSERT_EQ(MacSaveFile(conf.state + "/sets/RfsCountdown.set", "x"), 0);
  const std::string open = Open("RfsCountdown", "CnDn"_fc);
  // Byte e0 is taken as Latin-1 and logged as the two UTF-8 bytes c3 a0. With 0 seconds the
  // countdown runs out at once.
  std::vector<Out> out = Serve(open + Call("CnDn"_fc, "CntD"_fc) + Data(Spec(0, "Backup \xe0 5")));
  EXPECT_EQ(out.back().result, 0);
  EXPECT_TRUE(Logged("a backup by the server begins in 0 seconds: Backup \xc3\xa0 5"));
  EXPECT_TRUE(Logged("the countdown ran out"));
  out = Serve(open + Call("CnDn"_fc, "Zzzz"_fc));
  EXPECT_EQ(out.back().result, kMacParam);
  // A count of 251 is refused although 5 + 251 would just fill the 256 bytes.
  out = Serve(open + Call("CnDn"_fc, "CntD"_fc) + Data(Spec(0, "x", 251)));
  EXPECT_EQ(out.back().result, kMacParam);
  // The abort comes long before the 600 seconds are over, and the session closes with frame 6
  // instead of an end frame with a result.
  out = Serve(open + Call("CnDn"_fc, "CntD"_fc) + Data(Spec(600, "wait")) + Abort());
  EXPECT_EQ(out.back().frame, 6u);
  EXPECT_TRUE(Logged("the countdown was stopped by the server"));
}

TEST_F(SessionTest, RecordsOfAnotherFormEndTheLinkOrTheCommand) {
  std::string why;
  // With no open record there is no service to take the command, so the link itself ends; the
  // errors further down end just the command.
  Serve(Cmd("Dowl"_fc), &why);
  EXPECT_EQ(why, "a frame before any open record");
  std::string open = Open("Porlo", "Dowl"_fc);
  open[4] = 9;  // version
  Serve(open, &why);
  EXPECT_EQ(why, "an open record of another form");
  // 41 bytes is one more than a parameter block of ten words.
  std::vector<Out> out = Serve(Open("Porlo", "Dowl"_fc) + Cmd("Dowl"_fc, std::string(41, 'a')));
  EXPECT_EQ(out.back().result, kMacParam);
  out = Serve(Open("Porlo", "Dowl"_fc) + Cmd("Zzzz"_fc));
  EXPECT_EQ(out.back().result, kMacUnimp);
  // Two system calls opened on one link: the status call is accepted, and the unknown one is
  // answered as absent, like a missing service.
  out = Serve(OpenBytes(kClOpenCall, kClCallStatus, "") + OpenBytes(kClOpenCall, "nCSy"_fc, ""));
  EXPECT_EQ(out[0].result, 0);
  EXPECT_EQ(out[1].result, -509);
}

}  // namespace
