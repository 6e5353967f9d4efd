// The dump of the simulated Mac client (PROTOCOL.md, "RfsDump1").
#include "macclient/macdump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "hfsdisk/macwire.h"
#include "hostio/endian.h"
#include "macclient/macfolder.h"
#include "macclient/macnodes.h"
#include "macclient/macvolume.h"

using hostio::GetBE16;
using hostio::GetBE32;
using hostio::PutBE32;

namespace {

using FD = ::MacFileData;
using FI = ::MacFileInfo;
using DI = ::MacDirInfo;

// Both 140-byte records are a 4-byte lead followed by an information record that starts at byte 4.
// Of the 204 bytes of 'FRtv', Restore keeps only the first kMacFileDataSize.
constexpr size_t kDirSetSize = 140, kDupeSize = 140, kFileBeginSize = 204;
constexpr size_t kDataChunk = 65536;  // stream data read at a time

// Stores the low 16 bits of the code, high byte first, so a negative code goes out in two's
// complement: -43 becomes FF D5.
void PutCode(uint8_t* r, int32_t code) {
  r[0] = uint8_t(uint16_t(code) >> 8);
  r[1] = uint8_t(code);
}

// Takes the bytes from the highest down, so the text reads as the tag is written in the code. A
// byte outside printable ASCII shows as a dot, which keeps the log line readable.
std::string Tag(uint32_t t) {
  std::string s = "'";
  for (int i = 3; i >= 0; --i) {
    const char c = char(t >> (8 * i));
    s += c >= 0x20 && c < 0x7F ? c : '.';
  }
  return s + "'";
}

// Unix seconds of a Mac date (local time since 1904).
int64_t UnixOfMac(uint32_t mac) {
  // The zone offset depends on the instant, which is not known until the offset is. The first pass
  // looks it up as if the Mac date were UTC, the second at the corrected instant, which matters
  // near a change of daylight time. With a constant offset of 3600 and a difference of 10000, both
  // passes give 6400.
  int64_t u = int64_t(mac) - kMacEpochOffset;
  for (int i = 0; i < 2; ++i) {
    const time_t t = time_t(u);
    tm local{};
    const long offset = localtime_r(&t, &local) ? local.tm_gmtoff : 0;
    u = int64_t(mac) - kMacEpochOffset - offset;
  }
  return u;
}

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// The 60-byte Finder information stream: the 16 bytes of Finder information
// and 16 of extended information given, the id at 8.
std::string InfoStream(uint32_t id, const uint8_t* finder, const uint8_t* ext) {
  // The string starts out all zero, so the bytes not filled below, 12 to 15 and 48 onward, stay 0.
  std::string s(kMacInfoSize, '\0');
  auto* p = reinterpret_cast<uint8_t*>(s.data());
  // The count of 8 is given because the text has zero bytes inside it, where a string copy would
  // stop.
  std::memcpy(p, "AFP\0\0\0\1\0", 8);
  PutBE32(p + 8, id);
  std::memcpy(p + 16, finder, 16);
  std::memcpy(p + 32, ext, 16);
  return s;
}

// The stream of a file's MacFileInfo: FInfo (type, creator, flags, location,
// a folder word of 0) and the extended information; empty when all are 0.
std::string FileInfoStream(const uint8_t* info) {
  // The fields copied fill 4 + 4 + 2 + 4 = 14 bytes; the last two stay 0 as the folder word.
  uint8_t finder[16] = {};
  std::memcpy(finder, info + offsetof(FI, type), 4);
  std::memcpy(finder + 4, info + offsetof(FI, creator), 4);
  std::memcpy(finder + 8, info + offsetof(FI, finderFlags), 2);
  std::memcpy(finder + 10, info + offsetof(FI, location), 4);
  const uint8_t* ext = info + offsetof(FI, extFinder);
  // The id is not part of this test: a file with an id but no Finder information gives an empty
  // stream, and Finish then stores no attribute for it.
  if (AllZero(finder, 16) && AllZero(ext, 16)) return std::string();
  return InfoStream(GetBE32(info + offsetof(FI, nodeId)), finder, ext);
}

// A folder's: DInfo (rectangle, flags, location, view) and the extended information.
std::string DirInfoStream(const uint8_t* info) {
  // Here the pieces, 8 + 2 + 4 + 2, fill all 16 bytes.
  uint8_t finder[16] = {};
  std::memcpy(finder, info + offsetof(DI, window), 8);
  std::memcpy(finder + 8, info + offsetof(DI, finderFlags), 2);
  std::memcpy(finder + 10, info + offsetof(DI, location), 4);
  std::memcpy(finder + 14, info + offsetof(DI, view), 2);
  const uint8_t* ext = info + offsetof(DI, extFinder);
  // SetFolder takes the empty result as a sign to write zeros only over information that is
  // already stored.
  if (AllZero(finder, 16) && AllZero(ext, 16)) return std::string();
  return InfoStream(GetBE32(info + offsetof(DI, nodeId)), finder, ext);
}

// Serves one dump command over the link, with at most one file in progress in cur_. A file is
// begun by 'FRtv' or 'FCmp', fed by 'DFDa' and stream frames, and ended by 'DFCl'. A failure of
// one file goes back in its 'DFRt' and the command goes on; a nonzero result from a handler ends
// the command.
class Dump {
 public:
  // The link, configuration and volume are held by reference, so they must outlive this object.
  Dump(MacLink& link, const MacConfig& conf, const MacVolume& v, MacDumpMode mode, MacLogFn log)
      : link_(link), conf_(conf), v_(v), mode_(mode), log_(log),
        folder_(v.folder, v.state, MacRootName(conf, v), log) {}
  ~Dump() {
    // After a crash of the link nothing is cleaned up here, so a partial copy stays on disk under
    // its prefix, which is what Sweep looks for.
    if (!link_.Crashed()) Drop("the command ended");
  }

  // The command's Mac code: an id table that could not be kept fails a
  // command that would end well.
  int32_t Run() {
    // The code of Serve wins; the error from letting go of the hold counts only when Serve ended
    // with 0.
    const int32_t r = Serve();
    const int e = hold_.Let();
    return r == 0 && e ? MacCodeOfErrno(e) : r;
  }

 private:
  int32_t Serve() {
    for (;;) {
      // Before comes ahead of the wait in Next and Arrived right after it, once for each frame; an
      // error here ends the command before another frame is read.
      if (const int e = hold_.Before()) return MacCodeOfErrno(e);
      MacFrame f;
      if (const int32_t r = link_.Next(&f)) return r;
      hold_.Arrived();
      if (f.kind == kMacFrameStream) {
        if (const int32_t r = Data(f.count)) return r;
        continue;
      }
      std::string body(f.count, '\0');
      // The whole body is read before its size is judged. A frame without a body skips the read.
      if (f.count && !link_.Body(body.data(), f.count)) return kMacEnded;
      const auto* b = reinterpret_cast<const uint8_t*>(body.data());
      const size_t n = body.size();
      const bool write = mode_ == MacDumpMode::kWrite;
      int32_t r = 0;
      // The exact size tests are what let the handlers read at fixed offsets without checking
      // lengths again. Restoring and duplicating are accepted only in write mode, 'FCmp' only in
      // the other modes. Anything else becomes kMacParam, which is noted and ends the command.
      switch (f.tag) {
        case "Stop"_fc: return 0;
        case "Flsh"_fc: r = n == 0 ? 0 : kMacParam; break;
        case "DFnd"_fc: case "DFDN"_fc: case "DFDR"_fc: case "DFDU"_fc:
          r = n == kMacFileRefSize ? Folder(f.tag, b) : kMacParam;
          break;
        case "DFDC"_fc: r = n == 4 ? Clear(GetBE32(b)) : kMacParam; break;
        case "DFDS"_fc: r = n == kDirSetSize ? SetFolder(b) : kMacParam; break;
        case "DDIn"_fc: r = n == kMacFileRefSize ? FolderInfo(b) : kMacParam; break;
        case "FRtv"_fc: r = write && n == kFileBeginSize ? Restore(body) : kMacParam; break;
        case "FCmp"_fc: r = !write && n == kMacFileDataSize ? Compare(body) : kMacParam; break;
        case "DFDa"_fc: r = n == kMacFileDataSize ? Header(body) : kMacParam; break;
        case "DFCl"_fc: r = n == kMacNodeInfoSize ? Close(body) : kMacParam; break;
        case "DFDu"_fc: r = write && n == kDupeSize ? Duplicate(b) : kMacParam; break;
        case "GAcc"_fc: case "SAcc"_fc: case "MapI"_fc: case "MapN"_fc:
          // The body is both the request and the reply: Privilege gets a pointer to it, and on
          // success its contents go back under the same tag.
          r = link_.Privilege(v_, folder_, f.tag, &body);
          if (r == 0 && !link_.Message(f.tag, body.data(), body.size())) r = kMacEnded;
          break;
        default: r = kMacParam;
      }
      if (r == kMacParam) link_.Note("dump: a message " + Tag(f.tag) + " of " + std::to_string(n) + " bytes");
      if (r) return r;
    }
  }

  // The file in progress.
  struct Current {
    bool pending = false;   // begun and not closed
    bool answered = false;  // its 'DFRt' went
    std::string record;     // its MacFileData as last told
    int dirfd = -1;         // write: the folder of the partial copy
    int fd = -1;            // write: the partial copy; compare: the client's file
    std::string part;       // write: the partial copy's name
    // 0 stands for the root folder; Restore and PutInPlace replace it with kMacRootId.
    uint32_t parent = 0;
    std::string mac;        // the Mac name to take
    bool cut = false;       // the name was cut to 31: never replaces a file
    uint32_t D = 0, R = 0;  // fork lengths of the last 'DFDa'
    uint64_t data = 0;      // write: data bytes in place
    std::string rsrc;       // write: the resource fork; compare: the client's
    // Positions run through both forks as one sequence, with the resource fork starting at D. With
    // D = 1000 and R = 200, resource bytes have positions 1000 to 1199.
    uint64_t at = 0;        // the position of the next byte in the forks
    uint8_t fork = 0;
    uint8_t differs = 0;    // compare: bit 0 data, bit 1 resource
    std::string carry;      // hash: a part of an entry
  } cur_;

  // ---- files

  // 'FRtv': a file to restore; the partial copy is made now.
  int32_t Restore(const std::string& body) {
    // This must come before cur_ is reset: the reset would lose the open descriptors and the name
    // of an unfinished partial copy.
    if (const int32_t r = Owed()) return r;
    cur_ = Current();
    cur_.pending = true;
    cur_.record = body.substr(0, kMacFileDataSize);
    const auto* r = reinterpret_cast<const uint8_t*>(body.data());
    cur_.parent = GetBE32(r + offsetof(FD, parentId));
    // Either byte being nonzero marks a name that was cut. Two long names can be cut to the same
    // text, so such a file must not replace one already there.
    cur_.cut = r[14] != 0 || r[15] != 0;
    std::string linuxName, rel;
    // From here on code keeps the first failure and the later steps are skipped. The Linux name is
    // made only to find out early that the Mac name can be converted; PutInPlace makes it again
    // when needed.
    int32_t code = MacCountedName(r + offsetof(FD, name), 32, &cur_.mac);
    if (code == 0) code = MacLinuxName(cur_.mac, &linuxName);
    if (code == 0 && v_.locked) code = kMacLocked;
    if (code == 0) {
      // The result is a descriptor or a negated errno. The descriptor belongs to cur_ and is
      // closed by Drop.
      const int fd = folder_.OpenFolderOf(cur_.parent ? cur_.parent : kMacRootId, &rel);
      if (fd < 0) code = MacFolderCodeOfErrno(-fd);
      else cur_.dirfd = fd;
    }
    static unsigned serial = 0;
    // O_EXCL makes the open fail on a name in use, and the next serial is then tried, until more
    // than 100 tries have failed. The copy is readable by its owner only until Finish sets the
    // mode.
    for (int tries = 0; code == 0 && cur_.fd < 0; ++tries) {
      cur_.part = kMacPartPrefix + std::to_string(getpid()) + "-" + std::to_string(++serial);
      cur_.fd = openat(cur_.dirfd, cur_.part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (cur_.fd < 0 && (errno != EEXIST || tries > 100)) code = MacCodeOfErrno(errno);
    }
    if (code) {
      // No file was created under this name, and a name that gave EEXIST belongs to something
      // else. Clearing it keeps Fail from deleting that.
      cur_.part.clear();
      return Fail(code, "cannot begin \"" + Utf8OfMacRoman(cur_.mac) + "\"");
    }
    // Success is not answered yet: the 'DFRt' of a restored file goes out when it is closed or
    // fails.
    return 0;
  }

  // 'FCmp': a file to compare; its information goes back in 'DFIn'.
  int32_t Compare(const std::string& body) {
    if (const int32_t r = Owed()) return r;
    cur_ = Current();
    cur_.pending = true;
    cur_.record = body;
    const auto* r = reinterpret_cast<const uint8_t*>(body.data());
    int32_t code = MacCountedName(r + offsetof(FD, name), 32, &cur_.mac);
    MacItem item;
    if (code == 0) code = MacFindItem(folder_, GetBE32(r + offsetof(FD, parentId)), cur_.mac, false, &item);
    // A folder of that name counts as no file.
    if (code == 0 && item.entry.folder) code = kMacNotFound;
    if (code == 0) {
      cur_.fd = openat(item.dirfd, item.entry.linuxName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
      if (cur_.fd < 0) code = MacCodeOfErrno(errno);
    }
    if (code == 0) {
      // ENODATA means the file has no resource fork; it is then compared as an empty one.
      const int e = MacGetAttr(item.dirfd, item.entry.linuxName, kMacXattrResource, &cur_.rsrc);
      if (e != 0 && e != ENODATA) code = MacCodeOfErrno(e);
    }
    if (code) return Fail(code, "cannot compare \"" + Utf8OfMacRoman(cur_.mac) + "\"");
    // The reply starts with the request's own fileKey, followed by the node information of the
    // client's file.
    std::string info(4, '\0');
    PutBE32(reinterpret_cast<uint8_t*>(info.data()), GetBE32(r + offsetof(FD, fileKey)));
    info += MacNodeInfo(item.dirfd, item.entry, item.parent, item.entry.macName, log_);
    return link_.Message("DFIn"_fc, info.data(), info.size()) ? 0 : kMacEnded;
  }

  // 'DFDa': the fork, its lengths and the position of the bytes that follow.
  int32_t Header(const std::string& body) {
    // Headers still arriving for a file that has already been answered are accepted and ignored,
    // so one bad file does not end the command.
    if (!cur_.pending || cur_.answered) return 0;
    const auto* r = reinterpret_cast<const uint8_t*>(body.data());
    // The name stays the one from the message that began the file; all fields ahead of it are
    // replaced by those of this header.
    const std::string name = cur_.record.substr(offsetof(FD, name));
    cur_.record = body.substr(0, offsetof(FD, name)) + name;
    cur_.D = GetBE32(r + offsetof(FD, dataLength));
    cur_.R = GetBE32(r + offsetof(FD, rsrcLength));
    cur_.at = GetBE32(r + offsetof(FD, position));
    cur_.fork = r[offsetof(FD, bytes)] ? 1 : 0;
    cur_.carry.clear();
    // A position equal to the end is allowed, as for an empty fork. With D = 1000 and R = 200, a
    // data position may be 0 to 1000 and a resource position 1000 to 1200.
    const uint64_t end = cur_.fork ? uint64_t(cur_.D) + cur_.R : cur_.D;
    const uint64_t start = cur_.fork ? cur_.D : 0;
    if (cur_.at < start || cur_.at > end) return Fail(kMacParam, "a position outside its fork");
    if (mode_ != MacDumpMode::kWrite) return 0;
    if (cur_.R > kMacForkMax)
      return Fail(kMacIoErr, "a resource fork of " + std::to_string(cur_.R) + " bytes is more than an attribute holds");
    // A position past the bytes in place would leave a gap; a lower one rewrites.
    if (cur_.fork == 0 ? cur_.at > cur_.data : cur_.data != cur_.D || cur_.at - cur_.D > cur_.rsrc.size())
      return Fail(kMacParam, "a position past the bytes written");
    // Going back also takes back the count: with 500 data bytes in place and a header at 300, the
    // count becomes 300 and the next bytes overwrite from there. Finish compares this count with
    // D, so the tail must be sent again.
    if (cur_.fork == 0) cur_.data = cur_.at;
    else cur_.rsrc.resize(size_t(cur_.at - cur_.D));
    return 0;
  }

  // Stream data of count bytes: fork bytes or hash entries of the current file.
  int32_t Data(uint32_t count) {
    // The buffer is bounded whatever the frame claims: 200000 bytes are taken as three reads of
    // 65536 and one of 3392. A count of 0 never enters the loop.
    std::vector<uint8_t> buf(std::min<size_t>(count, kDataChunk));
    for (uint32_t left = count; left > 0;) {
      const size_t n = std::min<size_t>(left, buf.size());
      // The bytes are read even when no file wants them; otherwise the next frame would be looked
      // for in the middle of the data.
      if (!link_.Body(buf.data(), n)) return kMacEnded;
      left -= uint32_t(n);
      // Hash entries go on even for a file already answered, because Hashes must count them for
      // its acknowledgements.
      if (mode_ == MacDumpMode::kHash) {
        if (const int32_t r = Hashes(buf.data(), n)) return r;
      } else if (cur_.pending && !cur_.answered) {
        if (const int32_t r = mode_ == MacDumpMode::kWrite ? Write(buf.data(), n) : Match(buf.data(), n)) return r;
      }
    }
    return 0;
  }

  // Puts the bytes at the current position and advances it. Data bytes go straight to the partial
  // copy; resource bytes collect in memory until Finish stores them as an attribute.
  int32_t Write(const uint8_t* p, size_t n) {
    const uint64_t end = cur_.fork ? uint64_t(cur_.D) + cur_.R : cur_.D;
    if (cur_.at + n > end) return Fail(kMacParam, "bytes past the fork's length");
    if (cur_.fork == 0) {
      for (size_t done = 0; done < n;) {
        // The data fork starts at position 0, so the position is also the file offset. A short
        // write continues from where it stopped, and a write of 0 bytes is treated as a full disk.
        const ssize_t w = pwrite(cur_.fd, p + done, n - done, off_t(cur_.at + done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return Fail(MacCodeOfErrno(w < 0 ? errno : ENOSPC), "cannot write the data fork");
        done += size_t(w);
      }
      cur_.data = cur_.at + n;
    } else {
      // Appending is enough because Header has cut the string to end exactly at the current
      // position.
      cur_.rsrc.append(reinterpret_cast<const char*>(p), n);
    }
    cur_.at += n;
    return 0;
  }

  // The client's bytes of the current fork at the position: how many were read.
  size_t Mine(uint64_t at, size_t n, std::string* out) {
    out->clear();
    if (cur_.fork) {
      // The start of the fork is the D of the sender's header, not the length of the client's own
      // data fork. Past the end of the client's resource fork the result is empty.
      const uint64_t rs = at - cur_.D;
      if (rs < cur_.rsrc.size()) *out = cur_.rsrc.substr(size_t(rs), n);
      return out->size();
    }
    out->resize(n);
    size_t got = 0;
    while (got < n) {
      const ssize_t r = pread(cur_.fd, out->data() + got, n - got, off_t(at + got));
      if (r < 0 && errno == EINTR) continue;
      // A read error ends the loop like the end of the file does; the callers see too few bytes
      // and report a difference.
      if (r <= 0) break;
      got += size_t(r);
    }
    out->resize(got);
    return got;
  }

  // Stops at the first unequal byte and reports its exact position. A client fork that ends early
  // differs at the first byte it lacks.
  int32_t Match(const uint8_t* p, size_t n) {
    std::string mine;
    const size_t got = Mine(cur_.at, n, &mine);
    for (size_t i = 0; i < n; ++i)
      if (i >= got || uint8_t(mine[i]) != p[i]) return Differs(cur_.at + i);
    cur_.at += n;
    return 0;
  }

  // Hash entries {length, hash}: every one counts for 'LoHs', those of a file
  // still compared are checked against the client's bytes.
  int32_t Hashes(const uint8_t* p, size_t n) {
    // The count runs over the whole command and is not reset for a new file. It comes before the
    // test of the current file, so skipped entries are acknowledged too. The loop sends several
    // 'LoHs' when one block completes more than one group.
    hashBytes_ += n;
    while (hashBytes_ / 8 - acked_ >= kMacHashAck) {
      acked_ += kMacHashAck;
      if (!link_.Message("LoHs"_fc, nullptr, 0)) return kMacEnded;
    }
    if (!cur_.pending || cur_.answered) {
      cur_.carry.clear();
      return 0;
    }
    // An 8-byte entry can be split between two blocks. From 20 bytes two entries are used, and the
    // last 4 wait in carry for the next call.
    cur_.carry.append(reinterpret_cast<const char*>(p), n);
    size_t at = 0;
    for (; at + 8 <= cur_.carry.size() && !cur_.answered; at += 8) {
      const auto* h = reinterpret_cast<const uint8_t*>(cur_.carry.data()) + at;
      const uint32_t length = GetBE32(h), hash = GetBE32(h + 4);
      // This bounds the memory Mine takes for one piece.
      if (length > kMacHashPieceMax) return Fail(kMacParam, "a hash of a piece over 64 KiB");
      std::string mine;
      const size_t got = Mine(cur_.at, length, &mine);
      if (got < length || MacForkHash(reinterpret_cast<const uint8_t*>(mine.data()), got) != hash) {
        // A hash does not tell which byte is unequal, so the start of the piece is reported as the
        // position.
        if (const int32_t r = Differs(cur_.at)) return r;
        break;
      }
      cur_.at += length;
    }
    cur_.carry.erase(0, std::min(at, cur_.carry.size()));
    return 0;
  }

  // A difference is a result, not a failure: the record gets the bit of the fork and the position,
  // and goes back with code 0. Answer marks the file as answered, so only the first difference is
  // told.
  int32_t Differs(uint64_t at) {
    auto* r = reinterpret_cast<uint8_t*>(cur_.record.data());
    r[11] |= cur_.fork ? 2 : 1;
    // D + R can exceed 32 bits, so a larger position is sent as the highest value that fits.
    PutBE32(r + offsetof(FD, position), uint32_t(std::min<uint64_t>(at, UINT32_MAX)));
    return Answer(0);
  }

  // 'DFCl': a restored file is put in place when whole; a compared one answered.
  int32_t Close(const std::string& info) {
    // A close with no file in progress is ignored.
    if (!cur_.pending) return 0;
    int32_t r = 0;
    if (!cur_.answered) {
      // A compared file that gets here unanswered showed no difference in the bytes or hashes
      // sent.
      if (mode_ != MacDumpMode::kWrite) {
        r = Answer(0);
      } else {
        r = Finish(reinterpret_cast<const uint8_t*>(info.data()));
      }
    }
    // After a successful Finish the partial name is already empty, so this only closes the
    // descriptors and resets the state; after a failure the file has been removed by Fail.
    Drop("");
    return r;
  }

  // Everything is set on the partial copy and flushed before the rename, so the final name never
  // shows a file without its forks, dates or mode. A failure before that leaves an existing file
  // of the name untouched.
  int32_t Finish(const uint8_t* info) {
    if (cur_.data != cur_.D || cur_.rsrc.size() != cur_.R)
      return Fail(kMacEof, "closed with " + std::to_string(cur_.data) + " of " + std::to_string(cur_.D) +
                               " data bytes and " + std::to_string(cur_.rsrc.size()) + " of " +
                               std::to_string(cur_.R) + " resource bytes");
    const int fd = cur_.fd;
    // A rewind can leave old bytes past the end: 500 bytes written, then a header with D = 300 at
    // position 300, leaves a file of 500 until this cut.
    if (ftruncate(fd, off_t(cur_.D)) != 0) return Fail(MacCodeOfErrno(errno), "cannot cut the data fork to its length");
    if (!cur_.rsrc.empty() && fsetxattr(fd, kMacXattrResource, cur_.rsrc.data(), cur_.rsrc.size(), 0) != 0)
      return Fail(kMacIoErr, "the file system does not hold a resource fork of " + std::to_string(cur_.R) +
                                 " bytes as an attribute: " + std::strerror(errno));
    const std::string stream = FileInfoStream(info);
    if (!stream.empty() && fsetxattr(fd, kMacXattrInfo, stream.data(), stream.size(), 0) != 0)
      return Fail(MacCodeOfErrno(errno), "cannot keep the Finder information");
    MacDates d;
    d.created = GetBE32(info + offsetof(FI, created));
    d.backup = GetBE32(info + offsetof(FI, backup));
    // Only the lowest attribute bit is kept, as the lock.
    d.flags = GetBE16(info + offsetof(FI, attributes)) & 0x01 ? kMacDatesLocked : 0;
    const std::string dates = MacDatesBytes(d);
    if (fsetxattr(fd, kMacXattrDates, dates.data(), dates.size(), 0) != 0)
      return Fail(MacCodeOfErrno(errno), "cannot keep the dates");
    // A mode of 0 is taken as none given, and the file keeps the 0600 it was created with.
    const mode_t mode = GetBE16(info + offsetof(FI, mode)) & 07777;
    if (mode && fchmod(fd, mode) != 0) return Fail(MacCodeOfErrno(errno), "cannot set the mode");
    // The access time is left as it is. The date is set after the writes and the cut, since those
    // would move it to the present.
    const timespec times[2] = {{0, UTIME_OMIT}, {time_t(UnixOfMac(GetBE32(info + offsetof(FI, modified)))), 0}};
    if (futimens(fd, times) != 0) return Fail(MacCodeOfErrno(errno), "cannot set the modification date");
    // Flushing before the rename keeps a system crash from leaving the final name on a file whose
    // data never reached the disk.
    if (fdatasync(fd) != 0) return Fail(MacCodeOfErrno(errno), "cannot flush");
    std::string finalMac;
    const int32_t code = PutInPlace(&finalMac);
    if (code) return Fail(code, "cannot put in place");
    // The reply tells the name the file really got, which may differ from the one asked for: a
    // length byte, the characters, and zeros up to 32 bytes.
    auto* r = reinterpret_cast<uint8_t*>(cur_.record.data()) + offsetof(FD, name);
    std::memset(r, 0, 32);
    r[0] = uint8_t(finalMac.size());
    std::memcpy(r + 1, finalMac.data(), finalMac.size());
    // The file now has its final name, so no later cleanup may treat it as a partial copy.
    cur_.part.clear();
    return Answer(0);
  }

  // Renames the whole partial copy over the file of its name, or to a free
  // name when the name was cut or a folder has it: a Mac code.
  int32_t PutInPlace(std::string* finalMac) {
    MacItem item;
    const int32_t found = MacFindItem(folder_, cur_.parent ? cur_.parent : kMacRootId, cur_.mac, false, &item);
    if (found != 0 && found != kMacNotFound) return found;
    // Uses the Linux name the existing file already has rather than a freshly converted one, so
    // that very file is replaced.
    if (found == 0 && !item.entry.folder && !cur_.cut) {
      if (renameat(cur_.dirfd, cur_.part.c_str(), cur_.dirfd, item.entry.linuxName.c_str()) != 0)
        return MacCodeOfErrno(errno);
      *finalMac = item.entry.macName;
      return 0;
    }
    for (unsigned n = 0; n < 10000; ++n) {
      // The first round tries the wanted name itself and is skipped when the lookup above found
      // something there. Later rounds try numbered names and look each one up first.
      const std::string mac = n == 0 ? cur_.mac : MacFreeName(cur_.mac, n);
      if (n > 0) {
        MacItem other;
        const int32_t f = MacFindItem(folder_, cur_.parent ? cur_.parent : kMacRootId, mac, false, &other);
        if (f == 0) continue;
        if (f != kMacNotFound) return f;
      } else if (found == 0) {
        continue;
      }
      std::string linuxName;
      if (const int32_t e = MacLinuxName(mac, &linuxName)) return e;
      // RENAME_NOREPLACE covers a name that appears after the lookup: the rename then fails with
      // EEXIST and the next number is tried, so nothing is overwritten.
      if (renameat2(cur_.dirfd, cur_.part.c_str(), cur_.dirfd, linuxName.c_str(), RENAME_NOREPLACE) == 0) {
        *finalMac = mac;
        if (n) link_.Note("dump: \"" + Utf8OfMacRoman(cur_.mac) + "\" is restored as \"" + Utf8OfMacRoman(mac) + "\"");
        return 0;
      }
      if (errno != EEXIST) return MacCodeOfErrno(errno);
    }
    return kMacDupName;
  }

  // Answers the file's failure at once; its later bytes are dropped.
  int32_t Fail(int32_t code, const std::string& why) {
    link_.Note("dump: \"" + Utf8OfMacRoman(cur_.mac) + "\": " + why + " (" + std::to_string(code) + ")");
    // The partial copy goes away now, while the folder's descriptor stays open until Drop. The
    // file also stays pending, so its remaining headers and data are recognised and skipped.
    RemovePart();
    return Answer(code);
  }

  // Writes the code into the first two bytes of the record and sends it. The answered mark is what
  // Header, Data and Close test, so that a file is not answered twice.
  int32_t Answer(int32_t code) {
    PutCode(reinterpret_cast<uint8_t*>(cur_.record.data()), code);
    cur_.answered = true;
    return link_.Message("DFRt"_fc, cur_.record.data(), cur_.record.size()) ? 0 : kMacEnded;
  }

  // A file begun and never closed is answered before the next one.
  int32_t Owed() {
    if (!cur_.pending) return 0;
    int32_t r = 0;
    if (!cur_.answered) r = Fail(kMacIoErr, "not closed before the next file");
    Drop("");
    return r;
  }

  // The descriptor and the name are reset once used, so a second call does nothing; Fail and then
  // Drop both come here for the same file.
  void RemovePart() {
    if (cur_.fd >= 0) close(cur_.fd);
    cur_.fd = -1;
    if (!cur_.part.empty() && cur_.dirfd >= 0) unlinkat(cur_.dirfd, cur_.part.c_str(), 0);
    cur_.part.clear();
  }

  // Ends the current file: a partial copy is removed.
  void Drop(const std::string& why) {
    // The note must come before RemovePart, which clears the name tested here. An empty reason
    // drops the file silently.
    if (!why.empty() && !cur_.part.empty())
      link_.Note("dump: " + why + " before \"" + Utf8OfMacRoman(cur_.mac) + "\" was whole; its partial copy is removed");
    RemovePart();
    if (cur_.dirfd >= 0) close(cur_.dirfd);
    cur_ = Current();
  }

  // ---- folders

  // The reference of a folder request names this volume (0: the command's).
  bool Ours(uint32_t reference) const { return reference == 0 || reference == v_.number; }

  // The reply is 8 bytes: the code in 0 and 1, the created mark in 2 and 3, the folder id from 4.
  // Codes of folder requests travel in it and do not end the command.
  int32_t DirResult(int32_t code, uint16_t created, uint32_t id) {
    uint8_t r[8];
    PutCode(r, code);
    r[2] = uint8_t(created >> 8);
    r[3] = uint8_t(created);
    PutBE32(r + 4, id);
    return link_.Message("DFDr"_fc, r, sizeof r) ? 0 : kMacEnded;
  }

  // The subfolder mac of parent: 0 with *id (0 when none is there), or a Mac code.
  int32_t Find(uint32_t parent, const std::string& mac, uint32_t* id) {
    *id = 0;
    MacItem item;
    const int32_t code = MacFindItem(folder_, parent, mac, false, &item);
    if (code == kMacNotFound) return 0;
    // A file of that name leaves the id at 0 with code 0, as if nothing were there. A Create that
    // follows then finds the name taken and picks a numbered one.
    if (code == 0 && item.entry.folder) *id = item.entry.id;
    return code;
  }

  // A new folder mac in parent, a free name when it is taken: 0 with *id, or a Mac code.
  int32_t Create(uint32_t parent, const std::string& mac, uint32_t* id) {
    *id = 0;
    if (v_.locked) return kMacLocked;
    for (unsigned n = 0; n < 10000; ++n) {
      const std::string name = n ? MacFreeName(mac, n) : mac;
      std::string linuxName;
      if (const int32_t e = MacLinuxName(name, &linuxName)) return e;
      MacItem item;
      const int32_t found = MacFindItem(folder_, parent, name, false, &item);
      // A file takes the name just as a folder does. When nothing is found, item still supplies
      // the parent's descriptor and path, which mkdirat and IdOf use below.
      if (found == 0) continue;
      if (found != kMacNotFound) return found;
      if (mkdirat(item.dirfd, linuxName.c_str(), 0777) != 0) {
        // The name appeared between the lookup and the call, so the next number is tried.
        if (errno == EEXIST) continue;
        return MacCodeOfErrno(errno);
      }
      // The path is relative to the volume's folder, so a parent with an empty path gets no
      // leading slash.
      return MacCodeOfErrno(folder_.IdOf(item.rel.empty() ? linuxName : item.rel + "/" + linuxName, id));
    }
    return kMacDupName;
  }

  int32_t Erase(uint32_t id) {
    if (v_.locked) return kMacLocked;
    std::string rel;
    const int fd = folder_.OpenFolderOf(id, &rel);
    if (fd < 0) return MacFolderCodeOfErrno(-fd);
    const int32_t code = MacClearFolder(fd, log_);
    close(fd);
    return code;
  }

  // 'DFnd', 'DFDN', 'DFDR', 'DFDU' with an RFFileData.
  int32_t Folder(uint32_t tag, const uint8_t* b) {
    if (!Ours(GetBE32(b))) return DirResult(kMacNoVolume, 0, 0);
    const uint32_t parent = GetBE32(b + 4) ? GetBE32(b + 4) : kMacRootId;
    std::string mac;
    if (const int32_t e = MacCountedName(b + 8, 32, &mac)) return DirResult(e, 0, 0);
    uint32_t id = 0;
    int32_t code = 0;
    uint16_t created = 0;
    // 'DFDN' makes a new folder even if one has the name. The others look first: 'DFnd' stops
    // there and reports a missing folder as code 0 with id 0, 'DFDR' erases what it finds or
    // creates it, and 'DFDU' uses what it finds or creates it.
    if (tag == "DFDN"_fc) {
      code = Create(parent, mac, &id);
      created = 1;
    } else {
      code = Find(parent, mac, &id);
      if (code == 0 && id && tag == "DFDR"_fc) code = Erase(id);
      else if (code == 0 && !id && tag != "DFnd"_fc) {
        code = Create(parent, mac, &id);
        // A folder made for 'DFDR' is not reported as created; only 'DFDU' sets the mark on this
        // path.
        created = tag == "DFDU"_fc;
      }
    }
    link_.Note("dump: " + Tag(tag) + " \"" + Utf8OfMacRoman(mac) + "\" in " + std::to_string(parent) + ": " +
               std::to_string(code) + ", folder " + std::to_string(id));
    return DirResult(code, created, id);
  }

  // 'DFDC': the contents of a folder erased.
  int32_t Clear(uint32_t id) {
    // An id of 0 means the root folder, but the reply carries the id as it was sent.
    const int32_t code = Erase(id ? id : kMacRootId);
    link_.Note("dump: folder " + std::to_string(id) + " erased: " + std::to_string(code));
    return DirResult(code, 0, id);
  }

  // 'DFDS': a folder's dates and Finder information, and with a nonzero
  // value its lock.
  int32_t SetFolder(const uint8_t* b) {
    const uint16_t value = GetBE16(b + 2);
    const uint8_t* info = b + 4;
    const uint32_t id = GetBE32(info + offsetof(DI, nodeId));
    MacItem item;
    int32_t code = MacFindItem(folder_, id, "", true, &item);
    if (code == 0 && v_.locked) code = kMacLocked;
    // The root has no entry name of its own to use here, so it is addressed as "." through its
    // descriptor.
    const std::string name = item.entry.id == kMacRootId ? "." : item.entry.linuxName;
    if (code == 0) {
      std::string old;
      MacDates d;
      // The old dates are read first because their flags must survive when the message does not
      // set the lock.
      const bool had = MacGetAttr(item.dirfd, name, kMacXattrDates, &old) == 0 && MacDatesParse(old, &d);
      d.created = GetBE32(info + offsetof(DI, created));
      d.backup = GetBE32(info + offsetof(DI, backup));
      // With a nonzero value only the lock bit changes and the other stored flags stay. With 0 the
      // stored flags stay as they are, or become 0 when there were none to read.
      if (value) d.flags = (d.flags & ~kMacDatesLocked) | (GetBE16(info + offsetof(DI, attributes)) & 1 ? kMacDatesLocked : 0);
      else if (!had) d.flags = 0;
      code = MacCodeOfErrno(MacSetAttr(item.dirfd, name, kMacXattrDates, MacDatesBytes(d)));
    }
    if (code == 0) {
      // Information that is all zero is written only over an attribute that exists, which clears
      // the old one. A folder without the attribute does not get an empty one.
      const std::string stream = DirInfoStream(info);
      std::string old;
      static const uint8_t zero[16] = {};
      if (!stream.empty() || MacGetAttr(item.dirfd, name, kMacXattrInfo, &old) == 0)
        code = MacCodeOfErrno(
            MacSetAttr(item.dirfd, name, kMacXattrInfo, stream.empty() ? InfoStream(id, zero, zero) : stream));
    }
    if (code == 0) {
      const timespec times[2] = {{0, UTIME_OMIT}, {time_t(UnixOfMac(GetBE32(info + offsetof(DI, modified)))), 0}};
      if (utimensat(item.dirfd, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) code = MacCodeOfErrno(errno);
    }
    if (code) link_.Note("dump: folder " + std::to_string(id) + " not set: " + std::to_string(code));
    return DirResult(code, 0, id);
  }

  // 'DDIn': a folder's MacDirInfo in 'NInf' (a name: its subfolder).
  int32_t FolderInfo(const uint8_t* b) {
    std::string record;
    uint32_t id = GetBE32(b + 4) ? GetBE32(b + 4) : kMacRootId;
    std::string mac;
    int32_t code = Ours(GetBE32(b)) ? MacCountedName(b + 8, 32, &mac) : kMacNoVolume;
    // Without a name the request is about the folder itself; with one, id moves on to the
    // subfolder.
    if (code == 0 && !mac.empty()) {
      code = Find(id, mac, &id);
      if (code == 0 && id == 0) code = kMacNoFolder;
    }
    if (code == 0) folder_.DirInfo(id, &record);
    // Any record not of full size counts as a failure and is replaced by zeros with a code in
    // front. When no step gave a code, kMacIoErr is sent.
    if (record.size() != kMacNodeInfoSize) {
      record.assign(kMacNodeInfoSize, '\0');
      PutCode(reinterpret_cast<uint8_t*>(record.data()), code ? code : kMacIoErr);
    }
    return link_.Message("NInf"_fc, record.data(), record.size()) ? 0 : kMacEnded;
  }

  // 'DFDu': the file named in the record's information (its folder at +24)
  // copied whole into the folder of the leading word, replacing a file there.
  int32_t Duplicate(const uint8_t* b) {
    const uint32_t into = GetBE32(b);
    const uint8_t* info = b + 4;
    std::string mac;
    int32_t code = MacCountedName(info + offsetof(FI, name), 32, &mac);
    MacItem from, to;
    if (code == 0 && v_.locked) code = kMacLocked;
    if (code == 0) code = MacFindItem(folder_, GetBE32(info + offsetof(FI, parentId)), mac, false, &from);
    if (code == 0 && from.entry.folder) code = kMacNotFound;
    if (code == 0) code = MacFindItem(folder_, into, "", true, &to);
    if (code == 0) code = Copy(from, to, mac);
    link_.Note("dump: duplicate of \"" + Utf8OfMacRoman(mac) + "\" into " + std::to_string(into) + ": " +
               std::to_string(code));
    // The reply is only the two code bytes, and a failed duplicate does not end the command.
    uint8_t r[2];
    PutCode(r, code);
    return link_.Message("DuRt"_fc, r, sizeof r) ? 0 : kMacEnded;
  }

  // Works like a restore: a partial copy in the target folder gets the data, attributes, mode and
  // date, is flushed, and is then renamed. Until the rename a file of that name stays as it was.
  int32_t Copy(const MacItem& from, const MacItem& to, const std::string& mac) {
    const int src = openat(from.dirfd, from.entry.linuxName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (src < 0) return MacCodeOfErrno(errno);
    const std::string inName = to.entry.id == kMacRootId ? "." : to.entry.linuxName;
    const int dir = openat(to.dirfd, inName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
      const int32_t e = MacCodeOfErrno(errno);
      close(src);
      return e;
    }
    const std::string part = kMacPartPrefix + std::to_string(getpid()) + "-dup";
    // This name has no serial, so a leftover from an earlier copy by the same process id would
    // make the O_EXCL open fail.
    unlinkat(dir, part.c_str(), 0);
    const int dst = openat(dir, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    int32_t code = dst < 0 ? MacCodeOfErrno(errno) : 0;
    std::vector<char> buf(kDataChunk);
    for (off_t at = 0; code == 0;) {
      const ssize_t n = pread(src, buf.data(), buf.size(), at);
      if (n < 0) code = MacCodeOfErrno(errno);
      if (n <= 0) break;
      if (write(dst, buf.data(), size_t(n)) != n) code = MacCodeOfErrno(errno ? errno : ENOSPC);
      at += n;
    }
    for (const char* attr : {kMacXattrResource, kMacXattrInfo, kMacXattrDates}) {
      if (code) break;
      std::string value;
      const int e = MacGetAttr(from.dirfd, from.entry.linuxName, attr, &value);
      if (e == ENODATA) continue;  // the source has none: nothing to copy
      if (e != 0) code = MacCodeOfErrno(e);
      else if (fsetxattr(dst, attr, value.data(), value.size(), 0) != 0) code = kMacIoErr;
    }
    struct stat st;
    if (code == 0) {
      if (fstat(src, &st) != 0 || fchmod(dst, st.st_mode & 07777) != 0) code = MacCodeOfErrno(errno);
    }
    if (code == 0) {
      // st is filled by the step above, which must have succeeded to get here. The date is set
      // after the data is written, because writing would change it.
      const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
      if (futimens(dst, times) != 0) code = MacCodeOfErrno(errno);
    }
    if (code == 0 && fdatasync(dst) != 0) code = MacCodeOfErrno(errno);
    if (dst >= 0) close(dst);
    close(src);
    if (code == 0) {
      // Over a file of that name; a folder of it is left alone.
      MacItem there;
      const int32_t found = MacFindItem(folder_, to.entry.id, mac, false, &there);
      // An existing file keeps its Linux name and is replaced under it; only when none is found is
      // a name made from the Mac name.
      std::string linuxName = there.entry.linuxName;
      if (found == kMacNotFound) code = MacLinuxName(mac, &linuxName);
      else if (found) code = found;
      else if (there.entry.folder) code = kMacDupName;
      if (code == 0 && renameat(dir, part.c_str(), dir, linuxName.c_str()) != 0) code = MacCodeOfErrno(errno);
    }
    // This covers every failure since the partial copy was begun, including a failed rename. After
    // success the name is gone already.
    if (code) unlinkat(dir, part.c_str(), 0);
    close(dir);
    return code;
  }

  MacLink& link_;
  const MacConfig& conf_;
  const MacVolume& v_;
  MacDumpMode mode_;
  MacLogFn log_;
  MacFolder folder_;
  MacHoldWhileBusy hold_{folder_, link_};  // after folder_: let go before it goes
  uint64_t hashBytes_ = 0, acked_ = 0;  // hash entry bytes received, entries acknowledged
};

// Walks the tree and returns how many partial copies it removed. A folder that cannot be read or
// lies too deep counts as 0, and the walk goes on with its siblings.
size_t Sweep(int dirfd, const std::string& rel, MacLogFn log, int depth) {
  std::vector<std::string> names;
  if (depth > 256 || MacReadNames(dirfd, &names) != 0) return 0;
  size_t removed = 0;
  for (const std::string& name : names) {
    struct stat st;
    // Links are not followed, here or in the open below, so the walk cannot leave the volume
    // through one.
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string path = rel.empty() ? name : rel + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      const int fd = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      removed += Sweep(fd, path, log, depth + 1);
      close(fd);
    } else if (S_ISREG(st.st_mode) && name.compare(0, std::strlen(kMacPartPrefix), kMacPartPrefix) == 0) {
      const bool ok = unlinkat(dirfd, name.c_str(), 0) == 0;
      if (log) log("the partial copy \"" + path + "\" of an unfinished restore " + (ok ? "is removed" : "cannot be removed: " + std::string(std::strerror(errno))));
      // Adds 1 only for a file that was really removed.
      removed += ok;
    }
  }
  return removed;
}

}  // namespace

int32_t MacDump(MacLink& link, const MacConfig& conf, const MacVolume& v, MacDumpMode mode, MacLogFn log) {
  // The object lives only for this expression, so its destructor drops an unfinished file before
  // the code reaches the caller.
  return Dump(link, conf, v, mode, log).Run();
}

// Goes over the bytes twice: forward with a rotation left by one, then, after the halves are
// swapped, backward with a shift right. The single byte 0x41 gives 0x41, swapped 0x00410000,
// shifted 0x00208000, and finally 0x00208041. No bytes give 0.
uint32_t MacForkHash(const uint8_t* bytes, size_t size) {
  uint32_t h = 0;
  for (size_t i = 0; i < size; ++i) h = ((h << 1) | (h >> 31)) ^ bytes[i];
  h = (h << 16) | (h >> 16);
  uint32_t c = 0;
  for (size_t i = size; i-- > 0;) {
    // This is not a plain rotation: the bit shifted out comes back at the top one step later,
    // through c, and the one left after the last step is dropped.
    const uint32_t t = h << 31;
    h = (h >> 1) | c;
    c = t;
    h ^= bytes[i];
  }
  return h;
}

std::string MacFreeName(const std::string& mac, unsigned n) {
  std::string ext;
  const size_t dot = mac.rfind('.');
  // An extension is a dot and at most six characters, and the dot may not come first. "Report.txt"
  // with 2 becomes "Report-2.txt", while ".profile" with 1 becomes ".profile-1".
  if (dot != std::string::npos && dot > 0 && mac.size() - dot <= 7) ext = mac.substr(dot);
  const std::string tail = "-" + std::to_string(n) + ext;
  std::string start = mac.substr(0, mac.size() - ext.size());
  // Only the start is shortened to fit. The number and extension stay whole, so different numbers
  // give different names.
  if (start.size() + tail.size() > kMacNameMax) start.resize(kMacNameMax > tail.size() ? kMacNameMax - tail.size() : 0);
  return start + tail;
}

// Goes by the prefix alone and does not look at the process id in the name, so a copy still being
// written would be removed too; no restore may be running in the volume.
size_t MacSweepStrays(const MacVolume& v, MacLogFn log) {
  const int fd = MacOpenFolder(v.folder, "");
  if (fd < 0) return 0;
  const size_t removed = Sweep(fd, "", log, 0);
  close(fd);
  return removed;
}
