// The stored records and the query results of models, with their JSON forms
// (members in field order).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace models {

// A date-time as the database keeps it: local wall-clock time to the second.
// A default-constructed value is the zero time of a record that was not found.
class LocalTime {
 public:
  LocalTime() = default;
  explicit LocalTime(std::chrono::system_clock::time_point tp);

  static LocalTime Now();
  // "YYYY-MM-DD hh:mm:ss" (a fraction is ignored) read as local time; the
  // zero time for anything else, "0000-00-00 00:00:00" included.
  static LocalTime Parse(std::string_view text);

  bool IsZero() const { return !set_; }
  std::chrono::system_clock::time_point TimePoint() const { return tp_; }
  // 2025-03-01T10:15:00+08:00; the zero time is 0001-01-01T00:00:00Z.
  std::string Rfc3339() const;
  // "YYYY-MM-DD hh:mm:ss" in local time; the zero time is 0001-01-01 00:00:00.
  std::string Format() const;

  friend bool operator==(const LocalTime& a, const LocalTime& b) {
    return a.set_ == b.set_ && a.tp_ == b.tp_;
  }

 private:
  std::chrono::system_clock::time_point tp_{};
  bool set_ = false;
};

// The current local time as "YYYY-MM-DD hh:mm:ss", as written into date-time columns.
std::string NowText();

struct Model {
  std::uint64_t id = 0;
  LocalTime created_at;
  LocalTime updated_at;
  std::optional<LocalTime> deleted_at;  // empty while the row is live
};

struct User : Model {
  std::string name;
  std::string password;  // MD5 hex digest
  std::string nickname;
  std::string avator;
  std::int32_t role = 0;
  // Set for the demo account and after a reset by the administrator: the
  // back office opens for this account only once it chose a new password.
  bool password_change_required = false;
  std::string role_name;  // joined, not stored
  std::string role_id;    // joined, not stored
};

struct Visitor : Model {
  std::string name;
  std::string avator;
  std::string source_ip;
  std::string to_id;
  std::string visitor_id;
  std::uint32_t status = 0;
  std::string refer;
  std::string city;
  std::string client_ip;
  std::string extra;
};

struct Message : Model {
  std::string kefu_id;
  std::string visitor_id;
  std::string content;
  std::string mes_type;
  std::string status;
};

struct MessageKefu : Message {
  std::string visitor_name;
  std::string visitor_avator;
  std::string kefu_name;
  std::string kefu_avator;
  std::string create_time;
};

struct Config {
  std::uint64_t id = 0;
  std::string conf_name;
  std::string conf_key;
  std::string conf_value;
  std::string user_id;
};

struct ReplyItem {
  std::string id;  // JSON "item_id"
  std::string content;  // JSON "item_content"
  std::string group_id;
  std::string item_name;
  std::string user_id;
};

struct ReplyGroup {
  std::string id;  // JSON "group_id"
  std::string group_name;
  std::string user_id;
  std::vector<ReplyItem> items;
};

struct Role {
  std::string id;    // JSON "role_id"
  std::string name;  // JSON "role_name"
  std::string method;
  std::string path;
};

struct User_role {
  std::uint64_t id = 0;
  std::string user_id;
  std::uint64_t role_id = 0;
};

struct User_client {
  std::uint64_t id = 0;
  std::string kefu;
  std::string client_id;
  std::string created_at;  // "YYYY-MM-DD hh:mm:ss"
};

struct Ipblack {
  std::uint64_t id = 0;
  std::string ip;
  std::string kefu_id;
  LocalTime create_at;
};

struct About {
  std::uint64_t id = 0;
  std::string title_cn;
  std::string title_en;
  std::string keywords_cn;
  std::string keywords_en;
  std::string desc_cn;
  std::string desc_en;
  std::string css_js;
  std::string html_cn;
  std::string html_en;
  std::string page;
};

struct EveryDayNum {
  std::string day;  // YY-MM-DD
  std::int64_t num = 0;
};

void to_json(nlohmann::ordered_json& j, const LocalTime& t);
void to_json(nlohmann::ordered_json& j, const User& v);
void to_json(nlohmann::ordered_json& j, const Visitor& v);
void to_json(nlohmann::ordered_json& j, const Message& v);
void to_json(nlohmann::ordered_json& j, const MessageKefu& v);
void to_json(nlohmann::ordered_json& j, const Config& v);
void to_json(nlohmann::ordered_json& j, const ReplyItem& v);
void to_json(nlohmann::ordered_json& j, const ReplyGroup& v);
void to_json(nlohmann::ordered_json& j, const Role& v);
void to_json(nlohmann::ordered_json& j, const User_role& v);
void to_json(nlohmann::ordered_json& j, const User_client& v);
void to_json(nlohmann::ordered_json& j, const Ipblack& v);
void to_json(nlohmann::ordered_json& j, const About& v);
void to_json(nlohmann::ordered_json& j, const EveryDayNum& v);

}  // namespace models
