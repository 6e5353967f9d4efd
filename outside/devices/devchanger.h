// SCSI medium changers (SMC commands through the SCSI transport): which tape each slot
// and drive holds, and moving one into a changer's tape drive. Commands: TAPE.md.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "devices/devinternal.h"

// One element of a changer as READ ELEMENT STATUS tells it.
struct DevElement {
  uint16_t address = 0;
  uint8_t type = 0;           // 1 medium transport, 2 storage slot, 3 import/export, 4 drive
  bool full = false;
  bool sourceValid = false;
  uint16_t source = 0;        // where the medium came from
  std::string tag;            // the primary volume tag (barcode), blanks cut; empty when none
  bool addressValid = false;  // a drive: the SCSI target of its device is known
  uint8_t target = 0;
  uint8_t lun = 0;
};

// Reads the element status data of one READ ELEMENT STATUS answer (its header, pages
// and descriptors, primary volume tags when the page has them): false when it is damaged.
bool DevParseElements(const uint8_t* data, size_t n, std::vector<DevElement>* out);

// The changer's medium transport, storage and drive elements (type 0), or those of one type,
// each type asked for by itself: 0 or a code (kErrReadFault for a transport fault).
int DevChangerElements(int user, uint8_t type, std::vector<DevElement>* out);

// Puts a tape that passes test into the changer's drive, the drive whose device d describes
// (its tape, described by d->info, already failed the test): the tape in the drive goes back
// to its slot, then each slot's tape whose last look did not fail the test is moved in and
// probed. 0 with *info the tape's; kErrNotFound when no slot's does (the drive then empty);
// else a code. The changer's lock is held throughout; what each tape held is remembered by
// its volume tag (by its slot without one).
int DevChangerLoad(const DevDeviceData* d, const std::function<bool(const DevMediumInfo&)>& test,
                   DevMediumInfo* info);
// Whether the changer tells of a tape in the drive d describes (true when it cannot tell): a
// tape the changer did not put there is none of its own.
bool DevChangerDriveFull(const DevDeviceData* d);
// Forgets what the changers' tapes were seen to hold.
void DevChangerForget();
