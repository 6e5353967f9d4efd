// The TLS 1.3 link: connect and accept with pins, the admission record, the
// open record and its answer, reads and writes with time-outs.
#include "clientd/link.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "clientd/keyspriv.h"
#include "clientd/linkpriv.h"
#include "clientd/openrec.h"
#include "hostio/endian.h"

// Runs a TLS 1.3 session with pinned certificates over a non-blocking socket, turning OpenSSL's
// want-read and want-write answers into polls bounded by a deadline. ClConnect and ClAccept build
// a link through newLink, run handshake and pass the admission record, and only then hand the link
// out. ClOpen and ClCall both go through exchange, which uses the same ClSend and ClRecv as other
// traffic. ClRecvSome and ClSendSome make one attempt and leave the polling to their caller. The
// link owns its socket and OpenSSL objects until ClClose.
struct ClLink {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::vector<std::string> pins;
  std::string peerFp;  // the certificate the peer showed, pinned or not
  bool wantWrite = false;
};

namespace {

constexpr int kFrameHeader = 16;

// Deadlines count on the monotonic clock, so setting the system's time neither shortens nor
// stretches a wait.
int64_t nowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// 1 when fd is ready for events before deadline, 0 when the time ran out, -1 on error.
int waitFor(int fd, short events, int64_t deadline) {
  // The time left is worked out anew each round, so signals cannot extend the wait. Past the
  // deadline poll still runs once with 0, which finds a socket that is ready already.
  for (;;) {
    const int64_t left = deadline - nowMs();
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, left > 0 ? int(std::min<int64_t>(left, INT_MAX)) : 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    return r == 0 ? 0 : 1;
  }
}

// The last OpenSSL error's text, or the system's for a failed call.
std::string sslWhy() {
  // An empty queue with errno 0 is taken for a plain end of the stream, which is why handshake
  // zeroes errno before each try.
  const unsigned long e = ERR_peek_last_error();
  if (e == 0) return errno ? std::strerror(errno) : "the peer ended the link";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Answers whether the certificate at depth 0 is pinned; a chain's upper
// certificates are not looked at.
int verifyPinned(int, X509_STORE_CTX* store) {
  // OpenSSL's own verdict is the unnamed first argument and is ignored: a self-signed certificate
  // fails the usual chain check, and the pin decides instead. The app data set in newLink leads
  // back to the link.
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* link = static_cast<ClLink*>(SSL_get_app_data(ssl));
  if (!link) return 0;
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  link->peerFp = ClCertFingerprint(X509_STORE_CTX_get_current_cert(store));
  for (const std::string& p : link->pins)
    if (!link->peerFp.empty() && p == link->peerFp) return 1;
  return 0;
}

// Repeats the check outside the callback: the certificate the session holds must be the one
// verifyPinned saw and must be among the pins. No certificate gives an empty fingerprint and
// fails.
bool peerPinned(const ClLink* link) {
  const std::string fp = ClCertFingerprint(SSL_get0_peer_certificate(link->ssl));
  if (fp.empty() || fp != link->peerFp) return false;
  for (const std::string& p : link->pins)
    if (p == fp) return true;
  return false;
}

// A link over fd with keys and pins; null when OpenSSL fails.
ClLink* newLink(const ClKeys* keys, int fd, bool accepting, const std::vector<std::string>& pins) {
  // The link comes back even when a step fails, with ssl left null; handshake turns that into an
  // error and freeLink releases whatever was made. From here on the link owns fd.
  auto* link = new ClLink;
  link->fd = fd;
  link->pins = pins;
  SSL_CTX* ctx = SSL_CTX_new(accepting ? TLS_server_method() : TLS_client_method());
  link->ctx = ctx;
  if (!ctx || !SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) ||
      !SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) || SSL_CTX_use_certificate(ctx, keys->cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, keys->key) != 1)
    return link;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verifyPinned);
  // No session is cached and no ticket sent, so each link runs a full handshake in which
  // certificates are shown.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  link->ssl = SSL_new(ctx);
  if (link->ssl) {
    SSL_set_app_data(link->ssl, link);
    SSL_set_fd(link->ssl, fd);
    if (accepting) SSL_set_accept_state(link->ssl);
    else SSL_set_connect_state(link->ssl);
  }
  return link;
}

void freeLink(ClLink* link) {
  if (!link) return;
  // SSL_set_fd leaves the socket's ownership with the link, so freeing ssl does not close it.
  if (link->ssl) SSL_free(link->ssl);
  if (link->ctx) SSL_CTX_free(link->ctx);
  if (link->fd >= 0) close(link->fd);
  delete link;
}

// Waits for what the last call on the link asked: 0 to retry, else an error.
int waitSsl(ClLink* link, int rc, int64_t deadline) {
  // SSL_get_error also looks at the thread's error queue, so callers clear the queue before their
  // OpenSSL call; an old entry would make a mere wait look like a failure. A read can want to
  // write and the reverse, so the poll follows the answer.
  const int e = SSL_get_error(link->ssl, rc);
  if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return kClLinkLost;
  const int w = waitFor(link->fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
  return w == 0 ? kClTimedOut : w < 0 ? kClLinkLost : 0;
}

int handshake(ClLink* link, int64_t deadline, std::string* why) {
  if (!link->ssl) {
    *why = "cannot set up TLS: " + sslWhy();
    return kClNotPaired;
  }
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_do_handshake(link->ssl);
    if (rc == 1) break;
    const int r = waitSsl(link, rc, deadline);
    if (r == 0) continue;
    if (r == kClTimedOut) {
      *why = "no TLS handshake within the time-out";
      return r;
    }
    if (!link->peerFp.empty() && !peerPinned(link)) {
      *why = "the peer's certificate " + link->peerFp + " is not pinned";
    } else {
      *why = "TLS 1.3 handshake failed (" + sslWhy() + ")";
    }
    return kClNotPaired;
  }
  if (SSL_version(link->ssl) != TLS1_3_VERSION || !peerPinned(link)) {
    *why = "the peer's certificate " + link->peerFp + " is not pinned";
    return kClNotPaired;
  }
  return 0;
}

int connectTcp(const std::string& address, int port, int64_t deadline, int* fd, std::string* why) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (port <= 0 || port > 65535 || getaddrinfo(address.c_str(), service.c_str(), &hints, &found) != 0) {
    *why = "not a numeric address and port: " + address + ":" + service;
    return kClBadParam;
  }
  const int s = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int r = s < 0 ? -1 : connect(s, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  if (s < 0) {
    *why = std::strerror(errno);
    return kClUnreachable;
  }
  if (r != 0 && errno == EINPROGRESS) {
    const int w = waitFor(s, POLLOUT, deadline);
    int err = 0;
    socklen_t len = sizeof err;
    if (w == 0) {
      close(s);
      *why = "no connection to " + address + ":" + service + " within the time-out";
      return kClTimedOut;
    }
    // A socket also turns writable when the attempt fails. SO_ERROR holds the outcome, and it goes
    // into errno for the message below.
    r = (w < 0 || getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) ? -1 : 0;
    if (err) errno = err;
  }
  if (r != 0) {
    *why = "cannot connect to " + address + ":" + service + ": " + std::strerror(errno);
    close(s);
    return kClUnreachable;
  }
  const int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  *fd = s;
  return 0;
}

int recvAllBy(ClLink* link, void* bytes, size_t size, int64_t deadline) {
  auto* p = static_cast<uint8_t*>(bytes);
  // The deadline covers the whole: with 5000 ms in all and 3200 gone on the first part, the next
  // ClRecv gets 1800. Size 0 succeeds without a read.
  while (size > 0) {
    const int n = ClRecv(link, p, size, int(std::max<int64_t>(0, deadline - nowMs())));
    if (n < 0) return n;
    p += n;
    size -= size_t(n);
  }
  return 0;
}

// Sends an open record and reads its answer, skipping whole frames before it.
int exchange(ClLink* link, const ClOpenRecord& rec, ClStatus* status, int timeoutMs) {
  uint8_t open[kClOpenSize];
  if (!link || !ClPutOpen(rec, open)) return kClBadParam;
  const int64_t deadline = nowMs() + timeoutMs;
  if (const int r = ClSend(link, open, sizeof open, timeoutMs); r != 0) return r;
  uint8_t answer[kClAnswerSize];
  for (;;) {
    // Four bytes tell an answer from a frame. For a frame the other 12 header bytes follow, then
    // the payload whose length they end with: length 100 means 116 bytes passed over in all.
    if (const int r = recvAllBy(link, answer, 4, deadline); r != 0) return r;
    if (hostio::GetLE32(answer) == kClAnswerMagic) break;
    if (const int r = recvAllBy(link, answer + 4, kFrameHeader - 4, deadline); r != 0) return r;
    // The answer buffer serves as scratch space here, since it is filled afresh once the answer
    // comes.
    for (uint32_t left = hostio::GetLE32(answer + 12); left > 0;) {
      const int n = ClRecv(link, answer, std::min<uint32_t>(left, sizeof answer),
                           int(std::max<int64_t>(0, deadline - nowMs())));
      if (n < 0) return n;
      left -= uint32_t(n);
    }
  }
  if (const int r = recvAllBy(link, answer + 4, kClAnswerSize - 4, deadline); r != 0) return r;
  int32_t result = 0;
  ClStatus got;
  // Parsing into a local leaves *status untouched when the form is wrong. The result the client
  // sent is returned as it came, in the same int as this side's link errors.
  if (const int r = ClGetAnswer(answer, &result, &got); r != 0) return r;
  if (status) *status = got;
  return result;
}

}  // namespace

int ClConnect(const ClKeys* keys, const std::string& address, int port, const std::string& pinned,
              int timeoutMs, ClLink** link, std::string* why) {
  *link = nullptr;
  // Gets the lower-case form, since fingerprints are compared as text.
  std::string pin;
  if (!keys || !ClFingerprintValid(pinned, &pin)) {
    *why = "no keys or no pinned fingerprint";
    return kClBadParam;
  }
  const int64_t deadline = nowMs() + timeoutMs;
  int fd = -1;
  if (const int r = connectTcp(address, port, deadline, &fd, why); r != 0) return r;
  ClLink* l = newLink(keys, fd, false, {pin});
  if (const int r = handshake(l, deadline, why); r != 0) {
    if (r == kClNotPaired && l->peerFp != pin && !l->peerFp.empty())
      *why = "the client's certificate " + l->peerFp + " is not the one pinned (" + pin + ")";
    freeLink(l);
    return r;
  }
  uint8_t hello[kClHelloSize];
  // In TLS 1.3 the connecting side finishes its handshake before the other has judged its
  // certificate. A refusal therefore shows only at this first read, so a lost link here is
  // reported as kClNotPaired.
  const int r = recvAllBy(l, hello, sizeof hello, deadline);
  if (r != 0 || !ClGetHello(hello)) {
    *why = r == kClTimedOut ? "the client did not admit the link within the time-out"
           : r != 0 ? "the client refused this server's certificate " + ClKeysFingerprint(keys) + " (" + sslWhy() + ")"
                    : "the client's admission record is of another form";
    freeLink(l);
    return r == kClTimedOut ? r : r != 0 ? kClNotPaired : kClProtocol;
  }
  *link = l;
  return 0;
}

int ClAccept(const ClKeys* keys, int fd, const std::vector<std::string>& pins, int timeoutMs, ClLink** link,
             std::string* peerFp, std::string* why) {
  *link = nullptr;
  peerFp->clear();
  if (!keys) {
    close(fd);
    *why = "no keys";
    return kClBadParam;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Answers go out as they are written, as on the connecting side: held back for
  // the peer's delayed acknowledgement, each exchange would wait for it.
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const int64_t deadline = nowMs() + timeoutMs;
  ClLink* l = newLink(keys, fd, true, pins);
  const int r = handshake(l, deadline, why);
  *peerFp = l->peerFp;
  if (r != 0) {
    // The connecting side judges this certificate before it shows its own. With none seen, this
    // side's fingerprint is what the other end may have to pin.
    if (l->peerFp.empty()) *why += "; this side's certificate is " + ClKeysFingerprint(keys);
    freeLink(l);
    return r;
  }
  uint8_t hello[kClHelloSize];
  ClPutHello(hello);
  if (const int s = ClSend(l, hello, sizeof hello, int(std::max<int64_t>(0, deadline - nowMs()))); s != 0) {
    *why = "cannot send the admission record";
    freeLink(l);
    return s;
  }
  *link = l;
  return 0;
}

int ClOpen(ClLink* link, const char* service, uint32_t command, ClStatus* status, int timeoutMs) {
  ClOpenRecord rec;
  rec.kind = kClOpenTransaction;
  rec.command = command;
  rec.service = service ? service : "";
  return exchange(link, rec, status, timeoutMs);
}

int ClCall(ClLink* link, uint32_t command, int64_t argument, ClStatus* status, int timeoutMs) {
  ClOpenRecord rec;
  rec.kind = kClOpenCall;
  rec.command = command;
  rec.argument = argument;
  return exchange(link, rec, status, timeoutMs);
}

int ClSend(ClLink* link, const void* bytes, size_t size, int timeoutMs) {
  if (!link) return kClBadParam;
  const int64_t deadline = nowMs() + timeoutMs;
  auto* p = static_cast<const uint8_t*>(bytes);
  // One write can take a TLS record of up to 16384 bytes, so 40000 bytes may go as 16384, 16384
  // and 7232. On a wait p and size stay put, since OpenSSL requires the retry to carry the same
  // bytes. After an error part of the bytes may be out already.
  while (size > 0) {
    ERR_clear_error();
    const int n = SSL_write(link->ssl, p, int(std::min<size_t>(size, INT_MAX)));
    if (n > 0) {
      p += n;
      size -= size_t(n);
      continue;
    }
    if (const int r = waitSsl(link, n, deadline); r != 0) return r;
  }
  return 0;
}

int ClSendTaking(ClLink* link, const void* bytes, size_t size, int timeoutMs,
                 void (*take)(void* context, const uint8_t* bytes, size_t count), void* context) {
  if (!link || !take) return kClBadParam;
  const int64_t deadline = nowMs() + timeoutMs;
  auto* p = static_cast<const uint8_t*>(bytes);
  uint8_t in[16384];
  while (size > 0) {
    ERR_clear_error();
    const int n = SSL_write(link->ssl, p, int(std::min<size_t>(size, INT_MAX)));
    if (n > 0) {
      p += n;
      size -= size_t(n);
      continue;
    }
    const int e = SSL_get_error(link->ssl, n);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return kClLinkLost;
    // The write waits: first take in what the peer has sent.
    bool took = false;
    for (;;) {
      ERR_clear_error();
      const int got = SSL_read(link->ssl, in, int(sizeof in));
      if (got > 0) {
        // The next read reuses the buffer, so take must be done with the bytes when it returns.
        take(context, in, size_t(got));
        took = true;
        continue;
      }
      const int re = SSL_get_error(link->ssl, got);
      if (re == SSL_ERROR_WANT_READ || re == SSL_ERROR_WANT_WRITE) break;
      return kClLinkLost;  // ended or failed: nothing more can come or go
    }
    if (took) continue;
    // POLLIN is watched even when the write wants room: if both sides have full buffers, only
    // reading the peer's bytes lets it read this side's.
    const short events = short(POLLIN | (e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0));
    const int w = waitFor(link->fd, events, deadline);
    if (w == 0) return kClTimedOut;
    if (w < 0) return kClLinkLost;
  }
  return 0;
}

int ClRecv(ClLink* link, void* bytes, size_t size, int timeoutMs) {
  if (!link || size == 0) return kClBadParam;
  const int64_t deadline = nowMs() + timeoutMs;
  // Reading comes before waiting: bytes OpenSSL already holds do not show up in poll, and a
  // time-out of 0 still gets them.
  for (;;) {
    ERR_clear_error();
    const int n = SSL_read(link->ssl, bytes, int(std::min<size_t>(size, INT_MAX)));
    if (n > 0) return n;
    if (const int r = waitSsl(link, n, deadline); r != 0) return r;
  }
}

int ClRecvAll(ClLink* link, void* bytes, size_t size, int timeoutMs) {
  if (!link) return kClBadParam;
  return recvAllBy(link, bytes, size, nowMs() + timeoutMs);
}

int ClWaitReadable(ClLink* link, int timeoutMs) {
  if (!link) return kClBadParam;
  // After 4 bytes are read of a 100-byte record, 96 sit inside OpenSSL while the socket may be
  // empty, and poll alone would miss them. A readable socket may hold just part of a record, so
  // ClRecv can still have to wait.
  if (SSL_pending(link->ssl) > 0) return 1;
  const int r = waitFor(link->fd, POLLIN, nowMs() + timeoutMs);
  return r < 0 ? kClLinkLost : r;
}

std::string ClPeerFingerprint(const ClLink* link) { return link ? link->peerFp : std::string(); }

void ClClose(ClLink* link) {
  if (!link) return;
  if (link->ssl) {
    ERR_clear_error();
    SSL_shutdown(link->ssl);
  }
  freeLink(link);
}

// ---- For the daemon's relay -------------------------------------------------

int ClLinkFd(const ClLink* link) { return link->fd; }

bool ClLinkWantsWrite(const ClLink* link) { return link->wantWrite; }

int ClRecvSome(ClLink* link, void* bytes, size_t size) {
  ERR_clear_error();
  const int n = SSL_read(link->ssl, bytes, int(std::min<size_t>(size, INT_MAX)));
  if (n > 0) return n;
  const int e = SSL_get_error(link->ssl, n);
  // Even a read can need the socket to take bytes, as when TLS answers a key update, so the caller
  // must poll for writing then.
  link->wantWrite = e == SSL_ERROR_WANT_WRITE;
  return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : kClLinkLost;
}

int ClSendSome(ClLink* link, const void* bytes, size_t size) {
  ERR_clear_error();
  const int n = SSL_write(link->ssl, bytes, int(std::min<size_t>(size, INT_MAX)));
  // With partial writes on, the count may be less than size; the caller sends the rest.
  if (n > 0) return n;
  const int e = SSL_get_error(link->ssl, n);
  link->wantWrite = e == SSL_ERROR_WANT_WRITE;
  return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : kClLinkLost;
}
