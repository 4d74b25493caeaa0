#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto_token_kit/tk_token_session.h"

namespace brellis::platform::crypto_token_kit::test_support {

// A token session for tests of the token service. It signs by handing the data back; told to,
// it answers "authentication needed" (-9) to an operation that carries no PIN, and collects the
// PIN through its PIN operation for the next one, as the plug-in's session does. A caller can be
// held at two points until the test lets it go: the operation itself, and the beginning of the
// PIN step. It records what reached it.
class ScriptedTokenSession : public TKTokenSession {
 public:
  enum class Point { operation, beginAuth };
  struct Reached {
    foundation::Bytes data;
    std::optional<std::string> pin;  // the PIN collected for this operation
  };

  using TKTokenSession::TKTokenSession;

  void requirePin();
  // Callers that reach `point` from now on wait there until release(point).
  void hold(Point point);
  void release(Point point);
  // Waits (at most 30 s) until `point` was reached `count` times in all.
  bool waitUntilReached(Point point, size_t count);
  size_t timesReached(Point point);
  std::vector<Reached> operations();

  bool supportsOperation(TKTokenOperation operation, const ObjectID& keyObjectID,
                         const TKTokenKeyAlgorithm& algorithm) override;
  TKResult<foundation::Bytes> signData(const foundation::Bytes& data, const ObjectID& keyObjectID,
                                       const TKTokenKeyAlgorithm& algorithm) override;
  TKResult<std::shared_ptr<TKTokenAuthOperation>> beginAuthForOperation(
      TKTokenOperation operation, const foundation::PlistValue& constraint) override;

 private:
  void reach(std::unique_lock<std::mutex>& lock, Point point);
  void collect(std::string pin);

  std::mutex mutex_;
  std::condition_variable changed_;
  bool pinRequired_ = false;
  std::optional<std::string> pin_;
  std::map<Point, bool> held_;
  std::map<Point, size_t> reached_;
  std::vector<Reached> operations_;
};

}  // namespace brellis::platform::crypto_token_kit::test_support
