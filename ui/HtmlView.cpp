/*
 * Keeps one web view behind a handle: a delegate from the process-wide factory does the toolkit
 * work, and calls on it are carried to the main thread. create stores the delegate only once its
 * view exists, so a null delegate_ is the one sign of an empty handle that the other methods test.
 * The tasks capture locals and arguments by reference, which relies on the wait flag being true.
 * The URL decoding at the end uses none of this state.
 */
#include "HtmlView.h"

#include <mutex>
#include <utility>

#include "HTMLViewProxyManager.h"
#include "MainThread.h"

namespace {

std::mutex g_factoryMutex;
// Built on first use, so a factory can be set even during static initialisation. Hold
// g_factoryMutex while using the returned reference.
HtmlView::DelegateFactory& Factory() {
  static HtmlView::DelegateFactory factory;
  return factory;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lead byte gives the number of continuation bytes, each adding six bits to code: C3 A9 starts
// at 3 and becomes 3 * 64 + 0x29 = 0xE9. C0 80 gives 0, below the two-byte minimum 0x80, and is
// refused. Empty text passes.
bool IsUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point are not UTF-8.
    static const uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (code < kMinimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

void HtmlView::setDelegateFactory(DelegateFactory factory) {
  std::lock_guard<std::mutex> lock(g_factoryMutex);
  Factory() = std::move(factory);
}

HtmlView::~HtmlView() { destroy(); }

bool HtmlView::create(const HtmlViewInitData& initData) {
  destroy();  // a new view replaces the old one
  DelegateFactory factory;
  {
    // Copied under the lock but called after it is released, so a factory that itself calls
    // setDelegateFactory does not deadlock.
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    factory = Factory();
  }
  if (!factory) return false;
  std::unique_ptr<WebViewDelegate> delegate = factory();
  if (!delegate) return false;
  bool created = false;
  WebViewDelegate* view = delegate.get();
  const bool ran = uithread::RunOnMainThread(
      [&] {
        created = view->createWebView(initData);
        if (created && !initData.initUrl.empty()) view->setUrl(initData.initUrl);
      },
      true);
  if (!ran || !created) {
    // The toolkit object goes on the main thread when the loop still runs.
    uithread::RunOnMainThread([&] { delegate.reset(); }, true);
    // Already null if the task above ran; otherwise the object is destroyed here, on the caller's
    // thread.
    delegate.reset();
    return false;
  }
  delegate_ = std::move(delegate);
  return true;
}

bool HtmlView::destroy() {
  if (!delegate_) return false;
  bool deleted = false;
  WebViewDelegate* view = delegate_.get();
  const bool ran = uithread::RunOnMainThread(
      [&] {
        // The proxy manager's reference goes first, while the delegate can still name its view.
        HTMLViewProxyManager::removeWebViewReference(view->getWebView());
        deleted = view->deleteWebView();
        delegate_.reset();
      },
      true);
  if (!ran) {
    // After the loop: the delegate cleans up what is left in its destructor.
    HTMLViewProxyManager::removeWebViewReference(view->getWebView());
    // deleteWebView was not called on this path, so the result is false although the handle is now
    // empty.
    delegate_.reset();
  }
  return deleted;
}

bool HtmlView::setUrl(const std::string& url) {
  if (!delegate_) return false;
  bool done = false;
  uithread::RunOnMainThread([&] { done = delegate_->setUrl(url); }, true);
  return done;
}

bool HtmlView::sendMessageToView(const std::string& name, const std::string& data) {
  // The delegate queues the message for the main thread itself, keeping the callers' order.
  if (!delegate_) return false;
  return delegate_->sendMessageToView(name, data);
}

void HtmlView::show() {
  if (!delegate_) return;
  uithread::RunOnMainThread([&] { delegate_->showView(); }, true);
}

void HtmlView::hide() {
  if (!delegate_) return;
  uithread::RunOnMainThread([&] { delegate_->hideView(); }, true);
}

// Size comes first here but position first in the delegate: resize(800, 600, 10, 20) becomes
// ResizeView(10, 20, 800, 600).
void HtmlView::resize(int32_t width, int32_t height, int32_t x, int32_t y) {
  if (!delegate_) return;
  uithread::RunOnMainThread([&] { delegate_->ResizeView(x, y, width, height); }, true);
}

void HtmlView::setAuthProxy(const std::string& user, const std::string& password) {
  if (!delegate_) return;
  uithread::RunOnMainThread([&] { delegate_->setAuthProxy(user, password); }, true);
}

bool HtmlView::executeScript(const std::string& script, int32_t frameIndex, std::string& result) {
  if (!delegate_) return false;
  bool done = false;
  uithread::RunOnMainThread([&] { done = delegate_->executeScript(script, frameIndex, result); },
                            true);
  return done;
}

// Bytes are collected in a local and checked as a whole, since one character may span several
// escapes: "%C3%A9" is valid, "%C3" alone is not. A "+" stays a plus sign.
bool URLDecode(const char* text, std::string& decoded) {
  if (text == nullptr) return false;
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    const int high = HexValue(p[1]);
    // p[2] is read only after a valid p[1]; for a "%" at the end of the text, p[1] is the
    // terminator and p[2] would lie beyond it.
    const int low = high < 0 ? -1 : HexValue(p[2]);
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    p += 2;
  }
  if (!IsUtf8(out)) return false;
  decoded = std::move(out);
  return true;
}
