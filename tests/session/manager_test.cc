/*
 * Tests the session Manager. Covers how New builds a session's ID, salt and derived key, and how
 * sessions are found by full ID or by 8-byte wire prefix. Also covers who may delete a session and
 * how expired entries leave the table. A FakeTime clock drives everything: its monotonic side
 * decides lifetimes, while the wall side is only reported in Epoch and Expires.
 */
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/timefmt.h"
#include "fake_clock.h"
#include "session/manager.h"

namespace tindrel::session {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::string_view kCredential =
    "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Decodes the first 16 hex characters of an ID into the 8 bytes that ByWirePrefix takes.
std::array<uint8_t, 8> wirePrefix(const std::string& id) {
  std::string bytes = *HexDecode(id.substr(0, 16));
  std::array<uint8_t, 8> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

bool isLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class ManagerTest : public ::testing::Test {
 protected:
  // When New refuses, this records a test failure and returns null.
  std::shared_ptr<Session> create(std::string_view device = "dev1") {
    auto created = m.New(device, kCredential, *IPAddr::Parse("2001:db8::9"));
    EXPECT_TRUE(created.has_value());
    return created ? created->Session : nullptr;
  }

  // t must be declared before m, because members are built in declaration order and m's clock
  // reads t. Destruction runs in reverse, so m goes first and never reads a destroyed t.
  FakeTime t;
  Manager m{minutes(15), t.MakeClock()};
};

TEST(DeriveKey, MatchesAnIndependentHKDF) {
  // Computed with: openssl kdf -keylen 32 -kdfopt digest:SHA256
  //   -kdfopt hexkey:<credential text as hex> -kdfopt hexsalt:000102...0f
  //   -kdfopt hexinfo:<"TDR1-HKDF-1" + id as hex> HKDF
  std::string salt = *HexDecode("000102030405060708090a0b0c0d0e0f");
  auto key = DeriveKey(kCredential, salt, "3fc4b707a9d5682eda08a0baa8a5be33");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(HexEncode(*key), "b45b530a5defd69e19a9b455506963b7832e76094172984f9d321796a1e60415");

  // Changing only the last character of the ID gives a different key, and so does changing one
  // character of the credential.
  auto otherID = DeriveKey(kCredential, salt, "3f3e6fdc7d60968e3fbb21190070c60f");
  EXPECT_EQ(HexEncode(*otherID),
            "1ffd497632333f3184cf77a2bc139916f7eda5b5dd49a7f581c81be56b96049f");
  std::string otherCredential(kCredential);
  otherCredential[0] = 'a';
  EXPECT_NE(*DeriveKey(otherCredential, salt, "3fc4b707a9d5682eda08a0baa8a5be33"), *key);
}

TEST_F(ManagerTest, NewSessionHasItsIdentityKeyAndLifetime) {
  auto created = m.New("dev1", kCredential, *IPAddr::Parse("2001:db8::9"));
  ASSERT_TRUE(created.has_value());
  const Session& s = *created->Session;
  EXPECT_EQ(s.ID.size(), 32u);
  EXPECT_TRUE(isLowerHex(s.ID));
  ASSERT_EQ(created->Salt.size(), 16u);
  // The session key equals DeriveKey over the credential, the salt returned from New and the
  // session ID.
  EXPECT_EQ(s.Key, *DeriveKey(kCredential, created->Salt, s.ID));
  EXPECT_EQ(s.Key.size(), 32u);
  EXPECT_EQ(s.Epoch, t.wall);
  EXPECT_EQ(s.Expires, t.wall + minutes(15));
  // Epoch formats as UTC.
  EXPECT_EQ(FormatRFC3339(s.Epoch).back(), 'Z');
  EXPECT_EQ(s.Device, "dev1");
  EXPECT_EQ(s.ControlSource.String(), "2001:db8::9");
  // Only the control source is known at creation; both data addresses stay unset until a data
  // source is noted.
  EXPECT_FALSE(s.DataSource().addr.Valid());
  EXPECT_FALSE(s.DataLocal().addr.Valid());

  EXPECT_EQ(m.ByWirePrefix(wirePrefix(s.ID)), created->Session);
  EXPECT_EQ(m.ByID(s.ID), created->Session);
}

TEST_F(ManagerTest, SessionsDifferInIDSaltAndKey) {
  auto a = m.New("dev1", kCredential, IPAddr{});
  auto b = m.New("dev1", kCredential, IPAddr{});
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Session->ID, b->Session->ID);
  EXPECT_NE(a->Salt, b->Salt);
  EXPECT_NE(a->Session->Key, b->Session->Key);
  EXPECT_FALSE(a->Session->ControlSource.Valid());
}

TEST_F(ManagerTest, ByIDNeedsTheWholeID) {
  auto s = create();
  std::string other = s->ID;
  // Changes only the last character, so a match has to compare the full length.
  other[31] = other[31] == '0' ? '1' : '0';
  std::string upper = s->ID;
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  struct Case {
    std::string name;
    std::string id;
    bool found;
  };
  // Lookup is exact and case-sensitive: a prefix, one extra character or upper-case hex all find
  // nothing.
  const std::vector<Case> cases = {
      {"exact", s->ID, true},
      {"different remainder", other, false},
      {"prefix only", s->ID.substr(0, 16), false},
      {"shorter than a prefix", s->ID.substr(0, 15), false},
      {"longer", s->ID + "0", false},
      {"upper case", upper, false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m.ByID(c.id) != nullptr, c.found);
  }
}

TEST_F(ManagerTest, UnknownPrefixFindsNothing) {
  auto s = create();
  std::array<uint8_t, 8> p = wirePrefix(s->ID);
  p[7] ^= 1;
  EXPECT_EQ(m.ByWirePrefix(p), nullptr);
}

TEST_F(ManagerTest, LookupsStopRightAfterExpires) {
  auto s = create();
  // At exactly 15 minutes the session is still found and one nanosecond later it is gone, so the
  // Expires instant itself still counts as live.
  t.Advance(minutes(15));
  EXPECT_NE(m.ByID(s->ID), nullptr);
  EXPECT_NE(m.ByWirePrefix(wirePrefix(s->ID)), nullptr);
  t.Advance(nanoseconds(1));
  EXPECT_EQ(m.ByID(s->ID), nullptr);
  EXPECT_EQ(m.ByWirePrefix(wirePrefix(s->ID)), nullptr);
}

TEST_F(ManagerTest, DeleteNeedsTheOwnerAndTheWholeID) {
  auto s = create("dev1");
  std::string other = s->ID;
  other[20] = other[20] == 'a' ? 'b' : 'a';
  // Each of these four deletes is ignored: wrong owner, one changed character, the 16-character
  // wire prefix, and a shorter prefix.
  m.Delete(s->ID, "dev2");
  m.Delete(other, "dev1");
  m.Delete(s->ID.substr(0, 16), "dev1");
  m.Delete(s->ID.substr(0, 10), "dev1");
  EXPECT_EQ(m.ByID(s->ID), s);

  m.Delete(s->ID, "dev1");
  EXPECT_EQ(m.ByID(s->ID), nullptr);
  EXPECT_EQ(m.ByWirePrefix(wirePrefix(s->ID)), nullptr);
  // A successful delete removes the entry from both the ID and the prefix lookups.
  EXPECT_EQ(m.TableSize(), 0u);
}

TEST_F(ManagerTest, DeleteRemovesAnExpiredSession) {
  auto s = create("dev1");
  t.Advance(minutes(16));
  // The owner's delete still removes an entry whose session has already expired.
  m.Delete(s->ID, "dev1");
  EXPECT_EQ(m.TableSize(), 0u);
}

TEST_F(ManagerTest, ExpiredSessionsArePurgedButLiveOnesStay) {
  auto first = create();
  t.Advance(minutes(10));
  auto second = create();
  // first expires at 15 minutes, so creating third at 15 minutes 1 second purges it, leaving only
  // second and third.
  t.Advance(minutes(5) + seconds(1));  // first has expired, second has not
  auto third = create();
  EXPECT_EQ(m.TableSize(), 2u);
  EXPECT_EQ(m.ByID(second->ID), second);
  EXPECT_EQ(m.ByID(third->ID), third);
  // A task that still holds the purged session keeps a working record.
  first->RecordUDP(1, 1, 1, "198.51.100.7:40000", 40, 1);
  EXPECT_EQ(first->Observations().PacketsSeen, 1u);
}

TEST_F(ManagerTest, TableStaysBoundedOverMonths) {
  // One session every 5 minutes for 60 days: only those of the last 15 minutes stay.
  for (int i = 0; i < 60 * 24 * 12; ++i) {
    auto s = create();
    ASSERT_NE(s, nullptr);
    s->RecordUDP(1, 1, 1, "198.51.100.7:40000", 40, 1);
    t.Advance(minutes(5));
  }
  EXPECT_LE(m.TableSize(), 4u);
}

TEST_F(ManagerTest, WallClockStepsNeitherStretchNorCutALifetime) {
  auto first = create();
  t.wall -= std::chrono::hours(1);
  auto second = create();
  EXPECT_EQ(second->Expires, t.wall + minutes(15));  // reported on the wall clock
  t.wall += std::chrono::hours(3);
  // Moving the wall clock three hours forward expires neither session, because lifetime is
  // measured on the monotonic clock.
  EXPECT_EQ(m.ByID(first->ID), first);
  EXPECT_EQ(m.ByID(second->ID), second);

  // Monotonic time now passes both deadlines by 1 ns, since both sessions were created at the same
  // monotonic instant. Stepping the wall back five hours does not revive them.
  t.Advance(minutes(15) + nanoseconds(1));
  t.wall -= std::chrono::hours(5);
  EXPECT_EQ(m.ByID(first->ID), nullptr);
  EXPECT_EQ(m.ByWirePrefix(wirePrefix(second->ID)), nullptr);
  create();
  // The create call purges both expired entries, leaving only the new session.
  EXPECT_EQ(m.TableSize(), 1u);  // both purged despite the steps
}

}  // namespace
}  // namespace tindrel::session
