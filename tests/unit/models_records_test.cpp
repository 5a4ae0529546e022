/*
 * Checks how the model types turn into JSON and how LocalTime reads and writes timestamps, with no
 * database involved. Times are parsed as wall-clock text in the process's time zone, so a test
 * that expects an offset first puts an InZone on the stack, whose scope bounds the change. The
 * record tests fill structs by hand, convert them to ordered_json and compare exact text or key
 * sequences, so renaming or reordering a member there breaks them.
 */
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "models/models.h"

namespace {

using nlohmann::ordered_json;

// Runs the test body in a given local time zone.
class InZone {
 public:
  // The old value is copied into a string before setenv, because the pointer from getenv may not
  // survive the change. TZ belongs to the whole process, so InZone objects have to nest and must
  // not overlap across threads.
  explicit InZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~InZone() {
    // An unset TZ and an empty one mean different things to the C library, so had_ decides between
    // restoring and removing. The tzset afterwards makes the library pick up the result.
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(LocalTime, ParsesAndWritesLocalTimes) {
  InZone zone("Asia/Shanghai");
  models::LocalTime t = models::LocalTime::Parse("2025-03-01 10:15:00");
  ASSERT_FALSE(t.IsZero());
  EXPECT_EQ(t.Rfc3339(), "2025-03-01T10:15:00+08:00");
  EXPECT_EQ(t.Format(), "2025-03-01 10:15:00");
  // 10:15 at +08:00 is 02:15 UTC: midnight UTC of that day is 1740787200, and 8100 seconds more
  // give 1740795300.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(t.TimePoint()), 1740795300);
  EXPECT_EQ(models::LocalTime::Parse("2025-03-01 10:15:00.250").Format(), "2025-03-01 10:15:00");

  // The third text has 19 characters, as many as a real timestamp, so a length check alone would
  // let it through.
  for (const char* bad : {"", "0000-00-00 00:00:00", "not a time at all!!", "2025-03-01"}) {
    SCOPED_TRACE(bad);
    models::LocalTime z = models::LocalTime::Parse(bad);
    EXPECT_TRUE(z.IsZero());
    // The zero time prints as year 1 with Z even under Asia/Shanghai; no local offset is applied
    // to it.
    EXPECT_EQ(z.Rfc3339(), "0001-01-01T00:00:00Z");
  }
}

TEST(LocalTime, OffsetsFollowTheZone) {
  {
    InZone zone("UTC");
    EXPECT_EQ(models::LocalTime::Parse("2025-03-01 10:15:00").Rfc3339(), "2025-03-01T10:15:00Z");
  }
  {
    InZone zone("America/New_York");
    // Same wall clock, two offsets: January is standard time and July daylight time, so the offset
    // has to be worked out for each date.
    EXPECT_EQ(models::LocalTime::Parse("2025-01-15 08:00:00").Rfc3339(), "2025-01-15T08:00:00-05:00");
    EXPECT_EQ(models::LocalTime::Parse("2025-07-15 08:00:00").Rfc3339(), "2025-07-15T08:00:00-04:00");
  }
  {
    InZone zone("Asia/Kolkata");
    EXPECT_EQ(models::LocalTime::Parse("2025-01-15 08:00:00").Rfc3339(), "2025-01-15T08:00:00+05:30");
  }
}

TEST(Records, JsonMembersInFieldOrder) {
  InZone zone("Asia/Shanghai");
  models::User u;
  u.id = 3;
  u.created_at = models::LocalTime::Parse("2025-03-01 10:15:00");
  u.name = "ann";
  u.password = "0c9669ec677a29edba9daea8a68227df";  // written empty
  u.role = 1;
  u.role_id = "2";
  // An unset updated_at is written as the zero time, while an unset deleted_at becomes null.
  EXPECT_EQ(ordered_json(u).dump(),
            R"({"id":3,"created_at":"2025-03-01T10:15:00+08:00","updated_at":"0001-01-01T00:00:00Z",)"
            R"("deleted_at":null,"name":"ann","password":"","nickname":"","avator":"","role":1,"role_name":"",)"
            R"("role_id":"2"})");

  models::Visitor v;
  v.deleted_at = models::LocalTime::Parse("2025-03-02 00:00:00");
  v.status = 1;
  EXPECT_EQ(ordered_json(v).dump(),
            R"({"id":0,"created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z",)"
            R"("deleted_at":"2025-03-02T00:00:00+08:00","name":"","avator":"","source_ip":"","to_id":"",)"
            R"("visitor_id":"","status":1,"refer":"","city":"","client_ip":"","extra":""})");

  models::MessageKefu m;
  m.content = "hi";
  m.create_time = "2025-03-01 10:15:00";
  // ordered_json keeps insertion order, so joining the keys shows the order in which the members
  // are written.
  const ordered_json mj = m;
  std::string keys;
  for (const auto& [k, _] : mj.items()) keys += k + ",";
  EXPECT_EQ(keys,
            "id,created_at,updated_at,deleted_at,kefu_id,visitor_id,content,mes_type,status,visitor_name,"
            "visitor_avator,kefu_name,kefu_avator,create_time,");
}

TEST(Records, IdsCarriedAsTextAreJsonStringsAndItemsNeverNull) {
  models::ReplyGroup empty{"7", "问候", "kefu1", {}};
  EXPECT_EQ(ordered_json(empty).dump(), R"({"group_id":"7","group_name":"问候","user_id":"kefu1","items":[]})");

  models::ReplyGroup full{"7", "g", "k", {{"12", "text", "7", "name", "k"}}};
  EXPECT_EQ(ordered_json(full)["items"][0].dump(),
            R"({"item_id":"12","item_content":"text","group_id":"7","item_name":"name","user_id":"k"})");
  EXPECT_EQ(ordered_json(models::Role{"1", "admin", "GET", "/x"}).dump(),
            R"({"role_id":"1","role_name":"admin","method":"GET","path":"/x"})");
  // user_id goes out as text while id and role_id stay numbers, so the quotes matter here.
  EXPECT_EQ(ordered_json(models::User_role{4, "9", 1}).dump(), R"({"id":4,"user_id":"9","role_id":1})");
  EXPECT_EQ(ordered_json(models::Config{5, "", "AIPrompt", "p", "kefu1"}).dump(),
            R"({"id":5,"conf_name":"","conf_key":"AIPrompt","conf_value":"p","user_id":"kefu1"})");
  EXPECT_EQ(ordered_json(models::EveryDayNum{"25-03-01", 4}).dump(), R"({"day":"25-03-01","num":4})");
  EXPECT_EQ(ordered_json(models::Ipblack{}).dump(),
            R"({"id":0,"ip":"","kefu_id":"","create_at":"0001-01-01T00:00:00Z"})");
  // created_at is plain text in this type and passes through unchanged: no offset appears and no
  // zone has to be set.
  EXPECT_EQ(ordered_json(models::User_client{1, "k", "c", "2025-03-01 10:15:00"}).dump(),
            R"({"id":1,"kefu":"k","client_id":"c","created_at":"2025-03-01 10:15:00"})");

  const ordered_json aj = models::About{};
  std::string about_keys;
  for (const auto& [k, _] : aj.items()) about_keys += k + ",";
  EXPECT_EQ(about_keys, "id,title_cn,title_en,keywords_cn,keywords_en,desc_cn,desc_en,css_js,html_cn,html_en,page,");
}

}  // namespace
