// The sinks' token parser and reports.
#include "mover/sinkstream.h"

#include "footing/footing.h"
#include "spine/threads.h"

namespace {
constexpr int kPipelineTexts = 16700;
constexpr int kBlock = 512;
}  // namespace

// Each pass of the loop handles one state. A return leaves state_ as it is, so the next call takes
// up the same step once the pipe holds more; a break goes on with the bytes already there.
void SinkStream::Parse(TPipe* p, int flag) {
  for (;;) {
    switch (state_) {
      case kExpectToken: {
        int32_t token = 0;
        if (p->PipeGetw(&token)) return;
        if (uint32_t(token) == kTokFile) {
          state_ = kFileHead;
        } else if (uint32_t(token) == kTokFork) {
          state_ = kForkHead;
        } else if (uint32_t(token) == kTokTail) {
          OnTail();
        } else {
          OnBadToken(token);
        }
        break;
      }
      case kFileHead:
        if (const int r = lead.GetHead(p)) {
          // Here -1 means the header is not whole yet and is tried again later; other nonzero
          // codes are final and go to OnBadHead.
          if (r == -1) return;
          OnBadHead(r);
          return;
        }
        state_ = kFileBuffer;
        OnHead();
        break;
      case kFileBuffer:
        if (lead.GetBuffer(p)) return;
        state_ = kExpectToken;
        OnFile();
        break;
      case kForkHead:
        if (fork.Get(p)) return;
        state_ = kForkData;
        OnFork();
        break;
      case kForkData: {
        int n = p->PipeData();
        if (flag == kPipeRoom) {
          // With 1300 bytes held, 1024 are handed on and 276 wait for the next call. Below 512
          // nothing is consumed, so the loop must return or it would spin.
          n -= n % kBlock;
          if (n == 0) return;
        } else {
          // The run ends here even when no bytes are left to hand on.
          state_ = kExpectToken;
        }
        if (n) OnData(p->PipeRdPtr(), n);
        p->PipeRdNext(n);
        break;
      }
    }
  }
}

void SinkReportW(ModuleData* execution, int cls, uint32_t key, const intptr_t* words) {
  if (!execution) return;
  TString text;
  text.SPrintf(LoadKString(kPipelineTexts, key), words);
  execution->send("EnEf"_fc, cls, &text);
}

void SinkEndRun(int code) {
  Thread()->TaskExit("EnOp"_fc, code);
  // The throw unwinds the sink after the task has its answer, so no caller's code after this call
  // runs.
  throw TExcept();
}

TString SinkPath(ModuleData* tree, int32_t node) {
  TString path;
  tree->send("Tmph"_fc, node, &path, 2);
  return path;
}

int32_t SinkParent(ModuleData* tree, int32_t folder) {
  const uint8_t* p = FromWord<const uint8_t*>(tree->send("Tgno"_fc, folder));
  return p ? int32_t(GetLE32(p + treefmt::kParent)) : 0;
}
