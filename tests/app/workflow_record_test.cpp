// The workflow's state record and progress record: their wire bytes, what a received record
// must hold to be taken, and how the two processes exchange them through the workflow manager.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ApplicationContext.h"
#include "LogCapture.h"
#include "LoggerRegistry.h"
#include "RecordingContextTest.h"
#include "WorkflowManager.h"
#include "WorkflowStateRecord.h"
#include "WorkflowTypes.h"

namespace {

using velmora_test::CapturingTarget;
using velmora_test::Journal;
using velmora_test::RecordingContextFactory;
namespace WS = WorkflowState;

// Written here rather than taken from the product so that the payload is checked, not echoed.
std::string Base64(const std::string& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Packs three bytes into 24 bits and cuts them into four groups of 6. "abc" is 0x616263, which
    // gives 24, 22, 9, 35 and so "YWJj". The cast to unsigned char matters because char may be
    // signed, and a byte from 0x80 up would otherwise spread its sign over the upper bits.
    const uint32_t v = (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                       static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  // One byte fills two characters, the second padded with four zero bits: "a" gives 24 and 16, so
  // "YQ==".
  if (rest == 1) {
    const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    // Two bytes fill three characters, the last padded with two zero bits: "ab" gives 24, 22 and
    // 8, so "YWI=".
    const uint32_t v = (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Overwrites four bytes in place, lowest first, so 260 (0x0104) becomes 04 01 00 00. The string
// must already reach offset + 4, because nothing here grows it. Negative values are passed as
// their unsigned pattern, -1 as 0xFFFFFFFF.
void PutU32At(std::string& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void PutFloatAt(std::string& bytes, size_t offset, float value) {
  uint32_t bits = 0;
  // Copies the bit pattern; an ordinary conversion would turn 42.5 into the integer 42. It also
  // lets the refusal cases write NaN and the infinities.
  std::memcpy(&bits, &value, sizeof bits);
  PutU32At(bytes, offset, bits);
}

// Every field away from its default, so that a field left behind shows.
WorkflowStateRecord SampleRecord() {
  WorkflowStateRecord record;
  record.currentState = WS::INSTALLING_PRODUCT;
  record.currentUIAction = UIAction::kContinue;
  record.statusKind = StatusKind::kRetry;
  record.errorCode = 48;
  record.isRecoverable = false;
  SetRecordText(record.alertText, "P48");
  SetRecordText(record.errorText, "privateTmp:1023||tmp:493");
  record.errorDetail = "detail";
  record.quitConfirmed = true;
  record.quitConfirmationShowing = true;
  record.zvlUpdateAvailable = false;
  record.installHelperLaunched = false;
  record.progressValue = 42.5f;
  record.currentScreen = WorkflowScreen::MAIN_SCREEN;
  return record;
}

// Compares field by field so that a failure names the field. It includes progressValue, which
// IsSameWorkflowState leaves out, so the two are not interchangeable.
void ExpectSameRecord(const WorkflowStateRecord& actual, const WorkflowStateRecord& expected) {
  EXPECT_EQ(actual.currentState, expected.currentState);
  EXPECT_EQ(actual.currentUIAction, expected.currentUIAction);
  EXPECT_EQ(actual.statusKind, expected.statusKind);
  EXPECT_EQ(actual.errorCode, expected.errorCode);
  EXPECT_EQ(actual.isRecoverable, expected.isRecoverable);
  EXPECT_EQ(actual.alertText, expected.alertText);
  EXPECT_EQ(actual.errorText, expected.errorText);
  EXPECT_EQ(actual.errorDetail, expected.errorDetail);
  EXPECT_EQ(actual.quitConfirmed, expected.quitConfirmed);
  EXPECT_EQ(actual.quitConfirmationShowing, expected.quitConfirmationShowing);
  EXPECT_EQ(actual.zvlUpdateAvailable, expected.zvlUpdateAvailable);
  EXPECT_EQ(actual.installHelperLaunched, expected.installHelperLaunched);
  EXPECT_EQ(actual.progressValue, expected.progressValue);
  EXPECT_EQ(actual.currentScreen, expected.currentScreen);
}

// ---- wire layout ----

TEST(WorkflowRecordWire, EachFieldAtItsOffsetLittleEndian) {
  WorkflowStateRecord record;
  record.currentState = WS::INSTALLING_ZVL;  // 0x1706
  record.currentUIAction = UIAction::kWaitingForUser;
  record.statusKind = StatusKind::kContinue;
  // A negative code checks that the sign survives: -2 is stored as FE FF FF FF.
  record.errorCode = -2;
  record.isRecoverable = true;
  SetRecordText(record.alertText, "K702");
  SetRecordText(record.errorText, "ab");
  record.quitConfirmed = true;
  record.quitConfirmationShowing = false;
  record.zvlUpdateAvailable = true;
  record.installHelperLaunched = false;
  record.progressValue = 42.5f;  // 0x422A0000
  record.currentScreen = WorkflowScreen::GDPR_SCREEN;
  record.errorDetail = "xyz";

  // The fixed part takes 240 bytes and the detail "xyz" three more. Filling with zeros first
  // covers what is not set below: the rest of both text fields, the reserved bytes 217 to 223 and
  // the upper bytes of small numbers.
  std::string expected(243, '\0');
  // Bytes 0 to 16: state, UI action, status kind and error code, four bytes each, then
  // isRecoverable as a single byte. The texts follow at 17 and 117, 100 bytes each.
  const unsigned char head[] = {0x06, 0x17, 0, 0, 8, 0, 0, 0, 3, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF,
                                1};
  for (size_t i = 0; i < sizeof head; ++i) expected[i] = static_cast<char>(head[i]);
  expected.replace(17, 4, "K702");
  expected.replace(117, 2, "ab");
  // The four flags alternate between 1 and 0, so two neighbours written in the wrong order would
  // show.
  expected[224] = 1;
  expected[225] = 0;
  expected[226] = 1;
  expected[227] = 0;
  const unsigned char progress[] = {0x00, 0x00, 0x2A, 0x42};
  for (size_t i = 0; i < sizeof progress; ++i) expected[228 + i] = static_cast<char>(progress[i]);
  expected[232] = 10;
  // The length of the error detail, which itself starts at 240.
  expected[236] = 3;
  expected.replace(240, 3, "xyz");

  const std::string bytes = EncodeWorkflowState(record);
  // The sizes must agree before the loop, which uses one index for both strings.
  ASSERT_EQ(bytes.size(), expected.size());
  for (size_t i = 0; i < bytes.size(); ++i)
    EXPECT_EQ(static_cast<unsigned char>(bytes[i]), static_cast<unsigned char>(expected[i]))
        << "offset " << i;
}

TEST(WorkflowRecordWire, RoundTripKeepsEveryField) {
  WorkflowStateRecord record = SampleRecord();
  record.errorDetail.clear();
  // 700 bytes run through every byte value more than twice, zero included, so a detail handled as
  // a zero-terminated string would come back cut short.
  for (int i = 0; i < 700; ++i) record.errorDetail.push_back(static_cast<char>(i % 256));
  const std::string bytes = EncodeWorkflowState(record);
  ASSERT_EQ(bytes.size(), 240u + 700u);

  WorkflowStateRecord decoded;
  std::string why;
  ASSERT_TRUE(DecodeWorkflowState(bytes, decoded, why)) << why;
  ExpectSameRecord(decoded, record);
  EXPECT_EQ(decoded.progressValue, 42.5f);
  // Encoding the decoded record again also compares the raw bytes, beyond what the field checks
  // see.
  EXPECT_EQ(EncodeWorkflowState(decoded), bytes);
}

TEST(WorkflowRecordWire, ProgressRecordIsTwelveBytes) {
  ProgressRecord progress;
  progress.minutesLeftMin = 3;
  // 260 needs two bytes, 04 01, so a wrong byte order cannot pass unnoticed as it could with a
  // value below 256.
  progress.minutesLeftMax = 260;
  progress.progressPercent = 55;
  const std::string bytes = EncodeProgress(progress);
  // The length is given because the literal holds zero bytes; built from the pointer alone, the
  // string would end after the first byte.
  const std::string expected("\x03\x00\x00\x00\x04\x01\x00\x00\x37\x00\x00\x00", 12);
  EXPECT_EQ(bytes, expected);

  ProgressRecord decoded;
  std::string why;
  ASSERT_TRUE(DecodeProgress(bytes, decoded, why)) << why;
  EXPECT_EQ(decoded, progress);
}

// ---- what a received record must hold ----

// A valid record's bytes with a three-byte error detail.
std::string ValidBytes() {
  WorkflowStateRecord record = SampleRecord();
  record.errorDetail = "abc";
  return EncodeWorkflowState(record);
}

// A named edit applied to a fresh copy of ValidBytes. The test of accepted values uses the same
// type, where the edit must leave the bytes valid.
struct RefusedCase {
  const char* name;
  std::function<void(std::string&)> spoil;
};

TEST(WorkflowRecordDecode, RefusesWhatThisInstallerCannotHaveWritten) {
  // These helpers return the edit itself, to be run later in the loop. It captures offset and
  // value by copy, because the parameters are gone by then.
  const auto setByte = [](size_t offset, unsigned char value) {
    return [offset, value](std::string& b) { b[offset] = static_cast<char>(value); };
  };
  const auto setU32 = [](size_t offset, uint32_t value) {
    return [offset, value](std::string& b) { PutU32At(b, offset, value); };
  };
  const auto setProgress = [](float value) {
    return [value](std::string& b) { PutFloatAt(b, 228, value); };
  };
  // The single-field rows change one thing in otherwise valid bytes, so the refusal can be traced
  // to that field. The length rows set n against the three detail bytes really present: 4 claims
  // too many, 2 and 0 leave some over.
  std::vector<RefusedCase> cases = {
      {"empty", [](std::string& b) { b.clear(); }},
      {"239 bytes", [](std::string& b) { b.resize(239); }},
      {"fixed part only, n says 3", [](std::string& b) { b.resize(240); }},
      {"n above the bytes", setU32(236, 4)},
      {"n below the bytes", setU32(236, 2)},
      {"n zero with bytes left", setU32(236, 0)},
      {"n above 64 KiB with the bytes there",
       [](std::string& b) {
         // The length and the bytes agree here, so only the limit is left to refuse it: 65537 is
         // one more than the 65536 that the next test expects to be accepted.
         b.resize(240);
         b.append(65537, 'd');
         PutU32At(b, 236, 65537);
       }},
      {"n huge", setU32(236, 0xFFFFFFFFu)},
      {"state 0x1001", setU32(0, 0x1001)},
      {"state 0x0102", setU32(0, 0x0102)},
      {"state -1", setU32(0, 0xFFFFFFFFu)},
      {"UI action 2", setU32(4, 2)},
      {"UI action 9", setU32(4, 9)},
      {"UI action -1", setU32(4, 0xFFFFFFFFu)},
      {"status kind -1", setU32(8, 0xFFFFFFFFu)},
      {"status kind 7", setU32(8, 7)},
      {"isRecoverable 2", setByte(16, 2)},
      {"quitConfirmed 2", setByte(224, 2)},
      {"quitConfirmationShowing 2", setByte(225, 2)},
      {"zvlUpdateAvailable 2", setByte(226, 2)},
      {"installHelperLaunched 2", setByte(227, 2)},
      {"alertText without final zero", setByte(116, 'x')},
      {"errorText without final zero", setByte(216, 'x')},
      {"progress NaN", setProgress(std::numeric_limits<float>::quiet_NaN())},
      {"progress infinity", setProgress(std::numeric_limits<float>::infinity())},
      {"progress -infinity", setProgress(-std::numeric_limits<float>::infinity())},
      {"progress -1", setProgress(-1.0f)},
      {"progress 101", setProgress(101.0f)},
      {"progress 100.5", setProgress(100.5f)},
      {"screen -1", setU32(232, 0xFFFFFFFFu)},
      {"screen 13", setU32(232, 13)},
  };
  // The seven bytes between the end of errorText at 216 and the flags at 224 must be zero, each on
  // its own.
  for (size_t offset = 217; offset <= 223; ++offset)
    cases.push_back({"reserved byte not zero", setByte(offset, 1)});

  // Filled with recognisable values so that a decoder that writes some fields before it finds the
  // fault is caught: after a refusal the output must still equal this record.
  const WorkflowStateRecord sentinel = [] {
    WorkflowStateRecord record;
    record.currentState = WS::LAUNCH_VLD;
    record.errorCode = 7;
    SetRecordText(record.alertText, "sentinel");
    record.errorDetail = "keep";
    record.progressValue = 12.5f;
    record.currentScreen = 3;
    return record;
  }();
  for (size_t i = 0; i < cases.size(); ++i) {
    // The index is added because the reserved-byte rows share one name.
    SCOPED_TRACE(std::string(cases[i].name) + " #" + std::to_string(i));
    std::string bytes = ValidBytes();
    cases[i].spoil(bytes);
    WorkflowStateRecord out = sentinel;
    std::string why;
    EXPECT_FALSE(DecodeWorkflowState(bytes, out, why));
    EXPECT_FALSE(why.empty());
    ExpectSameRecord(out, sentinel);
  }
}

TEST(WorkflowRecordDecode, TakesEveryValueThisInstallerCanWrite) {
  std::vector<RefusedCase> cases;
  for (int32_t state :
       {WS::STATE_NONE, WS::ACQUIRE_LOCKS, WS::SHOWING_WELCOME_SCREEN, WS::SHOW_MAIN_SCREEN,
        WS::DOWNLOADING_BRENK, WS::INSTALLING_ZVL, WS::WAITING_TO_LAUNCH_VLD,
        WS::PRODUCT_INSTALL_ERROR, WS::FATAL_ERROR_STATE, WS::TERMINATE_BTX})
    cases.push_back({"state", [state](std::string& b) { PutU32At(b, 0, static_cast<uint32_t>(state)); }});
  // 2 is left out because it is no valid action; the refusal test has it, together with 9, just
  // above the highest value here.
  for (uint32_t action : {0u, 1u, 3u, 4u, 5u, 6u, 7u, 8u})
    cases.push_back({"UI action", [action](std::string& b) { PutU32At(b, 4, action); }});
  // The whole accepted range, 0 to 6; the refusal test covers its two neighbours, -1 and 7.
  for (uint32_t kind : {0u, 1u, 2u, 3u, 4u, 5u, 6u})
    cases.push_back({"status kind", [kind](std::string& b) { PutU32At(b, 8, kind); }});
  // Both ends of the range are accepted, while 100.5 and -1 are refused.
  for (float progress : {0.0f, 0.5f, 100.0f})
    cases.push_back({"progress", [progress](std::string& b) { PutFloatAt(b, 228, progress); }});
  // The first and the last screen number; 13 is refused.
  for (uint32_t screen : {0u, 12u})
    cases.push_back({"screen", [screen](std::string& b) { PutU32At(b, 232, screen); }});
  cases.push_back({"texts of 99 bytes", [](std::string& b) {
                     // 99 bytes from offset 17 end at 115, so the final zero at 116 stays in
                     // place. The error text likewise ends at 215, before its zero at 216.
                     b.replace(17, 99, std::string(99, 'a'));
                     b.replace(117, 99, std::string(99, 'e'));
                   }});
  cases.push_back({"no error detail", [](std::string& b) {
                     b.resize(240);
                     // The length has to follow the resize, since the 3 left by ValidBytes would
                     // no longer match the bytes.
                     PutU32At(b, 236, 0);
                   }});
  cases.push_back({"64 KiB of error detail", [](std::string& b) {
                     b.resize(240);
                     // Exactly the limit, 65536 bytes, is still accepted.
                     b.append(65536, 'd');
                     PutU32At(b, 236, 65536);
                   }});
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].name) + " #" + std::to_string(i));
    std::string bytes = ValidBytes();
    cases[i].spoil(bytes);
    WorkflowStateRecord out;
    std::string why;
    EXPECT_TRUE(DecodeWorkflowState(bytes, out, why)) << why;
    // Being accepted is not enough: encoding must give the same bytes, so a value that was clamped
    // or replaced on the way in would fail.
    EXPECT_EQ(EncodeWorkflowState(out), bytes);
  }
}

TEST(WorkflowRecordDecode, ProgressRefusals) {
  // Builds the bytes with the real encoder, which is also given values that the decoder must
  // refuse, such as 101 percent.
  const auto progress = [](int32_t minMinutes, int32_t maxMinutes, int32_t percent) {
    ProgressRecord record;
    record.minutesLeftMin = minMinutes;
    record.minutesLeftMax = maxMinutes;
    record.progressPercent = percent;
    return EncodeProgress(record);
  };
  // The decoder takes exactly 12 bytes: one fewer, one more and two whole records in a row are all
  // refused. The remaining rows have the right size and one number out of range.
  const struct {
    const char* name;
    std::string bytes;
  } refused[] = {
      {"empty", ""},
      {"11 bytes", progress(1, 2, 3).substr(0, 11)},
      {"13 bytes", progress(1, 2, 3) + std::string(1, '\0')},
      {"24 bytes", progress(1, 2, 3) + progress(1, 2, 3)},
      {"negative minimum", progress(-1, 2, 3)},
      {"negative maximum", progress(1, -5, 3)},
      {"percent -1", progress(1, 2, -1)},
      {"percent 101", progress(1, 2, 101)},
  };
  // Values that differ from each other and from the refused rows, so a partly written output
  // shows.
  ProgressRecord sentinel;
  sentinel.minutesLeftMin = 9;
  sentinel.minutesLeftMax = 10;
  sentinel.progressPercent = 11;
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    ProgressRecord out = sentinel;
    std::string why;
    EXPECT_FALSE(DecodeProgress(c.bytes, out, why));
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(out, sentinel);
  }
  // Both ends of the percentage are accepted, and so are zero minutes for minimum and maximum.
  for (int32_t percent : {0, 100}) {
    ProgressRecord out;
    std::string why;
    EXPECT_TRUE(DecodeProgress(progress(0, 0, percent), out, why)) << why;
    EXPECT_EQ(out.progressPercent, percent);
  }
}

// ---- comparison and texts ----

TEST(WorkflowRecordCompare, EveryFieldButProgressCounts) {
  const WorkflowStateRecord base = SampleRecord();
  // Each row changes one field of a copy of the base, so a field forgotten in the comparison fails
  // under its own name. The row that writes byte 50 of alertText, well past the end of "P48",
  // shows that the whole array is compared and not just the visible text.
  const struct {
    const char* field;
    std::function<void(WorkflowStateRecord&)> change;
  } cases[] = {
      {"currentState", [](WorkflowStateRecord& r) { r.currentState = WS::TERMINATE_BTX; }},
      {"currentUIAction", [](WorkflowStateRecord& r) { r.currentUIAction = UIAction::kQuit; }},
      {"statusKind", [](WorkflowStateRecord& r) { r.statusKind = StatusKind::kWait; }},
      {"errorCode", [](WorkflowStateRecord& r) { r.errorCode = 49; }},
      {"isRecoverable", [](WorkflowStateRecord& r) { r.isRecoverable = true; }},
      {"alertText", [](WorkflowStateRecord& r) { SetRecordText(r.alertText, "P49"); }},
      {"alertText past its end", [](WorkflowStateRecord& r) { r.alertText[50] = 'z'; }},
      {"errorText", [](WorkflowStateRecord& r) { SetRecordText(r.errorText, "other"); }},
      {"errorDetail", [](WorkflowStateRecord& r) { r.errorDetail += "!"; }},
      {"quitConfirmed", [](WorkflowStateRecord& r) { r.quitConfirmed = false; }},
      {"quitConfirmationShowing",
       [](WorkflowStateRecord& r) { r.quitConfirmationShowing = false; }},
      {"zvlUpdateAvailable", [](WorkflowStateRecord& r) { r.zvlUpdateAvailable = true; }},
      {"installHelperLaunched", [](WorkflowStateRecord& r) { r.installHelperLaunched = true; }},
      {"currentScreen", [](WorkflowStateRecord& r) { r.currentScreen = 12; }},
  };
  EXPECT_TRUE(IsSameWorkflowState(base, base));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    WorkflowStateRecord changed = base;
    c.change(changed);
    EXPECT_FALSE(IsSameWorkflowState(base, changed));
    // Checked in both directions, so a comparison that looks at one side only does not pass.
    EXPECT_FALSE(IsSameWorkflowState(changed, base));
  }
  WorkflowStateRecord progressed = base;
  // Progress moves from 42.5 to 99 and the records still count as the same; this is why progress
  // alone does not cause a state packet.
  progressed.progressValue = 99.0f;
  EXPECT_TRUE(IsSameWorkflowState(base, progressed));
}

TEST(WorkflowRecordText, KeepsAtMost99BytesAndAFinalZero) {
  std::array<char, WorkflowStateRecord::kTextSize> field{};
  const struct {
    size_t length;
    // The smaller of the length and 99: a text of 100 bytes loses its last one to the final zero.
    size_t kept;
  } cases[] = {{0, 0}, {5, 5}, {98, 98}, {99, 99}, {100, 99}, {150, 99}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    field.fill('#');  // what a longer earlier text left behind
    // The loop below expects zeros all the way to the end, not just one after the text. Leftover
    // bytes would make two records with the same text compare as different.
    SetRecordText(field, std::string(c.length, 'x'));
    for (size_t i = 0; i < field.size(); ++i)
      EXPECT_EQ(field[i], i < c.kept ? 'x' : '\0') << "byte " << i;
    EXPECT_EQ(RecordText(field), std::string(c.kept, 'x'));
  }
}

// ---- exchange through the workflow manager ----

class WorkflowExchangeTest : public velmora_test::RecordingContextTest {
 protected:
  void SetUp() override {
    MakeContext(true);
  }

  // Tests steer the outcome of a send through sendResult and isOtherProcessActive on this gateway.
  RecordingMessageGateway& Gateway() { return *factory_->messageGateway; }
  // Picks the sends out of all recorded calls. In each, args[0] is the message number, "6" for the
  // state and "8" for progress, and args[1] the Base64 payload. The result is a copy, so it has to
  // be fetched again after further sends.
  std::vector<seams::RecordedCall> Packets() const {
    std::vector<seams::RecordedCall> packets;
    for (const auto& call : factory_->messageGateway->recorder.calls())
      if (call.name == "sendPacket") packets.push_back(call);
    return packets;
  }
  // Compares only the start of the message, so the details that may follow it need not be known
  // here.
  size_t LoggedStartingWith(uint64_t level, const std::string& prefix) const {
    size_t n = 0;
    for (const auto& line : capture_.Lines())
      n += line.level == level && line.message.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return n;
  }
  // The record's bytes come from the product's encoder, whose layout the wire tests check, and the
  // Base64 from the function above.
  std::string StatePayload(const WorkflowStateRecord& record) const {
    return Base64(EncodeWorkflowState(record));
  }

  // Every field of the record away from its default.
  void FillEveryField(WorkflowManager& workflow) {
    // The order matters: the cancel click needs the recoverable error in place, and only
    // afterwards is that replaced by 48 without recovery. The plain setters come last, so they
    // overwrite whatever the earlier calls did to their fields.
    workflow.setWorkflowError(0, 1);  // recoverable, so cancelling asks first
    workflow.handleCancelClicked();   // quitConfirmationShowing
    context_->isStubMode = true;      // keeps the error code
    workflow.setWorkflowError(48, 0);
    context_->isStubMode = false;
    workflow.setCurrentState(WS::INSTALLING_PRODUCT);
    workflow.setCurrentUIAction(UIAction::kContinue);
    workflow.setStatusKind(StatusKind::kRetry);
    workflow.setErrorText("privateTmp:1023||tmp:493");
    workflow.setAlertText("C130");
    // Long enough to show that the detail is not held to the 99 bytes of the two text fields.
    workflow.setErrorDetail(std::string(700, 'e'));
    workflow.setQuitConfirmed(true);
    workflow.setZvlUpdateAvailable(false);
    workflow.setInstallHelperLaunched(false);
    workflow.updateProgressValue(37);
    workflow.setCurrentScreen(WorkflowScreen::MAIN_SCREEN);
  }

};

TEST_F(WorkflowExchangeTest, SendsTheRecordOnlyWhenItChanged) {
  workflow_->sendWorkflowStateToOtherProcess();
  EXPECT_TRUE(Packets().empty());  // nothing changed since the start

  workflow_->setCurrentState(WS::CHECK_FOR_PROXY);
  workflow_->sendWorkflowStateToOtherProcess();
  auto packets = Packets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].args,
            (std::vector<std::string>{"6", StatePayload(workflow_->stateRecord())}));

  workflow_->sendWorkflowStateToOtherProcess();
  workflow_->updateProgressValue(30);  // progress alone is not a change worth sending
  workflow_->sendWorkflowStateToOtherProcess();
  EXPECT_EQ(Packets().size(), 1u);

  workflow_->setCurrentScreen(WorkflowScreen::WELCOME_SCREEN);
  workflow_->sendWorkflowStateToOtherProcess();
  packets = Packets();
  // The second packet carries the whole current record, so the progress of 30 that was not worth a
  // packet of its own travels along with the screen change.
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[1].args,
            (std::vector<std::string>{"6", StatePayload(workflow_->stateRecord())}));
}

TEST_F(WorkflowExchangeTest, AFailedSendIsTriedAgainAndASucceededOneIsNot) {
  Gateway().isOtherProcessActive = MessageGateway::kConnected;
  // A result other than 0 stands for a failed send. With the other process connected, each failure
  // is also logged as a warning.
  Gateway().sendResult = -4;
  workflow_->setCurrentState(WS::CHECK_FOR_NETWORK);
  workflow_->sendWorkflowStateToOtherProcess();
  workflow_->sendWorkflowStateToOtherProcess();
  EXPECT_EQ(Packets().size(), 2u);
  EXPECT_EQ(LoggedStartingWith(40, "Workflow state could not be sent"), 2u);

  Gateway().sendResult = 0;
  workflow_->sendWorkflowStateToOtherProcess();
  EXPECT_EQ(Packets().size(), 3u);
  // After the success the record counts as sent, so this call adds no packet and the number stays
  // at 3.
  workflow_->sendWorkflowStateToOtherProcess();
  EXPECT_EQ(Packets().size(), 3u);
}

// A process without another one (a silent run as root, or before the child was started) keeps
// trying, so the child learns the state once it is there, but has nothing to warn about.
TEST_F(WorkflowExchangeTest, WithoutAnOtherProcessFailedSendsAreRetriedQuietly) {
  // The sends fail as in the test before, but with no channel to the other process the same
  // failure must not be logged.
  Gateway().isOtherProcessActive = MessageGateway::kNoChannel;
  Gateway().sendResult = -4;
  workflow_->setCurrentState(WS::CHECK_FOR_NETWORK);
  workflow_->sendWorkflowStateToOtherProcess();
  workflow_->updateProgressValue(40);
  workflow_->sendProgressToOtherProcess();
  EXPECT_EQ(LoggedStartingWith(40, "Workflow state could not be sent"), 0u);
  EXPECT_EQ(LoggedStartingWith(40, "Progress could not be sent"), 0u);

  Gateway().isOtherProcessActive = MessageGateway::kConnected;
  Gateway().sendResult = 0;
  // Counted relative to this point, because the failed tries above have already recorded packets
  // of their own.
  const size_t before = Packets().size();
  workflow_->sendWorkflowStateToOtherProcess();
  EXPECT_EQ(Packets().size(), before + 1);
}

TEST_F(WorkflowExchangeTest, ReceivedRecordReplacesEveryField) {
  FillEveryField(*workflow_);
  workflow_->sendWorkflowStateToOtherProcess();
  auto packets = Packets();
  ASSERT_FALSE(packets.empty());
  // Checked with ASSERT because args[1] is read below.
  ASSERT_EQ(packets.back().args.size(), 2u);
  EXPECT_EQ(packets.back().args[0], "6");
  const std::string payload = packets.back().args[1];
  const WorkflowStateRecord sent = workflow_->stateRecord();
  EXPECT_EQ(payload, StatePayload(sent));

  // A second manager on the same context plays the other process. Both send through the same
  // recording gateway, so Packets would also show anything the receiver sent back.
  WorkflowManager receiver(*context_, std::make_unique<NullYRTUtils>());
  ASSERT_TRUE(receiver.applyWorkflowStateFromOtherProcess(payload));
  const WorkflowStateRecord got = receiver.stateRecord();
  ExpectSameRecord(got, sent);
  // The values FillEveryField chose, so that a record that stayed at its defaults fails.
  EXPECT_EQ(got.currentState, WS::INSTALLING_PRODUCT);
  EXPECT_EQ(got.errorCode, 48);
  EXPECT_FALSE(got.isRecoverable);
  EXPECT_TRUE(got.quitConfirmationShowing);
  EXPECT_EQ(got.progressValue, 37.0f);
  EXPECT_EQ(got.errorDetail.size(), 700u);
  EXPECT_EQ(receiver.alertText(), "C130");

  // What came from the other side is not sent back.
  const size_t before = Packets().size();
  // Taking a record also marks it as already known to the other side; otherwise the two processes
  // would keep sending the same state back and forth.
  receiver.sendWorkflowStateToOtherProcess();
  EXPECT_EQ(Packets().size(), before);
}

TEST_F(WorkflowExchangeTest, RefusedRecordChangesNothing) {
  WorkflowStateRecord invalid = SampleRecord();
  invalid.currentState = 0x1001;
  WorkflowStateRecord tooShort = SampleRecord();
  // 200 bytes end inside errorText, short of the 240 bytes of the fixed part. The Base64 itself is
  // valid, so it is the decoder that refuses this one.
  const std::string shortBytes = EncodeWorkflowState(tooShort).substr(0, 200);
  const struct {
    const char* name;
    std::string payload;
  } cases[] = {
      {"not Base64", "!!not*base64!!"},
      {"unknown state", StatePayload(invalid)},
      {"too short", Base64(shortBytes)},
  };
  workflow_->setCurrentState(WS::SHOW_MAIN_SCREEN);
  workflow_->setAlertText("P1");
  // The encoded bytes serve as a snapshot of the whole record, so one comparison covers every
  // field.
  const std::string before = EncodeWorkflowState(workflow_->stateRecord());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted before the call, so the check below asks for exactly one more warning per refusal.
    const size_t logged =
        LoggedStartingWith(40, "Workflow state from the other process refused");
    EXPECT_FALSE(workflow_->applyWorkflowStateFromOtherProcess(c.payload));
    EXPECT_EQ(EncodeWorkflowState(workflow_->stateRecord()), before);
    EXPECT_EQ(LoggedStartingWith(40, "Workflow state from the other process refused"),
              logged + 1);
  }
  // The local change is still unsent, so it still goes out.
  workflow_->sendWorkflowStateToOtherProcess();
  EXPECT_EQ(Packets().size(), 1u);
}

TEST_F(WorkflowExchangeTest, ProgressIsSentOnChangeAndTakenByTheOtherSide) {
  workflow_->setProgress(3, 5, 40);
  workflow_->sendProgressToOtherProcess();
  auto packets = Packets();
  ASSERT_EQ(packets.size(), 1u);
  // 3, 5 and 40 (0x28), four bytes each with the lowest first.
  const std::string expected("\x03\x00\x00\x00\x05\x00\x00\x00\x28\x00\x00\x00", 12);
  EXPECT_EQ(packets[0].args, (std::vector<std::string>{"8", Base64(expected)}));

  workflow_->setProgress(3, 5, 40);  // the same again
  workflow_->sendProgressToOtherProcess();
  EXPECT_EQ(Packets().size(), 1u);

  WorkflowManager receiver(*context_, std::make_unique<NullYRTUtils>());
  // The packet recorded from the sender is handed to the receiver unchanged, just as it would
  // arrive.
  ASSERT_TRUE(receiver.applyProgressFromOtherProcess(packets[0].args[1]));
  EXPECT_EQ(receiver.progressRecord(), workflow_->progressRecord());
  // The received values count as known to the other side, so the receiver has nothing to send and
  // the number stays at 1.
  receiver.sendProgressToOtherProcess();
  EXPECT_EQ(Packets().size(), 1u);

  ProgressRecord bad;
  bad.progressPercent = 101;
  // One payload for each way to fail: text that is not Base64, a record of the right size with 101
  // percent, and one that is a byte short.
  for (const std::string& payload :
       {std::string("%%%"), Base64(EncodeProgress(bad)), Base64(std::string(11, '\0'))}) {
    SCOPED_TRACE(payload);
    EXPECT_FALSE(receiver.applyProgressFromOtherProcess(payload));
    EXPECT_EQ(receiver.progressRecord(), workflow_->progressRecord());
  }
  EXPECT_EQ(LoggedStartingWith(40, "Progress from the other process refused"), 3u);

  // A failed send is tried again.
  Gateway().sendResult = -4;
  workflow_->setProgress(1, 2, 90);
  workflow_->sendProgressToOtherProcess();
  Gateway().sendResult = 0;
  // The failed send above was packet 2 and this retry is packet 3. The call after it finds nothing
  // new, so the total ends at 3.
  workflow_->sendProgressToOtherProcess();
  workflow_->sendProgressToOtherProcess();
  EXPECT_EQ(Packets().size(), 3u);
}

TEST_F(WorkflowExchangeTest, FlushTriesUntilSentOrTheChannelIsGone) {
  // Nothing to send counts as sent.
  EXPECT_TRUE(workflow_->flushWorkflowStateToOtherProcess(3));
  EXPECT_TRUE(Packets().empty());

  workflow_->setCurrentState(WS::TERMINATE_BTX);
  EXPECT_TRUE(workflow_->flushWorkflowStateToOtherProcess(3));
  EXPECT_EQ(Packets().size(), 1u);

  Gateway().sendResult = -4;
  Gateway().isOtherProcessActive = MessageGateway::kNoChannel;
  workflow_->setCurrentScreen(WorkflowScreen::LAUNCH_SCREEN);
  // Five tries are allowed but just one packet is added: without a channel, trying again would not
  // help.
  EXPECT_FALSE(workflow_->flushWorkflowStateToOtherProcess(5));
  EXPECT_EQ(Packets().size(), 2u);  // gave up at once

  Gateway().isOtherProcessActive = MessageGateway::kConnected;
  // With the channel there but each send failing, all three tries are used, which takes the count
  // from 2 to 5.
  EXPECT_FALSE(workflow_->flushWorkflowStateToOtherProcess(3));
  EXPECT_EQ(Packets().size(), 5u);

  Gateway().sendResult = 0;
  // The record stayed unsent through all the failures; the first try succeeds and ends the loop,
  // so one packet is added and not three.
  EXPECT_TRUE(workflow_->flushWorkflowStateToOtherProcess(3));
  EXPECT_EQ(Packets().size(), 6u);
}

// ---- a silent run as root with the default managers ----

TEST(WorkflowExchangeDefault, SilentRootRunCountsASendAsDone) {
  // The log target is registered before the context is created, so messages from its start are
  // captured too.
  CapturingTarget capture("YRTB_Logs");
  quenta::AddLogTarget(quenta::GetLoggerRegistry(), &capture);
  ApplicationContext::Setup setup;
  setup.isAdmin = true;
  // The setup has to be in place before getInstance is called, because the instance takes its
  // managers from it. No factory is set here, so the defaults are used, unlike in the fixture
  // tests.
  ApplicationContext::configure(std::move(setup));
  ApplicationContext* context = ApplicationContext::getInstance();
  context->isSilent = true;
  WorkflowManager* workflow = context->workflowManager.get();

  // Here no gateway records the calls, so sends are counted by log lines that start with the 10
  // characters "sendPacket".
  const auto nullSends = [&capture] {
    size_t n = 0;
    for (const auto& line : capture.Lines())
      n += line.message.compare(0, 10, "sendPacket") == 0 ? 1 : 0;
    return n;
  };
  workflow->setCurrentState(WS::DOWNLOAD_ZVL_APPLICATION_XML);
  workflow->sendWorkflowStateToOtherProcess();
  const size_t afterFirst = nullSends();
  EXPECT_EQ(afterFirst, 1u);  // the null gateway notes each send
  workflow->sendWorkflowStateToOtherProcess();
  // Nothing is left to send, so the flush reports success without a further try, as the unchanged
  // count shows.
  EXPECT_TRUE(workflow->flushWorkflowStateToOtherProcess(3));
  EXPECT_EQ(nullSends(), afterFirst);
  EXPECT_EQ(workflow->stateRecord().currentState, WS::DOWNLOAD_ZVL_APPLICATION_XML);
  for (const auto& message : capture.Messages())
    EXPECT_EQ(message.find("could not be sent"), std::string::npos) << message;

  ApplicationContext::destroyInstance();
  // The registry was given a pointer to a local object, so the target must be removed before the
  // function ends. This comes after the context is destroyed, which may still log.
  quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), &capture);
}

}  // namespace
