// Named events shared between processes, and the services kept as files of
// the state folder: made, configured, described and deleted.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "windows/winfiles.h"
#include "windows/winsvc.h"
#include "windows/winsys.h"

namespace {

// Gives each test its own state folder, so events and services kept by one test are not met by the
// next. TearDown unsets the folder before its files are removed.
class KeptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kept-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    WinSetStateFolder(dir_);
  }
  void TearDown() override {
    WinSetStateFolder("");
    std::filesystem::remove_all(dir_);
  }
  // Runs body in a child process; its exit code.
  template <class F>
  static int InChild(F body) {
    pid_t pid = fork();
    // _exit skips the atexit handlers and stdio flushing that the child copied from the test
    // process, so buffered output is not written twice.
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by signal n answers 128 + n, so signal 11 gives 139 and a crash cannot pass
    // for the expected 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string dir_;
};

// ---- Named events ----

TEST_F(KeptTest, NamedEventIsOneEventForEveryHandle) {
  HANDLE a = CreateEventW(nullptr, 1, 0, u"Shared One");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  HANDLE b = CreateEventW(nullptr, 0, 1, u"Shared One");  // kinds and state kept
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  HANDLE c = OpenEventW(0, 0, u"Shared One");
  ASSERT_NE(c, nullptr);
  // Times out although b asked for an event already set. The two successful waits after SetEvent
  // then show that b's auto-reset request was ignored too, as an auto-reset event would let only
  // the first through.
  EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(a));
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_OBJECT_0);  // manual: stays set
  ASSERT_TRUE(ResetEvent(c));
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
  EXPECT_EQ(OpenEventW(0, 0, u"shared one"), nullptr);  // names keep their case
  EXPECT_EQ(GetLastError(), 2u);
  for (HANDLE h : {a, b, c}) CloseHandle(h);
  EXPECT_EQ(OpenEventW(0, 0, u"Shared One"), nullptr);  // gone with its last handle
}

TEST_F(KeptTest, AutoResetNamedEventReleasesOneWait) {
  HANDLE h = CreateEventW(nullptr, 0, 1, u"Auto");
  ASSERT_NE(h, nullptr);
  // The initial state of 1 satisfies this wait, which also resets the event, so the next wait
  // finds it unset.
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  CloseHandle(h);
}

TEST_F(KeptTest, NamedEventIsSetFromAnotherProcess) {
  HANDLE h = CreateEventW(nullptr, 1, 0, u"Across");
  ASSERT_NE(h, nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The child opens the event by name instead of using the inherited h, so the signal has to
    // travel through the name.
    HANDLE other = OpenEventW(0, 0, u"Across");
    _exit(other && SetEvent(other) ? 0 : 1);
  }
  EXPECT_EQ(WaitForSingleObject(h, 60000), WAIT_OBJECT_0);
  int status = 0;
  waitpid(pid, &status, 0);
  // The raw status is 0 only for a normal exit with code 0, so a child ended by a signal fails
  // here as well.
  EXPECT_EQ(status, 0);
  CloseHandle(h);
}

TEST_F(KeptTest, NamedEventOfAnEndedProcessIsGone) {
  // The child exits without closing its handle, so the end of the process alone must drop the
  // name. It makes the event set, so any state left behind would satisfy the last wait of this
  // test.
  EXPECT_EQ(InChild([] { return CreateEventW(nullptr, 1, 1, u"Left") ? 0 : 1; }), 0);
  EXPECT_EQ(OpenEventW(0, 0, u"Left"), nullptr);
  HANDLE h = CreateEventW(nullptr, 1, 0, u"Left");  // made afresh, not signalled
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  CloseHandle(h);
}

TEST_F(KeptTest, NamedEventNeedsStateFolderAndName) {
  // An empty name is an error (87), whereas the null name further down asks for an unnamed event.
  EXPECT_EQ(CreateEventW(nullptr, 1, 0, u""), nullptr);
  EXPECT_EQ(GetLastError(), 87u);
  // Without a state folder a named event fails with 3; the unnamed one needs no folder and is
  // still made.
  WinSetStateFolder("");
  EXPECT_EQ(CreateEventW(nullptr, 1, 0, u"Nowhere"), nullptr);
  EXPECT_EQ(GetLastError(), 3u);
  HANDLE plain = CreateEventW(nullptr, 1, 0, nullptr);
  EXPECT_NE(plain, nullptr);
  CloseHandle(plain);
}

// ---- Kept services ----

TEST_F(KeptTest, ServiceMadeConfiguredDescribedAndDeleted) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE s = CreateServiceW(manager, u"Test Svc", u"Shown", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, u"\"C:\\a b\\p\"", nullptr, nullptr,
                               nullptr, nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  // The same name in capitals collides: service names ignore case, unlike the event names above.
  EXPECT_EQ(CreateServiceW(manager, u"TEST SVC", nullptr, 0, 16, 2, 1, u"x", nullptr, nullptr, nullptr,
                           nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);

  DWORD needed = 0;
  // The call without a buffer fails with 122 but stores the size in needed. The second call passes
  // exactly that size, so the answer must be large enough for the strings too.
  EXPECT_FALSE(QueryServiceConfigW(s, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), 122u);
  // Aligned so the bytes can be used as the struct, with room beyond it for the strings its
  // pointers lead to.
  alignas(QUERY_SERVICE_CONFIGW) unsigned char buffer[1024];
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer);
  ASSERT_TRUE(QueryServiceConfigW(s, config, needed, &needed));
  EXPECT_EQ(config->dwServiceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(config->dwStartType, SERVICE_AUTO_START);
  EXPECT_EQ(std::u16string(config->lpBinaryPathName), u"\"C:\\a b\\p\"");
  EXPECT_EQ(std::u16string(config->lpDisplayName), u"Shown");
  EXPECT_EQ(std::u16string(config->lpServiceStartName), u"LocalSystem");

  // Another handle, as another program would open it, sees the changes.
  SC_HANDLE again = OpenServiceW(manager, u"test svc", SERVICE_ALL_ACCESS);
  ASSERT_NE(again, nullptr);
  // SERVICE_NO_CHANGE and the null arguments leave their settings alone, which is why the display
  // name is still "Shown" when read back below.
  ASSERT_TRUE(ChangeServiceConfigW(again, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE, u"D:\\q",
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  HMODULE advapi = LoadLibraryA("advapi32.dll");
  using Change2A = BOOL (*)(SC_HANDLE, DWORD, void*);
  // Looked up by name at run time, so the test also covers the export from advapi32.dll.
  auto change2 = reinterpret_cast<Change2A>(GetProcAddress(advapi, "ChangeServiceConfig2A"));
  ASSERT_NE(change2, nullptr);
  SERVICE_DESCRIPTIONA description{"Does things."};
  ASSERT_TRUE(change2(again, SERVICE_CONFIG_DESCRIPTION, &description));
  EXPECT_FALSE(change2(again, 2, &description));
  FreeLibrary(advapi);
  ASSERT_TRUE(QueryServiceConfigW(s, config, sizeof buffer, &needed));
  EXPECT_EQ(config->dwStartType, SERVICE_DEMAND_START);
  EXPECT_EQ(std::u16string(config->lpBinaryPathName), u"D:\\q");
  EXPECT_EQ(std::u16string(config->lpDisplayName), u"Shown");
  // Written as narrow text through one handle, read back as UTF-16 through the other.
  EXPECT_EQ(WinServiceDescription(s), u"Does things.");

  // Not running: stopped, and no control reaches it.
  SERVICE_STATUS status{};
  ASSERT_TRUE(QueryServiceStatus(s, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

  // Deleted through one handle and seen through the other: s is still open but its query reports
  // the mark for deletion, while opening by name already finds nothing.
  ASSERT_TRUE(DeleteService(again));
  EXPECT_FALSE(QueryServiceConfigW(s, config, sizeof buffer, &needed));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(OpenServiceW(manager, u"Test Svc", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  for (SC_HANDLE h : {s, again, manager}) CloseServiceHandle(h);
}

TEST_F(KeptTest, DispatcherConnectsOnlyWhenStartedByTheManager) {
  // The entry of nulls ends the table. The service body is empty because it is not expected to
  // run: no service manager started this process, so the dispatcher fails instead of connecting.
  static const SERVICE_TABLE_ENTRYW table[] = {{u"Test Svc", [](DWORD, char16_t**) {}}, {nullptr, nullptr}};
  EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  EXPECT_EQ(RegisterServiceCtrlHandlerW(u"Test Svc", [](DWORD) {}), nullptr);
}

TEST_F(KeptTest, ServicesNeedAStateFolder) {
  WinSetStateFolder("");
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  EXPECT_EQ(CreateServiceW(manager, u"S", nullptr, 0, 16, 2, 1, u"p", nullptr, nullptr, nullptr, nullptr,
                           nullptr),
            nullptr);
  // The same code that a named event gives when no state folder is set.
  EXPECT_EQ(GetLastError(), 3u);
  CloseServiceHandle(manager);
}

}  // namespace
