// Store clients: '@DB ' controllers that own a module's record in a keyed store and
// keep counted instances per key, the empty instance class '@Ins', and '@DMD', the
// controller of the provider model that routes provider messages to responders.
#pragma once

#include <cstdint>

#include "footing/footing.h"
#include "spine/fourchar.h"
#include "spine/objects.h"

extern ClassData* gDbClass;       // '@DB ', a subclass of '@roo'
extern ClassData* gInstClass;     // '@Ins', a subclass of '@roo'
extern ClassData* gModelerClass;  // '@DMD', a subclass of '@DB '

constexpr int kDbNoResponder = -833;  // 'PmFR': no object of the module's pool answers

// One open key: word 0 the instance object, word 1 the open count, words 2 to 7
// the controller's own. Words are pointer-sized.
constexpr int kDbInstanceWords = 8;
struct DbInstance {
  intptr_t w[kDbInstanceWords];
};
constexpr int kDbInstObject = 0;
constexpr int kDbInstCount = 1;

// A controller's data. The controller shares its store's owner thread and monitor;
// its handlers, and so these tables, run under that monitor.
struct DbData {
  ModuleData* store;   // the store, null before 'Setu'
  int32_t rootRef;     // the module record, 0 until known
  uint32_t moduleSig;
  int32_t moduleSize;  // data size of the module record when it has to be made
  TDict* blockStates;  // key -> TBlockState*, while an open or close of the key runs
  TDict* instances;    // key -> DbInstance*, while the key is open
};

inline DbData* DbDataOf(ModuleData* c) { return SliceOf<DbData>(c, gDbClass); }

// Selectors of '@DB ' (instance):
//  'Setu' (store, sig, size): sets up, 'TSAM' to the store, joins the store's pool; 'TSAM''s result.
//  'PInO' (key, ModuleData** out, eight more): opens key, making its instance through
//         'PmIM' on first use; 0, or 'PmIM''s error with nothing left recorded.
//  'PInC' (key): closes one use; the last one destroys the instance through 'PmID'.
//  'PInG' (key): the open instance; 0 while an open or close of key runs, or when not open.
//  'PInB' (key): 1 while key is open or an open or close of it runs, else 0.
//  'PmIM' (key, DbInstance*, eight more): makes the instance (default: a set-up '@Ins'); 0 or an error.
//  'PmID' (key, DbInstance* copy): destroys the instance (default: 'Dspo' to word 0).
//  'PmIS' (key, DbInstance*): copies the record into key's (made when absent); its count must be above 0.
//  'SdRR' the module record, 'SdMS' the module sig, 'PGTy' the store.
//  Store broadcasts: 'XTSL', 'XTSD', 'XTSC', 'XTTB' (busy while the DL is a key in use).
// Class methods of '@DB ':
//  'SdNw' (store, seven more): a controller of the class sharing the store's owner and
//         monitor, set up and told of the store's modules; the controller.
//  'TIni' (store): 'SdNw' (store).
// Selectors of '@DMD':
//  'PmSt' (store, provider) remembers the provider; 'PmEd' (provider) forgets it when it
//  is the one remembered; 'PmGP' answers it.
//  'PmFR' (p, selector, eight more): broadcasts 'FdRs' (store, modeler, ModuleData**
//         responder, int* found, selector, p, four more) to the pool keyed by the module
//         sig; the first member that claims the selector sets *responder and *found.
//         Then the result of selector (store, modeler, p, seven more) sent to the
//         responder, or kDbNoResponder.
