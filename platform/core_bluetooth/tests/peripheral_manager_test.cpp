/*
 * Tests the peripheral manager against the simulated radio folder. Each test installs the folder
 * or leaves it absent, then creates a manager that posts its callbacks to `queue_`. The test
 * thread runs those callbacks only inside `pumpUntil` or `poll`, so the test decides when the
 * delegate hears anything. `RecordingDelegate` keeps every state report and start answer in order,
 * and the checks compare them with the advert files on the radio. Two tests run the `radio_peer`
 * program as a second process, to show that state and adverts cross process boundaries through the
 * folder alone.
 */
#include "platform/core_bluetooth/peripheral_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "platform/core_bluetooth/tests/radio_fixture.h"
#include "testing/support/child_process.h"

namespace brellis::platform::core_bluetooth {
namespace {

using testing::beaconAdvertisement;
using testing::RadioTest;
using testing::samplePayload;

// Keeps every callback in arrival order, so a test can check both how many reports came and what
// each one said.
class RecordingDelegate : public PeripheralManagerDelegate {
 public:
  // Reads the manager's state when the callback runs, not when the change was posted, so a later
  // change can already show here.
  void peripheralManagerDidUpdateState(PeripheralManager& peripheral) override {
    std::lock_guard lock(mutex);
    states.push_back(peripheral.state());
  }
  // An empty optional records a start that succeeded; an ErrorRecord records a start that failed.
  void peripheralManagerDidStartAdvertising(
      PeripheralManager&, const std::optional<foundation::ErrorRecord>& error) override {
    std::lock_guard lock(mutex);
    starts.push_back(error);
  }
  // Both counters take the mutex so they can be polled as a `pumpUntil` condition; the vectors
  // themselves are read directly only after pumping has stopped.
  size_t stateCount() {
    std::lock_guard lock(mutex);
    return states.size();
  }
  size_t startCount() {
    std::lock_guard lock(mutex);
    return starts.size();
  }
  std::mutex mutex;
  std::vector<ManagerState> states;
  std::vector<std::optional<foundation::ErrorRecord>> starts;
};

// `queue_` has no thread of its own. Handlers run only when a test pumps it, so every delegate
// call happens on the test thread at a known point.
class PeripheralManagerTest : public RadioTest {
 protected:
  asio::io_context queue_;
  // The only strong reference to the delegate is held here, so resetting it ends the delegate's
  // life; see DelegateGoneBeforeDeliveryReceivesNothing.
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
};

TEST_F(PeripheralManagerTest, CallbacksArePostedNeverInlineAndStateIsReportedOnceAfterCreation) {
  ASSERT_TRUE(SimulatedRadio::install(radioDir_));
  auto manager = PeripheralManager::create(delegate_, queue_.get_executor(), fastRadio());
  manager->startAdvertising(beaconAdvertisement(samplePayload()));
  // No handler has run yet, so zero counts show that neither `create` nor `startAdvertising`
  // called the delegate inline.
  EXPECT_EQ(delegate_->stateCount(), 0u);
  EXPECT_EQ(delegate_->startCount(), 0u);
  ASSERT_TRUE(pumpUntil(queue_, [&] { return delegate_->startCount() == 1; }));
  // Exactly one state report, although the pump may have polled many times before the start answer
  // came.
  ASSERT_EQ(delegate_->states, std::vector<ManagerState>{ManagerState::poweredOn});
  EXPECT_FALSE(delegate_->starts[0].has_value());
  EXPECT_TRUE(manager->isAdvertising());
  auto adverts = SimulatedRadio::advertisements(radioDir_);
  ASSERT_EQ(adverts.size(), 1u);
  EXPECT_EQ(adverts[0].payload, samplePayload());
}

// The list covers an empty dict, payloads one byte short and one byte long, an extra key, only a
// different key, and the right key holding a string instead of bytes.
TEST_F(PeripheralManagerTest, RefusesEveryAdvertisementButOneTwentyOneByteBeaconEntry) {
  ASSERT_TRUE(SimulatedRadio::install(radioDir_));
  auto manager = PeripheralManager::create(delegate_, queue_.get_executor(), fastRadio());
  std::vector<foundation::PlistDict> bad;
  bad.push_back({});
  bad.push_back(beaconAdvertisement(foundation::Bytes(20, 1)));
  bad.push_back(beaconAdvertisement(foundation::Bytes(22, 1)));
  {
    foundation::PlistDict extra = beaconAdvertisement(samplePayload());
    extra.set("kCBAdvDataLocalName", "Mac");
    bad.push_back(extra);
  }
  {
    foundation::PlistDict wrongKey;
    wrongKey.set("kCBAdvDataManufacturerData", samplePayload());
    bad.push_back(wrongKey);
  }
  {
    foundation::PlistDict notData;
    notData.set(kAdvertisementDataAppleBeaconKey, "not bytes");
    bad.push_back(notData);
  }
  // All six starts go out back to back; each one must get its own answer, so the wait is for
  // `bad.size()` answers, which is six.
  for (const auto& dict : bad) manager->startAdvertising(dict);
  ASSERT_TRUE(pumpUntil(queue_, [&] { return delegate_->startCount() == bad.size(); }));
  for (const auto& error : delegate_->starts) {
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain, kErrorDomain);
    EXPECT_EQ(error->code, kErrorInvalidParameters);
  }
  EXPECT_FALSE(manager->isAdvertising());
  EXPECT_TRUE(SimulatedRadio::advertisements(radioDir_).empty());
}

// The two callbacks posted by `create` and `startAdvertising` must find the delegate gone and do
// nothing.
TEST_F(PeripheralManagerTest, DelegateGoneBeforeDeliveryReceivesNothing) {
  ASSERT_TRUE(SimulatedRadio::install(radioDir_));
  auto manager = PeripheralManager::create(delegate_, queue_.get_executor(), fastRadio());
  manager->startAdvertising(beaconAdvertisement(samplePayload()));
  std::weak_ptr<RecordingDelegate> weak = delegate_;
  delegate_.reset();
  // An expired weak pointer proves the manager kept no strong reference to the delegate.
  EXPECT_TRUE(weak.expired());
  queue_.poll();  // Both pending callbacks find no delegate.
  // The test passes if the poll neither crashes nor calls into the freed delegate.
  SUCCEED();
}

TEST_F(PeripheralManagerTest, StopIsSynchronousAndDestructionTakesTheAdvertOffAir) {
  ASSERT_TRUE(SimulatedRadio::install(radioDir_));
  auto manager = PeripheralManager::create(delegate_, queue_.get_executor(), fastRadio());
  manager->startAdvertising(beaconAdvertisement(samplePayload()));
  // The advert is on the radio without any pumping, so the start writes its file during the call
  // itself.
  ASSERT_EQ(SimulatedRadio::advertisements(radioDir_).size(), 1u);
  manager->stopAdvertising();
  EXPECT_TRUE(SimulatedRadio::advertisements(radioDir_).empty());
  EXPECT_FALSE(manager->isAdvertising());

  // Seed 7 gives a different payload, so the advert checked below is the new one and not a
  // leftover.
  manager->startAdvertising(beaconAdvertisement(samplePayload(7)));
  ASSERT_EQ(SimulatedRadio::advertisements(radioDir_).size(), 1u);
  // A radio report in progress may hold the manager a moment longer.
  manager.reset();
  // Pumping lets a pending report run and drop its reference; once the manager is really destroyed
  // its advert must leave the radio, so the check waits instead of looking once.
  EXPECT_TRUE(pumpUntil(queue_, [&] { return SimulatedRadio::advertisements(radioDir_).empty(); }));
}

TEST_F(PeripheralManagerTest, StartAnsweredAfterAStopIsReportedCancelled) {
  ASSERT_TRUE(SimulatedRadio::install(radioDir_));
  auto manager = PeripheralManager::create(delegate_, queue_.get_executor(), fastRadio());
  manager->startAdvertising(beaconAdvertisement(samplePayload()));
  // The stop comes before any pumping, so the start's answer is delivered after the stop and has
  // to report the cancellation.
  manager->stopAdvertising();
  ASSERT_TRUE(pumpUntil(queue_, [&] { return delegate_->startCount() == 1; }));
  ASSERT_TRUE(delegate_->starts[0].has_value());
  EXPECT_EQ(delegate_->starts[0]->code, kErrorOperationCancelled);
  EXPECT_FALSE(manager->isAdvertising());
}

TEST_F(PeripheralManagerTest, StartFailsWhenRadioIsOffMissingOrMadeToFail) {
  // Phase one: the radio is powered off, so the start must fail.
  ASSERT_TRUE(SimulatedRadio::install(radioDir_, ManagerState::poweredOff));
  auto manager = PeripheralManager::create(delegate_, queue_.get_executor(), fastRadio());
  manager->startAdvertising(beaconAdvertisement(samplePayload()));
  ASSERT_TRUE(pumpUntil(queue_, [&] { return delegate_->startCount() == 1; }));
  EXPECT_TRUE(delegate_->starts[0].has_value());

  ASSERT_TRUE(SimulatedRadio::setState(radioDir_, ManagerState::poweredOn));
  // Phase two: the radio is powered on, but starts are made to fail with a given message.
  ASSERT_TRUE(SimulatedRadio::setStartFailure(radioDir_, "Advertising is not allowed."));
  // Without this wait the next start could still fail because of the old powered-off state, not
  // because of the injected failure.
  ASSERT_TRUE(pumpUntil(queue_, [&] { return manager->state() == ManagerState::poweredOn; }));
  manager->startAdvertising(beaconAdvertisement(samplePayload()));
  ASSERT_TRUE(pumpUntil(queue_, [&] { return delegate_->startCount() == 2; }));
  ASSERT_TRUE(delegate_->starts[1].has_value());
  // The injected text must come back as the error's description.
  EXPECT_EQ(delegate_->starts[1]->localizedDescription(), "Advertising is not allowed.");
  EXPECT_FALSE(manager->isAdvertising());
  EXPECT_TRUE(SimulatedRadio::advertisements(radioDir_).empty());

  // Phase three: clearing the failure lets the same start succeed.
  ASSERT_TRUE(SimulatedRadio::setStartFailure(radioDir_, std::nullopt));
  manager->startAdvertising(beaconAdvertisement(samplePayload()));
  ASSERT_TRUE(pumpUntil(queue_, [&] { return delegate_->startCount() == 3; }));
  EXPECT_FALSE(delegate_->starts[2].has_value());
}

// With no folder installed, the radio reports unsupported, and that report comes once, before the
// start's error.
TEST_F(PeripheralManagerTest, WithoutRadioFolderStateIsUnsupportedAndStartsFail) {
  auto manager = PeripheralManager::create(delegate_, queue_.get_executor(), fastRadio());
  manager->startAdvertising(beaconAdvertisement(samplePayload()));
  ASSERT_TRUE(pumpUntil(queue_, [&] { return delegate_->startCount() == 1; }));
  EXPECT_EQ(delegate_->states, std::vector<ManagerState>{ManagerState::unsupported});
  EXPECT_TRUE(delegate_->starts[0].has_value());
}

TEST_F(PeripheralManagerTest, LossOfPowerTakesAdvertOffAirAndEveryChangeIsReported) {
  ASSERT_TRUE(SimulatedRadio::install(radioDir_));
  auto manager = PeripheralManager::create(delegate_, queue_.get_executor(), fastRadio());
  manager->startAdvertising(beaconAdvertisement(samplePayload()));
  ASSERT_TRUE(pumpUntil(queue_, [&] { return manager->isAdvertising(); }));

  ASSERT_TRUE(SimulatedRadio::setState(radioDir_, ManagerState::poweredOff));
  // Count two means the initial poweredOn report plus the poweredOff report.
  ASSERT_TRUE(pumpUntil(queue_, [&] { return delegate_->stateCount() == 2; }));
  EXPECT_EQ(delegate_->states[1], ManagerState::poweredOff);
  EXPECT_FALSE(manager->isAdvertising());
  // Losing power must clear the manager's flag and also remove the advert file.
  EXPECT_TRUE(SimulatedRadio::advertisements(radioDir_).empty());

  ASSERT_TRUE(SimulatedRadio::setState(radioDir_, ManagerState::poweredOn));
  ASSERT_TRUE(pumpUntil(queue_, [&] { return delegate_->stateCount() == 3; }));
  EXPECT_EQ(delegate_->states[2], ManagerState::poweredOn);
}

TEST_F(PeripheralManagerTest, StateChangedByAnotherProcessReachesLiveManager) {
  ASSERT_TRUE(SimulatedRadio::install(radioDir_));
  auto manager = PeripheralManager::create(delegate_, queue_.get_executor(), fastRadio());
  // Waiting for the first report means the next report counted can only come from the other
  // process.
  ASSERT_TRUE(pumpUntil(queue_, [&] { return delegate_->stateCount() == 1; }));
  // The state is passed as a raw number because the peer casts its argument straight to
  // `ManagerState`.
  std::string command = std::string(BRELLIS_RADIO_PEER) + " set-state " + radioDir_.string() + " 4";
  // `system` returns 0 only when the peer's `setState` succeeded.
  ASSERT_EQ(std::system(command.c_str()), 0);
  ASSERT_TRUE(pumpUntil(queue_, [&] { return delegate_->stateCount() == 2; }));
  EXPECT_EQ(delegate_->states[1], ManagerState::poweredOff);
}

TEST_F(PeripheralManagerTest, AnotherProcessSeesAdvertAppearAndDisappear) {
  ASSERT_TRUE(SimulatedRadio::install(radioDir_));
  auto payload = samplePayload(40);
  // The watcher starts before the manager exists, so it sees the advert appear. `testing::hex`
  // writes the same uppercase text as the peer's own hex, so the strings match. The peer gives up
  // after 10000 ms.
  brellis::testing::ChildProcess peer(
      BRELLIS_RADIO_PEER, {"watch", radioDir_.string(), testing::hex(payload), "10000"});
  auto manager = PeripheralManager::create(delegate_, queue_.get_executor(), fastRadio());
  manager->startAdvertising(beaconAdvertisement(payload));
  // `readLine` blocks until the peer prints; the queue is never pumped, so the advert reaches the
  // radio during `startAdvertising` alone.
  EXPECT_EQ(peer.readLine(), "appeared");
  manager->stopAdvertising();
  EXPECT_EQ(peer.readLine(), "disappeared");
  // Exit code 0 means the peer saw the advert appear and then vanish before its deadline.
  EXPECT_EQ(peer.wait(), 0);
}

}  // namespace
}  // namespace brellis::platform::core_bluetooth
