// The frames of the two WebSocket endpoints: the envelope {"type","data"} and
// the "message" payload, written with the answers' JSON rules (keys of map
// payloads in byte order, "<" ">" "&" escaped).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ws {

// Payload of a "message" push; every member is always written, in this order.
struct ClientMessage {
  std::string Name;
  std::string Avator;
  std::string Id;
  std::string VisitorId;
  std::string Group;
  std::string Time;
  std::string ToId;
  std::string Content;
  std::string City;
  std::string ClientIp;
  std::string Refer;
  std::string IsKefu;
};

std::string MessageFrame(const ClientMessage& message);     // {"type":"message","data":{...}}
std::string TextFrame(std::string_view type, std::string_view text);
std::string NullFrame(std::string_view type);                // "data":null
std::string ObjectFrame(std::string_view type, const nlohmann::json& data);

// The current local time as "YYYY-MM-DD hh:mm:ss".
std::string NowTime();

}  // namespace ws
