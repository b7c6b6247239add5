#include "awg_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "hosts.h"

namespace devstack {

bool startAwgServer(const std::string& program, AwgServer& out, std::string& err) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    err = std::string("AmneziaWG server: pipe: ") + std::strerror(errno);
    return false;
  }
  const std::string listen = std::string(kAwgHost) + ":0";
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    err = std::string("AmneziaWG server: fork: ") + std::strerror(errno);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return false;
  }
  if (pid == 0) {
    // It must not outlive the devstack, even one that was killed.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::execl(program.c_str(), program.c_str(), "--listen", listen.c_str(), "--key", kAwgServerKey, "--obf",
            kAwgObfuscation, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  // "listening <port> <public key hex>"
  std::string line;
  char c;
  while (line.size() < 256 && ::read(pipeFds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(pipeFds[0]);
  std::istringstream in(line);
  std::string word;
  unsigned port = 0;
  in >> word >> port >> out.publicKey;
  if (word != "listening" || port == 0 || port > 65535 || out.publicKey.size() != 64) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    err = "AmneziaWG server " + program + " did not start";
    return false;
  }
  out.pid = pid;
  out.port = static_cast<std::uint16_t>(port);
  return true;
}

void stopAwgServer(AwgServer& s) {
  if (s.pid <= 0) return;
  ::kill(s.pid, SIGTERM);
  ::waitpid(s.pid, nullptr, 0);
  s.pid = -1;
}

}  // namespace devstack
