// A scripted command handler for frame tests run in-process: it plugs into the
// dispatch table under 'FFet' (a command not built yet) and acts on messages.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "courier/pt.h"
#include "courier/ptdispatch.h"

namespace courier_test {

constexpr uint32_t kScripted = "FFet"_fc;

// Messages: 'Echo' sends its body back; 'Quit' ends with the body's first word;
// 'Long' sends a body of 1025 bytes; 'Logn' logs a text of as many bytes as its
// first word says at level 3, then sends 'Logd'; 'Chka' polls the abort event,
// then sends 'Aliv'; 'Parm' sends both parameters; 'Ret!' returns; 'Thro'
// throws; 'Svcl' logs as the services do a text of as many bytes as its first word
// says, then sends 'Logd'; 'Dtor' sends 'Tick' until the pipe breaks, holding an
// object whose destructor logs as the services do. Stream data is read and sent back in pieces of at most 32 KB. Others end with 511.
inline void ScriptedHandler(uint32_t, const uint8_t*) {
  for (;;) {
    uint32_t sel = 0;
    int32_t count = 0;
    const uint8_t* body = nullptr;
    const int32_t stream = PtWait(&sel, &count, &body);
    if (stream > 0) {
      std::vector<uint8_t> data(static_cast<size_t>(std::min<int32_t>(stream, 32768)));
      const int32_t n = PtReadData(data.data(), int32_t(data.size()));
      PtSendData(data.data(), n);
      continue;
    }
    uint32_t word = 0;
    if (count >= 4) std::memcpy(&word, body, 4);
    switch (sel) {
      case "Echo"_fc:
        PtSend(sel, body, count);
        break;
      case "Quit"_fc:
        PtExit(int32_t(word));
      case "Long"_fc: {
        const std::string big(1025, 'L');
        PtSend(sel, big.data(), int32_t(big.size()));
        break;
      }
      case "Logn"_fc:
        PtLog(3, "%s", std::string(std::min<uint32_t>(word, 4096), 'x').c_str());
        PtSend("Logd"_fc, nullptr, 0);
        break;
      case "Chka"_fc:
        PtCheckAbort();
        PtSend("Aliv"_fc, nullptr, 0);
        break;
      case "Parm"_fc: {
        const uint32_t p[2] = {PtGetParam(1), PtGetParam(2)};
        PtSend(sel, p, sizeof p);
        break;
      }
      case "Ret!"_fc:
        return;
      case "Thro"_fc:
        throw std::runtime_error("scripted");
      case "Svcl"_fc:
        PtLogText(3, std::string(std::min<uint32_t>(word, 4096), 'y').c_str());
        PtSend("Logd"_fc, nullptr, 0);
        break;
      case "Dtor"_fc: {
        struct LogsAtEnd {
          ~LogsAtEnd() { PtLogText(3, "ended"); }
        } atEnd;
        for (;;) PtSend("Tick"_fc, nullptr, 0);
      }
      default:
        PtExit(kPtBadMessage);
    }
  }
}

// Installs the scripted handler for the life of the object.
class ScriptedCommand {
 public:
  ScriptedCommand() : old_(PtSetHandler(kScripted, ScriptedHandler)) {}
  ~ScriptedCommand() { PtSetHandler(kScripted, old_); }

 private:
  PtHandler old_;
};

}  // namespace courier_test
