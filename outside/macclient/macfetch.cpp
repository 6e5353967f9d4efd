// The fetch of the simulated Mac client (PROTOCOL.md, "RfsFetch").
#include "macclient/macfetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "hfsdisk/macwire.h"
#include "macclient/macfolder.h"
#include "macclient/macnodes.h"
#include "macclient/macvolume.h"
#include "hostio/endian.h"

using hostio::GetBE32;
using hostio::PutBE32;

namespace {

void PutCode(uint8_t* r, int32_t code) {
  r[0] = uint8_t(uint16_t(code) >> 8);
  r[1] = uint8_t(code);
}

// Serves one fetch command. Run reads messages in a loop and hands 'FSpc' to File and the stamp
// messages to Stamp. File resolves the name and checks the forks, Send streams them, and End
// closes each file with its code. The server's own record is reused as the answer: its fields are
// overwritten in place and sent back, so its size must stay as it was received.
class Fetch {
 public:
  Fetch(MacLink& link, const MacConfig& conf, const MacVolume& v, MacLogFn log)
      : link_(link), conf_(conf), v_(v), log_(log), folder_(v.folder, v.state, MacRootName(conf, v), log) {}

  int32_t Run() {
    // A nonzero code from Next ends the command as it stands. A file that fails inside File still
    // returns 0 here, so the loop ends from File just when the link is gone.
    for (;;) {
      MacFrame f;
      if (const int32_t r = link_.Next(&f)) return r;
      if (f.kind != kMacFrameMessage) {
        if (!link_.Skip(f.count)) return kMacEnded;
        link_.Note("fetch: stream data where a message was due");
        return kMacParam;
      }
      // The body is read whole before the tag is judged, so even a refused message leaves the link
      // at a frame boundary.
      std::string body(f.count, '\0');
      if (f.count && !link_.Body(body.data(), f.count)) return kMacEnded;
      if (f.tag == "Stop"_fc) return 0;
      if (f.tag == "Flsh"_fc && f.count == 0) continue;
      // The exact size is part of the match: File and Stamp read at fixed offsets without checking
      // bounds again.
      if (f.tag == "FSpc"_fc && f.count == kMacFileDataSize) {
        if (const int32_t r = File(body)) return r;
      } else if ((f.tag == "StpF"_fc || f.tag == "StpD"_fc || f.tag == "StpV"_fc) && f.count == kMacStampSize) {
        Stamp(f.tag, reinterpret_cast<const uint8_t*>(body.data()));
      } else {
        link_.Note("fetch: a message " + Tag(f.tag) + " of " + std::to_string(f.count) + " bytes");
        return kMacParam;
      }
    }
  }

 private:
  static std::string Tag(uint32_t t) {
    std::string s;
    for (int i = 3; i >= 0; --i) {
      const char c = char(t >> (8 * i));
      s += c >= 0x20 && c < 0x7F ? c : '.';
    }
    return "'" + s + "'";
  }

  // One file: 'RdBg' or 'RdRs', its data fork, 'FSpc', its resource fork,
  // 'RdEd'. 0 or kMacEnded.
  int32_t File(std::string record) {
    auto* r = reinterpret_cast<uint8_t*>(record.data());
    const uint32_t parent = GetBE32(r + offsetof(::MacFileData, parentId));
    const uint32_t asked = GetBE32(r + offsetof(::MacFileData, position));
    std::string mac;
    int32_t code = MacCountedName(r + offsetof(::MacFileData, name), 32, &mac);
    MacItem item;
    if (code == 0) code = MacFindItem(folder_, parent, mac, false, &item);
    if (code == 0 && !S_ISREG(item.entry.st.st_mode)) code = kMacNotFound;  // a folder, a link
    if (code) return End(record, code, 0);
    const std::string& name = item.entry.linuxName;
    const std::string path = item.rel.empty() ? name : item.rel + "/" + name;
    const int fd = openat(item.dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    struct stat st;
    // The opened descriptor is examined again, since the name may have been given to something
    // else after MacFindItem looked at it.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      code = fd < 0 ? MacCodeOfErrno(errno) : kMacNotFound;
      if (fd >= 0) close(fd);
      return End(record, code, 0);
    }
    std::string rsrc;
    const int e = MacGetAttr(item.dirfd, name, kMacXattrResource, &rsrc);
    // ENODATA means the file has no resource fork, which is no failure: rsrc stays empty and R is
    // 0.
    if (e != 0 && e != ENODATA) code = MacCodeOfErrno(e);
    if (code == 0 && uint64_t(st.st_size) > UINT32_MAX) {
      link_.Note("fetch: the data fork of \"" + path + "\" is over 4 GiB");
      code = kMacIoErr;
    }
    const uint32_t D = uint32_t(st.st_size), R = uint32_t(rsrc.size());
    // The sum is taken in 64 bits so that two large forks cannot wrap. With D = 100 and R = 50 a
    // position of 150 is accepted, leaving nothing to send, and 151 is refused.
    if (code == 0 && uint64_t(asked) > uint64_t(D) + R) {
      link_.Note("fetch: \"" + path + "\" is shorter than the position asked");
      code = kMacIoErr;
    }
    if (code) {
      close(fd);
      return End(record, code, 0);
    }
    // The lengths go into the record before Send, which takes D back from it.
    PutCode(r, 0);
    PutBE32(r + offsetof(::MacFileData, rsrcLength), R);
    PutBE32(r + offsetof(::MacFileData, dataLength), D);
    r[offsetof(::MacFileData, mode)] = uint8_t(st.st_mode >> 8);
    r[offsetof(::MacFileData, mode) + 1] = uint8_t(st.st_mode);
    // The cut comes after D is recorded, so the record promises the old length and Send's reads
    // run short halfway.
    if (Quirk(conf_.test.shrink, path)) Shrink(item.dirfd, name, D / 2, path);
    const bool ok = Send(fd, record, item, rsrc, asked);
    close(fd);
    return ok ? 0 : kMacEnded;
  }

  // Sends the file from position p, counted over both forks laid end to end. False means the link
  // failed; a file that came up short has been told in its 'RdEd' and gives true.
  bool Send(int fd, std::string& record, const MacItem& item, const std::string& rsrc, uint32_t p) {
    const uint32_t D = GetBE32(reinterpret_cast<const uint8_t*>(record.data()) + offsetof(::MacFileData, dataLength));
    const uint32_t R = uint32_t(rsrc.size());
    auto* r = reinterpret_cast<uint8_t*>(record.data());
    uint8_t& fork = r[offsetof(::MacFileData, bytes)];
    // With D = 100, positions 0 and 99 start in the data fork and 100 in the resource fork.
    // Position 0 counts as data even when D is 0, so an empty fork still gets its frame.
    fork = p < D || p == 0 ? 0 : 1;
    PutBE32(r + offsetof(::MacFileData, position), p);
    // The node information travels with a start from zero alone; a resumed file sends the bare
    // record.
    if (p == 0) {
      const std::string begin =
          record + MacNodeInfo(item.dirfd, item.entry, item.parent, item.entry.macName, log_);
      if (!link_.Message("RdBg"_fc, begin.data(), begin.size())) return false;
    } else if (!link_.Message("RdRs"_fc, record.data(), record.size())) {
      return false;
    }
    uint32_t at = p;
    if (fork == 0) {
      // The data fork, at least one frame; a file shorter than it was ends the file.
      std::string piece(kMacStreamPiece, '\0');
      do {
        const size_t want = std::min<size_t>(D - at, kMacStreamPiece);
        ssize_t n = want ? pread(fd, piece.data(), want, at) : 0;
        if (n < 0 || size_t(n) < want) {
          const int32_t code = kMacIoErr;
          // The bytes that did arrive are sent first, so that the position in 'RdEd' agrees with
          // what was streamed. The resource fork is then left out.
          if (n > 0) {
            if (!link_.Stream(piece.data(), size_t(n))) return false;
            at += uint32_t(n);
          }
          link_.Note("fetch: \"" + item.entry.linuxName + "\" ended at " + std::to_string(at) + " of its " +
                     std::to_string(D) + " data bytes");
          return End(record, code, at) == 0;
        }
        if (!link_.Stream(piece.data(), want)) return false;
        at += uint32_t(want);
      } while (at < D);
      fork = 1;
      PutBE32(r + offsetof(::MacFileData, position), D);
      if (!link_.Message("FSpc"_fc, record.data(), record.size())) return false;
    }
    // The resource fork, read whole at the start: at least one frame when it
    // is sent from its beginning.
    uint32_t rs = at - D;
    // Here rs is 0 after a data fork, or p - D on a resume: D = 100, R = 50 and p = 120 give 20,
    // and 30 bytes follow. A resume at D + R with R above 0 sends no frame.
    if (rs < R || rs == 0) {
      do {
        const size_t n = std::min<size_t>(R - rs, kMacStreamPiece);
        if (!link_.Stream(rsrc.data() + rs, n)) return false;
        rs += uint32_t(n);
      } while (rs < R);
    }
    return End(record, 0, D + R) == 0;
  }

  // 'RdEd' with code and the position reached: 0 or kMacEnded.
  int32_t End(std::string& record, int32_t code, uint32_t position) {
    auto* r = reinterpret_cast<uint8_t*>(record.data());
    PutCode(r, code);
    PutBE32(r + offsetof(::MacFileData, position), position);
    r[offsetof(::MacFileData, bytes)] = 1;
    return link_.Message("RdEd"_fc, record.data(), record.size()) ? 0 : kMacEnded;
  }

  bool Quirk(const std::map<std::string, std::set<std::string>>& table, const std::string& path) const {
    const auto it = table.find(v_.name);
    return it != table.end() && it->second.count(path) != 0;
  }

  // Truncates the served file itself on disk, for the paths listed in the test settings.
  void Shrink(int dirfd, const std::string& name, uint32_t size, const std::string& path) {
    const int fd = openat(dirfd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    const bool ok = fd >= 0 && ftruncate(fd, off_t(size)) == 0;
    if (fd >= 0) close(fd);
    link_.Note("fetch: \"" + path + "\" is cut to " + std::to_string(size) + " bytes as asked" +
               (ok ? "" : ", which failed"));
  }

  // Sets a backup date; a failure is logged.
  void Stamp(uint32_t tag, const uint8_t* s) {
    const uint32_t date = GetBE32(s), id = GetBE32(s + 4);
    std::string mac;
    int32_t code = MacCountedName(s + 8, 32, &mac);
    MacItem item;
    // For 'StpF' the id is the parent folder and the name picks the file in it; for the other two
    // tags the id is the folder itself and no name is passed.
    if (code == 0) code = MacFindItem(folder_, id, tag == "StpF"_fc ? mac : std::string(), tag != "StpF"_fc, &item);
    if (code == 0 && (tag == "StpF"_fc) == item.entry.folder) code = kMacNotFound;
    if (code == 0 && v_.locked) code = kMacLocked;
    if (code == 0) {
      // The served folder has no entry to be named by, so it is reached as "." through its own
      // descriptor.
      const char* name = item.self && item.entry.id == kMacRootId ? "." : item.entry.linuxName.c_str();
      code = MacCodeOfErrno(MacSetBackupDate(item.dirfd, name, date, log_));
    }
    if (code) link_.Note("fetch: the backup date " + Tag(tag) + " of " + std::to_string(id) + " \"" +
                         Utf8OfMacRoman(mac) + "\" is not set: " + std::to_string(code));
  }

  MacLink& link_;
  const MacConfig& conf_;
  const MacVolume& v_;
  MacLogFn log_;
  MacFolder folder_;
};

}  // namespace

int32_t MacFetch(MacLink& link, const MacConfig& conf, const MacVolume& v, MacLogFn log) {
  return Fetch(link, conf, v, log).Run();
}
