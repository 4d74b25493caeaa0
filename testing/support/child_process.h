#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace brellis::testing {

// A program run as a child process with its standard input and output on pipes, whose process id
// the test holds: it can be ended by closing its input and waited for, or killed (SIGKILL, so it
// cleans nothing up, and says no goodbye on any link) and reaped. Whatever the test does, the
// program is killed and reaped when the object goes away. It inherits the environment (the state
// root included). Used from one thread at a time.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments);
  // Closes the program's input, kills and reaps it, closes its output.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // True once the program was started, until it is reaped.
  bool started() const { return pid_ > 0; }
  // The program's process id while it is started, -1 after.
  pid_t pid() const { return pid_; }

  // The next line of output, without its newline; empty at the output's end, or when none came
  // within the limit (a failure path only: the line is an event the test waits for).
  std::string readLine(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Reads lines until one starts with `prefix` and drops it and those before it; true when one
  // came within the limit. When none did, the lines read stay unread, for the next wait or read.
  bool waitForLine(const std::string& prefix,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Writes one line (a newline added) to the program's standard input; false when it could not.
  bool writeLine(const std::string& line);
  // Ends the program's standard input.
  void closeInput();
  // Waits for the program to end; its exit status, or -1 (killed, never started, or reaped).
  int wait();
  // SIGKILL, then waits until the process is reaped; true when it died of the signal.
  bool killAndReap();

 private:
  // The next whole line, or nullopt at the output's end or once the deadline passed.
  std::optional<std::string> nextLine(std::chrono::steady_clock::time_point deadline);
  // waitpid that retries when a signal interrupts it; the status, or nullopt when it failed.
  std::optional<int> reap();

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string partial_;
  std::deque<std::string> unread_;
};

}  // namespace brellis::testing
