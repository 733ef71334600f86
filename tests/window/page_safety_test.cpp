// What the page does with outside text and secrets: markup shows as text and runs nothing; no
// token, password or e-mail reaches a log line, the document or the page's storage; data of the
// wrong shape fails nothing.
#include "PageFixture.h"

namespace velmora_test {
namespace {

// Markup that would make elements, and run a message, if the page took it as markup.
const std::string kMarkup =
    "<img src=x onerror=\"JSObject.messageFromHtml('ran','')\"><b id=\"made\">bold</b>"
    "<script>JSObject.messageFromHtml('ran','')</script>";

// Both helpers hold no state. The tests work through the fixture's host_, which sends messages
// into a live page and reads back what the page shows, sends and logs.
class PageSafetyTest : public PageTest {
 protected:
  // The selector goes into the script as a JSON string, so quotes inside it are escaped and cannot
  // end the script's own literal.
  int Count(const std::string& selector) {
    return host_->Eval("document.querySelectorAll(" + Compact(Json::Value(selector)) + ").length").asInt();
  }
  // The catalogue line carries its data as JSON text. Parsing it anew on each call gives every
  // case its own copy, so a case can spoil one field and leave the rest as the catalogue has it.
  static Json::Value Alert() {
    return ParseJson(CatalogueLine("showErrorAlert errorFixes additionalErrorDescription")["data"].asString());
  }
};

TEST_F(PageSafetyTest, OutsideTextIsShownAsText) {
  // An empty shown means the element's text need only contain the markup, not equal it. A true
  // sends allows messages from the page but does not demand one.
  struct Case {
    std::string what;
    std::string name;
    Json::Value data;
    std::string selector;  // where the text shows
    std::string shown;     // its whole text
    bool sends;            // the screen reports itself
  };
  Json::Value profile;
  profile["email"] = kMarkup;
  Json::Value param = Alert();
  // The placeholder stands mid-sentence, so the parameter must land there: "Close " + markup + "
  // first." The flag is the text "false", not a JSON boolean.
  param["errorType"] = "Close {errorParam} first.";
  param["errorParam"] = kMarkup;
  param["appendParamsAtEnd"] = "false";
  Json::Value atEnd = Alert();
  // With no placeholder in the sentence, the parameter is expected after it, parted by one space.
  atEnd["errorType"] = "Close these first:";
  atEnd["errorParam"] = kMarkup;
  Json::Value details = Alert();
  details["additionalErrorDescription"] = kMarkup;
  Json::Value fix = Alert();
  fix["errorFixes"] = Json::Value(Json::arrayValue);
  fix["errorFixes"].append("file:/tmp/" + kMarkup);
  // Compact turns the markup into a quoted JSON string. Its own double quotes would otherwise end
  // the field early, and the case would test broken JSON instead of markup.
  const std::string survey =
      R"({"intentCategory":"x","questions":[{"id":"q1","text":)" + Compact(Json::Value(kMarkup)) +
      R"(,"answers":[)" + Compact(Json::Value(kMarkup)) + R"(]}]})";
  const std::string onboarding = R"({"cards":[{"id":"c1","title":)" + Compact(Json::Value(kMarkup)) +
                                 R"(,"text":)" + Compact(Json::Value(kMarkup)) + "}]}";
  const Case cases[] = {
      {"e-mail", "updateUserProfile", profile, "#topbar-email", kMarkup, false},
      {"parameter", "showErrorAlert", param, "#alert-message", "Close " + kMarkup + " first.", false},
      {"parameter at the end", "showErrorAlert", atEnd, "#alert-message", "Close these first: " + kMarkup, false},
      {"details", "showErrorAlert", details, "#alert-details", kMarkup, false},
      {"file fix", "showErrorAlert", fix, "#alert-fixes", "", false},
      {"survey question", "loadSurvey", Json::Value(survey), "#survey-question", kMarkup, true},
      {"survey answer", "loadSurvey", Json::Value(survey), "#survey-answers button", kMarkup, true},
      {"onboarding title", "loadOnboarding", Json::Value(onboarding), "#onboarding-title", kMarkup, true},
      {"onboarding text", "loadOnboarding", Json::Value(onboarding), "#onboarding-text", kMarkup, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(host_->Fresh("en_US"));
    // The page may have images, scripts and bold text of its own, so the counts are taken after
    // the fresh load and before the message. Only a difference counts as a failure.
    const int images = Count("img"), scripts = Count("script"), bold = Count("b");
    // Survey and onboarding data is already JSON text and goes out unchanged. Compacting it would
    // wrap it in quotes once more and send a string instead of an object.
    host_->Send(c.name, c.data.isString() ? c.data.asString() : Compact(c.data));
    host_->Settle();
    SpinFor(200);  // an image's error handler would run by now
    if (c.shown.empty()) {
      EXPECT_NE(std::string::npos, host_->Text(c.selector).find(kMarkup));
    }
    else
      EXPECT_EQ(c.shown, host_->Eval("document.querySelector(" + Compact(Json::Value(c.selector)) +
                                     ").textContent.trim()").asString());
    // Markup taken as markup would add one img, one script and one b. The counts are needed beside
    // the "ran" check, because a script element inserted through innerHTML does not run and so
    // would send nothing.
    EXPECT_EQ(images, Count("img"));
    EXPECT_EQ(scripts, Count("script"));
    EXPECT_EQ(bold, Count("b"));
    EXPECT_EQ(0, Count("#made"));
    for (const PageMessage& m : host_->Take()) {
      EXPECT_NE("ran", m.name);
      if (!c.sends) { ADD_FAILURE() << "sent " << m.name; }
    }
    for (const std::string& error : host_->TakeErrors()) ADD_FAILURE() << "page error: " << error;
  }
}

// The secrets go in by three routes: well-formed messages, misshapen ones and typing. Afterwards
// each way out is searched for them. The searches use the bare token, so they match with or
// without its "Bearer " prefix.
TEST_F(PageSafetyTest, SecretsStayOutOfLogsDocumentAndStorage) {
  const std::string token = "SECRET-TOKEN";
  const std::string email = "secret.person@example.com";
  const std::string password = "PROXY-PASSWORD-123";
  Json::Value messaging = ParseJson(CatalogueLine("initMessagingClient")["data"].asString());
  messaging["accessToken"] = "Bearer " + token;
  host_->SendJson("initMessagingClient", messaging);
  host_->Send("updateUserProfile", "{\"email\":\"" + email + "\"}");
  host_->Send("showProgressScreen", "");
  // Data of the wrong shape, carrying the secrets, where a careless page would log what it got.
  host_->Send("initMessagingClient", "[\"Bearer " + token + "\"]");
  host_->Send("initMessagingClient", "{\"accessToken\":{\"Bearer\":\"" + token + "\"}");
  host_->Send("updateUserProfile", "{\"email\":[\"" + email + "\"]}");
  // This text stops being JSON after the first string. A parser's error may quote its input, so
  // logging that error could give the e-mail away.
  host_->Send("updateUserProfile", "\"" + email + "\" is not JSON");
  host_->Send("showErrorAlert", "{\"errorType\":5,\"errorParam\":{\"p\":\"" + token + "\"},\"buttonsData\":\"" + email + "\"}");
  host_->Settle();
  // A person asks for help, types the proxy credentials and logs in.
  host_->Click("#help-button");
  host_->Click("#help-chat");
  host_->Send("showProxyAlert", "");
  host_->Settle();
  host_->Type("#proxy-user", email);
  host_->Type("#proxy-password", password);
  host_->Click("#proxy-login");
  host_->Settle();
  SpinFor(200);

  bool loggedIn = false;
  for (const PageMessage& m : host_->Take()) {
    // This message is how the credentials leave the page on purpose, so it alone is exempt from
    // the search. The flag proves that the login really happened; without it the password checks
    // could pass with nothing sent.
    if (m.name == "proxyAlertLoginButtonClicked") {
      loggedIn = true;
      continue;
    }
    for (const std::string& secret : {token, email, password})
      EXPECT_EQ(std::string::npos, m.data.find(secret)) << m.name << " carries a secret: " << m.data;
  }
  EXPECT_TRUE(loggedIn);
  for (const LogLine& line : host_->PageLog())
    for (const std::string& secret : {token, email, password})
      EXPECT_EQ(std::string::npos, line.message.find(secret)) << "logged: " << line.message;
  // The page's own errors (the shapes above) are not this test's subject.
  host_->TakeErrors();

  const std::string document = host_->Eval("document.documentElement.outerHTML").asString();
  // Guards the searches below: an empty or failed serialisation would hold no secret either. The
  // e-mail is not searched for here, since the top bar shows it.
  EXPECT_NE(std::string::npos, document.find("<body"));
  EXPECT_EQ(std::string::npos, document.find(token));
  EXPECT_EQ(std::string::npos, document.find(password));
  // Each entry is joined as key=value, so a secret used as a key is found as well as one stored as
  // a value.
  const Json::Value stored = host_->Eval(
      "(function(){var out = []; [localStorage, sessionStorage].forEach(function (s) {"
      " for (var i = 0; i < s.length; ++i) out.push(s.key(i) + '=' + s.getItem(s.key(i))); }); return out;})()");
  for (const Json::Value& entry : stored) {
    EXPECT_EQ(std::string::npos, entry.asString().find(token)) << entry.asString();
    EXPECT_EQ(std::string::npos, entry.asString().find(email)) << entry.asString();
  }
  // outerHTML does not include what was typed into a field, so the password field is read
  // separately. It must be empty after the login.
  EXPECT_EQ("", host_->Eval("document.querySelector('#proxy-password').value").asString());
}

// Data of the wrong shape (the native side passes outside data through) fails nothing.
TEST_F(PageSafetyTest, DataOfTheWrongShapeFailsNothing) {
  struct Case {
    std::string name;
    std::string data;
    std::string screen;  // the screen it shows, "" when it only changes details
  };
  // Most of these parse but have the wrong type, at the top or under the right key; "{" and the
  // empty text do not parse at all. Each goes to both screens, which makes 16 cases.
  const char* shapes[] = {"5", "[1,2]", "{\"questions\":5}", "{\"cards\":{\"id\":1}}", "null", "\"text\"", "{", ""};
  std::vector<Case> cases;
  for (const char* shape : shapes) {
    cases.push_back({"loadSurvey", shape, "survey"});
    cases.push_back({"loadOnboarding", shape, "onboarding"});
  }
  // Here the list itself is right and its elements are wrong: a number, a null and an object with
  // mistyped fields.
  cases.push_back({"loadSurvey", R"({"questions":[5,null,{"id":7,"answers":"x"}]})", "survey"});
  cases.push_back({"loadOnboarding", R"({"cards":[5,null,{"id":7,"title":[]}]})", "onboarding"});
  for (const char* shape : {"5", "[]", "{\"showElevationInfo\":\"yes\"}", "{"})
    cases.push_back({"showWelcomeScreen", shape, ""});
  // One object spoils fields of several messages at once, so the same text serves all six names: 6
  // names by 4 shapes, 24 cases.
  for (const char* name : {"showErrorAlert", "showQuitConfirmation", "updateProgress", "updateUserProfile",
                           "initMessagingClient", "showGDPRScreen"})
    for (const char* shape : {"5", "[]", "{\"buttonsData\":7,\"feedbackOptions\":\"x\",\"hrvData\":1,"
                                          "\"errorFixes\":{},\"progress\":\"abc\",\"email\":{}}", "{"})
      cases.push_back({name, shape, ""});
  // The page is not reloaded between cases, so each one starts from what the earlier ones left. A
  // failure may therefore depend on the order.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.data);
    host_->Send(c.name, c.data);
    host_->Settle();
    if (!c.screen.empty()) { EXPECT_EQ(c.screen, host_->State()["screen"].asString()); }
    // The survey screen must appear, yet with no usable question it must send nothing.
    if (c.name == "loadSurvey")
      for (const PageMessage& m : host_->Take()) ADD_FAILURE() << "sent " << m.name << " " << m.data;
    if (c.name == "loadOnboarding") {
      // Showing the screen is not enough, it must also hold some text. innerText leaves out hidden
      // text, so a message present but not displayed would not pass.
      EXPECT_NE("", host_->Eval("document.querySelector('#screen-onboarding').innerText.trim()").asString());
    }
    host_->Take();
    for (const std::string& error : host_->TakeErrors()) ADD_FAILURE() << "page error: " << error;
    for (const std::string& problem : host_->Problems()) ADD_FAILURE() << problem;
  }
  // The page still works.
  host_->Send("showWelcomeScreen", R"({"showElevationInfo":false,"showSSOInfo":false})");
  host_->Settle();
  ASSERT_TRUE(host_->Click("#welcome-continue"));
  const std::vector<PageMessage> sent = host_->Take();
  ASSERT_FALSE(sent.empty());
  // Only the last message is compared, because showing the screen may have sent others before the
  // click.
  EXPECT_EQ("welcomeContinue", sent.back().name);
}

}  // namespace
}  // namespace velmora_test
