// One call's round trip through the XPC layer (named service, server in this process on its own
// strand) against a raw Unix-socket ping-pong between two threads, measured in the same run: the
// two alternate round by round, so both see the same load of the machine. The counter
// "ratio_vs_raw" is the layer's time per round trip over the raw one (target: <= 2). Under
// `taskset -c 0` both run on one CPU, which leaves out the cost of waking a thread on another
// (virtual) CPU: on a virtual machine that cost varies from run to run more than either path.
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/xpc/exported_object.h"
#include "platform/xpc/xpc_connection.h"
#include "platform/xpc/xpc_listener.h"

namespace {

using namespace brellis::platform::xpc;

std::shared_ptr<const InterfaceDescription> pingInterface() {
  static auto d = std::make_shared<const InterfaceDescription>(
      "Ping", std::vector<MethodDescription>{
                  {"ping:reply:", {arg(ValueKind::int64)}, std::vector{arg(ValueKind::int64)}}});
  return d;
}

// A raw ping-pong over a socket pair: 16 bytes there, 16 bytes back, echoed by its own thread.
class RawPingPong {
 public:
  RawPingPong() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_) != 0) return;
    echo_ = std::thread([fd = pair_[1]] {
      char buffer[16];
      while (::read(fd, buffer, 16) == 16) {
        if (::write(fd, buffer, 16) != 16) return;
      }
    });
  }
  ~RawPingPong() {
    ::shutdown(pair_[0], SHUT_RDWR);
    if (echo_.joinable()) echo_.join();
    ::close(pair_[0]);
    ::close(pair_[1]);
  }
  bool roundTrip() {
    char message[16] = {};
    return ::write(pair_[0], message, 16) == 16 && ::read(pair_[0], message, 16) == 16;
  }

 private:
  int pair_[2] = {-1, -1};
  std::thread echo_;
};

// Ctrl-C (SIGINT) or SIGTERM ends the run early, and its state root goes as at a normal end.
// Nothing runs in a signal handler: main blocks both signals before any thread starts, every
// thread inherits that mask, and one thread of ours takes them with sigwait. The first one asks
// the run to stop; the benchmark's loop sees that and returns, the listener stops, the state root
// is removed, and once the benchmarks have ended main ends the process by that signal with its
// default action, so the parent sees what it sent (status 128 + signal in a shell). A second
// signal, or one that comes after the benchmarks have ended, ends the process at once. A signal
// that was ignored when the program started (a script's background job ignores SIGINT) stays so.
class StopSignals {
 public:
  static void install() {
    sigset_t set;
    sigemptyset(&set);
    bool any = false;
    for (int sig : {SIGINT, SIGTERM}) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
        sigaddset(&set, sig);
        any = true;
      }
    }
    if (!any || ::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    std::thread([set] {
      for (;;) {
        int sig = 0;
        if (::sigwait(&set, &sig) != 0) continue;
        std::lock_guard lock(mutex_);
        if (ended_ || received_.load() != 0) endBy(sig);
        received_.store(sig);
      }
    }).detach();
  }

  // Whether a signal asked the run to stop, and which, for the benchmark's error.
  static bool received() { return received_.load(std::memory_order_relaxed) != 0; }
  static const char* reason() {
    return received_.load() == SIGINT ? "stopped by SIGINT" : "stopped by SIGTERM";
  }

  // Called by main when the benchmarks have ended: ends the process by the signal that stopped
  // them, if one did.
  static void endIfReceived() {
    int sig = 0;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      sig = received_.load();
    }
    if (sig == 0) return;
    std::cout.flush();
    std::fflush(nullptr);
    endBy(sig);
  }

 private:
  // The signal's default action ends the process; should it not, the shell's status for it.
  [[noreturn]] static void endBy(int sig) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
  }

  static inline std::atomic<int> received_{0};
  static inline std::mutex mutex_;
  static inline bool ended_ = false;
};

// The run's state root, a fresh folder under /tmp: removed when the run ends, however it ends
// (stopped by SIGINT or SIGTERM too, see StopSignals).
class StateRoot {
 public:
  StateRoot() {
    char pattern[] = "/tmp/brellis-bench-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~StateRoot() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  StateRoot(const StateRoot&) = delete;
  StateRoot& operator=(const StateRoot&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The named service and its client, ended when the run ends, however it ends. The listener
// unlinks its socket on its strand after invalidate(); a removal of the state root that races
// that unlink fails half-way and leaves the folder behind, so this waits until the listener has
// stopped, and it is declared after the state root, which is removed after it.
struct PingService {
  std::shared_ptr<XpcListener> listener;
  std::shared_ptr<XpcConnection> client;

  PingService() = default;
  PingService(const PingService&) = delete;
  PingService& operator=(const PingService&) = delete;
  ~PingService() {
    if (client) client->invalidate();
    if (!listener) return;
    listener->invalidate();
    std::promise<void> stopped;
    asio::post(listener->executor(), [&stopped] { stopped.set_value(); });
    stopped.get_future().wait();
  }
};

void runXpcRoundTrip(benchmark::State& state, const std::filesystem::path& root) {
  ::setenv("BRELLIS_ROOT", root.c_str(), 1);
  auto object = std::make_shared<Dispatcher>();
  object->on("ping:reply:", [](std::vector<Value> args, Reply reply) { reply(std::move(args)); });
  PingService service;
  service.listener = XpcListener::makeWithMachServiceName("com.bench.ping");
  service.listener->setDelegate([&](const std::shared_ptr<XpcConnection>& c) {
    c->setExportedInterface(pingInterface());
    c->setExportedObject(object);
    c->activate();
    return true;
  });
  service.listener->activate();
  auto& client = service.client;
  client = XpcConnection::makeWithMachServiceName("com.bench.ping", kConnectionPrivileged);
  client->setRemoteObjectInterface(pingInterface());
  client->activate();
  auto proxy = client->remoteObjectProxyWithErrorHandler([](const ErrorRecord&) {});
  // The caller sleeps on a futex until the reply block wakes it: one wake-up, as the raw side's
  // blocking read. (std::atomic::wait would spin and yield first, which the raw side does not.)
  auto callOnce = [&] {
    // Shared: the reply block may still be waking the waiter when the waiter sees the flag.
    auto done = std::make_shared<std::atomic<uint32_t>>(0);
    proxy.call("ping:reply:", {Value::int64(1)}, [done](std::vector<Value>) {
      done->store(1);
      ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(done.get()), FUTEX_WAKE_PRIVATE, 1, nullptr,
                nullptr, 0);
    });
    while (done->load() == 0) {
      ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(done.get()), FUTEX_WAIT_PRIVATE, 0, nullptr,
                nullptr, 0);
    }
  };
  callOnce();  // connect outside the measurement
  RawPingPong raw;
  using Clock = std::chrono::steady_clock;
  Clock::duration layerTime{}, rawTime{};
  int64_t rounds = 0;
  for (auto _ : state) {
    if (StopSignals::received()) {
      state.SkipWithError(StopSignals::reason());
      return;  // the service stops and the state root goes on the way out
    }
    auto t0 = Clock::now();
    callOnce();
    auto t1 = Clock::now();
    if (!raw.roundTrip()) {
      state.SkipWithError("raw ping-pong failed");
      break;
    }
    auto t2 = Clock::now();
    layerTime += t1 - t0;
    rawTime += t2 - t1;
    ++rounds;
  }
  double layer = std::chrono::duration<double>(layerTime).count() / static_cast<double>(rounds);
  double rawSeconds = std::chrono::duration<double>(rawTime).count() / static_cast<double>(rounds);
  state.counters["raw_us"] = rawSeconds * 1e6;
  state.counters["layer_us"] = layer * 1e6;
  state.counters["ratio_vs_raw"] = rawSeconds > 0 ? layer / rawSeconds : 0;
}

void BM_XpcRoundTrip(benchmark::State& state) {
  if (StopSignals::received()) {
    state.SkipWithError(StopSignals::reason());
    return;
  }
  StateRoot root;
  if (root.path().empty()) {
    state.SkipWithError("no state root: mkdtemp failed");
    return;
  }
  try {
    runXpcRoundTrip(state, root.path());
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_XpcRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  StopSignals::install();  // first: every thread started later inherits the blocked signals
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  StopSignals::endIfReceived();
  return 0;
}
