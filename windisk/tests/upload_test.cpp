// Uploads to a Windows client over the real wire: clientd with a program folder
// of its own on 127.0.0.2, the server's packed programs from the build's program
// folder or hand-made ones; and the upload records against byte fixtures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "clientd/link.h"
#include "hostio/fsnode.h"
#include "network/network.h"
#include "spine/progstate.h"
#include "texts.h"
#include "spine/tests/kernel_fixture.h"
#include "windisk/netconnwin.h"
#include "windisk/netupload.h"
#include "windisk/tests/clientfixture.h"
#include "windisk/vremtrack.h"

using windisk_test::ClientDaemon;
using windisk_test::ClientDrive;
using windisk_test::SetClientDrives;

namespace {

// Runs uploads from the server side against a real clientd process and checks what lands in its
// program folder. The fixture gives each test a scratch folder, network keys and an option hook;
// StartClient then launches the daemon and opens conn, over which services are selected, programs
// renewed and index or update files sent. Outcomes are judged by return codes, the daemon's log
// lines and the files on disk. The folder of packed programs is set globally, so a test that
// changes it relies on TearDown to reset it. The record test at the end needs no client.
int& WaitOption() {
  static int ms = 0;
  return ms;
}
// Answers the one key 'NtWt' with the current wait value; every other option reads as 0.
int hostOption(unsigned key) { return key == "NtWt"_fc ? WaitOption() : 0; }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A 128-byte entry in PC order: size, the word at 20, flags, name.
std::string Entry(const std::string& name, uint32_t size, uint32_t size2 = 0, uint32_t flags = 0) {
  DLFileSpec e;
  hostio::PutLE32(e.bytes + 16, size);
  hostio::PutLE32(e.bytes + 20, size2);
  hostio::PutLE32(e.bytes + 24, flags);
  // The name must fit between kDLSpecNameOffset and the end of the entry.
  std::memcpy(e.bytes + kDLSpecNameOffset, name.data(), name.size());
  return std::string(reinterpret_cast<const char*>(e.bytes), kDLSpecSize);
}

int RunTool(const std::vector<std::string>& args) {
  std::string line;
  // The single quotes make the shell take spaces and other special characters literally, so an
  // argument must not contain a single quote itself.
  for (const std::string& a : args) line += "'" + a + "' ";
  return std::system(line.c_str());
}

class UploadTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // Without this, writing to a socket whose client has gone would end the whole test process
    // instead of returning an error.
    signal(SIGPIPE, SIG_IGN);
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char t[] = "/tmp/upload-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    base = t;
    server = base + "/server";
    mkdir(server.c_str(), 0700);
    ASSERT_EQ(NetKeysLoad(server), 0);
    WaitOption() = 60000;
    HookProgGetOption(hostOption);
    HostTextsInstall();
    NetUploadSetFolder(PACK_DIR);
    mkdir((base + "/cdata").c_str(), 0755);
    WriteAll(base + "/cdata/a.txt", "hello");
  }
  // A fresh clientd whose program folder (owner-only) starts empty.
  void StartClient(const std::string& conf) {
    // The old connection is disposed of before its daemon is stopped, and conn is cleared so that
    // a failure further down does not leave TearDown a dead pointer.
    if (conn) conn->send("Dspo"_fc);
    conn = nullptr;
    client.reset();
    // The counter gives each daemon a new folder, so programs installed by an earlier one cannot
    // hide a missing upload.
    progs = base + "/progs" + std::to_string(++clients);
    mkdir(progs.c_str(), 0700);
    client = std::make_unique<ClientDaemon>(base + "/client", "127.0.0.2", "programs = " + progs + "\n" + conf);
    ASSERT_TRUE(SetClientDrives(client->folder(), {ClientDrive(u"S:", client->folder()),
                                                   ClientDrive(u"C:", base + "/cdata")}));
    ASSERT_TRUE(client->Start());
    ASSERT_EQ(windisk_test::Connect(client->endpoint, &conn), 0);
  }
  void TearDown() override {
    if (conn) conn->send("Dspo"_fc);
    client.reset();
    NetUploadSetFolder("");
    HookProgGetOption(nullptr);
    // The scratch folder goes last, once the daemon that works in it has been released.
    std::system(("rm -rf '" + base + "'").c_str());
  }
  // The client volume C: answers through courier.
  intptr_t ReadVolume() {
    ModuleData* t = NewOf(gVRemTrackClass);
    hostio::TWinDisk disk;
    disk.SetRootPath(hostio::TPCString(u"C:\\"));
    // The volume information is asked for only when the setup succeeds, so the first failure is
    // the code returned; the track is disposed of either way.
    intptr_t r = t->send("Setu"_fc, conn, nullptr, 0, 5, &disk, nullptr);
    hostio::PcFsVolInfo info;
    if (r == 0) r = t->send("VGIn"_fc, &info);
    t->send("Dspo"_fc);
    return r;
  }

  std::string base, server, progs;
  int clients = 0;
  std::unique_ptr<ClientDaemon> client;
  ModuleData* conn = nullptr;
};

TEST_F(UploadTest, AClientWithoutCourierGetsItAndItsFilesOnceAndThenServes) {
  StartClient("accept-uploads = yes\n");
  const TString service(u"clientd");
  ASSERT_EQ(conn->send("nSSv"_fc, &service, 0), 0);
  EXPECT_NE(client->WaitLine("installed the program courier"), "");
  EXPECT_EQ(ReadAll(progs + "/courier"), ReadAll(std::string(PACK_DIR) + "/courier"));
  struct stat st;
  ASSERT_EQ(stat((progs + "/courier").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The server keeps the contents under the suffix .qds, while the client stores them under the
  // .txt name.
  EXPECT_EQ(ReadAll(progs + "/cdservice.txt"), ReadAll(std::string(PACK_DIR) + "/cdservice.qds"));
  // The uploaded courier serves the client's volumes.
  EXPECT_EQ(ReadVolume(), 0);
  // The next selection needs no upload; a load sends the index alone.
  const size_t mark = client->Mark();
  EXPECT_EQ(conn->send("nSSv"_fc, &service, 0), 0);
  EXPECT_EQ(conn->send("nwld"_fc, &service), 0);
  EXPECT_EQ(ReadVolume(), 0);
  // Only lines after the mark count, because the first selection logged the same messages.
  EXPECT_TRUE(client->NoLineSince(mark, "installed the program"));
  EXPECT_TRUE(client->NoLineSince(mark, "received the file"));
  // Nothing is left aside in the program folder.
  EXPECT_EQ(std::system(("test -z \"$(ls -A '" + progs + "' | grep '^\\.')\"").c_str()), 0);
}

TEST_F(UploadTest, UploadsOffRefuseWithALineNamingTheSetting) {
  StartClient("");
  const TString service(u"clientd");
  EXPECT_EQ(conn->send("nSSv"_fc, &service, 0), kClRefused);
  EXPECT_NE(client->WaitLine("accept-uploads is off"), "");
  EXPECT_FALSE(Exists(progs + "/courier"));
  // The volume's command selects the service again: refused the same way.
  EXPECT_EQ(ReadVolume(), kClRefused);
}

TEST_F(UploadTest, BadProgramAndIndexFilesAreRefused) {
  StartClient("accept-uploads = yes\n");
  const std::string mine = base + "/srv";
  mkdir(mine.c_str(), 0700);
  NetUploadSetFolder(mine);
  // 200 bytes is not a whole number of 128-byte entries, which makes the load of this index return
  // -1.
  WriteAll(mine + "/short.qdx", std::string(200, '\0'));
  // 32,768 is the first value that no longer fits a signed 16-bit word; edge.qdx holds the largest
  // that does, 32,767.
  WriteAll(mine + "/big.qdx", Entry("big", 4, 32768));
  WriteAll(mine + "/edge.qdx", Entry("edge", 4, 32767));
  WriteAll(mine + "/edge.qds", "prog");
  // The header promises 10 bytes but the body has only 3.
  WriteAll(mine + "/trunc.qdx", Entry("trunc", 10));
  WriteAll(mine + "/trunc.qds", "abc");
  WriteAll(mine + "/odd.qdx", Entry("odd", 4));
  WriteAll(mine + "/odd.qds", "prog");
  WriteAll(mine + "/bad.qdx", Entry("../evil.txt", 3) + Entry("a/b.txt", 3));
  // The bodies for both bad names really exist on the server: ../evil.txt leads from srv to this
  // file and a/b.txt to a/b.qds. The load therefore gets as far as the client, whose refusal is
  // what the test wants to see.
  WriteAll(base + "/evil.qds", "bad");
  mkdir((mine + "/a").c_str(), 0700);
  WriteAll(mine + "/a/b.qds", "bad");
  const TString svc(u"clientd"), shortIdx(u"short"), big(u"big"), edge(u"edge"), trunc(u"trunc"), odd(u"odd"),
      lt(u"<x"), missing(u"none"), bad(u"bad");
  struct Case {
    const char* what;
    const TString* program;
    intptr_t kind;
    intptr_t want;
  } cases[] = {
      {"a word of 32,768 at 20", &big, kProgRenew, kClNoService},
      {"a word of 32,767 at 20", &edge, kProgRenew, 0},
      {"a short body", &trunc, kProgRenew, -1},
      {"a kind of no program", &odd, 7, -50},
      {"a name beginning with '<'", &lt, kProgRenew, kClNoService},
      {"no header", &missing, kProgRenew, kErrUploadNotFound},
  };
  for (const Case& c : cases) EXPECT_EQ(conn->send("nwpd"_fc, &svc, 1, c.program, c.kind), c.want) << c.what;
  // The kind decides the installed name: the body of edge arrives as renewprog. It is the only
  // case in the table that succeeds.
  EXPECT_EQ(ReadAll(progs + "/renewprog"), "prog");
  EXPECT_EQ(conn->send("nwld"_fc, &shortIdx), -1);
  // Files of the index whose names are not plain are refused by the client.
  EXPECT_EQ(conn->send("nwld"_fc, &bad), -1013);
  EXPECT_FALSE(Exists(base + "/evil.txt"));
  EXPECT_FALSE(Exists(progs + "/a"));
}

// An update file made by rufmake: header and entries big-endian, then the data.
TEST_F(UploadTest, RufmakeWritesTheUpdateFileForm) {
  const std::string data = base + "/data";
  WriteAll(data, "xyz");
  const std::string out = base + "/u.ruf";
  ASSERT_EQ(RunTool({RUFMAKE_BIN, out, "a.txt:0:" + data, "b:0x08"}), 0);
  // The 16 bytes are the tag, two version words, the entry count 2 and the platform WWrn, which
  // rufmake uses when none is given. With 48 zero bytes the header comes to 64, and the whole file
  // to 64 + 2 * 128 + 3 = 323 bytes.
  std::string want("Ruf.\x01\x02\x01\x02\0\0\0\x02WWrn", 16);
  want += std::string(48, '\0');
  std::string e1(128, '\0'), e2(128, '\0');
  // The size is a big-endian word at 16, so 3 lands in byte 19; the flags word at 24 likewise puts
  // 8 in byte 27.
  e1[19] = 3;
  std::memcpy(e1.data() + 48, "a.txt", 5);
  e2[27] = 8;
  e2[48] = 'b';
  want += e1 + e2 + "xyz";
  EXPECT_EQ(ReadAll(out), want);
}

TEST_F(UploadTest, AnUpdateGoesToRenewprogWhichTheClientGetsFirst) {
  StartClient("accept-uploads = yes\n");
  const TString service(u"DUVerUpdate50");
  ASSERT_EQ(conn->send("nSSv"_fc, &service, 0), 0);
  EXPECT_NE(client->WaitLine("installed the program renewprog"), "");
  WriteAll(progs + "/have.cfg", "12345");
  const std::string data = base + "/data";
  WriteAll(data, "new contents");
  auto make = [&](const std::string& name, std::vector<std::string> entries, const char* platform = "WWrn") {
    std::vector<std::string> args{RUFMAKE_BIN, base + "/" + name, "--platform", platform};
    args.insert(args.end(), entries.begin(), entries.end());
    EXPECT_EQ(RunTool(args), 0);
    return TString::FromUtf8(base + "/" + name);
  };
  // The 0x08 entry stands before new.txt on purpose: if the data position slipped, new.txt would
  // get the wrong contents.
  const TString good = make("good.ruf", {"skip.txt:0x08:" + data, "new.txt:0:" + data, "have.cfg:0x10"});
  const TString other = make("other.ruf", {"new.txt:0:" + data}, "MMac");
  const TString up = make("up.ruf", {"../up.txt:0:" + data});
  const TString slash = make("slash.ruf", {"x/y.txt:0:" + data, "after.txt:0:" + data});
  const TString none = TString::FromUtf8(base + "/none.ruf");
  WriteAll(base + "/short.ruf", "Ruf.");
  const TString shortFile = TString::FromUtf8(base + "/short.ruf");
  struct Case {
    const char* what;
    const TString* file;
    intptr_t want;
  } cases[] = {
      {"a sound update", &good, 0},
      {"another platform", &other, kErrPersistWrongTag},
      {"a name with ..", &up, -1013},
      {"a name with /", &slash, -1013},
      {"a missing file", &none, kErrUploadNotFound},
      {"a short header", &shortFile, -1},
  };
  // All cases share one connection, so a refused update must leave it usable for the next one.
  for (const Case& c : cases) EXPECT_EQ(conn->send("nUpR"_fc, c.file), c.want) << c.what;
  EXPECT_EQ(ReadAll(progs + "/new.txt"), "new contents");
  // The entry with no data sent none: the next entry's data arrived whole.
  EXPECT_FALSE(Exists(progs + "/skip.txt"));
  EXPECT_FALSE(Exists(base + "/up.txt"));
  EXPECT_FALSE(Exists(progs + "/x"));
  // An entry after a refused one is still taken.
  EXPECT_EQ(ReadAll(progs + "/after.txt"), "new contents");
  // Each update, failed or not, must have given back its reservation of the connection.
  EXPECT_EQ(NetReservationDepth(conn), 0);
}

TEST(UploadRecords, TheRecordsSwapTheirWordsToBigEndian) {
  WrenServInfo s;
  s.version = kWrenServInfoVersion;
  s.number = 0x0102;
  std::memcpy(s.name, "clientd", 7);
  s.netexport();
  // The literal is split because the c of clientd is a hex digit and would otherwise be read as
  // part of the \x02 escape.
  std::string want("\x01\x00\x01\x02" "clientd", 11);
  want.resize(36, '\0');
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&s), sizeof s), want);
  s.netimport();
  EXPECT_EQ(s.version, 256);
  WrenServInfo copy;
  copy = s;
  EXPECT_EQ(std::memcmp(&copy, &s, sizeof s), 0);

  WrenRsrcInfo r;
  r.type = kWrenResourceMain;
  r.kind = 101;
  r.size2 = 0x7FFF;
  r.size = 0x1234;
  // The type keeps its character order, while the numbers turn big-endian: 101 becomes 00 65 and
  // 0x1234 becomes 12 34.
  r.netexport();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r), sizeof r),
            std::string("Main\x00\x65\x7F\xFF\x12\x34\0\0", 12));

  WrenCountdownSpec c;
  c.value = 30;
  c.length = 2;
  std::memcpy(c.message, "hi", 2);
  // Only the four-byte value is swapped, 30 becoming 00 00 00 1E; the length is a single byte and
  // the text follows it directly.
  c.netexport();
  std::string cw("\0\0\0\x1E\x02hi", 7);
  cw.resize(256, '\0');
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&c), sizeof c), cw);

  DLFileSpec e;
  // Each byte holds its own index, so a moved byte shows where it came from: reversing the word at
  // 24 puts 24 into byte 27.
  for (int i = 0; i < kDLSpecSize; ++i) e.bytes[i] = uint8_t(i);
  e.SwapHead();
  EXPECT_EQ(e.bytes[0], 3);
  EXPECT_EQ(e.bytes[27], 24);
  EXPECT_EQ(e.bytes[28], 28);  // the value is not swapped
}

}  // namespace
