/*
 * Pins the values the application is built with and the manifest texts the parser must refuse. The
 * first two tests read the manifest and icon compiled into the program, so a new version number or
 * window size has to be changed here too. The last one runs the embed tool as a separate process
 * and searches the source it generates.
 */
#include "manifest.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "page.hpp"

namespace {

using namespace corvale::desktop;

TEST(Manifest, CompiledInValues) {
  auto m = parse_manifest(corvale::page::embedded().manifest);
  // Stops the test on a parse error, because everything below reads through m.
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->product_name, "Corvale");
  EXPECT_EQ(m->version, (SemVer{0, 4, 6, "", ""}));
  EXPECT_EQ(m->description, "Troca rápida entre versões do TOTVS WebAgent");
  EXPECT_EQ(m->package_name, "corvale");
  EXPECT_EQ(m->authors, "");
  EXPECT_TRUE(m->identifier.ends_with(".corvale"));
  EXPECT_EQ(m->page_dir, "ui");

  // The count is asserted before the first element is taken by reference.
  ASSERT_EQ(m->windows.size(), 1u);
  const WindowConfig& w = m->windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Corvale");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1080, 680));
  EXPECT_EQ(w.min_width, 400);
  EXPECT_EQ(w.min_height, 480);
  // Limits and positions that are not set stay empty instead of becoming zero, which would be a
  // real value.
  EXPECT_EQ(w.max_width, std::nullopt);
  EXPECT_EQ(w.max_height, std::nullopt);
  EXPECT_EQ(w.x, std::nullopt);
  EXPECT_TRUE(w.center);
  EXPECT_EQ(w.theme, Theme::dark);

  EXPECT_EQ(m->csp, "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:");
  EXPECT_EQ(m->csp.size(), 74u);
  EXPECT_FALSE(m->freeze_prototype);
  EXPECT_TRUE(m->bridge_inject);

  ASSERT_EQ(m->updater.endpoints.size(), 1u);
  EXPECT_TRUE(m->updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(m->updater.endpoints[0].ends_with("/corvale/latest.json"));
  EXPECT_TRUE(m->updater.require_signed_version);
  EXPECT_EQ(m->updater.windows_install_mode, "passive");
  EXPECT_EQ(m->plugins.size(), 1u);  // only the updater has settings

  const std::vector<std::string> bundle = {"icons/32x32.png", "icons/128x128.png",
                                           "icons/128x128@2x.png", "icons/icon.icns",
                                           "icons/icon.ico"};
  EXPECT_EQ(m->bundle_icons, bundle);
  // 32 by 32 pixels with 4 bytes each make 4096.
  EXPECT_EQ(corvale::page::embedded().window_icon_rgba.size(), 4096u);
}

TEST(Manifest, WindowIconIsADarkSquareWithTransparentCorners) {
  auto icon = corvale::page::embedded().window_icon_rgba;
  ASSERT_EQ(icon.size(), 4096u);
  // Pixels lie row by row with alpha as the fourth byte. Pixel (2, 16) starts at (16 * 32 + 2) * 4
  // = 2056.
  auto pixel = [&](int x, int y) { return icon.subspan((y * 32 + x) * 4, 4); };
  EXPECT_EQ(pixel(0, 0)[3], 0);  // corner outside the arc
  EXPECT_EQ(pixel(31, 31)[3], 0);
  auto inside = pixel(2, 16);  // left edge, between the arrows' ends
  EXPECT_EQ(inside[3], 255);
  EXPECT_EQ((std::vector<unsigned char>{inside[0], inside[1], inside[2]}),
            (std::vector<unsigned char>{0x0d, 0x0d, 0x12}));
}

TEST(Manifest, RejectsWhatTheFrameworkCannotUse) {
  // In order: a top level that is not an object, a version with two numbers, an unknown theme, a
  // width given as text, and a windows entry that is text instead of a list.
  const std::string_view bad[] = {
      "[]",
      "{\"productName\":\"X\",\"version\":\"1.2\"}",
      "{\"productName\":\"X\",\"version\":\"1.2.3\",\"windows\":[{\"label\":\"main\",\"theme\":"
      "\"blue\"}]}",
      "{\"productName\":\"X\",\"version\":\"1.2.3\",\"windows\":[{\"label\":\"main\",\"width\":"
      "\"9\"}]}",
      "{\"productName\":\"X\",\"version\":\"1.2.3\",\"grants\":[{\"windows\":\"main\"}]}",
  };
  for (auto text : bad) EXPECT_FALSE(parse_manifest(text)) << text;
}

TEST(Manifest, PublicKeyIsABuildSetting) {
  // The process id keeps test runs at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("corvale-embed-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto out = dir / "gen.cpp";
  // The single quotes let the shell accept paths with spaces; a path that itself contains a single
  // quote would break the command.
  std::string cmd = std::string("'") + CORVALE_EMBED_TOOL + "' --out '" + out.string() +
                    "' --namespace x --manifest '" + CORVALE_MANIFEST_PATH +
                    "' --pubkey KEY_FROM_THE_BUILD";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  // The manifest is written into C++ source as a string literal, so its quotes carry backslashes
  // there, and the raw string searches for exactly that form.
  EXPECT_NE(text.str().find(R"(\"pubkey\":\"KEY_FROM_THE_BUILD\")"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
