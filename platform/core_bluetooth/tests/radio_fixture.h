#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core_bluetooth/simulated_radio.h"
#include "testing/support/temporary_state_root.h"
#include "testing/support/wait_until.h"

extern char** environ;

namespace brellis::platform::core_bluetooth::testing {

// A fresh state root per test, with the radio folder path below it (not created).
class RadioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stateRoot_.emplace();
    root_ = stateRoot_->path();
    radioDir_ = SimulatedRadio::defaultDirectory();
  }
  void TearDown() override { stateRoot_.reset(); }

  std::shared_ptr<SimulatedRadio> fastRadio() {
    return std::make_shared<SimulatedRadio>(radioDir_, std::chrono::milliseconds(2));
  }

  // Runs the handlers of `context` on this thread until `done` holds or the timeout ends.
  static bool pumpUntil(asio::io_context& context, const std::function<bool()>& done,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return brellis::testing::waitUntil(
        [&] {
          context.restart();
          context.poll();
          return done();
        },
        timeout);
  }

  std::optional<brellis::testing::TemporaryStateRoot> stateRoot_;
  std::filesystem::path root_;
  std::filesystem::path radioDir_;
};

inline foundation::Bytes samplePayload(uint8_t seed = 1) {
  foundation::Bytes bytes(kBeaconPayloadSize);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + i);
  return bytes;
}

inline foundation::PlistDict beaconAdvertisement(foundation::Bytes payload) {
  foundation::PlistDict dict;
  dict.set(kAdvertisementDataAppleBeaconKey, std::move(payload));
  return dict;
}

inline std::string hex(const foundation::Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  for (auto b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// Runs a command and reads its output line by line.
class PeerProcess {
 public:
  explicit PeerProcess(const std::string& command) : pipe_(popen(command.c_str(), "r")) {}
  ~PeerProcess() {
    if (pipe_) pclose(pipe_);
  }
  std::string readLine() {
    char buffer[256];
    if (!pipe_ || !fgets(buffer, sizeof buffer, pipe_)) return {};
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  int wait() {
    int status = pclose(pipe_);
    pipe_ = nullptr;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  FILE* pipe_;
};

// A program started with its standard input and output on pipes, whose process id the test
// holds: it can be killed (SIGKILL, so it cleans nothing up) and reaped. Whatever the test does,
// the program is killed and reaped at the end.
class SpawnedPeer {
 public:
  SpawnedPeer(const std::string& program, const std::vector<std::string>& arguments) {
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
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~SpawnedPeer() {
    closeInput();
    killAndReap();
    if (output_ >= 0) ::close(output_);
  }
  SpawnedPeer(const SpawnedPeer&) = delete;
  SpawnedPeer& operator=(const SpawnedPeer&) = delete;

  // The next line of output; empty at its end, or when none came within the limit (a failure
  // path only: the line is an event the test waits for).
  std::string readLine(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto newline = pending_.find('\n'); newline != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{output_, POLLIN, 0};
      if (output_ < 0 || left.count() <= 0 ||
          ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
        return {};
      }
      char buffer[256];
      ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n <= 0) return {};
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }
  // Ends the program's standard input.
  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  // Waits for the program to end; its exit status, or -1 (killed, or never started).
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // SIGKILL, then waits until the process is reaped; true when it died of the signal.
  bool killAndReap() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string pending_;
};

}  // namespace brellis::platform::core_bluetooth::testing
