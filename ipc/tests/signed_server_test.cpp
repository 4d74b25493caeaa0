// A client holding the production requirement against server processes signed (or not) in
// every way that matters: only the rightly signed server answers; every other one ends the
// client's pending call with the code-signing failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ipc/bundle_info.h"
#include "ipc/code_signing_requirement.h"
#include "ipc/connection.h"
#include "ipc/tests/xpc_ipc_test_support.h"
#include "platform/foundation/os_version.h"
#include "platform/os_log/logger.h"
#include "platform/xpc/xpc_error.h"
#include "platform/xpc/xpc_listener.h"
#include "testing/codesign/test_certificate_authority.h"
#include "testing/support/child_process.h"
#include "testing/support/temporary_state_root.h"

namespace brellis::ipc {
namespace {

namespace cs = brellis::testing::codesign;
using namespace testing;

constexpr const char* kServerIdentifier = "com.velkor.tarvo.daemon";
constexpr const char* kMinimumVersion = "2.1";

// Changes one byte of the peer program's usage text in `program`: the file no longer matches
// its signature, yet the program runs as before.
void tamper(const std::filesystem::path& program) {
  // Opened for both reading and writing and without truncation, so the single byte written below
  // replaces one in place and the file keeps its length.
  std::fstream file(program, std::ios::in | std::ios::out | std::ios::binary);
  // The buffer is sized from the file on disk so that one read takes in the whole program.
  std::string bytes(std::filesystem::file_size(program), '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A short read would leave the search below working on a buffer that is partly zeros.
  ASSERT_TRUE(file.good());
  // The patch goes to the first occurrence only; asserting that it was found keeps seekp from
  // being given npos.
  auto at = bytes.find(kPeerPatchableText);
  ASSERT_NE(at, std::string::npos);
  // Between the read and the write on the same stream a seek is needed anyway; it also places the
  // write at the found offset.
  file.seekp(static_cast<std::streamoff>(at));
  file.put('I');  // "ipc-test-peer" becomes "Ipc-test-peer"
  ASSERT_TRUE(file.good());
}

// A state root with a test CA installed as anchor; server programs are signed copies of the
// peer program in <root>/bin, serving the privileged named service of the test.
class SignedServerTest : public ::testing::Test {
 protected:
  // One authority serves every test in the suite: it is made once here and freed in
  // TearDownTestSuite, while each test installs it into its own fresh state root.
  static void SetUpTestSuite() {
    authority_ = new cs::TestCertificateAuthority(cs::TestCertificateAuthority::create());
  }
  static void TearDownTestSuite() {
    delete authority_;
    authority_ = nullptr;
  }
  void SetUp() override {
    // The state root is new for each test, so the anchor has to be installed again every time.
    authority_->installAnchor(root_.path());
    // copyOfPeer writes into this folder, and copy_file does not create missing parent folders.
    std::filesystem::create_directories(root_.path() / "bin");
    // This shared requirement object is what the tests hand to their connections and to the
    // listener; a test that passes nullptr instead gets a client that checks nothing.
    requirement_->addProductionCodeSigningRequirement(
        BundleInfo(kServerIdentifier, kMinimumVersion), std::nullopt);
  }

  std::filesystem::path copyOfPeer(const std::string& name) {
    auto path = root_.path() / "bin" / name;
    // copy_file with default options fails when the target already exists, so every program in a
    // test needs its own name, which is why each case's name doubles as the file name.
    std::filesystem::copy_file(BRELLIS_IPC_PEER, path);
    return path;
  }
  std::filesystem::path signedPeer(const std::string& name, const cs::LeafProfile& profile,
                                   const std::string& identifier = kServerIdentifier,
                                   const std::string& version = kMinimumVersion) {
    auto path = copyOfPeer(name);
    // Only the copy is signed, so BRELLIS_IPC_PEER itself stays unsigned for the "unsigned" cases.
    cs::signExecutable(path, identifier, version, authority_->issueLeaf(profile));
    return path;
  }

  // Starts `program` serving `service`; false when it does not come up.
  bool startServer(std::unique_ptr<brellis::testing::ChildProcess>& server,
                   const std::filesystem::path& program, const std::string& service) {
    server = std::make_unique<brellis::testing::ChildProcess>(
        program.string(), std::vector<std::string>{"serve", service});
    // The started process counts as up only when it is running and its first output line is
    // "ready".
    return server->started() && server->readLine() == "ready";
  }

  // One echo call through a new Connection to `service`: the reply, or the error code.
  std::variant<std::string, int64_t> echoThrough(
      const std::string& service, std::shared_ptr<CodeSigningRequirement> requirement) {
    // A new connection is made for each call, so a refusal under one requirement cannot affect the
    // next call made without one.
    auto connection = Connection<EchoInterface>::withMachServiceName(service, kConnectionPrivileged,
                                                                     std::move(requirement));
    try {
      return run(echo(connection, "hello"));
    } catch (const platform::foundation::ErrorException& e) {
      // Only errors in the Cocoa domain are expected; the code alone is returned, so the caller
      // compares codes only.
      EXPECT_EQ(e.record().domain, platform::foundation::kCocoaErrorDomain);
      return e.record().code;
    }
  }

  static cs::TestCertificateAuthority* authority_;
  brellis::testing::TemporaryStateRoot root_;
  // Empty until SetUp adds the production requirement to it.
  std::shared_ptr<CodeSigningRequirement> requirement_ = std::make_shared<CodeSigningRequirement>();
};
cs::TestCertificateAuthority* SignedServerTest::authority_ = nullptr;

TEST_F(SignedServerTest, RightlySignedServerIsAcceptedAlsoAtAHigherVersion) {
  // The test requires the macOS 13 path and fails rather than skips when that check returns false.
  ASSERT_TRUE(platform::foundation::isMacOS13OrLater());
  struct Case {
    std::string name;
    cs::LeafProfile profile;
    std::string version;
  };
  // With "10.0" against "2.1", a text comparison would put "1" before "2" and reject the server,
  // so this case only passes when versions compare as numbers.
  const std::vector<Case> cases = {
      {"developer-id", cs::LeafProfile::developerId(), kMinimumVersion},
      // "10.0" >= "2.1" only when versions compare as numbers.
      {"testflight", cs::LeafProfile::testFlight(), "10.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<brellis::testing::ChildProcess> server;
    // Each case serves under its own name, so a server from an earlier case cannot answer this
    // one.
    std::string service = "com.test.signed." + c.name;
    ASSERT_TRUE(
        startServer(server, signedPeer(c.name, c.profile, kServerIdentifier, c.version), service));
    auto connection = Connection<EchoInterface>::withMachServiceName(service, kConnectionPrivileged,
                                                                     requirement_);
    EXPECT_EQ(run(echo(connection, "first")), "first");
    EXPECT_EQ(run(echo(connection, "second")), "second");
    // The reported peer is this case's child process, so the replies did not come from some other
    // server.
    EXPECT_EQ(run(connection->processIdentifier()), server->pid());
  }
}

TEST_F(SignedServerTest, EveryOtherServerFailsThePendingCallWithTheCodeSigningError) {
  cs::LeafProfile otherTeam = cs::LeafProfile::developerId();
  // Same profile as the accepted developer-id case except for the organizational unit, so only the
  // team differs.
  otherTeam.organizationalUnit = cs::kOtherTeamIdentifier;
  struct Case {
    std::string name;
    std::function<std::filesystem::path()> make;
  };
  const std::vector<Case> cases = {
      {"unsigned", [&] { return copyOfPeer("unsigned"); }},
      {"tampered",
       [&] {
         auto path = signedPeer("tampered", cs::LeafProfile::developerId());
         tamper(path);
         return path;
       }},
      {"wrong-identifier",
       [&] {
         // A prefix of the required identifier, so a prefix match would wrongly accept it.
         return signedPeer("wrong-identifier", cs::LeafProfile::developerId(), "com.velkor.tarvo");
       }},
      {"lower-version",
       [&] {
         // Just below the minimum of 2.1, checking that version 2.0.99 is treated as lower and
         // refused.
         return signedPeer("lower-version", cs::LeafProfile::developerId(), kServerIdentifier,
                           "2.0.99");
       }},
      {"wrong-ou", [&] { return signedPeer("wrong-ou", otherTeam); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<brellis::testing::ChildProcess> server;
    std::string service = "com.test.refused." + c.name;
    ASSERT_TRUE(startServer(server, c.make(), service));
    // The server itself is up and answers a client without a requirement, so the refusal
    // below is the signature's doing.
    EXPECT_EQ(echoThrough(service, nullptr), (std::variant<std::string, int64_t>("hello")));
    EXPECT_EQ(echoThrough(service, requirement_),
              (std::variant<std::string, int64_t>(kErrorCodeSigningRequirementFailure)));
  }
}

TEST_F(SignedServerTest, RefusalReachesTheDelegateOnceAndTheNextCallIsRefusedAgain) {
  class CountingDelegate : public ConnectionDelegate {
   public:
    // Counts every connection event reported to the delegate; the error passed in is ignored.
    asio::awaitable<void> connection(std::shared_ptr<AnyConnection>, std::exception_ptr) override {
      ++count;
      co_return;
    }
    std::atomic<int> count{0};
  };
  auto delegate = std::make_shared<CountingDelegate>();
  std::unique_ptr<brellis::testing::ChildProcess> server;
  ASSERT_TRUE(startServer(server, copyOfPeer("unsigned"), "com.test.refused.again"));
  auto connection = Connection<EchoInterface>::withMachServiceName(
      "com.test.refused.again", kConnectionPrivileged, requirement_, delegate);
  // The first refusal should bring the count to 1 and the second to 2, so the delegate hears of
  // each refused call once and the connection refuses again instead of staying usable.
  for (int i = 0; i < 2; ++i) {
    // The call's exception is captured as an exception_ptr, so its code can be compared without
    // the test leaving on the throw.
    EXPECT_EQ(errorCodeOf([&] {
                try {
                  run(echo(connection, "x"));
                } catch (...) {
                  return std::current_exception();
                }
                return std::exception_ptr();
              }()),
              kErrorCodeSigningRequirementFailure);
    // Polled rather than read at once, since the count may change only after run has returned.
    EXPECT_TRUE(eventually([&] { return delegate->count == i + 1; }));
  }
  // The refusals came from the client side; the server process is still running.
  EXPECT_TRUE(server->started());
}

TEST_F(SignedServerTest, Before13AListenerChecksEachClientAndAcceptsARightlySignedOne) {
  // Makes the code take the pre-13 path, where the listener checks each client as it connects.
  platform::foundation::ScopedMacOSVersionOverride before13(false);
  platform::os_log::ScopedLogCapture capture;
  brellis::testing::ChildProcess broker(BRELLIS_IPC_PEER, {"broker", "com.test.broker"});
  ASSERT_EQ(broker.readLine(), "ready");
  // The listener is anonymous: clients reach it only through the endpoint registered with the
  // broker below.
  auto anonymous = XpcListener::makeAnonymous();
  auto listener = Listener<EchoInterface>::withListener(std::make_shared<EchoObject>(), anonymous,
                                                        requirement_);
  // The listener is activated before its endpoint is published, so no client can reach a listener
  // that is not yet active.
  run(listener->activate());
  run(registerEndpoint(Connection<EndpointBrokerInterface>::withMachServiceName(
                           "com.test.broker", kConnectionPrivileged),
                       anonymous->endpoint()));
  // The listener's id as it appears in its log lines, used to match the texts below.
  const std::string id = hexId(listener->id());
  // A client process that fails the requirement is refused...
  brellis::testing::ChildProcess bare(copyOfPeer("unsigned").string(),
                                      {"client", "com.test.broker"});
  ASSERT_EQ(bare.readLine(), "endpoint ok");
  ASSERT_TRUE(bare.writeLine("echo refused"));
  // On this path the listener drops the client's connection, so the client sees a
  // connection-invalid error and not the code-signing code.
  EXPECT_EQ(bare.readLine(), "error " + std::to_string(kErrorConnectionInvalid));
  // ...and one signed as the requirement asks is accepted and served.
  brellis::testing::ChildProcess client(
      signedPeer("client", cs::LeafProfile::developerId()).string(), {"client", "com.test.broker"});
  ASSERT_EQ(client.readLine(), "endpoint ok");
  ASSERT_TRUE(client.writeLine("echo one"));
  EXPECT_EQ(client.readLine(), "ok one");

  auto texts = capture.sink().texts("Listener<EchoInterface>");
  EXPECT_EQ(countContaining(texts, "activating listener(" + id +
                                       ") with client verification only at connection time"),
            1u);
  EXPECT_EQ(countContaining(texts, "listener(" + id + ") rejected connection from process " +
                                       std::to_string(bare.pid()) + " with error: "),
            1u);
  EXPECT_EQ(countContaining(texts, "listener(" + id + ") connection accepted from process " +
                                       std::to_string(client.pid())),
            1u);
  // Across all captured lines there is exactly one acceptance, so the refused client was never
  // accepted.
  EXPECT_EQ(countContaining(texts, "connection accepted"), 1u);
  // Only the signed client's connection remains on the listener.
  EXPECT_EQ(run(listener->connectionCount()), 1u);
}

}  // namespace
}  // namespace brellis::ipc
