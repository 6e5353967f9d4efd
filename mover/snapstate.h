// What the archive writer tells a snapshot file about the segment it starts
// ('SFSI'): the values that identify the snapshot stored with the session.
#pragma once

#include <cstdint>

#include "footing/footing.h"
#include "tree/tree.h"

struct SnapState {
  uint32_t snapshotRefnum = 0;  // the snapshot's number in the storage set's catalog
  TTreeDate snapshotDate;       // the segment header's session date
  TTreeDate volumeDate;         // the segment header's volume date
  uint32_t volumeKind = 0;      // the first word of the tree's top information
  uint32_t treeClass = 0;       // the class sig of the volume's tree
  TString ownerName;
  TString volumeName;

  // Zeroes the words, resets the dates, empties the texts; 0.
  int Reset() {
    *this = SnapState{};
    return 0;
  }
};
