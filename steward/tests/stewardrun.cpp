// Running steward as a real process over a shared state folder.
#include "stewardrun.h"

#include <fcntl.h>
#include <spawn.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "windows/winfiles.h"
#include "windows/winreg.h"

// Starts steward as a child process, waits for what it leaves in the shared state folder, and
// gives the fixture a temporary place to do this in. StewardStart spawns with an environment built
// from the StewardPlace, StewardWaitUntil watches the folders until a condition holds, and
// StewardWait collects the exit code; StewardPass chains the three. SetUp must point the test
// process at the same state folder before a test uses the Windows calls, or test and child would
// look at different machines.
extern char** environ;

pid_t StewardStart(const StewardPlace& place, const std::vector<std::string>& args, const std::string& program,
                   const std::vector<std::string>& extraEnv) {
  std::string bin = program.empty() ? STEWARD_BIN : program;
  std::vector<std::string> text{bin};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of text, so text has to be complete before they are taken:
  // a later insert could move the strings. The same holds for env and envp below.
  for (std::string& t : text) argv.push_back(t.data());
  argv.push_back(nullptr);
  std::vector<std::string> env{"KESTRUM_WINDOWS_STATE=" + place.state, "KESTRUM_FAKEDB_CALLS=" + place.calls};
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  // KESTRUM_ variables of the test's own environment are left out, so the child sees just those
  // set here or passed in extraEnv.
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("KESTRUM_", 0) != 0) env.push_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, place.dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int err = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(err, 0) << bin;
  return err ? -1 : pid;
}

int StewardWait(pid_t pid) {
  int status = 0;
  // A failed StewardStart hands in -1, which waitpid would take as "any child".
  if (pid <= 0) return -1;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // For example, a child ended by SIGKILL (9) gives 137, while a plain exit(3) gives 3.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool StewardWaitUntil(const StewardPlace& place, const std::function<bool()>& condition) {
  // Everything the tests wait for lands in the state folder's files: each
  // change there wakes the wait, which then asks again (asking may itself
  // touch the event folder's lock file and so wake it once more).
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return condition();
  const uint32_t mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB;
  for (const std::string& folder :
       {place.dir, place.state, place.Windows(), place.state + "/events", place.state + "/services"})
    inotify_add_watch(watch, folder.c_str(), mask);  // a folder not made yet shows as its parent's create
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Asked after the watches are set, so a change between this answer and the poll still wakes the
  // wait.
  bool met = condition();
  while (!met) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{watch, POLLIN, 0};
    if (poll(&p, 1, int(left.count())) > 0) {
      alignas(inotify_event) char buf[4096];
      // Empties the queue before the condition is asked again; an event arriving from then on
      // stays queued and ends the next poll at once.
      while (read(watch, buf, sizeof buf) > 0) {
      }
      // Folders made since the last wake get their watch here, ahead of the next question, so
      // files already in them are seen by the condition. For a folder already watched this merely
      // sets the same mask again.
      for (const char* sub : {"/events", "/services"})
        inotify_add_watch(watch, (place.state + sub).c_str(), mask);
    }
    met = condition();
  }
  close(watch);
  return met;
}

void StewardPass(const StewardPlace& place, const std::string& lastBox, const std::vector<std::string>& extraEnv) {
  pid_t pass = StewardStart(place, {"-a"}, "", extraEnv);
  EXPECT_TRUE(StewardWaitUntil(place, [&] {
    return StewardSlurp(place.Messages()).find(lastBox) != std::string::npos;
  })) << StewardSlurp(place.Messages());
  // The first process is still running at this point; it is collected after the "-s" run has ended
  // with 0.
  EXPECT_EQ(StewardWait(StewardStart(place, {"-s"})), 0);
  EXPECT_EQ(StewardWait(pass), 0);
}

std::string StewardSlurp(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void StewardTest::SetUp() {
  // An empty TMPDIR counts as unset.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/steward.XXXXXX";
  // mkdtemp writes the real name over the X's in pattern, so the paths below are built after it.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  place_ = {pattern, pattern + "/state", pattern + "/calls.log"};
  dir_ = place_.dir;
  state_ = place_.state;
  windows_ = place_.Windows();
  messages_ = place_.Messages();
  events_ = place_.Events();
  calls_ = place_.calls;
  ASSERT_EQ(mkdir(state_.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(windows_.c_str(), 0755), 0);
  // As steward sets itself up, so both see the same machine.
  WinSetStateFolder(state_);
  WinDrivesReload();
  WinRegistryReload();
  ASSERT_FALSE(Win(windows_).empty());
  WinSetFolders(Win(windows_).c_str(), nullptr, nullptr);
}

void StewardTest::TearDown() {
  WinSetStateFolder("");
  // After a failure the folder is kept for a look at its files. An empty dir_ means SetUp got no
  // folder, so there is nothing to remove.
  if (!dir_.empty() && !HasFailure()) std::system(("rm -rf '" + dir_ + "'").c_str());
}

void StewardTest::Put(const std::string& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << file;
}

bool StewardTest::Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link whose target is gone still exists here.
  return lstat(path.c_str(), &st) == 0;
}

std::u16string StewardTest::Win(const std::string& path) { return WinPathOfLinux(path); }
