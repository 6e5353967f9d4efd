// Timing of the benchmarks' commands.
#include "bench/benchrun.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench/treegen.h"

namespace bench {

namespace {
// TimedSetUp fills both paths and Timed reads them, so TimedSetUp has to run before the first
// Timed.
std::string gPeakRun;   // the peakrun program
std::string gPeakFile;  // where it leaves a command's peak memory
}  // namespace

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int Fail(const char* program, const std::string& what, int code) {
  std::fprintf(stderr, "%s: %s%s%s\n", program, what.c_str(), code ? ": " : "",
               code ? std::to_string(code).c_str() : "");
  return 1;
}

std::string SelfPath(const char* argv0) {
  char exe[4096];
  // readlink writes no terminating NUL, so the string is built from the count it returns.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  return n > 0 ? std::string(exe, size_t(n)) : std::string(argv0);
}

void TimedSetUp(const std::string& self, const std::string& folder) {
  // The slash is kept: "/opt/b/race" gives "/opt/b/peakrun". Without a slash, npos + 1 wraps to 0
  // and leaves plain "peakrun", which execvp in Spawn then looks up on PATH.
  gPeakRun = self.substr(0, self.rfind('/') + 1) + "peakrun";
  gPeakFile = folder + "/peak";
}

bool Spawn(const std::vector<std::string>& args, const std::string& out) {
  // The pointers lead into the strings of args, so args must stay unchanged until the child has
  // called execvp.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (!out.empty()) {
      // O_CLOEXEC closes this descriptor at the exec, while the copy dup2 makes on standard output
      // lacks the flag and stays open for the command.
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(127);
    }
    execvp(argv[0], argv.data());
    // Reached when execvp fails. _exit, unlike exit, does not flush the stdio buffers copied from
    // the parent, which would print their text twice.
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  // A command ended by a signal counts as failed, like one with a nonzero status.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool Timed(const std::vector<std::string>& args, Run* run, const std::string& out) {
  std::vector<std::string> all = {gPeakRun, gPeakFile};
  all.insert(all.end(), args.begin(), args.end());
  // Writes out what earlier work left dirty, so that the command is not charged for it. The second
  // sync lies inside the measured time, so the command's own delayed writes do count.
  sync();
  double t = Now();
  bool ok = Spawn(all, out);
  sync();
  run->seconds = Now() - t;
  std::FILE* f = std::fopen(gPeakFile.c_str(), "r");
  // A peak of 0 means that no number could be read. The exit status in ok is answered separately.
  run->peakKiB = 0;
  if (f) {
    if (std::fscanf(f, "%ld", &run->peakKiB) != 1) run->peakKiB = 0;
    std::fclose(f);
  }
  return ok;
}

std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty entry of PATH stands for the current folder: "/a::/b" tries /a/name, ./name, then
    // /b/name.
    const std::string full = (dir.empty() ? "." : dir) + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

bool ParseCallSummary(const std::string& text, CallCounts* counts) {
  // Rows: "% time  seconds  usecs/call  calls  [errors]  name", the last "total";
  // the header starts with '%', the rules with '-'.
  *counts = CallCounts();
  std::istringstream lines(text);
  long sum = 0;
  bool total = false;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty() || words[0][0] == '%' || words[0][0] == '-') continue;
    // A row has five words without an errors figure and six with one. A row after the total is
    // refused too.
    if (total || words.size() < 5 || words.size() > 6) return false;
    const std::string& calls = words[3];
    char* end = nullptr;
    // strtol reports overflow through errno but does not clear it on success, hence the reset. The
    // test of end refuses a figure with a tail, such as "12x".
    errno = 0;
    const long n = std::strtol(calls.c_str(), &end, 10);
    if (calls.empty() || *end != '\0' || errno != 0 || n < 0) return false;
    if (words.back() == "total") {
      total = true;
      counts->total = n;
    } else if (!counts->calls.emplace(words.back(), n).second) {
      return false;
    } else {
      sum += n;
    }
  }
  // Rows of 3 and 2 calls need a total of 5. On false, counts may hold the rows read so far.
  return total && sum == counts->total;
}

bool Counted(const std::vector<std::string>& args, const std::string& summary, CallCounts* counts,
             const std::string& out) {
  // strace passes on the command's exit status, so Spawn's answer covers the command as well. With
  // -o the summary stays out of the command's own error output.
  std::vector<std::string> all = {"strace", "-f", "-c", "-o", summary};
  all.insert(all.end(), args.begin(), args.end());
  if (!Spawn(all, out)) return false;
  std::ifstream in(summary);
  std::stringstream text;
  text << in.rdbuf();
  return in && ParseCallSummary(text.str(), counts);
}

// No shell is involved, so spaces in path need no quoting. With -f a path that does not exist
// counts as removed.
bool RemoveAll(const std::string& path) { return Spawn({"rm", "-rf", path}); }

long long FileBytes(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

long long DataBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char b[8] = {};
  // The size stands 8 bytes into the chunk header at 992, hence 1000. Seeking past the end of a
  // short file may succeed, but then the read fails and gives -1.
  if (!in.seekg(1000) || !in.read(reinterpret_cast<char*>(b), 8)) return -1;
  unsigned long long n = 0;
  // The number is little-endian, so the highest byte goes in first: bytes 00 10 followed by six
  // zeros give 0x1000, 4096.
  for (int i = 7; i >= 0; --i) n = n << 8 | b[i];
  return static_cast<long long>(n);
}

namespace {
// The regular files of path (itself when it is one, else those under it) into
// *files: false when path cannot be read.
bool FilesOf(const std::string& path, std::vector<std::string>* files) {
  namespace fs = std::filesystem;
  std::error_code ec;
  files->clear();
  if (fs::is_regular_file(path, ec)) {
    files->push_back(path);
    return true;
  }
  // The error_code forms report a folder that cannot be read through ec instead of throwing. Links
  // to folders are not followed, and links to files are left out by the is_symlink test.
  fs::recursive_directory_iterator it(path, ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) files->push_back(it->path().string());
  return !ec;
}
}  // namespace

bool SetCache(const std::vector<std::string>& paths, bool cold, std::string* why) {
  // Dirty pages cannot be dropped from the page cache, so they must be on disk before
  // POSIX_FADV_DONTNEED is asked for.
  sync();
  std::vector<char> buf(size_t(1) << 20);
  std::vector<std::string> files;
  for (const auto& p : paths) {
    if (!FilesOf(p, &files)) {
      *why = "cannot read the folder " + p;
      return false;
    }
    for (const auto& f : files) {
      const int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
      int err = fd < 0 ? errno : 0;
      if (fd >= 0 && cold) {
        // Length 0 means up to the end of the file. posix_fadvise returns its error number and
        // does not set errno.
        err = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      } else if (fd >= 0) {
        ssize_t n;
        while ((n = read(fd, buf.data(), buf.size())) > 0) {
        }
        // Kept before close, which may change errno.
        if (n < 0) err = errno;
      }
      if (fd >= 0) close(fd);
      if (err != 0) {
        *why = std::string("cannot ") + (fd < 0 ? "open " : cold ? "drop from the cache " : "read ") + f + ": " +
               std::strerror(err);
        return false;
      }
    }
  }
  return true;
}

void PrintHead(const std::string& path, int lines) {
  std::ifstream in(path);
  std::string line;
  for (int i = 0; i < lines && std::getline(in, line); ++i) std::printf("    %s\n", line.c_str());
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

int StartDaemon(const std::vector<std::string>& args, const std::string& out, const std::string& err, pid_t* pid,
                int seconds) {
  *pid = -1;
  if (args.empty()) return 0;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  unlink(out.c_str());  // a last start's line is not this one's
  const pid_t child = fork();
  if (child == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || dup2(o, STDOUT_FILENO) < 0 || dup2(e, STDERR_FILENO) < 0) _exit(127);
    // execv does not search PATH, so args[0] has to be a path.
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (child < 0) return 0;
  // Twenty polls a second, 50 ms apart: the default 30 seconds make 600 polls. Until the child has
  // created the file, ReadAll gives an empty text and the loop goes on.
  for (int i = 0; i < seconds * 20; ++i) {
    const std::string line = FirstLine(ReadAll(out));
    const size_t cert = line.find(", certificate"), colon = line.rfind(':', cert);
    if (cert != std::string::npos && colon != std::string::npos) {
      const int port = std::atoi(line.c_str() + colon + 1);
      if (port > 0) {
        *pid = child;
        return port;
      }
      break;
    }
    // A daemon that has ended is reaped here, so it needs no StopDaemon and *pid stays -1.
    if (waitpid(child, nullptr, WNOHANG) == child) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  StopDaemon(child);
  return 0;
}

void StopDaemon(pid_t pid) {
  // kill takes 0 as the caller's own process group and -1 as all processes it may signal, so
  // StartDaemon's -1 must not get through.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) != 0) return;  // reaped, or not a child of ours
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  // SIGKILL cannot be caught, so this wait may block; it leaves no zombie behind.
  waitpid(pid, nullptr, 0);
}

bool WriteOperation(const std::string& path, const std::vector<std::pair<std::string, std::string>>& lines) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "kestrum operation 1\n";
  for (const auto& l : lines) out << l.first << " = " << l.second << "\n";
  // Closing flushes the buffer, so a full disk may show only now; the stream is tested after it.
  out.close();
  return bool(out);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  // v must hold at least one value. 3, 1, 2 give 2; 4, 1, 3, 2 give 2.5. Sorting works on a copy,
  // so the caller's order stays.
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int MakeTree(const char* program, const std::string& folder, const TreeSpec& spec) {
  TreeFacts facts;
  std::string what;
  const double t = Now();
  if (int err = GenerateTree(folder, spec, &facts, &what))
    return Fail(program, "tree not made: " + what + ": " + std::strerror(err));
  std::printf("tree: %.1f MiB in %u files (largest %.1f MiB, %u empty, %u sparse), %u folders, "
              "%u hard links, %u symbolic links, seed %llu, made in %.1f s\n",
              double(facts.bytes) / (1 << 20), facts.files, double(facts.largest) / (1 << 20), facts.empty,
              facts.sparse, facts.folders, facts.hardLinks, facts.symlinks,
              static_cast<unsigned long long>(spec.seed), Now() - t);
  return 0;
}

std::string Load() {
  double l[3] = {};
  char b[64];
  // getloadavg returns how many averages it filled in, or -1; the others print as 0.00.
  int n = getloadavg(l, 3);
  std::snprintf(b, sizeof b, "%.2f %.2f %.2f", n > 0 ? l[0] : 0, n > 1 ? l[1] : 0,
                n > 2 ? l[2] : 0);
  return b;
}

double FirstTouch(size_t bytes, bool huge) {
  constexpr size_t kHuge = size_t(2) << 20;
  void* map = mmap(nullptr, bytes + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return 0;
  // volatile keeps the compiler from dropping writes that are not read back.
  auto* p = static_cast<volatile unsigned char*>(map);
  if (huge) {
    // Moves p up to the next 2 MiB boundary: a map at 5 MiB moves by 1 MiB to 6. The shift is
    // below kHuge, so the extra kHuge mapped keeps p + bytes inside.
    p += (kHuge - reinterpret_cast<uintptr_t>(map) % kHuge) % kHuge;
    madvise(const_cast<unsigned char*>(p), bytes, MADV_HUGEPAGE);
  }
  auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
  };
  const double t0 = cpu();
  for (size_t i = 0; i < bytes; i += 4096) p[i] = 1;
  const double t = cpu() - t0;
  munmap(map, bytes + kHuge);
  return t;
}

void PeakSampler::Start(pid_t root) {
  // Assigning to a thread that is still joinable ends the program, and clearing stop_ before the
  // join could let the old loop run on.
  Stop();
  stop_ = false;
  thread_ = std::thread([this, root] {
    while (!stop_) {
      Sample(root, "", 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One more sample after the stop catches a peak reached during the last sleep.
    Sample(root, "", 0);
  });
}

void PeakSampler::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::map<std::string, long> PeakSampler::Take() {
  std::lock_guard<std::mutex> hold(lock_);
  std::map<std::string, long> out;
  out.swap(peaks_);
  return out;
}

void PeakSampler::Sample(pid_t pid, const std::string& rootName, int depth) {
  // For a process that has ended the file does not open, so hwm stays -1 and nothing is recorded.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string name;
  long hwm = -1;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Name:", 0) == 0) {
      std::istringstream in(line.substr(5));
      in >> name;
    } else if (line.rfind("VmHWM:", 0) == 0) {
      hwm = std::atol(line.c_str() + 6);
    }
  }
  if (hwm >= 0 && !name.empty()) {
    // With a root named "serve", a child of that name is kept as "serve link", so it does not
    // raise the root's own figure.
    const std::string kind = depth > 0 && name == rootName ? name + " link" : name;
    std::lock_guard<std::mutex> hold(lock_);
    // A new kind starts at 0. Processes of one kind share the highest value; their peaks are not
    // added up.
    peaks_[kind] = std::max(peaks_[kind], hwm);
  }
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> kids;
  for (pid_t p; children >> p;) kids.push_back(p);
  for (pid_t k : kids) Sample(k, depth == 0 ? name : rootName, depth + 1);
}

}  // namespace bench
