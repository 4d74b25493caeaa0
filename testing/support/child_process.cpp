/*
 * Starts a program with posix_spawn, its standard input and output on pipes, then writes lines to
 * it and reads its output line by line against deadlines. Bytes read gather in partial_ until a
 * newline, and whole lines queue in unread_, which nextLine serves before reading again.
 * waitForLine hands back the lines it passed over when it times out. reap sets pid_ to -1, so
 * wait, killAndReap and the destructor reap the child at most once between them.
 */
#include "testing/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <utility>

extern char** environ;

namespace brellis::testing {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments) {
  // Both pipes are close-on-exec here, so no other child started meanwhile holds an end (an input
  // another child holds open would never reach its end). The dup2 actions give this child its
  // copies without the flag: a descriptor made by dup2 is never close-on-exec, and glibc clears
  // the flag too when a pipe end already is the target descriptor.
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // posix_spawn, unlike posix_spawnp, does not search PATH, so program must be a path. On failure
  // pid_ goes back to -1, so started() is false and wait and killAndReap return at once.
  if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  output_ = out[0];
}

ChildProcess::~ChildProcess() {
  closeInput();
  killAndReap();
  if (output_ >= 0) ::close(output_);
}

std::string ChildProcess::readLine(std::chrono::milliseconds limit) {
  return nextLine(std::chrono::steady_clock::now() + limit).value_or(std::string());
}

bool ChildProcess::waitForLine(const std::string& prefix, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> passed;
  while (auto line = nextLine(deadline)) {
    if (line->starts_with(prefix)) return true;
    passed.push_back(std::move(*line));
  }
  // nextLine returns nullopt only with unread_ empty, so the passed lines go back in their
  // original order for the next read or wait.
  unread_.insert(unread_.begin(), std::make_move_iterator(passed.begin()),
                 std::make_move_iterator(passed.end()));
  return false;
}

std::optional<std::string> ChildProcess::nextLine(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (!unread_.empty()) {
      std::string line = std::move(unread_.front());
      unread_.pop_front();
      return line;
    }
    // Rounding up keeps a deadline 0.3 ms away as a 1 ms poll instead of a 0 that would end the
    // wait early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (output_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd ready{output_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    // A signal-interrupted poll or read loops again, and the time left is recomputed from the same
    // deadline.
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return std::nullopt;
    char buffer[256];
    const ssize_t n = ::read(output_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    partial_.append(buffer, static_cast<size_t>(n));
    // Reading "a\nb" queues "a" and keeps "b" in partial_ until its newline arrives; a last piece
    // with no newline is never returned.
    for (size_t newline; (newline = partial_.find('\n')) != std::string::npos;) {
      unread_.push_back(partial_.substr(0, newline));
      partial_.erase(0, newline + 1);
    }
  }
}

bool ChildProcess::writeLine(const std::string& line) {
  const std::string text = line + "\n";
  for (size_t written = 0; written < text.size();) {
    if (input_ < 0) return false;
    const ssize_t n = ::write(input_, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

void ChildProcess::closeInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

std::optional<int> ChildProcess::reap() {
  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  // Cleared even when waitpid fails, so no later call waits on that pid again.
  pid_ = -1;
  if (reaped < 0) return std::nullopt;
  return status;
}

int ChildProcess::wait() {
  if (pid_ <= 0) return -1;
  const auto status = reap();
  // An exit(3) gives 3; death by a signal gives -1.
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

bool ChildProcess::killAndReap() {
  if (pid_ <= 0) return false;
  ::kill(pid_, SIGKILL);
  const auto status = reap();
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL;
}

}  // namespace brellis::testing
