/*
 * Checks how XML text becomes an asset, and how a manifest becomes a version and one asset, down
 * to the exact errors and log lines. AssetXml supplies a usable asset that the cases alter with
 * set and drop, and Manifest wraps such texts into a whole document. Single assets go through
 * AssetFactory or initFromXml, whole documents through ParseManifest. Where log lines are
 * compared, the capture is created before the call under test, once per case, so the lines belong
 * to that case alone.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ActionBase.h"
#include "AssetBase.h"
#include "AssetFactory.h"
#include "AssetXml.h"
#include "HolderLogCapture.h"
#include "LogCapture.h"
#include "ManifestParser.h"
#include "ZIPAsset.h"

namespace {

// There is no slash at the end. A relative path is joined with exactly one, whether it begins with
// a slash as /pkg.zip does or not, as with sub/pkg.zip.
const char kBase[] = "https://files.example.test/pkgs/p1";
// Both types stand here, type1 first, so that choosing type2 cannot be a matter of document order.
const char kValidationUrls[] =
    "<type1>https://v.example.test/t1.xml</type1><type2>https://v.example.test/t2.xml</type2>";

// The assets are added as they are and in the order given, which the tests of the last asset and
// of the log lines depend on. With version false the element is left out altogether, not left
// empty.
std::string Manifest(const std::vector<std::string>& assets, bool version = true) {
  std::string xml = "<manifest>";
  if (version) xml += "<version>2.0</version>";
  xml += "<asset_list>";
  for (const std::string& asset : assets) xml += asset;
  return xml + "</asset_list></manifest>";
}

TEST(AssetUrlTest, FirstChoicePresentGivesEachUrl) {
  const struct {
    const char* name;
    AssetXml asset;
    const char* assetUrl;
    const char* validationUrl;
    std::vector<std::string> lines;
  } cases[] = {
      {"relative paths", AssetXml(), "https://files.example.test/pkgs/p1/pkg.zip",
       "https://files.example.test/pkgs/p1/validation.xml", {}},
      {"relative without a leading slash", AssetXml().set("asset_rel_path", "sub/pkg.zip"),
       "https://files.example.test/pkgs/p1/sub/pkg.zip",
       "https://files.example.test/pkgs/p1/validation.xml", {}},
      {"relative wins over absolute, which is not rewritten",
       AssetXml()
           .set("asset_path", "http://cdn.velmora-services.invalid/other.zip")
           .set("validation_urls", kValidationUrls)
           .set("validation_data", "https://v.example.test/data.xml"),
       "https://files.example.test/pkgs/p1/pkg.zip",
       "https://files.example.test/pkgs/p1/validation.xml", {}},
      {"absolute asset path rewritten",
       AssetXml().drop("asset_rel_path").set("asset_path",
                                             "http://cdn.velmora-services.invalid/http/a.zip"),
       "https://cdns.velmora-services.invalid/http/a.zip",
       "https://files.example.test/pkgs/p1/validation.xml", {}},
      {"type2 before type1 and validation_data",
       AssetXml()
           .drop("validation_data_rel_url")
           .set("validation_urls", kValidationUrls)
           .set("validation_data", "https://v.example.test/data.xml"),
       "https://files.example.test/pkgs/p1/pkg.zip", "https://v.example.test/t2.xml",
       {"30 : Using Type2 validation URL"}},
      {"type1 before validation_data",
       AssetXml()
           .drop("validation_data_rel_url")
           .set("validation_urls", "<type1>https://v.example.test/t1.xml</type1>")
           .set("validation_data", "https://v.example.test/data.xml"),
       "https://files.example.test/pkgs/p1/pkg.zip", "https://v.example.test/t1.xml",
       {"30 : Using Type1 validation URL"}},
      {"validation_data last",
       AssetXml()
           .drop("validation_data_rel_url")
           .set("validation_data", "http://v.example.test/data.xml"),
       "https://files.example.test/pkgs/p1/pkg.zip", "http://v.example.test/data.xml", {}},
  };
  for (const auto& c : cases) {
    HolderLogCapture log;
    // The factory is a temporary that is gone after this statement; the asset it made is used on
    // its own afterwards.
    auto asset = pdm::AssetFactory().createAsset(c.asset.text(), kBase);
    ASSERT_NE(nullptr, asset) << c.name;
    EXPECT_EQ(c.assetUrl, asset->assetUrl()) << c.name;
    EXPECT_EQ(c.validationUrl, asset->validationUrl()) << c.name;
    // The whole list is compared, so an extra line fails the case as a missing one does. Rows with
    // relative validation paths expect no line.
    EXPECT_EQ(c.lines, log.Lines()) << c.name;
    // The sequence number and size are the defaults of AssetXml, which no row alters; they show
    // that the choice of addresses leaves the other fields alone.
    EXPECT_EQ(1, asset->sequenceNumber()) << c.name;
    EXPECT_EQ(100, asset->assetSize()) << c.name;
  }
}

TEST(AssetUrlTest, BadFieldsGiveNoAssetWithTheirLines) {
  // Empty action data keeps the row with sequence 0 about its sequence number: the data element is
  // there and well formed.
  const std::string actions = "<action_data/>";
  // This line closes the list of the cases in which an asset was begun and its fields failed. The
  // lower-case type lacks it, because the type is refused before there is an asset to initialize.
  const std::string failed = "40 AssetFactory: The asset initialization failed";
  // Checking ends at the first bad field, so each row breaks one thing and the lines show the
  // order of the checks. With an empty base both relative paths are unusable, yet only
  // /validation.xml is reported: the validation address is settled first. The next row gives it an
  // absolute one to reach /pkg.zip. The address httpx/a begins with http but has no scheme
  // separator, so comparing the first four letters would not be enough. Two good actions do not
  // save an asset whose third is unknown.
  const struct {
    const char* name;
    AssetXml asset;
    const char* base;
    std::vector<std::string> lines;
  } cases[] = {
      {"lower-case type", AssetXml().set("asset_type", "zip"), kBase,
       {"40 AssetFactory: The type zip does not correspond to any asset type"}},
      {"sequence 0", AssetXml().set("sequence_no", "0"), kBase,
       {"40 Asset: Sequence number (0) is invalid", failed}},
      {"sequence not a number", AssetXml().set("sequence_no", "abc"), kBase,
       {"40 Asset: Sequence number (abc) is invalid", failed}},
      {"sequence missing", AssetXml().drop("sequence_no"), kBase,
       {"40 Asset: Sequence number is not found or is invalid", failed}},
      {"size missing", AssetXml().drop("asset_size"), kBase,
       {"40 Asset: Asset size not specified for asset", failed}},
      {"size 0", AssetXml().set("asset_size", "0"), kBase,
       {"40 Asset: Specified asset size (0) is invalid", failed}},
      {"size negative", AssetXml().set("asset_size", "-5"), kBase,
       {"40 Asset: Specified asset size (-5) is invalid", failed}},
      {"no validation data", AssetXml().drop("validation_data_rel_url"), kBase,
       {"40 Asset: Neither relative nor absolute Validation data not found for asset.", failed}},
      {"no asset path", AssetXml().drop("asset_rel_path"), kBase,
       {"40 Asset: Neither relative nor absolute Asset path not found for asset.", failed}},
      {"relative validation path without a base", AssetXml(), "",
       {"40 Asset: Relative path /validation.xml has no base URL", failed}},
      {"relative asset path without a base",
       AssetXml()
           .drop("validation_data_rel_url")
           .set("validation_data", "https://v.example.test/data.xml"),
       "", {"40 Asset: Relative path /pkg.zip has no base URL", failed}},
      {"asset path not absolute",
       AssetXml().drop("asset_rel_path").set("asset_path", "httpx/a"), kBase,
       {"40 Asset: The address httpx/a is not an absolute http or https URL", failed}},
      {"validation URL not absolute",
       AssetXml().drop("validation_data_rel_url").set("validation_data", "validation.xml"), kBase,
       {"40 Asset: The address validation.xml is not an absolute http or https URL", failed}},
      {"unknown action after good ones",
       AssetXml().set("actions", ActionXml("extract", "1") + ActionXml("extract", "2") +
                                     ActionXml("install", "3")),
       kBase,
       {"50 : The action name install does not correspond to any action type",
        "40 Asset: Actions specified for asset are invalid", failed}},
      {"action sequence 0", AssetXml().set("actions", ActionXml("extract", "0", actions)), kBase,
       {"40 Action: Invalid sequence number specified for action",
        "40 : The action initialization failed",
        "40 Asset: Actions specified for asset are invalid", failed}},
      {"action without sequence",
       AssetXml().set("actions", "<action><name>extract</name></action>"), kBase,
       {"40 Action: Sequence number could not be determined for action",
        "40 : The action initialization failed",
        "40 Asset: Actions specified for asset are invalid", failed}},
  };
  for (const auto& c : cases) {
    HolderLogCapture log;
    // A failure gives null, not a half-filled asset, so a caller has the pointer to test and the
    // log for the reason.
    EXPECT_EQ(nullptr, pdm::AssetFactory().createAsset(c.asset.text(), c.base)) << c.name;
    EXPECT_EQ(c.lines, log.Lines()) << c.name;
  }
}

// The asset's actions in the order they run: sequence number and data.
class InspectableZip : public pdm::ZIPAsset {
 public:
  using Data = std::multimap<std::string, std::string>;
  // Deriving from ZIPAsset gives access to actions_, which is walked in its own order; the test
  // relies on that being by sequence number. Numbers and data are copied, so the result can be
  // compared as plain values.
  std::vector<std::pair<int32_t, Data>> actionList() const {
    std::vector<std::pair<int32_t, Data>> list;
    for (const auto& entry : actions_) {
      // EXPECT is needed here: the fatal ASSERT macros return without a value and do not compile
      // in a function that returns one.
      EXPECT_EQ(1, entry.second->actionType());
      list.emplace_back(entry.first, entry.second->data());
    }
    return list;
  }
};

// Key and value are put in without escaping, so they must not contain characters that XML treats
// as markup.
std::string Data(const std::string& key, const std::string& value) {
  return "<data><key>" + key + "</key><value>" + value + "</value></data>";
}

TEST(AssetActionTest, ActionsRunBySequenceNumberAndTheLaterOfTwoEqualNumbersStays) {
  // Five data elements give four entries: the repeated key k keeps both values, the value without
  // a key is dropped, and the key without a value stays with an empty one.
  const std::string fiveData = Data("n", "five") + Data("k", "v1") + Data("k", "v2") +
                               "<data><value>no key</value></data><data><key>bare</key></data>";
  InspectableZip asset;
  // The base has to be set before initFromXml, since the default paths are relative and are
  // refused without one.
  asset.setBaseUrl(kBase);
  ASSERT_TRUE(asset.initFromXml(
      AssetXml()
          .set("actions",
               ActionXml("extract", "5", "<action_data>" + fiveData + "</action_data>") +
                   ActionXml("extract", "2",
                             "<action_data>" + Data("n", "first two") + "</action_data>") +
                   ActionXml("extract", "2",
                             "<action_data>" + Data("n", "second two") + "</action_data>"))
          .text()));
  // The actions are given as 5, 2, 2 and come out as 2, 5, with the second of the two twos in
  // place. A multimap keeps equal keys in the order of insertion, so v1 must also come before v2.
  const std::vector<std::pair<int32_t, InspectableZip::Data>> expected = {
      {2, {{"n", "second two"}}},
      {5, {{"bare", ""}, {"k", "v1"}, {"k", "v2"}, {"n", "five"}}},
  };
  EXPECT_EQ(expected, asset.actionList());
}

TEST(ManifestTest, TheLastAssetIsTheOne) {
  pdm::ManifestInfo info;
  std::string error;
  // Both assets are usable, so the choice rests on position alone. They differ in path and type,
  // and the checks below look at both to be sure that the fields come from the same asset.
  ASSERT_TRUE(pdm::ParseManifest(
      Manifest({AssetXml().set("asset_rel_path", "/first.zip").text(),
                AssetXml().set("asset_rel_path", "/second.zip").set("asset_type", "DMG").text()}),
      kBase, false, true, "/tmp/m/manifest.xml", info, error))
      << error;
  EXPECT_EQ("2.0", info.version);
  ASSERT_NE(nullptr, info.asset);
  EXPECT_EQ("https://files.example.test/pkgs/p1/second.zip", info.asset->assetUrl());
  EXPECT_EQ(pdm::AssetBase::kDmg, info.asset->assetType());
}

TEST(ManifestTest, FailuresGiveTheirErrorAndNoAsset) {
  const std::string good = AssetXml().text();
  // This address and the next differ in the host, not in the scheme, so the pair separates the ban
  // on plain http from the exception for loopback.
  const std::string plainHttp =
      AssetXml().drop("asset_rel_path").set("asset_path", "http://other.example.test/a.zip").text();
  const std::string loopback =
      AssetXml().drop("asset_rel_path").set("asset_path", "http://127.0.0.1:8080/a.zip").text();
  // The query carries a token that must not reach the error text. The asset path stays valid, so
  // it is the validation address that is refused.
  const std::string secretValidation =
      AssetXml()
          .drop("validation_data_rel_url")
          .set("validation_data", "http://other.example.test/v.xml?token=s3cr3t")
          .text();
  // The flag fromFile changes just one word of the XML error, file or XML, while SOURCE is the
  // name passed in by the caller. The row with http elsewhere has loopback allowed and still
  // fails: the permission does not extend to other hosts. In the unusable row a good asset comes
  // first and does not help, as one bad asset fails the manifest.
  const struct {
    const char* name;
    std::string text;
    bool fromFile;
    bool allowLoopback;
    std::string error;
  } cases[] = {
      {"not XML from a file", "<manifest>", true, false,
       "Could not init xml parser with download manifest file at SOURCE"},
      {"not XML from a text", "<manifest>", false, false,
       "Could not init xml parser with download manifest XML at SOURCE"},
      {"no version", Manifest({good}, false), true, false, "Could not find manifest version"},
      {"no asset", Manifest({}), true, false, "Could not find the asset info in manifest file"},
      {"an unusable asset", Manifest({good, AssetXml().set("asset_type", "zip").text()}), true,
       false, "This asset type is not supported"},
      {"plain http elsewhere", Manifest({plainHttp}), true, true,
       "Address not allowed: http://other.example.test/a.zip"},
      {"loopback http not allowed", Manifest({loopback}), true, false,
       "Address not allowed: http://127.0.0.1:8080/a.zip"},
      {"validation address, redacted", Manifest({secretValidation}), true, true,
       "Address not allowed: http://other.example.test/v.xml?token=****"},
  };
  for (const auto& c : cases) {
    pdm::ManifestInfo info;
    // An asset is put in beforehand, so the null expected below proves that a failure clears it.
    // Without this line a parser that left info untouched would pass as well.
    info.asset.reset(new pdm::ZIPAsset());
    std::string error;
    EXPECT_FALSE(pdm::ParseManifest(c.text, kBase, c.allowLoopback, c.fromFile, "SOURCE", info,
                                    error))
        << c.name;
    EXPECT_EQ(nullptr, info.asset) << c.name;
    EXPECT_EQ(c.error, error) << c.name;
  }

  // The same loopback address passes where loopback http is allowed.
  pdm::ManifestInfo info;
  std::string error;
  EXPECT_TRUE(pdm::ParseManifest(Manifest({loopback}), kBase, true, false, "", info, error))
      << error;
  ASSERT_NE(nullptr, info.asset);
  // The address comes through unchanged, scheme and port included: permission to use loopback http
  // does not turn it into https.
  EXPECT_EQ("http://127.0.0.1:8080/a.zip", info.asset->assetUrl());
}

// The lines an asset writes of itself come only once the text is known to be a manifest with
// a version and assets, in the order of the assets, up to the first unusable one.
TEST(ManifestTest, AssetLinesComeOnlyForAWholeManifest) {
  // This asset is usable and writes one line, which makes it a marker: the number of such lines
  // tells how many assets of this kind were read.
  const std::string type2 =
      AssetXml().drop("validation_data_rel_url").set("validation_urls", kValidationUrls).text();
  // This asset writes two lines when it is read, so their absence shows that reading stopped
  // earlier.
  const std::string unusable = AssetXml().set("sequence_no", "0").text();
  const std::vector<std::string> unusableLines = {
      "40 Asset: Sequence number (0) is invalid",
      "40 AssetFactory: The asset initialization failed"};
  // In the usable row the middle asset has a relative validation path and writes nothing, so three
  // assets give two lines. In the second row the four lines that the last two assets would add are
  // missing. The row with the tail is well formed up to the end of the manifest and still leaves
  // no line, so the whole text must be parsed before the first asset is touched. A version after
  // the assets is found just the same.
  const struct {
    const char* name;
    std::string text;
    std::string error;
    std::vector<std::string> lines;
  } cases[] = {
      {"usable", Manifest({type2, AssetXml().text(), type2}), "",
       {"30 : Using Type2 validation URL", "30 : Using Type2 validation URL"}},
      {"the first unusable one ends it", Manifest({type2, unusable, type2, unusable}),
       "This asset type is not supported",
       {"30 : Using Type2 validation URL", unusableLines[0], unusableLines[1]}},
      {"no version", Manifest({type2, unusable}, false), "Could not find manifest version", {}},
      {"not XML after the assets", Manifest({type2, unusable}) + "<tail>",
       "Could not init xml parser with download manifest XML at SOURCE", {}},
      {"the version after the assets",
       "<manifest><asset_list>" + type2 + "</asset_list><version>3</version></manifest>", "",
       {"30 : Using Type2 validation URL"}},
  };
  for (const auto& c : cases) {
    HolderLogCapture log;
    pdm::ManifestInfo info;
    std::string error;
    // An empty error in the table stands for success, so one column gives both the expected result
    // and the expected text.
    EXPECT_EQ(c.error.empty(),
              pdm::ParseManifest(c.text, kBase, false, false, "SOURCE", info, error))
        << c.name;
    EXPECT_EQ(c.error, error) << c.name;
    EXPECT_EQ(c.lines, log.Lines()) << c.name;
  }
}

// The version is the first version element's text as it stands in the manifest, blanks its own
// text alone would lose included.
TEST(ManifestTest, TheVersionIsReadWhereItStands) {
  const std::string assets = "<asset_list>" + AssetXml().text() + "</asset_list>";
  // Empty comments split the version's text into pieces. In the third row the pieces are 2 and a
  // blank written as a character reference, and the result is both joined; a parser that dropped
  // blank pieces would give 2 alone. The fourth row does the same with a literal blank under
  // xml:space. Of 3 and 4 the first wins. In the last row version and assets stand in different
  // manifest elements and are still found.
  const struct {
    std::string text;
    std::string version;
  } cases[] = {
      {"<manifest><version>2.1</version>" + assets + "</manifest>", "2.1"},
      {"<manifest>" + assets + "<version>3</version><version>4</version></manifest>", "3"},
      {"<manifest><version><!---->2<!---->&#32;</version>" + assets + "</manifest>", "2 "},
      {"<manifest xml:space='preserve'><version><!---->5<!----> </version>" + assets +
           "</manifest>",
       "5 "},
      {"<r><manifest><version>6</version></manifest><manifest>" + assets + "</manifest></r>",
       "6"},
  };
  for (const auto& c : cases) {
    pdm::ManifestInfo info;
    std::string error;
    EXPECT_TRUE(pdm::ParseManifest(c.text, kBase, false, false, "SOURCE", info, error))
        << c.text << ": " << error;
    EXPECT_EQ(c.version, info.version) << c.text;
  }
}

// A text over the cap is refused as an unreadable one, before anything reads it: the XML layer,
// which would log its own refusal, never sees it. One byte less is read.
TEST(ManifestTest, ATextOverTheCapIsRefusedUnread) {
  // Padded inside the manifest with short elements of text (an XML parser is slow on long runs
  // and refuses one of 10 MB).
  const std::string end = "</manifest>";
  std::string text = Manifest({AssetXml().text()});
  // The closing tag is cut off so that the filler lands inside the manifest, and it is put back
  // with the last piece.
  text.resize(text.size() - end.size());
  // Room for one byte more than the cap covers the character inserted later, so the text need not
  // be moved while it grows.
  text.reserve(pdm::kMaxManifestBytes + 1);
  // One filler is 4011 bytes: 5 for the opening tag, 4000 of text and 6 for the closing tag.
  const std::string pad = "<pad>" + std::string(4000, 'x') + "</pad>";
  while (text.size() + pad.size() + end.size() < pdm::kMaxManifestBytes) text += pad;
  // The last filler takes what is left up to the cap, less the closing tag of the manifest and the
  // 11 bytes of its own two tags.
  text += "<pad>" + std::string(pdm::kMaxManifestBytes - text.size() - 11 - end.size(), 'x') +
          "</pad>" + end;
  // The test is about a single byte, so the arithmetic is checked before use: at any other size
  // both halves would prove something else.
  ASSERT_EQ(pdm::kMaxManifestBytes, text.size());
  {
    pdm::ManifestInfo info;
    std::string error;
    EXPECT_TRUE(pdm::ParseManifest(text, kBase, false, true, "SOURCE", info, error)) << error;
  }
  // The extra character goes in front of the closing tag, where text is allowed. The document
  // stays well formed, which leaves its size as the reason for the refusal.
  text.insert(text.size() - end.size(), "x");
  // The capture starts after the accepted parse, so what it holds can come from the refused texts
  // alone.
  velmora_test::LogCapture xmlLines;
  const struct {
    bool fromFile;
    const char* error;
  } cases[] = {
      {true, "Could not init xml parser with download manifest file at SOURCE"},
      {false, "Could not init xml parser with download manifest XML at SOURCE"},
  };
  for (const auto& c : cases) {
    pdm::ManifestInfo info;
    // A refusal must leave an earlier version as it was, and a marker shows that where an empty
    // string could not.
    info.version = "kept";
    std::string error;
    EXPECT_FALSE(pdm::ParseManifest(text, kBase, false, c.fromFile, "SOURCE", info, error));
    EXPECT_EQ(c.error, error);
    EXPECT_EQ(nullptr, info.asset);
    EXPECT_EQ("kept", info.version);
  }
  EXPECT_TRUE(xmlLines.lines().empty());
}

}  // namespace
