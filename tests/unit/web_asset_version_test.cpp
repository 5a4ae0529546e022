// The token that names the contents of a static tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "web/asset_version.h"

namespace {

namespace fs = std::filesystem;

class AssetVersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarvo-assets-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    Tree("a");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Tree(const std::string& name) {
    fs::path root = dir_ / name;
    Write(root / "js" / "main.js", "import './view.js';");
    Write(root / "js" / "view.js", "export {};");
    Write(root / "css" / "chat.css", "body{}");
    return root;
  }
  static void Write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  web::AssetVersion Version(const std::string& name) {
    return web::AssetVersion((dir_ / name).string(), {"upload", "templates"}, std::chrono::milliseconds(0));
  }

  fs::path dir_;
};

TEST_F(AssetVersionTest, ChangesWithTheContentsOfServedFilesOnly) {
  web::AssetVersion version = Version("a");
  const std::string first = version.Current();
  EXPECT_EQ(first.size(), 12u);
  EXPECT_EQ(version.Known(), first);

  // Uploads, templates and precompressed copies come and go without a new token.
  Write(dir_ / "a" / "upload" / "photo.png", "png");
  Write(dir_ / "a" / "templates" / "page.html", "<p>");
  Write(dir_ / "a" / "js" / "main.js.br", "compressed");
  EXPECT_EQ(version.Current(), first);

  // A file's new contents, a new file and a renamed one each give a new token.
  Write(dir_ / "a" / "js" / "view.js", "export const x = 1;");
  const std::string edited = version.Current();
  EXPECT_NE(edited, first);
  Write(dir_ / "a" / "css" / "more.css", "p{}");
  const std::string added = version.Current();
  EXPECT_NE(added, edited);
  fs::rename(dir_ / "a" / "css" / "more.css", dir_ / "a" / "css" / "other.css");
  EXPECT_NE(version.Current(), added);
}

TEST_F(AssetVersionTest, TreesWithTheSameContentsShareTheTokenWhateverTheirTimes) {
  // Nodes of one release behind a balancer must link the same addresses.
  Tree("b");
  fs::last_write_time(dir_ / "b" / "js" / "main.js", fs::file_time_type::clock::now() - std::chrono::hours(5));
  EXPECT_EQ(Version("a").Current(), Version("b").Current());
}

TEST_F(AssetVersionTest, LooksAgainOnlyAfterTheRecheckTime) {
  web::AssetVersion version((dir_ / "a").string(), {}, std::chrono::hours(1));
  const std::string first = version.Current();
  Write(dir_ / "a" / "js" / "view.js", "export const changed = true;");
  EXPECT_EQ(version.Current(), first);
}

}  // namespace
