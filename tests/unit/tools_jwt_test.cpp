/*
 * Checks how tokens are made and verified, with HMAC keys and with RSA keys. The helpers from
 * testsupport sign tokens on their own, so MakeToken and ParseToken are compared with a second
 * implementation and can also be given headers and claims that MakeToken would not write. A fixed
 * kNow is passed to the verifiers, which keeps the time checks independent of the real clock. The
 * refusal tables vary a token one property at a time and report the failing row by its label.
 */
#include "tools/jwt.h"

#include <openssl/ec.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/jwt_signing.h"
#include "tools/base64.h"

namespace {

using nlohmann::json;
using testsupport::HmacToken;
using testsupport::HmacTokenRaw;
using testsupport::Rs256Token;
using tools::TokenFault;

constexpr std::string_view kKey = "0123456789";
const tools::TokenClock::time_point kNow{std::chrono::seconds(1'700'000'000)};

// Index 0 is the header, 1 the claims, and any other index gives everything after the second dot,
// so "a.b.c.d" yields "c.d" for 2. The token must contain two dots.
std::string part(const std::string& token, int index) {
  std::size_t a = token.find('.');
  std::size_t b = token.find('.', a + 1);
  if (index == 0) return token.substr(0, a);
  if (index == 1) return token.substr(a + 1, b - a - 1);
  return token.substr(b + 1);
}

// The pair is generated on first use and then shared by the tests, as making RSA keys is slow.
const testsupport::RsaKeyPair& rsaKeys() {
  static const testsupport::RsaKeyPair keys = testsupport::MakeRsaKeyPair();
  return keys;
}

TEST(MakeTokenTest, WritesAnHs256TokenThatAnyVerifierRecomputes) {
  const json claims = {{"kefu_name", "alice"}, {"kefu_id", 7}, {"create_time", 1'700'000'000}};
  std::optional<std::string> token = tools::MakeToken(claims, kKey);
  ASSERT_TRUE(token);
  EXPECT_EQ(tools::Base64UrlDecode(part(*token, 0)), R"({"alg":"HS256","typ":"JWT"})");
  // Compares the whole text, which works because json keeps object keys sorted: dump() gives the
  // same bytes here as inside MakeToken, whatever order the claims were written in.
  EXPECT_EQ(*token, HmacTokenRaw(EVP_sha256(), R"({"alg":"HS256","typ":"JWT"})", claims.dump(), kKey));
  EXPECT_EQ(tools::MakeToken(claims, kKey), token) << "the same claims give the same text";

  std::optional<json> back = tools::ParseToken(*token, kKey, kNow);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, claims);
  EXPECT_TRUE((*back)["kefu_id"].is_number());
}

// Three separate reasons for refusal: claims that are not an object, an empty key, and a string
// that cannot be written as JSON because it is not UTF-8.
TEST(MakeTokenTest, RefusesWhatCannotBeSigned) {
  EXPECT_FALSE(tools::MakeToken(json::array({1, 2}), kKey));
  EXPECT_FALSE(tools::MakeToken(json{{"a", 1}}, ""));
  EXPECT_FALSE(tools::MakeToken(json{{"name", "\xff\xfe"}}, kKey)) << "not UTF-8";
}

TEST(ParseTokenTest, VerifiesThePublishedHs256Example) {
  const std::string token =
      "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
      "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ."
      "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  std::optional<std::string> key =
      tools::Base64UrlDecode("AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
  ASSERT_TRUE(key);
  // One second before exp the token is accepted; at 1'300'819'380, equal to exp, it is refused.
  const tools::TokenClock::time_point before{std::chrono::seconds(1'300'819'379)};
  std::optional<json> claims = tools::ParseToken(token, *key, before);
  ASSERT_TRUE(claims);
  EXPECT_EQ((*claims)["iss"], "joe");
  EXPECT_EQ((*claims)["http://example.com/is_root"], true);
  EXPECT_FALSE(tools::ParseToken(token, *key, before + std::chrono::seconds(1))) << "exp reached";
}

TEST(ParseTokenTest, AcceptsEveryHmacShaWithTheKey) {
  const json claims = {{"kefu_name", "bob"}};
  // The first element names std::pair so that the braced elements after it can take the same type.
  for (auto [md, alg] : {std::pair{EVP_sha256(), "HS256"}, {EVP_sha384(), "HS384"}, {EVP_sha512(), "HS512"}}) {
    std::optional<json> back = tools::ParseToken(HmacToken(md, alg, claims, kKey), kKey, kNow);
    ASSERT_TRUE(back) << alg;
    EXPECT_EQ(*back, claims) << alg;
  }
}

TEST(ParseTokenTest, RefusesEverythingElse) {
  const json claims = {{"kefu_name", "bob"}, {"create_time", 1}};
  const std::string good = HmacToken(EVP_sha256(), "HS256", claims, kKey);
  const std::string tampered_claims = tools::Base64UrlEncode(R"({"kefu_name":"root","create_time":1})");
  std::string flipped = good;
  // Picks 'B' when the last character is already 'A', so the text differs from the good token in
  // either case.
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';

  struct Case {
    const char* what;
    std::string token;
  };
  // Most rows carry a correctly computed MAC, so the refusal has to come from the header or the
  // claims. In "alg names another digest" the MAC is made with SHA-256 under a header that says
  // HS512, which shows that the header's digest is the one recomputed.
  const Case cases[] = {
      {"another key", HmacToken(EVP_sha256(), "HS256", claims, "9876543210")},
      {"alg none, no signature", testsupport::Segments(R"({"alg":"none","typ":"JWT"})", claims.dump()) + "."},
      {"alg none with a MAC", HmacToken(EVP_sha256(), "none", claims, kKey)},
      {"lower-case alg", HmacToken(EVP_sha256(), "hs256", claims, kKey)},
      {"alg names another digest", HmacToken(EVP_sha256(), "HS512", claims, kKey)},
      {"no alg", HmacTokenRaw(EVP_sha256(), R"({"typ":"JWT"})", claims.dump(), kKey)},
      {"alg not text", HmacTokenRaw(EVP_sha256(), R"({"alg":256})", claims.dump(), kKey)},
      {"RS256", Rs256Token(rsaKeys().key.get(), claims)},
      {"tampered claims", part(good, 0) + "." + tampered_claims + "." + part(good, 2)},
      {"tampered signature", flipped},
      {"truncated signature", good.substr(0, good.size() - 4)},
      {"padded signature", good + "="},
      {"two parts", part(good, 0) + "." + part(good, 1)},
      {"four parts", good + ".x"},
      {"header is an array", HmacTokenRaw(EVP_sha256(), R"(["HS256"])", claims.dump(), kKey)},
      {"claims are a number", HmacTokenRaw(EVP_sha256(), R"({"alg":"HS256"})", "42", kKey)},
      {"claims not JSON", HmacTokenRaw(EVP_sha256(), R"({"alg":"HS256"})", "{kefu", kKey)},
      {"empty", ""},
      {"dots only", ".."},
  };
  for (const Case& c : cases) EXPECT_FALSE(tools::ParseToken(c.token, kKey, kNow)) << c.what;
  EXPECT_FALSE(tools::ParseToken(good, "", kNow)) << "empty key";
}

TEST(ParseTokenTest, ChecksTimeClaimsWhenPresent) {
  const double now = 1'700'000'000;
  struct Case {
    json claims;
    bool accepted;
  };
  // exp is exclusive and nbf and iat are inclusive: exp equal to now is refused, while nbf or iat
  // equal to now passes. Fractions count, and a time given as text is refused even if it lies far
  // ahead. One failing claim is enough, as the last row shows.
  const Case cases[] = {
      {{{"exp", now + 1}}, true},
      {{{"exp", now}}, false},
      {{{"exp", now - 0.5}}, false},
      {{{"exp", "9999999999"}}, false},
      {{{"nbf", now}}, true},
      {{{"nbf", now + 1}}, false},
      {{{"iat", now}}, true},
      {{{"iat", now + 1}}, false},
      {{{"iat", now - 86400}, {"exp", now + 60}, {"nbf", now - 60}}, true},
      {{{"iat", now - 86400}, {"exp", now - 60}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tools::ParseToken(HmacToken(EVP_sha256(), "HS256", c.claims, kKey), kKey, kNow).has_value(), c.accepted)
        << c.claims.dump();
  }
}

TEST(VerifyRs256Test, AcceptsOnlyRs256UnderTheKey) {
  const json claims = {{"Userno", "u1"}, {"Id", 42}, {"iat", 1'800'000'000}};
  tools::VerifiedToken ok = tools::VerifyRs256(Rs256Token(rsaKeys().key.get(), claims), rsaKeys().key.get(), kNow);
  ASSERT_TRUE(ok.ok()) << ok.error;
  EXPECT_EQ(ok.claims, claims) << "iat is not checked here";
  EXPECT_EQ(ok.header["alg"], "RS256");

  const testsupport::RsaKeyPair other = testsupport::MakeRsaKeyPair();
  const std::string good = Rs256Token(rsaKeys().key.get(), claims);
  struct Case {
    const char* what;
    std::string token;
    TokenFault fault;
  };
  // The algorithm is judged before the signature: a token signed with HMAC under the public PEM
  // text reports kAlgorithm, not kSignature. Time claims matter only once the signature holds.
  const Case cases[] = {
      {"HS256 keyed with the public PEM", HmacToken(EVP_sha256(), "HS256", claims, rsaKeys().public_pem),
       TokenFault::kAlgorithm},
      {"RS384 header", Rs256Token(rsaKeys().key.get(), R"({"alg":"RS384"})", claims.dump()), TokenFault::kAlgorithm},
      {"none", testsupport::Segments(R"({"alg":"none"})", claims.dump()) + ".", TokenFault::kAlgorithm},
      {"another key pair", Rs256Token(other.key.get(), claims), TokenFault::kSignature},
      {"tampered claims", part(good, 0) + "." + tools::Base64UrlEncode(R"({"Userno":"admin"})") + "." + part(good, 2),
       TokenFault::kSignature},
      {"expired", Rs256Token(rsaKeys().key.get(), json{{"exp", 1'700'000'000}}), TokenFault::kExpired},
      {"not yet valid", Rs256Token(rsaKeys().key.get(), json{{"nbf", 1'700'000'001}}), TokenFault::kNotYetValid},
      {"malformed", "abc.def", TokenFault::kMalformed},
  };
  for (const Case& c : cases) {
    tools::VerifiedToken v = tools::VerifyRs256(c.token, rsaKeys().key.get(), kNow);
    EXPECT_EQ(v.fault, c.fault) << c.what;
    EXPECT_FALSE(v.error.empty()) << c.what;
  }
  EXPECT_EQ(tools::VerifyRs256(good, nullptr, kNow).fault, TokenFault::kNoKey);
}

TEST(ReadRsaPublicKeyPemTest, TakesOnlyAnRsaPublicKey) {
  std::string error;
  tools::PublicKey key = tools::ReadRsaPublicKeyPem(rsaKeys().public_pem, &error);
  ASSERT_TRUE(key) << error;
  const std::string token = Rs256Token(rsaKeys().key.get(), json{{"a", 1}});
  EXPECT_TRUE(tools::VerifyRs256(token, key.get(), kNow).ok());

  for (const std::string& bad : {std::string{}, std::string("not a pem"), rsaKeys().public_pem.substr(0, 200)}) {
    error.clear();
    EXPECT_FALSE(tools::ReadRsaPublicKeyPem(bad, &error)) << bad;
    EXPECT_FALSE(error.empty());
  }

  // An EC key written in the same PEM form parses correctly, so this reaches the check of the key
  // type, unlike the broken texts above.
  std::shared_ptr<EVP_PKEY> ec(EVP_EC_gen("P-256"), EVP_PKEY_free);
  ASSERT_TRUE(ec);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  ASSERT_EQ(PEM_write_bio_PUBKEY(bio.get(), ec.get()), 1);
  char* data = nullptr;
  // The data pointer refers to the BIO's own buffer, which has no terminating zero, so the length
  // is needed and bio must outlive the copy.
  long len = BIO_get_mem_data(bio.get(), &data);
  EXPECT_FALSE(tools::ReadRsaPublicKeyPem(std::string(data, static_cast<std::size_t>(len)), &error));
  EXPECT_EQ(error, "the public key is not an RSA key");
}

}  // namespace
