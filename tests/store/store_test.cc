/*
 * Tests the file-backed Store, which keeps enroll tokens, devices, the local admin credential, the
 * session secret and ADB endpoints in devices.json under a state directory. The StoreTest fixture
 * gives each test a fresh temporary root with a state directory that does not exist yet, a UTC
 * zone, and a clock now_ that Store::Open reads through a lambda, so tests move time by assigning
 * now_. Each change rewrites the whole file, so tests compare FileText exactly. Opening a second
 * store checks what a later process would read back. ADBTest adds a store opened in SetUp for the
 * endpoint tests.
 */
#include "store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/fileutil.h"
#include "crypto/crypto.h"

namespace tindrel::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// A malformed literal is a mistake in the test itself, and surfaces from value().
SysTime At(const char* rfc3339) { return ParseRFC3339(rfc3339).value(); }

// Sets only the username and leaves every other field at its default. The tests rely on this, for
// example Iterations being 0 and no "updated" key.
LocalAdminCredential Admin(std::string username) {
  LocalAdminCredential c;
  c.Username = std::move(username);
  return c;
}

// Sets the process's local zone for one test.
class ScopedTZ {
 public:
  // Saves any existing TZ so the destructor can restore it. tzset() makes the C library pick up
  // the new zone for local-time conversions.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = ::getenv("TZ")) {
      old_ = old;
    }
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // If TZ was unset before, it is unset again rather than left as an empty string.
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// A state directory under a fresh temporary directory (not yet created) and a
// clock that moves only when the test moves it.
class StoreTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in place and creates the directory. dir_ is left uncreated so that
  // Store::Open has to create it.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/state";
  }
  void TearDown() override { fs::remove_all(root_); }

  // A failed open is a non-fatal expectation. The streamed error text is evaluated only on
  // failure, so s.error() is never called on a success. Returning null lets the caller's
  // ASSERT_TRUE stop the test.
  std::unique_ptr<Store> OpenStore() {
    auto s = Store::Open(dir_, [this] { return now_; });
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }
  std::string FilePath() const { return dir_ + "/devices.json"; }
  std::string FileText() const { return ReadFile(FilePath()).value_or("<missing>"); }
  void WriteState(const std::string& text) {
    fs::create_directories(dir_);
    std::ofstream(FilePath(), std::ios::binary) << text;
  }
  // The mask keeps the permission bits, including setuid, setgid and sticky, and drops the
  // file-type bits.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  // Declared first so the zone is UTC before now_ is set and before any store is opened.
  ScopedTZ tz_{"UTC"};
  std::string root_;
  std::string dir_;
  SysTime now_ = At("2024-05-01T10:00:00Z");
};

// The directory is created with mode 0700, and no file is written until the first change.
TEST_F(StoreTest, OpeningCreatesPrivateDirectoryButNoFile) {
  auto s = OpenStore();
  ASSERT_TRUE(s);
  EXPECT_EQ(Mode(dir_), 0700u);
  EXPECT_FALSE(fs::exists(FilePath()));
  EXPECT_TRUE(s->Devices().empty());
  EXPECT_FALSE(s->LocalAdmin().has_value());

  // An existing directory keeps its mode.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE(OpenStore());
  EXPECT_EQ(Mode(dir_), 0750u);
}

// The token is 48 hex characters. The file stores only its SHA-256 hex digest, an expiry of now
// plus 24 hours, and an empty device list written as null.
TEST_F(StoreTest, FirstTokenWritesOneUnusedTokenAndNullDevices) {
  auto s = OpenStore();
  auto token = s->NewEnrollToken(24h, "cli");
  ASSERT_TRUE(token.has_value());
  EXPECT_THAT(*token, MatchesRegex("[0-9a-f]{48}"));
  EXPECT_EQ(FileText(), R"({
  "tokens": [
    {
      "hash": ")" + crypto::SHA256Hex(*token) + R"(",
      "expires": "2024-05-02T10:00:00Z",
      "used": false,
      "note": "cli"
    }
  ],
  "devices": null
})");
  EXPECT_EQ(Mode(FilePath()), 0600u);
  EXPECT_EQ(Mode(dir_), 0700u);
}

// Every key, every omission rule, escaping, fractions and the zero time.
const char* const kGolden = R"({
  "tokens": [],
  "devices": [
    {
      "id": "0123456789abcdef",
      "credential_hash": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "enrolled": "2024-04-30T08:15:00.123456789Z",
      "name": "Pixel \u003c8\u003e \u0026 co",
      "account_id": "https://id.example#42",
      "account_name": "Ana",
      "linked_at": "2024-04-30T09:00:00.5Z"
    },
    {
      "id": "fedcba9876543210",
      "credential_hash": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
      "enrolled": "2024-04-30T10:00:00Z",
      "linked_at": "0001-01-01T00:00:00Z"
    }
  ],
  "local_admin": {
    "username": "root",
    "salt": "00112233445566778899aabbccddeeff",
    "hash": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",
    "iterations": 600000
  },
  "session_secret": "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",
  "adb_endpoints": [
    {
      "device": "0123456789abcdef",
      "host": "192.0.2.7",
      "port": 5555,
      "reported_at": "2024-04-30T11:00:00.01Z"
    },
    {
      "device": "fedcba9876543210",
      "host": "phone.example",
      "port": 37001,
      "device_name": "lab",
      "note": "a\u003cb",
      "reported_at": "2024-04-30T12:00:00Z",
      "source_ip": "2001:db8::1"
    }
  ]
})";

// Inserting after the opening brace adds a key the store does not know. A save must drop it and
// reproduce kGolden exactly, including escapes, fractional seconds and the zero time.
TEST_F(StoreTest, SaveReproducesTheFileByteForByteAndDropsUnknownKeys) {
  std::string withExtra = kGolden;
  withExtra.insert(1, "\n  \"future_key\": {\"x\": [1, 2]},");
  WriteState(withExtra);
  auto s = OpenStore();
  ASSERT_TRUE(s);
  // Any change rewrites the whole file; this one changes nothing.
  ASSERT_TRUE(s->SetLocalAdmin(*s->LocalAdmin()).has_value());
  EXPECT_EQ(FileText(), kGolden);

  auto devices = s->Devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].Name, "Pixel <8> & co");
  EXPECT_EQ(devices[0].Enrolled, At("2024-04-30T08:15:00.123456789Z"));
  EXPECT_TRUE(devices[0].LinkedToAccount());
  EXPECT_FALSE(devices[1].LinkedToAccount());
  // The zero-time text "0001-01-01T00:00:00Z" reads back as kZeroTime, and the device counts as
  // not linked.
  EXPECT_EQ(devices[1].LinkedAt, kZeroTime);
  // Only the credential hash is loaded from the file, so Credential stays empty.
  EXPECT_TRUE(devices[1].Credential.empty());
}

// A list that was never set is written as null. A list that was read as [] or emptied by a delete
// is written as []. The tokens list, untouched in the last case, stays null.
TEST_F(StoreTest, NeverUsedListsAreNullAndEmptiedListsAreEmpty) {
  struct Case {
    std::string name;
    std::string file;  // empty: no file
    std::function<void(Store&)> change;
    std::string wantTokens, wantDevices;
  };
  auto setAdmin = [](Store& s) { ASSERT_TRUE(s.SetLocalAdmin(Admin("a")).has_value()); };
  const std::string oneDevice = R"({"devices": [{"id": "d1"}]})";
  const Case cases[] = {
      {"new store", "", setAdmin, "null", "null"},
      {"file without lists", "{}", setAdmin, "null", "null"},
      {"file with null lists", R"({"tokens": null, "devices": null})", setAdmin, "null", "null"},
      {"file with empty lists", R"({"tokens": [], "devices": []})", setAdmin, "[]", "[]"},
      {"last device deleted", oneDevice,
       [](Store& s) { ASSERT_TRUE(s.DeleteDevice("d1").has_value()); }, "null", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture lives across the loop, so each case wipes the state directory before it runs.
    fs::remove_all(dir_);
    if (!c.file.empty()) {
      WriteState(c.file);
    }
    auto s = OpenStore();
    ASSERT_TRUE(s);
    c.change(*s);
    std::string text = FileText();
    EXPECT_THAT(text, HasSubstr("\"tokens\": " + c.wantTokens));
    EXPECT_THAT(text, HasSubstr("\"devices\": " + c.wantDevices));
  }
}

// "<+02>-2" is a POSIX zone two hours ahead of UTC. An expiry of 10:00Z plus 24 hours is written
// as 12:00+02:00. The empty note is omitted, so "used" is the last key.
TEST_F(StoreTest, TokenExpiryIsWrittenInTheLocalZoneAndReadBack) {
  ScopedTZ zone("<+02>-2");
  auto s = OpenStore();
  ASSERT_TRUE(s->NewEnrollToken(24h, "").has_value());
  EXPECT_THAT(FileText(), HasSubstr("\"expires\": \"2024-05-02T12:00:00+02:00\",\n      \"used\": false\n"));
  // A second store reads the offset form and writes it back unchanged.
  auto again = OpenStore();
  ASSERT_TRUE(again->SetLocalAdmin({}).has_value());
  EXPECT_THAT(FileText(), HasSubstr("\"expires\": \"2024-05-02T12:00:00+02:00\""));
}

// Redeeming is done one hour after issue, so Enrolled must equal the advanced clock.
TEST_F(StoreTest, RedeemEnrollsOnceAndStoresOnlyTheCredentialHash) {
  auto s = OpenStore();
  std::string token = s->NewEnrollToken(24h, "admin-ui").value();
  now_ += 1h;

  auto dev = s->Redeem(token, "Pixel 8");
  ASSERT_TRUE(dev.has_value()) << dev.error().Text();
  EXPECT_THAT(dev->ID, MatchesRegex("[0-9a-f]{16}"));
  // The plain credential is returned only here, once. The store keeps only CredentialHash, its
  // SHA-256 hex digest.
  EXPECT_THAT(dev->Credential, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(dev->CredentialHash, crypto::SHA256Hex(dev->Credential));
  EXPECT_EQ(dev->Name, "Pixel 8");
  EXPECT_EQ(dev->Enrolled, now_);
  EXPECT_FALSE(dev->LinkedToAccount());

  auto stored = s->Devices();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].Credential.empty());
  std::string file = FileText();
  EXPECT_THAT(file, Not(HasSubstr(dev->Credential)));
  EXPECT_THAT(file, Not(HasSubstr(token)));
  EXPECT_THAT(file, HasSubstr("\"used\": true"));

  // A used token is refused with kTokenUsedOrExpired, the same error as an expired one.
  auto twice = s->Redeem(token, "again");
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(twice.error().Is(kTokenUsedOrExpired));
  EXPECT_EQ(twice.error().Text(), "token used or expired");

  // A well-formed token whose hash is not stored is refused with kUnknownToken.
  auto unknown = s->Redeem(std::string(48, 'a'), "x");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Is(kUnknownToken));
  EXPECT_EQ(unknown.error().Text(), "unknown token");
  // Refusals change nothing.
  EXPECT_EQ(FileText(), file);
}

// The token expires at 2024-05-02T10:00:00Z. Redeeming is allowed up to and including that instant
// and refused one nanosecond later.
TEST_F(StoreTest, TokenIsAcceptedUntilItsExpiryInstantInclusive) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds afterExpiry;
    bool accepted;
  };
  const Case cases[] = {
      {"well before", -1h, true},
      {"at the instant", 0ns, true},
      {"one nanosecond later", 1ns, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = OpenStore();
    now_ = At("2024-05-01T10:00:00Z");
    std::string token = s->NewEnrollToken(24h, "").value();
    now_ = At("2024-05-02T10:00:00Z") + c.afterExpiry;
    auto dev = s->Redeem(token, "");
    EXPECT_EQ(dev.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_TRUE(dev.error().Is(kTokenUsedOrExpired));
    }
  }
}

// The jthreads join when the block ends, so ok is read only after all eight redeems finish.
// Exactly one may succeed.
TEST_F(StoreTest, ConcurrentRedeemsOfOneTokenEnrollOneDevice) {
  auto s = OpenStore();
  std::string token = s->NewEnrollToken(24h, "").value();
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; i++) {
      threads.emplace_back([&] {
        if (s->Redeem(token, "").has_value()) {
          ok++;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(s->Devices().size(), 1u);
}

// The lookup matches only the exact credential text. The stored hash, a shortened copy, a trailing
// space, upper case, the device ID and an empty string all find nothing.
TEST_F(StoreTest, DeviceByCredentialMatchesOnlyTheExactCredential) {
  auto s = OpenStore();
  Device dev = s->Redeem(s->NewEnrollToken(24h, "").value(), "one").value();
  ASSERT_TRUE(s->Redeem(s->NewEnrollToken(24h, "").value(), "two").has_value());

  auto found = s->DeviceByCredential(dev.Credential);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ID, dev.ID);
  EXPECT_TRUE(found->Credential.empty());

  std::string upper = dev.Credential;
  for (char& ch : upper) {
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  for (const std::string& other :
       {std::string(), dev.CredentialHash, dev.Credential.substr(1), dev.Credential + " ", upper,
        dev.ID}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(s->DeviceByCredential(other).has_value());
  }
}

// Linking stamps LinkedAt from the clock. DeviceIDsForAccount matches the exact account ID, and an
// empty ID matches no device.
TEST_F(StoreTest, LinkingSetsTheAccountAndUnlinkingWritesTheZeroTime) {
  auto s = OpenStore();
  Device dev = s->Redeem(s->NewEnrollToken(24h, "").value(), "").value();
  now_ = At("2024-05-01T12:30:00.25Z");

  ASSERT_TRUE(s->LinkAccount(dev.ID, "https://id.example#7", "Ana").has_value());
  EXPECT_EQ(s->Devices()[0].LinkedAt, now_);
  EXPECT_EQ(s->DeviceIDsForAccount("https://id.example#7"), std::vector<std::string>{dev.ID});
  EXPECT_TRUE(s->DeviceIDsForAccount("https://id.example#8").empty());
  EXPECT_TRUE(s->DeviceIDsForAccount("").empty());
  EXPECT_THAT(FileText(), HasSubstr(R"("account_id": "https://id.example#7",
      "account_name": "Ana",
      "linked_at": "2024-05-01T12:30:00.25Z")"));

  // Unlinking with empty strings writes the zero time and drops both account_ keys from the file.
  ASSERT_TRUE(s->LinkAccount(dev.ID, "", "").has_value());
  std::string file = FileText();
  EXPECT_THAT(file, HasSubstr("\"linked_at\": \"0001-01-01T00:00:00Z\""));
  EXPECT_THAT(file, Not(HasSubstr("account_")));
  EXPECT_FALSE(s->Devices()[0].LinkedToAccount());

  auto missing = s->LinkAccount("0000000000000000", "a", "b");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kNoSuchDevice));
  EXPECT_EQ(missing.error().Text(), "no such device");
}

// Deleting the middle device keeps the remaining order, and a fresh store sees the deletion.
TEST_F(StoreTest, DeletingTheMiddleDeviceKeepsTheOthersInOrder) {
  auto s = OpenStore();
  std::vector<std::string> ids;
  for (const char* name : {"a", "b", "c"}) {
    ids.push_back(s->Redeem(s->NewEnrollToken(24h, "").value(), name).value().ID);
  }
  ASSERT_TRUE(s->DeleteDevice(ids[1]).has_value());
  auto left = s->Devices();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].ID, ids[0]);
  EXPECT_EQ(left[1].ID, ids[2]);
  EXPECT_EQ(OpenStore()->Devices().size(), 2u);

  // A repeated delete finds nothing and reports kNoSuchDevice.
  auto again = s->DeleteDevice(ids[1]);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(kNoSuchDevice));
}

// The credential is stored exactly as given, with nothing hashed. Replacing it with a
// username-only value resets Iterations to 0 and drops the empty "updated" key.
TEST_F(StoreTest, LocalAdminIsKeptAsGivenAndReplaced) {
  auto s = OpenStore();
  LocalAdminCredential first{.Username = "ops",
                             .Salt = "00",
                             .Hash = "11",
                             .Iterations = 600000,
                             .Updated = "2024-05-01T10:00:00Z"};
  ASSERT_TRUE(s->SetLocalAdmin(first).has_value());
  EXPECT_THAT(FileText(), HasSubstr(R"("local_admin": {
    "username": "ops",
    "salt": "00",
    "hash": "11",
    "iterations": 600000,
    "updated": "2024-05-01T10:00:00Z"
  })"));
  ASSERT_TRUE(s->SetLocalAdmin(Admin("root")).has_value());
  auto back = OpenStore()->LocalAdmin();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Username, "root");
  EXPECT_EQ(back->Iterations, 0);
  EXPECT_THAT(FileText(), Not(HasSubstr("updated")));
}

// A stored secret is kept only if it is valid hex of at least 32 bytes. Sixty-two hex characters
// are 31 bytes and get replaced. Eighty are 40 bytes and are kept. A replacement is 32 new bytes,
// written to the file at once.
TEST_F(StoreTest, SessionSecretIsReusedWhenUsableAndReplacedOtherwise) {
  struct Case {
    std::string name;
    std::string stored;  // empty: none in the file
    bool kept;
  };
  const Case cases[] = {
      {"none", "", false},
      {"31 bytes", std::string(62, 'a'), false},
      {"not hex", std::string(63, 'a') + "g", false},
      {"odd length", std::string(65, 'a'), false},
      {"32 bytes", std::string(64, 'b'), true},
      {"40 bytes", std::string(80, 'c'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    WriteState(c.stored.empty() ? "{}" : R"({"session_secret": ")" + c.stored + "\"}");
    auto s = OpenStore();
    auto secret = s->SessionSecret();
    ASSERT_TRUE(secret.has_value());
    std::string hex = HexEncode(*secret);
    if (c.kept) {
      EXPECT_EQ(hex, c.stored);
    } else {
      EXPECT_EQ(secret->size(), 32u);
      EXPECT_NE(hex, c.stored);
      EXPECT_THAT(FileText(), HasSubstr("\"session_secret\": \"" + hex + "\""));
    }
    // Later calls, and later processes, get the same key.
    EXPECT_EQ(s->SessionSecret().value(), *secret);
    EXPECT_EQ(OpenStore()->SessionSecret().value(), *secret);
  }
}

// Put reports a fixed host and port with the optional fields empty. Listed returns device names in
// the order ADBEndpoints gives them.
class ADBTest : public StoreTest {
 protected:
  Result<void> Put(const std::string& device, SysTime at) {
    return s_->PutADBEndpoint(device, "192.0.2.1", 5555, "", "", at, "");
  }
  std::vector<std::string> Listed() {
    std::vector<std::string> out;
    for (const ADBEndpoint& e : s_->ADBEndpoints()) {
      out.push_back(e.Device);
    }
    return out;
  }
  void SetUp() override {
    StoreTest::SetUp();
    s_ = OpenStore();
  }
  std::unique_ptr<Store> s_;
  SysTime t0_ = At("2024-05-01T09:00:00Z");
};

// Multiplying by 7 modulo 17 visits each minute 0 to 16 once. The test expects kMaxADBEndpoints to
// be 16, so only d0, the oldest, is dropped, and the list runs from d16 down to d1.
TEST_F(ADBTest, KeepsTheSixteenNewestNewestFirst) {
  // Reported in an order that is not time order, so the cap must sort.
  for (int i = 0; i < 17; i++) {
    int minute = (i * 7) % 17;  // a permutation of 0..16
    ASSERT_TRUE(Put("d" + std::to_string(minute), t0_ + std::chrono::minutes(minute)).has_value());
  }
  std::vector<std::string> want;
  for (int minute = 16; minute >= 1; minute--) {
    want.push_back("d" + std::to_string(minute));
  }
  EXPECT_EQ(Listed(), want);
  EXPECT_EQ(OpenStore()->ADBEndpoints().size(), kMaxADBEndpoints);
}

// A second report for device "a" replaces its entry. The listing is newest first, so "a", reported
// at t0 + 2 min, comes before "b".
TEST_F(ADBTest, ASecondReportReplacesTheDevicesEntryInPlace) {
  ASSERT_TRUE(Put("a", t0_).has_value());
  ASSERT_TRUE(Put("b", t0_ + 1min).has_value());
  ASSERT_TRUE(
      s_->PutADBEndpoint("a", "10.0.0.9", 40000, "lab", "n", t0_ + 2min, "10.0.0.1").has_value());

  auto list = s_->ADBEndpoints();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Device, "a");
  EXPECT_EQ(list[0].Host, "10.0.0.9");
  EXPECT_EQ(list[0].Port, 40000);
  EXPECT_EQ(list[0].SourceIP, "10.0.0.1");
  // The file keeps "a" first: it was replaced where it stood.
  std::string file = FileText();
  EXPECT_LT(file.find("\"device\": \"a\""), file.find("\"device\": \"b\""));
  // The first and last matches coincide, so "a" appears in the file only once.
  EXPECT_EQ(file.find("\"device\": \"a\""), file.rfind("\"device\": \"a\""));
}

// On Put, age is measured from the new report's time: 09:30 is 90 minutes before 11:00, so "old"
// is pruned. "edge" at 10:30 is 30 minutes old and kept.
TEST_F(ADBTest, RetentionDropsOldReportsRelativeToTheNewReport) {
  s_->SetADBEndpointRetention(1h);
  now_ = At("2024-05-01T10:00:00Z");
  ASSERT_TRUE(Put("old", At("2024-05-01T09:30:00Z")).has_value());
  // Measured from this report (11:00), not from the clock (10:00), "old" is
  // more than an hour old.
  ASSERT_TRUE(Put("new", At("2024-05-01T11:00:00Z")).has_value());
  EXPECT_THAT(FileText(), Not(HasSubstr("\"old\"")));

  ASSERT_TRUE(Put("edge", At("2024-05-01T10:30:00Z")).has_value());
  EXPECT_EQ(Listed(), (std::vector<std::string>{"new", "edge"}));
  // Listing measures from the clock; exactly one hour old is too old.
  now_ = At("2024-05-01T11:30:00Z");
  EXPECT_EQ(Listed(), std::vector<std::string>{"new"});
  EXPECT_THAT(FileText(), Not(HasSubstr("\"edge\"")));
}

// A retention of zero turns pruning off. A report time of kZeroTime is replaced by the clock,
// 10:00, which makes "now" newer than the 2000 entry.
TEST_F(ADBTest, ZeroRetentionKeepsEverythingAndZeroTimeMeansNow) {
  s_->SetADBEndpointRetention(0h);
  ASSERT_TRUE(Put("ancient", At("2000-01-01T00:00:00Z")).has_value());
  ASSERT_TRUE(Put("now", kZeroTime).has_value());
  auto list = s_->ADBEndpoints();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Device, "now");
  EXPECT_EQ(list[0].ReportedAt, now_);
  EXPECT_EQ(list[1].Device, "ancient");
}

// Each damaged file makes Open fail with "decode <path>: " followed by the JSON path and the
// problem. The file is not rewritten. Whitespace-only content counts as empty.
TEST_F(StoreTest, DamagedFileFailsOpenWithAClearErrorAndIsLeftAlone) {
  struct Case {
    std::string file;
    std::string want;  // after "decode <path>: "
  };
  const Case cases[] = {
      {"", "file is empty"},
      {"\n  ", "file is empty"},
      {R"({"tokens": [)", "not valid JSON"},
      {"[]", "not a JSON object"},
      {R"({"tokens": 5})", "tokens: not a list"},
      {R"({"devices": ["x"]})", "devices[0]: not an object"},
      {R"({"tokens": [{"used": "yes"}]})", "tokens[0].used: not a boolean"},
      {R"({"devices": [{}, {"enrolled": "yesterday"}]})",
       R"(devices[1].enrolled: parsing time "yesterday": not RFC 3339)"},
      {R"({"local_admin": {"iterations": 1.5}})", "local_admin.iterations: not a 64-bit integer"},
      {R"({"adb_endpoints": [{"port": "5555"}]})", "adb_endpoints[0].port: not a 64-bit integer"},
      {R"({"session_secret": 7})", "session_secret: not a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    WriteState(c.file);
    // Calls Store::Open directly, because OpenStore would record the expected failure as a test
    // failure.
    auto s = Store::Open(dir_, [this] { return now_; });
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), "decode " + FilePath() + ": " + c.want);
    EXPECT_EQ(FileText(), c.file);
  }
}

// The state file path is made a directory, so reading fails with the system error text and code
// is_a_directory.
TEST_F(StoreTest, UnreadableStateFileFailsOpenWithTheSystemError) {
  fs::create_directories(FilePath());
  auto s = Store::Open(dir_);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "read " + FilePath() + ": Is a directory");
  EXPECT_EQ(s.error().Code(), std::errc::is_a_directory);
}

// With the directory moved away, the save fails with no_such_file_or_directory and the file keeps
// its earlier text.
TEST_F(StoreTest, FailedSaveReturnsTheErrorAndKeepsTheChangeInMemory) {
  auto s = OpenStore();
  ASSERT_TRUE(s->SetLocalAdmin(Admin("ops")).has_value());
  std::string before = FileText();

  // With the directory gone for a moment, the save cannot even start.
  fs::rename(dir_, dir_ + ".away");
  auto token = s->NewEnrollToken(24h, "note");
  fs::rename(dir_ + ".away", dir_);
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().Code(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(FileText(), before);

  // The token exists in memory and reaches the file with the next save.
  ASSERT_TRUE(s->SetLocalAdmin(Admin("ops")).has_value());
  EXPECT_THAT(FileText(), HasSubstr("\"note\": \"note\""));
}

}  // namespace
}  // namespace tindrel::store
