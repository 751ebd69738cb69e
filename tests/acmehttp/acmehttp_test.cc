#include "acmehttp/acmehttp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"

namespace tindrel::acmehttp {
namespace {

namespace fs = std::filesystem;

const std::string kNotFound = "404 page not found\n";

// A temporary webroot inside a parent directory that also holds a secret file,
// with the log captured.
class AcmeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "acmehttp-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    webroot_ = dir_ + "/acme";
    ASSERT_TRUE(EnsureWebroot(webroot_).has_value());
    challengeDir_ = webroot_ + "/.well-known/acme-challenge";
    std::ofstream(dir_ + "/secret") << "top secret";
    std::ofstream(webroot_ + "/.well-known/secret") << "top secret";
    log::SetOutputForTest([this](std::string_view line) {
      // Drop the time stamp ("2026/12/16 05:47:13 ") and the line end.
      lines_.emplace_back(line.substr(20, line.size() - 21));
    });
  }
  void TearDown() override {
    log::SetOutputForTest({});
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void WriteChallenge(const std::string& token, const std::string& content) {
    std::ofstream(challengeDir_ + "/" + token, std::ios::binary) << content;
  }

  http::Response Get(std::string_view target, std::string base = "") {
    http::Request req;
    req.Method = "GET";
    req.Target = std::string(target);
    std::string_view path = target.substr(0, target.find('?'));
    if (size_t q = target.find('?'); q != std::string_view::npos) {
      req.RawQuery = std::string(target.substr(q + 1));
    }
    req.Path = decode(path);
    req.RemoteAddr = "203.0.113.9:40000";
    return Handler(webroot_, std::move(base))(req);
  }

  // The percent-decoding the server applies to the path.
  static std::string decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  }

  std::string dir_;
  std::string webroot_;
  std::string challengeDir_;
  std::vector<std::string> lines_;
};

TEST_F(AcmeTest, EnsureWebrootCreatesChallengeDirectoryWithParents) {
  struct stat st {};
  ASSERT_EQ(stat(challengeDir_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777 & ~0755, 0u);
  // Running it again over an existing tree is fine.
  EXPECT_TRUE(EnsureWebroot(webroot_).has_value());
}

TEST_F(AcmeTest, EnsureWebrootFailsWhenAFileIsInTheWay) {
  std::ofstream(dir_ + "/blocked") << "x";
  auto made = EnsureWebroot(dir_ + "/blocked");
  ASSERT_FALSE(made.has_value());
  EXPECT_NE(made.error().Text().find("blocked"), std::string::npos) << made.error().Text();
}

TEST_F(AcmeTest, ServesChallengeFileByteForByte) {
  const std::string token = "evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA";
  const std::string keyAuth = token + ".9jg46WB3rR_AHD-EBXdN7cBkH1WOu0tA3M9fm21mqTI\n";
  WriteChallenge(token, keyAuth);
  http::Response resp = Get("/.well-known/acme-challenge/" + token);
  EXPECT_EQ(resp.Status, 200);
  EXPECT_EQ(resp.Header.Get("Content-Type"), "text/plain");
  EXPECT_EQ(resp.Body, keyAuth);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "INFO answered acme challenge token=" + token + " from=203.0.113.9:40000");
}

TEST_F(AcmeTest, TokensUpTo128AllowedCharactersAreServed) {
  const std::string longest(128, 'a');
  const std::string tooLong(129, 'a');
  for (const std::string& token : {longest, tooLong, std::string("..a"), std::string("a.b_c-D9")}) {
    WriteChallenge(token, "ok");
  }
  EXPECT_EQ(Get("/.well-known/acme-challenge/" + longest).Status, 200);
  EXPECT_EQ(Get("/.well-known/acme-challenge/" + tooLong).Status, 404);
  EXPECT_EQ(Get("/.well-known/acme-challenge/..a").Status, 200);
  EXPECT_EQ(Get("/.well-known/acme-challenge/a.b_c-D9").Status, 200);
}

TEST_F(AcmeTest, InvalidTokensAre404WithoutReadingOrLogging) {
  const char* cases[] = {
      "/.well-known/acme-challenge/",
      "/.well-known/acme-challenge/.",
      "/.well-known/acme-challenge/..",
      "/.well-known/acme-challenge/../secret",
      "/.well-known/acme-challenge/..%2Fsecret",
      "/.well-known/acme-challenge/..%2f..%2fsecret",
      "/.well-known/acme-challenge/%2E%2E",
      "/.well-known/acme-challenge/a/b",
      "/.well-known/acme-challenge/a%5Cb",
      "/.well-known/acme-challenge/a%00b",
      "/.well-known/acme-challenge/tok%20en",
      "/.well-known/acme-challenge/t%C3%B6ken",
      "/.well-known/acme-challenge/token~",
  };
  for (const char* target : cases) {
    SCOPED_TRACE(target);
    http::Response resp = Get(target, "https://admin.example.net");
    EXPECT_EQ(resp.Status, 404);
    EXPECT_EQ(resp.Body, kNotFound);
  }
  EXPECT_TRUE(lines_.empty());
}

TEST_F(AcmeTest, OnlyRegularFilesInsideTheDirectoryAreServed) {
  fs::create_symlink(dir_ + "/secret", challengeDir_ + "/linked");
  fs::create_directory(challengeDir_ + "/subdir");
  ASSERT_EQ(mkfifo((challengeDir_ + "/fifo").c_str(), 0644), 0);
  const char* tokens[] = {"linked", "subdir", "fifo", "missing"};
  for (const char* token : tokens) {
    SCOPED_TRACE(token);
    lines_.clear();
    http::Response resp = Get(std::string("/.well-known/acme-challenge/") + token);
    EXPECT_EQ(resp.Status, 404);
    EXPECT_EQ(resp.Body, kNotFound);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0],
              std::string("INFO acme challenge not found token=") + token + " webroot=" + webroot_);
  }
}

TEST_F(AcmeTest, OtherPathsRedirectPermanentlyToTheAdminBase) {
  struct Case {
    std::string base;
    std::string target;
    std::string location;
  };
  const Case cases[] = {
      {"https://admin.example.net/", "/devices?page=2&q=a%20b",
       "https://admin.example.net/devices?page=2&q=a%20b"},
      {"https://admin.example.net", "/", "https://admin.example.net/"},
      {"https://admin.example.net:8444/base/", "/x/%2F..?", "https://admin.example.net:8444/base/x/%2F..?"},
      {"https://admin.example.net", "/.well-known/acme-challenge",
       "https://admin.example.net/.well-known/acme-challenge"},
      {"https://admin.example.net", "http://admin.example.net/a?b=c", "https://admin.example.net/a?b=c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    http::Response resp = Get(c.target, c.base);
    EXPECT_EQ(resp.Status, 308);
    EXPECT_EQ(resp.Header.Get("Location"), c.location);
  }
}

TEST_F(AcmeTest, WithoutAdminBaseOtherPathsAre404) {
  for (const char* target : {"/", "/admin", "/.well-known/other?x=1"}) {
    SCOPED_TRACE(target);
    http::Response resp = Get(target);
    EXPECT_EQ(resp.Status, 404);
    EXPECT_EQ(resp.Body, "this port serves ACME challenges only\n");
  }
}

TEST_F(AcmeTest, ChallengeRouteIgnoresTheMethod) {
  WriteChallenge("tok", "auth");
  for (const char* method : {"GET", "HEAD", "POST"}) {
    SCOPED_TRACE(method);
    http::Request req;
    req.Method = method;
    req.Target = req.Path = "/.well-known/acme-challenge/tok";
    http::Response resp = Handler(webroot_, "https://admin.example.net")(req);
    EXPECT_EQ(resp.Status, 200);
    EXPECT_EQ(resp.Body, "auth");
  }
}

}  // namespace
}  // namespace tindrel::acmehttp
