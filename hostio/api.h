// hostio: the Windows host-access library. Everything it offers lives in
// namespace hostio; only what is marked HIO_API leaves the library.
#pragma once

#if defined(HIO_BUILD)
#define HIO_API __attribute__((visibility("default")))
#else
#define HIO_API
#endif

namespace hostio {

// Result codes of hostio besides the mapped Windows errors (errmap.h).
enum : int {
  kHioUnmapped = -1001,      // a Windows error with no system code
  kHioMemFailed = -3100,     // an allocation failed
  kHioMemBad = -3101,        // a bad block or an impossible request
  kHioWireShort = -3102,     // a wire record too short or malformed for import
  kHioWireNoRoom = -3103,    // no room to export a wire record
  kHioPersistSwapped = -690, // a persist header in the other byte order
  kHioPersistBad = -691,     // a malformed persist header
  kHioPersistTag = -692,     // a persist header of another tag
  kHioPersistOld = -693,     // a record too old
  kHioPersistNew = -694,     // a record too new
  kHioPathTooLong = -1013,   // a path that would pass the string limit (as Windows error 206)
};

}  // namespace hostio
