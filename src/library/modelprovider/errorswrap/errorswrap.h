// Coded errors raised by providers: "error code:CODE,msg:MSG".
#pragma once

#include <string>

#include "library/modelprovider/error.h"

namespace modelprovider::errorswrap {

using ErrorCode = std::string;

inline const ErrorCode ProviderApiKeyInvalid = "provider_api_key_invalid";
inline const ErrorCode ProviderApiUrlInvalid = "provider_api_url_invalid";

struct Errors {
  ErrorCode Code;  // JSON "code"
  std::string Msg;  // JSON "msg"

  std::string Text() const { return "error code:" + Code + ",msg:" + Msg; }
  Error AsError() const { return Error::New(Text()); }
};

inline Error New(const ErrorCode& code, std::string msg = {}) { return Errors{code, std::move(msg)}.AsError(); }

}  // namespace modelprovider::errorswrap
