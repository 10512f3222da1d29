// Launch failures that happen before Quill starts, run in-process against a
// hand-written home directory.
#include "launch/launch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "support/launch_fixture.h"
#include "support/ui_harness.h"

namespace pq {
namespace {

using pqtest::LaunchHome;

struct LaunchCase {
  const char* name;
  std::string profile;
  std::function<void(LaunchHome&)> arrange;
  std::string error;
  bool switched;  // config.toml names the backup line afterwards
  // Kept behind the fixed text for the diagnostic mode, when not empty.
  std::function<std::string(const LaunchHome&)> detail = nullptr;
};

TEST(Launch, RefusesBadProfilesBeforeStartingQuill) {
  const std::vector<LaunchCase> cases = {
      {"unknown name", "other", [](LaunchHome&) {}, "启动线路无效", false},
      {"name with a blank", "pinelark-backup ", [](LaunchHome&) {}, "启动线路无效", false},
      {"line never saved", "pinelark-custom", [](LaunchHome&) {}, "找不到这条线路的配置，请重新运行配置向导", false},
      {"profile file is a link", "pinelark-backup",
       [](LaunchHome& h) {
         std::string p = h.root + "/profiles/pinelark-backup.json";
         ASSERT_EQ(::rename(p.c_str(), (h.root + "/real.json").c_str()), 0);
         ASSERT_EQ(::symlink((h.root + "/real.json").c_str(), p.c_str()), 0);
       },
       "找不到这条线路的配置，请重新运行配置向导", false},
      {"profile file is a directory", "pinelark-backup",
       [](LaunchHome& h) {
         std::string p = h.root + "/profiles/pinelark-backup.json";
         ASSERT_EQ(::unlink(p.c_str()), 0);
         ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
       },
       "找不到这条线路的配置，请重新运行配置向导", false,
       [](const LaunchHome& h) { return h.root + "/profiles/pinelark-backup.json"; }},
      {"garbage", "pinelark-backup", [](LaunchHome& h) { h.writeProfile("pinelark-backup", "\x01garbage{"); },
       "启动配置无效，请重新运行向导", false,
       [](const LaunchHome& h) { return h.root + "/profiles/pinelark-backup.json 不是有效的启动配置"; }},
      {"names another profile", "pinelark-backup",
       [](LaunchHome& h) { h.writeProfile("pinelark-backup", h.profileJson("pinelark")); },
       "启动配置无效，请重新运行向导", false,
       [](const LaunchHome& h) { return h.root + "/profiles/pinelark-backup.json 的 Profile 是 pinelark"; }},
      {"lacks every member", "pinelark-backup", [](LaunchHome& h) { h.writeProfile("pinelark-backup", "{}"); },
       "启动配置无效，请重新运行向导", false},
      {"member of the wrong type", "pinelark-backup",
       [](LaunchHome& h) { h.writeProfile("pinelark-backup", R"({"Profile":"pinelark-backup","Executable":7})"); },
       "启动配置无效，请重新运行向导", false},
      {"not an object", "pinelark-backup", [](LaunchHome& h) { h.writeProfile("pinelark-backup", "[]"); },
       "启动配置无效，请重新运行向导", false},
      {"line file missing in QuillHome", "pinelark-backup",
       [](LaunchHome& h) { ASSERT_EQ(::unlink((h.quillHome + "/pinelark-backup.config.toml").c_str()), 0); },
       "无法切换默认配置，请重新运行新版向导：此线路未配置，请重新运行配置向导", false},
      {"no QuillHome member", "pinelark-backup",
       [](LaunchHome& h) { h.writeProfile("pinelark-backup", R"({"profile":"pinelark-backup"})"); },
       "无法切换默认配置，请重新运行新版向导：Quill 配置目录必须为绝对路径", false},
      // Names match in any letter case: this record is read whole, and only
      // its missing executable stops the launch, after the switch.
      {"removed executable, names in other cases", "pinelark-backup",
       [](LaunchHome& h) {
         h.writeProfile("pinelark-backup", R"({"PROFILE":"pinelark-backup","quillhome":")" + h.quillHome +
                                               R"(","executable":")" + h.quill + R"(x","Unknown":1})");
       },
       "Quill 位置已变化，请重新运行配置向导修复入口", true,
       [](const LaunchHome& h) { return "查看 " + h.quill + "x：文件或目录不存在"; }},
      {"workspace blocked by a file", "pinelark-backup",
       [](LaunchHome& h) {
         pqtest::makeDirs(h.home + "/Documents");
         pqtest::writeFile(h.home + "/Documents/deep", "a file", 0600);
       },
       "工作文件夹无法访问", true, [](const LaunchHome& h) { return h.home + "/Documents/deep"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchHome h;
    c.arrange(h);
    pqtest::UIHarness ui("");
    App app{.Home = h.home, .Root = h.root, .QuillHome = h.quillHome, .OS = pq::OS("linux"), .Arch = "amd64", .UI = ui.ui()};
    char before[4096];
    ASSERT_NE(::getcwd(before, sizeof before), nullptr);

    Status r = launch(app, c.profile);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    if (c.detail) {
      EXPECT_NE(r.error().detail().find(c.detail(h)), std::string::npos) << r.error().detail();
    }
    EXPECT_FALSE(findExitCode(r.error()));
    EXPECT_EQ(ui.output(), "");
    EXPECT_FALSE(pqtest::exists(h.record + "/args")) << "Quill was started";
    char after[4096];
    ASSERT_NE(::getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(before, after);
    EXPECT_EQ(pqtest::readFile(h.quillHome + "/config.toml").find("backup.pinelark.test") != std::string::npos,
              c.switched);
  }
}

}  // namespace
}  // namespace pq
