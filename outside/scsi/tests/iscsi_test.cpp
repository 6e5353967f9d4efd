// The iSCSI backend without a target: the targets file, and a portal nobody
// listens on (the tests against tgtd are in spine/tests).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <filesystem>
#include <fstream>

#include "scsi/scsiapi.h"
#include "scsi/scsibackend.h"

namespace fs = std::filesystem;

// An unusable line still takes a place in the list, as an entry with an empty name and portal, so
// the entries after it keep their positions. The comment and the blank line take no place, but
// they count in the line number that is reported.
TEST(IscsiTargets, ReadFromTheFile) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/kst-iscsi-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path file = fs::path(tmpl) / "scsi.txt";
  // The stream is a temporary: it is closed at the end of the statement, so the text is on disk
  // before the reader opens the file.
  std::ofstream(file) << "# targets\n"
                         "\n"
                         "iqn.2026-01.org.example:a 127.0.0.1:3260\n"
                         "  iqn.2026-01.org.example:b\t10.0.0.2:3261 \r\n"
                         "iqn.2026-01.org.example:lonely\n"
                         "one two three\n";
  struct Want {
    const char* name;
    const char* portal;
  };
  const Want want[] = {{"iqn.2026-01.org.example:a", "127.0.0.1:3260"},
                       {"iqn.2026-01.org.example:b", "10.0.0.2:3261"},
                       {"", ""},
                       {"", ""}};
  std::string why;
  std::vector<ScsiIscsiTarget> got = ScsiIscsiReadTargets(file.string(), &why);
  EXPECT_EQ(why, "line 5: 'iqn.2026-01.org.example:lonely' is not a target's name and its portal");
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].portal, want[i].portal);
  }
  // For the reader a missing file is an error with an empty list. ScsiCheckSettings below accepts
  // a folder without the file.
  EXPECT_TRUE(ScsiIscsiReadTargets((fs::path(tmpl) / "missing.txt").string(), &why).empty());
  EXPECT_EQ(why, "cannot be read");
  // The check the program makes at its start: the first bad line, or no file at all.
  EXPECT_FALSE(ScsiCheckSettings(tmpl, &why));
  EXPECT_EQ(why, "scsi.txt line 5: 'iqn.2026-01.org.example:lonely' is not a target's name and its portal");
  std::ofstream(file) << "iqn.2026-01.org.example:a 127.0.0.1:3260\n";
  EXPECT_TRUE(ScsiCheckSettings(tmpl, &why));
  fs::remove(file);
  EXPECT_TRUE(ScsiCheckSettings(tmpl, &why));
  fs::remove_all(tmpl);
}

// Both entries count as ports, even the empty one, so a port's number follows from its place in
// the list and not from whether the target answers.
TEST(IscsiTargets, UnreachableTargetIsAPortWithoutDevices) {
  // Port 1 on the loopback: refused at once.
  ScsiIscsiBackend be({{"iqn.2026-01.org.example:none", "127.0.0.1:1"}, {"", ""}});
  std::vector<ScsiPortSpec> ports;
  be.Ports(&ports);
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].driver, u"iscsi");
  EXPECT_EQ(ports[0].initiatorId, 7);
  std::vector<ScsiDeviceSpec> devices;
  be.Devices(&devices);
  EXPECT_TRUE(devices.empty());
  struct Case {
    int port, target, lun;
  };
  // Besides addresses on the two ports, the cases try one port past the end (2) and a negative one
  // (-1). Both must be turned down like an absent device.
  for (const Case& c : {Case{0, 1, 0}, Case{1, 0, 0}, Case{2, 0, 0}, Case{-1, 0, 0}, Case{0, 1, 3}}) {
    SCOPED_TRACE(testing::Message() << c.port << ":" << c.target << ":" << c.lun);
    ScsiCommand cmd;
    cmd.port = c.port;
    cmd.target = c.target;
    cmd.lun = c.lun;
    cmd.cdbLength = 6;
    be.Execute(&cmd);
    // Execute reports an absent device in the command's adapter status, while Reset returns its
    // own code for the same address.
    EXPECT_EQ(cmd.haStatus, kHaSelectionTimeout);
    EXPECT_EQ(be.Reset(c.port, c.target, c.lun), kAspiNoDevice);
  }
}

// A target whose portal takes each connection and closes it: tried once a scan,
// however often the devices are listed; a rescan tries again.
TEST(IscsiTargets, AnUnreachableTargetIsTriedOnceAScan) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The port stays zero, so the kernel picks a free one at bind; getsockname below writes it back
  // into this structure.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
  const int stop = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(stop, 0);
  // Raised by the accepting thread and read by the test's thread, hence atomic.
  std::atomic<int> taken{0};
  std::thread closer([&] {
    for (;;) {
      pollfd p[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
      // The stop event is looked at before accept, so the thread leaves even when a connection is
      // waiting at the same moment.
      if (poll(p, 2, -1) < 0 || (p[1].revents & POLLIN)) return;
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Counted before the close, so a client that has seen its connection end is already in the
      // count.
      ++taken;
      close(fd);
    }
  });
  ScsiIscsiBackend be({{"iqn.2026-01.org.example:mute", "127.0.0.1:" + std::to_string(ntohs(at.sin_port))}});
  std::vector<ScsiDeviceSpec> devices;
  be.Devices(&devices);
  be.Devices(&devices);
  std::vector<ScsiPortSpec> ports;
  be.Ports(&ports);
  EXPECT_TRUE(devices.empty());
  // Two listings of the devices and one of the ports add up to a single connection.
  EXPECT_EQ(taken.load(), 1);
  be.Rescan();
  be.Devices(&devices);
  EXPECT_EQ(taken.load(), 2);
  const uint64_t one = 1;
  // An eventfd takes a write of eight bytes. Nobody reads the value back, so the event stays
  // readable until the thread has seen it.
  ASSERT_EQ(write(stop, &one, sizeof one), ssize_t(sizeof one));
  // The thread polls both descriptors, so it has to end before they are closed.
  closer.join();
  close(stop);
  close(listener);
}
