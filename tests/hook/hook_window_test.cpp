// The hook as the installer's window loads it: from its support folder, when allowed, with the
// installer's arguments, the window's views under their names, and gone with the window.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "FolderKinds.h"
#include "PageDriver.h"
#include "WindowTestFixture.h"

namespace {

class HookWindowTest : public velmora_test::WindowTest {};

TEST_F(HookWindowTest, TheWindowsViewsAreDrivenThroughTheHook) {
  velmora_test::ScopedSettings settings([](platform::Settings& s) { s.allowTestHook = true; });
  std::string folder;
  ASSERT_TRUE(FileUtils::GetFolderPath(FolderKind::ZorvoAppSupport, folder));
  velmora_test::MakeFolders(folder);
  ASSERT_TRUE(
      velmora_test::CopyFile(VELMORA_TESTER_HOOK_PATH, folder + "/HTMLViewTester.dylib", 0644));
  const std::string socket = velmora_test::TempRoot() + "/tester.sock";
  std::vector<std::string> texts = {"Install", "--testerSocket=" + socket};
  std::vector<char*> argv = {&texts[0][0], &texts[1][0], nullptr};

  MakeContext(false);
  auto mediator = ViewMediatorUI::create(2, argv.data());
  ASSERT_TRUE(mediator);
  mediator->createWebViews(backend_.mainViewParent(), "file:///bundle/index.html");
  auto* main = static_cast<HeadlessWebViewDelegate*>(mediator->mainHtmlView().delegate());
  auto* kavix = static_cast<HeadlessWebViewDelegate*>(mediator->kavixHtmlView().delegate());
  ASSERT_NE(nullptr, main);
  ASSERT_NE(nullptr, kavix);
  main->scriptResult = R"({"screen":"welcome","title":"Zorvo Velmora"})";
  kavix->scriptResult = "\"signin\"";

  velmora_test::PageDriver driver;
  ASSERT_TRUE(driver.connect(socket, 5000)) << driver.lastError();
  EXPECT_TRUE(driver.waitForScreen("main", "welcome", 5000)) << driver.lastError();
  EXPECT_EQ(Json::Value("signin"), driver.run("kavix", "location.href").value_or(Json::Value()));
  // The type3 view comes later, from the sign-in layer: not there yet.
  EXPECT_FALSE(driver.run("kavixType3", "1"));

  mediator.reset();
  EXPECT_FALSE(velmora_test::Exists(socket));
  EXPECT_FALSE(driver.run("main", "1"));
  velmora_test::RemoveTree(folder);
}

}  // namespace
