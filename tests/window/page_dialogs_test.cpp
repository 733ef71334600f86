// The page's dialogs and flows as a person uses them: what each button shows and sends, with the
// exact data the native side reads.
#include "PageFixture.h"

namespace velmora_test {
namespace {

// Expected texts come from the en_US table, so these tests need the page in that locale. Alerts
// start from catalogue examples and the tests change just the members they are about, which keeps
// the rest in the form the senders use.
class PageDialogsTest : public PageTest {
 protected:
  // A missing key gives "", because a null JSON value reads as an empty string. A check against T
  // alone can therefore pass on an empty text; where that matters, the result is first compared
  // with "".
  std::string T(const std::string& key) { return table_[key].asString(); }
  // The catalogue holds the data as text. Parsing it here gives the caller its own value to alter
  // before it is shown.
  static Json::Value Alert(const std::string& example) { return ParseJson(CatalogueLine(example)["data"].asString()); }
  // Settling here lets the caller read the dialog, its texts and its buttons straight after the
  // call.
  void ShowAlert(const Json::Value& alert) {
    host_->SendJson("showErrorAlert", alert);
    host_->Settle();
  }
  // Gives "" when nothing is focused, and also when the focused element has no id.
  std::string Focused() { return host_->Eval("document.activeElement ? document.activeElement.id : ''").asString(); }

  Json::Value table_ = TranslationTable("en_US");
};

// Every control of the screens and small dialogs: what it sends, exactly, and whether its
// dialog stays; an opened dialog has its primary button focused.
TEST_F(PageDialogsTest, ControlsSendTheirMessages) {
  using Messages = std::vector<std::pair<std::string, std::string>>;
  // One row is one complete scene on a fresh page: prepare, click once, then compare everything
  // sent and the dialog left behind.
  struct Row {
    Messages setup;        // native messages first
    std::string control;   // then a click on it
    Messages sent;         // what the page sends; JSON data compares by value
    // "" means that no dialog may be open; "-" means that the row does not check it.
    std::string dialog;    // the dialog open afterwards
  };
  const std::string welcome = R"({"showElevationInfo":false,"showSSOInfo":false})";
  const std::string notice = R"({"showPIINotice":true})";
  const std::string chat = Compact(ParseJson(CatalogueLine("initMessagingClient")["data"].asString()));
  // An empty list of sent messages is a real expectation: closing the completion dialog or
  // confirming the same-installer notice must stay silent. Controls that open a link send two
  // messages, first the one that reports the click and then "openurl".
  const Row rows[] = {
      {{{"showWelcomeScreen", welcome}}, "#welcome-continue", {{"welcomeContinue", ""}}, ""},
      {{{"showGDPRScreen", notice}}, "#privacy-continue", {{"gdprConfirmed", ""}}, ""},
      {{{"showGDPRScreen", notice}}, "#privacy-learn-more",
       {{"piiLearnMoreClicked", ""}, {"openurl", T("vli.url.piiLearnMore")}}, ""},
      {{{"showGDPRScreen", notice}}, "#privacy-account-prefs",
       {{"piiAccountPreferencesClicked", ""}, {"openurl", T("vli.url.accountPreferences")}}, ""},
      {{{"showLaunchingScreen", ""}}, "#launch-open", {{"openVLD", ""}}, ""},
      {{{"showInstallComplete", ""}}, "#complete-open", {{"openVLD", ""}}, "-"},
      {{{"showInstallComplete", ""}}, "#complete-close", {}, ""},
      {{{"showHRVComplete", ""}}, "#hrv-close", {{"postHRVWorkflowQuit", ""}}, ""},
      // The log collection's quit dialog answers as the quit confirmation does.
      {{{"showHRVQuitConfirm", ""}}, "#hrv-quit-yes",
       {{"quitConfirmationYesClicked", R"({"feedback":"","hrvConsentValue":false})"}}, ""},
      {{{"showHRVQuitConfirm", ""}}, "#hrv-quit-no", {{"quitConfirmationNoClicked", ""}}, ""},
      {{{"showSameInstallerAlreadyRunningExperience", ""}}, "#same-installer-ok", {}, ""},
      {{{"showWelcomeScreen", welcome}}, "#logo", {{"vlLogoClick", ""}}, ""},
      {{{"showWelcomeScreen", welcome}}, "#help-button", {{"helpMenuOpened", ""}}, ""},
      {{{"showWelcomeScreen", welcome}}, "[data-help-id=\"troubleshooting\"]",
       {{"helpMenuItemClicked", Compact(ParseJson(R"({"type":"link","id":"troubleshooting","action":")" +
                                                  T("vli.url.help.troubleshooting") + "\"}"))},
        {"openurl", T("vli.url.help.troubleshooting")}}, ""},
      {{{"initMessagingClient", chat}}, "#help-chat",
       {{"helpMenuItemClicked", R"({"type":"chat","id":"chat","action":""})"}, {"chatClientClicked", ""}}, ""},
      {{{"showInstallCompleteToast", ""}}, "#toast-close",
       {{"sendToastAnalytics", R"({"event.value":"installComplete","event.type":"click",)"
                               R"("event.subType":"toast","content.action":"close"})"}}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.control);
    // A fresh page per row keeps an open dialog, menu or toast of one row out of the next.
    ASSERT_TRUE(host_->Fresh("en_US"));
    for (const auto& message : row.setup) host_->Send(message.first, message.second);
    host_->Settle();
    const std::string dialog = host_->State()["dialog"].asString();
    // The focused element must lie inside the open dialog and be a primary button; focus left on
    // the screen behind would fail. The id can be built from the name because no row opens one of
    // the alert kinds that share an element.
    if (!dialog.empty()) {
      EXPECT_TRUE(host_->Eval("(function(){var f = document.activeElement, d = document.querySelector('#dialog-" +
                              dialog + "'); return !!f && !!d && d.contains(f) && f.classList.contains('primary');})()")
                      .asBool())
          << dialog << ": focus on " << Focused();
    }
    // Messages caused by the setup, such as the toast's own render report, are dropped before the
    // click.
    host_->Take();
    // The items of the help menu are hidden until it is opened. Opening it sends "helpMenuOpened",
    // as the row for the button shows, so the queue is emptied again before the item itself is
    // clicked.
    if (row.control.rfind("[data-help-id", 0) == 0 || row.control == "#help-chat") host_->Click("#help-button");
    host_->Take();
    // The control has to be visible first, since a click on something a person cannot see would
    // prove nothing.
    ASSERT_TRUE(host_->Shown(row.control));
    ASSERT_TRUE(host_->Click(row.control));
    host_->Settle();
    const std::vector<PageMessage> sent = host_->Take();
    ASSERT_EQ(row.sent.size(), sent.size()) << (sent.empty() ? "" : sent[0].name);
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(row.sent[i].first, sent[i].name);
      // Data that starts with "{" is compared by value, so member order and spacing are free.
      // Other data, such as an address or "", has to match exactly.
      if (!row.sent[i].second.empty() && row.sent[i].second[0] == '{') {
        EXPECT_EQ(ParseJson(row.sent[i].second), ParseJson(sent[i].data)) << sent[i].data;
      } else {
        EXPECT_EQ(row.sent[i].second, sent[i].data);
      }
    }
    if (row.dialog != "-") { EXPECT_EQ(row.dialog, host_->State()["dialog"].asString()); }
  }

  // The top bar itself: a press outside its controls starts a drag, a double click zooms.
  ASSERT_TRUE(host_->Fresh("en_US"));
  // The events are made in script at the middle of the bar and sent to whatever element lies
  // there, or to the bar itself if none does. They bubble, so a handler on the bar also sees those
  // that start on a child.
  host_->Eval("(function(){var bar = document.querySelector('#topbar'), r = bar.getBoundingClientRect();"
              " var at = {bubbles: true, cancelable: true, button: 0, detail: 1, clientX: r.left + r.width / 2,"
              " clientY: r.top + r.height / 2};"
              " var target = document.elementFromPoint(at.clientX, at.clientY) || bar;"
              " target.dispatchEvent(new MouseEvent('mousedown', at));"
              " at.detail = 2; target.dispatchEvent(new MouseEvent('dblclick', at)); return 1;})()");
  // The order counts: the press has to start the drag before the double click is reported.
  EXPECT_EQ((std::vector<std::string>{"topNavDragStart", "topNavDoubleClick"}), Names(host_->Take()));
  // The catalogue test relies on this height when it checks that the sign-in screen keeps clear of
  // the native view.
  EXPECT_EQ(40, host_->Eval("document.querySelector('#topbar').getBoundingClientRect().height").asInt());

  // The help menu closes with Escape.
  host_->Click("#help-button");
  ASSERT_TRUE(host_->Shown("#help-menu"));
  host_->Key("Escape");
  host_->Settle();
  EXPECT_FALSE(host_->Shown("#help-menu"));

  // Escape in the log collection's quit dialog is its "No".
  host_->Send("showHRVQuitConfirm", "");
  host_->Settle();
  ASSERT_EQ("hrvQuitConfirm", host_->State()["dialog"].asString());
  // What the help menu sent above is still queued; without this the count of one message below
  // would be wrong.
  host_->Take();
  host_->Key("Escape");
  host_->Settle();
  const std::vector<PageMessage> escaped = host_->Take();
  ASSERT_EQ(1u, escaped.size());
  // Escape has to send the same name and the same empty data as a click on the dialog's "No"
  // button.
  EXPECT_EQ("quitConfirmationNoClicked", escaped[0].name);
  EXPECT_EQ("", escaped[0].data);
  EXPECT_EQ("", host_->State()["dialog"].asString());

  // Only an in-app installer offers to install the desktop app alone.
  EXPECT_FALSE(host_->Shown("#progress-ignore-product"));
  Json::Value inApp = InitializeData("en_US");
  inApp["inAppInstaller"] = true;
  // The flag is part of the start data, so the page is loaded again and given new data through
  // "reinitialize".
  ASSERT_TRUE(host_->Reload());
  host_->Send("reinitialize", Compact(inApp));
  host_->Send("showProgressScreen", "");
  host_->Settle();
  // The reload made the page announce itself again; that message is dropped so that the click is
  // judged alone.
  host_->Take();
  ASSERT_TRUE(host_->Shown("#progress-ignore-product"));
  host_->Click("#progress-ignore-product");
  EXPECT_EQ((std::vector<std::string>{"ignoreProductInstall"}), Names(host_->Take()));
}

// Takes the ten button kinds from the catalogue, works out from each alert's data what a button
// should do, and compares the click with that. An alert without a button word must hide that
// button.
TEST_F(PageDialogsTest, AlertButtonsShowAndSendPerKind) {
  // Collects the outcomes that were really reached. The comparison after the loops fails if a
  // changed catalogue no longer leads to one of them, which the loops alone would not notice.
  std::set<std::string> branches;
  for (int kind = 0; kind <= 9; ++kind) {
    const Json::Value alert = Alert("showErrorAlert buttonsKind=" + std::to_string(kind));
    const Json::Value& buttons = alert["buttonsData"];
    // The word completes both the data's member names and the element id: "primary" gives
    // primaryButtonStr, primaryButtonActionStr and #alert-primary.
    for (const std::string which : {"primary", "secondary"}) {
      const std::string word = buttons[which + "ButtonStr"].asString();
      const std::string action = buttons[which + "ButtonActionStr"].asString();
      // An alert with showQuitConfirm "true" does not quit by itself: its quit button sends
      // "cancelButtonClicked" instead. Comparing as text works for a JSON boolean too, because
      // true reads as "true".
      const bool quitsNow = action == "onQuit" && buttons["showQuitConfirm"].asString() != "true";
      // The consent box only matters where the alert quits at once: both of its states then.
      std::vector<bool> boxStates{true};
      if (quitsNow && alert["hrvData"]["enableHrv"].asBool()) boxStates.push_back(false);
      for (const bool boxChecked : boxStates) {
        SCOPED_TRACE("kind " + std::to_string(kind) + " " + which + (boxChecked ? "" : " box unchecked"));
        // Each pass goes back to the welcome screen. A pass that quits leaves the page on
        // "quitting", and the next one would then find the screen it is waiting for already there.
        host_->Send("showWelcomeScreen", R"({"showElevationInfo":false,"showSSOInfo":false})");
        ShowAlert(alert);
        ASSERT_EQ("error", host_->State()["dialog"].asString());
        const std::string id = "#alert-" + which;
        ASSERT_EQ(!word.empty(), host_->Shown(id));
        // With the button hidden there is nothing to click, so the loop over the box states ends
        // and the next button follows.
        if (word.empty()) break;
        // Guards the comparison below: if the key were missing from the table, an empty button
        // would match the empty expectation.
        EXPECT_NE("", T("vli.button." + word));
        EXPECT_EQ(T("vli.button." + word), host_->Text(id));
        ASSERT_EQ(alert["hrvData"]["enableHrv"].asBool(), host_->Shown("#alert-hrv"));
        bool box = false;
        if (host_->Shown("#alert-hrv")) {
          // The starting state is checked before the box is touched. The unchecked pass then
          // clicks it once, while the other pass leaves it alone and so needs an alert whose box
          // starts checked.
          EXPECT_EQ(alert["hrvData"]["hrvConsentPrechecked"].asBool(),
                    host_->Eval("document.querySelector('#alert-hrv').checked").asBool());
          if (!boxChecked) host_->Click("#alert-hrv");
          box = host_->Eval("document.querySelector('#alert-hrv').checked").asBool();
          EXPECT_EQ(boxChecked, box);
        }
        host_->Take();
        ASSERT_TRUE(host_->Click(id));
        host_->Settle();
        const std::vector<PageMessage> sent = host_->Take();
        const Json::Value state = host_->State();
        ASSERT_EQ(1u, sent.size()) << Compact(alert);
        // The presence of an address decides between the two confirm actions. With one, the page
        // opens it and keeps the alert, so the person can still choose; without one, it asks for a
        // retry and closes the alert.
        if (action == "onConfirm" && buttons.isMember("confirmActionUrl")) {
          branches.insert("open");
          EXPECT_EQ("openurl", sent[0].name);
          EXPECT_EQ(buttons["confirmActionUrl"].asString(), sent[0].data);
          EXPECT_EQ("error", state["dialog"].asString());
        } else if (action == "onConfirm") {
          branches.insert("retry");
          EXPECT_EQ("retryClicked", sent[0].name);
          EXPECT_EQ("", state["dialog"].asString());
        } else if (!quitsNow) {
          branches.insert("ask");
          EXPECT_EQ("cancelButtonClicked", sent[0].name);
          EXPECT_EQ("", state["dialog"].asString());
        } else {
          // The box value is also false when the alert offers no box, so both situations count as
          // "not checked" and both must send a consent of false.
          branches.insert(box ? "quit, box checked" : "quit, box not checked");
          EXPECT_EQ("quitConfirmationYesClicked", sent[0].name);
          Json::Value expected;
          expected["feedback"] = "";
          expected["hrvConsentValue"] = box;
          EXPECT_EQ(expected, ParseJson(sent[0].data)) << sent[0].data;
          EXPECT_EQ("", state["dialog"].asString());
          EXPECT_EQ("quitting", state["screen"].asString());
        }
      }
    }
  }
  EXPECT_EQ((std::set<std::string>{"open", "retry", "ask", "quit, box checked", "quit, box not checked"}),
            branches);

  // Without the log-collection offer there is no box, and quitting says no consent.
  Json::Value plain = Alert("showIncompatibilityDialog");
  ShowAlert(plain);
  // This kind has its own dialog name but the same element and button ids as the other alerts, so
  // #alert-primary works here too.
  EXPECT_EQ("incompatibility", host_->State()["dialog"].asString());
  EXPECT_FALSE(host_->Shown("#alert-hrv"));
  host_->Take();
  ASSERT_TRUE(host_->Click("#alert-primary"));
  const std::vector<PageMessage> sent = host_->Take();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("quitConfirmationYesClicked", sent[0].name);
  EXPECT_EQ(ParseJson(R"({"feedback":"","hrvConsentValue":false})"), ParseJson(sent[0].data));
}

// The message text is looked up in the table, then its placeholders are filled or the parameter is
// added at the end. The alerts follow one another without being closed, so new texts also have to
// replace the old ones.
TEST_F(PageDialogsTest, AlertMessageTakesItsParameterAndAppName) {
  struct Case {
    std::string errorType;
    std::string param;
    std::string appendAtEnd;
    std::string shown;
  };
  // A text that is not a key passes through unchanged, which lets these cases use whole sentences.
  // With appendAtEnd "true" the parameter follows after one space: "The download stopped." becomes
  // "The download stopped. Velmora Helper".
  const Case cases[] = {
      {"Close {errorParam} before you go on.", "Velmora Helper", "false", "Close Velmora Helper before you go on."},
      {"The download stopped.", "Velmora Helper", "true", "The download stopped. Velmora Helper"},
      {"{appName} needs {errorParam}.", "macOS 14", "false", "Velmora needs macOS 14."},
      {"vli.no.such.key", "", "false", "vli.no.such.key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errorType);
    // Each case starts from its own copy of the example, so a parameter from the case before
    // cannot remain.
    Json::Value alert = Alert("showErrorAlert buttonsKind=1");
    alert["errorType"] = c.errorType;
    alert["errorParam"] = c.param;
    alert["appendParamsAtEnd"] = c.appendAtEnd;
    ShowAlert(alert);
    EXPECT_EQ(c.shown, host_->Text("#alert-message"));
  }
  // A title whose key the table lacks shows as the key.
  Json::Value alert = Alert("showErrorAlert buttonsKind=1");
  alert["errorTitle"] = "vli.no.such.title";
  ShowAlert(alert);
  EXPECT_EQ("vli.no.such.title", host_->Text("#alert-title"));
  // With just the title replaced, the message and the code still come from the example. The code
  // is searched for inside its text, so the words around it may change.
  EXPECT_EQ(T("vli.error.generic"), host_->Text("#alert-message"));
  EXPECT_NE(std::string::npos, host_->Text("#alert-code").find("201"));
}

TEST_F(PageDialogsTest, FixLinesAndMoreInfoSendTheirMessages) {
  struct Fix {
    std::string id;
    std::string name;  // sent on a click; "" when the line is text only
    std::string data;
  };
  // The id decides what a line is. "file:" is cut off and the rest is sent as the path; some ids
  // become a button with their own message; the others are plain text. Both edit-location ids send
  // the same message, so the native side cannot tell them apart.
  const Fix fixes[] = {
      {"vli.fix.checkConnection", "", ""},
      {"mac.openActivityMonitor", "openTaskManager", ""},
      {"product.openVLD", "openVLD", ""},
      {"product.editLocation", "editLocationClicked", ""},
      {"product.editLocationFreeSpace", "editLocationClicked", ""},
      {"file:/Library/Logs/Velmora Install.log", "openFileURL", "/Library/Logs/Velmora Install.log"},
      {"updateOS", "", ""},
  };
  Json::Value alert = Alert("showErrorAlert errorFixes additionalErrorDescription");
  // The example's own fixes are thrown away and replaced by the table above, so the positions in
  // the list match the positions in the table.
  alert["errorFixes"] = Json::Value(Json::arrayValue);
  for (const Fix& fix : fixes) alert["errorFixes"].append(fix.id);
  alert["moreInfoLink"] = "https://www.example.com/velmora/help/206";
  ShowAlert(alert);
  // One list item per fix, in the given order: item 0 is a full translation key, and item 6,
  // "updateOS", is found as "vli.fix.updateOS". Adding a fix in the middle moves these positions.
  EXPECT_EQ(static_cast<int>(std::size(fixes)), host_->Eval("document.querySelectorAll('#alert-fixes li').length").asInt());
  EXPECT_EQ(T("vli.fix.checkConnection"), host_->Eval("document.querySelectorAll('#alert-fixes li')[0].textContent.trim()").asString());
  EXPECT_EQ(T("vli.fix.updateOS"), host_->Eval("document.querySelectorAll('#alert-fixes li')[6].textContent.trim()").asString());
  EXPECT_EQ("The server did not answer.", host_->Text("#alert-details"));
  // Seven fixes less the two that are text only leaves five buttons.
  EXPECT_EQ(5, host_->Eval("document.querySelectorAll('#alert-fixes button[data-fix]').length").asInt());
  for (size_t i = 0; i < std::size(fixes); ++i) {
    if (fixes[i].name.empty()) continue;
    SCOPED_TRACE(fixes[i].id);
    // The alert is shown again before each click, so a click finds the same dialog whether or not
    // the one before closed it.
    ShowAlert(alert);
    host_->Take();
    // CSS counts children from 1 and the table from 0, so the file entry at index 5 is looked up
    // as nth-child(6).
    const std::string item = "#alert-fixes li:nth-child(" + std::to_string(i + 1) + ") button[data-fix]";
    if (fixes[i].name == "openFileURL") {
      // The path is visible in the line, so the person can see which file the button will open.
      EXPECT_NE(std::string::npos, host_->Text(item).find(fixes[i].data));
    }
    ASSERT_TRUE(host_->Click(item));
    const std::vector<PageMessage> sent = host_->Take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(fixes[i].name, sent[0].name);
    EXPECT_EQ(fixes[i].data, sent[0].data);
  }

  ShowAlert(alert);
  host_->Take();
  // One click gives two messages with the same address, in this order: the report that the link
  // was used, then the request to open it.
  ASSERT_TRUE(host_->Click("#alert-more-info"));
  const std::vector<PageMessage> sent = host_->Take();
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ("errorLinkClicked", sent[0].name);
  EXPECT_EQ("https://www.example.com/velmora/help/206", sent[0].data);
  EXPECT_EQ("openurl", sent[1].name);
  EXPECT_EQ("https://www.example.com/velmora/help/206", sent[1].data);
  EXPECT_EQ(PageHost::PageUrl(), host_->Eval("location.href").asString());  // the page stays

  // An empty address has to hide the link that the alert before still showed.
  alert["moreInfoLink"] = "";
  ShowAlert(alert);
  EXPECT_FALSE(host_->Shown("#alert-more-info"));
}

// Walks the quit dialog through its ways out. Yes sends one JSON object with the feedback and the
// consent and goes to the quitting screen; No and Escape send the bare choice and leave the screen
// as it was.
TEST_F(PageDialogsTest, QuitConfirmationSendsTheChoiceAndTheBox) {
  const Json::Value withBox = ParseJson(
      CatalogueLine("showQuitConfirmationFeedback screen=2 webSSOMode=false showElevationInfo=true")["data"].asString());
  // Copying a JSON value copies its contents, so switching the box off here leaves withBox as it
  // was.
  Json::Value withoutBox = withBox;
  withoutBox["hrvData"]["enableHrv"] = false;
  struct Case {
    Json::Value data;
    std::string choice;  // "" = none
    std::string box;     // "checked", "unchecked" or "absent"
    bool yes;
    std::string key;     // "" = a click
  };
  // The cases mix a choice or none, the three states of the box, and leaving by button or key. A
  // choice has to be one of the options in the example, or the click on it fails the test.
  const Case cases[] = {
      {withBox, "", "checked", true, ""},
      {withBox, "NoPermissions", "unchecked", true, ""},
      {withBox, "DontKnowAdmin", "checked", true, ""},
      {withoutBox, "ChangedMind", "absent", true, ""},
      {withoutBox, "", "absent", true, ""},
      {withBox, "InstallDifferentApp", "checked", false, ""},
      {withBox, "", "checked", false, ""},
      {withBox, "SomethingElse", "checked", false, "Escape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice + " " + c.box + (c.yes ? " yes" : " no") + " " + c.key);
    // A case that answers yes leaves the page on "quitting", so each case first goes back to the
    // welcome screen, to which a "No" has to return.
    host_->Send("showWelcomeScreen", R"({"showElevationInfo":true,"showSSOInfo":false})");
    host_->SendJson("showQuitConfirmation", c.data);
    host_->Settle();
    ASSERT_EQ("quitConfirmation", host_->State()["dialog"].asString());
    // The focus starts on "No", the answer that keeps the installer running.
    EXPECT_EQ("quit-no", Focused());
    // One choice per option, each labelled with its text.
    const Json::Value& options = c.data["feedbackOptions"];
    ASSERT_EQ(static_cast<int>(options.size()),
              host_->Eval("document.querySelectorAll('input[name=\"quit-feedback\"]').length").asInt());
    // The text is read through the input's label, so the label has to be tied to its option. A
    // missing option or label gives null, which reads as "" and fails against a translated text.
    for (const Json::Value& option : options)
      EXPECT_EQ(T("vli.feedback." + option.asString()),
                host_->Eval("(function(){var i = document.querySelector('input[name=\"quit-feedback\"][value=\"" +
                            option.asString() + "\"]'); return i && i.labels.length ? i.labels[0].textContent.trim() : null;})()")
                    .asString());
    EXPECT_EQ(c.box != "absent", host_->Shown("#quit-hrv"));
    // The box is expected to start checked, so the "checked" cases do not touch it and just
    // "unchecked" clicks it.
    if (c.box == "unchecked") host_->Click("#quit-hrv");
    if (c.box != "absent") {
      EXPECT_EQ(c.box == "checked", host_->Eval("document.querySelector('#quit-hrv').checked").asBool());
    }
    if (!c.choice.empty()) {
      ASSERT_TRUE(host_->Click("input[name=\"quit-feedback\"][value=\"" + c.choice + "\"]"));
    }
    // The queue is emptied after the choice and the box have been set, so the one message expected
    // below is the answer itself.
    host_->Take();
    if (!c.key.empty()) host_->Key(c.key);
    else ASSERT_TRUE(host_->Click(c.yes ? "#quit-yes" : "#quit-no"));
    host_->Settle();
    const std::vector<PageMessage> sent = host_->Take();
    ASSERT_EQ(1u, sent.size());
    const Json::Value state = host_->State();
    EXPECT_EQ("", state["dialog"].asString());
    if (c.yes) {
      EXPECT_EQ("quitConfirmationYesClicked", sent[0].name);
      const Json::Value data = ParseJson(sent[0].data);
      Json::Value expected;
      // A choice is wrapped as JSON inside a text: "NoPermissions" gives the text
      // {"feedbackOption":"NoPermissions"}. Without a choice the feedback is an empty text, not an
      // empty object.
      expected["feedback"] = c.choice.empty() ? "" : "{\"feedbackOption\":\"" + c.choice + "\"}";
      // An absent box counts as no consent, the same as an unchecked one.
      expected["hrvConsentValue"] = c.box == "checked";
      // The feedback is a text that is itself JSON: its value counts, not its spacing.
      Json::Value got = data;
      ASSERT_TRUE(got["feedback"].isString()) << sent[0].data;
      if (!c.choice.empty()) {
        EXPECT_EQ(ParseJson(expected["feedback"].asString()), ParseJson(got["feedback"].asString()));
        // Once the inner JSON has been compared, its text is set to the expected one. The
        // comparison of the whole object then judges the other members and would still catch an
        // extra one.
        got["feedback"] = expected["feedback"];
      }
      EXPECT_EQ(expected, got) << sent[0].data;
      EXPECT_EQ("quitting", state["screen"].asString());
    } else {
      EXPECT_EQ("quitConfirmationNoClicked", sent[0].name);
      // Here the choice travels as plain text, unlike the wrapped feedback of a "Yes". Without a
      // choice the data is "".
      EXPECT_EQ(c.choice, sent[0].data);
      EXPECT_EQ("welcome", state["screen"].asString());
    }
  }
}

TEST_F(PageDialogsTest, ProxyFormSendsItsFieldsAndForgetsThePassword) {
  struct Case {
    bool remember;
    std::string submit;  // "login", "enter" or "cancel"
  };
  // The cases run on one page without a reload, so each also shows what the form kept from the one
  // before.
  const Case cases[] = {{true, "login"}, {false, "login"}, {false, "enter"}, {true, "cancel"}};
  // The quote, the backslash and the angle brackets would break JSON or markup put together
  // without escaping. The value has to arrive unchanged.
  const std::string password = "p\"ss w0rd\\<x>";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.submit + (c.remember ? " remember" : ""));
    host_->Send("showProxyAlert", "");
    host_->Settle();
    ASSERT_EQ("proxy", host_->State()["dialog"].asString());
    EXPECT_EQ("password", host_->Eval("document.querySelector('#proxy-password').type").asString());
    // From the second case on, this shows that reopening the form does not bring back the password
    // typed before.
    EXPECT_EQ("", host_->Eval("document.querySelector('#proxy-password').value").asString());
    host_->Type("#proxy-user", "corp\\proxy user");
    host_->Type("#proxy-password", password);
    // The box may still hold the last case's setting, so it is clicked just when it differs from
    // the one wanted.
    if (host_->Eval("document.querySelector('#proxy-remember').checked").asBool() != c.remember)
      host_->Click("#proxy-remember");
    host_->Take();
    if (c.submit == "enter") host_->Key("Enter");
    else host_->Click(c.submit == "login" ? "#proxy-login" : "#proxy-cancel");
    host_->Settle();
    const std::vector<PageMessage> sent = host_->Take();
    ASSERT_EQ(1u, sent.size());
    if (c.submit == "cancel") {
      // Cancelling sends the same message name as leaving an alert without quitting.
      EXPECT_EQ("cancelButtonClicked", sent[0].name);
    } else {
      EXPECT_EQ("proxyAlertLoginButtonClicked", sent[0].name);
      Json::Value expected;
      expected["userName"] = "corp\\proxy user";
      expected["password"] = password;
      // The flag is sent as the text "true" or "false". A JSON boolean would not compare equal
      // here.
      expected["rememberMe"] = c.remember ? "true" : "false";
      EXPECT_EQ(expected, ParseJson(sent[0].data)) << sent[0].data;
    }
    EXPECT_EQ("", host_->State()["dialog"].asString());
    // The field has to be empty once the dialog is closed, after a cancel as well as after a
    // login.
    EXPECT_EQ("", host_->Eval("document.querySelector('#proxy-password').value").asString());
  }
}

// Follows one survey from the first question to its summary: answer, go back, answer differently,
// skip the last question, continue. After each step the queue is read, so the messages are tied to
// the click that caused them.
TEST_F(PageDialogsTest, SurveyIsWalkedThrough) {
  // Gives the survey a screen to cover, which has to return when the survey is over.
  host_->Send("showProgressScreen", "");
  host_->Settle();
  host_->Take();
  host_->Send("loadSurvey",
              R"({"intentCategory":"install","summary":"Thank you.","questions":[)"
              R"({"id":"q1","text":"What will you use Velmora for?","answers":["Work","Fun"]},)"
              R"({"id":"q2","text":"How often?","answers":["Daily","Weekly","Rarely"]}]})");
  host_->Settle();
  // Builds the one form that these messages share. The data member is itself a text: a question
  // id, an id with an answer such as "q1:Fun", or the summary's JSON.
  auto rendered = [](const std::string& type, const std::string& data) {
    Json::Value v;
    v["type"] = type;
    v["intentCategory"] = "install";
    v["data"] = data;
    return v;
  };
  // Checks everything sent since the last look, in order. A null value stands for empty data. A
  // failed assertion inside a lambda leaves just the lambda, so the test goes on after a wrong
  // count.
  auto expect = [&](const std::vector<std::pair<std::string, Json::Value>>& wanted) {
    const std::vector<PageMessage> sent = host_->Take();
    ASSERT_EQ(wanted.size(), sent.size()) << (sent.empty() ? "" : sent[0].name);
    for (size_t i = 0; i < wanted.size(); ++i) {
      EXPECT_EQ(wanted[i].first, sent[i].name);
      if (wanted[i].second.isNull()) EXPECT_EQ("", sent[i].data);
      else EXPECT_EQ(wanted[i].second, ParseJson(sent[i].data)) << sent[i].data;
    }
  };
  EXPECT_EQ("survey", host_->State()["screen"].asString());
  expect({{"surveyRendered", rendered("question", "q1")}});
  EXPECT_EQ("What will you use Velmora for?", host_->Text("#survey-question"));
  EXPECT_EQ(ParseJson(R"(["Work","Fun"])"),
            host_->Eval("Array.from(document.querySelectorAll('#survey-answers button')).map(b => b.textContent.trim())"));

  // Answers are numbered from 0, so "1" is "Fun". The answer is reported first, and then the next
  // question reports that it is shown.
  host_->Click("#survey-answers button[data-answer=\"1\"]");
  expect({{"surveyAction", rendered("Answered", "q1:Fun")}, {"surveyRendered", rendered("question", "q2")}});
  EXPECT_EQ("How often?", host_->Text("#survey-question"));
  host_->Click("#survey-back");
  {
    // The two messages are read by hand because the expected data of the "back" action is not
    // fixed here, just its type and category.
    const std::vector<PageMessage> sent = host_->Take();
    ASSERT_EQ(2u, sent.size());
    const Json::Value back = ParseJson(sent[0].data);
    EXPECT_EQ("surveyAction", sent[0].name);
    EXPECT_EQ("back", back["type"].asString());
    EXPECT_EQ("install", back["intentCategory"].asString());
    EXPECT_EQ(rendered("question", "q1"), ParseJson(sent[1].data));
  }
  // This answers q1 a second time. The summary below lists "Work" alone, so the new answer has to
  // replace "Fun" and not be added to it.
  host_->Click("#survey-answers button[data-answer=\"0\"]");
  expect({{"surveyAction", rendered("Answered", "q1:Work")}, {"surveyRendered", rendered("question", "q2")}});
  host_->Click("#survey-skip");
  const std::vector<PageMessage> last = host_->Take();
  ASSERT_EQ(3u, last.size());
  EXPECT_EQ("surveyAction", last[0].name);
  EXPECT_EQ(rendered("Skipped", "q2"), ParseJson(last[0].data));
  // The skip is reported first; the two messages after it may come in either order, so their names
  // are compared as a multiset and the loop below tells them apart by name.
  std::multiset<std::string> rest{last[1].name, last[2].name};
  EXPECT_EQ((std::multiset<std::string>{"surveyAllQuestionsAnswered", "surveyRendered"}), rest);
  for (size_t i = 1; i < 3; ++i) {
    // The summary carries the answers given (the skipped question has none); the installer
    // posts them from it.
    if (last[i].name == "surveyRendered")
      EXPECT_EQ(rendered("summary", R"({"intentCategory":"install","answers":[{"questionId":"q1","answer":"Work"}]})"),
                ParseJson(last[i].data));
    else EXPECT_EQ("", last[i].data);
  }
  ASSERT_TRUE(host_->Shown("#survey-summary-continue"));
  host_->Click("#survey-summary-continue");
  expect({{"summaryContinueClicked", Json::Value()}});
  // The install's progress, which the survey covered, is back.
  EXPECT_EQ("progress", host_->State()["screen"].asString());
}

// The content managers hand the page their replies inside an envelope; a failed survey must
// not take the screen the install is showing.
TEST_F(PageDialogsTest, ContentEnvelopesAreOpenedAndAFailedSurveyKeepsTheScreen) {
  // A screen other than the survey's is needed here, so that a survey taking over despite its
  // error would be seen.
  host_->Send("showMainScreen", "");
  host_->Settle();
  host_->Take();
  // The trailing line break is part of the test: the envelope has to be understood with it. A
  // failed survey also sends nothing, so the native side gets no report of a question that was not
  // shown.
  host_->Send("loadSurvey", "{\"data\":{},\"error\":\"true\"}\n");
  host_->Settle();
  EXPECT_EQ("main", host_->State()["screen"].asString());
  EXPECT_TRUE(host_->Take().empty());

  // The error flag is a text. In JavaScript the text "false" counts as true in a plain condition,
  // so the page has to compare it, or this good survey would be dropped as a failure.
  host_->Send("loadSurvey",
              R"({"data":{"intentCategory":"install","questions":[)"
              R"({"id":"q1","text":"What will you use Velmora for?","answers":["Work"]}]},"error":"false"})");
  host_->Settle();
  EXPECT_EQ("survey", host_->State()["screen"].asString());
  EXPECT_EQ("What will you use Velmora for?", host_->Text("#survey-question"));

  host_->Send("loadOnboarding",
              R"({"data":{"cards":[{"id":"c1","title":"Open Velmora","text":"x"}]},"error":"false"})");
  host_->Settle();
  EXPECT_EQ("onboarding", host_->State()["screen"].asString());
  EXPECT_EQ("Open Velmora", host_->Text("#onboarding-title"));
  // A failed onboarding is handled differently from a failed survey: its screen shows the empty
  // notice, and the card from the reply before has to disappear.
  host_->Send("loadOnboarding", "{\"data\":{},\"error\":\"true\"}\n");
  host_->Settle();
  EXPECT_TRUE(host_->Shown("#onboarding-empty"));
  EXPECT_FALSE(host_->Shown("#onboarding-card"));
}

// Walks two cards forward, back and to the end. A move sends an action that names the card being
// left, then a report that names the card now shown.
TEST_F(PageDialogsTest, OnboardingCardsAreWalkedThrough) {
  host_->Send("loadOnboarding",
              R"({"cards":[{"id":"c1","title":"Open Velmora","text":"Find it in your applications."},)"
              R"({"id":"c2","title":"Sign in","text":"Use your Zorvo account."}]})");
  host_->Settle();
  // The report of a shown card. The sequence is its position counted from 1 and sent as text, and
  // the unused members are present as empty texts.
  auto rendered = [](const std::string& card, const std::string& sequence) {
    return ParseJson(R"({"type":"render","screen":"onboarding","card":")" + card + R"(","value":"",)"
                     R"("sequence":")" + sequence + R"(","errorCode":"","errorType":"","errorDesc":"","view_type":"card"})");
  };
  // The report of a click. The count of "2" is the number of cards in this test, so adding a card
  // above means changing it here.
  auto action = [](const std::string& sub, const std::string& card, const std::string& sequence) {
    return ParseJson(R"({"context_guid":"","type":"click","subType":")" + sub + R"(","value":")" + card +
                     R"(","sequence":")" + sequence + R"(","count":"2"})");
  };
  auto expect = [&](const std::vector<std::pair<std::string, Json::Value>>& wanted) {
    const std::vector<PageMessage> sent = host_->Take();
    ASSERT_EQ(wanted.size(), sent.size());
    for (size_t i = 0; i < wanted.size(); ++i) {
      EXPECT_EQ(wanted[i].first, sent[i].name);
      EXPECT_EQ(wanted[i].second, ParseJson(sent[i].data)) << sent[i].data;
    }
  };
  EXPECT_EQ("onboarding", host_->State()["screen"].asString());
  expect({{"onboardingRendered", rendered("c1", "1")}});
  EXPECT_EQ("Open Velmora", host_->Text("#onboarding-title"));
  EXPECT_EQ("Find it in your applications.", host_->Text("#onboarding-text"));
  host_->Click("#onboarding-next");
  // Going on from the first card sends "next" with c1 and "1", and then the render of c2 with "2".
  expect({{"onboardingAction", action("next", "c1", "1")}, {"onboardingRendered", rendered("c2", "2")}});
  EXPECT_EQ("Sign in", host_->Text("#onboarding-title"));
  host_->Click("#onboarding-prev");
  expect({{"onboardingAction", action("prev", "c2", "2")}, {"onboardingRendered", rendered("c1", "1")}});
  host_->Click("#onboarding-next");
  expect({{"onboardingAction", action("next", "c1", "1")}, {"onboardingRendered", rendered("c2", "2")}});
  // On the last card the same button ends the walk: it reports "done" for c2 instead of "next".
  host_->Click("#onboarding-next");
  const std::vector<PageMessage> done = host_->Take();
  // Just the first message is fixed here; what may follow the end of the onboarding is left open.
  ASSERT_FALSE(done.empty());
  EXPECT_EQ("onboardingAction", done[0].name);
  EXPECT_EQ(action("done", "c2", "2"), ParseJson(done[0].data));
}

}  // namespace
}  // namespace velmora_test
