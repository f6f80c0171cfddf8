// Programs, files and waiting for the tests that run the agents.
#include "tests/support/programs.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/spawn.h"

namespace testsupport {
namespace {

// Runs child processes for the tests and does the file work around them. A Program owns one child
// made by Spawn: its running() both tests and reaps, and Stop() and the destructor build on that.
// StartStack starts several Programs and uses WaitFor to hold back until the agents' files appear.
// RunProgram instead runs a child to its end over three pipes; slurp reads such a pipe until its
// write ends are closed, or until a read fails.
std::string slurp(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Program::Program(const std::string& path, const std::vector<std::string>& args, const std::string& logPath) {
  // One descriptor serves both standard output and standard error, so the two streams share a file
  // offset and do not overwrite each other's text.
  const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = Spawn(path, args, log, log, null);
  if (log >= 0) ::close(log);
  if (null >= 0) ::close(null);
}

Program::~Program() { Stop(); }

bool Program::running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  // Gives 0 while the child still runs. A match means this call has reaped it, which reaped_ must
  // remember, because the kernel may then give the number to another process.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

void Program::Stop() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  // The polled running() also reaps the child, so a program that ends within five seconds needs no
  // further waitpid.
  if (!WaitFor([this] { return !running(); }, std::chrono::seconds(5))) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }
}

std::string StartStack(const std::vector<StackAgent>& agents, const std::string& logDir,
                       std::vector<std::unique_ptr<Program>>& started) {
  for (const StackAgent& a : agents) {
    // All paths are checked before the first start, so a missing program leaves nothing running.
    if (!Exists(a.path)) return a.name + " is missing at " + a.path;
  }
  MakeDirs(logDir);
  for (const StackAgent& a : agents) {
    started.push_back(std::make_unique<Program>(a.path, a.args, logDir + "/" + a.name + ".log"));
    if (a.name == "netweaver" &&
        !WaitFor([] { return Exists("/var/run/netweaver/DeviceNetworkStatus/global.json"); })) {
      return "netweaver published no device network status; see " + logDir;
    }
  }
  if (!WaitFor([] { return Exists("/var/tmp/appsteward/config"); })) {
    return "appsteward made no config directory; see " + logDir;
  }
  return "";
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    // One last look after the deadline catches a condition that came true since the check above.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void MakeDirs(const std::string& path) {
  // The search starts at 1 to pass over a leading slash: /a/b makes /a, then /a/b, where substr
  // with npos takes the whole path. For a directory that exists already mkdir just fails, which is
  // ignored.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0700);
    if (slash == std::string::npos) break;
  }
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

RunResult RunProgram(const std::string& path, const std::vector<std::string>& args, const std::string& input) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the child from inheriting the test's own pipe ends; holding the write end
  // of its own input, it would never see that input end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  const pid_t pid = Spawn(path, args, out[1], err[1], in[0]);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  std::thread feeder([fd = in[1], &input] {
    // A program may end without reading all of its input: the write then fails with EPIPE
    // instead of ending the test with SIGPIPE.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    size_t done = 0;
    while (done < input.size()) {
      ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  RunResult r;
  // Both outputs are drained at the same time, since a child blocked on one full pipe would never
  // close the other.
  std::thread errReader([&r, fd = err[0]] { r.err = slurp(fd); });
  r.out = slurp(out[0]);
  errReader.join();
  feeder.join();
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gets the shell's form: SIGKILL, number 9, gives 137.
  r.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::string Sha256Hex(const std::string& content) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char b : d) {
    s.push_back(hex[b >> 4]);
    s.push_back(hex[b & 15]);
  }
  return s;
}

}  // namespace testsupport
