// The readers of content synchronisation's messages, on values a server could send: the ones
// RFC 4533 defines, and ones cut short, overlong, of the wrong type or with trailing bytes,
// which must be refused without reading past their end. Also the feed state a tally keeps.
#include <gtest/gtest.h>
#include <lber.h>

#include <string>
#include <vector>

#include "LdapRecount.h"
#include "LdapSync.h"

namespace qm {
namespace {

std::string Hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

struct berval Bv(const std::string& bytes) {
  struct berval bv {};
  bv.bv_val = const_cast<char*>(bytes.data());
  bv.bv_len = bytes.size();
  return bv;
}

const std::string kUuid = "0123456789abcdef";  // 16 bytes
const std::string kUuidHex = "30313233343536373839616263646566";

TEST(LdapSync, StateControlsAreReadOnlyWhenWhole) {
  struct Case {
    const char* name;
    std::string value;
    bool ok;
    SyncState state;
  } cases[] = {
      {"an add", Hex("3015" "0a0101" "0410" + kUuidHex), true, SyncState::kAdd},
      {"a delete with a cookie", Hex("301a" "0a0103" "0410" + kUuidHex + "0403616263"), true,
       SyncState::kDelete},
      {"a present", Hex("3015" "0a0100" "0410" + kUuidHex), true, SyncState::kPresent},
      {"a state out of range", Hex("3015" "0a0104" "0410" + kUuidHex), false, {}},
      {"a uuid of 15 bytes", Hex("3014" "0a0101" "040f" + kUuidHex.substr(2)), false, {}},
      {"cut short", Hex("3015" "0a0101" "0410" + kUuidHex.substr(0, 20)), false, {}},
      {"a length past the end", Hex("30ff" "0a0101"), false, {}},
      {"trailing fields", Hex("3018" "0a0101" "0410" + kUuidHex + "010100"), false, {}},
      {"empty", "", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncState state{};
    SyncUuid uuid{};
    std::string cookie;
    EXPECT_EQ(ParseSyncStateValue(Bv(c.value), state, uuid, &cookie), c.ok);
    if (c.ok) {
      EXPECT_EQ(state, c.state);
      EXPECT_EQ(std::string(uuid.begin(), uuid.end()), kUuid);
    }
  }
}

TEST(LdapSync, InfoMessagesSayDeletesOnlyWhenTheServerDoes) {
  struct Case {
    const char* name;
    std::string value;
    bool ok;
    size_t deleted;
    bool present;
    std::string cookie;
  } cases[] = {
      {"a new cookie", Hex("8003616263"), true, 0, false, "abc"},
      {"deletes named", Hex("a317" "0101ff" "3112" "0410" + kUuidHex), true, 1, false, ""},
      {"deletes named with a cookie",
       Hex("a31c" "0403616263" "0101ff" "3112" "0410" + kUuidHex), true, 1, false, "abc"},
      {"an id set of present entries", Hex("a314" "3112" "0410" + kUuidHex), true, 0, true, ""},
      {"a refresh present phase", Hex("a203" "0101ff"), true, 0, true, ""},
      {"a refresh delete phase", Hex("a100"), true, 0, false, ""},
      {"a uuid of 17 bytes", Hex("a318" "0101ff" "3113" "0411" + kUuidHex + "00"), false, 0,
       false, ""},
      {"a set of integers", Hex("a308" "0101ff" "3103" "020101"), false, 0, false, ""},
      {"an unknown choice", Hex("a400"), false, 0, false, ""},
      {"a set cut short", Hex("a317" "0101ff" "3112" "0410" + kUuidHex.substr(0, 8)), false, 0,
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFeed feed;
    EXPECT_EQ(ParseSyncInfoValue(Bv(c.value), feed), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(feed.deleted.size(), c.deleted);
    EXPECT_EQ(feed.presentPhase, c.present);
    EXPECT_EQ(feed.newCookie, c.cookie);
  }
}

TEST(LdapSync, DoneControlsAndOverlongCookies) {
  SyncFeed feed;
  ASSERT_TRUE(ParseSyncDoneValue(Bv(Hex("3008" "0403616263" "0101ff")), feed));
  EXPECT_TRUE(feed.done);
  EXPECT_FALSE(feed.presentPhase);
  EXPECT_EQ(feed.newCookie, "abc");
  SyncFeed present;
  ASSERT_TRUE(ParseSyncDoneValue(Bv(Hex("3000")), present));
  EXPECT_TRUE(present.noDeletes) << "without refreshDeletes, entries not named are gone";
  SyncFeed cut;
  EXPECT_FALSE(ParseSyncDoneValue(Bv(Hex("3008" "0403616263")), cut));
  // A cookie longer than any server sends is refused, not kept.
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  std::string big(kMaxSyncCookie + 1, 'c');
  struct berval bv = Bv(big);
  ASSERT_NE(ber_printf(ber, "{Ob}", &bv, static_cast<ber_int_t>(1)), -1);
  struct berval* flat = nullptr;
  ASSERT_NE(ber_flatten(ber, &flat), -1);
  SyncFeed overlong;
  EXPECT_FALSE(ParseSyncDoneValue(*flat, overlong));
  ber_bvfree(flat);
  ber_free(ber, 1);
}

TEST(LdapSync, TheRequestCarriesItsCookie) {
  SyncFeed feed;
  feed.cookie = "rid=000,csn=1";
  feed.critical = true;
  LDAPControl* control = nullptr;
  ASSERT_EQ(MakeSyncRequestControl(feed, &control), LDAP_SUCCESS);
  EXPECT_STREQ(control->ldctl_oid, kSyncRequestOid);
  EXPECT_TRUE(control->ldctl_iscritical);
  std::string value(control->ldctl_value.bv_val, control->ldctl_value.bv_len);
  EXPECT_EQ(value, Hex("3012" "0a0101" "040d") + "rid=000,csn=1");
  ldap_control_free(control);
}

TEST(LdapSync, FeedStatesRoundTripAndRefuseWhatIsNotOne) {
  std::string cookie("rid=000,\x01\xff", 10);
  std::string back;
  ASSERT_TRUE(SyncCookieOf(SyncFeedState(cookie), back));
  EXPECT_EQ(back, cookie);
  for (const char* bad : {"", "sync", "usn 12", "sync 0", "sync zz", "SYNC 61"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(SyncCookieOf(bad, back));
  }
  EXPECT_FALSE(SyncCookieOf(std::string("sync ") + std::string(2 * kMaxSyncCookie + 2, 'a'), back));
}

}  // namespace
}  // namespace qm
