// Network resources and their enumeration, sessions on this server and the
// machine's user accounts.
#include "hostio/internal.h"
#include "hostio/netrecords.h"
#include "hostio/runtime.h"
#include "hostio/wireio.h"
#include "windows/wnet.h"

namespace hostio {

namespace {

// Wraps Windows networking and server calls in small objects that connect and name shares, and
// walk resources, sessions and accounts one record per call. The enumerators keep a batch with
// m_count and m_index, and go back to the system once the index reaches the count. TNetEnum needs
// StartEnum first, while the session and user enumerators fetch on their first Enum and start over
// after Reset. System errors go through MapAndLogErr, except that running out of items becomes
// kEnd.
constexpr int kEnd = -1024;
constexpr unsigned kNetEnumBuffer = 65535, kSessionBuffer = 65536;

// 259 (no more items) ends an enumeration without a log line.
int EnumFailure(const TPCString* object, const char* message, int err) {
  return err == int(ERROR_NO_MORE_ITEMS) ? kEnd : MapAndLogErr(object, message, err);
}

// The positions of the backslashes after the leading two: b (the server's
// end) and c (the share's end), -1 when missing; false without the leading two.
bool SplitName(const TPCString& n, short* b, short* c) {
  // For \\srv\share\dir b becomes 5 and c 11; for \\srv both are -1. On false neither is set, so
  // callers must test the result before reading them.
  if (n.Length() < 2 || n[0] != u'\\' || n[1] != u'\\') return false;
  *b = n.FindChar(u'\\', 2);
  *c = *b >= 0 ? n.FindChar(u'\\', short(*b + 1)) : -1;
  return true;
}

// Reads the fields in the order NetExport writes them, so the two must change together.
int ImportResource(TNetResource* r, const void* src, int size) {
  WireIn in("TNetResource", src, size);
  in.Block(4, "m_displayType");
  in.Field(r->m_displayType);
  in.Block(4, "m_usage");
  in.Field(r->m_usage);
  in.Member(&r->m_remoteName, "m_remoteName");
  return in.Finish();
}

}  // namespace

// ---- TNetResource ----

void TNetResource::Reset() {
  m_displayType = 0;
  m_usage = 0;
  m_remoteName.Clear();
}

int TNetResource::Connect(const TPCString* user, const TPCString* password) {
  m_remoteName.RemoveTrailingBackslash();
  int err = UNetAddConnection2(this, user, password);
  // A provider's own failure (a refused logon, say) comes as its extended error.
  if (err == int(ERROR_EXTENDED_ERROR)) {
    // extended is initialised before the call that fills it. When it stays 0, err keeps
    // ERROR_EXTENDED_ERROR and that code is mapped instead.
    int extended = 0, code = UNetGetLastError(nullptr, nullptr, &extended);
    if (extended) err = code;
  }
  return err ? MapAndLogErr(&m_remoteName, "TNetResource::Connect: UNetAddConnection2 failed", err) : 0;
}

int TNetResource::Disconnect(int force) {
  if (!IsValid()) return 0;
  // Connect strips the same backslash, so both calls name the share alike. The change stays in
  // m_remoteName.
  m_remoteName.RemoveTrailingBackslash();
  int err = UNetCancelConnection2(this, force);
  return err ? MapAndLogErr(&m_remoteName, "TNetResource::Disconnect: UNetCancelConnection2 failed", err) : 0;
}

int TNetResource::GetServerName(TPCString* out) const {
  short b, c;
  if (!SplitName(m_remoteName, &b, &c)) return -1102;
  const short n = m_remoteName.Length();
  if (b < 0 && n > 2) *out = m_remoteName.Mid(2, short(n - 2));
  else if (b <= 2) return -1102;
  else *out = m_remoteName.Mid(2, short(b - 2));
  return 0;
}

int TNetResource::GetVolumeName(TPCString* out) const {
  short b, c;
  // b <= 2 covers both a missing separator before the share (-1) and an empty server name (2).
  if (!SplitName(m_remoteName, &b, &c) || b <= 2) return -1102;
  const short n = m_remoteName.Length();
  if (c < 0) {
    if (n - b - 1 <= 0) return -1102;
    *out = m_remoteName.Mid(short(b + 1), short(n - b - 1));
  } else if (c == b + 1) {
    // Two backslashes in a row, as in \\srv\\dir, leave the share name empty.
    return -1102;
  } else {
    *out = m_remoteName.Mid(short(b + 1), short(c - b - 1));
  }
  return 0;
}

int TNetResource::GetServerInfo(uint32_t* major, uint32_t* minor, uint32_t* type, TPCString* comment) const {
  TPCString server;
  if (GetServerName(&server)) return -1102;
  // Asks about the server alone: \\srv\share becomes \\srv.
  server = TPCString(u"\\\\") + server;
  int err = UNetServerGetInfo(&server, major, minor, type, comment);
  return err ? MapAndLogErr(&server, "TNetResource::GetServerInfo: UNetServerGetInfo failed", err) : 0;
}

int TNetResource::NetExport(void* dest, int size) const {
  WireOut out(dest, size, NetStoreSize());
  out.Field(m_displayType);
  out.Field(m_usage);
  out.Member(m_remoteName);
  return out.Finish();
}

int TNetResource::NetImport(const void* src, int size) { return ImportWhole(this, ImportResource, src, size); }

// ---- TNetEnum ----

TNetEnum::~TNetEnum() { EndEnum(); }

int TNetEnum::StartEnum(const TNetResource* container, const TPCString* provider) {
  EndEnum();
  HANDLE handle = nullptr;
  int err = UNetOpenEnum(&handle, container, provider);
  if (err) return MapAndLogErr(container ? &container->m_remoteName : nullptr, "TNetEnum::StartEnum: UNetOpenEnum failed", err);
  m_handle = handle;
  // Equal count and index make the first Enum fetch a batch.
  m_count = m_index = 0;
  m_bufferSize = kNetEnumBuffer;
  // When this allocation fails the handle is still open; EndEnum or the destructor closes it.
  return m_buffer.SetSize(kNetEnumBuffer);
}

int TNetEnum::Enum(TNetResource* out) {
  if (m_index >= m_count) {
    // Each batch is requested with the full size again, whatever the previous call left here.
    m_bufferSize = kNetEnumBuffer;
    int err = UNetEnumResource(this);
    if (err) return EnumFailure(nullptr, "TNetEnum::Enum: UNetEnumResource failed", err);
  }
  int err = UNetGetResource(this, out);
  return err ? EnumFailure(nullptr, "TNetEnum::Enum: UNetEnumResource failed", err) : 0;
}

int TNetEnum::EndEnum() {
  // Having nothing open counts as success, so StartEnum and the destructor can call this
  // unconditionally.
  if (!m_handle) return 0;
  DWORD err = WNetCloseEnum(m_handle);
  if (err) return MapAndLogErr(nullptr, "TNetEnum::EndEnum: WNetCloseEnum failed", int(err));
  m_handle = nullptr;
  return 0;
}

// ---- Sessions ----

int TSessInfo::MessageBufferSend(const TPCString* message) const {
  int err = UNetMessageBufferSend(&m_clientName, nullptr, message);
  return err ? MapAndLogErr(&m_clientName, "TSessInfo::MessageBufferSend: UNetMessageBufferSend failed", err) : 0;
}

int TSessInfo::Delete() const {
  int err = UNetSessionDel(this);
  return err ? MapAndLogErr(&m_clientName, "TSessInfo::Delete: UNetSessionDel failed", err) : 0;
}

void TSessEnum::Reset() {
  m_resume = m_bufferSize = m_count = m_index = m_total = 0;
  // Enum takes a buffer size of 0 as the sign of a fresh start; without this the next call would
  // not fetch on 95/98.
  m_buffer.SetSize(0);
  if (m_netBuffer) UNetApiBufferFree(m_netBuffer);
  m_netBuffer = nullptr;
}

int TSessEnum::Enum(TSessInfo* out) {
  if (m_index >= m_count) {
    const bool first = m_buffer.GetSize() == 0;
    if (first) {
      int err = m_buffer.SetSize(kSessionBuffer);
      if (err) return err;
      m_bufferSize = kSessionBuffer;
    }
    // Another batch only while NT's resume handle says more remain: asked
    // again after the last batch, the system would start over.
    if (first || (IsNT() && m_resume != 0)) {
      int err = UNetSessionEnum(this);
      // ERROR_MORE_DATA means the batch is usable but not the last, so it is handled like success.
      if (err && err != int(ERROR_MORE_DATA))
        return EnumFailure(nullptr, "TSessEnum::Enum: UNetSessionEnum failed", err);
      m_index = 0;
    }
  }
  // Catches both an empty batch and the case above where no further fetch was due.
  if (m_index >= m_count) return kEnd;
  int err = UNetSessionGetInfo(this, out);
  if (err) return EnumFailure(nullptr, "TSessEnum::Enum: UNetSessionEnum failed", err);
  // Advances only after a successful read, so a failed one leaves the position on the same record.
  ++m_index;
  return 0;
}

// ---- Users ----

TUserEnum::~TUserEnum() {
  // The batch was allocated by the system's network API and has to go back through its own free
  // call.
  if (m_buffer) UNetApiBufferFree(m_buffer);
}

void TUserEnum::Reset() {
  if (m_buffer) UNetApiBufferFree(m_buffer);
  m_buffer = nullptr;
  m_resume = m_total = m_handedOut = m_count = m_index = 0;
}

int TUserEnum::Enum(TPCString* name) {
  if (m_index >= m_count) {
    // Cleared before the batch is freed, so the early returns below leave an empty position and no
    // pointer to freed memory.
    m_index = m_count = 0;
    if (m_buffer) UNetApiBufferFree(m_buffer);
    m_buffer = nullptr;
    // Stops without asking again once the reported total has been handed out: with 3 accounts in
    // one batch, the fourth call ends here. A total of 0 lets the first call through.
    if (m_total && m_handedOut >= m_total) return kEnd;
    uint32_t read = 0, total = 0;
    int err = UNetUserEnum(0, 2, &m_buffer, 8192, &read, &total, &m_resume);  // ordinary accounts
    if (err && err != int(ERROR_MORE_DATA)) return EnumFailure(nullptr, "TUserEnum::Enum: UNetUserEnum failed", err);
    // Without a buffer the count must be 0, or the code below would index a null pointer.
    m_count = m_buffer ? read : 0;
    m_total = total;
  }
  if (m_index >= m_count) return kEnd;
  // Level 0 records hold just one name pointer each, so the batch can be read as an array of
  // pointers.
  const char16_t* const* names = static_cast<const char16_t* const*>(m_buffer);
  *name = names[m_index] ? names[m_index] : u"";
  ++m_index;
  // Runs on across batches, unlike m_index, because it is compared with the total.
  ++m_handedOut;
  return 0;
}

}  // namespace hostio
