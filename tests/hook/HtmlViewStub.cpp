// TEMPORARY: stands in for ui/HtmlView.cpp until it lands; removed before the branch is done.
#include "HtmlView.h"

namespace {
// One factory shared by all views, built on first use so that the start-up order of static objects
// does not matter.
HtmlView::DelegateFactory& Factory() {
  static HtmlView::DelegateFactory factory;
  return factory;
}
}  // namespace

void HtmlView::setDelegateFactory(DelegateFactory factory) { Factory() = std::move(factory); }
HtmlView::~HtmlView() { destroy(); }
bool HtmlView::create(const HtmlViewInitData& initData) {
  // Fails until a factory is set.
  if (!Factory()) return false;
  delegate_ = Factory()();
  return delegate_ && delegate_->createWebView(initData);
}
bool HtmlView::destroy() {
  // The destructor also comes here, so a view destroyed earlier is left alone.
  if (!delegate_) return false;
  delegate_->deleteWebView();
  delegate_.reset();
  return true;
}
bool HtmlView::executeScript(const std::string& script, int32_t frameIndex, std::string& result) {
  return delegate_ && delegate_->executeScript(script, frameIndex, result);
}
