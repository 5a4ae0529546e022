/*
 * Templates are written to a temporary directory, loaded and rendered, and the output is compared
 * character for character. The fixture loads nothing by itself, so each test writes its files and
 * then calls Load(), and calls it again after adding one. The cases cover escaping and partials,
 * shared values, and many threads rendering from one loaded set.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "web/templates.h"

namespace {

class TemplatesTest : public ::testing::Test {
 protected:
  void Load() { templates.LoadDirectory(dir.path().string()); }

  testsupport::TempDir dir{"templates"};
  web::Templates templates;
};

TEST_F(TemplatesTest, ValuesAreEscapedOrNotAndOtherTemplatesAreIncludedAsPartials) {
  dir.Write("_head.html", "<title>{{title}}</title>");
  dir.Write("page.html", "{{> _head.html}}<p>{{text}}</p><nav>{{{nav}}}</nav>");
  Load();

  EXPECT_EQ(templates.Render("page.html", {{"title", "A & B"}, {"text", "<b>\"x\"</b>"}, {"nav", "<a href=\"/\">home</a>"}}),
            "<title>A &amp; B</title><p>&lt;b&gt;&quot;x&quot;&lt;/b&gt;</p><nav><a href=\"/\">home</a></nav>");

  // An unknown partial renders as nothing; an unknown template is an error.
  dir.Write("other.html", "[{{> missing.html}}]");
  Load();
  EXPECT_EQ(templates.Render("other.html", {}), "[]");
  EXPECT_THROW(templates.Render("missing.html", {}), std::runtime_error);
}

TEST_F(TemplatesTest, SharedValuesAreMadeForEachRenderAndTheRendersOwnWin) {
  dir.Write("_head.html", "<link href=\"{{assets}}/app.css\">");
  dir.Write("page.html", "{{> _head.html}}<script src=\"{{assets}}/app.js\"></script>");
  Load();
  int made = 0;
  // The counter shows how often the callback runs: page and partial both use the value, yet the
  // first render has v1 in both places and the second v2.
  templates.SetGlobal("assets", [&made] { return "/static/@v" + std::to_string(++made); });
  EXPECT_EQ(templates.Render("page.html", {}), "<link href=\"/static/@v1/app.css\"><script src=\"/static/@v1/app.js\"></script>");
  EXPECT_EQ(templates.Render("page.html", {}), "<link href=\"/static/@v2/app.css\"><script src=\"/static/@v2/app.js\"></script>");
  EXPECT_EQ(templates.Render("page.html", {{"assets", "/own"}}), "<link href=\"/own/app.css\"><script src=\"/own/app.js\"></script>");
}

// Parsed templates are reused: no render may see what an earlier one left.
TEST_F(TemplatesTest, ReusedTemplatesRenderEachRequestOnItsOwnFromManyThreads) {
  // After the delimiter switch <%n%> is a tag and {{n}} plain text, until the switch back. For n =
  // 2001 without flag this gives "2001 2001{{n}} [2001]".
  dir.Write("page.html", "{{#flag}}on {{/flag}}{{n}}{{=<% %>=}} <%n%>{{n}}<%={{ }}=%> {{> part.html}}");
  dir.Write("part.html", "[{{n}}]");
  Load();
  std::vector<std::thread> threads;
  // Each thread writes only its own element, read after the joins, so no lock is needed.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string n = std::to_string(t * 1000 + i);
        web::TemplateValues values{{"n", n}};
        // Odd rounds leave flag unset, so one kept from an even round would show as a stray "on ".
        if (i % 2 == 0) values["flag"] = "1";
        std::string want = (i % 2 == 0 ? "on " : "") + n + " " + n + "{{n}} [" + n + "]";
        if (templates.Render("page.html", values) != want) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
