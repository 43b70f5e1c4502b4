// The readers of content synchronisation's messages, on values a server could send: the ones
// RFC 4533 defines, and ones cut short, overlong, of the wrong type or with trailing bytes,
// which must be refused without reading past their end. Also the feed states a tally keeps, and
// what the change log's proof makes of a container that left the subtree.
#include <gtest/gtest.h>
#include <lber.h>

#include <algorithm>
#include <string>
#include <vector>

#include "LdapChangelog.h"
#include "LdapRecount.h"
#include "LdapSync.h"

namespace qm {
namespace {

// Takes two digits at a time, so "3015" becomes the bytes 0x30 and 0x15. A single digit left at
// the end is dropped, and digits that are not hex make std::stoi throw.
std::string Hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// The berval borrows the string's bytes and owns nothing. Bv(Hex(...)) works inside a call because
// the temporary lives until the full expression ends; a berval kept in a variable needs a string
// that outlives it.
struct berval Bv(const std::string& bytes) {
  struct berval bv {};
  bv.bv_val = const_cast<char*>(bytes.data());
  bv.bv_len = bytes.size();
  return bv;
}

const std::string kUuid = "0123456789abcdef";  // 16 bytes
// The same 16 bytes as kUuid, two digits each ('0' is 30, 'a' is 61), so the two must change
// together.
const std::string kUuidHex = "30313233343536373839616263646566";

// The second byte of each value is the length of what follows: 0x15 is 21, 3 bytes for the state
// plus 2 + 16 for the uuid. The 15-byte uuid and the trailing field have outer lengths that add up
// (0x14 and 0x18), so they are refused for their content and not for a wrong length. The one cut
// short promises 16 uuid bytes and brings 10.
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
    // After a refusal nothing is expected of the outputs.
    if (c.ok) {
      EXPECT_EQ(state, c.state);
      EXPECT_EQ(std::string(uuid.begin(), uuid.end()), kUuid);
    }
  }
}

// The first byte picks the kind of message. In an id set (a3) the boolean 0101ff says that the ids
// are deletes; left out, it counts as false, so the same set names present entries and nothing may
// be counted as deleted. Lengths nest: 0x17 is 3 for the boolean, 2 for the set's header and 0x12
// for the uuid with its own header.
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
    // A fresh feed for each case, so that no cookie or delete of an earlier message is left in it.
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
  // The header announces 8 bytes and 5 follow.
  EXPECT_FALSE(ParseSyncDoneValue(Bv(Hex("3008" "0403616263")), cut));
  // A cookie longer than any server sends is refused, not kept.
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  // One byte over the limit in an otherwise well-formed value, so only the cookie's size can be
  // the reason for the refusal.
  std::string big(kMaxSyncCookie + 1, 'c');
  struct berval bv = Bv(big);
  ASSERT_NE(ber_printf(ber, "{Ob}", &bv, static_cast<ber_int_t>(1)), -1);
  struct berval* flat = nullptr;
  ASSERT_NE(ber_flatten(ber, &flat), -1);
  SyncFeed overlong;
  EXPECT_FALSE(ParseSyncDoneValue(*flat, overlong));
  // ber_flatten made a copy of its own, which is freed apart from the element.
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
  // 0x12 is 18: 3 bytes for the mode, 2 for the cookie's header and 13 (0x0d) for the cookie.
  EXPECT_EQ(value, Hex("3012" "0a0101" "040d") + "rid=000,csn=1");
  ldap_control_free(control);
}

TEST(LdapSync, FeedStatesRoundTripAndRefuseWhatIsNotOne) {
  // The length is given because the last two bytes are not text; the state has to carry any bytes,
  // which is why it holds the cookie as hex.
  std::string cookie("rid=000,\x01\xff", 10);
  std::string back;
  ASSERT_TRUE(SyncCookieOf(SyncFeedState(cookie), back));
  EXPECT_EQ(back, cookie);
  for (const char* bad : {"", "sync", "usn 12", "sync 0", "sync zz", "SYNC 61"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(SyncCookieOf(bad, back));
  }
  // Valid hex for kMaxSyncCookie + 1 bytes, so the length alone is refused.
  EXPECT_FALSE(SyncCookieOf(std::string("sync ") + std::string(2 * kMaxSyncCookie + 2, 'a'), back));
}

TEST(LdapChangelog, FeedStatesRoundTripAndStayApartFromTheOthers) {
  std::string cookie("389:\x01\xff#", 7);
  uint64_t last = 0;
  std::string back;
  // The largest 64-bit number must survive; the 20 nines below overflow and must be refused rather
  // than wrapped or clamped.
  const std::string state = ChangelogFeedState(18446744073709551615ull, cookie);
  ASSERT_TRUE(ChangelogStateOf(state, last, back));
  EXPECT_EQ(last, 18446744073709551615ull);
  EXPECT_EQ(back, cookie);
  // Neither reader takes the other's state: a count kept before still reads as it did.
  UsnState usn;
  EXPECT_FALSE(SyncCookieOf(state, back));
  EXPECT_FALSE(UsnStateOf(state, usn));
  EXPECT_FALSE(ChangelogStateOf(SyncFeedState(cookie), last, back));
  for (const char* bad : {"", "changelog", "changelog 12", "changelog 12 ", "changelog x 61",
                          "changelog -1 61", "changelog 12 6", "changelog 12 zz",
                          "changelog 99999999999999999999 61", "Changelog 12 61", "usn 12 a b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ChangelogStateOf(bad, last, back));
  }
}

// ou=Top holding ou=A (holding cn=x and ou=B, which holds cn=y) and ou=C (holding cn=z).
SubtreeTally LeftBase() {
  SubtreeTally base;
  base.hasEntries = true;
  // Nodes are numbered in the order they are added, and the first argument is the parent's number:
  // Top 0, A 1, B 2, C 3. The entries below refer to these numbers, so reordering the nodes would
  // move them.
  base.AddNode(-1, "ou=Top");
  base.AddNode(0, "ou=A");
  base.AddNode(1, "ou=B");
  base.AddNode(0, "ou=C");
  auto add = [&](uint8_t id, uint32_t node, const std::string& rdn) {
    TallyEntry e;
    e.id.bytes[0] = id;
    e.container = node;
    // Names run together in one string, so the offset is taken before appending: "ou=A" is at 0,
    // "cn=x" at 4.
    e.nameAt = static_cast<uint32_t>(base.entryNames.size());
    e.nameSize = static_cast<uint32_t>(rdn.size());
    base.entryNames += rdn;
    base.entries.push_back(e);
  };
  // A container appears twice, as an entry in its parent's node and as a node of its own: 'a' lies
  // in node 0 and is node 1.
  add('a', 0, "ou=A");
  add('x', 1, "cn=x");
  add('b', 1, "ou=B");
  add('y', 2, "cn=y");
  add('c', 0, "ou=C");
  add('z', 3, "cn=z");
  return base;
}

// The held list leaves out the gone entry itself, and a present entry keeps what lies below it.
// With a gone, b, x and y left too; if b is present, y stays with it and only x is held. If only y
// is present, b and x are held.
TEST(LdapChangelog, WhatAContainerHeldLeftWithItButWhatMovedAwayFirst) {
  // Each letter becomes the identity that LeftBase gives the entry of that letter.
  auto ids = [](const std::string& letters) {
    std::vector<EntryIdentity> out;
    for (char c : letters) {
      EntryIdentity id;
      id.bytes[0] = static_cast<uint8_t>(c);
      out.push_back(id);
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string gone, present, held;
  } cases[] = {
      {"a leaf deleted", "x", "", ""},
      {"a container moved out with all below", "a", "", "bxy"},
      {"a sub-container moved elsewhere first", "a", "b", "x"},
      {"a leaf moved elsewhere first", "a", "y", "bx"},
      {"the inner one alone", "b", "", "y"},
  };
  const SubtreeTally base = LeftBase();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<EntryIdentity> held = HeldByGone(base, ids(c.gone), ids(c.present));
    // Only the result is sorted, so the letters in a case's held column must be in ascending
    // order.
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, ids(c.held));
  }
}

}  // namespace
}  // namespace qm
