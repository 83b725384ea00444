// Tests of the dialog and the message box in child processes that own their environment: with
// no display at all (Qt must not be started, let alone abort the process), and end to end in
// a real X window on Xvfb.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct ChildRun {
  int status = -1;  // as from waitpid
  std::string out, err;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The variables every child gets; sanitizer settings pass through so that the child is
// checked the same way as this test.
std::vector<std::string> BaseEnvironment() {
  std::vector<std::string> env;
  for (const char* name :
       {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

// Runs the child program in `mode` with exactly `env`; stdout and stderr are collected.
ChildRun RunChild(const char* mode, const std::vector<std::string>& env) {
  char out_path[] = "/tmp/bitmorph-dialog-out-XXXXXX";
  char err_path[] = "/tmp/bitmorph-dialog-err-XXXXXX";
  const int out_fd = mkstemp(out_path);
  const int err_fd = mkstemp(err_path);
  ChildRun run;
  std::vector<char*> envp;
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    char* argv[] = {const_cast<char*>(BITMORPH_DISPLAY_CHILD), const_cast<char*>(mode), nullptr};
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  if (pid > 0) waitpid(pid, &run.status, 0);
  close(out_fd);
  close(err_fd);
  run.out = ReadFile(out_path);
  run.err = ReadFile(err_path);
  unlink(out_path);
  unlink(err_path);
  return run;
}

bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// An X display number with no server and no lock behind it.
int DeadDisplayNumber() {
  int number = 150;
  while (Exists("/tmp/.X" + std::to_string(number) + "-lock") ||
         Exists("/tmp/.X11-unix/X" + std::to_string(number)))
    ++number;
  return number;
}

// An Xvfb server on a display number it picks itself (-displayfd), stopped on destruction.
class Xvfb {
 public:
  Xvfb() {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      const int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      const std::string fd = std::to_string(ready[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
             "800x600x24", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ready[1]);
    // The server writes its display number once it accepts connections.
    std::string text;
    pollfd wait_for{ready[0], POLLIN, 0};
    char chunk[16];
    while (pid_ > 0 && text.find('\n') == std::string::npos && poll(&wait_for, 1, 20000) > 0) {
      const ssize_t got = read(ready[0], chunk, sizeof chunk);
      if (got <= 0) break;
      text.append(chunk, static_cast<size_t>(got));
    }
    close(ready[0]);
    if (text.find('\n') != std::string::npos) display_ = ":" + text.substr(0, text.find('\n'));
  }
  ~Xvfb() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", or empty when the server did not start.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

const char kQuietOutput[] =
    "result=unavailable limit=-3 alternating=1\n"
    "platform=none locale=C app_left=0\n"
    "form=none\nmessage=none\n";
const char kMessageOnStderr[] = "XmlToMyStruct - 0 - True (Erózió)\n";

TEST(DialogWithoutDisplay, ReportsUnavailableAndWritesTheMessageToStderr) {
  const std::string dead = "DISPLAY=:" + std::to_string(DeadDisplayNumber());
  struct Case {
    const char* name;
    std::vector<std::string> variables;
  };
  const Case cases[] = {
      {"no_display_variables", {}},
      {"display_that_nobody_serves", {dead}},
      {"xcb_asked_for_on_a_dead_display", {"QT_QPA_PLATFORM=xcb", dead}},
      {"offscreen_only", {"QT_QPA_PLATFORM=offscreen"}},
      {"fallback_list_without_a_display", {"QT_QPA_PLATFORM=xcb;offscreen", dead}},
      {"unknown_platform", {"QT_QPA_PLATFORM=bitmorph-no-such-platform"}},
      {"wayland_socket_missing",
       {"WAYLAND_DISPLAY=bitmorph-no-such-socket", "XDG_RUNTIME_DIR=/tmp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = BaseEnvironment();
    env.insert(env.end(), c.variables.begin(), c.variables.end());
    const ChildRun run = RunChild("quiet", env);
    ASSERT_TRUE(WIFEXITED(run.status)) << "the child died: " << run.err;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.err;
    EXPECT_EQ(run.out, kQuietOutput);
    EXPECT_EQ(run.err, kMessageOnStderr);
  }
}

TEST(DialogOnXvfb, ApplyInARealWindowKeepsTheEditedRecord) {
  const Xvfb server;
  if (server.display().empty()) GTEST_SKIP() << "Xvfb could not start";
  std::vector<std::string> env = BaseEnvironment();
  env.push_back("DISPLAY=" + server.display());
  env.push_back("LC_ALL=C.UTF-8");  // Qt's start-up would make this the process locale
  const ChildRun run = RunChild("apply", env);
  ASSERT_TRUE(WIFEXITED(run.status)) << "the child died: " << run.err;
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.err;
  // Right from -3 gives -2; the click clears the box.
  EXPECT_EQ(run.out,
            "result=applied limit=-2 alternating=0\n"
            "platform=xcb locale=C app_left=0\n"
            "form=395x160 centred\n"
            "message=XmlToMyStruct - 0 - True (Erózió)\n")
      << run.err;
}

}  // namespace
