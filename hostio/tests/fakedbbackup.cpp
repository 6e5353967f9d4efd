// A stand-in database backup library (built as both "ntdsbcli" and
// "certadm"): backup lists and reads over files of the mapped drives, the
// restore calls recorded. Administrative-share paths \\server\X$\... are read
// as X:\....
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "fakedb.h"
#include "windows/winfiles.h"

// Answers the backup and restore calls of both database services from one state, gState. The
// exported names are thin shells over the helpers in the unnamed namespace, and the helpers that
// take a context refuse any but the address of gContext. Preparing a backup hands out that
// context; lists are then fetched and one file at a time is opened, read and closed. Restore calls
// keep part of their arguments in gState and write them to the calls file, if one is set.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Runs when the library is loaded, so the environment must be set before that; afterwards a test
// changes the state through FakeDbState.
FakeDb gState = [] {
  FakeDb s;
  s.online = FakeDbStartOnline();
  FakeDbSetUp(&s);
  return s;
}();
int gContext;  // its address is the backup or restore context
std::map<void*, HANDLE> gOpen;

// Copies one unit more than the list holds, the terminator of c_str(), which closes a list that
// carries just its zero-ended entries. The size is in bytes and leaves that unit out: a list of 3
// units gives an 8-byte buffer and a size of 6. The caller owns the copy.
char16_t* HandOut(const std::u16string& list, uint32_t* size) {
  auto* copy = static_cast<char16_t*>(std::malloc((list.size() + 1) * 2));
  std::memcpy(copy, list.c_str(), (list.size() + 1) * 2);
  *size = uint32_t(list.size() * 2);
  ++gState.handedOut;
  return copy;
}

int32_t List(void* context, const std::u16string& list, char16_t** out, uint32_t* size) {
  if (context != &gContext) return 6;
  *out = HandOut(list, size);
  return 0;
}

int32_t Online(const char16_t*, int* online) {
  *online = gState.online;
  return 0;
}

// Turns an administrative-share path into a drive path. In \\srv\C$\db\a.edb the search from unit
// 2 finds d = 5, unit 6 is the drive letter, unit 7 the $, and the rest from unit 8 gives
// C:\db\a.edb.
int32_t OpenFile(void* context, const char16_t* path, uint32_t, int64_t* size) {
  std::u16string p(path);
  if (context != &gContext || p.size() < 6 || p.compare(0, 2, u"\\\\") != 0) return 87;
  size_t d = p.find(u'\\', 2);
  // The length test must come before p[d + 2] is read; it also keeps the substr from d + 3 within
  // the text.
  if (d == std::u16string::npos || d + 2 >= p.size() || p[d + 2] != u'$') return 87;
  std::u16string local = p.substr(d + 1, 1) + u":" + p.substr(d + 3);
  HANDLE h = CreateFileW(local.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return int32_t(GetLastError());
  DWORD high = 0;
  DWORD low = GetFileSize(h, &high);
  *size = int64_t(uint64_t(high) << 32 | low);
  gOpen[context] = h;
  return 0;
}

int32_t Read(void* context, void* buffer, uint32_t size, uint32_t* read) {
  auto it = gOpen.find(context);
  if (it == gOpen.end()) return 6;
  DWORD n = 0;
  if (!ReadFile(it->second, buffer, size, &n, nullptr)) return int32_t(GetLastError());
  *read = n;
  // Zero bytes read is reported as 38. A 10-byte file read 4 at a time gives 4, 4, 2 and then 38
  // with a count of 0.
  return n ? 0 : 38;
}

int32_t Close(void* context) {
  auto it = gOpen.find(context);
  if (it == gOpen.end()) return 6;
  CloseHandle(it->second);
  // With the entry gone, a second Close or a late Read answers 6 instead of using a closed handle.
  gOpen.erase(it);
  return 0;
}

int32_t Count(void* context, int* counter) {
  if (context != &gContext) return 6;
  ++*counter;
  return 0;
}

int32_t Register(const char* call, void* context, const char16_t* checkpoint, const char16_t* logs,
                 const char16_t* const* map, int32_t count, const char16_t* backupLogs, uint32_t low,
                 uint32_t high) {
  // Recorded before the arguments are checked, so a refused call shows in the calls file too. The
  // map is read only when count says it has a pair.
  FakeDbRecord(call, {FakeDbUtf8(checkpoint), FakeDbUtf8(logs), FakeDbUtf8(count > 0 ? map[0] : nullptr),
                      FakeDbUtf8(count > 0 ? map[1] : nullptr), std::to_string(count),
                      FakeDbUtf8(backupLogs), std::to_string(low), std::to_string(high)});
  // Just one pair is taken. From here on checkpoint and map[0] must not be null, as they are
  // assigned to strings.
  if (context != &gContext || count != 1) return 87;
  gState.checkpoint = checkpoint;
  gState.database = map[0];
  gState.lowLog = low;
  gState.highLog = high;
  ++gState.registered;
  return 0;
}

}  // namespace

EXPORT FakeDb* FakeDbState() { return &gState; }

EXPORT int32_t DsIsNTDSOnlineW(const char16_t* s, int* o) { return Online(s, o); }
EXPORT int32_t CertSrvIsServerOnlineW(const char16_t* s, int* o) { return Online(s, o); }

// The token is copied without a terminator, so size alone gives its length, 5 for the default. It
// counts as handed out because the caller has to free it.
EXPORT int32_t DsBackupPrepareW(const char16_t*, uint32_t, uint32_t, void** token, uint32_t* size,
                                void** context) {
  *token = std::malloc(gState.token.size());
  std::memcpy(*token, gState.token.data(), gState.token.size());
  *size = uint32_t(gState.token.size());
  *context = &gContext;
  ++gState.prepared;
  ++gState.handedOut;
  return 0;
}
EXPORT int32_t CertSrvBackupPrepareW(const char16_t*, uint32_t, uint32_t, void** context) {
  *context = &gContext;
  ++gState.prepared;
  return 0;
}

#define LIST_CALL(name, member) \
  EXPORT int32_t name(void* c, char16_t** out, uint32_t* size) { return List(c, gState.member, out, size); }
LIST_CALL(DsBackupGetDatabaseNamesW, names)
LIST_CALL(CertSrvBackupGetDatabaseNamesW, names)
LIST_CALL(DsBackupGetBackupLogsW, logs)
LIST_CALL(CertSrvBackupGetBackupLogsW, logs)
LIST_CALL(CertSrvBackupGetDynamicFileListW, dynamic)
LIST_CALL(DsRestoreGetDatabaseLocationsW, locations)
LIST_CALL(CertSrvRestoreGetDatabaseLocationsW, locations)

EXPORT int32_t DsBackupOpenFileW(void* c, const char16_t* p, uint32_t h, int64_t* s) { return OpenFile(c, p, h, s); }
EXPORT int32_t CertSrvBackupOpenFileW(void* c, const char16_t* p, uint32_t h, int64_t* s) { return OpenFile(c, p, h, s); }
EXPORT int32_t DsBackupRead(void* c, void* b, uint32_t s, uint32_t* r) { return Read(c, b, s, r); }
EXPORT int32_t CertSrvBackupRead(void* c, void* b, uint32_t s, uint32_t* r) { return Read(c, b, s, r); }
EXPORT int32_t DsBackupClose(void* c) { return Close(c); }
EXPORT int32_t CertSrvBackupClose(void* c) { return Close(c); }
EXPORT int32_t DsBackupTruncateLogs(void* c) { return Count(c, &gState.truncated); }
EXPORT int32_t CertSrvBackupTruncateLogs(void* c) { return Count(c, &gState.truncated); }
EXPORT int32_t DsBackupEnd(void* c) { return Count(c, &gState.ended); }
EXPORT int32_t CertSrvBackupEnd(void* c) { return Count(c, &gState.ended); }
EXPORT void DsBackupFree(void* b) {
  ++gState.freed;
  std::free(b);
}
EXPORT void CertSrvBackupFree(void* b) { DsBackupFree(b); }

EXPORT int32_t DsRestorePrepareW(const char16_t* server, uint32_t flags, void* token, uint32_t size,
                                 void** context) {
  FakeDbRecord("DsRestorePrepareW", {FakeDbUtf8(server), std::to_string(flags),
                                     std::string(static_cast<const char*>(token), size)});
  // Taken by length, as the token has no terminator and may hold zero bytes.
  gState.restoreToken.assign(static_cast<const char*>(token), size);
  *context = &gContext;
  return 0;
}
EXPORT int32_t CertSrvRestorePrepareW(const char16_t* server, uint32_t flags, void** context) {
  FakeDbRecord("CertSrvRestorePrepareW", {FakeDbUtf8(server), std::to_string(flags)});
  *context = &gContext;
  return 0;
}
EXPORT int32_t DsRestoreRegisterW(void* c, const char16_t* cp, const char16_t* l, const char16_t* const* m,
                                  int32_t n, const char16_t* b, uint32_t lo, uint32_t hi) {
  return Register("DsRestoreRegisterW", c, cp, l, m, n, b, lo, hi);
}
EXPORT int32_t CertSrvRestoreRegisterW(void* c, const char16_t* cp, const char16_t* l, const char16_t* const* m,
                                       int32_t n, const char16_t* b, uint32_t lo, uint32_t hi) {
  return Register("CertSrvRestoreRegisterW", c, cp, l, m, n, b, lo, hi);
}
// The result r goes to the calls file alone; the counter rises whatever r says.
EXPORT int32_t DsRestoreRegisterComplete(void* c, int32_t r) {
  FakeDbRecord("DsRestoreRegisterComplete", {std::to_string(r)});
  return Count(c, &gState.completed);
}
EXPORT int32_t CertSrvRestoreRegisterComplete(void* c, int32_t r) {
  FakeDbRecord("CertSrvRestoreRegisterComplete", {std::to_string(r)});
  return Count(c, &gState.completed);
}
EXPORT int32_t DsRestoreEnd(void* c) {
  FakeDbRecord("DsRestoreEnd");
  return Count(c, &gState.restoreEnded);
}
EXPORT int32_t CertSrvRestoreEnd(void* c) {
  FakeDbRecord("CertSrvRestoreEnd");
  return Count(c, &gState.restoreEnded);
}
EXPORT int32_t CertSrvServerControlW(const char16_t*, uint32_t control, uint32_t*, uint8_t**) {
  FakeDbRecord("CertSrvServerControlW", {std::to_string(control)});
  // A set result refuses the call before controls or online change, though the call is already in
  // the calls file.
  if (gState.controlResult) return gState.controlResult;
  gState.controls.push_back(control);
  // Control 1 takes the service offline, 3 brings it back, and others leave it: after 1 and 3,
  // controls holds both and online is 1.
  gState.online = control == 1 ? 0 : control == 3 ? 1 : gState.online;
  return 0;
}
