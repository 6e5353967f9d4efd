// The Windows layer's network members: WNet connections and enumerations,
// and the sessions of the server API (bound at run time).
#include <algorithm>
#include <cstring>

#include "hostio/internal.h"
#include "hostio/netrecords.h"
#include "hostio/runtime.h"
#include "windows/wnet.h"

namespace hostio {

namespace {


// Windows' "more data" becomes the layer's "buffer too small".
int Fixed(DWORD err) { return err == ERROR_MORE_DATA ? 87 : int(err); }

// Frees a batch the NT server API allocated.
void FreeNetBuffer(void* buffer) {
  using Fn = DWORD (*)(void*);
  // A null batch, or a system where the function was not bound, makes this a no-op, so callers
  // pass on whatever pointer they hold without testing it.
  if (buffer && RunTimeLinking().NetApiBufferFree)
    reinterpret_cast<Fn>(RunTimeLinking().NetApiBufferFree)(buffer);
}

}  // namespace

// The last batch UNetSessionEnum stored belongs to the enumeration object, so records read from it
// must not be used once the object is gone.
TSessEnum::~TSessEnum() { FreeNetBuffer(m_netBuffer); }

// Picks one of three starting points: no resource or an empty remote name opens the top of the
// network, a network entry opens that provider's tree, and any other resource opens as a container
// under its remote name. The provider argument counts only in the third case.
int UNetOpenEnum(HANDLE* handle, const TNetResource* resource, const TPCString* provider) {
  const bool top = !resource || resource->m_remoteName.IsEmpty();
  const bool network = !top && resource->m_displayType == RESOURCEDISPLAYTYPE_NETWORK;
  const TPCString* givenProvider = provider && !provider->IsEmpty() ? provider : nullptr;
  const TPCString* remote = top || network ? nullptr : &resource->m_remoteName;
  // A network entry's remote name is really its provider's name, so it moves to the provider field
  // and the remote name stays null.
  const TPCString* prov = network ? &resource->m_remoteName : givenProvider;
  DWORD display = 0, usage = RESOURCEUSAGE_CONTAINER;
  if (IsNT() && !top) display = resource->m_displayType, usage = resource->m_usage;
  if (IsNT()) {
    // NETRESOURCEW wants writable pointers, hence the local copies; they must outlive the open
    // call, since nr only points into them.
    TPCString r(remote ? *remote : TPCString()), p(prov ? *prov : TPCString());
    NETRESOURCEW nr{RESOURCE_GLOBALNET, RESOURCETYPE_DISK, display, usage, nullptr,
                    remote ? r.GetBuffer(-1) : nullptr, nullptr, prov ? p.GetBuffer(-1) : nullptr};
    DWORD err = WNetOpenEnumW(RESOURCE_GLOBALNET, RESOURCETYPE_DISK, 0, top ? nullptr : &nr, handle);
    r.ReleaseBuffer(-1);
    p.ReleaseBuffer(-1);
    return int(err);
  }
  Ansi r(remote), p(prov);
  NETRESOURCEA nr{RESOURCE_GLOBALNET, RESOURCETYPE_DISK, display, usage, nullptr,
                  const_cast<char*>(r.get()), nullptr, const_cast<char*>(p.get())};
  return int(WNetOpenEnumA(RESOURCE_GLOBALNET, RESOURCETYPE_DISK, 0, top ? nullptr : &nr, handle));
}

// Fetches the next batch into m_buffer and rewinds m_index, so UNetGetResource can then hand out
// the entries one by one. The count of 0xFFFFFFFF asks for as many entries as fit.
int UNetEnumResource(TNetEnum* e) {
  DWORD count = 0xFFFFFFFFu;
  // The smaller of the two sizes keeps Windows inside the memory really held, even if m_bufferSize
  // was raised without growing m_buffer.
  DWORD size = std::min(e->m_bufferSize, e->m_buffer.GetSize());
  DWORD err = IsNT() ? WNetEnumResourceW(e->m_handle, &count, e->m_buffer.MemPtr(), &size)
                     : WNetEnumResourceA(e->m_handle, &count, e->m_buffer.MemPtr(), &size);
  // After ERROR_MORE_DATA this is the size a single entry needs; a retry helps only once m_buffer
  // has grown to it.
  e->m_bufferSize = size;
  // A failed fetch leaves no entries, so stale records of the previous batch cannot be read.
  e->m_count = err ? 0 : count;
  e->m_index = 0;
  return int(err);
}

// ERROR_NO_MORE_ITEMS here means that the current batch is used up; whether the enumeration itself
// is over is known only from the next UNetEnumResource.
int UNetGetResource(TNetEnum* e, TNetResource* resource) {
  if (e->m_index >= e->m_count) return int(ERROR_NO_MORE_ITEMS);
  const auto* base = static_cast<const uint8_t*>(e->m_buffer.MemPtr());
  if (IsNT()) {
    NETRESOURCEW nr;
    // Copying the record out avoids relying on the alignment of the raw buffer. Its string
    // pointers still lead into m_buffer.
    memcpy(&nr, base + e->m_index * sizeof nr, sizeof nr);
    resource->m_displayType = nr.dwDisplayType;
    resource->m_usage = nr.dwUsage;
    resource->m_remoteName = nr.lpRemoteName ? nr.lpRemoteName : u"";
  } else {
    NETRESOURCEA nr;
    memcpy(&nr, base + e->m_index * sizeof nr, sizeof nr);
    resource->m_displayType = nr.dwDisplayType;
    resource->m_usage = nr.dwUsage;
    // An entry without a remote name takes its provider's name, which is the form UNetOpenEnum
    // expects for a network entry.
    const char* name = nr.lpRemoteName ? nr.lpRemoteName : nr.lpProvider;
    resource->m_remoteName.AssignAnsi(name ? name : "");
  }
  ++e->m_index;
  return 0;
}

int UNetAddConnection2(const TNetResource* resource, const TPCString* user,
                       const TPCString* password) {
  // An empty user name becomes null, which makes Windows use the default user. The password gets
  // no such treatment here.
  const TPCString* u = user && !user->IsEmpty() ? user : nullptr;
  if (IsNT()) {
    TPCString r(resource->m_remoteName);
    // The null local name makes a connection without a drive letter.
    NETRESOURCEW nr{0, RESOURCETYPE_DISK, 0, 0, nullptr, r.GetBuffer(-1), nullptr, nullptr};
    // Windows takes the password before the user, the reverse of this function's parameters.
    DWORD err = WNetAddConnection2W(&nr, WideOrNull(password), WideOrNull(u), 0);
    r.ReleaseBuffer(-1);
    return int(err);
  }
  Ansi r(&resource->m_remoteName), us(u), pw(password);
  NETRESOURCEA nr{0, RESOURCETYPE_DISK, 0, 0, nullptr, const_cast<char*>(r.get()), nullptr, nullptr};
  return int(WNetAddConnection2A(&nr, pw.get(), us.get(), 0));
}

// Cancels by remote name, which matches the connections without a drive letter that
// UNetAddConnection2 makes. With force 0 the call fails while files are open on the connection.
int UNetCancelConnection2(const TNetResource* resource, int force) {
  if (IsNT()) return int(WNetCancelConnection2W(resource->m_remoteName.Data(), 0, force));
  return int(WNetCancelConnection2A(Ansi(&resource->m_remoteName).get(), 0, force));
}

int UNetGetConnection(const TPCString* path, TPCString* remote) {
  // Windows wants the bare device name, so X:\folder is cut to X:. The min keeps the cut within a
  // path shorter than two units.
  TPCString local = path->Left(short(std::min<int>(2, path->Length())));
  DWORD length = MAX_PATH, err;
  if (IsNT()) {
    char16_t* b = remote->GetBuffer(MAX_PATH);
    b[0] = 0;
    err = WNetGetConnectionW(local.Data(), b, &length);
    // A failed call may leave anything in the buffer; the null at its start makes the result
    // empty.
    if (err) b[0] = 0;
    remote->ReleaseBuffer(0);
  } else {
    char* b = remote->GetBufferAnsi(MAX_PATH);
    b[0] = 0;
    err = WNetGetConnectionA(Ansi(&local).get(), b, &length);
    if (err) b[0] = 0;
    remote->ReleaseBufferAnsi();
  }
  // A share name that does not fit in MAX_PATH therefore comes back as 87, not as ERROR_MORE_DATA.
  return Fixed(err);
}

int UNetGetUser(const TPCString* path, TPCString* user) {
  TPCString name(*path);
  if (name.Length() > 0 && name[short(name.Length() - 1)] == u'\\') name = name.Left(short(name.Length() - 1));
  DWORD length = MAX_PATH, err;
  if (IsNT()) {
    char16_t* b = user->GetBuffer(MAX_PATH);
    b[0] = 0;
    err = WNetGetUserW(name.Data(), b, &length);
    if (err) b[0] = 0;
    user->ReleaseBuffer(0);
  } else {
    char* b = user->GetBufferAnsi(MAX_PATH);
    b[0] = 0;
    err = WNetGetUserA(Ansi(&name).get(), b, &length);
    if (err) b[0] = 0;
    user->ReleaseBufferAnsi();
  }
  // Any failure, such as a local drive without a connection, falls back to the local user, so the
  // WNet error itself never reaches the caller.
  return err ? UGetUserName(user) : 0;
}

// The result has to be read together with *extended: nonzero with 1 is the network provider's own
// code, nonzero with 0 means that the query itself failed, and 0 means that no provider error is
// recorded.
int UNetGetLastError(TPCString* text, TPCString* provider, int* extended) {
  // Windows needs both buffers, so an output the caller did not ask for goes to a scratch string.
  TPCString scratchText, scratchProvider;
  TPCString* t = text ? text : &scratchText;
  TPCString* p = provider ? provider : &scratchProvider;
  DWORD code = 0, err;
  *extended = 0;
  if (IsNT()) {
    char16_t* tb = t->GetBuffer(1024);
    char16_t* pb = p->GetBuffer(1024);
    tb[0] = pb[0] = 0;
    err = WNetGetLastErrorW(&code, tb, 1024, pb, 1024);
    if (err) tb[0] = pb[0] = 0;
    t->ReleaseBuffer(0);
    p->ReleaseBuffer(0);
  } else {
    char* tb = t->GetBufferAnsi(1024);
    char* pb = p->GetBufferAnsi(1024);
    tb[0] = pb[0] = 0;
    err = WNetGetLastErrorA(&code, tb, 1024, pb, 1024);
    if (err) tb[0] = pb[0] = 0;
    t->ReleaseBufferAnsi();
    p->ReleaseBufferAnsi();
  }
  if (err) return int(err);
  if (code) {
    *extended = 1;
    return int(code);
  }
  return 0;
}

// Loads the next batch of sessions for UNetSessionGetInfo. ERROR_MORE_DATA is returned along with
// usable records, so callers must treat it as a partial success; 1 means that the function is not
// bound.
int UNetSessionEnum(TSessEnum* e) {
  const TRunTimeLinking& rt = RunTimeLinking();
  if (IsNT()) {
    using Fn = DWORD (*)(const char16_t*, const char16_t*, const char16_t*, DWORD, void**, DWORD,
                         DWORD*, DWORD*, DWORD*);
    if (!rt.nt.NetSessionEnum) return 1;
    FreeNetBuffer(e->m_netBuffer);
    // Cleared right after the free, so that an early return below cannot leave the destructor a
    // pointer to free twice.
    e->m_netBuffer = nullptr;
    e->m_count = e->m_index = 0;
    void* buffer = nullptr;
    // The resume value carries the position from one call to the next; altering m_resume in
    // between would repeat or skip sessions.
    DWORD read = 0, total = 0, resume = e->m_resume;
    // Level 1 fixes the record layout that UNetSessionGetInfo reads as SessionInfo1.
    DWORD err = reinterpret_cast<Fn>(rt.nt.NetSessionEnum)(nullptr, nullptr, nullptr, 1, &buffer,
                                                           e->m_bufferSize, &read, &total, &resume);
    e->m_resume = resume;
    if (err != 0 && err != ERROR_MORE_DATA) {
      FreeNetBuffer(buffer);
      return int(err);
    }
    e->m_netBuffer = buffer;
    e->m_count = buffer ? read : 0;
    e->m_total = total;
    return int(err);
  }
  using Fn = unsigned (*)(const char*, short, char*, unsigned short, unsigned short*,
                          unsigned short*);
  if (!rt.w9x.NetSessionEnum) return 1;
  e->m_count = e->m_index = 0;
  // The size travels as an unsigned short, so a buffer of 100000 bytes is offered as 65535;
  // without the cap the cast would pass 34464.
  unsigned size = std::min({e->m_bufferSize, e->m_buffer.GetSize(), 65535u});
  unsigned short read = 0, total = 0;
  unsigned err = reinterpret_cast<Fn>(rt.w9x.NetSessionEnum)(
      nullptr, 50, static_cast<char*>(e->m_buffer.MemPtr()), uint16_t(size), &read, &total);
  if (err != 0 && err != ERROR_MORE_DATA) return int(err);
  // Never more records than the buffer holds.
  e->m_count = std::min<uint32_t>(read, size / sizeof(SessionInfo50));
  // This call has no resume value, so when m_total exceeds m_count the rest can be had only with a
  // larger buffer.
  e->m_total = total;
  return int(err);
}

// Unlike UNetGetResource this does not advance m_index; the caller steps it to reach the next
// session.
int UNetSessionGetInfo(const TSessEnum* e, TSessInfo* info) {
  if (e->m_index >= e->m_count) return int(ERROR_NO_MORE_ITEMS);
  if (IsNT()) {
    if (!e->m_netBuffer) return int(ERROR_NO_MORE_ITEMS);
    const SessionInfo1& s = static_cast<const SessionInfo1*>(e->m_netBuffer)[e->m_index];
    info->m_clientName = s.clientName ? s.clientName : u"";
    info->m_openFiles = s.openFiles;
    return 0;
  }
  SessionInfo50 s;
  memcpy(&s, static_cast<const uint8_t*>(e->m_buffer.MemPtr()) + e->m_index * sizeof s, sizeof s);
  info->m_clientName.AssignAnsi(s.clientName ? s.clientName : "");
  info->m_openFiles = s.openFiles;
  return 0;
}

// Windows wants the client as \\name, so m_clientName must come without backslashes: PC1 is sent
// as \\PC1. On NT the null user name ends all sessions from that computer.
int UNetSessionDel(const TSessInfo* info) {
  const TRunTimeLinking& rt = RunTimeLinking();
  TPCString client(u"\\\\");
  client += info->m_clientName;
  if (IsNT()) {
    using Fn = DWORD (*)(const char16_t*, const char16_t*, const char16_t*);
    if (!rt.nt.NetSessionDel) return 1;
    return int(reinterpret_cast<Fn>(rt.nt.NetSessionDel)(nullptr, client.Data(), nullptr));
  }
  using Fn = unsigned (*)(const char*, const char*, short);
  if (!rt.w9x.NetSessionDel) return 1;
  return int(reinterpret_cast<Fn>(rt.w9x.NetSessionDel)(nullptr, Ansi(&client).get(), 0));
}

}  // namespace hostio
