// renewprog: the client's update program. clientd runs it from its program
// folder for the service "DUVerUpdate50" as it runs courier; it takes the
// update's files into that folder (upload.h, UPLOAD.md).
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "clientd/daemonconf.h"
#include "clientd/upload.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: renewprog <settings folder> [<settings file>]\n", stderr);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  CdConf conf;
  std::string why;
  if (!CdReadConf(argv[1], &conf, &why)) {
    std::fprintf(stderr, "renewprog: %s/%s\n", argv[1], why.c_str());
    return 2;
  }
  CdUploadEnv env;
  env.accept = conf.acceptUploads;
  env.programs = conf.programs;
  if (env.programs.empty()) {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    const std::string self = n > 0 ? std::string(buf, size_t(n)) : std::string("./renewprog");
    env.programs = self.substr(0, self.rfind('/'));
  }
  return CdServeUploads(0, env, true) == 0 ? 0 : 255;
}
