/*
 * Answers the WeChat server check by echoing the caller's text when the signature matches, and an
 * empty body otherwise.
 */
#include "controller/weixin.h"

#include <algorithm>
#include <array>
#include <string>

#include "models/configs.h"
#include "tools/hash.h"
#include "tools/plainlog.h"

namespace controller {

void GetCheckWeixinSign(app::App& app, web::Context& ctx) {
  std::array<std::string, 3> parts{models::FindConfig(app.db, "WeixinToken"), ctx.Query("timestamp"),
                                   ctx.Query("nonce")};
  // The hash depends on the order: "abc", "170" and "9" are joined as "1709abc".
  std::sort(parts.begin(), parts.end());
  const std::string expected = tools::Sha1Hex(parts[0] + parts[1] + parts[2]);
  if (!tools::EqualInConstantTime(expected, ctx.Query("signature"))) {
    tools::LogPrintln("微信API验证失败");
    return ctx.String(200, "");
  }
  ctx.String(200, ctx.Query("echostr"));
}

}  // namespace controller
