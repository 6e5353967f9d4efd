// The start every link daemon shares: its state folder and keys, the listening
// socket, and the accept loop serving each link in a process of its own.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <string>

#include "clientd/link.h"

// Makes the daemon's folder dir when missing, checks that group and others cannot
// write it, and loads or makes its keys. The keys, or null after one line on
// stderr: "PROG: FOLDERTEXT DIR: why" for the folder, "PROG: DIR/why" for the keys.
ClKeys* ClDaemonOpen(const std::string& prog, const std::string& folderText, const std::string& dir);

// A listening socket on a numeric host and port, or -1 with why.
int ClListen(const std::string& host, const std::string& port, std::string* why);

// "host:port" of a socket address, numeric; "?" when it has none.
std::string ClPeerName(const sockaddr_storage& a);

// How ClServeLinks serves.
struct ClServeSpec {
  int maxLinks = 16;  // links served at once; more are refused
  std::string busy;   // the reason logged for a link refused past maxLinks
  // Runs in the link's own process, which owns fd and ends when this returns.
  std::function<void(int fd, const std::string& peer)> serveLink;
  std::function<void(const std::string& line)> log;
};

// Accepts links on listener until SIGTERM or SIGINT, forking a process per link
// that dies with the daemon; at the end every link is ended and waited for.
// 0, or 1 when the signals cannot be read.
int ClServeLinks(int listener, const ClServeSpec& spec);
