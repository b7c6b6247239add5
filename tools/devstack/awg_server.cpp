/*
 * Runs the AmneziaWG server as a child process and talks to it over two pipes, commands going to
 * its standard input and answers coming from its standard output. startAwgServer comes first and
 * fills the AwgServer that the other calls work on. Device lists and count questions then go out
 * as single text lines under one mutex, and stopAwgServer ends the child and marks the descriptors
 * closed.
 */
#include "awg_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>

#include "crypto/encoding.h"
#include "crypto/sha.h"
#include "crypto/x25519.h"
#include "hosts.h"

namespace devstack {
namespace {

// Held from a question until its answer is read, so that two callers can't take each other's
// lines, and while the descriptors are closed.
std::mutex gControlMu;  // one question at a time on the server's pipes

bool writeAll(int fd, const std::string& s) {
  // A pipe may take only part of the data, so the loop goes on from where the last write ended.
  for (std::size_t off = 0; off < s.size();) {
    const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += std::size_t(n);
  }
  return true;
}

// One line from the server, waiting at most two seconds.
std::optional<std::string> readLine(int fd) {
  std::string line;
  char c;
  for (;;) {
    // The 2000 ms limit applies to each byte. Reading single bytes leaves whatever follows the
    // newline in the pipe for the next call.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0 || ::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    if (line.size() > 256) return std::nullopt;
    line += c;
  }
}

}  // namespace

std::string awgDeviceKey(const std::string& uuid) {
  std::string_view id = uuid;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!id.empty() && space(id.front())) id.remove_prefix(1);
  while (!id.empty() && space(id.back())) id.remove_suffix(1);
  // For the id " ABC " the hashed text is the prefix followed by "abc". Only ASCII letters are
  // lowered, whatever the locale.
  std::string input = kAwgKeyPrefix;
  for (char c : id) input += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  const auto priv = orvane::crypto::Sha256(
      orvane::crypto::ByteSpan(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
  const auto pair = orvane::crypto::X25519FromPrivate(priv);
  return pair ? orvane::crypto::HexEncode(pair->publicKey) : std::string();
}

bool startAwgServer(const std::string& program, AwgServer& out, std::string& err) {
  int pipeFds[2], controlFds[2];
  // Close-on-exec keeps these descriptors out of executed programs. The copies dup2 makes in the
  // child lack the flag, so its standard input and output survive execl.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    err = std::string("AmneziaWG server: pipe: ") + std::strerror(errno);
    return false;
  }
  if (::pipe2(controlFds, O_CLOEXEC) != 0) {
    err = std::string("AmneziaWG server: pipe: ") + std::strerror(errno);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return false;
  }
  const std::string listen = std::string(kAwgHost) + ":0";
  // Taken before the fork, for the child to compare with.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    err = std::string("AmneziaWG server: fork: ") + std::strerror(errno);
    for (int fd : {pipeFds[0], pipeFds[1], controlFds[0], controlFds[1]}) ::close(fd);
    return false;
  }
  if (pid == 0) {
    // It must not outlive the devstack, even one that was killed.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal will come, so the child checks
    // for a changed parent itself.
    if (::getppid() != parent) ::_exit(1);
    // The signal mask survives fork and exec. A SIGTERM blocked in the calling thread would stay
    // blocked in the server, and neither the death signal nor stopAwgServer could end it.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::dup2(controlFds[0], STDIN_FILENO);
    ::execl(program.c_str(), program.c_str(), "--listen", listen.c_str(), "--key", kAwgServerKey, "--obf",
            kAwgObfuscation, "--devices", "stdin", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  ::close(controlFds[0]);
  // "listening <port> <public key hex>"
  std::string line;
  // If execl fails, the child exits and the pipe reports its end, so the line stays empty and the
  // check below fails.
  char c;
  while (line.size() < 256 && ::read(pipeFds[0], &c, 1) == 1 && c != '\n') line += c;
  std::istringstream in(line);
  std::string word;
  unsigned port = 0;
  in >> word >> port >> out.publicKey;
  // The range is checked before the cast to 16 bits, where 70000 would turn into 4464. A 32-byte
  // public key makes 64 hex digits.
  if (word != "listening" || port == 0 || port > 65535 || out.publicKey.size() != 64) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(pipeFds[0]);
    ::close(controlFds[1]);
    err = "AmneziaWG server " + program + " did not start";
    return false;
  }
  out.pid = pid;
  out.answers = pipeFds[0];
  out.control = controlFds[1];
  out.port = static_cast<std::uint16_t>(port);
  return true;
}

void setAwgDevices(AwgServer& s, const std::vector<std::string>& uuids) {
  // With no ids the bare word "devices" is sent. An id whose key can't be derived is left out.
  std::string line = "devices";
  for (const auto& u : uuids)
    if (std::string key = awgDeviceKey(u); !key.empty()) line += " " + key;
  std::lock_guard lock(gControlMu);
  if (s.control >= 0) writeAll(s.control, line + "\n");
}

std::optional<AwgCounts> awgCounts(AwgServer& s) {
  std::lock_guard lock(gControlMu);
  if (s.control < 0 || !writeAll(s.control, "count\n")) return std::nullopt;
  const auto line = readLine(s.answers);
  if (!line) return std::nullopt;
  std::istringstream in(*line);
  std::string word;
  AwgCounts c;
  // "count 10 20 3 1" reads as 10 bytes from devices, 20 to them, 3 handshakes and 1 refusal. A
  // missing number or another first word gives no result.
  if (!(in >> word >> c.fromDevices >> c.toDevices >> c.handshakes >> c.refused) || word != "count") return std::nullopt;
  return c;
}

void stopAwgServer(AwgServer& s) {
  // Makes a second call harmless, and keeps -1 away from kill, which would take it as every
  // process it may signal.
  if (s.pid <= 0) return;
  ::kill(s.pid, SIGTERM);
  ::waitpid(s.pid, nullptr, 0);
  s.pid = -1;
  std::lock_guard lock(gControlMu);
  for (int* fd : {&s.control, &s.answers})
    if (*fd >= 0) ::close(*fd), *fd = -1;
}

}  // namespace devstack
