/*
 * Turns records into the JSON that answers carry, and converts the database's date-time text to
 * time points and back. nlohmann finds the to_json overloads by argument type, so assigning a
 * record to a JSON value is enough to call them. Each record overload first makes j an empty
 * object; those derived from Model then let PutModel write the common members. ordered_json keeps
 * insertion order, so the order of the assignments is the order in the output. LocalTime members
 * go out through Rfc3339.
 */
#include "models/models.h"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "web/local_time.h"

namespace models {

namespace {

using nlohmann::ordered_json;

// web::LocalTime is a function; unqualified, LocalTime would name the class of this namespace.
std::tm LocalTm(std::chrono::system_clock::time_point tp) {
  return web::LocalTime(std::chrono::system_clock::to_time_t(tp));
}

void PutModel(ordered_json& j, const Model& m) {
  j["id"] = m.id;
  j["created_at"] = m.created_at;
  j["updated_at"] = m.updated_at;
  // The key is present either way: a live row gives null, not a missing member.
  if (m.deleted_at) {
    j["deleted_at"] = *m.deleted_at;
  } else {
    j["deleted_at"] = nullptr;
  }
}

// Shared with MessageKefu, so that both kinds of message begin with the same members in the same
// order.
void PutMessage(ordered_json& j, const Message& v) {
  PutModel(j, v);
  j["kefu_id"] = v.kefu_id;
  j["visitor_id"] = v.visitor_id;
  j["content"] = v.content;
  j["mes_type"] = v.mes_type;
  j["status"] = v.status;
}

}  // namespace

// Cuts to whole seconds, so 10:15:00.9 equals 10:15:00 in operator==. set_ keeps the epoch itself
// distinct from the zero time.
LocalTime::LocalTime(std::chrono::system_clock::time_point tp)
    : tp_(std::chrono::time_point_cast<std::chrono::seconds>(tp)), set_(true) {}

LocalTime LocalTime::Now() { return LocalTime(std::chrono::system_clock::now()); }

LocalTime LocalTime::Parse(std::string_view text) {
  if (text.size() < 19) return {};
  std::tm tm{};
  int consumed = 0;
  std::string head(text.substr(0, 19));
  // %n stores how many characters were read. "2025-3-1 10:15:00 x" fills all six fields but stops
  // at 17, so it is refused; only full-width fields reach 19.
  if (std::sscanf(head.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
      consumed != 19 || tm.tm_year < 1 || tm.tm_mon < 1 || tm.tm_mday < 1) {
    return {};
  }
  // std::tm counts years from 1900 and months from 0: 2025-03 becomes 125 and 2. With tm_isdst at
  // -1 mktime works out itself whether summer time applies; 0 would shift summer dates by an hour.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return {};
  return LocalTime(std::chrono::system_clock::from_time_t(t));
}

std::string LocalTime::Rfc3339() const {
  if (!set_) return "0001-01-01T00:00:00Z";
  std::tm tm = LocalTm(tp_);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // tm_gmtoff is in seconds east of UTC: 28800 gives 480 minutes, hence "+08:00".
  long off = tm.tm_gmtoff / 60;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off before dividing, as / and % would both give negative parts: -210 minutes
  // becomes "-03:30".
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 60, off % 60);
}

std::string LocalTime::Format() const {
  if (!set_) return "0001-01-01 00:00:00";
  std::tm tm = LocalTm(tp_);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string NowText() { return LocalTime::Now().Format(); }

// A zero time goes out as its placeholder text, not as null.
void to_json(ordered_json& j, const LocalTime& t) { j = t.Rfc3339(); }

// password_change_required is not among the members written.
void to_json(ordered_json& j, const User& v) {
  j = ordered_json::object();
  PutModel(j, v);
  j["name"] = v.name;
  j["password"] = "";  // the stored digest never leaves the server
  j["nickname"] = v.nickname;
  j["avator"] = v.avator;
  j["role"] = v.role;
  j["role_name"] = v.role_name;
  j["role_id"] = v.role_id;
}

void to_json(ordered_json& j, const Visitor& v) {
  j = ordered_json::object();
  PutModel(j, v);
  j["name"] = v.name;
  j["avator"] = v.avator;
  j["source_ip"] = v.source_ip;
  j["to_id"] = v.to_id;
  j["visitor_id"] = v.visitor_id;
  j["status"] = v.status;
  j["refer"] = v.refer;
  j["city"] = v.city;
  j["client_ip"] = v.client_ip;
  j["extra"] = v.extra;
}

void to_json(ordered_json& j, const Message& v) {
  j = ordered_json::object();
  PutMessage(j, v);
}

// Without this overload a MessageKefu would bind to the one for Message and lose the names and
// avatars.
void to_json(ordered_json& j, const MessageKefu& v) {
  j = ordered_json::object();
  PutMessage(j, v);
  j["visitor_name"] = v.visitor_name;
  j["visitor_avator"] = v.visitor_avator;
  j["kefu_name"] = v.kefu_name;
  j["kefu_avator"] = v.kefu_avator;
  j["create_time"] = v.create_time;
}

void to_json(ordered_json& j, const Config& v) {
  j = ordered_json::object();
  j["id"] = v.id;
  j["conf_name"] = v.conf_name;
  j["conf_key"] = v.conf_key;
  j["conf_value"] = v.conf_value;
  j["user_id"] = v.user_id;
}

// Ids of reply items, groups and roles are strings in JSON too, unlike the numeric ids of the
// other records.
void to_json(ordered_json& j, const ReplyItem& v) {
  j = ordered_json::object();
  j["item_id"] = v.id;
  j["item_content"] = v.content;
  j["group_id"] = v.group_id;
  j["item_name"] = v.item_name;
  j["user_id"] = v.user_id;
}

void to_json(ordered_json& j, const ReplyGroup& v) {
  j = ordered_json::object();
  j["group_id"] = v.id;
  j["group_name"] = v.group_name;
  j["user_id"] = v.user_id;
  // Set explicitly, so that a group without items gives [] and the key is still there.
  j["items"] = ordered_json::array();
  for (const ReplyItem& item : v.items) j["items"].push_back(item);
}

void to_json(ordered_json& j, const Role& v) {
  j = ordered_json::object();
  j["role_id"] = v.id;
  j["role_name"] = v.name;
  j["method"] = v.method;
  j["path"] = v.path;
}

void to_json(ordered_json& j, const User_role& v) {
  j = ordered_json::object();
  j["id"] = v.id;
  j["user_id"] = v.user_id;
  j["role_id"] = v.role_id;
}

// created_at is already text here, so it keeps the database's form instead of RFC 3339.
void to_json(ordered_json& j, const User_client& v) {
  j = ordered_json::object();
  j["id"] = v.id;
  j["kefu"] = v.kefu;
  j["client_id"] = v.client_id;
  j["created_at"] = v.created_at;
}

void to_json(ordered_json& j, const Ipblack& v) {
  j = ordered_json::object();
  j["id"] = v.id;
  j["ip"] = v.ip;
  j["kefu_id"] = v.kefu_id;
  j["create_at"] = v.create_at;
}

void to_json(ordered_json& j, const About& v) {
  j = ordered_json::object();
  j["id"] = v.id;
  j["title_cn"] = v.title_cn;
  j["title_en"] = v.title_en;
  j["keywords_cn"] = v.keywords_cn;
  j["keywords_en"] = v.keywords_en;
  j["desc_cn"] = v.desc_cn;
  j["desc_en"] = v.desc_en;
  j["css_js"] = v.css_js;
  j["html_cn"] = v.html_cn;
  j["html_en"] = v.html_en;
  j["page"] = v.page;
}

void to_json(ordered_json& j, const EveryDayNum& v) {
  j = ordered_json::object();
  j["day"] = v.day;
  j["num"] = v.num;
}

}  // namespace models
