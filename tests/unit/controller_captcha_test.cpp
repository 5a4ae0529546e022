/*
 * Checks captcha pictures, spoken captchas, the store that maps ids to digits, and the handlers
 * that serve them over HTTP. Pictures and sound are judged by measurable traits such as size, dark
 * pixels, header fields and loud samples instead of by fixed bytes. Two store tests drive a clock
 * held in a local variable, so time passes without waiting. The handler tests send requests
 * through an engine with session support, then decode the cookie to find the id that the
 * application's store must know.
 */
#include <gd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <regex>
#include <set>
#include <string>

#include "controller/captcha.h"
#include "support/test_app.h"
#include "support/web_request.h"
#include "tools/session.h"
#include "web/engine.h"

namespace {

using testsupport::MakeRequest;
using testsupport::Send;

// gd allocates the image itself, so it has to be released with gdImageDestroy and not with delete.
// unique_ptr skips the deleter for null.
struct ImageFree {
  void operator()(gdImagePtr im) const { gdImageDestroy(im); }
};

std::unique_ptr<gdImage, ImageFree> DecodePng(const std::string& bytes) {
  // gd takes a non-const pointer although it only reads the bytes. It returns null for data it
  // cannot decode, so callers test the result before using it.
  return std::unique_ptr<gdImage, ImageFree>(
      gdImageCreateFromPngPtr(static_cast<int>(bytes.size()), const_cast<char*>(bytes.data())));
}

// Joins four bytes, lowest first, whatever the byte order of the host: 10 00 00 00 in hex gives
// 16. The cast to unsigned char stops a byte such as 0x80 from being sign-extended over the higher
// ones. The caller must make sure that four bytes exist at the offset.
std::uint32_t Le32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

TEST(CaptchaImageTest, PngOfTheAskedSizeWithDigitsAndNoise) {
  std::string png = controller::DrawCaptchaPng("428913", 107, 36).value();
  auto im = DecodePng(png);
  ASSERT_TRUE(im);
  EXPECT_EQ(gdImageSX(im.get()), 107);
  EXPECT_EQ(gdImageSY(im.get()), 36);

  std::set<int> colors;
  int dark = 0;
  for (int y = 0; y < 36; ++y) {
    for (int x = 0; x < 107; ++x) {
      int c = gdImageGetTrueColorPixel(im.get(), x, y);
      colors.insert(c);
      // A pixel counts as dark only if each of its three channels is below 120. The picture has
      // 107 * 36 = 3852 pixels, so 300 is about 8 percent of it.
      if (gdTrueColorGetRed(c) < 120 && gdTrueColorGetGreen(c) < 120 && gdTrueColorGetBlue(c) < 120) ++dark;
    }
  }
  EXPECT_GT(colors.size(), 50u);  // noise in many colours, not a flat picture
  EXPECT_GT(dark, 300);           // six glyph strokes cover a good part of the picture

  // Drawn afresh each time: the same digits never give the same bytes.
  EXPECT_NE(controller::DrawCaptchaPng("428913", 107, 36).value(), png);
  // A width of zero gives no picture, reported as nullopt.
  EXPECT_EQ(controller::DrawCaptchaPng("428913", 0, 36), std::nullopt);
}

TEST(CaptchaAudioTest, SpokenDigitsAsWave) {
  std::string zh = controller::SpeakCaptchaWav("428913", "zh").value();
  std::string en = controller::SpeakCaptchaWav("428913", "en").value();
  for (const std::string* wav : {&zh, &en}) {
    // The header takes 44 bytes. This must be an ASSERT, since the reads below use fixed offsets
    // inside it.
    ASSERT_GT(wav->size(), 44u);
    EXPECT_EQ(wav->substr(0, 4), "RIFF");
    EXPECT_EQ(wav->substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(wav->substr(36, 4), "data");
    // The RIFF size leaves out its own first 8 bytes, and the data size leaves out the whole
    // header.
    EXPECT_EQ(Le32(*wav, 4), wav->size() - 8);
    EXPECT_EQ(Le32(*wav, 40), wav->size() - 44);
    // Offset 24 holds the samples per second. With two bytes per sample, rate * 2 is one second of
    // sound, or 16000 bytes at a rate of 8000.
    std::uint32_t rate = Le32(*wav, 24);
    EXPECT_GE(rate, 8000u);
    // Six digits with pauses last well over a second of 16-bit mono.
    EXPECT_GT(wav->size() - 44, rate * 2u);
    // Not silence.
    int loud = 0;
    for (std::size_t i = 44; i + 1 < wav->size(); i += 2) {
      // Samples are stored low byte first, and the cast to 16 bits restores the sign: bytes 00 F8
      // form 0xF800, which becomes -2048 and counts as loud.
      auto s = static_cast<std::int16_t>(static_cast<unsigned char>((*wav)[i]) |
                                         static_cast<unsigned char>((*wav)[i + 1]) << 8);
      if (s > 2000 || s < -2000) ++loud;
    }
    EXPECT_GT(loud, 1000);
  }
  EXPECT_NE(zh, en);  // the language picks the voice
}

TEST(CaptchaStoreTest, EntriesExpireAndAreCollectedAfterEveryHundred) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The lambda holds a reference, so adding to now ages the entries at once. now has to be
  // declared before the store that uses it.
  controller::CaptchaStore store([&now] { return now; });

  std::string first = store.New();
  EXPECT_TRUE(std::regex_match(first, std::regex("[A-Za-z0-9]{20}"))) << first;
  std::string digits = store.Digits(first).value();
  EXPECT_TRUE(std::regex_match(digits, std::regex("[0-9]{6}"))) << digits;

  now += std::chrono::minutes(10);
  EXPECT_EQ(store.Digits(first), digits);  // exactly ten minutes old: still valid
  now += std::chrono::seconds(1);
  EXPECT_EQ(store.Digits(first), std::nullopt);
  EXPECT_EQ(store.Digits("no-such-id"), std::nullopt);

  // Expired entries stay until the 100th new captcha, which collects them.
  std::set<std::string> ids;
  for (int i = 0; i < 98; ++i) ids.insert(store.New());
  EXPECT_EQ(ids.size(), 98u);
  // The first captcha and these 98 make 99. Digits refuses the expired one but does not remove it,
  // so it still counts.
  EXPECT_EQ(store.Size(), 99u);
  std::string hundredth = store.New();
  EXPECT_EQ(store.Size(), 99u);  // first is gone, the 99 fresh ones remain
  EXPECT_TRUE(store.Digits(hundredth).has_value());

  // The count starts again: the next collection is 100 captchas later.
  now += std::chrono::minutes(11);
  // The 99 entries from before are now expired, and 99 more bring the size to 198. The next call
  // is the hundredth since the last collection, so it removes the old 99 and leaves 100.
  for (int i = 0; i < 99; ++i) store.New();
  EXPECT_EQ(store.Size(), 198u);
  store.New();
  EXPECT_EQ(store.Size(), 100u);
}

TEST(CaptchaStoreTest, AFloodOfFreshCaptchasKeepsTheStoreBounded) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  controller::CaptchaStore store([&now] { return now; });
  std::string first = store.New();
  std::string last;
  // The clock stands still, so nothing expires and only the capacity limit can push entries out.
  // In total 501 more captchas are made than fit.
  for (std::size_t i = 0; i < controller::CaptchaStore::kCapacity + 500; ++i) last = store.New();
  EXPECT_EQ(store.Size(), controller::CaptchaStore::kCapacity);
  EXPECT_EQ(store.Digits(first), std::nullopt);  // the oldest went first
  EXPECT_TRUE(store.Digits(last).has_value());
}

TEST(CaptchaStoreTest, DigitsAreSpreadOverAllTen) {
  controller::CaptchaStore store;
  std::set<char> seen;
  // Fifty captchas give 300 digits. An even spread would miss one of the ten digits less than once
  // in a billion runs, so chance failures are no concern.
  for (int i = 0; i < 50; ++i) {
    std::string digits = store.Digits(store.New()).value();
    seen.insert(digits.begin(), digits.end());
  }
  EXPECT_EQ(seen.size(), 10u);
}

class CaptchaHandlerTest : public ::testing::Test {
 protected:
  CaptchaHandlerTest() : engine(web::EngineOptions{.io_threads = 1, .worker_threads = 1}), store("k3y!!") {
    engine.Use(tools::Session("tarvo", store));
    engine.GET("/captcha", [this](web::Context& c) { controller::GetCaptcha(parts.app, c); });
    engine.GET("/serve", [this](web::Context& c) {
      std::string error;
      // The error text is passed on in a header, so that a test can see it from outside the
      // handler.
      bool ok = controller::Serve(parts.captchas, c, c.Query("id"), c.Query("ext"), c.Query("lang"),
                                  c.Query("download") == "1", 107, 36, &error);
      if (!ok) c.SetHeader("X-Error", error);
    });
  }

  // The captcha id that an answer's session cookie carries.
  std::string SessionCaptcha(const testsupport::Answer& a) {
    std::string line = a.headers.Get("Set-Cookie");
    // The value lies between the first "=" and the first ";", so "tarvo=abc; Path=/" gives "abc".
    // A cookie that does not decode, or a session without a captcha, ends as an empty string.
    std::size_t start = line.find('=') + 1;
    auto values = store.Decode("tarvo", line.substr(start, line.find(';') - start), std::time(nullptr));
    return values ? (*values)["captcha"] : "";
  }

  testsupport::TestApp parts;
  web::Engine engine;
  tools::CookieStore store;
};

TEST_F(CaptchaHandlerTest, GetCaptchaAnswersAFreshPngAndRemembersItsId) {
  auto a = Send(engine, "GET", "/captcha");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.Get("Content-Type"), "image/png");
  EXPECT_EQ(a.headers.Get("Cache-Control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(a.headers.Get("Pragma"), "no-cache");
  EXPECT_EQ(a.headers.Get("Expires"), "0");
  std::string line = a.headers.Get("Set-Cookie");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(line.rfind("tarvo=", 0), 0u) << line;
  EXPECT_NE(line.find("; Path=/;"), std::string::npos) << line;
  EXPECT_NE(line.find("; Max-Age=3600"), std::string::npos) << line;

  auto im = DecodePng(a.body);
  ASSERT_TRUE(im);
  EXPECT_EQ(gdImageSX(im.get()), 107);
  EXPECT_EQ(gdImageSY(im.get()), 36);

  std::string id = SessionCaptcha(a);
  EXPECT_TRUE(std::regex_match(id, std::regex("[A-Za-z0-9]{20}"))) << id;
  EXPECT_TRUE(parts.captchas.Digits(id).has_value());
  EXPECT_EQ(a.body.find(id), std::string::npos);

  // Sends the session cookie back, skipping the 6 characters of "tarvo=". The existing session
  // must get a new id, not keep the old one.
  auto b = Send(engine, "GET", "/captcha", {{"Cookie", "tarvo=" + line.substr(6, line.find(';') - 6)}});
  std::string second = SessionCaptcha(b);
  EXPECT_FALSE(second.empty());
  EXPECT_NE(second, id);
  EXPECT_NE(b.body, a.body);
}

TEST_F(CaptchaHandlerTest, ServeFormsAndRefusals) {
  const std::string id = parts.captchas.New();

  auto wav = Send(engine, "GET", "/serve?ext=.wav&lang=en&id=" + id);
  EXPECT_EQ(wav.headers.Get("Content-Type"), "audio/x-wav");
  EXPECT_EQ(wav.body.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.headers.Get("Pragma"), "no-cache");

  // The download flag changes the content type only; the body is still the picture.
  auto download = Send(engine, "GET", "/serve?ext=.png&download=1&id=" + id);
  EXPECT_EQ(download.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(DecodePng(download.body));

  // The bytes are answered as a file: ranges work.
  auto part = Send(engine, MakeRequest("GET", "/serve?ext=.png&id=" + id, {{"Range", "bytes=0-3"}}));
  EXPECT_EQ(part.status, 206);
  // Byte ranges include both ends, so 0-3 means four bytes. The hex escape ends before "P", which
  // is not a hex digit.
  EXPECT_EQ(part.body, "\x89PNG");

  struct Case {
    std::string query;
    const char* what;
  };
  // The three refusals share one error text, even the first, where the id is valid and only the
  // extension is wrong.
  const Case refusals[] = {
      {"ext=.gif&id=" + id, "unknown extension"},
      {"ext=.png&id=NoSuchCaptchaId12345", "unknown id"},
      {"ext=.wav&id=", "empty id"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.what);
    auto a = Send(engine, "GET", "/serve?" + c.query);
    EXPECT_EQ(a.headers.Get("X-Error"), "captcha: id not found");
    EXPECT_EQ(a.body, "");
    // Refusals carry the no-cache header too, not just successful answers.
    EXPECT_EQ(a.headers.Get("Cache-Control"), "no-cache, no-store, must-revalidate");
  }
}

}  // namespace
