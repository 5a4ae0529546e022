/*
 * Each builder fills an envelope and has web::EncodeJson turn it into the frame's text; nothing is
 * kept between calls.
 */
#include "ws/protocol.h"

#include <ctime>

#include <fmt/chrono.h>
#include <nlohmann/json.hpp>

#include "web/json.h"

namespace ws {

std::string MessageFrame(const ClientMessage& m) {
  // An ordered_json keeps insertion order, so the order of these assignments is the key order in
  // the frame; a plain json would sort them.
  nlohmann::ordered_json data;
  data["name"] = m.Name;
  data["avator"] = m.Avator;
  data["id"] = m.Id;
  data["visitor_id"] = m.VisitorId;
  data["group"] = m.Group;
  data["time"] = m.Time;
  data["to_id"] = m.ToId;
  data["content"] = m.Content;
  data["city"] = m.City;
  data["client_ip"] = m.ClientIp;
  data["refer"] = m.Refer;
  data["is_kefu"] = m.IsKefu;
  nlohmann::ordered_json frame;
  frame["type"] = "message";
  frame["data"] = std::move(data);
  return web::EncodeJson(frame);
}

std::string TextFrame(std::string_view type, std::string_view text) {
  nlohmann::ordered_json frame;
  frame["type"] = type;
  frame["data"] = text;
  return web::EncodeJson(frame);
}

std::string NullFrame(std::string_view type) {
  nlohmann::ordered_json frame;
  frame["type"] = type;
  frame["data"] = nullptr;
  return web::EncodeJson(frame);
}

std::string ObjectFrame(std::string_view type, const nlohmann::json& data) {
  // The envelope keeps type before data; the payload's keys are in byte order.
  return "{\"type\":" + web::EncodeJson(nlohmann::json(type)) + ",\"data\":" + web::EncodeJson(data) + "}";
}

std::string NowTime() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // Fills the caller's own struct, whereas localtime would share one static buffer between
  // threads.
  localtime_r(&now, &local);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", local);
}

}  // namespace ws
