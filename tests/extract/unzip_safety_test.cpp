// Hostile and damaged archives: refused whole, nothing written, nothing outside touched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "ExtractTree.h"
#include "TestHelpers.h"
#include "UnzipHandler.h"
#include "WaitUntil.h"
#include "ZipCentralDirectory.h"
#include "ZipFixture.h"
#include "ZipMemorySource.h"

namespace {

using velmora_test::ExtractTree;
using velmora_test::ZipFixture;
using velmora_test::ZipFixtureEntry;

// A destination and a canary beside it, in a fresh folder per test.
class UnzipSafetyTest : public ::testing::Test {
 protected:
  // Only the parent "out" is made here, not the destination. The canary is the destination's
  // sibling, so a name such as "../canary" would land exactly on it.
  UnzipSafetyTest()
      : dir_("unzip-" + velmora_test::CurrentTestName()),
        archive_(dir_.path() + "/archive.zip"),
        dest_(dir_.path() + "/out/dest"),
        canary_(dir_.path() + "/out/canary") {
    velmora_test::MakeFolders(dir_.path() + "/out");
    velmora_test::WriteFile(canary_, "canary");
  }

  // A test that needs a callback passes its own handler; otherwise one is made for this call
  // alone. The archive is written anew each time, so a loop may call this once per case.
  bool Extract(const ZipFixture& zip, dle::UnzipHandler* handler = nullptr) {
    EXPECT_TRUE(zip.write(archive_));
    dle::UnzipHandler own;
    return (handler != nullptr ? *handler : own).extractArchive(archive_.c_str(), dest_.c_str(), false, -1);
  }

  // Refused: the destination holds nothing and the canary (and the folder around it) is as it was.
  void ExpectNothingWritten() {
    EXPECT_TRUE(ExtractTree(dest_).empty());
    // "dest" is expected although the fixture never makes it: a refused extraction leaves the
    // destination folder itself, but empty. A file that escaped by one level would appear as a
    // third name here.
    EXPECT_EQ(velmora_test::FolderEntries(dir_.path() + "/out"), (std::vector<std::string>{"canary", "dest"}));
    EXPECT_EQ(velmora_test::ReadFile(canary_), "canary");
    EXPECT_EQ(velmora_test::FolderEntries(dir_.path()), (std::vector<std::string>{"archive.zip", "out"}));
  }

  // Must stay the first member: members are initialized in the order of their declaration, and the
  // three paths below are built from its path.
  velmora_test::TempDir dir_;
  std::string archive_, dest_, canary_;
};

struct NameCase {
  const char* label;
  std::vector<ZipFixtureEntry> entries;
};

TEST_F(UnzipSafetyTest, HostileNamesRefuseTheWholeArchive) {
  using velmora_test::StoredEntry;
  const std::vector<NameCase> cases = {
      {"parent", {StoredEntry("../canary", "x")}},
      {"absolute", {StoredEntry(canary_, "x")}},
      {"climbs", {StoredEntry("a/../../canary", "x")}},
      {"backslash parent", {StoredEntry("..\\canary", "x")}},
      {"code page 437 parent", {StoredEntry("\x81\\..\\..\\canary", "x")}},
      {"empty component", {StoredEntry("a//b", "x")}},
      {"dot component", {StoredEntry("./a", "x")}},
      {"NUL", {StoredEntry(std::string("a\0b", 3), "x")}},
      {"1025 bytes", {StoredEntry(std::string(1025, 'n'), "x")}},
      {"twice", {StoredEntry("a", "1"), StoredEntry("a", "2")}},
      {"file and folder", {StoredEntry("a", "1"), velmora_test::FolderEntry("a/")}},
      {"below a link", {velmora_test::LinkEntry("l", "."), StoredEntry("l/x", "x")}},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.label);
    ZipFixture zip;
    // Stands ahead of the bad entry, so an extraction that judged names one at a time would have
    // written it already. Its absence shows that all names are judged before the first write.
    zip.entries.push_back(StoredEntry("first.txt", "written first"));
    for (const ZipFixtureEntry& e : c.entries) zip.entries.push_back(e);
    EXPECT_FALSE(Extract(zip));
    ExpectNothingWritten();
  }
}

TEST_F(UnzipSafetyTest, LinkTextsMustStayInside) {
  struct LinkCase {
    const char* name;
    std::string text;
    bool accepted;
  };
  // A link's text is resolved from the folder the link is in. From "a/l", "../b/c" comes back to
  // the destination and reaches b/c, while "../../x" ends one level above it. The last text climbs
  // nowhere and is refused for its 4096 bytes.
  const std::vector<LinkCase> cases = {
      {"l", "b/c", true},
      {"a/l", "../b/c", true},
      {"a/l", "../../x", false},
      {"l", "/etc/passwd", false},
      {"l", std::string(4096, 'x'), false},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " -> " + c.text.substr(0, 20));
    // An accepted case leaves files behind, which ExpectNothingWritten() would blame on the
    // refused case after it.
    velmora_test::RemoveTree(dest_);
    ZipFixture zip;
    zip.entries.push_back(velmora_test::StoredEntry("b/c", "target"));
    zip.entries.push_back(velmora_test::LinkEntry(c.name, c.text));
    EXPECT_EQ(Extract(zip), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(ExtractTree(dest_)[c.name], "l " + c.text);
    } else {
      ExpectNothingWritten();
    }
  }
}

// Counts the kind 3 events for the entry "l". The context is cast to an int without a check, so
// setCallback() must be given the address of an int that outlives the extraction.
int32_t CountLinkEnds(dle::UnzipProgress* progress) {
  if (progress->kind == 3 && std::string(progress->entryName) == "l") ++*static_cast<int*>(progress->context);
  return 0;
}

TEST_F(UnzipSafetyTest, WhatALinkMeetsAtItsPath) {
  // plant puts something at the link's path before the extraction; made tells whether the
  // archive's link must be there afterwards.
  struct Existing {
    const char* label;
    std::function<void(const std::string&)> plant;
    bool made;
  };
  // A file or another link gives way to the archive's link, and an identical link counts as
  // success. Only a folder stays and makes the extraction fail.
  const std::vector<Existing> cases = {
      {"identical link", [](const std::string& p) { symlink("t", p.c_str()); }, true},
      {"file", [](const std::string& p) { velmora_test::WriteFile(p, "old"); }, true},
      {"other link", [](const std::string& p) { symlink("../canary", p.c_str()); }, true},
      {"folder", [](const std::string& p) { mkdir(p.c_str(), 0755); }, false},
  };
  for (const Existing& c : cases) {
    SCOPED_TRACE(c.label);
    velmora_test::RemoveTree(dest_);
    velmora_test::MakeFolders(dest_);
    // The destination has to exist by now, since the planted object goes inside it before the
    // handler has run.
    c.plant(dest_ + "/l");
    ZipFixture zip;
    zip.entries.push_back(velmora_test::StoredEntry("t", "target"));
    zip.entries.push_back(velmora_test::LinkEntry("l", "t"));
    dle::UnzipHandler handler;
    int ends = 0;
    handler.setCallback(CountLinkEnds, &ends);
    EXPECT_EQ(Extract(zip, &handler), c.made);
    // Exactly one event also in the folder case: a link that cannot be made is still reported as
    // ended, and an existing one is not reported twice.
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(ExtractTree(dest_)["l"], c.made ? "l t" : "d 0755");
    // Guards the "other link" case, whose planted link points at the canary: the link itself has
    // to be replaced, with nothing written through it.
    EXPECT_EQ(velmora_test::ReadFile(canary_), "canary");
  }
}

TEST_F(UnzipSafetyTest, ModesLoseSetIdStickyAndOthersWrite) {
  // With this mask a plain create would turn 0755 into 0700, so the expected modes are reached
  // only if the extraction does not depend on the process's umask.
  const mode_t saved = umask(077);
  struct ModeCase {
    const char* name;
    uint32_t mode;
    const char* expected;
  };
  // 01777 loses the sticky bit and the write bit for others and becomes 0775; the group's write
  // bit stays. A mode of 0 is taken as none given: 0644 for a file, 0755 for a folder.
  const std::vector<ModeCase> cases = {
      {"exec", 0100755, "f 0755 x"}, {"setuid", 0104755, "f 0755 x"}, {"setgid", 0102755, "f 0755 x"},
      {"sticky", 0101777, "f 0775 x"}, {"all", 0100777, "f 0775 x"},  {"zero", 0, "f 0644 x"},
      {"d0/", 0, "d 0755"},            {"d7/", 041777, "d 0775"},
  };
  ZipFixture zip;
  // The third character tells the folders "d0/" and "d7/" from the files, and folders get no data.
  // A name added to the cases needs at least two characters, or the index runs past its end.
  for (const ModeCase& c : cases) zip.entries.push_back(velmora_test::StoredEntry(c.name, c.name[2] == '/' ? "" : "x", c.mode));
  EXPECT_TRUE(Extract(zip));
  // The umask belongs to the whole process, so it is restored before the checks. Nothing above can
  // leave the test early, as EXPECT_TRUE goes on after a failure.
  umask(saved);
  const auto tree = ExtractTree(dest_);
  for (const ModeCase& c : cases) {
    // ExtractTree() lists folders without the final slash, and at() throws for a name that is
    // missing.
    std::string name = c.name;
    if (name.back() == '/') name.pop_back();
    EXPECT_EQ(tree.at(name), c.expected) << name;
  }
}

TEST_F(UnzipSafetyTest, APlantedLinkIsReplacedNotFollowed) {
  velmora_test::MakeFolders(dest_);
  // Opening "f" for writing in the usual way would follow this link and put "archive" into the
  // canary. The entry has to take the link's place as a regular file.
  ASSERT_EQ(symlink(canary_.c_str(), (dest_ + "/f").c_str()), 0);
  ZipFixture zip;
  zip.entries.push_back(velmora_test::StoredEntry("f", "archive", 0100644));
  EXPECT_TRUE(Extract(zip));
  EXPECT_EQ(ExtractTree(dest_)["f"], "f 0644 archive");
  EXPECT_EQ(velmora_test::ReadFile(canary_), "canary");
}

// A link planted where the archive has a folder is never gone through, also after files of the
// archive went to the folder above it or to a real folder beside it.
TEST_F(UnzipSafetyTest, APlantedLinkOnTheWayRefusesTheEntriesBelowIt) {
  struct WayCase {
    const char* label;
    const char* realFolder;  // made before, may be empty
    const char* link;        // planted, pointing at the folder that holds the destination
    const char* text;
  };
  // Each text leads from the link's own folder to "out": ".." from the destination, "../.." from
  // "sub" inside it. An entry that went through the link would show up as "x" or "y" beside the
  // canary.
  const std::vector<WayCase> cases = {{"first folder", "", "sub", ".."},
                                      {"second folder", "sub", "sub/deeper", "../.."},
                                      {"beside a real one", "real", "sub", ".."}};
  for (const WayCase& c : cases) {
    SCOPED_TRACE(c.label);
    velmora_test::RemoveTree(dest_);
    // An empty realFolder leaves a path ending in a slash, which makes just the destination.
    velmora_test::MakeFolders(dest_ + "/" + c.realFolder);
    ASSERT_EQ(symlink(c.text, (dest_ + "/" + c.link).c_str()), 0);
    ZipFixture zip;
    // The order matters: "top" and "real/a" come first, so the folder above the link and a real
    // one beside it have been used before the link is met. In the second case "sub/b" also goes
    // into the link's real parent. "y" repeats the attempt after "x" was refused.
    zip.entries = {velmora_test::StoredEntry("top", "top"), velmora_test::StoredEntry("real/a", "a"),
                   velmora_test::StoredEntry("sub/b", "b"), velmora_test::StoredEntry(std::string(c.link) + "/x", "x"),
                   velmora_test::StoredEntry(std::string(c.link) + "/y", "y")};
    dle::UnzipHandler handler;
    EXPECT_FALSE(Extract(zip, &handler));
    EXPECT_EQ(velmora_test::FolderEntries(dir_.path() + "/out"), (std::vector<std::string>{"canary", "dest"}));
    EXPECT_EQ(velmora_test::ReadFile(canary_), "canary");
  }
}

TEST_F(UnzipSafetyTest, DamagedArchivesFail) {
  using velmora_test::DeflateEntry;
  using velmora_test::StoredEntry;
  const std::string data(12000, 'd');
  std::string noisy;
  // Varied bytes for the deflate cases, the same in every run. The largest product, 11999 * 7919,
  // is about 95 million and fits an int.
  for (int i = 0; i < 12000; ++i) noisy.push_back(static_cast<char>((i * 7919) >> 3));
  struct DamageCase {
    const char* label;
    std::function<std::string()> build;
  };
  // Puts the entry under test between "good" and "after". change runs once all three are in place,
  // so it can reach them by index: 1 is the tested entry, 2 is "after".
  auto one = [](const ZipFixtureEntry& e, const std::function<void(ZipFixture&)>& change = nullptr) {
    ZipFixture zip;
    zip.entries.push_back(StoredEntry("good", "good"));
    zip.entries.push_back(e);
    zip.entries.push_back(StoredEntry("after", "after"));
    if (change) change(zip);
    return zip.build();
  };
  // Works on a copy whose fields StoredEntry() or DeflateEntry() has already filled in, so a case
  // spoils one thing and the rest still agrees.
  auto edit = [](ZipFixtureEntry e, const std::function<void(ZipFixtureEntry&)>& change) {
    change(e);
    return e;
  };
  // The real length is 12000, so 17000 promises too much and 11000 too little. The stored case
  // sets both sizes to 12100, so they agree with each other but reach 100 bytes past the data,
  // into what follows it.
  const std::vector<DamageCase> cases = {
      {"stored CRC", [&] { return one(edit(StoredEntry("x", data), [](ZipFixtureEntry& e) { e.crc ^= 1; })); }},
      {"deflate CRC", [&] { return one(edit(DeflateEntry("x", noisy), [](ZipFixtureEntry& e) { e.crc ^= 1; })); }},
      {"declared above data", [&] { return one(edit(DeflateEntry("x", noisy), [](ZipFixtureEntry& e) { e.uncompressedSize = 17000; })); }},
      {"declared below data", [&] { return one(edit(DeflateEntry("x", noisy), [](ZipFixtureEntry& e) { e.uncompressedSize = 11000; })); }},
      {"stored size above data", [&] { return one(edit(StoredEntry("x", data), [](ZipFixtureEntry& e) { e.compressedSize = e.uncompressedSize = 12100; })); }},
      {"truncated", [&] { std::string s = one(StoredEntry("x", data)); return s.substr(0, s.size() / 2); }},
      {"cut central directory", [&] { return one(StoredEntry("x", data), [](ZipFixture& z) { z.dropCentralHeaders = 1; }); }},
      {"count too high", [&] { return one(StoredEntry("x", data), [](ZipFixture& z) { z.countAdjust = 1; }); }},
      {"count too low", [&] { return one(StoredEntry("x", data), [](ZipFixture& z) { z.countAdjust = -1; }); }},
      {"overlapping records", [&] {
         // This replaces "after", so the archive holds "good", "x" and "y", the last two sharing
         // one local record. That is why "y" is looked for below.
         return one(StoredEntry("x", data), [](ZipFixture& z) {
           z.entries[2] = z.entries[1];  // a second name for the same bytes: "y"
           z.entries[2].name = "y";
           z.entries[2].sameRecordAs = 1;
         });
       }},
      {"prefix", [&] { return one(StoredEntry("x", data), [](ZipFixture& z) { z.prefix = "#!/bin/sh\nexit 0\n"; }); }},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.label);
    velmora_test::RemoveTree(dest_);
    // The bytes are written directly and not through Extract(), because a case such as the
    // truncated one is no longer something a ZipFixture can write.
    velmora_test::WriteFile(archive_, c.build());
    dle::UnzipHandler handler;
    EXPECT_FALSE(handler.extractArchive(archive_.c_str(), dest_.c_str(), false, -1));
    EXPECT_FALSE(velmora_test::Exists(dest_ + "/x"));
    // "good" is not checked, as it comes before the damage. "after" must be missing even where the
    // fault shows only while "x" is being read, so the extraction stops at the first entry that
    // fails.
    EXPECT_FALSE(velmora_test::Exists(dest_ + "/after"));
    EXPECT_FALSE(velmora_test::Exists(dest_ + "/y"));
  }
}

}  // namespace

// A temporary made since this process started may be another extraction's of this process (a
// helper thread that has not locked it yet): it is never taken for one a killed run left.
TEST_F(UnzipSafetyTest, ATemporaryOfThisProcessIsNotTakenForALeftover) {
  velmora_test::MakeFolders(dest_);
  // The name has the shape of the extraction's own temporaries for "a.txt": a dot, the name, a dot
  // and six characters. With another shape the test would pass without proving anything.
  const std::string sibling = dest_ + "/.a.txt.Ab12Cd";
  ASSERT_TRUE(velmora_test::WriteFile(sibling, "being written", 0600));
  ZipFixture zip;
  zip.entries.push_back(velmora_test::StoredEntry("a.txt", "new\n"));
  ASSERT_TRUE(Extract(zip));
  EXPECT_EQ(velmora_test::ReadFile(dest_ + "/a.txt"), "new\n");
  EXPECT_EQ(velmora_test::ReadFile(sibling), "being written");
}

// An archive still arriving is opened on its central directory alone: each entry's local record
// is judged when that entry is extracted, and a damaged one fails without its neighbours failing.
TEST_F(UnzipSafetyTest, AnArchiveStillArrivingChecksEachLocalRecordAtItsEntry) {
  ZipFixture zip;
  zip.entries = {velmora_test::StoredEntry("good", "good"), velmora_test::StoredEntry("x", std::string(5000, 'x')),
                 velmora_test::StoredEntry("after", "after")};
  const std::string sound = zip.build();
  dle::ZipMemorySource source(sound.data(), sound.size());
  dle::ZipCentralDirectory listed;
  ASSERT_TRUE(listed.read(source, false)) << listed.error();
  // A first reading of the undamaged bytes, to learn where the local record of "x" starts; the
  // damage offsets below count from there.
  const uint64_t x = listed.entries()[1].localHeaderOffset;
  struct LocalDamage {
    const char* label;
    size_t at;
    char value;
  };
  const std::vector<LocalDamage> damages = {
      {"signature", 0, 'Q'}, {"extra field into the next record", 28, '\x40'}};
  for (const LocalDamage& damage : damages) {
    SCOPED_TRACE(damage.label);
    // A fresh copy for each case, so the damages do not add up.
    std::string bytes = sound;
    bytes[x + damage.at] = damage.value;
    velmora_test::WriteFile(archive_, bytes);
    velmora_test::RemoveTree(dest_);
    dle::UnzipHandler whole;
    // The same bytes opened as a complete archive are refused before anything is written, not even
    // "good".
    EXPECT_FALSE(whole.extractArchive(archive_.c_str(), dest_.c_str(), false, -1));
    EXPECT_TRUE(ExtractTree(dest_).empty());

    dle::UnzipHandler arriving;
    ASSERT_TRUE(arriving.openPartial(archive_.c_str()));
    const auto& entries = arriving.directory().entries();
    // Entry index and expected result. The damaged entry comes first and again last: its failure
    // must not spoil the two sound ones after it, and their success must not make it pass.
    const std::vector<std::pair<size_t, bool>> steps = {{1, false}, {2, true}, {0, true}, {1, false}};
    for (const auto& step : steps) {
      // The offset and the index have to come from the same entry. Both are read from the open
      // handler's own directory, so it must stay alive through the loop.
      ASSERT_TRUE(arriving.goToFilePos(entries[step.first].centralHeaderOffset, step.first));
      EXPECT_EQ(arriving.extractCurrentFile(dest_.c_str(), false, -1, true), step.second) << step.first;
    }
    // Neither "x" nor a temporary of it may remain after the two failed attempts.
    EXPECT_EQ(ExtractTree(dest_), (std::map<std::string, std::string>{{"after", "f 0644 after"}, {"good", "f 0644 good"}}));
  }
}

// A later run removes the temporaries a killed one left beside the files it writes, in folders
// that were there before it as well as below ones it makes; a name the archive does not have stays.
TEST_F(UnzipSafetyTest, ALaterRunSweepsWhatAKilledOneLeft) {
  velmora_test::MakeFolders(dest_ + "/old/older");
  // The first three belong to entries of the archive: x, old/y and old/older/v. No entry is called
  // "keep", so the fourth is not the extraction's to remove.
  for (const char* left : {"/.x.AbCd12", "/old/.y.AbCd12", "/old/older/.v.AbCd12", "/old/.keep.AbCd12"})
    ASSERT_TRUE(velmora_test::WriteFile(dest_ + left, "left", 0600));
  // Only a temporary older than zx's start counts as left: wait until the clock it reads has passed.
  struct stat info;
  // ".keep" is the last one written, so once its time has passed, those of the others have too.
  ASSERT_EQ(stat((dest_ + "/old/.keep.AbCd12").c_str(), &info), 0);
  ASSERT_TRUE(velmora_test::WaitUntil(
      [&] {
        // The coarse clock moves in ticks and can stand at the file's own time for a while, so it
        // must be strictly later. Nanoseconds decide only when the seconds are equal.
        timespec now{};
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        return now.tv_sec > info.st_ctim.tv_sec ||
               (now.tv_sec == info.st_ctim.tv_sec && now.tv_nsec > info.st_ctim.tv_nsec);
      },
      5000, 1));
  ZipFixture zip;
  // "old/older" exists already but has no folder entry, "old/new/" is made from its entry, and
  // "fresh" comes only from the path of its file. The sweep must work with all three.
  zip.entries = {velmora_test::FolderEntry("old/"), velmora_test::FolderEntry("old/new/"),
                 velmora_test::StoredEntry("x", "x"), velmora_test::StoredEntry("old/y", "y"),
                 velmora_test::StoredEntry("old/new/z", "z"), velmora_test::StoredEntry("old/older/v", "v"),
                 velmora_test::StoredEntry("fresh/w", "w")};
  ASSERT_TRUE(zip.write(archive_));
  // A separate process is needed: files made since this process started are not taken for
  // leftovers by an extraction inside it.
  const auto run = velmora_test::RunProgram(ZX_PATH, {archive_, dest_});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(ExtractTree(dest_), (std::map<std::string, std::string>{{"fresh", "d 0755"},
                                                                     {"fresh/w", "f 0644 w"},
                                                                     {"old", "d 0755"},
                                                                     {"old/.keep.AbCd12", "f 0600 left"},
                                                                     {"old/new", "d 0755"},
                                                                     {"old/new/z", "f 0644 z"},
                                                                     {"old/older", "d 0755"},
                                                                     {"old/older/v", "f 0644 v"},
                                                                     {"old/y", "f 0644 y"},
                                                                     {"x", "f 0644 x"}}));
}
