// Announcement datagrams, peer records, the change test and the peer table rules.
#include "lan/lan_discovery.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace pexolan::lan {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

// Checks the discovery rules without opening a socket: datagrams are handed over as text and the
// time is passed in, so expiry and rate windows can be stepped by hand. A datagram goes from the
// JSON writer through the strict reader into a table record with texts cut to fixed lengths, and
// comes back in a sorted list. The reader judges form; the table adds the checks on app name, id
// and the device's own id. Reading a table also removes expired entries, so the order of reads
// inside a test matters.
const LanDiscoveryConfig kSala{true, "123456789", "Sala", "", 0};
const LocalNetworkIdentity kIdentity{"00:1A:2B:3C:4D:5E", "192.168.1.255"};

// The id is pasted between two raw string pieces without JSON escaping, so pass plain text such as
// the digits used here.
std::string full_announcement(std::string_view id = "222222222") {
  return R"({"app":"Pexolan","version":1,"deviceId":")" + std::string(id) +
         R"(","alias":"Beta","os":"Linux","lanToken":"t","updatePort":49156,"macAddress":"AA","broadcastIp":"B"})";
}

TEST(LanAnnouncement, WritesTheNineKeysCompactlyInOrder) {
  EXPECT_EQ(write_lan_announcement(kSala, kIdentity, "Windows"),
            R"({"app":"Pexolan","version":1,"deviceId":"123456789","alias":"Sala","os":"Windows","lanToken":"",)"
            R"("updatePort":0,"macAddress":"00:1A:2B:3C:4D:5E","broadcastIp":"192.168.1.255"})");
  // Holds on a Linux build alone; without its third argument the writer uses this same name, as
  // the next check shows.
  EXPECT_EQ(platform_name(), "Linux");
  EXPECT_NE(write_lan_announcement(kSala, kIdentity).find(R"("os":"Linux")"), std::string::npos);
  // Non-ASCII text is written as UTF-8, not escaped.
  LanDiscoveryConfig accented = kSala;
  accented.alias = "Sal\xC3\xA3o";
  EXPECT_NE(write_lan_announcement(accented, kIdentity).find("\"alias\":\"Sal\xC3\xA3o\""), std::string::npos);
}

TEST(LanAnnouncement, WrittenDatagramReadsBack) {
  // The alias holds a two-byte character and double quotes, so the round trip fails unless quotes
  // are escaped and restored.
  LanDiscoveryConfig config{true, "987654321", "Escrit\xC3\xB3rio \"2\"", "abc", 49156};
  auto read = read_lan_announcement(write_lan_announcement(config, kIdentity, "Linux"));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, (LanPeerAnnouncement{"Pexolan", 1, "987654321", config.alias, "Linux", "abc", 49156,
                                        kIdentity.mac_address, kIdentity.broadcast_ip}));
}

// Absent optional keys become empty text or port 0, and an unknown key is skipped even when
// repeated. The array form goes by position, so values can be left out at its end only. Device id
// "1" passes because the nine-digit rule belongs to accept_datagram, not to the reader.
TEST(LanAnnouncement, ReaderAcceptsDefaultsExtrasAndTheArrayForm) {
  struct Case {
    const char* name;
    std::string text;
    LanPeerAnnouncement expected;
  };
  const std::vector<Case> cases = {
      {"optional keys absent",
       R"({"app":"Pexolan","version":1,"deviceId":"123456789","alias":"A","os":"Linux"})",
       {"Pexolan", 1, "123456789", "A", "Linux", "", 0, "", ""}},
      {"keys in another order, an extra key, white space",
       " {\"os\":\"X\", \"extra\":[1,{}], \"alias\":\"A\",\"deviceId\":\"123456789\",\"version\":2,"
       "\"app\":\"Pexolan\",\"extra\":null}\n",
       {"Pexolan", 2, "123456789", "A", "X", "", 0, "", ""}},
      {"version at both ends of its range",
       R"({"app":"Pexolan","version":255,"deviceId":"1","alias":"","os":"","updatePort":65535})",
       {"Pexolan", 255, "1", "", "", "", 65535, "", ""}},
      {"array of five", R"(["Pexolan",0,"123456789","A","Linux"])",
       {"Pexolan", 0, "123456789", "A", "Linux", "", 0, "", ""}},
      {"array of nine", R"(["Pexolan",1,"123456789","A","Linux","t",7,"M","B"])",
       {"Pexolan", 1, "123456789", "A", "Linux", "t", 7, "M", "B"}},
  };
  for (const Case& c : cases) {
    auto read = read_lan_announcement(c.text);
    ASSERT_TRUE(read) << c.name << ": " << read.error().text();
    EXPECT_EQ(*read, c.expected) << c.name;
  }
}

TEST(LanAnnouncement, ReaderRefusesMalformedDatagramsEachForItsOwnFault) {
  // Each case holds one fault only, so that its refusal names that fault and no other.
  const std::string base = R"("app":"Pexolan","deviceId":"123456789","alias":"A","os":"Linux")";
  // Left without its closing brace so that a case can add a key, or close it and add text. It is
  // 76 characters long: the brace lands in column 77, a space in 78 and the x in 79.
  const std::string whole = "{" + base + R"(,"version":1)";
  struct Case {
    const char* fault;
    std::string text;
    std::string refusal;
  };
  // The refusal texts are compared in full, so rewording a message in the reader fails here. 1.0
  // and 1e0 are refused although their value is whole: the number must be written as an integer.
  // An optional key may be absent but not null. In the UTF-8 case the bad byte is the 62nd, and
  // column 63 is the closing quote after it.
  const std::vector<Case> cases = {
      {"version missing", "{" + base + "}", "missing field `version`"},
      {"alias missing", R"({"app":"Pexolan","version":1,"deviceId":"123456789","os":"Linux"})",
       "missing field `alias`"},
      {"version above 255", "{" + base + R"(,"version":300})", "`version` is not an integer from 0 to 255"},
      {"version negative", "{" + base + R"(,"version":-1})", "`version` is not an integer from 0 to 255"},
      {"version a string", "{" + base + R"(,"version":"1"})", "`version` is not an integer from 0 to 255"},
      {"version written with a point", "{" + base + R"(,"version":1.0})", "`version` is not an integer from 0 to 255"},
      {"version written with an exponent", "{" + base + R"(,"version":1e0})",
       "`version` is not an integer from 0 to 255"},
      {"version null", "{" + base + R"(,"version":null})", "`version` is not an integer from 0 to 255"},
      {"lanToken null", whole + R"(,"lanToken":null})", "`lanToken` is not a string"},
      {"macAddress a number", whole + R"(,"macAddress":5})", "`macAddress` is not a string"},
      {"updatePort above 65535", whole + R"(,"updatePort":65536})", "`updatePort` is not an integer from 0 to 65535"},
      {"updatePort a string", whole + R"(,"updatePort":"1"})", "`updatePort` is not an integer from 0 to 65535"},
      {"repeated key", whole + R"(,"alias":"B"})", "duplicate field `alias`"},
      {"trailing text", whole + "} x", "trailing characters at line 1 column 79"},
      {"a second document", whole + "}{}", "trailing characters at line 1 column 78"},
      {"byte-order mark", "\xEF\xBB\xBF" + whole + "}", "expected value at line 1 column 1"},
      {"array too short", R"(["Pexolan",1,"123456789","A"])", "an announcement array has 5 to 9 values, not 4"},
      {"array too long", R"(["Pexolan",1,"123456789","A","Linux","t",7,"M","B","extra"])",
       "an announcement array has 5 to 9 values, not 10"},
      {"array with null for lanToken", R"(["Pexolan",1,"123456789","A","Linux",null])", "`lanToken` is not a string"},
      {"a string, not an object", "\"Pexolan\"", "an announcement is an object"},
      {"empty datagram", "", "EOF while parsing a value at line 1 column 0"},
      {"alias not UTF-8", "{\"app\":\"Pexolan\",\"version\":1,\"deviceId\":\"123456789\",\"alias\":\"\xFF\",\"os\":\"Linux\"}",
       "invalid unicode code point at line 1 column 63"},
  };
  for (const Case& c : cases) {
    auto read = read_lan_announcement(c.text);
    ASSERT_FALSE(read) << c.fault;
    EXPECT_EQ(read.error().text(), c.refusal) << c.fault;
  }
}

TEST(LanDeviceId, IsExactlyNineAsciiDigits) {
  EXPECT_TRUE(is_lan_device_id("123456789"));
  EXPECT_TRUE(is_lan_device_id("000000000"));
  // The id with a leading space still has nine characters, so a length check alone would pass it.
  // The last one is nine full-width digits, which are not ASCII.
  for (const char* id : {"12345678", "1234567890", "12345678a", " 12345678", "", "１２３４５６７８９"}) {
    EXPECT_FALSE(is_lan_device_id(id)) << id;
  }
}

TEST(CutScalarValues, CountsCharactersNotBytes) {
  EXPECT_EQ(cut_scalar_values("abc", 5), "abc");
  EXPECT_EQ(cut_scalar_values("abc", 2), "ab");
  // Three characters in six bytes: a limit of 2 keeps the first four bytes and splits no
  // character.
  EXPECT_EQ(cut_scalar_values("\xC3\xA1\xC3\xA9\xC3\xAD", 2), "\xC3\xA1\xC3\xA9");
  EXPECT_EQ(cut_scalar_values("a\xF0\x9F\x98\x80z", 2), "a\xF0\x9F\x98\x80");
  EXPECT_EQ(cut_scalar_values("", 3), "");
  EXPECT_EQ(cut_scalar_values("  x  ", 4), "  x ");  // nothing is trimmed
}

TEST(DiscoveredPeer, CutsTextsToTheirLimits) {
  // 100 characters in 150 bytes. The limit of 64 keeps the 50 accented ones and 14 letters;
  // counting bytes would stop after 32 accented ones.
  std::string alias;
  for (int i = 0; i < 50; ++i) alias += "\xC3\xA9";  // é
  for (int i = 0; i < 50; ++i) alias += "a";
  LanPeerAnnouncement announcement{"Pexolan", 1, "123456789", alias, std::string(30, 'o'), std::string(70, 't'),
                                   9, std::string(40, 'm'), std::string(50, 'b')};
  const auto peer = make_discovered_peer(announcement, ip::make_address_v4("10.0.0.5"),
                                         std::chrono::system_clock::time_point(1700000000123ms));
  std::string expected_alias;
  for (int i = 0; i < 50; ++i) expected_alias += "\xC3\xA9";
  expected_alias += std::string(14, 'a');
  EXPECT_EQ(peer, (LanDiscoveredPeer{"123456789", expected_alias, std::string(24, 'o'), "10.0.0.5", 1700000000123,
                                     std::string(64, 't'), 9, std::string(32, 'm'), std::string(48, 'b')}));
  EXPECT_EQ(unix_millis(std::chrono::system_clock::time_point(-5ms)), 0);
}

TEST(DiscoveredPeer, JsonKeepsTheKeyOrder) {
  LanDiscoveredPeer peer{"123456789", "Sala", "Linux", "10.0.0.5", 42, "tok", 49156, "00:1A", "10.0.0.255"};
  EXPECT_EQ(to_json(std::vector<LanDiscoveredPeer>{peer}).dump(),
            R"([{"deviceId":"123456789","alias":"Sala","os":"Linux","ip":"10.0.0.5","lastSeenMs":42,)"
            R"("lanToken":"tok","updatePort":49156,"macAddress":"00:1A","broadcastIp":"10.0.0.255"}])");
  EXPECT_EQ(to_json(std::vector<LanDiscoveredPeer>{}).dump(), "[]");
}

TEST(PeerListChange, CountsOnlyIdentityAndReachFields) {
  // Every case edits one field of a fresh copy of this record, so the verdict belongs to that
  // field alone. A peer that merely announces itself again differs in last_seen_ms, which must not
  // count as a change.
  const LanDiscoveredPeer base{"123456789", "Sala", "Linux", "10.0.0.5", 1, "tok", 0, "M", "B"};
  struct Case {
    const char* name;
    void (*edit)(LanDiscoveredPeer&);
    bool changed;
  };
  const std::vector<Case> cases = {
      {"deviceId", [](LanDiscoveredPeer& p) { p.device_id = "123456780"; }, true},
      {"alias", [](LanDiscoveredPeer& p) { p.alias = "Quarto"; }, true},
      {"ip", [](LanDiscoveredPeer& p) { p.ip = "10.0.0.6"; }, true},
      {"lanToken", [](LanDiscoveredPeer& p) { p.lan_token = ""; }, true},
      {"updatePort", [](LanDiscoveredPeer& p) { p.update_port = 49156; }, true},
      {"os", [](LanDiscoveredPeer& p) { p.os = "Windows"; }, false},
      {"macAddress", [](LanDiscoveredPeer& p) { p.mac_address = "X"; }, false},
      {"broadcastIp", [](LanDiscoveredPeer& p) { p.broadcast_ip = "X"; }, false},
      {"lastSeenMs", [](LanDiscoveredPeer& p) { p.last_seen_ms = 99; }, false},
  };
  for (const Case& c : cases) {
    LanDiscoveredPeer edited = base;
    c.edit(edited);
    EXPECT_EQ(lan_peer_list_changed({base}, {edited}), c.changed) << c.name;
  }
  EXPECT_TRUE(lan_peer_list_changed({}, {base}));
  EXPECT_TRUE(lan_peer_list_changed({base}, {}));
  EXPECT_FALSE(lan_peer_list_changed({}, {}));
}

// gtest builds a new fixture for each test, so each starts with an empty table. Two clocks are
// passed in: the Instant decides expiry, the wall time ends up in last_seen_ms.
class PeerTable : public ::testing::Test {
 protected:
  using Instant = LanDiscoveryShared::Instant;
  Instant at(std::chrono::milliseconds offset) const { return Instant(std::chrono::hours(1)) + offset; }
  bool accept(const std::string& datagram, const char* source, std::chrono::milliseconds when,
              std::string_view own = "999999999") {
    return shared.accept_datagram(datagram, ip::make_address_v4(source), own, at(when), wall);
  }
  // Not a plain read: current_peers drops what has expired at the given time, and a later call
  // with an earlier time does not bring it back.
  std::vector<std::string> ids(std::chrono::milliseconds when) {
    std::vector<std::string> out;
    for (const auto& peer : shared.current_peers(at(when))) out.push_back(peer.device_id);
    return out;
  }

  LanDiscoveryShared shared;
  std::chrono::system_clock::time_point wall{1700000000000ms};
};

TEST_F(PeerTable, AcceptsOtherDevicesAndDropsOwnForeignAndInvalid) {
  EXPECT_TRUE(accept(full_announcement("222222222"), "10.0.0.2", 0ms));
  EXPECT_FALSE(accept(full_announcement("999999999"), "10.0.0.3", 0ms));  // own id
  std::string foreign = full_announcement("333333333");
  // The app name is compared with case, so one lower-case letter is enough for a refusal. The 7 is
  // the length of the name.
  foreign.replace(foreign.find("Pexolan"), 7, "pexolan");
  EXPECT_FALSE(accept(foreign, "10.0.0.4", 0ms));
  EXPECT_FALSE(accept(full_announcement("33333333"), "10.0.0.4", 0ms));
  EXPECT_FALSE(accept("not json", "10.0.0.4", 0ms));
  const auto peers = shared.current_peers(at(0ms));
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0], (LanDiscoveredPeer{"222222222", "Beta", "Linux", "10.0.0.2", 1700000000000, "t", 49156,
                                         "AA", "B"}));
}

TEST_F(PeerTable, SortsByDeviceIdAndReplacesWholeEntries) {
  EXPECT_TRUE(accept(full_announcement("500000000"), "10.0.0.5", 0ms));
  EXPECT_TRUE(accept(full_announcement("100000000"), "10.0.0.1", 0ms));
  EXPECT_TRUE(accept(full_announcement("300000000"), "10.0.0.3", 0ms));
  EXPECT_EQ(ids(0ms), (std::vector<std::string>{"100000000", "300000000", "500000000"}));
  // A later announcement of the same id from another address replaces the record.
  EXPECT_TRUE(accept(R"({"app":"Pexolan","version":1,"deviceId":"300000000","alias":"Novo","os":"Linux"})",
                     "10.0.0.33", 1000ms));
  const auto peers = shared.current_peers(at(1000ms));
  // The second datagram had no token, port, MAC or broadcast address, and the old values must not
  // survive. The time is unchanged because the fixture's wall clock stands still.
  EXPECT_EQ(peers[1], (LanDiscoveredPeer{"300000000", "Novo", "Linux", "10.0.0.33", 1700000000000, "", 0, "", ""}));
}

TEST_F(PeerTable, ExpiresTwelveSecondsAfterTheLatestAnnouncement) {
  EXPECT_TRUE(accept(full_announcement("100000000"), "10.0.0.1", 0ms));
  // Each entry ages from its own announcement: the first ends at 12000 ms, this one at 5000 +
  // 12000 = 17000 ms, so 16999 ms still lists it.
  EXPECT_TRUE(accept(full_announcement("200000000"), "10.0.0.2", 5000ms));
  EXPECT_EQ(ids(11999ms).size(), 2u);  // 11 whole seconds: still there
  EXPECT_EQ(ids(12000ms), (std::vector<std::string>{"200000000"}));
  EXPECT_EQ(ids(16999ms), (std::vector<std::string>{"200000000"}));
  EXPECT_TRUE(ids(17000ms).empty());
  // Expired entries are gone for good, even for an earlier reading time.
  EXPECT_TRUE(ids(0ms).empty());
}

TEST_F(PeerTable, BrokenPeerLockReadsEmptyAndDropsRecords) {
  EXPECT_TRUE(accept(full_announcement("100000000"), "10.0.0.1", 0ms));
  // From here on reads give an empty list instead of failing, even for the record stored before,
  // and a new datagram does not show up either.
  shared.break_peer_lock();
  EXPECT_TRUE(ids(0ms).empty());
  accept(full_announcement("200000000"), "10.0.0.2", 0ms);
  EXPECT_TRUE(ids(0ms).empty());
}

// Fresh ids beyond the cap are dropped until an entry expires when every address
// holds its fair part; known peers keep being refreshed, and the table tells of its
// first refusal once.
TEST_F(PeerTable, HoldsAtMostTheCapAndTellsOfTheFirstRefusalOnce) {
  // Numbers from 100000000 up have the nine digits the table demands and sort as text in the order
  // of i, which the check on left.front() needs.
  auto id = [](std::size_t i) { return std::to_string(100000000 + i); };
  // The number of addresses that fill the table at a full share each. The list below gets one
  // more, sources[kSources], which plays the newcomer.
  constexpr std::size_t kSources = kLanMaxPeers / kLanMaxPeersPerSource;
  std::vector<std::string> sources;
  for (std::size_t s = 0; s <= kSources; ++s) sources.push_back("10.0.1." + std::to_string(s + 1));
  for (std::size_t i = 0; i < kLanMaxPeers; ++i) {
    ASSERT_TRUE(accept(full_announcement(id(i)), sources[i / kLanMaxPeersPerSource].c_str(), 0ms));
  }
  EXPECT_FALSE(shared.take_table_full_notice());
  // A new address takes places from the fullest ones until none holds more than
  // one beyond it; its further new ids are refused.
  std::size_t refused = 0;
  for (std::size_t i = kLanMaxPeers; i < 4 * kLanMaxPeers; ++i) {
    refused += accept(full_announcement(id(i)), sources[kSources].c_str(), 6000ms) ? 0 : 1;
  }
  // The newcomer offers 3 * kLanMaxPeers new ids. It gains a place while some address holds at
  // least two more than it does, so it stops one below the full share: with a share of 32, say, 31
  // get in.
  EXPECT_EQ(refused, 3 * kLanMaxPeers - (kLanMaxPeersPerSource - 1));
  EXPECT_TRUE(shared.take_table_full_notice());
  EXPECT_FALSE(shared.take_table_full_notice());
  // A known peer is still refreshed while the table is full.
  EXPECT_TRUE(accept(full_announcement(id(kLanMaxPeers - 1)), "10.0.0.9", 6000ms));
  EXPECT_EQ(ids(6000ms).size(), kLanMaxPeers);
  // Twelve seconds after the first batch only what was heard later is left: new
  // peers fit again, and no second notice follows.
  EXPECT_TRUE(accept(full_announcement("999999998"), "10.0.0.4", 12000ms));
  const auto left = ids(12000ms);
  // Left are the newcomer's ids and the refreshed peer, all heard at 6000 ms, and the one just
  // added. The refreshed peer comes first because its number lies below the newcomer's.
  EXPECT_EQ(left.size(), (kLanMaxPeersPerSource - 1) + 2);
  EXPECT_EQ(left.front(), id(kLanMaxPeers - 1));
  EXPECT_EQ(left.back(), "999999998");
  EXPECT_FALSE(shared.take_table_full_notice());
}

// One host with a few addresses re-announces made-up ids as fast as it may: it
// keeps a share per address, and every real installation that announces meanwhile
// is listed at once, whether the table was full before it or not.
TEST_F(PeerTable, OneHostsMadeUpIdsLockNoInstallationOut) {
  struct Case {
    std::size_t addresses;
    std::size_t others;  // installations already listed before the flood
  };
  for (const Case c : {Case{1, 0}, Case{2, 0}, Case{4, 0}, Case{2, 240}, Case{4, 240}}) {
    SCOPED_TRACE(::testing::Message() << c.addresses << " addresses, " << c.others << " others");
    LanDiscoveryShared table;
    const auto offer = [&](const std::string& device, const std::string& from, std::chrono::milliseconds when) {
      return table.accept_datagram(full_announcement(device), ip::make_address_v4(from), "999999999", at(when), wall);
    };
    // Each has its own address and announces once, at 0 ms, so all are gone by second 12. The
    // cases with 240 thus test a crowded table first and a roomier one later.
    for (std::size_t i = 0; i < c.others; ++i) {
      ASSERT_TRUE(offer(std::to_string(300000000 + i), "10.0.2." + std::to_string(i), 0ms));
    }
    std::size_t flood_held = 0;
    for (int second = 0; second < 31; ++second) {
      const std::chrono::milliseconds now = std::chrono::seconds(second);
      for (int n = 0; n < 30; ++n) {  // 30 datagrams a second in all, 256 ids in turn
        // The ids repeat after 256 datagrams, about 8.5 seconds at 30 a second, which is under the
        // twelve seconds of expiry, so the flood can keep its entries alive. As 256 is a multiple
        // of 1, 2 and 4, a given id comes from the same address every time.
        const int i = second * 30 + n;
        const std::string from = "10.0.3." + std::to_string(1 + static_cast<std::size_t>(i) % c.addresses);
        offer(std::to_string(500000000 + i % 256), from, now);
      }
      // A real installation announces now and again (every three seconds).
      if (second % 3 == 0) {
        // A new id from a new address at seconds 0, 3 and so on up to 30: eleven newcomers, each
        // offered after that second's flood has been sent.
        const std::string real = std::to_string(200000000 + second);
        ASSERT_TRUE(offer(real, "10.0.4." + std::to_string(second + 1), now));
        std::vector<std::string> listed;
        for (const auto& peer : table.current_peers(at(now))) listed.push_back(peer.device_id);
        EXPECT_NE(std::find(listed.begin(), listed.end(), real), listed.end());
      }
      // Counted afresh every second, so the bound must hold throughout the flood and not just at
      // its end.
      flood_held = 0;
      for (const auto& peer : table.current_peers(at(now))) flood_held += peer.ip.starts_with("10.0.3.") ? 1 : 0;
      EXPECT_LE(flood_held, c.addresses * kLanMaxPeersPerSource);
    }
  }
}

TEST(SourceRateLimit, TakesABoundedNumberPerWindowAndSource) {
  using Instant = LanSourceRateLimit::Instant;
  const Instant start(std::chrono::hours(1));
  LanSourceRateLimit limit;
  std::uint32_t taken = 0;
  for (int i = 0; i < 100; ++i) taken += limit.admit(1, start + std::chrono::milliseconds(i)) ? 1 : 0;
  EXPECT_EQ(taken, kLanMaxDatagramsPerSource);
  EXPECT_TRUE(limit.admit(2, start));  // another source has its own window
  // The window runs from the source's first datagram. This refused try does not prolong it, for
  // 1000 ms after the start a new window opens.
  EXPECT_FALSE(limit.admit(1, start + 999ms));
  EXPECT_TRUE(limit.admit(1, start + 1000ms));  // a new window

  // Sources tracked at once are bounded; a new one waits until windows lapse.
  LanSourceRateLimit crowded;
  for (std::uint32_t s = 0; s < kLanMaxTrackedSources; ++s) ASSERT_TRUE(crowded.admit(s, start));
  EXPECT_FALSE(crowded.admit(kLanMaxTrackedSources, start + 500ms));
  EXPECT_EQ(crowded.tracked(), kLanMaxTrackedSources);
  EXPECT_TRUE(crowded.admit(kLanMaxTrackedSources, start + 1000ms));
  // The old windows all began at the same instant and lapse together; they are removed, which
  // leaves the newcomer alone.
  EXPECT_EQ(crowded.tracked(), 1u);
}

TEST(DiscoveryConfig, TokenIsKeptUnlessGivenAsText) {
  LanDiscoveryShared shared;
  // Before any configure the optional holds the default values; nullopt is what a broken config
  // lock gives instead.
  EXPECT_EQ(shared.config(), LanDiscoveryConfig{});
  shared.configure(true, "123456789", "Sala", std::string("tok"));
  shared.set_update_port(49156);
  EXPECT_EQ(shared.config(), (LanDiscoveryConfig{true, "123456789", "Sala", "tok", 49156}));
  // nullopt means that no token was given and keeps the old one, while the other three values are
  // overwritten. The port has its own setter, so configure leaves it alone.
  shared.configure(false, "", "Quarto", std::nullopt);
  EXPECT_EQ(shared.config(), (LanDiscoveryConfig{false, "", "Quarto", "tok", 49156}));
  shared.configure(true, "1", "A", std::string(""));
  EXPECT_EQ(shared.config()->lan_token, "");
}

TEST(DiscoveryConfig, BrokenConfigLockChangesNothing) {
  LanDiscovery discovery;  // never started: no socket
  discovery.configure(true, "123456789", "Sala", std::string("tok"));
  discovery.shared().break_config_lock();
  EXPECT_FALSE(discovery.shared().config());
  discovery.set_update_port(49156);
  // The command still answers null.
  EXPECT_EQ(discovery.shared().config(), std::nullopt);
}

TEST(DiscoveryCommands, UnstartedDiscoveryAnswersAnEmptyList) {
  LanDiscovery discovery;
  // A discovery that was never started answers with an empty JSON array, not with null or an
  // error.
  EXPECT_EQ(get_lan_discovered_peers(discovery).value().dump(), "[]");
}

}  // namespace
}  // namespace pexolan::lan
