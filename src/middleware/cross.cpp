/*
 * Puts the cross-origin headers on the response before it runs the rest of the chain, so an answer
 * from a later step, even one that aborts, already has them.
 */
#include "middleware/cross.h"

namespace middleware {

void CrossSite(web::Context& ctx) {
  ctx.SetHeader("Access-Control-Allow-Origin", "*");
  ctx.SetHeader("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE,UPDATE");
  ctx.SetHeader("Access-Control-Allow-Headers", "Authorization, Content-Length, X-CSRF-Token, Token,session");
  ctx.SetHeader("Access-Control-Expose-Headers",
                "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers");
  ctx.SetHeader("Access-Control-Allow-Credentials", "true");
  ctx.Next();
}

}  // namespace middleware
