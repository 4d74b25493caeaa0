#include "platform/core_bluetooth/simulated_radio.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <utility>

#include "platform/dispatch/main_loop.h"
#include "platform/foundation/state_root.h"

namespace brellis::platform::core_bluetooth {

namespace fs = std::filesystem;
using foundation::Bytes;

namespace {

constexpr const char* kStateFile = "state";
constexpr const char* kAuthorizationFile = "authorization";
constexpr const char* kStartErrorFile = "start-error";
constexpr const char* kAdvertsFolder = "adverts";
constexpr const char* kAdvertExtension = ".adv";
constexpr const char* kRadioFolder = "radio";
constexpr const char* kSystemRadioFolder = "/run/brellis/radio";
constexpr const char* kNoRadioText = "Bluetooth is unsupported on this computer.";
constexpr const char* kNotPoweredOnText = "Bluetooth is not powered on.";
constexpr const char* kUnknownErrorText = "Unknown error.";
constexpr const char* kBadAdvertisementText = "The specified parameters are invalid.";
constexpr const char* kPublishFailedText = "The advertisement could not be put on air.";
constexpr size_t kMaxValueFileSize = 64;
constexpr size_t kMaxMessageFileSize = 4096;

enum class ReadResult { ok, missing, failed };

// Reads at most `limit` bytes of `fd` from its start; `truncated` tells whether more followed.
bool readDescriptor(int fd, size_t limit, Bytes& out, bool& truncated) {
  out.assign(limit + 1, 0);
  size_t used = 0;
  while (used < out.size()) {
    ssize_t n = ::pread(fd, out.data() + used, out.size() - used, static_cast<off_t>(used));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  truncated = used > limit;
  out.resize(std::min(used, limit));
  return true;
}

// Opens an advert file for reading without following a link; a FIFO or device in its place
// neither blocks the open nor is read. -1 with errno set when there is none.
int openRegularFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// Reads at most `limit` bytes, without following a link; `truncated` tells whether more followed.
ReadResult readFile(const fs::path& path, size_t limit, Bytes& out, bool& truncated) {
  out.clear();
  truncated = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ReadResult::missing : ReadResult::failed;
  out.resize(limit + 1);
  size_t used = 0;
  while (used < out.size()) {
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return ReadResult::failed;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  truncated = used > limit;
  out.resize(std::min(used, limit));
  return ReadResult::ok;
}

// Makes a new file beside `path` holding `content`; its descriptor (open for writing), or -1.
int writeTemporary(const fs::path& path, const Bytes& content, fs::path& temporary) {
  static std::atomic<uint64_t> counter{0};
  temporary = path;
  temporary += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  if (written != content.size()) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return -1;
  }
  return fd;
}

// Replaces `path` whole: a reader sees the old content or the new one, never a part.
bool writeFileAtomically(const fs::path& path, const Bytes& content) {
  fs::path temporary;
  int fd = writeTemporary(path, content, temporary);
  if (fd < 0) return false;
  bool ok = ::close(fd) == 0 && ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

bool writeText(const fs::path& path, const std::string& text) {
  return writeFileAtomically(path, Bytes(text.begin(), text.end()));
}

std::optional<int64_t> parseInteger(const Bytes& bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto isSpace = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A missing file gives `missing`; a file that cannot be read or parsed gives `garbled`.
int64_t readValue(const fs::path& path, int64_t missing, int64_t garbled) {
  Bytes bytes;
  bool truncated = false;
  switch (readFile(path, kMaxValueFileSize, bytes, truncated)) {
    case ReadResult::missing:
      return missing;
    case ReadResult::failed:
      return garbled;
    case ReadResult::ok:
      break;
  }
  if (truncated) return garbled;
  return parseInteger(bytes).value_or(garbled);
}

RadioStatus readStatus(const fs::path& directory) {
  std::error_code error;
  if (!fs::is_directory(directory, error)) {
    return {ManagerState::unsupported, ManagerAuthorization::allowedAlways};
  }
  auto state = readValue(directory / kStateFile, static_cast<int64_t>(ManagerState::poweredOn),
                         static_cast<int64_t>(ManagerState::unknown));
  auto authorization = readValue(directory / kAuthorizationFile,
                                 static_cast<int64_t>(ManagerAuthorization::allowedAlways),
                                 static_cast<int64_t>(ManagerAuthorization::notDetermined));
  return {static_cast<ManagerState>(state), static_cast<ManagerAuthorization>(authorization)};
}

// Advertiser names become file names: letters, digits, '-', '_' and '.', not starting with '.'.
bool isSafeAdvertiserName(const std::string& name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The adverts this process has on air: advert file path -> a descriptor of that file holding an
// exclusive flock. An advert is on air exactly while its file is so held; the kernel drops the
// lock when the process ends, however it ends, so the advert goes off air with its process. The
// descriptors are close-on-exec, and a child forked without exec closes its copies (which leaves
// the parent's locks in place): a process's adverts are its own, not its children's.
// Process-wide (not per SimulatedRadio): the lifetime of an advert is the process's, and a stop
// through any radio object of the folder takes it off air. `heldMutex` is held across fork().
std::mutex heldMutex;
std::map<std::string, int>* heldAdverts = nullptr;  // guarded by heldMutex; never destroyed

std::map<std::string, int>& held() {
  if (!heldAdverts) heldAdverts = new std::map<std::string, int>();
  return *heldAdverts;
}

void lockHeldBeforeFork() { heldMutex.lock(); }
void unlockHeldInParent() { heldMutex.unlock(); }
// No allocation here: the entries stay, marked as no longer held (-1).
void releaseHeldInChild() {
  if (heldAdverts) {
    for (auto& [path, fd] : *heldAdverts) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  heldMutex.unlock();
}

[[maybe_unused]] const int heldForkHandlersInstalled =
    pthread_atfork(lockHeldBeforeFork, unlockHeldInParent, releaseHeldInChild);

// Puts `payload` on air at `path` for this process: the new file is locked before it is renamed
// in, and the lock on the file it replaces is dropped only after, so at no moment does `path`
// name a file nobody holds while its advertiser lives.
bool publishAdvert(const fs::path& path, const Bytes& payload) {
  std::lock_guard lock(heldMutex);
  fs::path temporary;
  int fd = writeTemporary(path, payload, temporary);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return false;
  }
  auto entry = held().try_emplace(path.lexically_normal().string(), -1).first;
  int previous = std::exchange(entry->second, fd);
  if (previous >= 0) ::close(previous);
  return true;
}

// Takes this process's advert at `path` off air: the file is removed while still locked (a reader
// never sees it unheld), then the lock goes. A file at `path` that is not the one this process
// holds (another process's, or one made after the folder was emptied) is left alone.
void withdrawAdvert(const fs::path& path) {
  std::lock_guard lock(heldMutex);
  auto& adverts = held();
  auto it = adverts.find(path.lexically_normal().string());
  if (it == adverts.end()) return;
  int fd = it->second;
  adverts.erase(it);
  if (fd < 0) return;
  struct stat mine {};
  struct stat current {};
  if (::fstat(fd, &mine) == 0 && ::lstat(path.c_str(), &current) == 0 && sameFile(mine, current)) {
    ::unlink(path.c_str());
  }
  ::close(fd);
}

// A file is only ever replaced by its advertiser; a reader that races a replacement looks at the
// new file. Each look after the first follows a replacement by the advertiser, so this bound is
// never reached while adverts change at any sane rate; it keeps a reader from spinning for good.
constexpr int kMaxAdvertLooks = 64;

// The payload of the advert at `path` while its advertiser holds it. A file nobody holds that is
// still at `path` belongs to a process that ended with it on air (an advertiser holds its file
// for as long as the file is there): it is off air, and removed. Safe against other readers and
// the advertiser: the file removed is the one seen unheld at `path`, and advertiser names are
// never used again after their process ended (see RadioBackend), so nothing new can take that
// name between the look and the removal. Removal is best effort: a reader that may not write the
// folder still treats the file as off air.
std::optional<Bytes> readHeldAdvert(const fs::path& path) {
  for (int look = 0; look < kMaxAdvertLooks; ++look) {
    int fd = openRegularFile(path);
    if (fd < 0) return std::nullopt;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
      std::optional<Bytes> payload;
      Bytes bytes;
      bool truncated = false;
      if (errno == EWOULDBLOCK && readDescriptor(fd, kBeaconPayloadSize, bytes, truncated) &&
          !truncated && bytes.size() == kBeaconPayloadSize) {
        payload = std::move(bytes);
      }
      ::close(fd);
      return payload;
    }
    struct stat seen {};
    struct stat current {};
    bool seenOk = ::fstat(fd, &seen) == 0;
    bool present = ::lstat(path.c_str(), &current) == 0;
    bool gone = !present && errno == ENOENT;
    bool stillThere = seenOk && present && sameFile(seen, current);
    if (stillThere) ::unlink(path.c_str());
    ::close(fd);
    if (stillThere || gone) return std::nullopt;
    // Replaced by its advertiser since it was opened: look at the new file.
  }
  return std::nullopt;
}

}  // namespace

// Polls the radio folder on its own strand while at least one observer is registered.
struct SimulatedRadio::Monitor : std::enable_shared_from_this<SimulatedRadio::Monitor> {
  Monitor(fs::path dir, std::chrono::nanoseconds every)
      : directory(std::move(dir)),
        interval(std::max(every, std::chrono::nanoseconds(std::chrono::milliseconds(1)))),
        strand(asio::make_strand(dispatch::globalExecutor())),
        timer(strand) {}

  std::shared_ptr<void> add(std::function<void()> changed) {
    uint64_t id;
    {
      std::lock_guard lock(mutex);
      id = ++nextId;
      observers.emplace(id, std::move(changed));
    }
    asio::post(strand, [self = shared_from_this()] { self->startIfIdle(); });
    std::weak_ptr<Monitor> weak = shared_from_this();
    return std::shared_ptr<void>(nullptr, [weak, id](void*) {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mutex);
        self->observers.erase(id);
      }
    });
  }

  // Strand only.
  void startIfIdle() {
    if (running) return;
    running = true;
    last = readStatus(directory);
    // The baseline may be newer than what a new observer read: let every observer look again.
    notifyAll();
    schedule();
  }

  void schedule() {
    timer.expires_after(interval);
    timer.async_wait([self = shared_from_this()](const asio::error_code& error) {
      if (!error) self->poll();
    });
  }

  void poll() {
    {
      std::lock_guard lock(mutex);
      if (observers.empty()) {
        running = false;
        return;
      }
    }
    auto now = readStatus(directory);
    if (now != last) {
      last = now;
      notifyAll();
    }
    schedule();
  }

  // Observers read the status themselves, a moment after `last` was read: a change in between
  // that is undone before the next poll would leave them on the intermediate value for good.
  // So they are told again until the status read after telling them is the one before.
  void notifyAll() {
    for (;;) {
      std::vector<std::function<void()>> current;
      {
        std::lock_guard lock(mutex);
        for (auto& [id, fn] : observers) current.push_back(fn);
      }
      for (auto& fn : current) fn();
      auto after = readStatus(directory);
      if (after == last) return;
      last = after;
    }
  }

  const fs::path directory;
  const std::chrono::nanoseconds interval;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;  // strand only
  RadioStatus last;          // strand only
  bool running = false;      // strand only
  std::mutex mutex;
  std::map<uint64_t, std::function<void()>> observers;  // guarded by mutex
  uint64_t nextId = 0;                                  // guarded by mutex
};

SimulatedRadio::SimulatedRadio(fs::path directory, std::chrono::nanoseconds pollInterval)
    : directory_(std::move(directory)),
      monitor_(std::make_shared<Monitor>(directory_, pollInterval)) {}

SimulatedRadio::~SimulatedRadio() = default;

fs::path SimulatedRadio::defaultDirectory() {
  return foundation::statePath(kRadioFolder, kSystemRadioFolder);
}

RadioStatus SimulatedRadio::status() const { return readStatus(directory_); }

std::shared_ptr<void> SimulatedRadio::observe(std::function<void()> changed) {
  return monitor_->add(std::move(changed));
}

void SimulatedRadio::startAdvertising(const std::string& advertiser, Bytes payload,
                                      StartCompletion done) {
  if (!isSafeAdvertiserName(advertiser) || payload.size() != kBeaconPayloadSize) {
    done(radioError(kErrorInvalidParameters, kBadAdvertisementText));
    return;
  }
  auto current = readStatus(directory_);
  if (current.state == ManagerState::unsupported) {
    done(radioError(kErrorUnknown, kNoRadioText));
    return;
  }
  if (current.state != ManagerState::poweredOn) {
    done(radioError(kErrorUnknown, kNotPoweredOnText));
    return;
  }
  Bytes message;
  bool truncated = false;
  if (readFile(directory_ / kStartErrorFile, kMaxMessageFileSize, message, truncated) !=
      ReadResult::missing) {
    std::string text(message.begin(), message.end());
    done(radioError(kErrorUnknown, text.empty() ? kUnknownErrorText : text));
    return;
  }
  auto folder = directory_ / kAdvertsFolder;
  if (!foundation::ensureDirectory(folder) ||
      !publishAdvert(folder / (advertiser + kAdvertExtension), payload)) {
    done(radioError(kErrorUnknown, kPublishFailedText));
    return;
  }
  done(std::nullopt);
}

void SimulatedRadio::stopAdvertising(const std::string& advertiser) {
  if (!isSafeAdvertiserName(advertiser)) return;
  withdrawAdvert(directory_ / kAdvertsFolder / (advertiser + kAdvertExtension));
}

bool SimulatedRadio::install(const fs::path& directory, ManagerState state,
                             ManagerAuthorization authorization) {
  return foundation::ensureDirectory(directory) && setState(directory, state) &&
         setAuthorization(directory, authorization);
}

bool SimulatedRadio::uninstall(const fs::path& directory) {
  std::error_code error;
  fs::remove_all(directory, error);
  return !error;
}

bool SimulatedRadio::setState(const fs::path& directory, ManagerState state) {
  return writeText(directory / kStateFile, std::to_string(static_cast<int64_t>(state)) + "\n");
}

bool SimulatedRadio::setAuthorization(const fs::path& directory,
                                      ManagerAuthorization authorization) {
  return writeText(directory / kAuthorizationFile,
                   std::to_string(static_cast<int64_t>(authorization)) + "\n");
}

bool SimulatedRadio::setStartFailure(const fs::path& directory,
                                     std::optional<std::string> message) {
  if (message) return writeText(directory / kStartErrorFile, *message);
  std::error_code error;
  fs::remove(directory / kStartErrorFile, error);
  return !error;
}

std::vector<SimulatedRadio::Advertisement> SimulatedRadio::advertisements(
    const fs::path& directory) {
  std::vector<Advertisement> result;
  std::error_code error;
  fs::directory_iterator it(directory / kAdvertsFolder, error);
  if (error) return result;
  for (const auto& entry : it) {
    const auto& path = entry.path();
    if (path.extension() != kAdvertExtension) continue;
    std::string advertiser = path.stem().string();
    if (!isSafeAdvertiserName(advertiser)) continue;
    auto payload = readHeldAdvert(path);
    if (payload) result.push_back({std::move(advertiser), std::move(*payload)});
  }
  std::sort(result.begin(), result.end(),
            [](const auto& a, const auto& b) { return a.advertiser < b.advertiser; });
  return result;
}

std::shared_ptr<RadioBackend> systemRadio() {
  return std::make_shared<SimulatedRadio>(SimulatedRadio::defaultDirectory());
}

}  // namespace brellis::platform::core_bluetooth
