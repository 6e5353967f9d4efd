// The service control manager over a table of installed services.
#include <map>
#include <mutex>
#include <string>

#include "windows/internal.h"
#include "windows/winsvc.h"

namespace {

std::u16string Folded(const char16_t* s) {
  std::u16string out;
  for (; s && *s; ++s) out += (*s >= u'A' && *s <= u'Z') ? char16_t(*s + 32) : *s;
  return out;
}

struct Open {
  bool manager;
  std::u16string name;  // the service's folded name
};

struct Table {
  std::mutex mu;
  std::map<std::u16string, WinService*> services;
  std::map<uintptr_t, Open> handles;
  uintptr_t next = 0x5C0000;
};

Table& T() {
  static Table* t = new Table;
  return *t;
}

SC_HANDLE NewHandle(Table& t, Open o) {
  uintptr_t v = t.next;
  t.next += 4;
  t.handles.emplace(v, std::move(o));
  return reinterpret_cast<SC_HANDLE>(v);
}

// The service behind an open service handle, or null with the error set.
WinService* ServiceOf(SC_HANDLE h) {
  Table& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  auto it = t.handles.find(reinterpret_cast<uintptr_t>(h));
  if (it == t.handles.end() || it->second.manager) {
    SetLastError(6);
    return nullptr;
  }
  auto s = t.services.find(it->second.name);
  if (s == t.services.end()) {
    SetLastError(1072);  // marked for delete
    return nullptr;
  }
  return s->second;
}

BOOL Answer(bool ok, DWORD error) {
  if (!ok) SetLastError(error ? error : 31);
  return ok ? 1 : 0;
}

}  // namespace

SC_HANDLE OpenSCManagerW(const char16_t* machine, const char16_t* database, DWORD) {
  if (machine && *machine) return winimpl::Fail<SC_HANDLE>(1722, nullptr);
  if (database) return winimpl::Fail<SC_HANDLE>(1065, nullptr);
  Table& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  return NewHandle(t, Open{true, {}});
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, const char16_t* name, DWORD) {
  Table& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  auto it = t.handles.find(reinterpret_cast<uintptr_t>(manager));
  if (it == t.handles.end() || !it->second.manager) return winimpl::Fail<SC_HANDLE>(6, nullptr);
  if (!name) return winimpl::Fail<SC_HANDLE>(123, nullptr);
  std::u16string key = Folded(name);
  if (!t.services.count(key)) return winimpl::Fail<SC_HANDLE>(1060, nullptr);
  return NewHandle(t, Open{false, key});
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  WinService* s = ServiceOf(service);
  if (!s) return 0;
  DWORD error = 0;
  SERVICE_STATUS ignored{};
  bool ok = s->Control(control, status ? status : &ignored, &error);
  return Answer(ok, error);
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
  WinService* s = ServiceOf(service);
  if (!s) return 0;
  DWORD error = 0;
  SERVICE_STATUS ignored{};
  bool ok = s->Query(status ? status : &ignored, &error);
  return Answer(ok, error);
}

BOOL StartServiceW(SC_HANDLE service, DWORD, const char16_t**) {
  WinService* s = ServiceOf(service);
  if (!s) return 0;
  DWORD error = 0;
  bool ok = s->Start(&error);
  return Answer(ok, error);
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  Table& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  if (!t.handles.erase(reinterpret_cast<uintptr_t>(handle))) return winimpl::Fail<BOOL>(6, 0);
  return 1;
}

void WinServiceInstall(const char16_t* name, WinService* service) {
  Table& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  if (service)
    t.services[Folded(name)] = service;
  else
    t.services.erase(Folded(name));
}
