// clientlink: a side's key and certificate, pins, and the TLS 1.3 link between
// the server and a client daemon, with the open record and its answer
// (WIRE.md). Each side admits only a peer whose certificate fingerprint it has
// pinned; no certificate authority and no host name count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "spine/fourchar.h"

// Results of the link calls besides 0.
enum : int {
  kClKeyFiles = -36,      // the key file could not be read, made or written
  kClNoService = -509,    // the client daemon lacks the service
  kClRefused = -1017,     // a daemon call the client does not allow
  kClUnreachable = -530,  // no TCP connection to the address
  kClNotPaired = -531,    // the handshake failed or a certificate is not pinned
  kClTimedOut = -532,     // nothing within the time-out
  kClLinkLost = -533,     // the link ended or broke
  kClProtocol = -534,     // a record of the wrong form
  kClBadParam = -50,      // an argument out of range
};

// The key and self-signed certificate of one side.
struct ClKeys;
// One TLS link; used by one thread at a time.
struct ClLink;

// The client's status, from the answer to an open record.
struct ClStatus {
  uint32_t platform = 0;      // 'nWin'
  uint32_t flags = 0;         // kClFlag... bits
  uint8_t identity[16] = {};  // made at the daemon's first start
  std::u16string name;        // at most kClNameUnits units
};
enum : uint32_t {
  kClFlagReadOnly = 1,  // the client's volumes are read-only to the server
  kClFlagClock = 2,     // the client lets the server set its clock
};
constexpr int kClNameUnits = 64;
constexpr int kClServiceBytes = 32;  // a service name: ASCII, at most 31 bytes

// Daemon calls (ClCall): the status alone, and setting the client's clock.
constexpr uint32_t kClCallStatus = "Stat"_fc;
constexpr uint32_t kClCallClock = "nCSy"_fc;
// The service whose transactions courier serves.
constexpr char kClServiceCourier[] = "clientd";

// Loads the key and certificate kept in folder dir (file "identity.pem", 0600),
// making and writing both atomically when the file is missing. 0 with *keys
// set, or kClKeyFiles with why (never the key's text).
int ClKeysLoad(const std::string& dir, ClKeys** keys, std::string* why);
void ClKeysFree(ClKeys* keys);
// The SHA-256 fingerprint of the keys' certificate: 64 lower-case hex digits.
std::string ClKeysFingerprint(const ClKeys* keys);
// True when fp is 64 hex digits (either case); *norm gets it in lower case.
bool ClFingerprintValid(const std::string& fp, std::string* norm);

// The pins of folder dir (file "pins": one fingerprint a line, "#" lines and
// blank ones skipped): 0, with none when the file is missing, or kClKeyFiles
// with why for a file that cannot be read or holds a line of another form.
int ClPinsRead(const std::string& dir, std::vector<std::string>* pins, std::string* why);
// Adds fp to the pins of dir, rewriting the file atomically (0600): 0,
// kClBadParam for fp of another form, or kClKeyFiles with why.
int ClPinsAdd(const std::string& dir, const std::string& fp, std::string* why);

// Connects to address:port (numeric IPv4 or IPv6) within timeoutMs and runs the
// TLS 1.3 handshake as the connecting side with keys, admitting only a peer
// whose fingerprint is pinned, then waits for the daemon's admission record.
// 0 with *link set; else kClUnreachable, kClNotPaired, kClTimedOut,
// kClLinkLost or kClProtocol with why naming the fingerprint concerned.
int ClConnect(const ClKeys* keys, const std::string& address, int port, const std::string& pinned,
              int timeoutMs, ClLink** link, std::string* why);
// Runs the handshake as the accepting side on connected socket fd (taken over,
// closed on failure) with keys, admitting only a peer pinned in pins, and sends
// the admission record. 0 with *link set; else as ClConnect, *peerFp holding the
// peer's fingerprint when one was seen.
int ClAccept(const ClKeys* keys, int fd, const std::vector<std::string>& pins, int timeoutMs,
             ClLink** link, std::string* peerFp, std::string* why);

// Opens a transaction of command on service: sends the open record and reads its
// answer, skipping whole frames left from an earlier command. 0 with *status
// set (frames follow), kClNoService, or a link error.
int ClOpen(ClLink* link, const char* service, uint32_t command, ClStatus* status, int timeoutMs);
// A daemon call: kClCallStatus (argument 0) answers 0 and the status;
// kClCallClock sets the client's clock to argument (seconds since 1970 UTC) and
// answers 0, or kClRefused when the client does not allow it.
int ClCall(ClLink* link, uint32_t command, int64_t argument, ClStatus* status, int timeoutMs);

// Sends size bytes whole within timeoutMs: 0 or a link error.
int ClSend(ClLink* link, const void* bytes, size_t size, int timeoutMs);
// ClSend, but while the bytes cannot go out, what the peer sent is read and
// handed to take (context, bytes, count), so a peer held writing to this side
// can go on and take them: 0 or a link error.
int ClSendTaking(ClLink* link, const void* bytes, size_t size, int timeoutMs,
                 void (*take)(void* context, const uint8_t* bytes, size_t count), void* context);
// Reads 1 to size bytes within timeoutMs: the count, or a link error
// (kClLinkLost when the peer ended the link).
int ClRecv(ClLink* link, void* bytes, size_t size, int timeoutMs);
// Reads exactly size bytes within timeoutMs: 0 or a link error.
int ClRecvAll(ClLink* link, void* bytes, size_t size, int timeoutMs);
// Waits up to timeoutMs for bytes to read: 1 when some are there, 0 when none
// came, kClLinkLost when the socket cannot be polled.
int ClWaitReadable(ClLink* link, int timeoutMs);
// The peer's fingerprint.
std::string ClPeerFingerprint(const ClLink* link);
// Ends the TLS session (without waiting for the peer) and closes the socket.
void ClClose(ClLink* link);
