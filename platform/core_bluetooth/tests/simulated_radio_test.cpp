#include "platform/core_bluetooth/simulated_radio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "platform/core_bluetooth/tests/radio_fixture.h"
#include "testing/support/child_process.h"
#include "testing/support/wait_until.h"

namespace brellis::platform::core_bluetooth {
namespace {

using testing::RadioTest;
using testing::samplePayload;

void writeRaw(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file written raw and held as an advertiser holds its advert file, for the object's lifetime.
class HeldFile {
 public:
  HeldFile(const std::filesystem::path& path, const std::string& text) {
    writeRaw(path, text);
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0) << path;
  }
  ~HeldFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

 private:
  int fd_ = -1;
};

std::vector<std::string> filesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(RadioTest, StatusFollowsTheFolderAndItsFiles) {
  SimulatedRadio radio(radioDir_);
  EXPECT_EQ(radio.status().state, ManagerState::unsupported);

  std::filesystem::create_directories(radioDir_);
  EXPECT_EQ(radio.status(),
            (RadioStatus{ManagerState::poweredOn, ManagerAuthorization::allowedAlways}));

  writeRaw(radioDir_ / "state", " 9\n");
  writeRaw(radioDir_ / "authorization", "2");
  EXPECT_EQ(radio.status(),
            (RadioStatus{static_cast<ManagerState>(9), ManagerAuthorization::denied}));

  for (const std::string& garbled : std::vector<std::string>{
           "", "5x", "five", "99999999999999999999999", std::string(100, '1')}) {
    writeRaw(radioDir_ / "state", garbled);
    EXPECT_EQ(radio.status().state, ManagerState::unknown) << garbled;
  }
  writeRaw(radioDir_ / "authorization", "-");
  EXPECT_EQ(radio.status().authorization, ManagerAuthorization::notDetermined);

  ASSERT_TRUE(SimulatedRadio::uninstall(radioDir_));
  EXPECT_EQ(radio.status().state, ManagerState::unsupported);
}

TEST_F(RadioTest, ControlFunctionsRoundTrip) {
  ASSERT_TRUE(SimulatedRadio::install(radioDir_, ManagerState::resetting,
                                      ManagerAuthorization::restricted));
  SimulatedRadio radio(radioDir_);
  EXPECT_EQ(radio.status(),
            (RadioStatus{ManagerState::resetting, ManagerAuthorization::restricted}));
  ASSERT_TRUE(SimulatedRadio::setState(radioDir_, ManagerState::poweredOff));
  ASSERT_TRUE(SimulatedRadio::setAuthorization(radioDir_, ManagerAuthorization::allowedAlways));
  EXPECT_EQ(radio.status(),
            (RadioStatus{ManagerState::poweredOff, ManagerAuthorization::allowedAlways}));
  // No temporary files are left behind.
  size_t files = 0;
  for (auto& entry : std::filesystem::directory_iterator(radioDir_)) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 2u);
}

TEST_F(RadioTest, UnsafeAdvertiserNamesAndWrongSizesAreRefused) {
  ASSERT_TRUE(SimulatedRadio::install(radioDir_));
  SimulatedRadio radio(radioDir_);
  for (const std::string& name :
       std::vector<std::string>{"", "../escape", "a/b", ".hidden", std::string(200, 'a')}) {
    std::optional<foundation::ErrorRecord> result;
    radio.startAdvertising(name, samplePayload(), [&](auto error) { result = error; });
    ASSERT_TRUE(result.has_value()) << name;
    EXPECT_EQ(result->code, kErrorInvalidParameters);
  }
  std::optional<foundation::ErrorRecord> result;
  radio.startAdvertising("1-1", foundation::Bytes(5), [&](auto error) { result = error; });
  EXPECT_TRUE(result.has_value());
  EXPECT_FALSE(std::filesystem::exists(root_ / "escape.adv"));
  EXPECT_TRUE(SimulatedRadio::advertisements(radioDir_).empty());
}

TEST_F(RadioTest, AdvertisementsSkipDeadOwnersAndMalformedFiles) {
  ASSERT_TRUE(SimulatedRadio::install(radioDir_));
  const auto adverts = radioDir_ / "adverts";
  brellis::testing::ChildProcess peer(BRELLIS_RADIO_PEER, {"advertise-and-exit", radioDir_.string(),
                                                           testing::hex(samplePayload(3))});
  EXPECT_EQ(peer.readLine(), "on-air");
  EXPECT_EQ(peer.wait(), 0);
  // The peer's file is still there, but its owner is gone: off air, and the reader removes it.
  EXPECT_EQ(filesIn(adverts).size(), 1u);
  EXPECT_TRUE(SimulatedRadio::advertisements(radioDir_).empty());
  EXPECT_TRUE(filesIn(adverts).empty());

  // Held files of every size: only one of 21 bytes is an advert.
  HeldFile shortFile(adverts / "short.adv", "abc");
  HeldFile longFile(adverts / "long.adv", std::string(22, 'x'));
  HeldFile otherFile(adverts / "other.txt", std::string(21, 'x'));
  HeldFile okFile(adverts / "ok.adv", std::string(21, 'x'));
  // A file nobody holds, named after a live process (this one): what an ended process's file
  // looks like once its process id has come back.
  const std::string reused = std::to_string(::getpid()) + "-1.adv";
  writeRaw(adverts / reused, std::string(21, 'y'));
  auto onAir = SimulatedRadio::advertisements(radioDir_);
  ASSERT_EQ(onAir.size(), 1u);
  EXPECT_EQ(onAir[0].advertiser, "ok");
  EXPECT_EQ(filesIn(adverts),
            (std::vector<std::string>{"long.adv", "ok.adv", "other.txt", "short.adv"}));
}

// A process killed with its advert on air cannot take it off: the advert goes off air with the
// process for every reader, here and in another process, and its file goes. A live process's
// advert stays on air, however many read at once.
TEST_F(RadioTest, AnAdvertGoesOffAirWithItsKilledProcess) {
  ASSERT_TRUE(SimulatedRadio::install(radioDir_));
  const std::string program = BRELLIS_RADIO_PEER;
  brellis::testing::ChildProcess killed(
      program, {"advertise-and-hold", radioDir_.string(), testing::hex(samplePayload(4))});
  brellis::testing::ChildProcess live(
      program, {"advertise-and-hold", radioDir_.string(), testing::hex(samplePayload(5))});
  const std::string killedLine = killed.readLine();
  const std::string liveLine = live.readLine();
  ASSERT_EQ(killedLine.rfind("on-air ", 0), 0u) << killedLine;
  ASSERT_EQ(liveLine.rfind("on-air ", 0), 0u) << liveLine;
  const std::string liveName = liveLine.substr(7);
  // Another process reads the radio as the simulated phone does.
  brellis::testing::ChildProcess watcher(
      program, {"watch", radioDir_.string(), testing::hex(samplePayload(4)), "10000"});
  ASSERT_EQ(watcher.readLine(), "appeared");
  EXPECT_EQ(SimulatedRadio::advertisements(radioDir_).size(), 2u);

  ASSERT_TRUE(killed.killAndReap());
  EXPECT_EQ(watcher.readLine(), "disappeared");
  EXPECT_EQ(watcher.wait(), 0);
  std::vector<std::vector<SimulatedRadio::Advertisement>> seen(4);
  std::vector<std::thread> readers;
  for (auto& result : seen) {
    readers.emplace_back([&result, this] { result = SimulatedRadio::advertisements(radioDir_); });
  }
  for (auto& reader : readers) reader.join();
  for (const auto& result : seen) {
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].advertiser, liveName);
    EXPECT_EQ(result[0].payload, samplePayload(5));
  }
  EXPECT_EQ(filesIn(radioDir_ / "adverts"), std::vector<std::string>{liveName + ".adv"});

  // The live process takes its own advert off air.
  live.closeInput();
  EXPECT_EQ(live.wait(), 0);
  EXPECT_TRUE(SimulatedRadio::advertisements(radioDir_).empty());
  EXPECT_TRUE(filesIn(radioDir_ / "adverts").empty());
}

// Readers that look while the advertiser replaces its advert see it on air every time: a file
// they find unheld because it was just replaced is not removed, the new one is read.
TEST_F(RadioTest, ReadersRacingReplacementsAlwaysSeeTheAdvert) {
  ASSERT_TRUE(SimulatedRadio::install(radioDir_));
  SimulatedRadio radio(radioDir_);
  auto start = [&](uint8_t seed) {
    bool ok = false;
    radio.startAdvertising("replaced", samplePayload(seed), [&](auto error) { ok = !error; });
    return ok;
  };
  ASSERT_TRUE(start(1));
  std::atomic<bool> done{false};
  std::atomic<int> misses{0};
  std::atomic<int> looks{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        if (SimulatedRadio::advertisements(radioDir_).size() != 1) ++misses;
        ++looks;
      }
    });
  }
  // Enough replacements that the readers look during many of them.
  bool replaced = true;
  for (int i = 0; replaced && (i < 150 || looks.load() < 100); ++i) replaced = start(i % 2 ? 1 : 2);
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_TRUE(replaced);
  EXPECT_EQ(misses.load(), 0);
  radio.stopAdvertising("replaced");
  EXPECT_TRUE(SimulatedRadio::advertisements(radioDir_).empty());
}

TEST_F(RadioTest, ObserversAreToldOfChangesUntilTheirTokenIsGone) {
  ASSERT_TRUE(SimulatedRadio::install(radioDir_));
  auto radio = fastRadio();
  std::atomic<int> calls{0};
  auto token = radio->observe([&] { ++calls; });
  auto waitFor = [&](int n) {
    return brellis::testing::waitUntil([&] { return calls.load() >= n; });
  };
  ASSERT_TRUE(waitFor(1));  // The baseline look.
  int before = calls.load();
  ASSERT_TRUE(SimulatedRadio::setAuthorization(radioDir_, ManagerAuthorization::denied));
  ASSERT_TRUE(waitFor(before + 1));
  token.reset();
  int after = calls.load();
  ASSERT_TRUE(SimulatedRadio::setState(radioDir_, ManagerState::poweredOff));
  // Only time can show that no call comes: fifteen looks of the radio.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(calls.load(), after);
}

}  // namespace
}  // namespace brellis::platform::core_bluetooth
