/*
 * Test helpers for link tests: shorter link timings, a locked event log that tests can block on,
 * and delegates that record session, browser and advertiser callbacks into such logs. Each
 * callback appends through EventLog::add, which wakes any waiter. The wait helpers then test a
 * predicate against the whole recorded history, so an event that arrived before the wait began
 * still counts. ScriptedAdvertiserDelegate answers each invitation with one fixed choice and can
 * keep handlers for a test to answer later.
 */
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/multipeer/nearby_service_advertiser.h"
#include "platform/multipeer/nearby_service_browser.h"
#include "platform/multipeer/session.h"

namespace brellis::platform::multipeer::testing {

using namespace std::chrono_literals;

// Fast timings for tests.
inline LinkOptions fastOptions() {
  LinkOptions options;
  // Timeouts of 2s and a 10ms poll keep link steps well inside the 5s default that the wait
  // helpers below use.
  options.defaultInvitationTimeout = 2s;
  options.pollInterval = 10ms;
  options.helloTimeout = 2s;
  return options;
}

// Collects events behind a lock and lets the test wait for one.
template <class Event>
class EventLog {
 public:
  void add(Event event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    // The notify comes after the lock is released, so woken waiters can take the mutex at once and
    // recheck their predicate.
    cv_.notify_all();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  std::vector<Event> snapshot() const {
    std::lock_guard lock(mutex_);
    // A copy is returned, so callers can walk it without holding the lock while callbacks keep
    // adding.
    return events_;
  }
  bool waitFor(const std::function<bool(const std::vector<Event>&)>& done,
               std::chrono::milliseconds timeout = 5s) const {
    std::unique_lock lock(mutex_);
    // The predicate runs under the lock, on every notify and on spurious wakeups, and the call
    // returns its last result (false on timeout). A predicate must therefore not call snapshot or
    // anything else that locks this non-recursive mutex.
    return cv_.wait_for(lock, timeout, [&] { return done(events_); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

struct SessionEvent {
  std::string peer;  // display name
  std::optional<SessionState> state;
  std::optional<Bytes> data;
  // Records whether the callback ran on the session's delegate queue, as reported by isCurrent at
  // the time of the call.
  bool onSessionQueue = false;
};

class RecordingSessionDelegate : public SessionDelegate {
 public:
  void didChangeState(const std::shared_ptr<Session>& session, const PeerID& peer,
                      SessionState state) override {
    events.add(SessionEvent{peer.displayName(), state, std::nullopt,
                            session->delegateQueue().isCurrent()});
  }
  void didReceiveData(const std::shared_ptr<Session>& session, const Bytes& data,
                      const PeerID& peer) override {
    events.add(
        SessionEvent{peer.displayName(), std::nullopt, data, session->delegateQueue().isCurrent()});
  }

  std::vector<SessionState> states() const {
    std::vector<SessionState> out;
    for (const auto& event : events.snapshot()) {
      if (event.state) out.push_back(*event.state);
    }
    return out;
  }
  // The wait only ensures that at least as many states have arrived; the exact match is checked
  // afterwards on a fresh snapshot. Example: expected {connecting, connected} with seen
  // {connecting, notConnected} ends the wait but returns false, as does a third state arriving
  // before the comparison.
  bool waitForStates(const std::vector<SessionState>& expected,
                     std::chrono::milliseconds timeout = 5s) const {
    return events.waitFor(
               [&](const std::vector<SessionEvent>& all) {
                 std::vector<SessionState> seen;
                 for (const auto& event : all) {
                   if (event.state) seen.push_back(*event.state);
                 }
                 return seen.size() >= expected.size();
               },
               timeout) &&
           states() == expected;
  }
  // Counts data events over the whole history, so data received before the call counts towards
  // count.
  bool waitForData(size_t count, std::chrono::milliseconds timeout = 5s) const {
    return events.waitFor(
        [&](const std::vector<SessionEvent>& all) {
          size_t n = 0;
          for (const auto& event : all) n += event.data ? 1 : 0;
          return n >= count;
        },
        timeout);
  }
  std::vector<Bytes> data() const {
    std::vector<Bytes> out;
    for (const auto& event : events.snapshot()) {
      if (event.data) out.push_back(*event.data);
    }
    return out;
  }

  EventLog<SessionEvent> events;
};

struct BrowserEvent {
  enum Kind { found, lost, failed } kind;
  std::optional<PeerID> peer;
  std::optional<foundation::ErrorRecord> error;
};

class RecordingBrowserDelegate : public NearbyServiceBrowserDelegate {
 public:
  void foundPeer(const std::shared_ptr<NearbyServiceBrowser>&, const PeerID& peer) override {
    events.add(BrowserEvent{BrowserEvent::found, peer, std::nullopt});
  }
  void lostPeer(const std::shared_ptr<NearbyServiceBrowser>&, const PeerID& peer) override {
    events.add(BrowserEvent{BrowserEvent::lost, peer, std::nullopt});
  }
  void didNotStartBrowsingForPeers(const std::shared_ptr<NearbyServiceBrowser>&,
                                   const foundation::ErrorRecord& error) override {
    events.add(BrowserEvent{BrowserEvent::failed, std::nullopt, error});
  }
  // Returns the peer of the first found event in the history, or nullopt if none came before the
  // timeout, since peer is only set inside the predicate.
  std::optional<PeerID> waitForFound(std::chrono::milliseconds timeout = 5s) const {
    std::optional<PeerID> peer;
    events.waitFor(
        [&](const std::vector<BrowserEvent>& all) {
          for (const auto& event : all) {
            if (event.kind == BrowserEvent::found) {
              peer = event.peer;
              return true;
            }
          }
          return false;
        },
        timeout);
    return peer;
  }
  // True as soon as any recorded event, old or new, has this kind.
  bool waitForKind(BrowserEvent::Kind kind, std::chrono::milliseconds timeout = 5s) const {
    return events.waitFor(
        [&](const std::vector<BrowserEvent>& all) {
          for (const auto& event : all) {
            if (event.kind == kind) return true;
          }
          return false;
        },
        timeout);
  }

  EventLog<BrowserEvent> events;
};

// Answers invitations with a scripted decision; keeps the handler when told to hold it.
class ScriptedAdvertiserDelegate : public NearbyServiceAdvertiserDelegate {
 public:
  // accept and decline call the handler at once, hold keeps it for takeHeld without answering, and
  // drop neither answers nor keeps it.
  enum class Answer { accept, decline, drop, hold };

  explicit ScriptedAdvertiserDelegate(std::shared_ptr<Session> session, Answer answer)
      : session_(std::move(session)), answer_(answer) {}

  struct Invitation {
    PeerID peer;
    std::optional<Bytes> context;
  };

  void didReceiveInvitationFromPeer(const std::shared_ptr<NearbyServiceAdvertiser>&,
                                    const PeerID& peer, const std::optional<Bytes>& context,
                                    InvitationHandler handler) override {
    // Recorded before it is answered: whoever sees the answer's effects (a connected session, a
    // decline at the inviter) sees the invitation too. A held handler is kept first, so that a
    // test that saw the invitation can take it.
    if (answer_ == Answer::hold) {
      std::lock_guard lock(mutex_);
      held_.push_back(handler);
    }
    invitations.add(Invitation{peer, context});
    if (answer_ == Answer::accept || answer_ == Answer::decline) {
      handler(answer_ == Answer::accept, session_);
    }
  }
  void didNotStartAdvertisingPeer(const std::shared_ptr<NearbyServiceAdvertiser>&,
                                  const foundation::ErrorRecord& error) override {
    failures.add(error);
  }
  // Hands the kept handlers to the caller under the lock, so a test can answer them after seeing
  // the invitation.
  std::vector<InvitationHandler> takeHeld() {
    std::lock_guard lock(mutex_);
    return std::move(held_);
  }

  EventLog<Invitation> invitations;
  EventLog<foundation::ErrorRecord> failures;

 private:
  std::shared_ptr<Session> session_;
  Answer answer_;
  std::mutex mutex_;
  std::vector<InvitationHandler> held_;
};

}  // namespace brellis::platform::multipeer::testing
