// The context's end while the messaging library keeps delivering: the library closes before
// the managers it delivers into go, and nothing arrives after that.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NativeSkelmWrapperHelper.h"
#include "RecordingContextTest.h"
#include "SkelmTestSupport.h"

namespace {

using skelm_test::kAppsUI;
using skelm_test::kDeployment;
using velmora_test::Journal;

// Notes each delivery in the journal, and (in its last moments) that it is going.
class JournalingVLDManager : public RecordingVLDManager {
 public:
  explicit JournalingVLDManager(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  ~JournalingVLDManager() override { journal_->add("delete VLDManager"); }
  void onAppsUILoaded() override { journal_->add("delivered"); }

 private:
  std::shared_ptr<Journal> journal_;
};

class JournalingAsyncManager : public RecordingAsyncProductInstallManager {
 public:
  explicit JournalingAsyncManager(std::shared_ptr<Journal> journal)
      : journal_(std::move(journal)) {}
  ~JournalingAsyncManager() override { journal_->add("delete AsyncProductInstallManager"); }
  void processDeploymentEvent(const std::string&) override { journal_->add("delivered"); }

 private:
  std::shared_ptr<Journal> journal_;
};

class JournalingSkelmWrapperHelper : public NativeSkelmWrapperHelper {
 public:
  JournalingSkelmWrapperHelper(std::string path, std::shared_ptr<Journal> journal)
      : NativeSkelmWrapperHelper(std::move(path)), journal_(std::move(journal)) {}
  void shutDown() override {
    NativeSkelmWrapperHelper::shutDown();
    journal_->add("messaging shut down");
  }

 private:
  std::shared_ptr<Journal> journal_;
};

// The recording context, with the real messaging and managers that journal what reaches them.
class MessagingContextFactory : public velmora_test::RecordingContextFactory {
 public:
  MessagingContextFactory(std::shared_ptr<Journal> journal, std::string libraryPath)
      : RecordingContextFactory(journal), journal_(journal), libraryPath_(std::move(libraryPath)) {}
  std::unique_ptr<SkelmWrapperHelper> createSkelmWrapperHelper() override {
    return std::make_unique<JournalingSkelmWrapperHelper>(libraryPath_, journal_);
  }
  std::unique_ptr<VLDManager> createVLDManager() override {
    return std::make_unique<JournalingVLDManager>(journal_);
  }
  std::unique_ptr<AsyncProductInstallManager> createAsyncProductInstallManager() override {
    return std::make_unique<JournalingAsyncManager>(journal_);
  }

 private:
  std::shared_ptr<Journal> journal_;
  std::string libraryPath_;
};

TEST(SkelmShutdownTest, NothingIsDeliveredOnceTheContextBeginsToGo) {
  velmora_test::ScopedSettings settings;
  skelm_test::TrustTestPublisher(settings);
  const std::string path = skelm_test::InstallLibrary(SKELM_WRAPPER_PATH);
  auto journal = std::make_shared<Journal>();

  ApplicationContext::destroyInstance();
  ApplicationContext::Setup setup;
  setup.factory = std::make_unique<MessagingContextFactory>(journal, path);
  setup.isAdmin = true;
  ApplicationContext::configure(std::move(setup));
  ApplicationContext* context = ApplicationContext::getInstance();
  ASSERT_TRUE(context->skelmWrapperHelper->initialize());

  // The test's own handle keeps the library mapped for the injecting thread after the context
  // unloads it; the library refuses injections once closed.
  void* handle = skelm_test::LoadedHandle(path);
  ASSERT_NE(nullptr, handle);
  auto inject =
      reinterpret_cast<SkelmTestInjectFn>(dlsym(handle, SKELM_TEST_INJECT_NAME));
  ASSERT_NE(nullptr, inject);
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::thread injector([&] {
    for (int i = 0; !stop; ++i) {
      SkelmMessage message{i % 2 ? kAppsUI : kDeployment, "<event/>", "", "", 0};
      if (inject(&message) != 0) ++refused;
    }
  });

  EXPECT_TRUE(velmora_test::WaitUntil(
      [&] { return journal->with("delivered").size() >= 100; }, skelm_test::kBoundMs));
  ApplicationContext::destroyInstance();
  // Injections went on after the close, and were refused.
  EXPECT_TRUE(velmora_test::WaitUntil([&] { return refused > 0; }, skelm_test::kBoundMs));
  stop = true;
  injector.join();
  dlclose(handle);

  const std::vector<std::string> entries = journal->entries();
  const auto position = [&](const std::string& entry) {
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i] == entry) return static_cast<long>(i);
    return -1L;
  };
  const long closed = position("messaging shut down");
  ASSERT_GE(closed, 0);
  EXPECT_LT(closed, position("delete VLDManager"));
  EXPECT_LT(closed, position("delete AsyncProductInstallManager"));
  for (size_t i = static_cast<size_t>(closed); i < entries.size(); ++i)
    EXPECT_NE("delivered", entries[i]) << "at " << i;
}

}  // namespace
