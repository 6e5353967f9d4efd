// The client's event handler run by a real clientd's courier over the link: its
// arguments and answer, and the end event run when the server lets the client
// go or the link breaks.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "clientd/linkpriv.h"
#include "clientd/tests/daemon_fixture.h"
#include "courier/tests/wire.h"
#include "hostio/endian.h"
#include "hostio/pcstring.h"
#include "windisk/nqdrec.h"
#include "windows/winreg.h"

namespace {

using namespace clientd_test;
using courier_test::Cmd;
using courier_test::Frame;
using courier_test::FrameBytes;
using courier_test::ReadBytes;
using hostio::TPCString;

// One line per run in "runs", each argument between < and >; "write" leaves an
// intervention text; exit code 3.
constexpr char kHandler[] =
    "#!/bin/sh\n"
    "line=\n"
    "for a in \"$@\"; do line=\"$line<$a>\"; done\n"
    "echo \"$line\" >> @PROG@/runs\n"
    "for a in \"$@\"; do [ \"$a\" = write ] && echo \"seen $1\" > @PROG@/iv.txt; done\n"
    "exit 3\n";

// A daemon whose client software folder S:\prog holds the handler, paired
// with the server's keys and serving.
struct Client {
  explicit Client(const std::string& address) : server(tmp.path() + "/server"), daemon(tmp.path(), address) {
    prog = daemon.folder() + "/prog";
    EXPECT_EQ(mkdir(prog.c_str(), 0700), 0);
    EXPECT_TRUE(courier_test::SetSoftwareFolder(daemon.folder()));
    courier_test::WriteEventHandler(prog, kHandler, 0700);
    clientFp = daemon.Id();
    EXPECT_TRUE(daemon.Pair(server.fp));
    EXPECT_TRUE(daemon.Start());
  }
  ClLink* Connect() {
    ClLink* link = nullptr;
    std::string why;
    EXPECT_EQ(ClConnect(server.keys, daemon.address(), daemon.port(), clientFp, kBoundMs, &link, &why), 0) << why;
    return link;
  }
  std::vector<std::string> Runs() const {
    std::vector<std::string> out;
    std::istringstream in(ReadBytes(prog + "/runs"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  TempFolder tmp;
  ServerKeys server;
  Daemon daemon;
  std::string clientFp, prog;
};

std::optional<Frame> ReadReply(ClLink* link) {
  for (;;) {
    uint8_t head[16];
    if (ClRecvAll(link, head, sizeof head, kBoundMs) != 0) return std::nullopt;
    Frame f{hostio::GetLE32(head), int32_t(hostio::GetLE32(head + 4)), hostio::GetLE32(head + 8), {}};
    f.body.resize(hostio::GetLE32(head + 12));
    if (!f.body.empty() && ClRecvAll(link, f.body.data(), f.body.size(), kBoundMs) != 0) return std::nullopt;
    if (!(f.kind == kPtMessage && f.selector == "_lg_"_fc)) return f;
  }
}

struct Answer {
  NqdTrigResult result;
  bool answered = false;
  int32_t exit = 1;
};

// One 'ScTg' on the link: the answer and the command's result.
Answer Trigger(ClLink* link, const char16_t* event, const char16_t* args, const char16_t* endEvent,
               const char16_t* endArgs, const char16_t* file) {
  Answer a;
  ClStatus status;
  EXPECT_EQ(ClOpen(link, kClServiceCourier, "ScTg"_fc, &status, kBoundMs), 0);
  NqdScriptTrig trig;
  trig.event = TPCString(event);
  trig.argStr = TPCString(args);
  trig.endEvent = TPCString(endEvent);
  trig.endArgStr = TPCString(endArgs);
  const TPCString path(file);
  if (!path.IsEmpty()) trig.interventionFileLoc.SetPath(&path);
  const std::string bytes = Cmd("ScTg"_fc) + FrameBytes(kPtStreamData, 0, Wire(trig));
  EXPECT_EQ(ClSend(link, bytes.data(), bytes.size(), kBoundMs), 0);
  for (;;) {
    std::optional<Frame> f = ReadReply(link);
    if (!f) {
      ADD_FAILURE() << "the link ended";
      return a;
    }
    if (f->kind == kPtStreamData) {
      EXPECT_EQ(a.result.NetImport(f->body.data(), int(f->body.size())), int(f->body.size()));
      a.answered = true;
    } else if (f->kind == kPtExitRecord) {
      a.exit = f->result;
      return a;
    }
  }
}

// Waits for a process that is not this one's child to end within the bound.
bool Ended(pid_t pid) {
  const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return errno == ESRCH;
  pollfd p{pidfd, POLLIN, 0};
  const bool ended = poll(&p, 1, kBoundMs) == 1;
  close(pidfd);
  return ended;
}

pid_t CourierPid(Daemon& daemon, size_t mark) {
  const std::string line = daemon.WaitLine("courier ", mark);
  const size_t at = line.find("courier ");
  return at == std::string::npos ? -1 : pid_t(std::atoi(line.c_str() + at + 8));
}

TEST(EventScript, EndEventRunsWhenTheServerLetsGoOrTheLinkBreaks) {
  std::signal(SIGPIPE, SIG_IGN);  // the broken link's last write
  Client c("127.0.0.6");
  struct Case {
    const char* name;
    bool breakLink;
    bool matched;  // a second trigger names the pending end event
    std::vector<std::string> runs;
  } cases[] = {
      {"the server lets go", false, false, {"<a;b $(touch pwned) 'q'><write>", "<done>"}},
      {"the link breaks", true, false, {"<a;b $(touch pwned) 'q'><write>", "<done>"}},
      {"matching trigger", false, true, {"<a;b $(touch pwned) 'q'><write>", "<last>"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    unlink((c.prog + "/runs").c_str());
    const size_t mark = c.daemon.Mark();
    ClLink* link = c.Connect();
    ASSERT_NE(link, nullptr);
    const Answer a = Trigger(link, u"execBegin", u"\"a;b $(touch pwned) 'q'\" write", u"execEnd", u"done",
                             u"S:\\prog\\iv.txt");
    ASSERT_TRUE(a.answered);
    EXPECT_EQ(a.exit, 0);
    EXPECT_EQ(a.result.result, 3);
    EXPECT_EQ(a.result.filePresent, 1u);
    EXPECT_EQ(Text(a.result.fileContents), u"seen a;b $(touch pwned) 'q'\n");
    if (k.matched) {
      EXPECT_TRUE(Trigger(link, u"execEnd", u"last", u"", u"", u"").answered);
    }
    const pid_t courier = CourierPid(c.daemon, mark);
    ASSERT_GT(courier, 0);
    if (k.breakLink) shutdown(ClLinkFd(link), SHUT_RDWR);
    ClClose(link);
    ASSERT_TRUE(Ended(courier));
    EXPECT_EQ(c.Runs(), k.runs);
    struct stat st;
    for (const char* left : {"/iv.txt", "/pwned"}) EXPECT_NE(lstat((c.prog + left).c_str(), &st), 0) << left;
  }
}

TEST(EventScript, InterventionFileOutsideTheClientFolderIsRefused) {
  Client c("127.0.0.6");
  const std::string victim = c.daemon.folder() + "/clientd.conf";
  const std::string before = ReadBytes(victim);
  ClLink* link = c.Connect();
  ASSERT_NE(link, nullptr);
  const Answer a = Trigger(link, u"execBegin", u"write", u"execEnd", u"done", u"S:\\clientd.conf");
  EXPECT_TRUE(a.answered);
  EXPECT_EQ(a.exit, -1017);
  EXPECT_EQ(a.result.filePresent, 0u);
  ClClose(link);
  EXPECT_EQ(ReadBytes(victim), before);
  EXPECT_TRUE(c.Runs().empty());
}

}  // namespace
