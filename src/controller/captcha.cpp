/*
 * Creates short-lived digit captchas, keeps them in memory and renders them as a distorted PNG
 * picture or as spoken WAV audio. Callers hold an id; Serve turns it back into digits through the
 * keeper and hands them to the drawing or the speech half. In the store a map finds an entry by id
 * while a deque remembers the order of creation, and both change together under one lock. A
 * picture passes through three stages: digits on a plain canvas, a warp into a second canvas, then
 * noise on top. Speech is synthesized whole into a sample buffer before the WAV header is written
 * around it.
 */
#include "controller/captcha.h"

#include <espeak-ng/speak_lib.h>
#include <gd.h>
#include <gdfontg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "tools/session.h"
#include "tools/uuid.h"

namespace controller {

// ---- store ----

namespace {

// Takes bytes 0 to 249, in which each last digit occurs 25 times, and drops the rest: 137 gives
// '7', 252 is skipped. Four spare bytes are drawn per round so that a few dropped ones seldom cost
// another round; for n = 6 the first round asks for 10.
std::string randomDigits(std::size_t n) {
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    for (unsigned char c : tools::RandomBytes(n - out.size() + 4)) {
      if (c >= 250) continue;  // keeps the ten digits equally likely
      out.push_back(static_cast<char>('0' + c % 10));
      if (out.size() == n) break;
    }
  }
  return out;
}

}  // namespace

std::string NewCaptchaDigits() { return randomDigits(CaptchaStore::kDigits); }
std::string NewCaptchaId() { return tools::RandomAlnum(CaptchaStore::kIdLength); }

// The id, the digits and the time are made before the lock is taken, which keeps the locked part
// short.
std::string CaptchaStore::New() {
  std::string id = NewCaptchaId();
  std::string digits = NewCaptchaDigits();
  auto now = clock_();
  std::lock_guard lock(lock_);
  entries_[id] = Entry{std::move(digits), now};
  order_.push_back(id);
  // Ids are created in time order, so the oldest (and all expired) are in front.
  auto drop_front = [&] {
    entries_.erase(order_.front());
    order_.pop_front();
  };
  // Every 100th call sweeps out the expired entries, so the cost of cleaning is spread over many
  // calls and no timer thread is needed.
  if (++created_since_collect_ >= kCollectEvery) {
    created_since_collect_ = 0;
    for (;;) {
      // The sweep stops at the first entry still alive. An id in the deque that has no entry in
      // the map counts as finished and is dropped too.
      auto oldest = order_.empty() ? entries_.end() : entries_.find(order_.front());
      if (oldest != entries_.end() && now - oldest->second.created <= kExpiry) break;
      if (order_.empty()) break;
      drop_front();
    }
  }
  while (order_.size() > kCapacity) drop_front();
  return id;
}

// Expiry is tested here as well because a sweep may be up to 99 calls away; an age of exactly 10
// minutes still passes. Reading leaves the entry in place, so the image and the audio of one id
// give the same digits.
std::optional<std::string> CaptchaStore::Digits(const std::string& id) const {
  auto now = clock_();
  std::lock_guard lock(lock_);
  auto it = entries_.find(id);
  if (it == entries_.end() || now - it->second.created > kExpiry) return std::nullopt;
  return it->second.digits;
}

std::size_t CaptchaStore::Size() const {
  std::lock_guard lock(lock_);
  return entries_.size();
}

// ---- image ----

namespace {

struct ImageFree {
  void operator()(gdImagePtr im) const { gdImageDestroy(im); }
};
using Image = std::unique_ptr<gdImage, ImageFree>;

// Seeds a fast generator for the look of the picture; the digits themselves come from
// randomDigits. The 16 random bytes fill the four 32-bit seed words exactly, and the two sizes
// must stay equal for the copy.
std::mt19937 looseRandom() {
  std::string seed = tools::RandomBytes(16);
  std::vector<std::uint32_t> words(4);
  std::memcpy(words.data(), seed.data(), seed.size());
  std::seed_seq seq(words.begin(), words.end());
  return std::mt19937(seq);
}

// Searched once per process, bold faces first. An empty result makes drawDigits use gd's built-in
// font.
const std::string& fontPath() {
  static const std::string path = [] {
    const char* candidates[] = {
        "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
        "/usr/share/fonts/dejavu/DejaVuSans-Bold.ttf",
        "/usr/share/fonts/TTF/DejaVuSans-Bold.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
        "/usr/share/fonts/dejavu/DejaVuSans.ttf",
        "/usr/share/fonts/TTF/DejaVuSans.ttf",
    };
    for (const char* p : candidates) {
      std::error_code ec;
      // The error_code overload reports an unreadable path as false instead of throwing.
      if (std::filesystem::is_regular_file(p, ec)) return std::string(p);
    }
    return std::string();
  }();
  return path;
}

// gd's FreeType cache must be set up before threads draw text.
bool fontCacheReady() {
  static const bool ready = gdFontCacheSetup() == 0;
  return ready;
}

// The bounds set the brightness of each channel: low ranges give dark ink, high ones a pale
// background.
int randomColor(std::mt19937& rng, int low, int high) {
  std::uniform_int_distribution<int> c(low, high);
  return gdTrueColor(c(rng), c(rng), c(rng));
}

void drawDigits(gdImagePtr im, const std::string& digits, std::mt19937& rng) {
  const int w = gdImageSX(im), h = gdImageSY(im);
  // One cell more than there are digits leaves a margin at the ends. At width 107 with 6 digits a
  // cell is 15 pixels, and the digits start near x = 7, 22, 37 and so on up to 82.
  const int cell = w / static_cast<int>(digits.size() + 1);
  std::uniform_real_distribution<double> angle(-0.35, 0.35);
  std::uniform_int_distribution<int> jitter(-std::max(1, h / 10), std::max(1, h / 10));
  const std::string& font = fontPath();
  bool truetype = !font.empty() && fontCacheReady();
  double points = h * 0.5;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    int x = cell / 2 + static_cast<int>(i) * cell + jitter(rng) / 2;
    int color = randomColor(rng, 10, 110);
    char text[2] = {digits[i], '\0'};
    if (truetype) {
      int brect[8];
      // FreeType text is placed by its baseline, hence three quarters down: 27 at height 36, moved
      // by up to 3. The built-in font below is placed by its top edge instead.
      int y = h * 3 / 4 + jitter(rng);
      // gd returns null on success and an error text otherwise. After one failure the remaining
      // digits use the built-in font as well.
      if (gdImageStringFT(im, brect, color, const_cast<char*>(font.c_str()), points, angle(rng), x, y, text) ==
          nullptr) {
        continue;
      }
      truetype = false;  // the font would not load: fall through to the built-in one
    }
    gdFontPtr giant = gdFontGetGiant();
    gdImageChar(im, giant, x, (h - giant->h) / 2 + jitter(rng), digits[i], color);
  }
}

// Bends the picture along two sine waves so that the glyphs are not clean shapes.
Image warp(gdImagePtr src, int background, std::mt19937& rng) {
  const int w = gdImageSX(src), h = gdImageSY(src);
  Image dst(gdImageCreateTrueColor(w, h));
  if (!dst) return nullptr;
  std::uniform_real_distribution<double> phase(0, 2 * std::numbers::pi);
  std::uniform_real_distribution<double> amp(1.2, 2.4);
  double px = phase(rng), py = phase(rng), ax = amp(rng), ay = amp(rng);
  double period_x = h * 1.1, period_y = w / 2.5;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Works backwards, from each target pixel to the source pixel it shows, so the result has no
      // holes. The amplitude is at most 2.4, which rounds to a shift of 2 pixels or less; a source
      // position outside the picture yields the background.
      int sx = x + static_cast<int>(std::lround(ax * std::sin(2 * std::numbers::pi * y / period_x + px)));
      int sy = y + static_cast<int>(std::lround(ay * std::sin(2 * std::numbers::pi * x / period_y + py)));
      int c = sx >= 0 && sx < w && sy >= 0 && sy < h ? gdImageGetTrueColorPixel(src, sx, sy) : background;
      gdImageSetPixel(dst.get(), x, y, c);
    }
  }
  return dst;
}

// Runs after the warp, so the lines stay straight across the bent digits. The dots scale with the
// area: 107 by 36 gives 214.
void addNoise(gdImagePtr im, std::mt19937& rng) {
  const int w = gdImageSX(im), h = gdImageSY(im);
  std::uniform_int_distribution<int> xs(0, w - 1), ys(0, h - 1), thick(1, 2);
  for (int i = 0; i < 4; ++i) {
    gdImageSetThickness(im, thick(rng));
    gdImageLine(im, 0, ys(rng), w - 1, ys(rng), randomColor(rng, 40, 170));
  }
  gdImageSetThickness(im, 1);
  for (int i = 0, dots = w * h / 18; i < dots; ++i) {
    gdImageSetPixel(im, xs(rng), ys(rng), randomColor(rng, 0, 220));
  }
}

}  // namespace

std::optional<std::string> DrawCaptchaPng(const std::string& digits, int width, int height) {
  // The limits bound the memory and time one picture can take, and the lower one keeps the random
  // ranges valid.
  if (digits.empty() || width < 16 || height < 16 || width > 2000 || height > 1000) return std::nullopt;
  std::mt19937 rng = looseRandom();
  Image canvas(gdImageCreateTrueColor(width, height));
  if (!canvas) return std::nullopt;
  // The same pale colour fills the canvas and the gaps that warp leaves at the edges, so no border
  // shows.
  int background = randomColor(rng, 225, 255);
  gdImageFilledRectangle(canvas.get(), 0, 0, width - 1, height - 1, background);
  drawDigits(canvas.get(), digits, rng);
  Image out = warp(canvas.get(), background, rng);
  if (!out) return std::nullopt;
  addNoise(out.get(), rng);

  int size = 0;
  void* png = gdImagePngPtr(out.get(), &size);
  if (png == nullptr || size <= 0) {
    if (png) gdFree(png);
    return std::nullopt;
  }
  // The buffer belongs to gd: its bytes are copied out before gdFree releases it.
  std::string bytes(static_cast<const char*>(png), static_cast<std::size_t>(size));
  gdFree(png);
  return bytes;
}

// ---- audio ----

namespace {

// espeak-ng keeps global state: every use goes through this lock.
std::mutex speechLock;

// Called by espeak-ng with each chunk of audio; a null chunk marks the end. The target vector
// arrives through user_data, the last argument of espeak_Synth, and returning 0 lets synthesis go
// on.
int collectSamples(short* wav, int count, espeak_EVENT* events) {
  if (wav == nullptr || count <= 0 || events == nullptr) return 0;
  auto* samples = static_cast<std::vector<std::int16_t>*>(events->user_data);
  if (samples) samples->insert(samples->end(), wav, wav + count);
  return 0;
}

// Writes the low byte first, whatever the byte order of the machine: 300 in 2 bytes becomes 0x2c,
// 0x01.
void putLe(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::string waveFile(const std::vector<std::int16_t>& samples, std::uint32_t rate) {
  const std::uint32_t data_size = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out;
  out.reserve(44 + data_size);
  out += "RIFF";
  // The RIFF size leaves out its own 8 leading bytes, so it is the 44-byte header less 8, plus the
  // data: 1000 samples make 2000 data bytes and a value of 2036.
  putLe(out, 36 + data_size, 4);
  out += "WAVEfmt ";
  putLe(out, 16, 4);
  putLe(out, 1, 2);  // PCM
  putLe(out, 1, 2);  // mono
  putLe(out, rate, 4);
  // Bytes per second, then bytes per frame, then bits per sample. One mono sample takes 2 bytes,
  // so a rate of 22050 gives 44100.
  putLe(out, rate * 2, 4);
  putLe(out, 2, 2);
  putLe(out, 16, 2);
  out += "data";
  putLe(out, data_size, 4);
  for (std::int16_t s : samples) putLe(out, static_cast<std::uint16_t>(s), 2);
  return out;
}

// The commas make the voice pause and read digit by digit: "407" becomes "4, 0, 7", not a number
// in the hundreds. Other characters are skipped, so the result can be empty.
std::string spokenText(const std::string& digits, bool chinese) {
  static constexpr const char* kHanzi[] = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
  std::string text;
  for (char d : digits) {
    if (d < '0' || d > '9') continue;
    if (!text.empty()) text += chinese ? "，" : ", ";
    if (chinese) {
      text += kHanzi[d - '0'];
    } else {
      text.push_back(d);
    }
  }
  return text;
}

}  // namespace

std::optional<std::string> SpeakCaptchaWav(const std::string& digits, const std::string& lang) {
  const bool chinese = lang == "zh";
  std::string text = spokenText(digits, chinese);
  if (text.empty()) return std::nullopt;

  std::lock_guard lock(speechLock);
  // Initialized once, under the lock. The result is kept, so a failed start makes later calls
  // return nothing too.
  static const int rate = [] {
    int r = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
    if (r > 0) espeak_SetSynthCallback(collectSamples);
    return r;
  }();
  if (rate <= 0) return std::nullopt;
  // By language, not by name: "zh" is a language of the Mandarin voice, no voice name.
  espeak_VOICE wanted{};
  wanted.languages = chinese ? "zh" : "en";
  if (espeak_SetVoiceByProperties(&wanted) != EE_OK) return std::nullopt;
  espeak_SetParameter(espeakRATE, 120, 0);

  std::vector<std::int16_t> samples;
  // The length includes the terminating zero. The samples vector must stay alive until
  // espeak_Synchronize returns, as the callback writes into it.
  if (espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, &samples) !=
      EE_OK) {
    return std::nullopt;
  }
  espeak_Synchronize();
  if (samples.empty()) return std::nullopt;
  return waveFile(samples, static_cast<std::uint32_t>(rate));
}

// ---- handlers ----

bool Serve(const CaptchaKeeper& captchas, web::Context& ctx, const std::string& id, const std::string& ext,
           const std::string& lang, bool download, int width, int height, std::string* error) {
  auto fail = [error](const char* why) {
    if (error) *error = why;
    return false;
  };
  // Set before anything can fail, so that a failed answer is not cached either.
  ctx.SetHeader("Cache-Control", "no-cache, no-store, must-revalidate");
  ctx.SetHeader("Pragma", "no-cache");
  ctx.SetHeader("Expires", "0");

  std::string type;
  std::optional<std::string> bytes;
  if (ext == ".png") {
    type = "image/png";
  } else if (ext == ".wav") {
    type = "audio/x-wav";
  } else {
    return fail("captcha: id not found");
  }
  ctx.SetHeader("Content-Type", type);
  std::optional<std::string> digits = captchas.Digits(id);
  if (!digits) return fail("captcha: id not found");
  if (ext == ".png") {
    bytes = DrawCaptchaPng(*digits, width, height);
    if (!bytes) return fail("captcha: image cannot be drawn");
  } else {
    bytes = SpeakCaptchaWav(*digits, lang);
    if (!bytes) return fail("captcha: audio cannot be rendered");
  }
  // A generic type makes browsers save the file instead of showing or playing it.
  if (download) type = "application/octet-stream";
  ctx.Content(id + ext, type, std::move(*bytes));
  return true;
}

// The id goes into the session, not to the page, and is saved before the body is written, because
// cookies travel in the headers. Without a session the picture is still sent.
void GetCaptcha(app::App& app, web::Context& ctx) {
  std::string id = app.captchas.New();
  if (tools::CookieSession* session = tools::DefaultSession(ctx)) {
    session->Set("captcha", id);
    session->Save();
  }
  Serve(app.captchas, ctx, id, ".png", "zh", false, 107, 36);
}

}  // namespace controller
