// courier's dispatch table: every command the server may send, with its handler.
#include "courier/ptdispatch.h"

#include "courier/pt.h"

namespace {

struct PtEntry {
  uint32_t selector;
  PtHandler handler;  // null: not built yet (510)
};

// Main thread only (the test seam writes it before a run).
PtEntry gTable[] = {
    {"Delt"_fc, HndDelt},  // delete items
    {"DrOp"_fc, HndDrOp},  // one folder operation
    {"FFet"_fc, HndFFet},  // fetch (back up) files
    {"FWrt"_fc, HndFWrt},  // write (restore) files
    {"FCmp"_fc, HndFCmp},  // compare files
    {"FstC"_fc, HndFstC},  // compare files, fast variant
    {"Scan"_fc, HndScan},  // scan folders
    {"VAcc"_fc, HndVAcc},  // volume access
    {"RFet"_fc, HndRFet},  // fetch registry hives
    {"RWrt"_fc, HndRWrt},  // restore registry hives
    {"WFet"_fc, HndWFet},  // fetch a system database
    {"WWrt"_fc, HndWWrt},  // restore a system database
    {"WSUt"_fc, HndWSUt},  // system-database utility queries
    {"ScTg"_fc, HndScTg},  // run the client's event-handler script
    {"Tmng"_fc, HndTmng},  // network timing tests
};

}  // namespace

void PtDispatch(uint32_t selector, const uint8_t* body) {
  for (const PtEntry& e : gTable)
    if (e.selector == selector) {
      if (!e.handler) break;
      e.handler(selector, body);
      return;
    }
  PtExit(kPtUnknownCommand);
}

PtHandler PtSetHandler(uint32_t selector, PtHandler handler) {
  for (PtEntry& e : gTable)
    if (e.selector == selector) {
      const PtHandler old = e.handler;
      e.handler = handler;
      return old;
    }
  return nullptr;
}
