// page-messages: prints an example of every message the mediator's senders give the page, one
// JSON line each ({"example", "name", "data"}), through the real senders. Every data text is
// empty or parses as JSON (a bare number for the progress parts), so the lines can be replayed
// against the page.
//
//   page-messages [--temp-parent <folder>]
//
// The senders read an application context (screen, features, user, locale); the tool makes one
// from null services over a temporary root in the temp parent (default /tmp), so nothing is
// written elsewhere, and removes that root before it ends. Exit status: 0, 1 when the examples
// could not be made, 2 usage error.
//
// The start-up messages ("initialize", "reinitialize") and the aggregated progress
// ("updateProgress", "vcRedistInstallationStart", "showInstallCompleteToast") come from the
// main window's mediator.
#include <ftw.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>
#include <json/writer.h>

#include "ApplicationContext.h"
#include "ContentServices.h"
#include "HeadlessWebViewDelegate.h"
#include "HtmlView.h"
#include "NullServicesFactory.h"
#include "PagePrinter.h"
#include "ViewMediatorUI.h"
#include "WorkflowTypes.h"
#include "platform/Settings.h"

namespace {

const char* Flag(bool value) { return value ? "true" : "false"; }

// Makes the path and its missing parents, like mkdir -p. The search starts at index 1 to step over
// the leading slash, so "/tmp/r/Users" makes "/tmp", "/tmp/r" and then "/tmp/r/Users". On the last
// round find gives npos, substr takes the whole path, and the loop ends. A part that already
// exists is accepted through EEXIST.
bool MakeFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

// A nonzero result makes nftw stop and return it, so the first entry that cannot be removed ends
// the walk and RemoveTree reports the errno left by remove.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path) == 0 ? 0 : -1;
}

void RemoveTree(const std::string& path) {
  // FTW_DEPTH visits the contents before their folder, which remove needs because it takes only
  // empty folders. FTW_PHYS does not follow symbolic links, so a link is removed itself and its
  // target outside the tree stays. At most 16 folders are held open at once.
  if (nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) != 0)
    std::fprintf(stderr, "page-messages: could not remove %s: %s\n", path.c_str(),
                 std::strerror(errno));
}

// The context's user is whoever runs the tool, with a home inside the temporary root.
bool InstallTemporarySettings(const std::string& root) {
  // The entry lives in storage owned by the C library, so the name is copied into strings here and
  // the pointer is not kept.
  struct passwd* user = getpwuid(geteuid());
  if (user == nullptr) return false;
  platform::Settings settings;
  settings.root = root;
  settings.consoleUser = user->pw_name;
  // The same layout as HomeOf in the messaging library: uid 0 gets <root>/var/root, and a user
  // called dev gets <root>/Users/dev.
  const std::string home =
      user->pw_uid == 0 ? root + "/var/root" : root + "/Users/" + user->pw_name;
  // The home is made before the settings are installed, so a failure here leaves the process's
  // settings as they were.
  if (!MakeFolders(home)) return false;
  platform::InstallSettings(settings);
  return true;
}

void ConfigureContext(ApplicationContext& context) {
  context.locale = "en_US";
  if (context.userProfile) context.userProfile->email = "user@example.com";
  // Log collection offered for some codes, so both forms of "hrvData" appear.
  FeaturesData& features = *context.featuresData;
  features.hrvEnabled = true;
  features.hrvManifestUrl = "https://www.example.com/hrv/manifest.xml";
  // Of the codes the alerts in PrintExamples pass, 201 and 715 are on this list while 206 and 190
  // are not.
  features.hrvErrorCodeList = "201|715|716";
  features.hrvPrecheckConsent = true;
}

// Collects labelled calls first and runs them in order at the end. Since the calls run after the
// loops that made them, the lambdas copy their loop variables; page and workflow are captured by
// reference, which holds because the calls all run before this function returns.
void PrintExamples(PagePrinter& page, WorkflowManager& workflow) {
  struct Example {
    std::string what;
    std::function<void()> send;
  };
  std::vector<Example> examples;
  auto add = [&examples](std::string what, std::function<void()> send) {
    examples.push_back({std::move(what), std::move(send)});
  };

  for (int32_t kind : {0, 1, 2, 3, 7})
    add("showStatusScreen kind=" + std::to_string(kind), [&page, kind] {
      page.showStatusScreen(kind);
    });
  // Two flags give four examples, from false/false to true/true. The label names the flags in the
  // order in which showWelcomeScreen takes them.
  for (bool elevation : {false, true})
    for (bool sso : {false, true})
      add(std::string("showWelcomeScreen showElevationInfo=") + Flag(elevation) +
              " showSSOInfo=" + Flag(sso),
          [&page, elevation, sso] { page.showWelcomeScreen(elevation, sso); });
  add("showWebSSOPollingScreen", [&page] { page.showWebSSOPollingScreen(); });
  add("showTAVIScreen", [&page] { page.showTAVIScreen(); });
  add("showMainScreen", [&page] { page.showMainScreen(); });
  add("showProgressScreen", [&page] { page.showProgressScreen(); });
  add("showLaunchingScreen", [&page] { page.showLaunchingScreen(); });
  for (bool notice : {false, true})
    add(std::string("showPIINotice showPIINotice=") + Flag(notice),
        [&page, notice] { page.showPIINotice(notice); });
  add("updateUserProfile", [&page] { page.updateUserProfile(); });
  add("initMessagingClient", [&page] { page.initMessagingClient(); });

  // Ten alerts, kinds 0 to 9, with the other arguments held constant so that the lines can be
  // compared by kind alone.
  for (int32_t kind = 0; kind <= 9; ++kind)
    add("showErrorAlert buttonsKind=" + std::to_string(kind), [&page, kind] {
      page.showErrorAlert("vli.error.generic", kind, "201", "", "vli.error.generic.title",
                          "https://www.example.com/velmora/help", false, {}, "");
    });
  // Fills the parts that the loop above leaves empty: the product name, the list of fixes and the
  // additional description.
  add("showErrorAlert errorFixes additionalErrorDescription", [&page] {
    page.showErrorAlert("vli.error.network", 1, "206", "Velmora", "vli.error.network.title", "",
                        true, {"vli.fix.checkConnection", "vli.fix.proxy"},
                        "The server did not answer.");
  });
  add("showConfirmationDialog", [&page] {
    page.showConfirmationDialog("vli.confirm.replace", "vli.confirm.replace.title", "Velmora",
                                2);
  });
  add("showInformationDialog", [&page] {
    page.showInformationDialog("vli.info.restart", "vli.info.restart.title", 6);
  });
  add("showIncompatibilityDialog errorFixes", [&page] {
    page.showIncompatibilityDialog("vli.error.os", "vli.error.os.title", "715", 3,
                                   {"vli.fix.updateOS"});
  });
  // The counterpart of the example before it, with an empty list of fixes.
  add("showIncompatibilityDialog", [&page] {
    page.showIncompatibilityDialog("vli.error.cpu", "vli.error.cpu.title", "190", 0, {});
  });
  add("showProxyAlert", [&page] { page.showProxyAlert(); });

  for (int32_t screen = WorkflowScreen::NO_SCREEN; screen <= 13; ++screen) {
    // The welcome screen, number 2 in the labels, is printed for each pairing of webSSOMode and
    // showElevationInfo.
    if (screen == WorkflowScreen::WELCOME_SCREEN) {
      for (bool sso : {false, true})
        for (bool elevation : {false, true})
          add("showQuitConfirmationFeedback screen=2 webSSOMode=" + std::string(Flag(sso)) +
                  " showElevationInfo=" + Flag(elevation),
              [&page, &workflow, sso, elevation] {
                // Screen and flags are set inside the call, just before the sender runs. Set in
                // the loop instead, they would all have reached their last values before the first
                // example was sent.
                workflow.setCurrentScreen(WorkflowScreen::WELCOME_SCREEN);
                page.webSSOMode = sso;
                page.showElevationInfo = elevation;
                page.showQuitConfirmationFeedback();
              });
      // Without this the welcome screen would get a fifth, unlabelled-by-flags example from the
      // general case below.
      continue;
    }
    add("showQuitConfirmationFeedback screen=" + std::to_string(screen),
        [&page, &workflow, screen] {
          workflow.setCurrentScreen(screen);
          page.showQuitConfirmationFeedback();
        });
  }

  add("showInstallCompleteWidget", [&page] {
    page.showInstallCompleteWidget(R"({"appName":"Velmora","sapCode":"VLMR"})");
  });
  // The adjacent raw strings are joined by the compiler into one JSON text, so a piece may end in
  // the middle of an object; only the whole has to parse.
  add("loadSurvey", [&page] {
    page.loadSurvey(R"({"intentCategory":"photo","questions":[)"
                    R"({"id":"q1","text":"What will you use Velmora for?",)"
                    R"("answers":["Work","School","Personal projects"]},)"
                    R"({"id":"q2","text":"How much experience do you have?",)"
                    R"("answers":["New to it","Some","A lot"]}],)"
                    R"("summary":"Thanks! We will suggest tutorials that fit you."})");
  });
  add("loadOnboarding", [&page] {
    page.loadOnboarding(R"({"cards":[{"id":"card1","title":"Welcome to Velmora",)"
                        R"("text":"Your apps are installing. Here is what you can do meanwhile."},)"
                        R"({"id":"card2","title":"Find tutorials",)"
                        R"("text":"Open the desktop app to browse tutorials and templates."}]})");
  });
  add("showOnboardingSpinner", [&page] { page.showOnboardingSpinner(); });
  add("showHRVProgress", [&page] { page.showHRVProgress(); });
  add("showHRVComplete", [&page] { page.showHRVComplete(); });
  add("showHRVQuitConfirm", [&page] { page.showHRVQuitConfirm(); });
  add("updateZVLInstallWeightage", [&page] { page.updateZVLInstallWeightage(30); });
  // The three weights are strings inside the JSON and add up to 100 (10 + 60 + 30); the 30 matches
  // the weight sent on its own in the example before.
  add("updateInstallWeightage", [&page] {
    page.updateInstallWeightage(
        R"({"asyncWeightage":"10","productWeightage":"60","zvlWeightage":"30"})");
  });
  add("updateZVLProgress", [&page] { page.updateZVLProgress(45); });
  add("updateVCRedistInitProgress", [&page] { page.updateVCRedistInitProgress(); });
  add("updateProductProgress", [&page] { page.updateProductProgress(80); });
  add("updateAsyncProgress", [&page] { page.updateAsyncProgress(100); });
  add("updateZdsInitProgress", [&page] { page.updateZdsInitProgress(); });
  add("updateProductExtractProgress", [&page] { page.updateProductExtractProgress(); });

  // The label must be set before the call, because the page stamps its current label on whatever
  // is sent. A sender that gives several messages therefore prints several lines with the same
  // label.
  for (const auto& example : examples) {
    page.setExample(example.what);
    example.send();
  }
}

// Copies in blocks of up to 8192 bytes and replaces a file already at the destination. If the
// destination cannot be opened, ok starts false, the loop is skipped and the source is still
// closed.
bool CopyFile(const std::string& from, const std::string& to) {
  FILE* in = std::fopen(from.c_str(), "rb");
  if (in == nullptr) return false;
  FILE* out = std::fopen(to.c_str(), "wb");
  bool ok = out != nullptr;
  char buffer[8192];
  size_t got = 0;
  while (ok && (got = std::fread(buffer, 1, sizeof buffer, in)) > 0)
    ok = std::fwrite(buffer, 1, got, out) == got;
  std::fclose(in);
  // The result of closing counts too, since buffered bytes may be written only then and a full
  // disk can first show up here.
  if (out != nullptr && std::fclose(out) != 0) ok = false;
  return ok;
}

// The page's start-up data as the main window's mediator makes it, with the source tree's
// English table in the temporary bundle (without it the map is null, as in a bundle without
// translations). The views are headless: nothing is shown.
void PrintInitializeExamples(PagePrinter& page, ApplicationContext& context) {
  // main sets the bundle path to the temporary root, so this folder and the copied table go away
  // with RemoveTree.
  const std::string translations = context.bundlePath() + "/Contents/Resources/translations";
  if (MakeFolders(translations))
    CopyFile(std::string(VELMORA_TRANSLATIONS_DIR) + "/en_US.json", translations + "/en_US.json");
  // Set before the mediator is created, so that views made for it get the headless delegate.
  HtmlView::setDelegateFactory(
      []() -> std::unique_ptr<WebViewDelegate> { return std::make_unique<HeadlessWebViewDelegate>(); });
  {
    std::unique_ptr<ViewMediatorUI> mediator = ViewMediatorUI::create(0, nullptr);
    std::string locale = context.locale;
    // The argument is a local copy, so a change made through it would not reach context.locale.
    mediator->loadTranslations(locale);
    std::string title;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    const std::string data = Json::writeString(writer, mediator->buildInitializePayload(title));
    // Both messages carry the same data text, built once above; only the name and the label
    // differ.
    for (const char* name : {"initialize", "reinitialize"}) {
      page.setExample(name);
      page.sendMessageToView(name, data);
    }
  }
  // The inner block has already destroyed the mediator, so the factory is cleared after its last
  // user is gone.
  HtmlView::setDelegateFactory(nullptr);
}

// A survey that has been fetched, so the completion toast is sent.
class FetchedSurveyManager : public NullSurveyManager {
 public:
  // The question is asked in the negative: false means that the survey is there.
  bool isSurveyNotFetched() override { return false; }
};

// The reporters' messages as the main window's mediator sums them up, on a clock that moves
// as an install would, so every form the page gets (before and with an estimate, the runtime's
// set-up, the completion toast) is printed.
void PrintProgressExamples(PagePrinter& page, ApplicationContext& context) {
  // The context's own manager is held here while the fetched one takes its place, and goes back at
  // the end, after the mediator has been destroyed.
  std::unique_ptr<SurveyManager> survey = std::move(context.surveyManager);
  context.surveyManager = std::make_unique<FetchedSurveyManager>();
  HtmlView::setDelegateFactory(
      []() -> std::unique_ptr<WebViewDelegate> { return std::make_unique<HeadlessWebViewDelegate>(); });
  {
    std::unique_ptr<ViewMediatorUI> mediator = ViewMediatorUI::create(0, nullptr);
    int64_t now = 1000;
    // The clock reads now by reference, so each assignment in the loop below moves the mediator's
    // time without waiting.
    mediator->clock = [&now] { return now; };
    mediator->createWebViews(nullptr, "file:///page/index.html");
    struct Step {
      const char* what;
      int64_t seconds;  // since the first report
      const char* name;
      const char* data;
    };
    // With a start at 1000 the clock reads 1000, 1020, 1300 and 1420 at the four steps. Their
    // order matters, since one mediator takes them all and its time should only go forward.
    const Step steps[] = {
        {"updateProgress desktop app 40%, before the estimate", 0, "updateZVLProgress", "40"},
        {"updateProgress runtime set-up", 20, "updateVCRedistInitProgress", ""},
        {"updateProgress asynchronous installs 40%, with the estimate", 300,
         "updateAsyncProgress", "40"},
        {"updateProgress product 50% with weights 60/30/10, the completion toast", 420,
         "updateProductProgress", "50"},
    };
    // The page shows the progress screen before any of it.
    page.setExample("showProgressScreen before the install's progress");
    // This goes straight to the printer and not through the mediator, so it is not among the
    // messages the view records.
    page.showProgressScreen();
    // The cast relies on the factory set above, which makes every delegate a
    // HeadlessWebViewDelegate; a different factory would make it invalid.
    auto* view = static_cast<HeadlessWebViewDelegate*>(mediator->mainHtmlView().delegate());
    // Starts at the number of messages already recorded, so whatever creating the views sent is
    // not printed under the first step.
    size_t seen = view != nullptr ? view->messages().size() : 0;
    for (const Step& step : steps) {
      now = 1000 + step.seconds;
      // The weights go in just before the product report, so they are in place for that step but
      // not for the three before it. Here they are 60, 30 and 10, again 100 in all.
      if (std::string(step.name) == "updateProductProgress")
        mediator->sendMessageToView(
            "updateInstallWeightage",
            R"({"zvlWeightage":"60","asyncWeightage":"30","productWeightage":"10"})");
      mediator->sendMessageToView(step.name, step.data);
      if (view == nullptr) continue;
      // Prints what the view recorded since the last step. If it held 3 messages before and holds
      // 5 now, entries 3 and 4 are printed under this label and seen becomes 5, so no message is
      // printed twice.
      const auto messages = view->messages();
      page.setExample(step.what);
      for (; seen < messages.size(); ++seen)
        page.sendMessageToView(messages[seen].first, messages[seen].second);
    }
  }
  HtmlView::setDelegateFactory(nullptr);
  context.surveyManager = std::move(survey);
}

constexpr const char* kUsageText =
    "usage: page-messages [--temp-parent FOLDER]\n"
    "Prints an example of every message the installer's senders give the page, one\n"
    "JSON line each ({\"example\", \"name\", \"data\"}), made by the real senders over\n"
    "null services. Nothing is written outside a temporary root, removed at the end.\n"
    "  --temp-parent FOLDER   make the temporary root in this absolute folder\n"
    "                         (default /tmp)\n"
    "  --help                 print this help and exit\n"
    "Exit status: 0 printed, 1 the examples could not be made, 2 usage error.\n";

// Returns the exit status for a usage error, so that main can report and leave in one statement.
// The text goes to stderr, which keeps stdout free for JSON lines; --help prints to stdout
// instead.
int Usage(const std::string& reason) {
  std::fprintf(stderr, "page-messages: %s\n%s", reason.c_str(), kUsageText);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that stops early (a pager, head) must not keep the tool from removing its root.
  std::signal(SIGPIPE, SIG_IGN);
  std::string parent = "/tmp";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Arguments are handled from left to right: --help ends the run as soon as it is met, but an
    // unknown argument before it is refused first. If --temp-parent is repeated, the last folder
    // counts.
    if (arg == "--help") {
      std::fputs(kUsageText, stdout);
      return 0;
    } else if (arg == "--temp-parent") {
      if (i + 1 >= argc) return Usage("--temp-parent needs a folder");
      parent = argv[++i];
    } else {
      return Usage("unknown argument: " + arg);
    }
  }
  if (parent.empty() || parent[0] != '/') return Usage("the temp parent must be absolute");

  std::string pattern = parent + "/velmora-page-messages-XXXXXX";
  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer with a
  // terminating null, which the vector provides.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) {
    std::fprintf(stderr, "page-messages: mkdtemp in %s: %s\n", parent.c_str(),
                 std::strerror(errno));
    return 1;
  }
  const std::string root = name.data();

  // Stays 0 when the temporary root cannot be laid out, which turns into exit status 1 at the end.
  int printed = 0;
  if (InstallTemporarySettings(root)) {
    ApplicationContext::Setup setup;
    // The settings are already installed at this point, and the factory has to be in the setup
    // before getInstance is called for the context.
    setup.factory = std::make_unique<NullServicesFactory>();
    setup.isAdmin = false;
    setup.bundlePath = root;
    ApplicationContext::configure(std::move(setup));
    ApplicationContext* context = ApplicationContext::getInstance();
    ConfigureContext(*context);
    {
      // The page lives in a block of its own so that its destructor, which waits for an elevation
      // request, runs while the context still exists. The count is read before the block ends.
      PagePrinter page;
      PrintExamples(page, *context->workflowManager);
      PrintInitializeExamples(page, *context);
      PrintProgressExamples(page, *context);
      printed = page.printed();
    }
    ApplicationContext::destroyInstance();
  } else {
    std::fprintf(stderr, "page-messages: could not lay out the temporary root %s\n",
                 root.c_str());
  }
  std::fflush(stdout);
  // Reached on success and on a failed layout alike, so folders that were only partly made are
  // removed too. The context is destroyed before this.
  RemoveTree(root);
  return printed > 0 ? 0 : 1;
}
