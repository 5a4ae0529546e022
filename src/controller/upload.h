// Files sent from a chat page or the back office, stored under static/upload/
// in one directory per month.
#pragma once

#include <string>
#include <string_view>

#include "app/app.h"
#include "web/context.h"

namespace controller {

void UploadImg(app::App& app, web::Context& ctx);   // POST /uploadimg, field "imgfile"
void UploadFile(app::App& app, web::Context& ctx);  // POST /uploadfile, field "realfile"

// The extension of the name's last path element from its last "." on, in
// lower case; "" when it has none.
std::string UploadExtension(std::string_view filename);

}  // namespace controller
