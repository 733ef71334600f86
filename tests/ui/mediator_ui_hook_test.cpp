// The automation hook loads only when the settings allow it and nobody but root or this user
// could have put it there.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FolderKinds.h"
#include "TestRoot.h"
#include "WindowTestFixture.h"

namespace {

using velmora_test::WindowTest;

class HookTest : public WindowTest {};

TEST_F(HookTest, LoadsOnlyWhenAllowedAndOwnedRight) {
  const auto user = velmora_test::TestUser("velmora-user");
  ASSERT_TRUE(user.has_value()) << "the test accounts are missing (scripts/setup.sh)";
  // Giving the folder or the hook to another account takes root.
  ASSERT_EQ(geteuid(), 0u) << "the ownership cases need root";
  struct Case {
    const char* what;
    bool allowed;
    mode_t folderMode;
    mode_t fileMode;
    bool folderByOther;
    bool fileByOther;
    bool link;
    bool loads;
  };
  // Each refused row differs from the first in a single point, so a hook that loads by mistake
  // names the check that failed.
  const Case cases[] = {
      {"allowed, owned right", true, 0755, 0644, false, false, false, true},
      {"not allowed", false, 0755, 0644, false, false, false, false},
      {"group-writable folder", true, 0775, 0644, false, false, false, false},
      {"world-writable folder", true, 0757, 0644, false, false, false, false},
      {"group-writable file", true, 0755, 0664, false, false, false, false},
      {"world-writable file", true, 0755, 0646, false, false, false, false},
      {"folder of another user", true, 0755, 0644, true, false, false, false},
      {"file of another user", true, 0755, 0644, false, true, false, false},
      {"a link to a good file", true, 0755, 0644, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    velmora_test::ScopedSettings settings([&](platform::Settings& s) { s.allowTestHook = c.allowed; });
    std::string folder;
    ASSERT_TRUE(FileUtils::GetFolderPath(FolderKind::ZorvoAppSupport, folder));
    // Starts from nothing, so the owner and mode of the previous case's folder do not carry over.
    velmora_test::RemoveTree(folder);
    velmora_test::MakeFolders(folder);
    const std::string hook = folder + "/HTMLViewTester.dylib";
    const std::string real = velmora_test::TempRoot() + "/hook-library.so";
    // The hook has to be a library that can really be loaded; otherwise the first row would fail
    // for a reason unrelated to ownership.
    ASSERT_TRUE(velmora_test::CopyFile("/lib/x86_64-linux-gnu/libm.so.6", real, c.fileMode));
    // Set again explicitly because a umask can strip bits when a file is created: 0664 under umask
    // 022 would come out as 0644, and the group-writable row would test nothing.
    ASSERT_EQ(chmod(real.c_str(), c.fileMode), 0);
    if (c.link) {
      // The target itself has the right owner and mode, so what gets refused is the link.
      ASSERT_EQ(symlink(real.c_str(), hook.c_str()), 0);
    } else {
      ASSERT_TRUE(velmora_test::CopyFile(real, hook, c.fileMode));
      ASSERT_EQ(chmod(hook.c_str(), c.fileMode), 0);
      if (c.fileByOther) {
        ASSERT_EQ(chown(hook.c_str(), user->uid, user->gid), 0);
      }
    }
    ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
    if (c.folderByOther) {
      ASSERT_EQ(chown(folder.c_str(), user->uid, user->gid), 0);
    }

    MakeContext(false);
    // The hook's path is the same in each round, so only lines logged after this mark may count.
    const size_t before = capture_.Lines().size();
    auto mediator = ViewMediatorUI::create(0, nullptr);
    bool loaded = false;
    const auto lines = capture_.Lines();
    for (size_t i = before; i < lines.size(); ++i)
      loaded = loaded || (lines[i].level == 30 && lines[i].message == "Test hook loaded from " + hook);
    EXPECT_EQ(loaded, c.loads);
    mediator.reset();
    ApplicationContext::destroyInstance();
    velmora_test::RemoveTree(folder);
    // Lies outside the folder removed above and needs its own clean-up.
    unlink(real.c_str());
  }
}

}  // namespace
