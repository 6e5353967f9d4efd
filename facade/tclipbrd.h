// The clipboard: a short-lived object around one copy or paste that opens the window
// system's clipboard on the main frame's window, puts or gets text and signed data
// blocks (the records block, CLIPRECORDS.md), and closes it. References to keyed-store
// elements stay in the store, kept by its ClipRef controller ('@ClR').
#pragma once

#include <cstdint>

#include "footing/footing.h"
#include "footing/footing_ui.h"
#include "spine/objects.h"

constexpr UINT kClipRecordsFormat = 0x300;
constexpr uint32_t kClipRecordsMagic = 0xCA58D43Eu;
constexpr uint32_t kClipTextSig = "CUTX"_fc;  // UTF-16 text with its zero (systems other than NT)
constexpr int kClipErrNoMemory = -625;
constexpr size_t kClipTextLimitUnicode = 32768;  // bytes of UTF-16 text taken by Get
constexpr size_t kClipTextLimitAnsi = 16384;     // bytes of ANSI text taken by Get

// Made on the stack and used on the user-interface thread only; results are 0, or -1
// (lastErr -1: a clipboard call failed or the data was absent), or -625 (no memory).
class TClipboard {
 public:
  TClipboard();
  // Still open: logs (261) and closes. Frees both buffers.
  ~TClipboard();
  // Copies take the state and their own copies of the collected text.
  TClipboard(const TClipboard& other);
  TClipboard& operator=(const TClipboard& other);

  // Opens for the main frame's window ('AFrm'; the calling thread without one); empty
  // nonzero also empties it (closing again when that fails). -1 when already open.
  int Open(int empty);
  // -1 when not open or on failure.
  int Close();
  // Puts text (line ends made CR LF); append collects it only; a null text puts what
  // was collected, with one terminator.
  int Put(const TString* text, int append);
  // Appends the block as a record under sig (not 0) to the records block.
  int Put(const TMemory& block, uint32_t sig);
  // Keeps the references in the store through its ClipRef ('CRPt'); 0.
  int Put(const RNList* refs, ModuleData* store);
  // The text (line ends made LF); 0 or -1.
  int Get(TString* text);
  // The data of the first record under sig (not 0); empty with 0 when none has it.
  int Get(TMemory* block, uint32_t sig);
  // The references the store's ClipRef keeps ('CRGt'); 0.
  int Get(RNList* refs, ModuleData* store);
  int GetLastErr() const { return lastErr; }

 private:
  int putText(const TMemory* unicode, const TMemory* ansi);
  int putData(UINT format, const void* data, size_t size, uint32_t sig);
  int getData(UINT format, uint32_t sig, size_t limit, TMemory* out);

  int32_t isOpen = 0;
  int32_t lastErr = 0;
  TMemory* unicodeText = nullptr;  // collected UTF-16 text, made on first use
  TMemory* ansiText = nullptr;     // collected ANSI text (systems other than NT)
};

// The walk of a records block as read: the data of the first
// record under sig (sig 0: the whole record area). False when the block is not valid
// (short, wrong magic, stated total beyond size); a bad record ends the walk with no match.
bool ClipFindRecord(const uint8_t* block, size_t size, uint32_t sig, const uint8_t** data, size_t* length);

// For tests: answers the environment in place of footing's (null restores it).
void ClipSetEnvironment(const TEnvironment* env);

// ---- ClipRef ('@ClR', a subclass of the store controller '@DMD') --------------------
// 'Setu'(store): joins 'Main' and 'PClp', registers for the module sig 'RFCL'.
// 'XTSD'(...): install done; keeps the module element and empties the list.
// 'CRPt'(RNList* or null): replaces the kept list (key 'CLRF' of the module element).
// 'CRGt'(RNList*): the kept list, in order.
// 'DtCl': another program took the clipboard; the list is dropped.
constexpr uint32_t kClipRefSig = "RFCL"_fc;
constexpr uint32_t kClipRefKey = "CLRF"_fc;
// The ClipRef class once built, else null.
ClassData* ClipRefClass();
