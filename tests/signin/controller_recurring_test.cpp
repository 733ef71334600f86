/*
 * Posts triggers to a controller over a fake principal store and checks what its recurring check
 * makes of them: the auth state, the session's principal, the stored token and the notifications
 * sent to the owner. A test typically starts the controller, then puts the store, the session
 * principal and the auth state into the wanted position, posts through ForceProfileRefresh and
 * waits for a condition with a time bound. Sign-out requests notify on threads of their own, so
 * exact counts of notifications are taken after the controller is destroyed, which waits for those
 * threads.
 */
#include <chrono>
#include <string>

#include "controller_session_fixture.h"

namespace controller_test {
namespace {

using ctl::AuthCheckTrigger;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kBoundMs = 20000;  // waits that end at once unless something is wrong
// The session and the store are compared by token: the same token in both stands for the same
// user, and kOtherToken in the store stands for another one.
const char kSignedInToken[] = "device-token-of-this-session";
const char kOtherToken[] = "device-token-of-another-app";

using ControllerRecurringTest = SessionFixture;

// The search resumes one character after the last match, so overlapping matches count too: "aa"
// occurs twice in "aaa". A text that is the beginning of a longer message is also counted inside
// that message.
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// Each trigger meets each auth state: what the session, the store and the owner see after.
TEST_F(ControllerRecurringTest, EachTriggerInEachStateActsAsTheTableSays) {
  enum Stored { kSame, kOther, kAbsent };
  struct Case {
    const char* label;
    AuthCheckTrigger trigger;
    uint32_t state;
    Stored stored;
    uint32_t stateAfter;
    bool signedOutLocally;  // session emptied, one LocalSignout notification
    bool storeRemoved;      // the library invalidated the device token
  };
  // The outcome depends on the state as well as on the trigger. An invalid token while pending
  // still removes the stored token but sends no LocalSignout. A sign-in elsewhere while signed in
  // is decided by the store: the session's own token keeps the session, another token or none
  // empties it and leaves the state pending.
  const Case cases[] = {
      {"token invalid while signed in", ctl::DeviceTokenInvalidated, ctl::SignedIn, kSame,
       ctl::SignedOut, true, true},
      {"token invalid while pending", ctl::DeviceTokenInvalidated, ctl::SignInPending, kSame,
       ctl::SignedOut, false, true},
      {"token invalid while signed out", ctl::DeviceTokenInvalidated, ctl::SignedOut, kSame,
       ctl::SignedOut, false, false},
      {"signed out elsewhere while signed in", ctl::SSOSignOut, ctl::SignedIn, kSame,
       ctl::SignedOut, true, false},
      {"signed out elsewhere while pending", ctl::SSOSignOut, ctl::SignInPending, kSame,
       ctl::SignedOut, true, false},
      {"signed out elsewhere while signed out", ctl::SSOSignOut, ctl::SignedOut, kSame,
       ctl::SignedOut, false, false},
      {"signed in elsewhere as this user", ctl::SSOSignIn, ctl::SignedIn, kSame, ctl::SignedIn,
       false, false},
      {"signed in elsewhere as another user", ctl::SSOSignIn, ctl::SignedIn, kOther,
       ctl::SignInPending, true, false},
      {"signed in elsewhere, nothing stored", ctl::SSOSignIn, ctl::SignedIn, kAbsent,
       ctl::SignInPending, true, false},
      {"signed in elsewhere while signed out", ctl::SSOSignIn, ctl::SignedOut, kSame,
       ctl::SignInPending, false, false},
      {"signed in elsewhere while pending", ctl::SSOSignIn, ctl::SignInPending, kOther,
       ctl::SignInPending, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    {
      std::lock_guard<std::mutex> lock(noticesMutex_);
      notices_.clear();
    }
    // Nothing is stored while the controller starts, so the start-up does not find the token that
    // the row before may have left. The row's own token goes in after it.
    store_->Set(6);
    Start(true);
    if (c.stored == kAbsent) {
      store_->Set(6);
    } else {
      store_->Set(0, c.stored == kSame ? kSignedInToken : kOtherToken);
    }
    // Session and state are set after the start-up, which does work of its own on them, and before
    // the trigger is posted, so the check meets the row's combination.
    SetSessionPrincipal(kSignedInToken);
    RecurringPeer::SetAuthState(*controller_, c.state);
    // The store lives through the whole table and its count is not reset, so a row looks at the
    // difference: with 1 removal before it, a row that removes must end at 2.
    const int removedBefore = store_->Removed();

    controller_->ForceProfileRefresh(c.trigger, 0);
    // A cleared trigger is the sign that the check has dealt with it; the state, the store and the
    // session are read after that.
    ASSERT_TRUE(velmora_test::WaitUntil(
        [&] { return RecurringPeer::PendingTrigger(*controller_) == ctl::None; }, kBoundMs));
    EXPECT_EQ(RecurringPeer::AuthState(*controller_), c.stateAfter);
    EXPECT_EQ(store_->Removed() - removedBefore, c.storeRemoved ? 1 : 0);
    // The library's invalidation empties the session store as well.
    const bool sessionEmpty = c.signedOutLocally || c.storeRemoved;
    EXPECT_EQ(SessionPrincipal(), sessionEmpty ? "" : kSignedInToken);
    // The sign-out's own request notifies on its thread; a wrong one shows in the session above.
    if (c.signedOutLocally) {
      EXPECT_TRUE(velmora_test::WaitUntil(
          [&] { return !NoticesOf(ctl::RequestDataAPI::LocalSignout).empty(); }, kBoundMs));
    }
    controller_.reset();  // every request run has ended

    // Taken after the controller is gone, so that a second or unwanted sign-out notification that
    // came late would be in the list as well.
    const std::vector<Notice> signouts = NoticesOf(ctl::RequestDataAPI::LocalSignout);
    ASSERT_EQ(signouts.size(), c.signedOutLocally ? 1u : 0u);
    if (c.signedOutLocally) {
      // A local sign-out reaches the owner as a data notification whose profile result succeeded
      // and holds an empty user document, not as a failure.
      EXPECT_EQ(signouts[0].kind, 'd');
      EXPECT_EQ(signouts[0].status, 0);
      EXPECT_EQ(signouts[0].document, "{}");
    }
  }
}

// The user part of the profile goes with a local sign-out; whoever read it before keeps it.
TEST_F(ControllerRecurringTest, ALocalSignoutEmptiesTheUserOfTheProfile) {
  Start(true);
  RecurringPeer::SetUser(*controller_, R"({"userId": "user-41", "email": "u41@example.test"})");
  ASSERT_EQ(RecurringPeer::UserId(*controller_), "user-41");
  RecurringPeer::SetAuthState(*controller_, ctl::SignedIn);
  controller_->ForceProfileRefresh(ctl::SSOSignOut, 0);
  // The sign-out runs on a request thread, so the user is read after its notification and not
  // straight after the post.
  ASSERT_TRUE(velmora_test::WaitUntil(
      [&] { return !NoticesOf(ctl::RequestDataAPI::LocalSignout).empty(); }, kBoundMs));
  EXPECT_EQ(RecurringPeer::UserId(*controller_), "");
}

// Posting works from construction on; the check acts on such a trigger once it runs, at the
// trigger's own deadline rather than a period later.
TEST_F(ControllerRecurringTest, ATriggerPostedBeforeTheStartIsActedOnAtOnce) {
  controller_ = Make();
  controller_->ForceProfileRefresh(ctl::SSOSignIn, 0);
  // The period here is the default 30 minutes while the wait below ends after 20 seconds, so the
  // test passes only if the earlier post set a deadline that the start respects.
  StartUp(true);
  EXPECT_TRUE(velmora_test::WaitUntil(
      [&] { return RecurringPeer::AuthState(*controller_) == ctl::SignInPending; }, kBoundMs));
  EXPECT_EQ(RecurringPeer::PendingTrigger(*controller_), ctl::None);
}

TEST_F(ControllerRecurringTest, ADeadlineWithoutATriggerOnlyReschedules) {
  const milliseconds period(50);
  Start(true, true, period);
  SetSessionPrincipal(kSignedInToken);
  RecurringPeer::SetAuthState(*controller_, ctl::SignedIn);
  const auto first = RecurringPeer::Deadline(*controller_);
  // With a period of 50 ms the deadline has to move at least 100 ms beyond the one first read,
  // which shows that the check kept running with nothing posted.
  ASSERT_TRUE(velmora_test::WaitUntil(
      [&] { return RecurringPeer::Deadline(*controller_) >= first + 2 * period; }, kBoundMs));
  EXPECT_EQ(RecurringPeer::PendingTrigger(*controller_), ctl::None);
  EXPECT_EQ(RecurringPeer::AuthState(*controller_), static_cast<uint32_t>(ctl::SignedIn));
  EXPECT_EQ(SessionPrincipal(), kSignedInToken);
  controller_.reset();
  EXPECT_TRUE(NoticesOf(ctl::RequestDataAPI::LocalSignout).empty());
  EXPECT_EQ(LogText().find("HandleTriggeredStateChange"), std::string::npos);
}

// A store that refuses or fails a read says nothing about who is signed in: the session stays,
// and the trigger is looked at again at the next check.
TEST_F(ControllerRecurringTest, AnUnreadableStoreNeverSignsTheSessionOut) {
  const milliseconds period(50);
  // Status 6, nothing stored, is not among the failures: it is a valid answer, and the table above
  // shows that it signs the session out.
  for (int32_t failure : {4 /* read denied */, 2 /* read failed */}) {
    SCOPED_TRACE(failure);
    {
      std::lock_guard<std::mutex> lock(noticesMutex_);
      notices_.clear();
    }
    Start(true, true, period);
    store_->Set(failure);
    SetSessionPrincipal(kSignedInToken);
    RecurringPeer::SetAuthState(*controller_, ctl::SignedIn);
    const auto posted = Clock::now();
    controller_->ForceProfileRefresh(ctl::SSOSignIn, 0);
    // Two checks have found the store unreadable.
    ASSERT_TRUE(velmora_test::WaitUntil(
        [&] { return RecurringPeer::Deadline(*controller_) >= posted + 2 * period; }, kBoundMs));
    // The trigger being still pending is what tells a failed read from an answered one: had the
    // check taken the failure for an empty store, the trigger would be gone and the session empty.
    EXPECT_EQ(RecurringPeer::PendingTrigger(*controller_), ctl::SSOSignIn);
    EXPECT_EQ(RecurringPeer::AuthState(*controller_), static_cast<uint32_t>(ctl::SignedIn));
    EXPECT_EQ(SessionPrincipal(), kSignedInToken);

    // Readable again, with another user's token: the kept trigger now signs out.
    store_->Set(0, kOtherToken);
    ASSERT_TRUE(velmora_test::WaitUntil(
        [&] { return RecurringPeer::PendingTrigger(*controller_) == ctl::None; }, kBoundMs));
    EXPECT_EQ(RecurringPeer::AuthState(*controller_), static_cast<uint32_t>(ctl::SignInPending));
    EXPECT_EQ(SessionPrincipal(), "");
    EXPECT_TRUE(velmora_test::WaitUntil(
        [&] { return !NoticesOf(ctl::RequestDataAPI::LocalSignout).empty(); }, kBoundMs));
    // Ends the request threads before the count, so 1 is final: the checks repeated every 50 ms,
    // yet the kept trigger signed out once.
    controller_.reset();
    EXPECT_EQ(NoticesOf(ctl::RequestDataAPI::LocalSignout).size(), 1u);
  }
}

TEST_F(ControllerRecurringTest, TheDestructorWakesTheCheckWithoutActing) {
  Start(true);
  SetSessionPrincipal(kSignedInToken);
  RecurringPeer::SetAuthState(*controller_, ctl::SignedIn);
  // The trigger is put far enough ahead to be still pending when the destructor runs. If the check
  // acted on it when woken, the signed-in session would be emptied.
  controller_->ForceProfileRefresh(ctl::SSOSignOut, 600);
  // The name is cut to 15 characters, the longest that Linux keeps for a thread. Waiting for it
  // makes sure that the destructor meets a running check thread.
  ASSERT_TRUE(
      velmora_test::WaitUntil([] { return ThreadsNamed("tolv-RecurringP") == 1; }, kBoundMs));
  WithinBound("the destructor", kBoundMs, [&] { controller_.reset(); });
  EXPECT_EQ(ThreadsNamed("tolv-RecurringP"), 0u);
  EXPECT_EQ(SessionPrincipal(), kSignedInToken);
  EXPECT_TRUE(NoticesOf(ctl::RequestDataAPI::LocalSignout).empty());
  EXPECT_EQ(LogText().find("HandleTriggeredStateChange"), std::string::npos);
}

TEST_F(ControllerRecurringTest, ASecondStartDoesNothing) {
  const auto before = Clock::now();
  Start(true);
  const auto after = Clock::now();
  EXPECT_EQ(RecurringPeer::IntervalMs(*controller_), 1800000u);
  // The moment of the start is not known exactly, so the deadline is bracketed by the clock before
  // and after it, each plus 30 minutes (1800000 ms).
  const auto deadline = RecurringPeer::Deadline(*controller_);
  EXPECT_GE(deadline, before + std::chrono::minutes(30));
  EXPECT_LE(deadline, after + std::chrono::minutes(30));
  // The watcher and the check thread come up on their own time. Both must be there before the
  // second start, or a thread of the first one could be missing from the counts below.
  ASSERT_TRUE(velmora_test::WaitUntil(
      [&] {
        return RecurringPeer::Watching(*controller_) && ThreadsNamed("tolv-RecurringP") == 1;
      },
      kBoundMs));

  RecurringPeer::StartChecks(*controller_);
  EXPECT_EQ(ThreadsNamed("tolv-RecurringP"), 1u);
  EXPECT_EQ(ThreadsNamed("tolv-AuthStatus"), 1u);
  // Exact equality: a second start that set the deadline anew would put it later than the first.
  EXPECT_EQ(RecurringPeer::Deadline(*controller_), deadline);
  controller_.reset();
  const std::string log = LogText();
  EXPECT_EQ(Occurrences(log, "StartRecurringAuthAndProfileChecks: invoked already"), 1u);
  // The shorter text is also found inside "invoked already", so 2 stands for one start that ran
  // and one that was turned away.
  EXPECT_EQ(Occurrences(log, "StartRecurringAuthAndProfileChecks: invoked"), 2u);
}

}  // namespace
}  // namespace controller_test
