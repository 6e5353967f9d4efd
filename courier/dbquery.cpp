// 'WSUt': where the system databases live, and which of them this client
// can back up.
#include <cstdint>
#include <vector>

#include "courier/pt.h"
#include "courier/ptdispatch.h"
#include "courier/ptsystem.h"
#include "hostio/endian.h"
#include "hostio/pcstring.h"
#include "hostio/w2db.h"
#include "spine/fourchar.h"

using namespace hostio;

namespace {

enum : uint32_t { kFlagActiveDirectory = 1, kFlagCertificates = 2, kFlagWindows2000 = 4 };

// Whether the status query of the database kind answers.
bool Answers(uint32_t kind) {
  Win2DbParms job;
  job.kind = kind;
  int online = 0;
  return W2dbStatus(&job, &online) == 0;
}

}  // namespace

void HndWSUt(uint32_t, const uint8_t* args) {
  const PtPlatform platform = PtStartSystemCommand();
  // A one-shot call names its query in word 0 of the command's body.
  uint32_t selector = args ? GetLE32(args) : 0;
  if (selector == 0) {
    if (const int32_t stream = PtWait(&selector, nullptr, nullptr); stream > 0) {
      PtReadData(nullptr, stream);
      PtExit(kPtBadMessage);
    }
  }
  switch (selector) {
    case "W2DL"_fc: {
      TPCString text;
      W2dbGetLocations(&text);
      std::vector<unsigned char> bytes;
      for (short i = 0; i < text.Length(); ++i) {
        bytes.push_back(uint8_t(text[i]));
        bytes.push_back(uint8_t(text[i] >> 8));
      }
      PtSendData(bytes.data(), int32_t(bytes.size()));
      PtExit(0);
    }
    case "W2Fl"_fc: {
      uint32_t flags = 0;
      if (platform.Nt5()) {
        flags = kFlagWindows2000;
        if (Answers(kDbActiveDirectory)) flags |= kFlagActiveDirectory;
        if (Answers(kDbCertificates)) flags |= kFlagCertificates;
      }
      PtSendWord("W2Fl"_fc, flags);
      PtExit(0);
    }
    default: PtExit(kPtBadMessage);
  }
}
