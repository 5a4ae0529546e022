#include "controller/upload.h"

#include <gtest/gtest.h>

namespace {

TEST(UploadExtension, LastDotOfTheLastPathElementInLowerCase) {
  const struct {
    const char* name;
    const char* ext;
  } cases[] = {
      {"Holiday.PNG", ".png"},
      {"photo.png.exe", ".exe"},
      {"archive.TAR.Gz", ".gz"},
      {"noext", ""},
      {"", ""},
      {"dir.x/file", ""},        // a dot before the last "/" does not count
      {"a/b.c/d.JPeG", ".jpeg"},
      {".bashrc", ".bashrc"},
      {"trailing.", "."},
      {"报告.PDF", ".pdf"},
      {"x.ÄB", ".\xc3\x84" "b"},  // only ASCII letters change case
  };
  for (const auto& c : cases) EXPECT_EQ(controller::UploadExtension(c.name), c.ext) << c.name;
}

}  // namespace
