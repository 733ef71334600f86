// Scripts the installer runs in its own view: the page's policy forbids eval, as the installer's
// page does, and they must run all the same.
#include "WindowFixture.h"

namespace velmora_test {
namespace {

TEST_F(WindowTest, ScriptsRunInAPageThatForbidsEval) {
  ViewRecord record;
  GtkWebViewDelegate* view = MakeView(true, &record);
  const std::string url = WritePage(
      "strict", "index.html",
      "<!doctype html><meta charset='utf-8'><meta http-equiv='Content-Security-Policy' "
      "content=\"default-src 'none'; script-src 'unsafe-inline'\"><body data-screen='welcome'>"
      "<script>JSObject.messageFromHtml('ready', '');</script></body>");
  ASSERT_TRUE(view->setUrl(url));
  ASSERT_TRUE(SpinUntil([&] { return !record.messages.empty(); }));
  // The page itself cannot eval.
  EXPECT_EQ("\"refused\"", Run(view, "(function () { try { eval('1'); return 'ran'; }"
                                     " catch (e) { return 'refused'; } })()"));
  EXPECT_EQ("\"welcome\"", Run(view, "document.body.dataset.screen"));
  EXPECT_EQ("{\"sum\":3}", Run(view, "({sum: 1 + 2})"));
}

}  // namespace
}  // namespace velmora_test
