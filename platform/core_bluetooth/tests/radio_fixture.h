/*
 * Provides the gtest fixture and helpers shared by the radio and peripheral-manager tests.
 * `RadioTest` gives each test its own temporary state root and the radio folder path below it.
 * `fastRadio` builds a radio that looks at the folder every 2 ms, and `pumpUntil` drains an
 * io_context on the calling thread until a condition holds. The payload helpers build beacon-sized
 * byte strings and their uppercase hex.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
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

namespace brellis::platform::core_bluetooth::testing {

// A fresh state root per test, with the radio folder path below it (not created).
class RadioTest : public ::testing::Test {
 protected:
  // A fresh root per test keeps radio folders from leaking between tests; the folder path is taken
  // after the root exists.
  void SetUp() override {
    stateRoot_.emplace();
    root_ = stateRoot_->path();
    radioDir_ = SimulatedRadio::defaultDirectory();
  }
  // Resetting the root deletes everything a test wrote.
  void TearDown() override { stateRoot_.reset(); }

  // Polling every 2 ms lets tests see a folder change within a few milliseconds.
  std::shared_ptr<SimulatedRadio> fastRadio() {
    return std::make_shared<SimulatedRadio>(radioDir_, std::chrono::milliseconds(2));
  }

  // Runs the handlers of `context` on this thread until `done` holds or the timeout ends.
  static bool pumpUntil(asio::io_context& context, const std::function<bool()>& done,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return brellis::testing::waitUntil(
        [&] {
          // `restart` is needed because a poll that runs out of work leaves the context stopped,
          // and a stopped context would run nothing on the next look.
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

// Byte i is seed + i, cast down to uint8_t so it wraps: seed 7 gives 7, 8, 9, …, and seed 250
// gives 0 at index 6.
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

// Writes each byte as two uppercase digits, so {0x0A, 0xFF} becomes "0AFF". This matches the text
// `radio_peer` compares against.
inline std::string hex(const foundation::Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  for (auto b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

}  // namespace brellis::platform::core_bluetooth::testing
