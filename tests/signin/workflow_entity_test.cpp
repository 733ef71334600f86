/*
 * Checks how workflow JSON becomes a WorkflowEntity and how it is written out again. A table pairs
 * each input text with the expected success flag and an optional check on the record, and one loop
 * runs the rows through Parse. The later tests join Parse to Serialize: they look at which keys
 * the writer puts out, read its own output back, and feed in damaged text. The tests share only
 * constant data, so none of them depends on another having run.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <random>
#include <sstream>
#include <string>

#include "signin/identity/WorkflowEntity.h"
#include "TestJson.h"

namespace {

namespace tolv = zorvo::tolv::internal;

using velmora_test::ExpectJson;

// The check is a plain function pointer, so a lambda fits here only while it captures nothing.
// Rows that expect failure carry nullptr, as there is no record to look at.
struct ParseCase {
  // Goes into the failure trace; the rows share one loop, so a source line alone would not tell
  // which one broke.
  const char* name;
  const char* text;
  // Expected both of the flag that Parse sets and of whether it returns a record.
  bool ok;
  // Checks on the record when ok.
  void (*check)(const tolv::WorkflowEntity&);
};

// Serves "{}" and "null" alike: a null root counts as an object with nothing in it. The on-abort
// value 0 is also what the word "abort" gives, so the getter cannot tell a default from an
// explicit choice.
void Empty(const tolv::WorkflowEntity& w) {
  EXPECT_EQ(w.GetType(), "");
  EXPECT_EQ(w.GetId(), "");
  EXPECT_EQ(w.GetEntryUrl(), "");
  EXPECT_EQ(w.GetInterceptUrl(), "");
  EXPECT_FALSE(w.GetChainedWorkflow());
  EXPECT_EQ(w.GetOnAbort(), 0);
  EXPECT_EQ(w.GetInitialAuth(), nullptr);
  EXPECT_EQ(w.GetMinDimensions(), nullptr);
  EXPECT_EQ(w.GetInitialDimensions(), nullptr);
  EXPECT_EQ(w.GetPostAuthWorkflow(), nullptr);
}

// A wrong type is handled at one of two levels. Text for chainedWorkflow or an array for id fails
// the whole parse, while text for initialAuth, a bad dimension or an unreadable postAuthWorkflow
// only leaves that member null. Words for onAbort match in any case, and an unknown one such as
// "later" gives 0.
const ParseCase kParseCases[] = {
    {"empty object", "{}", true, Empty},
    {"null", "null", true, Empty},
    {"array root", "[1]", false, nullptr},
    {"string root", "\"text\"", false, nullptr},
    {"number root", "42", false, nullptr},
    {"invalid", "{\"id\":", false, nullptr},
    {"retry lower case", R"({"onAbort": "retry"})", true,
     [](const tolv::WorkflowEntity& w) { EXPECT_EQ(w.GetOnAbort(), 2); }},
    {"continue mixed case", R"({"onAbort": "Continue"})", true,
     [](const tolv::WorkflowEntity& w) { EXPECT_EQ(w.GetOnAbort(), 1); }},
    {"abort any case", R"({"onAbort": "aBoRt"})", true,
     [](const tolv::WorkflowEntity& w) { EXPECT_EQ(w.GetOnAbort(), 0); }},
    {"other abort word", R"({"onAbort": "later"})", true,
     [](const tolv::WorkflowEntity& w) { EXPECT_EQ(w.GetOnAbort(), 0); }},
    {"numbers as text", R"({"version": 1, "id": true, "type": null})", true,
     [](const tolv::WorkflowEntity& w) {
       // Scalars are taken as text, so the number 1 reads as "1" and true as "true". A null reads
       // like a missing key.
       EXPECT_EQ(w.GetVersion(), "1");
       EXPECT_EQ(w.GetId(), "true");
       EXPECT_EQ(w.GetType(), "");
     }},
    {"default response type",
     R"({"entryUrl": "https://e/", "initialAuth": {"clientId": "c", "scope": "s"}})", true,
     [](const tolv::WorkflowEntity& w) {
       // A failed ASSERT returns from this lambda, which keeps the lines below from using a null
       // pointer.
       ASSERT_NE(w.GetInitialAuth(), nullptr);
       EXPECT_EQ(w.GetInitialAuth()->GetResponseType(), "token");
       // Client id, scope and entry address are all present here; the row without a scope shows
       // the answer turning false.
       EXPECT_TRUE(w.RequiresInitialAuth());
     }},
    {"null response type stays empty",
     R"({"initialAuth": {"clientId": "c", "scope": "s", "responseType": null}})", true,
     [](const tolv::WorkflowEntity& w) {
       ASSERT_NE(w.GetInitialAuth(), nullptr);
       // The "token" default is for a missing key only. A null that is present gives empty text
       // instead.
       EXPECT_EQ(w.GetInitialAuth()->GetResponseType(), "");
       EXPECT_FALSE(w.RequiresInitialAuth());  // no entry address
     }},
    {"initial auth without scope",
     R"({"entryUrl": "https://e/", "initialAuth": {"clientId": "c"}})", true,
     [](const tolv::WorkflowEntity& w) { EXPECT_FALSE(w.RequiresInitialAuth()); }},
    {"initial auth as a string", R"({"entryUrl": "https://e/", "initialAuth": "{}"})", true,
     [](const tolv::WorkflowEntity& w) { EXPECT_EQ(w.GetInitialAuth(), nullptr); }},
    {"dimension of the wrong type",
     R"({"initialDimensions": {"width": "800", "height": 600},
         "minDimensions": {"width": 1.9, "height": true},
         "maxDimensions": {"width": 5000000000}})",
     true,
     [](const tolv::WorkflowEntity& w) {
       // One bad side drops the pair: "800" is text, so the valid height of 600 is lost with it.
       EXPECT_EQ(w.GetInitialDimensions(), nullptr);
       ASSERT_NE(w.GetMinDimensions(), nullptr);
       // Numbers and booleans do convert: 1.9 is cut to 1, and true counts as 1.
       EXPECT_EQ(w.GetMinDimensions()->GetWidth(), 1);
       EXPECT_EQ(w.GetMinDimensions()->GetHeight(), 1);
       // 5000000000 is above 2147483647, the largest signed 32-bit value, and no height is given.
       // The pair is dropped, not wrapped to some other width.
       EXPECT_EQ(w.GetMaxDimensions(), nullptr);
     }},
    {"chained as a string", R"({"chainedWorkflow": "true"})", false, nullptr},
    {"chained as a number", R"({"chainedWorkflow": 2})", true,
     [](const tolv::WorkflowEntity& w) { EXPECT_TRUE(w.GetChainedWorkflow()); }},
    {"id as an array", R"({"id": []})", false, nullptr},
    {"comments and trailing text", "// note\n{\"id\": \"a\"} trailing", true,
     [](const tolv::WorkflowEntity& w) { EXPECT_EQ(w.GetId(), "a"); }},
    {"nested inheritance",
     R"({"type": "T", "id": "outer", "instanceId": "i", "version": "2", "onAbort": "RETRY",
         "interceptUrl": "https://x/", "minDimensions": {"width": 10, "height": 20},
         "entryUrl": "https://outer/", "initialContent": "c",
         "postAuthWorkflow": {"entryUrl": "https://inner/",
                              "minDimensions": {"width": 1, "height": 2},
                              "maxDimensions": {"width": 3, "height": 4}}})",
     true,
     [](const tolv::WorkflowEntity& w) {
       // The nested object names only an entry address and two dimension pairs, so the six values
       // checked first must have come down from the outer workflow.
       auto post = w.GetPostAuthWorkflow();
       ASSERT_NE(post, nullptr);
       EXPECT_EQ(post->GetType(), "T");
       EXPECT_EQ(post->GetId(), "outer");
       EXPECT_EQ(post->GetInstanceId(), "i");
       EXPECT_EQ(post->GetVersion(), "2");
       EXPECT_EQ(post->GetInterceptUrl(), "https://x/");
       EXPECT_EQ(post->GetOnAbort(), 2);
       // The entry address is the nested one's own, and the outer initial content "c" is not
       // passed down.
       EXPECT_EQ(post->GetEntryUrl(), "https://inner/");
       EXPECT_EQ(post->GetInitialContent(), "");
       ASSERT_NE(post->GetMinDimensions(), nullptr);
       // For dimensions the outer value wins where there is one: 10 replaces the nested 1. The
       // outer workflow has no maximum, so the nested width of 3 stays.
       EXPECT_EQ(post->GetMinDimensions()->GetWidth(), 10);
       ASSERT_NE(post->GetMaxDimensions(), nullptr);
       EXPECT_EQ(post->GetMaxDimensions()->GetWidth(), 3);
     }},
    {"nested own abort kept",
     R"({"onAbort": "RETRY", "postAuthWorkflow": {"onAbort": "ABORT", "id": "inner"}})", true,
     [](const tolv::WorkflowEntity& w) {
       ASSERT_NE(w.GetPostAuthWorkflow(), nullptr);
       // An explicit "ABORT" is 0, the same number as the default. Inheritance must therefore go
       // by whether the key was present; going by the value would put the outer 2 here.
       EXPECT_EQ(w.GetPostAuthWorkflow()->GetOnAbort(), 0);
       EXPECT_EQ(w.GetPostAuthWorkflow()->GetId(), "inner");
     }},
    {"unreadable nested left out", R"({"id": "a", "postAuthWorkflow": {"type": []}})", true,
     [](const tolv::WorkflowEntity& w) { EXPECT_EQ(w.GetPostAuthWorkflow(), nullptr); }},
};

TEST(WorkflowEntityTest, ParseCases) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.name);
    // Starts as the opposite of the expected flag, so a Parse that leaves it untouched fails the
    // row.
    bool ok = !c.ok;
    std::unique_ptr<tolv::WorkflowEntity> workflow = tolv::WorkflowEntity::Parse(c.text, ok);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(workflow != nullptr, c.ok);
    // An ASSERT that fails inside the check leaves only the check, and the loop goes on to the
    // next row.
    if (workflow && c.check) c.check(*workflow);
  }
}

TEST(WorkflowEntityTest, WriterNullsAndOmissions) {
  bool ok = false;
  auto workflow = tolv::WorkflowEntity::Parse(
      R"({"id": "a", "unauthenticatedEntryUrl": "https://plain/", "onAbort": "continue"})", ok);
  ASSERT_TRUE(ok);
  std::string text;
  ASSERT_TRUE(workflow->Serialize(text));
  const Json::Value root = ExpectJson(text);
  // Absent members are written in two ways: these two appear as explicit nulls, while the ones in
  // the list below have no key at all.
  EXPECT_TRUE(root.isMember("initialDimensions"));
  EXPECT_TRUE(root["initialDimensions"].isNull());
  EXPECT_TRUE(root.isMember("initialContent"));
  EXPECT_TRUE(root["initialContent"].isNull());
  for (const char* absent : {"unauthenticatedEntryUrl", "initialAuth", "minDimensions",
                             "maxDimensions", "postAuthWorkflow"}) {
    EXPECT_FALSE(root.isMember(absent)) << absent;
  }
  // The input said "continue"; the writer puts out its own upper-case word, not the text it was
  // given.
  EXPECT_EQ(root["onAbort"].asString(), "CONTINUE");
  // The input has no such key, so the writer must supply a real false.
  EXPECT_TRUE(root["chainedWorkflow"].isBool());
  // Searching the raw text also catches the address under some other key, which the isMember check
  // would miss.
  EXPECT_EQ(text.find("https://plain/"), std::string::npos);
}

// A written workflow reads back whole, its initial-auth parameters included.
TEST(WorkflowEntityTest, RoundTripKeepsInitialAuth) {
  const char* source = R"({"type": "EMBEDDED_BROWSER_WORKFLOW", "id": "w", "instanceId": "i",
      "version": "3", "entryUrl": "https://e/", "interceptUrl": "https://x/",
      "chainedWorkflow": true, "onAbort": "RETRY", "initialContent": "<p/>",
      "initialAuth": {"clientId": "cid", "scope": "openid", "responseType": "code"},
      "minDimensions": {"width": 1, "height": 2}, "maxDimensions": {"width": 3, "height": 4},
      "initialDimensions": {"width": 5, "height": 6},
      "postAuthWorkflow": {"entryUrl": "https://next/"}})";
  bool ok = false;
  auto first = tolv::WorkflowEntity::Parse(source, ok);
  ASSERT_TRUE(ok);
  std::string text;
  ASSERT_TRUE(first->Serialize(text));
  // Must be a nested object: the table shows that initialAuth given as a string is dropped on
  // reading.
  EXPECT_TRUE(ExpectJson(text)["initialAuth"].isObject());
  auto second = tolv::WorkflowEntity::Parse(text, ok);
  ASSERT_TRUE(ok);
  ASSERT_NE(second->GetInitialAuth(), nullptr);
  EXPECT_EQ(second->GetInitialAuth()->GetClientId(), "cid");
  EXPECT_EQ(second->GetInitialAuth()->GetScope(), "openid");
  EXPECT_EQ(second->GetInitialAuth()->GetResponseType(), "code");
  EXPECT_TRUE(second->RequiresInitialAuth());
  std::string again;
  ASSERT_TRUE(second->Serialize(again));
  // Compares two outputs of the writer, not the source, so spacing and key order in the source do
  // not matter. It also shows that a second pass through inheritance for the nested workflow
  // changes nothing.
  EXPECT_EQ(again, text);
}

// Truncated and mutated documents never crash the reader or the writer.
TEST(WorkflowEntityTest, DamagedDocumentsNeverCrash) {
  const std::string source = R"({"type": "T", "id": "a", "onAbort": "RETRY",
      "initialAuth": {"clientId": "c", "scope": "s"}, "chainedWorkflow": false,
      "minDimensions": {"width": 1, "height": 2},
      "postAuthWorkflow": {"postAuthWorkflow": {"entryUrl": "https://n/"}}})";
  // A fixed seed gives the same edits on each run, so a failing round can be repeated.
  std::mt19937 random(39);
  const char kBytes[] = "{}[]\":,0-9.eE tfnul\\\x01\xff";
  // The bound is inclusive: cut 0 tries empty text and the last cut tries the whole document.
  for (size_t cut = 0; cut <= source.size(); ++cut) {
    bool ok = false;
    auto workflow = tolv::WorkflowEntity::Parse(source.substr(0, cut), ok);
    std::string text;
    if (workflow) workflow->Serialize(text);
  }
  for (int round = 0; round < 2000; ++round) {
    std::string text = source;
    // One to four edits, each replacing a byte in place, so the length stays the same. Two edits
    // may land on the same position.
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = random() % text.size();
      // Subtracting one leaves out the terminating zero of the literal.
      text[at] = kBytes[random() % (sizeof kBytes - 1)];
    }
    bool ok = false;
    auto workflow = tolv::WorkflowEntity::Parse(text, ok);
    // Damage may still leave valid JSON, so either outcome is accepted as long as flag and pointer
    // agree.
    EXPECT_EQ(ok, workflow != nullptr);
    std::string out;
    if (workflow) {
      EXPECT_TRUE(workflow->Serialize(out));
    }
  }
  // None of the 5000 levels is closed, so the text is invalid at any depth limit. What matters is
  // that the reader comes back with a failure and does not run out of stack.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "{\"postAuthWorkflow\":";
  bool ok = true;
  tolv::WorkflowEntity::Parse(deep, ok);
  EXPECT_FALSE(ok);
}

}  // namespace
