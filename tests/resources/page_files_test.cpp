// The page holds the bridge that can quit or open addresses, so nothing in it may turn text into
// markup or code, and everything it loads is its own file.
#include <gtest/gtest.h>

#include <filesystem>
#include "platform/StdRegex.h"
#include <set>
#include <string>
#include <vector>

#include "SourceFiles.h"

namespace {

using resources_test::FilesBelow;
using resources_test::Matches;
using resources_test::ReadText;
using resources_test::SourcePath;

// Compared character for character with the policy in index.html, spaces and order included, so a
// change has to be made in both places.
const char kPolicy[] = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:";

// One search that must find nothing in a page file; what only serves the failure message.
struct Rule {
  const char* what;
  const char* pattern;
  // For patterns that would also hit plain script code: " once = 1" matches the inline handler
  // pattern.
  bool htmlOnly;
  bool anyCase;  // markup and addresses; script names keep their case
};

// The whole text is searched, comments included. The timer pattern wants a quote right after the
// bracket, so setTimeout("go()", 5) is hit and setTimeout(go, 5) is not. The CSS address pattern
// takes the scheme as optional and so also catches addresses that start with two slashes.
const Rule kForbidden[] = {
    {"innerHTML", R"(innerHTML)", false, false},
    {"outerHTML", R"(outerHTML)", false, false},
    {"insertAdjacentHTML", R"(insertAdjacentHTML)", false, false},
    {"document.write", R"(document\s*\.\s*write)", false, false},
    {"eval", R"(\beval\s*\()", false, false},
    {"Function constructor", R"(\bFunction\s*\()", false, false},
    {"timer with code text", R"(set(Timeout|Interval)\s*\(\s*['"`])", false, false},
    {"javascript: address", R"(javascript\s*:)", false, true},
    {"CSS import", R"(@import)", false, true},
    {"remote address in CSS", R"(url\(\s*['"]?\s*(https?:)?//)", false, true},
    {"inline handler attribute", R"(\son[a-z]+\s*=)", true, true},
    {"inline script", R"(<script(?![^>]*\ssrc=)[^>]*>)", true, true},
    {"style element", R"(<style\b)", true, true},
    {"style attribute", R"(\sstyle\s*=)", true, true},
};

std::vector<std::string> PageFiles() {
  return FilesBelow("resources/page", {".html", ".js", ".css"});
}

bool IsHtml(const std::string& path) {
  return path.size() > 5 && path.compare(path.size() - 5, 5, ".html") == 0;
}

TEST(PageFiles, UseNoApiThatTurnsTextIntoMarkupOrCode) {
  const std::vector<std::string> files = PageFiles();
  // With an empty list the loops below would pass without having checked anything.
  ASSERT_GE(files.size(), 3u);
  for (const std::string& file : files) {
    const std::string text = ReadText(file);
    for (const Rule& rule : kForbidden) {
      if (rule.htmlOnly && !IsHtml(file)) continue;
      const auto flags = rule.anyCase ? std::regex::ECMAScript | std::regex::icase : std::regex::ECMAScript;
      EXPECT_FALSE(std::regex_search(text, std::regex(rule.pattern, flags)))
          << file << " uses " << rule.what;
    }
  }
}

TEST(PageFiles, PageCarriesExactlyTheContentPolicy) {
  const std::string html = ReadText(SourcePath("resources/page/index.html"));
  // The tag has to be written with http-equiv first and content second, both in double quotes;
  // otherwise no policy is found and the test fails.
  const std::set<std::string> policies =
      Matches(html, R"re(<meta\s+http-equiv="Content-Security-Policy"\s+content="([^"]*)"\s*>)re");
  ASSERT_EQ(1u, policies.size());
  EXPECT_EQ(kPolicy, *policies.begin());
  EXPECT_EQ(1u, Matches(html, R"((Content-Security-Policy))").size());
}

TEST(PageFiles, LoadOnlyFilesOfThePageFolder) {
  const std::filesystem::path folder = SourcePath("resources/page");
  std::set<std::string> references;
  for (const std::string& file : FilesBelow("resources/page", {".html"})) {
    const std::string text = ReadText(file);
    // The raw strings need the "re" delimiter because the patterns themselves contain a bracket
    // followed by a quote, which would end a plain one.
    for (const char* pattern : {R"re(<script\b[^>]*\ssrc="([^"]*)")re", R"re(<link\b[^>]*\shref="([^"]*)")re",
                                R"re(<img\b[^>]*\ssrc="([^"]*)")re"})
      for (const std::string& reference : Matches(text, pattern)) references.insert(reference);
  }
  ASSERT_GE(references.size(), 3u);
  for (const std::string& reference : references) {
    // Any colon is refused, so data: images fail here although the policy's img-src would allow
    // them.
    EXPECT_EQ(std::string::npos, reference.find(':')) << reference << " names a scheme";
    // rfind from position 0 looks only at the start, so 0 means a leading slash.
    EXPECT_NE(0u, reference.rfind("/", 0)) << reference << " is not relative";
    EXPECT_EQ(std::string::npos, reference.find("..")) << reference << " leaves the page folder";
    // The reference is used as a file name as it stands, so "app.js?v=2" would count as missing.
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / reference)) << reference << " does not exist";
  }
}

}  // namespace
