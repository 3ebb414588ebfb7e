// The password exchange commands: a prover of our own against the host's answers,
// through the runtime and through the dispatcher as the page calls them.
#include "app_fixture.h"
#include "common/encoding.h"
#include "common/log.h"
#include "vault/pexolan_host.h"
#include "vault/pexolan_host_spake2plus.h"
#include "vault_sandbox.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace pexolan::vault {
namespace {

using testing::VaultSandbox;

// Viewer sends this context in its request and also passes it to prover_finish. Both sides must
// use the same bytes, or their confirmations would not agree.
constexpr std::string_view kContext = "pexolan-ctrl-v1|challenge-7f3a";
constexpr std::string_view kViewerId = "123456789";

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Uses EXPECT because ASSERT works only in functions returning void. On bad base64 the test is
// marked failed and goes on with an empty vector. The value must be a JSON string, since get
// throws on other types.
std::vector<std::uint8_t> unbase64(const OrderedJson& value) {
  auto bytes = base64_decode(value.get<std::string>());
  EXPECT_TRUE(bytes) << value;
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// The viewer's half, as the page plays it: the password it was told, the salt from the
// host's view, its own share, then the host's answer checked before confirming.
struct Viewer {
  std::string password;
  std::string salt_base64;
  std::string host_id;
  std::array<std::uint8_t, 32> key{};
  // Made once in the constructor and used by both request() and confirm(), because the host's
  // answer fits only the share it was given.
  spake2plus::ProverStart start;

  // The view must come from a host that has a password: without one passwordSalt is null, and
  // reading it as a string throws. Tests that clear the password therefore build their Viewer
  // first.
  Viewer(std::string typed, const OrderedJson& host_view)
      : password(std::move(typed)),
        salt_base64(host_view["passwordSalt"].get<std::string>()),
        host_id(host_view["deviceId"].get<std::string>()) {
    auto salt = base64_decode(salt_base64);
    EXPECT_TRUE(salt);
    // The same derivation gives the hash the host stores, so equal passwords and an equal salt
    // lead both sides to the same key.
    key = derive_password_key(text_bytes(password), *salt);
    auto started = spake2plus::prover_start(key, kViewerId, host_id);
    EXPECT_TRUE(started) << started.error().text();
    start = *started;
  }

  // Changes nothing in the viewer, so it can be called again and gives the same share each time.
  PasswordExchangeStart request() const {
    return {std::string(kContext), std::string(kViewerId), host_id, base64_encode(start.share)};
  }

  // confirmP once the host's answer checks out; the prover's refusal text otherwise.
  Result<std::string> confirm(const OrderedJson& answer) const {
    // The context and the two ids must be the ones sent in request(). The host's confirmation is
    // checked here, so with a wrong password this returns an error and no confirmation.
    auto finish = spake2plus::prover_finish(key, {kContext, kViewerId, host_id}, start, unbase64(answer["share"]),
                                            unbase64(answer["confirm"]));
    if (!finish) return finish.error();
    return base64_encode(finish->confirm.view());
  }
};

// Each test gets its own sandbox with the password "segredo" already set. start and finish share
// exchanges_, so an id given out by one can be found by the other, and time passes for them only
// when a test advances clock_.
class PasswordExchange : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test works on a vault without its
  // password.
  void SetUp() override { ASSERT_TRUE(set_unattended_password_blocking(box_.vault_path(), "segredo")); }

  // Reads the vault afresh on each call, so it shows a password that was just set or cleared.
  OrderedJson view() {
    auto v = load_device_vault_blocking(box_.vault_path());
    EXPECT_TRUE(v) << v.error().text();
    return v ? *v : OrderedJson();
  }
  // Waits for the asynchronous command to end, so the tests can call it like a plain function.
  Result<OrderedJson> start(const PasswordExchangeStart& request) {
    return runtime_.block_on(start_password_exchange(runtime_, exchanges_, request, box_.vault_env()));
  }
  Result<Json> finish(const std::string& id, const std::string& confirm) {
    return runtime_.block_on(finish_password_exchange(runtime_, exchanges_, id, confirm));
  }
  // A whole exchange by a viewer who typed `password`: finish's answer.
  Result<Json> run(const std::string& password) {
    Viewer viewer(password, view());
    auto answer = start(viewer.request());
    if (!answer) return answer.error();
    // When this fails, run sends 32 filler bytes. They have the right length, so finish gets as
    // far as comparing them and answers false instead of refusing them as malformed.
    auto confirm = viewer.confirm(*answer);
    // A viewer with the wrong password sees the host's confirmation fail and sends a
    // confirmation anyway, as an attacker would.
    return finish((*answer)["exchangeId"].get<std::string>(),
                  confirm ? *confirm : base64_encode(std::string(32, 'x')));
  }

  VaultSandbox box_;
  Runtime runtime_{2, 2};
  // Must stay above exchanges_: members are initialised in the order of declaration, and
  // exchanges_ is built from this clock.
  std::shared_ptr<win::ManualClock> clock_ = std::make_shared<win::ManualClock>();
  PasswordExchanges exchanges_{clock_};
};

TEST_F(PasswordExchange, TheViewSharesTheSaltOnlyWithAPassword) {
  const OrderedJson with = view();
  auto stored = load_or_create_device_vault(box_.vault_path());
  ASSERT_TRUE(stored);
  // The view carries the stored base64 text unchanged, so a viewer derives its key from the very
  // salt the host used.
  EXPECT_EQ(with["passwordSalt"], *stored->password_salt);
  EXPECT_EQ(unbase64(with["passwordSalt"]).size(), 16u);
  ASSERT_TRUE(set_unattended_password_blocking(box_.vault_path(), ""));
  EXPECT_TRUE(view()["passwordSalt"].is_null());
}

TEST_F(PasswordExchange, OnlyTheRightPasswordFinishesTrue) {
  struct Case {
    const char* password;
    Json answer;
  };
  // The second password differs from the first only in the case of its last letter. A wrong or
  // empty password is no error: the exchange runs to its end and answers false.
  for (const Case& c : {Case{"segredo", true}, Case{"segredO", false}, Case{"", false}}) {
    SCOPED_TRACE(c.password);
    auto answer = run(c.password);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer, c.answer);
  }
  // Wrong guesses give up their place as well as right ones.
  EXPECT_EQ(exchanges_.open_count(), 0u);
}

TEST_F(PasswordExchange, TheHostsAnswerHasTheAgreedShape) {
  Viewer viewer("segredo", view());
  auto answer = start(viewer.request());
  ASSERT_TRUE(answer) << answer.error().text();
  // OrderedJson keeps the order of insertion, so the comparison checks the order of the keys and
  // not only their names.
  std::vector<std::string> keys;
  for (auto it = answer->begin(); it != answer->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"exchangeId", "share", "confirm"}));
  EXPECT_TRUE(is_hex_text((*answer)["exchangeId"].get<std::string>(), 64));
  // An uncompressed P-256 point is one prefix byte and two coordinates of 32 bytes: 1 + 32 + 32 =
  // 65.
  EXPECT_EQ(unbase64((*answer)["share"]).size(), 65u);
  EXPECT_EQ(unbase64((*answer)["confirm"]).size(), 32u);
}

TEST_F(PasswordExchange, MalformedStartsAreRefusedWithAClearText) {
  Viewer viewer("segredo", view());
  // A good share, from which the bad ones below are made.
  std::vector<std::uint8_t> x(viewer.start.share.begin(), viewer.start.share.end());
  std::vector<std::uint8_t> off_curve = x;
  // Index 64 is the last byte of y. Flipping one bit there keeps the length and the prefix, so the
  // share passes the size check and fails only as a point.
  off_curve[64] ^= 1;
  std::vector<std::uint8_t> compressed(x.begin(), x.begin() + 33);
  // The prefix of a compressed point tells the parity of y: 0x02 when the last byte is even, 0x03
  // when it is odd. This is thus a proper encoding of the same point, refused for its form alone.
  compressed[0] = static_cast<std::uint8_t>(0x02 | (x[64] & 1));
  const std::string share_error = "Invalid password exchange share: ";
  struct Case {
    const char* name;
    // Alters one field of a request that is otherwise good, so the refusal can come only from that
    // field.
    std::function<void(PasswordExchangeStart&)> change;
    std::string error;
  };
  // Symbols are reported by character code and offset from zero: in "not base64!" the space is
  // code 32 at offset 3. The limits are passed by one, with 16 * 1024 + 1 = 16385 bytes of context
  // and 257 of viewer id. Only the share's errors carry the common prefix.
  const Case cases[] = {
      {"not on the curve", [&](auto& r) { r.share = base64_encode(off_curve); }, share_error + "not a point on P-256"},
      {"the identity", [](auto& r) { r.share = base64_encode(std::string(1, '\0')); },
       share_error + "expected 65 bytes (an uncompressed P-256 point), got 1"},
      {"33-byte compressed", [&](auto& r) { r.share = base64_encode(compressed); },
       share_error + "expected 65 bytes (an uncompressed P-256 point), got 33"},
      {"64 bytes", [&](auto& r) { r.share = base64_encode(std::span(x).subspan(1)); },
       share_error + "expected 65 bytes (an uncompressed P-256 point), got 64"},
      {"garbage base64", [](auto& r) { r.share = "not base64!"; }, share_error + "Invalid symbol 32, offset 3."},
      {"context over 16 KiB", [](auto& r) { r.context = std::string(16 * 1024 + 1, 'c'); },
       "context is longer than 16384 bytes"},
      {"viewer id over 256 bytes", [](auto& r) { r.prover_id = std::string(257, '1'); },
       "proverId is longer than 256 bytes"},
      {"another host's id", [](auto& r) { r.verifier_id = "000000001"; }, "verifierId is not this host's device id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new request for each case, so one change does not carry over into the next.
    PasswordExchangeStart request = viewer.request();
    c.change(request);
    auto answer = start(request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), c.error);
  }
  // A refused start takes up no place.
  EXPECT_EQ(exchanges_.open_count(), 0u);
  // A context of exactly 16 KiB is fine.
  PasswordExchangeStart largest = viewer.request();
  largest.context = std::string(16 * 1024, 'c');
  EXPECT_TRUE(start(largest));
}

TEST_F(PasswordExchange, AnExchangeIsForgottenAtItsFirstFinish) {
  Viewer viewer("segredo", view());
  auto answer = start(viewer.request());
  ASSERT_TRUE(answer);
  auto confirm = viewer.confirm(*answer);
  ASSERT_TRUE(confirm) << confirm.error().text();
  const std::string id = (*answer)["exchangeId"].get<std::string>();
  // The same id with the same confirmation is right once and then false, so a recorded finish
  // cannot be played again.
  EXPECT_EQ(finish(id, *confirm).value(), Json(true));
  EXPECT_EQ(finish(id, *confirm).value(), Json(false));
  // An id that was never given out gets the same answer as one already used, so the caller can't
  // tell the two apart.
  EXPECT_EQ(finish("no-such-exchange", *confirm).value(), Json(false));
}

TEST_F(PasswordExchange, AMalformedConfirmationFailsAndStillUsesUpTheExchange) {
  // One confirmation fails at decoding, where "%" is character 37 at offset 0. The other decodes
  // well but is one byte short of 32.
  for (const auto& [confirm, error] : std::vector<std::pair<std::string, std::string>>{
           {"%%%", "Invalid password exchange confirmation: Invalid symbol 37, offset 0."},
           {base64_encode(std::string(31, 'x')), "Invalid password exchange confirmation: expected 32 bytes, got 31"}}) {
    SCOPED_TRACE(confirm);
    Viewer viewer("segredo", view());
    auto answer = start(viewer.request());
    ASSERT_TRUE(answer);
    const std::string id = (*answer)["exchangeId"].get<std::string>();
    auto refused = finish(id, confirm);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), error);
    // Now the confirmation is the right one, yet it comes too late: the malformed one has already
    // used up the exchange.
    EXPECT_EQ(finish(id, *viewer.confirm(*answer)).value(), Json(false));
  }
}

TEST_F(PasswordExchange, AnExchangeExpiresThirtySecondsAfterItsStart) {
  struct Case {
    std::chrono::milliseconds wait;
    Json answer;
  };
  // The end of the lifetime is exclusive: at 29,999 ms the exchange still counts, at exactly
  // 30,000 ms it is gone.
  for (const Case& c : {Case{std::chrono::milliseconds(29'999), true}, Case{std::chrono::seconds(30), false}}) {
    SCOPED_TRACE(c.wait.count());
    // Each case opens its own exchange, and the lifetime runs from that start. The time advanced
    // by the case before it doesn't matter.
    Viewer viewer("segredo", view());
    auto answer = start(viewer.request());
    ASSERT_TRUE(answer);
    clock_->advance(c.wait);
    EXPECT_EQ(finish((*answer)["exchangeId"].get<std::string>(), *viewer.confirm(*answer)).value(), c.answer);
  }
}

TEST_F(PasswordExchange, SixteenExchangesAtMostAreOpen) {
  Viewer viewer("segredo", view());
  std::vector<std::string> ids;
  // The same request is sent each time and still opens a new exchange, so the limit counts starts
  // and not distinct shares.
  for (std::size_t i = 0; i < kMaxOpenPasswordExchanges; ++i) {
    auto answer = start(viewer.request());
    ASSERT_TRUE(answer) << i << ": " << answer.error().text();
    ids.push_back((*answer)["exchangeId"].get<std::string>());
  }
  auto refused = start(viewer.request());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Too many password exchanges are open; try again in a few seconds");
  // The refused start was not counted. The plain 16 also fails the test if the constant is
  // changed.
  EXPECT_EQ(exchanges_.open_count(), 16u);

  // A finish frees a place, and so does the passing of time.
  ASSERT_TRUE(finish(ids.front(), base64_encode(std::string(32, 'x'))));
  // The finish above was wrong but still freed one place. This start takes it, 16 - 1 + 1 = 16, so
  // the next one is refused.
  EXPECT_TRUE(start(viewer.request()));
  EXPECT_FALSE(start(viewer.request()));
  clock_->advance(kPasswordExchangeLifetime);
  // Advancing by exactly one lifetime is enough. The count leaves out expired exchanges without a
  // new start having to clear them first.
  EXPECT_EQ(exchanges_.open_count(), 0u);
  EXPECT_TRUE(start(viewer.request()));
}

TEST_F(PasswordExchange, AnswersFalseWhereVerificationDoes) {
  // Built while the vault still has its password, since the viewer needs the salt from the view.
  Viewer viewer("segredo", view());
  struct Case {
    const char* name;
    std::function<void(DeviceVault&)> change;
  };
  const Case cases[] = {
      {"unattended access off", [](DeviceVault& v) { v.unattended_enabled = false; }},
      {"no password set", [](DeviceVault& v) { v.password_salt.reset(), v.password_hash.reset(); }},
      {"no hash", [](DeviceVault& v) { v.password_hash.reset(); }},
      {"a hash of another size", [](DeviceVault& v) { v.password_hash = base64_encode(std::string(31, 'h')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(set_unattended_password_blocking(box_.vault_path(), "segredo"));
    auto vault = load_or_create_device_vault(box_.vault_path());
    ASSERT_TRUE(vault);
    c.change(*vault);
    ASSERT_TRUE(save_device_vault(box_.vault_path(), *vault));
    auto answer = start(viewer.request());
    ASSERT_TRUE(answer) << answer.error().text();
    // The command succeeds with a plain false in place of the object with the exchange's id, so a
    // caller must check for it before reading any key.
    EXPECT_EQ(*answer, OrderedJson(false));
    // Even the right password must get the same answer here, so both ways of checking agree.
    EXPECT_EQ(runtime_.block_on(verify_unattended_password(runtime_, "segredo", box_.vault_env())).value(),
              Json(false));
  }
  // Answering false at the start opens no exchange.
  EXPECT_EQ(exchanges_.open_count(), 0u);
}

TEST_F(PasswordExchange, AStoredHashThatIsNotBase64AnswersTheDecodersText) {
  Viewer viewer("segredo", view());
  auto vault = load_or_create_device_vault(box_.vault_path());
  ASSERT_TRUE(vault);
  // Base64 comes in groups of four characters, so these three lack their "=". A hash that can't be
  // decoded is an error, while one that decodes to the wrong size is answered with false.
  vault->password_hash = "abc";
  ASSERT_TRUE(save_device_vault(box_.vault_path(), *vault));
  auto answer = start(viewer.request());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "Invalid padding");
}

// The session log's lines under "vault", captured through the log sink.
class VaultLog {
 public:
  // Empties the shared lines before the sink is set, so a capture doesn't begin with lines of the
  // one before. As the lines are shared, only one VaultLog may exist at a time.
  VaultLog() {
    std::lock_guard lock(mutex());
    lines().clear();
    set_log_sink(&VaultLog::sink, LogLevel::Off);
  }
  ~VaultLog() { set_log_sink(nullptr, LogLevel::Off); }
  // A copy would remove the sink in its destructor while the other object was still capturing.
  VaultLog(const VaultLog&) = delete;
  VaultLog& operator=(const VaultLog&) = delete;
  // Returns a copy made under the lock, so lines logged later don't change what the caller holds.
  std::vector<std::string> taken() const {
    std::lock_guard lock(mutex());
    return lines();
  }

 private:
  // The lock and the lines are static because sink is static and has no object to reach them
  // through. The lock is needed as commands may log from the runtime's threads.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void sink(std::string_view level, std::string_view target, std::string_view message) {
    // Drops lines of other targets, so the expected lists stay exact when other parts of the
    // program log.
    if (target != "vault") return;
    std::lock_guard lock(mutex());
    lines().push_back(fmt::format("{} {}", level, message));
  }
};

TEST_F(PasswordExchange, EachGuessLeavesALineWithoutWhatItHeld) {
  struct Case {
    const char* name;
    std::function<void()> act;
    std::vector<std::string> lines;
  };
  // The acts return void, which the ASSERT macros inside them require. A failed ASSERT leaves only
  // its lambda; the loop still goes on to compare the lines.
  const Case cases[] = {
      {"the right password", [this] { ASSERT_TRUE(run("segredo")); },
       {"INFO Password exchange started", "INFO Password exchange finished: the password is right"}},
      {"a wrong password", [this] { ASSERT_TRUE(run("segredO")); },
       {"INFO Password exchange started", "INFO Password exchange finished: the password is wrong"}},
      {"a share that is no point",
       [this] {
         Viewer viewer("segredo", view());
         auto request = viewer.request();
         // Has the right length and the prefix of an uncompressed point, so it gets past the size
         // check and is refused as a point.
         request.share = base64_encode(std::string(65, '\x04'));
         ASSERT_FALSE(start(request));
       },
       {"WARN Password exchange refused: Invalid password exchange share: not a point on P-256"}},
      {"no password set",
       [this] {
         Viewer viewer("segredo", view());
         ASSERT_TRUE(set_unattended_password_blocking(box_.vault_path(), ""));
         ASSERT_TRUE(start(viewer.request()));
       },
       {"INFO Password exchange not started: no unattended password is set"}},
      {"the password itself, sent by a viewer without the exchange",
       [this] {
         ASSERT_TRUE(runtime_.block_on(verify_unattended_password(runtime_, "segredo", box_.vault_env())));
         ASSERT_TRUE(runtime_.block_on(verify_unattended_password(runtime_, "segredO", box_.vault_env())));
       },
       {"INFO Unattended password checked as sent: right", "INFO Unattended password checked as sent: wrong"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Done before the log is captured, so the lines hold only what the act wrote. It also sets the
    // password again after the case that clears it.
    ASSERT_TRUE(set_unattended_password_blocking(box_.vault_path(), "segredo"));
    VaultLog log;
    c.act();
    const auto lines = log.taken();
    EXPECT_EQ(lines, c.lines);
    for (const auto& line : lines) {
      // "segred" is common to the right password and to the wrong one, so a single search finds
      // either in a line.
      EXPECT_EQ(line.find("segred"), std::string::npos) << line;
    }
  }
}

// ---- Through the dispatcher, as the page calls them ----------------------------------

TEST(PasswordExchangeDispatch, AViewerProvesThePasswordThroughTheCommands) {
  pexolan::testing::AppFixture f;
  // Points the app's local data at the fixture's temporary folder, so the commands work on a vault
  // of their own.
  f.env.set("LOCALAPPDATA", (f.dir / "local").string());
  // The commands reach the open exchanges through the managed state, so it has to be there before
  // the first call. Its clock is never advanced, so nothing expires during the test.
  f.states.manage(std::make_shared<PasswordExchanges>(std::make_shared<win::ManualClock>()));
  using pexolan::testing::error_of;
  using pexolan::testing::ordered_json_of;

  ASSERT_TRUE(ordered_json_of(f.call("main", "set_unattended_password", {{"password", "segredo"}})).is_object());
  const OrderedJson host_view = ordered_json_of(f.call("main", "load_device_vault"));
  // Checked before a Viewer is built, because its constructor needs a salt in this view.
  ASSERT_TRUE(host_view["hasPassword"].get<bool>()) << host_view;

  // One host view serves both viewers, since the password and with it the salt stay the same
  // throughout.
  for (const auto& [typed, admitted] : std::vector<std::pair<std::string, bool>>{{"segredo", true}, {"errada", false}}) {
    SCOPED_TRACE(typed);
    Viewer viewer(typed, host_view);
    const PasswordExchangeStart request = viewer.request();
    const OrderedJson answer = ordered_json_of(
        f.call("main", "start_password_exchange",
               {{"context", request.context}, {"proverId", request.prover_id},
                {"verifierId", request.verifier_id}, {"share", request.share}}));
    ASSERT_TRUE(answer.is_object()) << answer;
    auto confirm = viewer.confirm(answer);
    // The viewer learns the outcome on its own side first: with "errada" the host's confirmation
    // already fails to check out.
    EXPECT_EQ(confirm.has_value(), admitted);
    const OrderedJson finished = ordered_json_of(
        f.call("main", "finish_password_exchange",
               {{"exchangeId", answer["exchangeId"].get<std::string>()},
                {"confirm", confirm ? *confirm : base64_encode(std::string(32, 'x'))}}));
    EXPECT_EQ(finished, OrderedJson(admitted));
  }

  // Three keys are absent, but the error names only proverId, the first one after the context that
  // was given.
  EXPECT_EQ(error_of(f.call("main", "start_password_exchange", {{"context", "c"}})),
            "invalid args `proverId` for command `start_password_exchange`: command start_password_exchange missing "
            "required key proverId");
  // The wrong type of exchangeId is reported ahead of the absent confirm.
  EXPECT_EQ(error_of(f.call("main", "finish_password_exchange", {{"exchangeId", 7}})),
            "invalid args `exchangeId` for command `finish_password_exchange`: invalid type: integer `7`, expected a "
            "string");
}

}  // namespace
}  // namespace pexolan::vault
