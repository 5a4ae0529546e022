#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/temp_dir.h"
#include "web/templates.h"

namespace {

TEST(TemplatesTest, ValuesAreEscapedOrNotAndOtherTemplatesAreIncludedAsPartials) {
  testsupport::TempDir dir("templates");
  dir.Write("_head.html", "<title>{{title}}</title>");
  dir.Write("page.html", "{{> _head.html}}<p>{{text}}</p><nav>{{{nav}}}</nav>");
  web::Templates templates;
  templates.LoadDirectory(dir.path().string());

  EXPECT_EQ(templates.Render("page.html", {{"title", "A & B"}, {"text", "<b>\"x\"</b>"}, {"nav", "<a href=\"/\">home</a>"}}),
            "<title>A &amp; B</title><p>&lt;b&gt;&quot;x&quot;&lt;/b&gt;</p><nav><a href=\"/\">home</a></nav>");

  // An unknown partial renders as nothing; an unknown template is an error.
  dir.Write("other.html", "[{{> missing.html}}]");
  templates.LoadDirectory(dir.path().string());
  EXPECT_EQ(templates.Render("other.html", {}), "[]");
  EXPECT_THROW(templates.Render("missing.html", {}), std::runtime_error);
}

}  // namespace
