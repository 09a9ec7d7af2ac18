/*
 * Brings up a private session bus and an unlocked keyring daemon under a temporary home, then
 * waits until secret-tool can store a probe item. The bus address is read from the bus daemon's
 * own output and given to the keyring and to every secret-tool call, so nothing goes to the user's
 * session. Both daemons are ended by process id through end, keyring first. The constructor also
 * calls stop before each throw after the bus started, since a destructor never runs for a throwing
 * constructor.
 */
#include "support/keyring_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/process.h"

namespace qv::test {

namespace {

// Starts `argv` (looked up on PATH) with exactly `env`, its standard streams
// on the given descriptors.
pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in_fd,
            int out_fd, int err_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Each given descriptor becomes the child's 0, 1 or 2; the originals are opened O_CLOEXEC, so
  // only the standard streams reach the new program.
  posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  // The pointer arrays borrow from argv and env, which outlive the spawn, and each ends with
  // nullptr as exec requires.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp looks argv[0] up on this process's PATH, while the child itself gets only env.
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("keyring session: cannot start " + argv[0]);
  return pid;
}

// Sends SIGTERM, then checks for the exit up to 50 times, 20 ms apart (about one second), before
// SIGKILL and a blocking reap. pid ends at -1 either way, so a second call does nothing.
void end(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  pid = -1;
}

}  // namespace

KeyringSession::KeyringSession() {
  const std::string home = home_.str();
  const std::string run = home + "/run";
  std::filesystem::create_directories(run);
  ::chmod(run.c_str(), 0700);
  // Falls back to a basic PATH when the test runs without one.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  int log_fd =
      ::open((home + "/daemons.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  // The bus prints its address once it listens.
  int out[2];
  // The parent closes its copy of the write end right after spawning, so reads end once the bus
  // daemon closes it or exits.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("keyring session: pipe failed");
  bus_pid_ =
      start({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + home + "/bus",
             "--print-address=1"},
            {"PATH=" + path, "HOME=" + home, "XDG_RUNTIME_DIR=" + run}, null_fd, out[1], log_fd);
  ::close(out[1]);
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  // Reads until a newline arrives, each poll waiting up to 10 seconds; a timeout, error or end of
  // file stops it.
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // Without a full line the bus counts as not started; keyring_pid_ is still -1 here, so stop ends
  // only the bus.
  if (line.find('\n') == std::string::npos) {
    stop();
    throw std::runtime_error("keyring session: dbus-daemon did not start");
  }
  // Only the first line is kept, without its newline.
  bus_address_ = line.substr(0, line.find('\n'));

  // The keyring reads the login password from standard input and unlocks.
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("keyring session: pipe failed");
  // in[0] becomes the keyring's standard input. The password written next, and the close after it,
  // give the keyring a complete input ending in end of file.
  keyring_pid_ = start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                       {"PATH=" + path, "HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
                        "XDG_RUNTIME_DIR=" + run, "DBUS_SESSION_BUS_ADDRESS=" + bus_address_},
                       in[0], log_fd, log_fd);
  ::close(in[0]);
  (void)!::write(in[1], "test-password", 13);
  ::close(in[1]);
  ::close(log_fd);
  ::close(null_fd);

  // Ready once an item can be stored in the login collection.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // A failed store is retried every 100 ms until 30 seconds have passed; then both daemons are
  // stopped and the log path is named in the error.
  while (!store("qv-keyring-probe", "probe")) {
    if (std::chrono::steady_clock::now() > deadline) {
      stop();
      throw std::runtime_error("keyring session: the Secret Service did not come up (see " + home +
                               "/daemons.log)");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

KeyringSession::~KeyringSession() {
  stop();
}

void KeyringSession::stop() {
  // Ends the keyring before the bus; each end leaves its pid at -1, so calling stop again does
  // nothing.
  end(keyring_pid_);
  end(bus_pid_);
}

std::optional<std::string> KeyringSession::lookup(const std::string& service,
                                                  const std::string& account) {
  // env sets the bus address for secret-tool alone. A failure to run, or any non-zero exit (as for
  // an absent item), yields none; otherwise the output is returned exactly as printed.
  auto r = run_process({"env", "DBUS_SESSION_BUS_ADDRESS=" + bus_address_, "secret-tool", "lookup",
                        "service", service, "account", account});
  if (!r || !r->success()) return std::nullopt;
  return r->out;
}

bool KeyringSession::store(const std::string& service, const std::string& secret,
                           const std::string& account) {
  // The service doubles as the item's label; secret-tool store reads the secret from its input,
  // given here as run_process's second argument.
  auto r = run_process({"env", "DBUS_SESSION_BUS_ADDRESS=" + bus_address_, "secret-tool", "store",
                        "--label=" + service, "service", service, "account", account},
                       secret);
  return r && r->success();
}

}  // namespace qv::test
