// The helper's host sockets on Linux and on Windows. Descriptors stay plain ints: Winsock's
// socket handles are kernel handles, whose values fit in 32 bits, and an invalid one is -1 as an
// int. A wake-up is an eventfd on Linux; Windows polls only sockets, so there it is a loopback UDP
// socket connected to itself, signalled with a one-byte datagram. lwIP's socket calls are not in
// here: files that use them include no Winsock header (lwIP's own socket types on Windows).
#pragma once

#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace ovawg {

#ifdef _WIN32
using PollFd = WSAPOLLFD;
inline constexpr int kNoSignal = 0;  // Windows raises no signal on a closed connection
inline constexpr int kShutWrite = SD_SEND;
inline constexpr int kDontWait = 0;  // no such flag: such sockets are made non-blocking
#else
using PollFd = pollfd;
inline constexpr int kNoSignal = MSG_NOSIGNAL;
inline constexpr int kShutWrite = SHUT_WR;
inline constexpr int kDontWait = MSG_DONTWAIT;
#endif

// Starts the socket layer (Winsock); false when it cannot.
bool NetInit();
// A TCP or UDP IPv4 socket not inherited by child processes; -1 on failure.
int NewSocket(int type);
// Accepts one connection of a listener; -1 on failure.
int Accept(int listener);
void CloseSocket(int fd);
bool SetNonBlocking(int fd);
// The last socket call failed only because it would have waited (or was interrupted).
bool WouldBlock();
// The last accept failed for want of descriptors or memory.
bool OutOfResources();
// What the last socket call's failure was, for a message.
const char* LastNetError();
// Gives up a blocking receive of `fd` after `seconds`.
void SetReceiveTimeout(int fd, int seconds);
// poll(2), interruptions retried; entries whose descriptor is negative are not watched and get
// no events. At most kMaxPolled entries.
inline constexpr unsigned kMaxPolled = 8;
int Poll(PollFd* fds, unsigned n, int timeoutMs);
inline PollFd Watch(int fd, short events) {
  PollFd p{};
#ifdef _WIN32
  p.fd = fd < 0 ? INVALID_SOCKET : SOCKET(fd);
#else
  p.fd = fd;
#endif
  p.events = events;
  return p;
}

// A wake-up for a poll: readable once signalled, until drained. Signal is safe from any thread.
int NewWake();
void SignalWake(int wake);
void DrainWake(int wake);
void CloseWake(int wake);

}  // namespace ovawg
