// Backup streams: only the abort form, which ends a read or write sequence
// and frees its context, is carried out here.
#include "windows/internal.h"
#include "windows/winfiles.h"

namespace {

BOOL Backup(HANDLE file, BOOL abort, void** context) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return 0;
  if (!abort) return winimpl::Fail(50, 0);  // stream form not carried out
  if (context) *context = nullptr;
  return 1;
}

}  // namespace

BOOL BackupRead(HANDLE file, uint8_t*, DWORD, DWORD* done, BOOL abort, BOOL, void** context) {
  if (done) *done = 0;
  return Backup(file, abort, context);
}

BOOL BackupWrite(HANDLE file, uint8_t*, DWORD, DWORD* done, BOOL abort, BOOL, void** context) {
  if (done) *done = 0;
  return Backup(file, abort, context);
}
