#include "net.h"

#ifdef _WIN32
#include <mswsock.h>

#include <cstdio>
#else
#include <fcntl.h>
#include <sys/eventfd.h>

#include <cstring>
#endif

namespace ovawg {

#ifdef _WIN32

bool NetInit() {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

int NewSocket(int type) {
  const SOCKET s = WSASocketW(AF_INET, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  if (type == SOCK_DGRAM) {
    // A datagram the far side refused (ICMP port unreachable, a server not up yet) would fail the
    // next receive with WSAECONNRESET and leave the socket readable-in-error; ignore such reports
    // as Linux does for unconnected sockets.
    BOOL report = FALSE;
    DWORD got = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &got, nullptr, nullptr);
  }
  return int(s);
}

int Accept(int listener) {
  const SOCKET s = accept(SOCKET(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : int(s);
}

void CloseSocket(int fd) { closesocket(SOCKET(fd)); }

bool SetNonBlocking(int fd) {
  u_long on = 1;
  return ioctlsocket(SOCKET(fd), FIONBIO, &on) == 0;
}

bool WouldBlock() {
  const int e = WSAGetLastError();
  return e == WSAEWOULDBLOCK || e == WSAEINTR;
}

bool OutOfResources() {
  const int e = WSAGetLastError();
  return e == WSAEMFILE || e == WSAENOBUFS;
}

const char* LastNetError() {
  static thread_local char text[32];
  std::snprintf(text, sizeof text, "Winsock error %d", WSAGetLastError());
  return text;
}

void SetReceiveTimeout(int fd, int seconds) {
  const DWORD ms = DWORD(seconds) * 1000;
  setsockopt(SOCKET(fd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

int Poll(PollFd* fds, unsigned n, int timeoutMs) {
  // WSAPoll refuses entries that are not sockets: the unwatched ones stay out of its array.
  WSAPOLLFD live[kMaxPolled];
  if (n > kMaxPolled) {
    WSASetLastError(WSAEINVAL);
    return -1;
  }
  unsigned count = 0;
  for (unsigned i = 0; i < n; ++i) {
    fds[i].revents = 0;
    if (fds[i].fd != INVALID_SOCKET) live[count++] = fds[i];
  }
  int r;
  if (count == 0) {
    Sleep(timeoutMs < 0 ? INFINITE : DWORD(timeoutMs));
    r = 0;
  } else {
    r = WSAPoll(live, count, timeoutMs);
  }
  if (r > 0)
    for (unsigned i = 0, j = 0; i < n; ++i)
      if (fds[i].fd != INVALID_SOCKET) fds[i].revents = live[j++].revents;
  return r;
}

int NewWake() {
  const int s = NewSocket(SOCK_DGRAM);
  if (s < 0) return -1;
  sockaddr_in here{};
  here.sin_family = AF_INET;
  here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof here;
  if (bind(SOCKET(s), reinterpret_cast<sockaddr*>(&here), sizeof here) != 0 ||
      getsockname(SOCKET(s), reinterpret_cast<sockaddr*>(&here), &len) != 0 ||
      connect(SOCKET(s), reinterpret_cast<sockaddr*>(&here), sizeof here) != 0 || !SetNonBlocking(s)) {
    CloseSocket(s);
    return -1;
  }
  return s;
}

void SignalWake(int wake) {
  // A full queue is already a pending wake-up.
  const char one = 1;
  send(SOCKET(wake), &one, 1, 0);
}

void DrainWake(int wake) {
  char buf[64];
  while (recv(SOCKET(wake), buf, sizeof buf, 0) > 0) {
  }
}

void CloseWake(int wake) { CloseSocket(wake); }

#else

bool NetInit() { return true; }

int NewSocket(int type) { return socket(AF_INET, type | SOCK_CLOEXEC, 0); }

int Accept(int listener) { return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

void CloseSocket(int fd) { close(fd); }

bool SetNonBlocking(int fd) { return fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0; }

bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

bool OutOfResources() { return errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM; }

const char* LastNetError() { return std::strerror(errno); }

void SetReceiveTimeout(int fd, int seconds) {
  timeval patience{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
}

int Poll(PollFd* fds, unsigned n, int timeoutMs) {
  int r;
  while ((r = poll(fds, n, timeoutMs)) < 0 && errno == EINTR) {
  }
  return r;
}

int NewWake() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void SignalWake(int wake) {
  const std::uint64_t one = 1;
  (void)!write(wake, &one, sizeof one);
}

void DrainWake(int wake) {
  std::uint64_t n;
  (void)!read(wake, &n, sizeof n);
}

void CloseWake(int wake) { close(wake); }

#endif

}  // namespace ovawg
