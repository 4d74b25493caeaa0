// Pairing across two processes: the connectivity peer program is the advertising phone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "connectivity/pairing_digest.h"
#include "connectivity/peer_defaults.h"
#include "connectivity/peer_manager.h"
#include "connectivity/platform_peer_session.h"
#include "platform/foundation/hex.h"
#include "platform/multipeer/tests/link_test_support.h"
#include "platform/os_log/logger.h"
#include "testing/support/child_process.h"
#include "testing/support/temporary_state_root.h"

using brellis::platform::foundation::hexEncode;

namespace brellis::connectivity {
namespace {

namespace mp = platform::multipeer;
namespace os_log = platform::os_log;
using platform::foundation::Bytes;
using State = mp::SessionState;

// The browsing side, in this process.
class PairingAcrossProcesses : public ::testing::Test {
 protected:
  // Each test needs its own phone: the child program gets the salt as hex on its command line, and
  // no step may start until the child has printed "ready".
  void SetUp() override {
    salt_ = {0x10, 0x20, 0x30, 0x40};
    phone_ = std::make_unique<brellis::testing::ChildProcess>(
        CONNECTIVITY_PEER, std::vector<std::string>{"pairing-child", hexEncode(salt_)});
    ASSERT_TRUE(phone_->started());
    ASSERT_TRUE(phone_->waitForLine("ready"));
  }

  // Invites the phone straight through the platform, with any context, as `inviter`.
  std::shared_ptr<mp::testing::RecordingSessionDelegate> rawInvite(
      const std::string& inviter, const std::optional<Bytes>& context) {
    // This goes past PeerManager, so the test chooses the inviter's name and the exact invitation
    // context, including none at all. The phone is still the first peer the browser reports.
    auto session = mp::Session::create(mp::PeerID(inviter), mp::EncryptionPreference::required);
    auto events = std::make_shared<mp::testing::RecordingSessionDelegate>();
    session->setDelegate(events);
    auto found = std::make_shared<mp::testing::RecordingBrowserDelegate>();
    auto browser = mp::NearbyServiceBrowser::create(session->myPeerID(), PeerManager::serviceType,
                                                    mp::testing::fastOptions());
    browser->setDelegate(found);
    browser->startBrowsingForPeers();
    // If no peer is found, the expectation fails but the delegate is still returned, so the
    // caller's wait for states fails in its turn.
    auto phone = found->waitForFound();
    EXPECT_TRUE(phone.has_value());
    if (phone) browser->invitePeer(*phone, session, context, 0);
    // Both are kept until the fixture ends, so the session and its recorder outlive this call
    // while the test waits on the returned events.
    keep_.push_back(session);
    keepEvents_.push_back(events);
    return events;
  }

  brellis::testing::TemporaryStateRoot root_;
  Bytes salt_;
  std::unique_ptr<brellis::testing::ChildProcess> phone_;
  std::vector<std::shared_ptr<mp::Session>> keep_;
  std::vector<std::shared_ptr<mp::testing::RecordingSessionDelegate>> keepEvents_;
};

TEST_F(PairingAcrossProcesses, SaltAdmitsOneInvitationAndEveryOtherIsDeclined) {
  // Browsing with the matching pairing identity: accepted through the salt.
  PeerManager mac(mp::PeerID("MAC-A"), mp::testing::fastOptions());
  // This is a session of the Mac's own peer, observed through the platform session beneath it.
  // pair() hands the phone's identity, with the same salt the child was given, together with this
  // session.
  auto session = PeerManager::makeSession(mac.peer());
  auto events = std::make_shared<mp::testing::RecordingSessionDelegate>();
  platformSessionOf(session)->setDelegate(events);
  mac.pair(std::vector<PairingIdentity>{PairingIdentity("PHONE-A", "Phone", salt_, {})}, session);
  ASSERT_TRUE(phone_->waitForLine("log Received invitation from peer: MAC-A"));
  ASSERT_TRUE(phone_->waitForLine("log Accepting invitation"));
  ASSERT_TRUE(events->waitForStates({State::connecting, State::connected}));
  ASSERT_TRUE(phone_->waitForLine("state 1"));
  ASSERT_TRUE(phone_->waitForLine("state 2"));
  // at(0) cannot throw here: the connected state was asserted just above.
  auto phone = session->connectedPeers().at(0);
  EXPECT_EQ(phone.displayName(), "PHONE-A");
  session->send({0x0A, 0x0B}, {phone}, mp::SendDataMode::reliable);
  ASSERT_TRUE(phone_->waitForLine("data 0a0b"));
  ASSERT_TRUE(events->waitForData(1));
  // The reply is the two bytes sent, with 0xEE in front, so it is the phone's answer and not the
  // Mac's own data coming back.
  EXPECT_EQ(events->data(), (std::vector<Bytes>{{0xEE, 0x0A, 0x0B}}));

  // The salt is spent: the same invitation again is looked up among the stored identities,
  // which hold only the phone itself.
  session->disconnect();
  // This waits for the phone's own session to go back to state 0 before inviting again, so the
  // next invitation meets a phone with no session.
  ASSERT_TRUE(phone_->waitForLine("state 0"));
  auto again = PeerManager::makeSession(mac.peer());
  auto againEvents = std::make_shared<mp::testing::RecordingSessionDelegate>();
  platformSessionOf(again)->setDelegate(againEvents);
  // This time it browses without pair(), so the invitation that reaches the phone is checked
  // against the stored identities and not the salt.
  mac.startBrowsing(again);
  ASSERT_TRUE(phone_->waitForLine("log Verifying inviting peer is paired"));
  ASSERT_TRUE(
      phone_->waitForLine("log Denying invitation: stored pairing identities: [\"PHONE-A\"]"));
  EXPECT_TRUE(againEvents->waitForStates({State::notConnected}));
  mac.stopBrowsing();

  // No context at all.
  auto missing = rawInvite("MAC-A", std::nullopt);
  ASSERT_TRUE(phone_->waitForLine("log Invitation context is undefined"));
  EXPECT_TRUE(missing->waitForStates({State::notConnected}));

  // A stored identity for the inviter: wrong salt, 31 and 33 bytes are declined.
  Bytes macSalt = {0x77, 0x66};
  // Stored before the raw invitations below. The phone's later denial lists both names, so it sees
  // these identities.
  PeerDefaults::setPairingIdentities(
      std::vector<PairingIdentity>{PairingIdentity("PHONE-A", "Phone", salt_, {}),
                                   PairingIdentity("MAC-A", "Mac", macSalt, {})});
  // This is the only accepted context: the digest of the phone's name under the Mac's salt. The
  // declined variants drop its last byte, repeat it, or use only the first byte of the salt.
  Bytes digest = pairingDigest("PHONE-A", macSalt);
  Bytes shorter(digest.begin(), digest.end() - 1);
  Bytes longer = digest;
  longer.push_back(digest.back());
  for (const Bytes& context : {pairingDigest("PHONE-A", {0x77}), shorter, longer}) {
    auto declined = rawInvite("MAC-A", context);
    ASSERT_TRUE(phone_->waitForLine("log Pairing identity exists for inviting peer"));
    ASSERT_TRUE(phone_->waitForLine("log Denying invitation"));
    EXPECT_TRUE(declined->waitForStates({State::notConnected}));
  }

  // An inviter that is not paired.
  auto stranger = rawInvite("MAC-UNKNOWN", digest);
  ASSERT_TRUE(phone_->waitForLine(
      "log Denying invitation: stored pairing identities: [\"PHONE-A\", \"MAC-A\"]"));
  EXPECT_TRUE(stranger->waitForStates({State::notConnected}));

  // The stored identity's own context is accepted; killing the phone ends the session.
  auto accepted = rawInvite("MAC-A", digest);
  ASSERT_TRUE(phone_->waitForLine("log Accepting invitation"));
  ASSERT_TRUE(accepted->waitForStates({State::connecting, State::connected}));
  // Once the child is killed, the recorder must have gone on from connected to notConnected.
  phone_->killAndReap();
  EXPECT_TRUE(accepted->waitForStates({State::connecting, State::connected, State::notConnected}));
}

}  // namespace
}  // namespace brellis::connectivity
