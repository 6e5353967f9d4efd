// A tgtd of the tape benchmark's own: on 127.0.0.1 at a free port with a free
// control number, one target ("iqn.2026-01.org.kestrum:bench") holding one tape
// drive, LUN 1, its tape a fresh image of a capacity given in MiB (tgtimg; the file
// grows as the tape is written). The daemon is this process's child in a process
// group of its own, ended by its pid.
#pragma once

#include <sys/types.h>

#include <string>

namespace bench {

struct TapeTarget {
  std::string folder;  // the image, tgtd's log and settings/scsi.txt
  std::string image;   // folder/tape.img
  unsigned mib = 0;    // the tape's capacity
  pid_t pid = 0;       // tgtd, 0 once ended
  int control = 0;     // tgtd's control number (tgtadm -C)
  int port = 0;
};

// Makes folder (which must not exist) and starts tgtd there with the drive and a
// fresh tape of mib MiB, folder/settings/scsi.txt naming the target: false, *why
// telling, when tgtd, tgtadm or tgtimg is missing, tgtd does not start within 30 s
// (20 tries at other numbers), or a step of its setup fails (tgtd then ended).
// Until TapeTargetStop, SIGINT, SIGTERM and SIGHUP kill tgtd (SIGKILL, by its pid)
// before they end this process.
bool TapeTargetStart(const std::string& folder, unsigned mib, TapeTarget* t, std::string* why);
// Puts a fresh blank tape into the drive: the LUN taken away, its image made anew
// and the LUN added again. False, *why telling, when a step fails.
bool TapeTargetNewTape(TapeTarget* t, std::string* why);
// Ends tgtd by its pid: the target deleted and the daemon told to shut down, SIGTERM,
// then SIGKILL when it still runs after 30 s; waits for it. Nothing once ended.
void TapeTargetStop(TapeTarget* t);

}  // namespace bench
