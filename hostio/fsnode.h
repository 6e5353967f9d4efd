// File and folder information records filled by the Windows layer.
#pragma once

#include <cstdint>

#include "hostio/api.h"
#include "hostio/folderloc.h"
#include "hostio/pcstring.h"

namespace hostio {

// What a listing or an open file tells about one file or folder. Times are
// 64-bit file times, UTC or local as the filling call was asked.
struct HIO_API VPcFsNodeInfo {
  uint32_t m_word0 = 0;             // carried
  uint64_t m_size1 = 0, m_size2 = 0;  // both receive the file's size
  uint32_t m_kind = 0;              // 2 for a volume root
  uint32_t m_word6 = 0;
  uint32_t m_words7[4] = {};        // carried
  TPCString m_name;
  uint32_t m_attributes = 0;
  uint64_t m_created = 0, m_modified = 0, m_accessed = 0;
  uint32_t m_volSerial = 0;         // from an open file or a volume root only
  uint32_t m_links = 0;
  uint64_t m_fileIndex = 0;
  TPCString m_altname;              // the 8.3 name
  TPCFolderLoc m_parFolder;         // the folder holding the entry

  // Back to the state of construction; answers 0.
  int Reset();
};

}  // namespace hostio
