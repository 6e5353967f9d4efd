// Stopping and starting a service through the service control manager.
#include "hostio/internal.h"
#include "hostio/runtime.h"
#include "windows/winsvc.h"

namespace hostio {

namespace {

// The two handles of one request, closed together.
struct ServiceHandles {
  SC_HANDLE manager = nullptr;
  SC_HANDLE service = nullptr;
  ~ServiceHandles() {
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
  }
  // Opens the manager and the named service; false when either fails.
  bool Open(const TPCString* name) {
    manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager || !name) return false;
    service = OpenServiceW(manager, name->Data(), SERVICE_ALL_ACCESS);
    return service != nullptr;
  }
};

// The status; false when the query fails.
bool Query(SC_HANDLE service, SERVICE_STATUS* status) { return QueryServiceStatus(service, status) != 0; }

}  // namespace

int PCStopService(const TPCString* name) {
  if (!IsNT()) return -1;
  ServiceHandles h;
  if (!h.Open(name)) return -1;
  SERVICE_STATUS status{};
  if (!ControlService(h.service, SERVICE_CONTROL_STOP, &status)) return -1;
  if (!Query(h.service, &status)) return -1;
  DWORD start = GetTickCount();
  DWORD checkPoint = status.dwCheckPoint;
  while (status.dwCurrentState == SERVICE_STOP_PENDING) {
    DWORD wait = status.dwWaitHint / 10;
    if (wait < 1000) wait = 1000;
    if (wait > 10000) wait = 10000;
    Sleep(wait);
    if (!Query(h.service, &status)) return -1;
    if (status.dwCheckPoint > checkPoint) {
      start = GetTickCount();
      checkPoint = status.dwCheckPoint;
    } else if (GetTickCount() - start > status.dwWaitHint) {
      break;
    }
  }
  return status.dwCurrentState == SERVICE_STOPPED ? 0 : -1;
}

int PCStartService(const TPCString* name) {
  if (!IsNT()) return -1;
  ServiceHandles h;
  if (!h.Open(name)) return -1;
  return StartServiceW(h.service, 0, nullptr) ? 0 : -1;
}

}  // namespace hostio
