// courier's command dispatcher: one table from a command's selector to its
// handler (ptdispatch.cpp is the one place handlers are listed).
#pragma once

#include <cstdint>

// A command handler: the command's selector and its 40-byte argument body.
// It never returns: it ends by PtExit, an abort or the end of the process.
using PtHandler = void (*)(uint32_t selector, const uint8_t* body);

// Hands body to the handler of selector; a selector without one ends the
// command with 510. Returns only when the handler returned.
void PtDispatch(uint32_t selector, const uint8_t* body);

// Handlers of the file-system and timing commands, each in its own module.
void HndDelt(uint32_t selector, const uint8_t* body);  // 'Delt' delete items
void HndDrOp(uint32_t selector, const uint8_t* body);  // 'DrOp' one folder operation
void HndScan(uint32_t selector, const uint8_t* body);  // 'Scan' scan folders
void HndVAcc(uint32_t selector, const uint8_t* body);  // 'VAcc' volume access
void HndTmng(uint32_t selector, const uint8_t* body);  // 'Tmng' network timing tests
void HndFFet(uint32_t selector, const uint8_t* body);  // 'FFet' fetch (back up) files
void HndFWrt(uint32_t selector, const uint8_t* body);  // 'FWrt' write (restore) files
void HndFCmp(uint32_t selector, const uint8_t* body);  // 'FCmp' compare files
void HndFstC(uint32_t selector, const uint8_t* body);  // 'FstC' compare files by hashes
// Handlers of the registry hive and system-database commands.
void HndRFet(uint32_t selector, const uint8_t* body);  // 'RFet' fetch registry hives
void HndRWrt(uint32_t selector, const uint8_t* body);  // 'RWrt' restore registry hives
void HndWFet(uint32_t selector, const uint8_t* body);  // 'WFet' fetch a system database
void HndWWrt(uint32_t selector, const uint8_t* body);  // 'WWrt' restore a system database
void HndWSUt(uint32_t selector, const uint8_t* body);  // 'WSUt' system-database queries
void HndScTg(uint32_t selector, const uint8_t* body);  // 'ScTg' the event-handler script

// Test seam: replaces the handler of a selector the table lists (null: 510
// again) and answers the one it held; a selector not listed is left alone.
PtHandler PtSetHandler(uint32_t selector, PtHandler handler);
