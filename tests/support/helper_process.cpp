/*
 * Starts the helper program for tests, directly or through a launcher command, and observes it
 * from outside by its exit status, the files it writes and its captured output. The helper's path
 * and the launcher's words come from the environment and are read once, so they must be set before
 * the first use. HelperCommand joins them with the arguments; HelperProcess forks, redirects the
 * standard streams and polls for the end. RunningHelper adds temporary folders, waits for the
 * ready file and takes the port from it. An empty launcher means that the child process is the
 * helper itself, which decides how it is stopped and how its process id is found.
 */
#include "support/helper_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pagebridge/base/read_file.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef PB_BINARY
// Used when PB_HELPER is unset or empty. execv does not search PATH, so a bare name is looked up
// in the current directory.
#define PB_BINARY "pagebridge"
#endif

namespace pb::testing {

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so it needs a writable string of its own.
  std::string tmpl = (std::filesystem::temp_directory_path() / "pb-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error_code, a failed removal is not thrown as a filesystem error, which would end the
  // program from inside a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

// A variable set to the empty string counts as unset.
std::string fromEnvironment(const char* name, const char* otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : otherwise;
}

const std::string& helperPath() {
  static const std::string path = fromEnvironment("PB_HELPER", PB_BINARY);
  return path;
}

const std::vector<std::string>& launcherWords() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> out;
    // Words are split at white space with no quoting, so a launcher path containing a space cannot
    // be given.
    std::istringstream in(fromEnvironment("PB_HELPER_LAUNCHER", ""));
    for (std::string w; in >> w;) out.push_back(w);
    return out;
  }();
  return words;
}

// Measured under Wine on a 2-core machine at a load of 13: 4 to 5 s before
// the launcher had started the helper, 8 s for two helpers started at once
// while no other Wine program ran.
constexpr double kNativeStartSeconds = 10;
constexpr double kLaunchedStartSeconds = 60;

}  // namespace

const char* helperBinary() {
  return helperPath().c_str();
}

double helperStartSeconds() {
  return launcherWords().empty() ? kNativeStartSeconds : kLaunchedStartSeconds;
}

bool helperIsWindows() {
  const std::string& path = helperPath();
  // Goes by the file name alone, whether or not a launcher is set; the comparison is
  // case-sensitive.
  return path.size() > 4 && path.compare(path.size() - 4, 4, ".exe") == 0;
}

HelperCommand::HelperCommand(std::vector<std::string> args) : words_(launcherWords()) {
  words_.push_back(helperPath());
  words_.insert(words_.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  // argv_ points into the strings of words_, so it is filled only once words_ is complete: a later
  // push_back could move them. execv needs the closing null pointer.
  for (std::string& w : words_) argv_.push_back(w.data());
  argv_.push_back(nullptr);
}

// Looks for the program in the folder of the launcher's last word and passes that path on as an
// argument after the launcher's words. With the launcher "/w/run /w/start", "probe" becomes
// "/w/run /w/start /w/probe". Without a launcher nothing runs and a default BesideRun is returned.
BesideRun runBesideHelper(const std::string& program, std::vector<std::string> args, double seconds) {
  std::vector<std::string> words = launcherWords();
  if (words.empty()) return {};
  words.push_back((std::filesystem::path(words.back()).parent_path() / program).string());
  words.insert(words.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // A file, not a pipe: nobody has to read while the program runs. Both streams
  // go to it: under Wine, with standard output on /dev/null, the error line was lost.
  TempDir dir;
  const std::string outputPath = dir / "output";
  // O_CLOEXEC closes this descriptor at exec, while the copies dup2 makes on 1 and 2 stay open.
  const int output = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (output < 0) return {-1, "cannot create " + outputPath};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(output, 1);
    ::dup2(output, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(output);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  BesideRun run;
  // waitpid gives 0 while the program still runs. run.status receives the raw wait status, to be
  // read with WIFEXITED and its relatives, unlike the plain number from waitExit.
  while (::waitpid(pid, &run.status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      // Marks a timeout, after the killed program has been reaped; -1 is also the status when the
      // output file could not be created.
      run.status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Must happen before the return, when `dir` removes the folder and the output with it.
  Result<std::string> text = readWholeFile(outputPath);
  if (text) run.output = std::move(text.value());
  return run;
}

std::string loggedPath(std::string path) {
  if (helperIsWindows()) std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

std::string systemReason(const std::string& posix, const std::string& windows) {
  return helperIsWindows() ? windows : posix;
}

// Takes a raw wait status, not waitExit's result, which would already have turned a death by
// SIGPIPE (13) into 141. A Windows helper is recognised by exit status 1 instead.
bool endedByLostStandardError(int waitStatus) {
  if (helperIsWindows()) return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 1;
  return WIFSIGNALED(waitStatus) && WTERMSIG(waitStatus) == SIGPIPE;
}

// A file that cannot be read gives the same empty string as an empty file; use fileExists to tell
// a missing one apart.
std::string readFile(const std::string& path) {
  pb::Result<std::string> bytes = pb::readWholeFile(path);
  return bytes ? std::move(bytes.value()) : std::string();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool fileExists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

HelperProcess::HelperProcess(std::vector<std::string> args, uint64_t descriptorLimit) {
  stderrPath_ = logDir_ / "stderr.txt";
  // Standard output is kept only under a launcher, where helperPid reads the helper's process id
  // from it.
  stdoutPath_ = launcherWords().empty() ? "/dev/null" : logDir_ / "stdout.txt";
  // Built before the fork, so that the child need not allocate memory, which could deadlock if
  // another thread held the allocator's lock at that moment.
  HelperCommand command(std::move(args));
  pid_ = ::fork();
  if (pid_ == 0) {
    // Zero leaves the inherited limit alone. Soft and hard limits are both set, so an unprivileged
    // helper cannot raise its own again. Exit status 126 means the limit could not be set, 127
    // that execv failed.
    if (descriptorLimit != 0) {
      const rlimit lim{descriptorLimit, descriptorLimit};
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(126);
    }
    int fd = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(::open(stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    ::execv(command.path(), command.argv());
    ::_exit(127);
  }
}

HelperProcess::~HelperProcess() {
  // A reaped process id may be reused, so signalling it again could hit an unrelated process.
  if (pid_ <= 0 || exited_) return;
  // A launcher ends the helper on an interrupt and then itself, so that the
  // helper has gone before its folders are removed.
  if (!launcherWords().empty()) {
    ::kill(pid_, SIGINT);
    // If the launcher is still there after 5 seconds, control falls through to SIGKILL.
    if (waitExit(5) != -1) return;
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

// Returns the exit status, 128 plus the signal number for a killed process (SIGKILL gives 137), or
// -1 if it still runs at the deadline. A timeout of 0 amounts to a quick poll.
int HelperProcess::waitExit(double seconds) {
  if (exited_) return status_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // The result is remembered because a child can be reaped only once; a second waitpid for it
      // would fail.
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Gives up early when the process ends. The file is looked for once more at that point, since it
// may have appeared between the loop's test and the exit.
bool HelperProcess::waitForStart(const std::string& path) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(helperStartSeconds());
  while (!fileExists(path)) {
    // An ended helper writes nothing more: its standard error says why at once.
    if (waitExit(0) != -1 || std::chrono::steady_clock::now() > deadline) return fileExists(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Does not watch the process, so after a helper has ended without writing the file this still
// waits the full time.
bool HelperProcess::waitForFile(const std::string& path, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!fileExists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

long HelperProcess::helperPid() {
  // Run directly, the child is the helper; under a launcher pid_ belongs to the launcher. The
  // result is 0 if no id was printed within 10 seconds.
  if (launcherWords().empty()) return pid_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (helperPid_ == 0 && std::chrono::steady_clock::now() < deadline) {
    const std::string out = readFile(stdoutPath_);
    // Waiting for the line end keeps a half-written number from being taken: "41" could be the
    // start of "4123".
    if (out.find('\n') != std::string::npos) {
      helperPid_ = std::atol(out.c_str());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return helperPid_;
}

std::string HelperProcess::stderrText() const {
  return readFile(stderrPath_);
}

RunningHelper::RunningHelper(std::vector<std::string> extraArgs, uint64_t descriptorLimit) {
  // Port 0 leaves the choice of port to the system, so tests can run side by side; the actual
  // number comes from the ready file.
  std::vector<std::string> args = {"-port", "0", "-ipc", ipc.path(), "-web", web.path()};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  process_ = std::make_unique<HelperProcess>(args, descriptorLimit);
  const std::string ready = ipc / "helper-ready.json";
  if (!process_->waitForStart(ready)) {
    // Tells a helper that ended, whose status waitExit has kept, from one that is merely late
    // (-1). Throwing here still destroys process_, which stops a helper left running.
    const int status = process_->waitExit(0);
    throw std::runtime_error("no ready file" +
                             (status == -1
                                  ? std::string(" after ") + std::to_string(helperStartSeconds()) + " s"
                                  : std::string(", the helper ended with status ") + std::to_string(status)) +
                             ": " + process_->stderrText());
  }
  std::string text = readFile(ready);
  size_t at = text.find("\"port\":");
  if (at == std::string::npos) throw std::runtime_error("ready file without port: " + text);
  // Skips the 7 characters of "port": with its quotes and colon; atoi then stops at the first
  // non-digit, so "port":8123, gives 8123.
  port = std::atoi(text.c_str() + at + 7);
}

// Binds to port 0 on the loopback address, so the kernel picks a free port, and getsockname
// reports which. The socket is closed again, so the number is not reserved and should be used
// soon.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

}  // namespace pb::testing
