/*
 * Exercises XMLParser from the outside: a text or file is loaded, queried, edited, written and
 * streamed, and the results are compared with exact values and exact log lines. Node handles pass
 * between calls and sometimes between parsers, so several tests check how long a handle stays good
 * and which document it then belongs to. LogCapture is the observer, and its take() hands over the
 * lines gathered so far, so the order of calls and takes matters. The streaming tests work out
 * their expected visits by loading the whole document, which makes the ordinary parser the
 * yardstick. ExpectRefused sends a hostile document through text, file and stream alike.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "TestHelpers.h"
#include "XMLParser.h"

namespace {

using velmora_test::LogCapture;
using velmora_test::LogLine;
using StringMap = std::map<std::string, std::string>;

// Three products in document order: 4.2.0, 7.1, 5.0.0-beta. ZVLC occurs in both channels, so a
// query by id alone matches twice, and the beta product has no platform. Tests rely on this order
// and on these counts, so a new product changes expected lists in several places.
const char kCatalogue[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<channels>
  <channel name="stable">
    <products>
      <product id="ZVLC" version="4.2.0">
        <name>Vantage Studio</name>
        <platform>osx10-64</platform>
      </product>
      <product id="ZPHO" version="7.1">
        <name>Photon &amp; Co</name>
        <platform>osx10-64</platform>
      </product>
    </products>
  </channel>
  <channel name="beta">
    <products>
      <product id="ZVLC" version="5.0.0-beta">
        <name>Vantage Studio Beta</name>
      </product>
    </products>
  </channel>
</channels>
)";

// Has no XML declaration, and keeps a comment and an attribute inside the first application, so a
// node written out and read again can be checked for more than its elements.
const char kApplicationInfo[] = R"(<applications>
  <application id="ZVLC">
    <name>Vantage Studio</name>
    <version>4.2.0</version>
    <!-- shown in the installer -->
    <displayName lang="en_US">Vantage Studio 2024</displayName>
  </application>
  <application id="ZPHO">
    <name>Photon</name>
    <version>7.1</version>
  </application>
</applications>)";

// Both namespaces hold a property named Mode, with different values. A query that loses its
// namespace predicate therefore gives a visibly wrong result instead of passing by luck.
const char kVantConfig[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<VantConfig>
  <config>
    <namespace name="yrt.bootstrapper">
      <property name="ESDPath">/Volumes/Installer/packages</property>
      <property name="Mode">silent</property>
      <property name="Empty"></property>
    </namespace>
    <namespace name="yrt.other">
      <property name="Mode">interactive</property>
    </namespace>
  </config>
</VantConfig>
)";

// Ends in a plain step on purpose of use: a further predicate such as [@name='Mode'] can be
// appended to it as it stands.
const char kBootstrapperProperties[] =
    "/VantConfig/config/namespace[@name='yrt.bootstrapper']/property";

// Looks for one line with this level and exactly this message, wherever it stands. Other lines are
// ignored, so callers that care about stray output compare the number of lines themselves.
bool Logged(const std::vector<LogLine>& lines, uint64_t level, const std::string& message) {
  for (const LogLine& line : lines) {
    if (line.level == level && line.message == message) return true;
  }
  return false;
}

// Every line of the parser: the utility library's route, module and class tag, empty texts.
void ExpectParserLines(const std::vector<LogLine>& lines) {
  // An empty vector passes without a single check. Callers therefore also compare the messages or
  // the number of lines.
  for (const LogLine& line : lines) {
    EXPECT_EQ(line.module, "QuentaUtils");
    EXPECT_EQ(line.tag, "XMLParser");
    EXPECT_EQ(line.text1, "");
    EXPECT_EQ(line.text2, "");
  }
}

// Keeps order and duplicates and drops the level. One EXPECT_EQ on the result then checks count,
// order and wording together, while levels need a check of their own.
std::vector<std::string> Messages(const std::vector<LogLine>& lines) {
  std::vector<std::string> messages;
  for (const LogLine& line : lines) messages.push_back(line.message);
  return messages;
}

// Runs the getters over one document, from single values through lists and maps to node handles,
// so that their answers can be compared with each other.
TEST(XMLParserQueries, CatalogueGetters) {
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString(kCatalogue));
  EXPECT_TRUE(parser.isInitialized());

  std::string value;
  // The source text holds &amp;, and the value comes back with the entity already resolved to a
  // plain ampersand.
  EXPECT_TRUE(parser.stringValueForXQuery(
      "/channels/channel/products/product[@id='ZPHO']/name", value));
  EXPECT_EQ(value, "Photon & Co");
  // A predicate on a child element's value, then a final attribute step.
  EXPECT_TRUE(parser.stringValueForXQuery(
      "/channels/channel/products/product[name='Vantage Studio']/@version", value));
  EXPECT_EQ(value, "4.2.0");
  // The string value of an element is all the text inside it.
  EXPECT_TRUE(parser.stringValueForXQuery("/channels/channel[@name='beta']", value));
  EXPECT_EQ(value, "Vantage Studio Beta");

  std::vector<std::string> versions;
  // Starts at a number no query can give, so a call that forgot to write the count would show.
  int count = -1;
  EXPECT_TRUE(parser.stringValueListForXQuery("/channels/channel/products/product/@version",
                                              versions, &count));
  EXPECT_EQ(count, 3);
  // Matches come in document order across both channels, so the beta version is last although its
  // id equals the first one's.
  EXPECT_EQ(versions, (std::vector<std::string>{"4.2.0", "7.1", "5.0.0-beta"}));

  EXPECT_TRUE(parser.nodeExistsXQuery("//product[@id='ZVLC']"));
  EXPECT_FALSE(parser.nodeExistsXQuery("//product[@id='ZZZZ']"));

  XMLNodeList list = parser.getNodeListForXQuery("//products/product", &count);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(count, 3);
  // Indexes start at 0, so 1 is the second product, ZPHO.
  XMLNode second = parser.getNodeAtIndexFromNodeList(list, 1);
  EXPECT_EQ(parser.getAttributeMapFromNode(second),
            (StringMap{{"id", "ZPHO"}, {"version", "7.1"}}));
  // The keys are the names of the child elements and the values their text. The product's own id
  // and version don't appear here, they belong to the attribute map.
  EXPECT_EQ(parser.getMapFromNode(second),
            (StringMap{{"name", "Photon & Co"}, {"platform", "osx10-64"}}));

  XMLNode first = parser.getNodeForXQuery("//products/product");
  // Handles are compared, not contents: two separate queries that reach the same element give the
  // same handle. Code that uses a handle as a key, as ExpectedVisits does, depends on this.
  EXPECT_EQ(first, parser.getNodeAtIndexFromNodeList(list, 0));
  XMLNode attribute = parser.getNodeForXQuery("//product[@id='ZPHO']/@version");
  ASSERT_NE(attribute, nullptr);
  // An attribute is a node too. Its map has a single entry, from its name to its value, and its
  // XML text below is name="value" without a blank in front.
  EXPECT_EQ(parser.getMapOfNode(attribute), (StringMap{{"version", "7.1"}}));
  std::string xml;
  EXPECT_TRUE(parser.getNodeXMLStringOfNode(attribute, xml));
  EXPECT_EQ(xml, "version=\"7.1\"");
}

// Takes a node out as text and loads it into a parser of its own. The inner queries then can't
// reach the other applications.
TEST(XMLParserQueries, ApplicationInfoNodeIsQueriedThroughASecondParser) {
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString(kApplicationInfo));
  int count = 0;
  XMLNodeList list = parser.getNodeListForXQuery("/applications/application", &count);
  ASSERT_EQ(count, 2);

  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    std::string xml;
    // The written element becomes the root of the inner document, so the paths below start at
    // /application and not at /applications.
    ASSERT_TRUE(parser.getNodeXMLStringOfNode(parser.getNodeAtIndexFromNodeList(list, i), xml));
    XMLParser inner;
    ASSERT_TRUE(inner.initWithXMLString(xml)) << xml;
    std::string name;
    EXPECT_TRUE(inner.stringValueForXQuery("/application/name", name));
    names.push_back(name);
    if (i == 0) {
      // The comment and the attribute come along with the node's own text.
      EXPECT_NE(xml.find("<!-- shown in the installer -->"), std::string::npos);
      std::string display;
      EXPECT_TRUE(inner.stringValueForXQuery("/application/displayName[@lang='en_US']", display));
      EXPECT_EQ(display, "Vantage Studio 2024");
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Vantage Studio", "Photon"}));

  XMLNode root = nullptr;
  ASSERT_TRUE(parser.getRootNode(root));
  // getMapOfNode uses the node's own name as the key, unlike getMapFromNode, which uses the names
  // of its children.
  EXPECT_EQ(parser.getMapOfNode(root).count("applications"), 1u);
}

// Reads the configuration through a file instead of a text, and collects the properties of one
// namespace into a map, as a caller of such settings would.
TEST(XMLParserQueries, VantConfigProperties) {
  velmora_test::TempDir dir("xml_vantconfig");
  const std::string path = dir.path() + "/VantConfig.xml";
  ASSERT_TRUE(velmora_test::WriteFile(path, kVantConfig));

  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLPath(path));
  int count = 0;
  XMLNodeList properties = parser.getNodeListForXQuery(kBootstrapperProperties, &count);
  // The document has four properties. The fourth lies in yrt.other, and the predicate on the
  // namespace keeps it out.
  ASSERT_EQ(count, 3);
  StringMap values;
  for (int i = 0; i < count; ++i) {
    XMLNode property = parser.getNodeAtIndexFromNodeList(properties, i);
    // Each property needs two lookups: the attribute map gives the value of "name", which becomes
    // the key, and the node's own map gives the text under the element name "property". For the
    // second node that is Mode and silent.
    StringMap attributes = parser.getAttributeMapFromNode(property);
    StringMap own = parser.getMapOfNode(property);
    ASSERT_EQ(own.size(), 1u);
    values[attributes["name"]] = own["property"];
  }
  // The property without content is present with an empty text. It isn't dropped, so a caller can
  // tell an empty setting from an absent one.
  EXPECT_EQ(values, (StringMap{{"ESDPath", "/Volumes/Installer/packages"},
                               {"Mode", "silent"},
                               {"Empty", ""}}));
  std::string mode;
  EXPECT_TRUE(parser.stringValueForXQuery(
      std::string(kBootstrapperProperties) + "[@name='Mode']", mode));
  EXPECT_EQ(mode, "silent");
}

// Blanks, tabs and line ends that only separate elements make no nodes, so child counts and string
// values don't depend on how the document is laid out.
TEST(XMLParserQueries, WhitespaceBetweenElementsIsNoNode) {
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString("<a>\n  <b>1</b>\n\t<c> x </c>\r\n  <d/>\n</a>"));
  int count = 0;
  // node() would also match text, so a count of 3 shows that only b, c and d are there.
  EXPECT_NE(parser.getNodeListForXQuery("/a/node()", &count), nullptr);
  EXPECT_EQ(count, 3);
  // No match gives a null list together with a count of 0. The query itself is valid, so null
  // alone doesn't tell a caller that something failed.
  EXPECT_EQ(parser.getNodeListForXQuery("/a/text()", &count), nullptr);
  EXPECT_EQ(count, 0);
  std::string value;
  EXPECT_TRUE(parser.stringValueForXQuery("/a", value));
  EXPECT_EQ(value, "1 x ");  // text inside elements is kept as it is
  XMLNode root = nullptr;
  ASSERT_TRUE(parser.getRootNode(root));
  std::string xml;
  EXPECT_TRUE(parser.getNodeXMLString(root, xml));
  // getNodeXMLString writes a child of the node and not the node itself: for the root it gives the
  // first child, b, and neither c nor d.
  EXPECT_EQ(xml, "<b>1</b>");
}

// Sets out what each getter does when a valid query selects nothing: what it returns, whether it
// touches the output and whether it logs.
TEST(XMLParserQueries, QueryThatMatchesNothing) {
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString(kCatalogue));
  const std::string query = "/channels/missing";
  LogCapture capture;

  EXPECT_FALSE(parser.nodeExistsXQuery(query));
  std::string value = "before";
  EXPECT_FALSE(parser.stringValueForXQuery(query, value));
  EXPECT_EQ(value, "before");
  std::vector<std::string> values{"kept"};
  int count = -1;
  // For a list, no match is success: true, a count of 0, and the vector as it was. Only a query
  // that can't be evaluated gives false, as the next test shows.
  EXPECT_TRUE(parser.stringValueListForXQuery(query, values, &count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(values, std::vector<std::string>{"kept"});
  EXPECT_EQ(parser.getNodeForXQuery(query), nullptr);
  count = -1;
  EXPECT_EQ(parser.getNodeListForXQuery(query, &count), nullptr);
  EXPECT_EQ(count, 0);

  std::vector<LogLine> lines = capture.take();
  ExpectParserLines(lines);
  // Five getters ran but only three lines came. The two list getters stay silent when nothing
  // matches.
  EXPECT_EQ(Messages(lines),
            (std::vector<std::string>{
                "Node count < 0 in nodeExistsXQuery for query - /channels/missing",
                "Node count < 0 in stringValueForXQuery for query - /channels/missing",
                "Node count < 0 in getNodeForXQuery for query - /channels/missing"}));
  for (const LogLine& line : lines) EXPECT_EQ(line.level, 20u);
}

// The closing bracket is left out of the query, so it can't be evaluated at all. The getters must
// report failure and leave the caller's values alone.
TEST(XMLParserQueries, QueryWithASyntaxError) {
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString(kCatalogue));
  const std::string query = "/channels/channel[@name='stable'";
  LogCapture capture;

  EXPECT_FALSE(parser.nodeExistsXQuery(query));
  std::string value = "before";
  EXPECT_FALSE(parser.stringValueForXQuery(query, value));
  EXPECT_EQ(value, "before");
  EXPECT_EQ(parser.getNodeForXQuery(query), nullptr);
  // Drops the lines of the first three calls, so the size checks below see just the one call made
  // after it.
  capture.clear();

  std::vector<std::string> values;
  int count = 42;
  EXPECT_FALSE(parser.stringValueListForXQuery(query, values, &count));
  // On a broken query this getter leaves the count untouched, while getNodeListForXQuery below
  // sets it to 0. A caller of the first must look at the return value before it uses the count.
  EXPECT_EQ(count, 42);
  std::vector<LogLine> lines = capture.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 40u);
  EXPECT_NE(lines[0].message.find(query), std::string::npos);

  EXPECT_EQ(parser.getNodeListForXQuery(query, &count), nullptr);
  EXPECT_EQ(count, 0);
  lines = capture.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 20u);
  // rfind with position 0 gives 0 only when the message begins with this text. What follows "err(
  // " is left open.
  EXPECT_EQ(lines[0].message.rfind("Node Not found in getNodeListForXQuery for query - " + query +
                                       " - err( ",
                                   0),
            0u)
      << lines[0].message;
}

// Results go behind what the vector already holds, so a caller who reuses a vector has to clear it
// first.
TEST(XMLParserQueries, ListAppendsWithoutClearing) {
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString("<r><v>1</v><v>2</v><v>3</v></r>"));
  std::vector<std::string> values{"a", "b"};
  int count = 0;
  EXPECT_TRUE(parser.stringValueListForXQuery("/r/v", values, &count));
  // The count is the number of matches of this query, 3, and not the size of the vector, which is
  // now 5. The second call adds three more and makes it 8.
  EXPECT_EQ(count, 3);
  EXPECT_EQ(values, (std::vector<std::string>{"a", "b", "1", "2", "3"}));
  // The count may be left out.
  EXPECT_TRUE(parser.stringValueListForXQuery("/r/v", values));
  EXPECT_EQ(values.size(), 8u);
}

// With two nodes the valid indexes are 0 and 1, so 2 is the first one past the end. A bad index
// gives null and a log line, not undefined behaviour, and a null list has a message of its own.
TEST(XMLParserQueries, NodeListIndexOutOfRange) {
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString("<r><v>1</v><v>2</v></r>"));
  int count = 0;
  XMLNodeList list = parser.getNodeListForXQuery("/r/v", &count);
  ASSERT_EQ(count, 2);
  LogCapture capture;
  EXPECT_EQ(parser.getNodeAtIndexFromNodeList(list, 2), nullptr);
  EXPECT_EQ(parser.getNodeAtIndexFromNodeList(list, -1), nullptr);
  EXPECT_EQ(parser.getNodeAtIndexFromNodeList(nullptr, 0), nullptr);
  EXPECT_EQ(Messages(capture.take()),
            (std::vector<std::string>{
                "Error in getNodeAtIndexFromNodeList, invalid index - 2 ",
                "Error in getNodeAtIndexFromNodeList, invalid index - -1 ",
                "Error in getNodeAtIndexFromNodeList, ZDNodeList is NULL"}));
}

// A map can hold a name once. When siblings share a name the first one wins, so k gives 1 and the
// second k is lost; a caller who needs both has to use a list.
TEST(XMLParserQueries, MapsKeepTheFirstOfEqualNames) {
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString(
      "<r><e a='1' b='2'><k>1</k><k>2</k><!-- note --><j>3</j></e><t>text</t></r>"));
  XMLNode element = parser.getNodeForXQuery("/r/e");
  EXPECT_EQ(parser.getMapFromNode(element), (StringMap{{"j", "3"}, {"k", "1"}}));
  EXPECT_EQ(parser.getAttributeMapFromNode(element), (StringMap{{"a", "1"}, {"b", "2"}}));
  // The string value joins the text of k, k and j to 123. The comment adds nothing to it.
  EXPECT_EQ(parser.getMapOfNode(element), (StringMap{{"e", "123"}}));

  LogCapture capture;
  XMLNode text = parser.getNodeForXQuery("/r/t/text()");
  XMLNode comment = parser.getNodeForXQuery("/r/e/comment()");
  ASSERT_NE(text, nullptr);
  ASSERT_NE(comment, nullptr);
  // Text and comment nodes have neither a name of their own to serve as key nor attributes. They
  // give empty maps without a log line, which sets them apart from a null node.
  EXPECT_TRUE(parser.getMapOfNode(text).empty());
  EXPECT_TRUE(parser.getMapOfNode(comment).empty());
  EXPECT_TRUE(parser.getAttributeMapFromNode(text).empty());
  EXPECT_TRUE(capture.lines().empty());

  EXPECT_TRUE(parser.getMapFromNode(nullptr).empty());
  EXPECT_TRUE(parser.getAttributeMapFromNode(nullptr).empty());
  EXPECT_TRUE(parser.getMapOfNode(nullptr).empty());
  // The three map getters share one wording for a null node, so the line doesn't tell which of
  // them was called.
  EXPECT_EQ(Messages(capture.take()),
            std::vector<std::string>(3, "getMapFromNode ... node is null"));
}

// Compares the two writers: getNodeXMLStringOfNode writes the node with its own tags,
// getNodeXMLString writes its first child that isn't a comment.
TEST(XMLParserQueries, NodeXMLStrings) {
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString(
      "<prefs><property key='piiNoticeShown'>x &lt; y</property><only><!-- c --></only>"
      "<empty/><mixed><!-- c -->tail<b/></mixed></prefs>"));
  XMLNode property = parser.getNodeForXQuery("/prefs/property[@key='piiNoticeShown']");
  std::string xml;
  EXPECT_TRUE(parser.getNodeXMLString(property, xml));
  EXPECT_EQ(xml, "x &lt; y");  // a text node's XML text keeps markup escaped
  EXPECT_TRUE(parser.getNodeXMLStringOfNode(property, xml));
  // The source quoted the attribute with apostrophes and the output uses double quotes. Text
  // comparisons must expect the written form, not the original one.
  EXPECT_EQ(xml, "<property key=\"piiNoticeShown\">x &lt; y</property>");
  // The children of mixed are a comment, the text and b. The comment is skipped and the writer
  // stops after the text, so b isn't in the result.
  EXPECT_TRUE(parser.getNodeXMLString(parser.getNodeForXQuery("/prefs/mixed"), xml));
  EXPECT_EQ(xml, "tail");

  LogCapture capture;
  xml = "unchanged";
  // A comment as the only child gives false in silence, while an element with no children gives
  // false and a log line.
  EXPECT_FALSE(parser.getNodeXMLString(parser.getNodeForXQuery("/prefs/only"), xml));
  EXPECT_TRUE(capture.take().empty());
  EXPECT_FALSE(parser.getNodeXMLString(parser.getNodeForXQuery("/prefs/empty"), xml));
  EXPECT_FALSE(parser.getNodeXMLString(nullptr, xml));
  EXPECT_FALSE(parser.getNodeXMLStringOfNode(nullptr, xml));
  // None of the four failing calls may write to the output, so the text set before them is still
  // there.
  EXPECT_EQ(xml, "unchanged");
  EXPECT_EQ(Messages(capture.take()),
            (std::vector<std::string>{"Error in getNodeXMLString, current node is null",
                                      "Error in getNodeXMLString, node is null",
                                      "Error in getNodeXMLString, node is null"}));
}

// A node handle belongs to the document and not to the list it was found through. Callers keep
// handles after dropping the list, which must not free the nodes.
TEST(XMLParserQueries, NodesOutliveTheirListsAndLaterQueries) {
  XMLNode kept = nullptr;
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString(kCatalogue));
  {
    int count = 0;
    XMLNodeList list = parser.getNodeListForXQuery("//product", &count);
    kept = parser.getNodeAtIndexFromNodeList(list, 2);
  }
  // Makes and drops many lists and single results, so that storage freed too early would probably
  // be used again before the kept handle is read.
  for (int i = 0; i < 50; ++i) {
    int count = 0;
    parser.getNodeListForXQuery("//name", &count);
    parser.getNodeForXQuery("//platform");
  }
  EXPECT_EQ(parser.getAttributeMapFromNode(kept).at("version"), "5.0.0-beta");
}

// Calls the operations on a parser whose only init failed. They must fail in an orderly way, with
// their own log lines, and must not touch the outputs.
TEST(XMLParserLifecycle, EveryOperationWithoutADocument) {
  XMLParser parser;
  LogCapture capture;
  // The failing init comes first on purpose of the case: the parser has already handled a
  // document, and nothing of the rejected one may answer a query.
  EXPECT_FALSE(parser.initWithXMLString("<unclosed>"));
  EXPECT_FALSE(parser.isInitialized());
  capture.clear();

  const std::string q = "/a";
  std::string text = "kept";
  std::vector<std::string> values;
  int count = 7;
  XMLNode node = nullptr;
  // One row for each operation: a call that turns "failed as expected" into true, and the exact
  // log lines it must leave, in order.
  struct Case {
    std::function<bool()> call;  // true when the operation failed as it should
    std::vector<std::string> lines;
  };
  // Most rows expect this general line first and then one that names the operation. getRootNode
  // and getXMLString log only their own line, and writeToFile logs none.
  const std::string notInit = "XML Not initialized";
  std::vector<Case> cases = {
      {[&] { return !parser.nodeExistsXQuery(q); },
       {notInit, "Error in nodeExistsXQuery for query - /a"}},
      {[&] { return !parser.stringValueForXQuery(q, text); },
       {notInit, "Error in stringValueForXQuery for query - /a"}},
      {[&] { return !parser.stringValueListForXQuery(q, values, &count); },
       {notInit, "Error in stringValueListForXQuery - /a"}},
      {[&] { return parser.getNodeForXQuery(q) == nullptr; },
       {notInit, "Error in getNodeForXQuery for query - /a"}},
      {[&] { return parser.getNodeListForXQuery(q) == nullptr; },
       {notInit, "Error in getNodeListForXQuery for query - /a"}},
      {[&] { return parser.getNodeAtIndexFromNodeList(nullptr, 0) == nullptr; },
       {notInit, "Error in getNodeAtIndexFromNodeList"}},
      {[&] { return !parser.getNodeXMLString(node, text); },
       {notInit, "Error in getNodeXMLString"}},
      {[&] { return !parser.getNodeXMLStringOfNode(node, text); },
       {notInit, "Error invalid access in getNodeXMLStringOfNode"}},
      {[&] { return parser.getMapFromNode(node).empty(); }, {notInit, "Error in getMapFromNode"}},
      {[&] { return parser.getAttributeMapFromNode(node).empty(); },
       {notInit, "Error in getMapFromNode"}},
      {[&] { return parser.getMapOfNode(node).empty(); }, {notInit, "Error in getMapOfNode"}},
      {[&] { return !parser.getRootNode(node); }, {"Error in getRootNode"}},
      {[&] { return !parser.getXMLString(text); }, {"Error in getXMLString"}},
      {[&] { return !parser.writeToFile(velmora_test::TempRoot() + "/never.xml", true); }, {}},
  };
  // take() empties the capture after each call, so a row sees only its own lines. A row with an
  // empty list thus demands silence and doesn't skip the check.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(cases[i].call());
    std::vector<LogLine> lines = capture.take();
    ExpectParserLines(lines);
    EXPECT_EQ(Messages(lines), cases[i].lines);
    for (const LogLine& line : lines) EXPECT_EQ(line.level, 20u);
  }
  // The lambdas capture by reference, so text and count are the very variables the failing calls
  // were given. Unchanged values here cover all the rows at once.
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(count, 7);
  EXPECT_FALSE(velmora_test::Exists(velmora_test::TempRoot() + "/never.xml"));

  // A failed parse leaves the parser free for another try.
  EXPECT_TRUE(parser.initWithXMLString("<a>1</a>"));
  // The query that failed above now succeeds on the same parser and replaces the old text.
  EXPECT_TRUE(parser.stringValueForXQuery(q, text));
  EXPECT_EQ(text, "1");
}

// A parser takes one document in its life. Node handles point into that document, so a second load
// that replaced it would leave earlier handles dangling.
TEST(XMLParserLifecycle, SecondInitIsRefusedAndTheFirstDocumentStays) {
  velmora_test::TempDir dir("xml_second_init");
  ASSERT_TRUE(velmora_test::WriteFile(dir.path() + "/other.xml", "<b>2</b>"));
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString("<a>1</a>"));
  LogCapture capture;
  EXPECT_FALSE(parser.initWithXMLString("<b>2</b>"));
  EXPECT_FALSE(parser.initWithXMLPath(dir.path() + "/other.xml"));
  std::vector<LogLine> lines = capture.take();
  ExpectParserLines(lines);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, 40u);
  // The two init methods have messages that differ in the spelling of one word. Both are compared
  // letter by letter, so evening them out would fail this test.
  EXPECT_EQ(lines[0].message,
            "Error Description : XML is already initialized, tring to initilize again.");
  EXPECT_EQ(lines[1].level, 40u);
  EXPECT_EQ(lines[1].message,
            "Error Description : XML is already initialized, trying to initilize again.");
  std::string value;
  EXPECT_TRUE(parser.stringValueForXQuery("/a", value));
  EXPECT_EQ(value, "1");
  // The refused document must not have been merged in either, so its root isn't found.
  EXPECT_FALSE(parser.nodeExistsXQuery("/b"));
}

// Separates a path that can't be read from a file that reads but doesn't parse. Both leave two
// lines at the same level, and the first sentence tells them apart.
TEST(XMLParserLifecycle, PathFailures) {
  velmora_test::TempDir dir("xml_path_failures");
  const std::string missing = dir.path() + "/missing.xml";
  const std::string broken = dir.path() + "/broken.xml";
  ASSERT_TRUE(velmora_test::WriteFile(broken, "<a><b></a>"));
  XMLParser parser;
  LogCapture capture;

  EXPECT_FALSE(parser.initWithXMLPath(missing));
  std::vector<LogLine> lines = capture.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(Logged(lines, 40, "ERROR invalid xml file path. Could not read data from path " +
                                    missing));
  EXPECT_EQ(lines[1].level, 40u);
  EXPECT_EQ(lines[1].message.rfind("Error Description ", 0), 0u);

  EXPECT_FALSE(parser.initWithXMLPath(broken));
  lines = capture.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(Logged(lines, 40, "Error in initWithXMLPath " + broken));
  EXPECT_EQ(lines[1].level, 40u);
  // Only the length is compared: some reason has to follow the prefix, whatever its wording.
  EXPECT_GT(lines[1].message.size(), std::string("Error Description ").size());

  // A FIFO planted at the path is no file and must not block the reader.
  const std::string fifo = dir.path() + "/fifo.xml";
  // Nobody ever opens this FIFO for writing, so an ordinary blocking open for reading would wait
  // without end and hang the whole test run.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(parser.initWithXMLPath(fifo));
  EXPECT_TRUE(Logged(capture.take(), 40,
                     "ERROR invalid xml file path. Could not read data from path " + fifo));
  // Three failed attempts in a row must not leave the parser half set up.
  EXPECT_FALSE(parser.isInitialized());
}

// Each text breaks the encoding in its own way: a byte that UTF-8 doesn't use, a lead byte with no
// byte after it, an overlong form, a surrogate half and a NUL. The NUL case passes its length, 8,
// because the string would otherwise end after three characters.
TEST(XMLParserLifecycle, TextThatIsNotUtf8IsRefused) {
  const std::vector<std::string> texts = {
      "<a>\xff</a>", "<a>\xc3</a>", "<a>\xc0\xaf</a>", "<a>\xed\xa0\x80</a>",
      std::string("<a>\0</a>", 8)};
  for (const std::string& text : texts) {
    XMLParser parser;
    LogCapture capture;
    EXPECT_FALSE(parser.initWithXMLString(text));
    std::vector<LogLine> lines = capture.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 20u);
    EXPECT_EQ(lines[0].message.rfind("Error in initWithXMLString, error description - ", 0), 0u);
  }
  XMLParser parser;
  // Valid sequences of two and four bytes pass and come back byte for byte, so the check isn't
  // simply a refusal of everything outside ASCII.
  ASSERT_TRUE(parser.initWithXMLString("<a>caf\xc3\xa9 \xf0\x9f\x99\x82</a>"));
  std::string value;
  EXPECT_TRUE(parser.stringValueForXQuery("/a", value));
  EXPECT_EQ(value, "caf\xc3\xa9 \xf0\x9f\x99\x82");
}

// Builds a message, writes it out and reads it into a second parser. What counts is that the
// values survive; the spelling of the escapes in between is left open.
TEST(XMLParserBuild, ActiveMessageRoundTrip) {
  // Text values with markup, both quotes and non-ASCII characters come back exactly.
  const StringMap values = {{"sapCode", "ZVLC"},
                            {"progress", "42"},
                            {"pageName", "<b>Install & \"go\" 'now'</b> ]]> caf\xc3\xa9"},
                            {"timeElapsed", ""}};
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString("<activeMsg/>"));
  XMLNode root = nullptr;
  ASSERT_TRUE(parser.getRootNode(root));
  // The children are appended in this order under the root. values.at throws on a name that isn't
  // in the map, so the list and the map can't drift apart unnoticed.
  for (const char* name : {"sapCode", "progress", "pageName", "timeElapsed"}) {
    ASSERT_TRUE(parser.createNodeWithNameAndValue(name, values.at(name), root));
  }
  XMLNode page = parser.getNodeForXQuery("/activeMsg/pageName");
  // The line break is the hard part. XML readers turn a literal line break in an attribute into a
  // blank, so it survives only if it is written as a character reference.
  ASSERT_TRUE(parser.addAttributeToNode(page, "title", "a \"b\" & 'c' <d>\n\xc3\xa9"));

  std::string xml;
  ASSERT_TRUE(parser.getXMLString(xml));
  // The markup inside pageName is text. If it were written unescaped it would come back as an
  // element named b.
  EXPECT_EQ(xml.find("<b>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("\n  <sapCode>ZVLC</sapCode>\n"), std::string::npos) << xml;  // indented

  XMLParser copy;
  ASSERT_TRUE(copy.initWithXMLString(xml)) << xml;
  XMLNode copiedRoot = nullptr;
  ASSERT_TRUE(copy.getRootNode(copiedRoot));
  // The indentation between the elements adds nothing to the map, and the empty timeElapsed is
  // present with an empty text.
  EXPECT_EQ(copy.getMapFromNode(copiedRoot), values);
  int count = 0;
  copy.getNodeListForXQuery("/activeMsg/*", &count);
  EXPECT_EQ(count, 4);
  std::string title;
  EXPECT_TRUE(copy.stringValueForXQuery("/activeMsg/pageName/@title", title));
  EXPECT_EQ(title, "a \"b\" & 'c' <d>\n\xc3\xa9");
  // An empty value makes an element without content.
  std::string empty;
  EXPECT_TRUE(copy.getNodeXMLStringOfNode(copy.getNodeForXQuery("/activeMsg/timeElapsed"), empty));
  EXPECT_EQ(empty, "<timeElapsed/>");
}

// Shows that an element can be built first and attached later, and that it survives the parser
// that built it once it belongs to another document.
TEST(XMLParserBuild, NodesMadeWithoutADocument) {
  XMLNode made = nullptr;
  XMLParser target;
  ASSERT_TRUE(target.initWithXMLString("<data/>"));
  {
    XMLParser builder;  // no document: building needs none
    XMLNode child = nullptr;
    // The third argument chooses the overload: a pointer to a handle receives a free-standing
    // element, while a handle, as in the next call, is the parent to append to. The optional
    // fourth argument then receives the new child.
    ASSERT_TRUE(builder.createNodeWithNameAndValue("action", "", &made));
    ASSERT_TRUE(builder.createNodeWithNameAndValue("name", "copy", made, &child));
    ASSERT_TRUE(builder.addAttributeToNode(child, "kind", "file"));
    ASSERT_TRUE(builder.addAttributeToNode(child, "kind", "folder"));  // replaces
    XMLNode root = nullptr;
    ASSERT_TRUE(target.getRootNode(root));
    // Attached under another parser's document, the element lives as long as that document.
    ASSERT_TRUE(builder.addChildToNode(made, root));
    XMLNode unattached = nullptr;
    // This element is attached nowhere when builder goes out of scope, so that case runs alongside
    // the element that was handed to target.
    ASSERT_TRUE(builder.createNodeWithNameAndValue("left", "behind", &unattached));
  }
  std::string value;
  EXPECT_TRUE(target.stringValueForXQuery("/data/action/name[@kind='folder']", value));
  EXPECT_EQ(value, "copy");
  std::string xml;
  // The handle made by builder is still good after builder is gone. The output has a single kind
  // attribute, so the second addAttributeToNode replaced the first value.
  EXPECT_TRUE(target.getNodeXMLStringOfNode(made, xml));
  EXPECT_EQ(xml, "<action><name kind=\"folder\">copy</name></action>");
}

// Moves an element and a text node from one document to another and destroys the source before it
// looks at the result. Anything still tied to the source, such as a namespace or shared storage,
// would show here.
TEST(XMLParserBuild, NodesMoveBetweenDocuments) {
  XMLParser destination;
  ASSERT_TRUE(destination.initWithXMLString("<to/>"));
  XMLNode moved = nullptr;
  {
    XMLParser source;
    ASSERT_TRUE(source.initWithXMLString(
        "<from xmlns:p='urn:p'><p:item id='1'>one<sub>two</sub></p:item><rest/></from>"));
    // Selected by position because the name has a prefix. The handle for its text node is taken
    // before the move and is used on its own afterwards.
    moved = source.getNodeForXQuery("/from/*[1]");
    XMLNode text = source.getNodeForXQuery("/from/*[1]/text()");
    XMLNode root = nullptr;
    ASSERT_TRUE(destination.getRootNode(root));
    ASSERT_TRUE(destination.addChildToNode(moved, root));
    // A text node keeps its own handle even next to another text node.
    ASSERT_TRUE(destination.addChildToNode(text, root));
    XMLNode again = nullptr;
    ASSERT_TRUE(destination.createNodeWithNameAndValue("x", "y", &again));
    // The text moves a second time, out of the root and in behind the "y" of x. If neighbouring
    // texts were merged, this handle could end up pointing at a freed node.
    ASSERT_TRUE(destination.addChildToNode(text, again));
    ASSERT_TRUE(destination.addChildToNode(again, root));
    // addChildToNode moves and doesn't copy, so the item is no longer in the source. local-name()
    // compares the name without its prefix.
    EXPECT_FALSE(source.nodeExistsXQuery("/from/*[local-name()='item']"));
  }  // the source document is gone; what moved is not
  std::string xml;
  // The prefix was declared on the source's root, which didn't come along. The written element is
  // loaded again to show that it can be read as a document of its own.
  ASSERT_TRUE(destination.getNodeXMLStringOfNode(moved, xml));
  XMLParser reread;
  ASSERT_TRUE(reread.initWithXMLString(xml)) << xml;
  std::string value;
  EXPECT_TRUE(destination.stringValueForXQuery("/to", value));
  // The root holds the item, which lost "one" and keeps "two", and then x with "y" followed by the
  // moved "one". Joined in document order that is twoyone.
  EXPECT_EQ(value, "twoyone");
  EXPECT_EQ(destination.getMapOfNode(moved), (StringMap{{"p:item", "two"}}));
}

// Gathers the edits that must be refused, because they would break the tree or couldn't be written
// as XML, and checks at the end that the tree is the same as before.
TEST(XMLParserBuild, RefusedConstructions) {
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString("<r><a><b/></a></r>"));
  XMLNode a = parser.getNodeForXQuery("/r/a");
  XMLNode b = parser.getNodeForXQuery("/r/a/b");
  XMLNode attribute = nullptr;
  ASSERT_TRUE(parser.addAttributeToNode(b, "k", "v"));
  attribute = parser.getNodeForXQuery("//@k");
  ASSERT_NE(attribute, nullptr);
  LogCapture capture;

  XMLNode out = nullptr;
  XMLNode noParent = nullptr;
  // The null parent is held in a variable of type XMLNode, which makes the compiler choose the
  // overload with a parent and not the one that takes a pointer for the result.
  EXPECT_FALSE(parser.createNodeWithNameAndValue("x", "v", noParent));
  EXPECT_FALSE(parser.createNodeWithNameAndValue("x", "v", noParent, &out));
  EXPECT_EQ(Messages(capture.take()),
            std::vector<std::string>(2, "Error in createNodeWithNameAndValue, node is null!"));

  // Not names in XML: nothing at all, a digit in front, a blank, a markup character, and a byte
  // that isn't UTF-8.
  for (const std::string& name : {std::string(""), std::string("1x"), std::string("a b"),
                                  std::string("a<b"), std::string("x\xff")}) {
    EXPECT_FALSE(parser.createNodeWithNameAndValue(name, "v", &out)) << name;
  }
  // The name is fine here and the value is not: XML 1.0 has no way to carry this control
  // character, not even as a character reference.
  EXPECT_FALSE(parser.createNodeWithNameAndValue("x", "bell\x07", &out));
  EXPECT_EQ(out, nullptr);
  // Five bad names and one bad value make the six lines.
  EXPECT_EQ(Messages(capture.take()),
            std::vector<std::string>(
                6, "Error in createNodeWithNameAndValue, XML Not initialized."));

  EXPECT_FALSE(parser.createNodeWithNameAndValue("bad name", "v", a));
  // With a parent given, two lines come: the failure to make the element, and then the failure of
  // the call around it.
  EXPECT_EQ(Messages(capture.take()),
            (std::vector<std::string>{"Error in createNodeWithNameAndValue, XML Not initialized.",
                                      "createNodeWithNameAndValue fails inside addChildToNode!"}));

  EXPECT_FALSE(parser.addChildToNode(nullptr, a));
  EXPECT_FALSE(parser.addChildToNode(a, nullptr));
  EXPECT_EQ(Messages(capture.take()),
            std::vector<std::string>(2, "Error in addChildToNode, newNode or node is null!"));
  // Under itself, under its own child, an attribute moved, a child for an attribute.
  EXPECT_FALSE(parser.addChildToNode(a, a));
  // An element placed under its own descendant would make a cycle cut off from the root, and any
  // walk over it would never end.
  EXPECT_FALSE(parser.addChildToNode(a, b));
  EXPECT_FALSE(parser.addChildToNode(attribute, a));
  EXPECT_FALSE(parser.addChildToNode(a, attribute));
  EXPECT_FALSE(parser.addAttributeToNode(nullptr, "k", "v"));
  EXPECT_FALSE(parser.addAttributeToNode(a, "bad name", "v"));
  EXPECT_FALSE(parser.addAttributeToNode(a, "k", std::string("v\0w", 3)));
  std::vector<LogLine> lines = capture.take();
  // Seven refused calls leave one line each, in call order, so index 4 is the fifth call, the
  // attribute on a null node.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[4].message, "Error in addAttributeToNode, node is null!");
  ExpectParserLines(lines);

  std::string xml;
  ASSERT_TRUE(parser.getNodeXMLStringOfNode(parser.getNodeForXQuery("/r"), xml));
  // The tree as it was before the refusals: b still under a, its attribute k in place, and nothing
  // added to a.
  EXPECT_EQ(xml, "<r><a><b k=\"v\"/></a></r>");
}

// Follows writeToFile through an ordinary path, an empty one, one that leads through a linked
// folder and one that is itself a link.
TEST(XMLParserWrite, WritesAtomicallyAndChecksThePath) {
  velmora_test::TempDir dir("xml_write");
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString("<prefs><property key='a'>1</property></prefs>"));

  const std::string plain = dir.path() + "/plain.xml";
  ASSERT_TRUE(parser.writeToFile(plain, true));
  XMLParser reread;
  ASSERT_TRUE(reread.initWithXMLPath(plain));
  std::string value;
  EXPECT_TRUE(reread.stringValueForXQuery("/prefs/property[@key='a']", value));
  EXPECT_EQ(value, "1");
  // The folder holds the result and nothing else, so no temporary file may be left behind by a
  // write that succeeded.
  EXPECT_EQ(velmora_test::FolderEntries(dir.path()), std::vector<std::string>{"plain.xml"});
  EXPECT_FALSE(parser.writeToFile("", true));

  // A folder above the path is a link: refused.
  const std::string real = dir.path() + "/real";
  velmora_test::MakeFolders(real);
  ASSERT_EQ(symlink(real.c_str(), (dir.path() + "/linked").c_str()), 0);
  EXPECT_FALSE(parser.writeToFile(dir.path() + "/linked/out.xml", false));
  // Looks through the real folder, as a write that followed the link would have put the file
  // there.
  EXPECT_FALSE(velmora_test::Exists(real + "/out.xml"));

  // The path itself is a link: replaced by a regular file, the link's target untouched.
  const std::string target = dir.path() + "/target.txt";
  const std::string link = dir.path() + "/link.xml";
  ASSERT_TRUE(velmora_test::WriteFile(target, "keep"));
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_TRUE(parser.writeToFile(link, false));
  struct stat info;
  // lstat describes the entry itself. stat would follow a link and report its target, which is a
  // regular file too, so the check would pass even if the link were still there.
  ASSERT_EQ(lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(velmora_test::ReadFile(target), "keep");
  EXPECT_NE(velmora_test::ReadFile(link).find("<property key=\"a\">1</property>"),
            std::string::npos);
}

// Keeps three things apart: the encoding the bytes came in, the UTF-8 that callers get, and the
// encoding named in the declaration.
TEST(XMLParserWrite, DeclaredEncodingIsWrittenAsUtf8) {
  velmora_test::TempDir dir("xml_encoding");
  const std::string latin = dir.path() + "/latin.xml";
  ASSERT_TRUE(velmora_test::WriteFile(
      latin, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<a n=\"\xe9\">caf\xe9</a>\n"));
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLPath(latin));
  std::string value;
  EXPECT_TRUE(parser.stringValueForXQuery("/a", value));
  // The file holds the accented letter as the single byte e9. Values are handed out in UTF-8,
  // where it takes two bytes.
  EXPECT_EQ(value, "caf\xc3\xa9");

  const std::string out = dir.path() + "/out.xml";
  ASSERT_TRUE(parser.writeToFile(out, true));
  std::string written = velmora_test::ReadFile(out);
  // A file declares the encoding it is really written in, so the Latin-1 name from the input is
  // replaced and the letters are written as UTF-8.
  EXPECT_EQ(written.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << written;
  EXPECT_NE(written.find("<a n=\"\xc3\xa9\">caf\xc3\xa9</a>"), std::string::npos) << written;

  std::string xml;
  ASSERT_TRUE(parser.getXMLString(xml));
  // The text form keeps the declaration of the input although its bytes are UTF-8. It therefore
  // differs from the file form on purpose of the test, and the two can't be swapped.
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", 0), 0u) << xml;
  EXPECT_NE(xml.find("caf\xc3\xa9"), std::string::npos);

  // A text keeps its declaration too, but is read as the UTF-8 it is.
  XMLParser text;
  ASSERT_TRUE(text.initWithXMLString(
      "<?xml version='1.0' encoding='ISO-8859-1'?><a>caf\xc3\xa9</a>"));
  EXPECT_TRUE(text.stringValueForXQuery("/a", value));
  EXPECT_EQ(value, "caf\xc3\xa9");
  ASSERT_TRUE(text.getXMLString(xml));
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", 0), 0u) << xml;

  // No declared encoding: none is added.
  XMLParser bare;
  ASSERT_TRUE(bare.initWithXMLString("<a/>"));
  ASSERT_TRUE(bare.getXMLString(xml));
  // Compared in full, including the line end after the declaration and the one at the end of the
  // document.
  EXPECT_EQ(xml, "<?xml version=\"1.0\"?>\n<a/>\n");
  ASSERT_TRUE(bare.writeToFile(out, true));
  EXPECT_EQ(velmora_test::ReadFile(out), "<?xml version=\"1.0\"?>\n<a/>\n");
}

// An XPath 1.0 literal has no escape character, so the quotes around it must be of the kind that
// the value doesn't contain. A value with both kinds is put together with concat().
TEST(XMLParserQuoting, LiteralForms) {
  EXPECT_EQ(XMLParser::QuoteXPathLiteral("4.2.0"), "'4.2.0'");
  EXPECT_EQ(XMLParser::QuoteXPathLiteral(""), "''");
  EXPECT_EQ(XMLParser::QuoteXPathLiteral("it's"), "\"it's\"");
  EXPECT_EQ(XMLParser::QuoteXPathLiteral("say \"hi\""), "'say \"hi\"'");
  // The value is cut at its apostrophe: 'a', then the apostrophe in double quotes, then 'b"c',
  // which is safe in apostrophes as it has none. In the next line no empty piece is made for the
  // start of the value.
  EXPECT_EQ(XMLParser::QuoteXPathLiteral("a'b\"c"), "concat('a', \"'\", 'b\"c')");
  EXPECT_EQ(XMLParser::QuoteXPathLiteral("'\""), "concat(\"'\", '\"')");
  // A NUL can't stand in a literal. The result is nothing at all, which differs from the pair of
  // quotes that an empty value gives.
  EXPECT_EQ(XMLParser::QuoteXPathLiteral(std::string("a\0b", 3)), "");
}

// Puts quoted values into queries and demands the one product that carries each value. A value
// that broke out of its literal would select other products or make the query fail.
TEST(XMLParserQuoting, JoinedValuesMatchExactlyTheIntendedNode) {
  const std::vector<std::string> versions = {
      "4.2.0",          "it's",          "say \"hi\"",   "both ' and \"", "'\"", "\"'",
      "'",              "\"",            "''\"\"'",      "",              "x' or '1'='1",
      "x\" or \"1\"=\"1", "a']|//*|//x['", "]) or (1=1", "caf\xc3\xa9 '\""};
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString("<catalog/>"));
  XMLNode root = nullptr;
  ASSERT_TRUE(parser.getRootNode(root));
  for (size_t i = 0; i < versions.size(); ++i) {
    XMLNode product = nullptr;
    ASSERT_TRUE(parser.createNodeWithNameAndValue("product", "", root, &product));
    // The same value is stored twice, as an attribute here and as a child element below, because
    // the queries compare it in both places. The name P and the index identify the product.
    ASSERT_TRUE(parser.addAttributeToNode(product, "version", versions[i]));
    ASSERT_TRUE(parser.createNodeWithNameAndValue("name", "P" + std::to_string(i), product));
    ASSERT_TRUE(parser.createNodeWithNameAndValue("code", versions[i], product));
  }
  // Round trip through text, as a catalogue from the network would arrive.
  std::string xml;
  ASSERT_TRUE(parser.getXMLString(xml));
  XMLParser catalogue;
  ASSERT_TRUE(catalogue.initWithXMLString(xml));

  for (size_t i = 0; i < versions.size(); ++i) {
    SCOPED_TRACE(versions[i]);
    // Take x' or '1'='1 put plainly between apostrophes: the predicate would read @version='x' or
    // '1'='1', which is true for every product, and the query would return all the names instead
    // of one.
    const std::string literal = XMLParser::QuoteXPathLiteral(versions[i]);
    for (const std::string& query : {"/catalog/product[@version=" + literal + "]/name",
                                     "//product[code=" + literal + "]/name"}) {
      std::vector<std::string> names;
      int count = 0;
      EXPECT_TRUE(catalogue.stringValueListForXQuery(query, names, &count)) << query;
      EXPECT_EQ(names, std::vector<std::string>{"P" + std::to_string(i)}) << query;
    }
  }
  // Hostile values that no product carries match nothing at all.
  for (const char* hostile :
       {"y' or '1'='1", "y\" or \"1\"=\"1", "') or true() or ('", "' or \"\"=\"\" or '"}) {
    const std::string query = "/catalog/product[@version=" + XMLParser::QuoteXPathLiteral(hostile) +
                              "]/name";
    EXPECT_FALSE(catalogue.nodeExistsXQuery(query)) << query;
  }
  // A value that cannot be a literal gives a query that fails instead of a shorter one.
  const std::string withNul = "/catalog/product[@version=" +
                              XMLParser::QuoteXPathLiteral(std::string("4.2.0\0x", 7)) + "]";
  // Joined with an empty literal the predicate ends in "version=]", which is a syntax error. A
  // literal cut at the NUL would have matched version 4.2.0 instead.
  EXPECT_FALSE(catalogue.nodeExistsXQuery(withNul));
  // The explicit length, 8 + 1 + 8 = 17, keeps the part after the NUL. Cut at the NUL the query
  // would be /catalog, which exists, so the false result shows that it wasn't cut.
  EXPECT_FALSE(catalogue.nodeExistsXQuery(std::string("/catalog\0/product", 17)));
}

// ---- Queries of names, elements alone, streaming ----

// Documents where a query of names could go wrong: namespaces, the same name at several depths,
// names XPath also uses for node types, text beside elements.
const char* const kNameDocuments[] = {
    kCatalogue,
    kApplicationInfo,
    "<a><b>1</b><c><a><b>2<b>3</b></b></a></c><b>4</b><x:b xmlns:x='urn:x'>5</x:b>"
    "<b xmlns='urn:d'>6</b><text>t</text><node>n</node><comment><!-- c -->k</comment></a>",
    "<?pi x?><!-- c --><r><r><r>deep</r></r><r.s-t_u>odd</r.s-t_u></r>",
    "<m xmlns:p='urn:p'><p:asset><x>no</x></p:asset><asset>a<x>1</x>b<![CDATA[c<]]></asset>"
    "<asset><asset><x>2</x></asset><x>3</x></asset></m>",
};

// A query of element names gives what the same query gives when XPath evaluates it.
TEST(XMLParserQueries, NamesAnswerAsXPathDoes) {
  // Absolute paths and // paths over the same names, some of which match nothing in a given
  // document. In the third one //b gives 1, 23, 3 and 4: the second b holds the third, and the two
  // b elements in a namespace don't count.
  const char* const queries[] = {
      "/a",         "//a",      "/a/b",     "//a/b",        "//b/b",  "/a/c/a/b", "//b",
      "//text",     "//node",   "//comment", "/r/r/r",      "//r",    "//r.s-t_u", "//asset/x",
      "/m/asset/x", "//missing", "/channels/channel/products/product/name", "//product/name",
      "//application/version",  "/VantConfig",
  };
  for (const char* document : kNameDocuments) {
    XMLParser parser;
    ASSERT_TRUE(parser.initWithXMLString(document)) << document;
    for (const char* name : queries) {
      SCOPED_TRACE(std::string(name) + " in " + document);
      // In parentheses the query is XPath's to answer.
      const std::string query = name, xpath = "(" + query + ")";
      std::string value = "none", expected = "none";
      // The return values are compared with each other and not with true, because a query may
      // match nothing in this document. Both texts start as "none", so an untouched output
      // compares equal as well.
      EXPECT_EQ(parser.stringValueForXQuery(query, value),
                parser.stringValueForXQuery(xpath, expected));
      EXPECT_EQ(value, expected);
      std::vector<std::string> values, expectedValues;
      EXPECT_TRUE(parser.stringValueListForXQuery(query, values));
      EXPECT_TRUE(parser.stringValueListForXQuery(xpath, expectedValues));
      EXPECT_EQ(values, expectedValues);
      int count = -1, expectedCount = -1;
      XMLNodeList list = parser.getNodeListForXQuery(query, &count);
      XMLNodeList expectedList = parser.getNodeListForXQuery(xpath, &expectedCount);
      ASSERT_EQ(count, expectedCount);
      for (int i = 0; i < count; ++i) {
        // The lists must hold the same handles in the same order. Equal texts wouldn't be enough,
        // as different elements can read alike.
        EXPECT_EQ(parser.getNodeAtIndexFromNodeList(list, i),
                  parser.getNodeAtIndexFromNodeList(expectedList, i));
      }
      EXPECT_EQ(parser.getNodeForXQuery(query), parser.getNodeForXQuery(xpath));
    }
  }
}

// What a document holds, as far as queries and writing it out can tell.
std::vector<std::string> Traits(XMLParser& parser) {
  std::vector<std::string> traits;
  std::string text;
  // The written text shows names, attributes and content, and the queries below add what it can
  // hide, such as blanks split over several text nodes or an element's namespace.
  traits.push_back(parser.getXMLString(text) ? text : "(no text)");
  for (const char* query : {"string(/*)", "count(//node())", "count(//text())",
                            "count(//*[namespace-uri() != ''])", "name(/*)"}) {
    // Stays "(none)" if the query fails, so a failure becomes a visible difference and isn't
    // mistaken for an empty value.
    std::string value = "(none)";
    parser.stringValueForXQuery(query, value);
    traits.push_back(std::string(query) + " = " + value);
  }
  return traits;
}

// The element alone is the document its own text makes, also where the element read alone
// would lose blanks this document kept, or names a namespace declared above it.
TEST(XMLParserElements, AnElementAloneIsTheDocumentOfItsOwnText) {
  // Each case compares initWithElement with the longer way round: write the element out, then
  // parse that text. In the xml:space case the blanks inside e are kept only because of an
  // attribute on r, which e's own text doesn't have.
  const struct {
    const char* name;
    const char* document;
    const char* element;
  } cases[] = {
      {"plain", "<r><e a='1'><f>x &amp; y</f><!-- c --><?p q?><![CDATA[<z>]]></e></r>", "/r/e"},
      {"blanks kept by xml:space", "<r xml:space='preserve'><e>\n  <f>1</f>\n</e></r>", "/r/e"},
      {"a blank by reference", "<r><e><f/>&#32;<g/></e></r>", "/r/e"},
      {"blanks as the only text", "<r><e> <f>1</f> </e></r>", "/r/e"},
      {"namespace declared above", "<r xmlns:p='urn:p'><e><p:f>1</p:f></e></r>", "/r/e"},
      {"attribute in a namespace above", "<r xmlns:p='urn:p'><e p:a='1'/></r>", "/r/e"},
      {"default namespace above", "<r xmlns='urn:d'><e xmlns=''><f>1</f></e></r>", "//e"},
      {"namespaces of its own", "<r><e xmlns:p='urn:p' xmlns='urn:d'><p:f>1</p:f><g/></e></r>",
       "/r/*"},
      {"xml:lang", "<r><e xml:lang='en'>t</e></r>", "/r/e"},
      {"the root", "<r><e>1</e></r>", "/r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XMLParser parser;
    ASSERT_TRUE(parser.initWithXMLString(c.document));
    XMLNode element = parser.getNodeForXQuery(c.element);
    ASSERT_NE(element, nullptr);
    std::string text;
    ASSERT_TRUE(parser.getNodeXMLStringOfNode(element, text));
    XMLParser alone, reread;
    ASSERT_TRUE(alone.initWithElement(element));
    ASSERT_TRUE(reread.initWithXMLString(text));
    EXPECT_EQ(Traits(alone), Traits(reread));
  }

  // Null and a text node are both turned away with the same line, and the parser stays without a
  // document.
  XMLParser parser, alone;
  ASSERT_TRUE(parser.initWithXMLString("<r>t</r>"));
  LogCapture capture;
  EXPECT_FALSE(alone.initWithElement(nullptr));
  EXPECT_FALSE(alone.initWithElement(parser.getNodeForXQuery("/r/text()")));
  EXPECT_FALSE(alone.isInitialized());
  EXPECT_EQ(Messages(capture.take()),
            std::vector<std::string>(2, "Error in initWithElement, the node is not an element"));
}

// A long list: items with blanks of every length in and around them (which the parser keeps or
// drops by what stands beside them), text and comments beside them.
std::string LongList(size_t items) {
  // Starts with a byte order mark and a declaration, so the first element isn't at the start of
  // the text.
  std::string text = "\xEF\xBB\xBF<?xml version='1.0'?>\n<list>\n  <head>h</head>";
  // The lengths repeat with different periods, so items differ in size and layout. Item 5, for
  // example, has 5 line ends before it, 35 blanks in b, 15 line ends after b, then v with 5 more
  // blanks behind it, and 2 tabs before its end tag.
  for (size_t i = 0; i < items; ++i) {
    text += std::string(i % 613, i % 3 == 0 ? ' ' : '\n');
    text += "<item n='" + std::to_string(i) + "'><b>" + std::string(i * 7 % 509, ' ') + "</b>" +
            std::string(i * 3 % 421, '\n') + "<c/>";
    if (i % 5 == 0) text += "<v>" + std::to_string(i) + "</v>" + std::string(i % 37, ' ') + "<w/>";
    if (i % 7 == 0) text += " text <!-- a comment with < and > --> ";
    // An item inside an item is selected by //item but not by //list/item, so the two paths give
    // different numbers of visits.
    if (i % 11 == 0) text += "<item>inner</item>";
    text += std::string(i % 3, '\t') + "</item>";
    if (i % 13 == 0) text += "between";
  }
  return text + "\n</list>\n";
}

// One call of the visitor, reduced to values that can be compared. path is the index, in the list
// of paths, of the path that selected the element.
struct Visit {
  size_t path;
  std::vector<std::string> traits;
  std::string value;  // where the element stands in the whole text
  bool operator==(const Visit& other) const {
    return path == other.path && traits == other.traits && value == other.value;
  }
};

// The visits StreamXMLString makes.
std::vector<Visit> Streamed(const std::string& text, const std::vector<std::string>& paths,
                            bool* read) {
  std::vector<Visit> visits;
  *read = XMLParser::StreamXMLString(text, paths, [&](size_t path, XMLParser& element) {
    // The parser handed to the visitor is used only during the call. What the test needs is copied
    // into the Visit, so nothing refers to it afterwards.
    std::string value = "(none)";
    element.streamedStringValue(value);
    visits.push_back(Visit{path, Traits(element), value});
  });
  return visits;
}

// What the visits must be: each selected element of the whole document, in document order, as
// its own text reads.
std::vector<Visit> ExpectedVisits(const std::string& text, const std::vector<std::string>& paths) {
  XMLParser whole;
  EXPECT_TRUE(whole.initWithXMLString(text));
  std::string all;
  // Joined with |, the paths become one XPath union, which gives every selected node once and in
  // document order, even if two paths select it.
  for (const std::string& path : paths) all += (all.empty() ? "" : " | ") + path;
  // The first path that selects a node names it.
  std::map<XMLNode, size_t> pathOf;
  // Runs from the last path to the first, so that a lower index overwrites a higher one. With /r/s
  // and //s, an s under the root is first noted as 1 and then as 0. The test comes before the
  // decrement, so the unsigned index ends cleanly at 0.
  for (size_t path = paths.size(); path-- > 0;) {
    int matches = 0;
    // The parentheses leave the query to XPath, so the expected result doesn't come from the
    // shorter way for plain names.
    XMLNodeList selected = whole.getNodeListForXQuery("(" + paths[path] + ")", &matches);
    for (int j = 0; j < matches; ++j) pathOf[whole.getNodeAtIndexFromNodeList(selected, j)] = path;
  }
  int count = 0;
  XMLNodeList list = whole.getNodeListForXQuery(all, &count);
  std::vector<Visit> visits;
  for (int i = 0; i < count; ++i) {
    XMLNode node = whole.getNodeAtIndexFromNodeList(list, i);
    const size_t path = pathOf.at(node);
    std::string element;
    EXPECT_TRUE(whole.getNodeXMLStringOfNode(node, element));
    XMLParser alone;
    EXPECT_TRUE(alone.initWithXMLString(element));
    // The value comes from the whole document, while the traits come from the element's text
    // parsed alone. They can differ: under xml:space='preserve' the first s is worth 1 with a
    // blank on each side in the whole document.
    const std::map<std::string, std::string> value = whole.getMapOfNode(node);
    visits.push_back(Visit{path, Traits(alone), value.empty() ? "" : value.begin()->second});
  }
  return visits;
}

// Compares the stream with the whole document over lists, nesting, namespaces and blanks. For //s
// in the nested case the visits are the outer s with 12, the inner one with 1 and the last with 3,
// so a parent comes before the elements inside it.
TEST(XMLParserStreaming, VisitsAreTheSelectedElementsAsTheirOwnTextsRead) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> paths;
  } cases[] = {
      {"a long list", LongList(1500), {"/list/head", "//list/item"}},
      {"a short one", LongList(12), {"//item", "/list/head"}},
      {"nested selected elements", "<r><s><s><t>1</t></s><t>2</t></s><s>3</s></r>", {"//s"}},
      {"namespaces and blanks kept by xml:space",
       "<r xmlns:p='urn:p' xml:space='preserve'> <s> <p:t>1</p:t> </s> <s/> </r>", {"/r/s"}},
      {"a blank by reference", "<r><s><!---->2<!---->&#32;</s></r>", {"/r/s"}},
      {"two byte order marks", "\xEF\xBB\xBF\xEF\xBB\xBF<r><s>1</s></r>", {"/r/s"}},
      {"the root", "<r><s>1</s></r>", {"/r", "/r/s"}},
      {"nothing selected", LongList(300), {"//missing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts false, so the check below needs the call itself to report success. The next test
    // starts from true for the same reason.
    bool read = false;
    const std::vector<Visit> visits = Streamed(c.text, c.paths, &read);
    EXPECT_TRUE(read);
    EXPECT_EQ(visits, ExpectedVisits(c.text, c.paths));
  }
  // Outside a visit there is no text an element stands in.
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString("<r>1</r>"));
  std::string value = "kept";
  EXPECT_FALSE(parser.streamedStringValue(value));
  EXPECT_EQ(value, "kept");
}

// Declared ahead because the next test needs it, while the definition stands with the other
// hostile documents.
std::string Nested(int depth);

// Shows when a stream fails before the first visit and when only after some. As visits may already
// have been made, a caller can rely on them only once StreamXMLString has returned true.
TEST(XMLParserStreaming, TextsThatAreNoDocumentsAndPathsThatAreNoNames) {
  const std::string list = LongList(400);
  // The nested items count too: 400 items and one more in every eleventh, counting from 0, make
  // 437. All of them are visited before the extra element after the end is met.
  const size_t listItems = ExpectedVisits(list, {"//item"}).size();
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> paths;
    size_t visits;  // made before the text turned out not to be a document
    const char* line;
  } cases[] = {
      {"more after the end", list + "<x/>", {"//item"}, listItems, nullptr},
      {"a stray end tag", "<r><s/><s/></x></r>", {"/r/s"}, 2, nullptr},
      {"a document type", "<!DOCTYPE r [<!ENTITY e 'x'>]><r><s>&e;</s></r>", {"/r/s"}, 0,
       "Error in StreamXMLString, error description - Document type declarations are not "
       "accepted"},
      {"too deep", "<s>" + Nested(XMLParser::kMaxDepth + 1) + "</s>", {"//a"}, 0,
       "Error in StreamXMLString, error description - Elements are nested too deeply"},
      {"not UTF-8", "<r><s>\xFF</s></r>", {"/r/s"}, 0,
       "Error in StreamXMLString, error description - Text is not valid UTF-8"},
      {"empty", "", {"/r"}, 0, "Error in StreamXMLString, error description - Document is empty"},
      {"a query that is not names", "<r><s/></r>", {"/r/s[1]"}, 0,
       "Error in StreamXMLString, not a path of names - /r/s[1]"},
      {"a name with a prefix", "<r><s/></r>", {"/r/p:s"}, 0,
       "Error in StreamXMLString, not a path of names - /r/p:s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    bool read = true;
    const std::vector<Visit> visits = Streamed(c.text, c.paths, &read);
    EXPECT_FALSE(read);
    EXPECT_EQ(visits.size(), c.visits);
    // The first two cases leave the wording open. For the others a line with exactly this message
    // must be there.
    if (c.line != nullptr) {
      EXPECT_TRUE(Logged(capture.take(), 20, c.line));
    }
  }
}

// ---- Hostile documents ----

std::string BillionLaughs() {
  // Each entity holds ten references to the one before, so lol9 stands for 10 to the power of 9
  // copies of "lol", about three billion characters, from a text of less than a kilobyte.
  std::string text = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n <!ENTITY lol \"lol\">\n";
  for (int i = 1; i <= 9; ++i) {
    text += " <!ENTITY lol" + std::to_string(i) + " \"";
    // The first level refers to the plain lol, the later ones to the number before their own.
    const std::string previous = i == 1 ? "lol" : "lol" + std::to_string(i - 1);
    for (int j = 0; j < 10; ++j) text += "&" + previous + ";";
    text += "\">\n";
  }
  text += "]>\n<lolz>&lol9;</lolz>\n";
  return text;
}

std::string Nested(int depth) {
  std::string text;
  // An opening tag has 3 characters and a closing one 4, hence 7 for each level. A depth of 2
  // gives two opening tags followed by two closing ones.
  text.reserve(static_cast<size_t>(depth) * 7);
  for (int i = 0; i < depth; ++i) text += "<a>";
  for (int i = 0; i < depth; ++i) text += "</a>";
  return text;
}

// Fails the parse both as a text and as a file, with nothing of it loaded.
void ExpectRefused(const std::string& document, const std::string& label) {
  SCOPED_TRACE(label);
  XMLParser fromText;
  LogCapture capture;
  EXPECT_FALSE(fromText.initWithXMLString(document));
  EXPECT_FALSE(fromText.isInitialized());
  std::vector<LogLine> lines = capture.take();
  // Exactly one line: the parser's own report, and no further output about the same error.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message.rfind("Error in initWithXMLString, error description - ", 0), 0u);
  // The password file of a Unix system has an entry that starts with "root:". Finding it here
  // would mean that an external entity had been read and had leaked into the error text.
  EXPECT_EQ(lines[0].message.find("root:"), std::string::npos);

  velmora_test::TempDir dir("xml_hostile");
  const std::string path = dir.path() + "/hostile.xml";
  ASSERT_TRUE(velmora_test::WriteFile(path, document));
  XMLParser fromFile;
  EXPECT_FALSE(fromFile.initWithXMLPath(path));
  EXPECT_FALSE(fromFile.isInitialized());
  lines = capture.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "Error in initWithXMLPath " + path);

  // Read as a stream, not one element of it is handed out.
  size_t visits = 0;
  // The paths cover the root elements that the hostile documents use, so a visit made before the
  // refusal would be counted.
  EXPECT_FALSE(XMLParser::StreamXMLString(document, {"//r", "//a", "//lolz", "/plist"},
                                          [&](size_t, XMLParser&) { ++visits; }));
  EXPECT_EQ(visits, 0u);
  lines = capture.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message.rfind("Error in StreamXMLString, error description - ", 0), 0u);
}

// Covers nested general entities, a parameter entity that declares another one, and a reference
// with no declaration. The last has no document type, so it must be refused on account of the
// reference itself.
TEST(XMLParserHostile, EntityExpansionIsRefused) {
  ExpectRefused(BillionLaughs(), "billion laughs");
  ExpectRefused("<!DOCTYPE r [<!ENTITY % p \"<!ENTITY x 'boom'>\"> %p;]><r>&x;</r>",
                "parameter entity");
  ExpectRefused("<r>&undeclared;</r>", "undeclared entity");
}

// Tries a local file both as an entity used in the content and as the external part of the
// document type. In the second form the root is empty, so the declaration alone has to be enough
// for a refusal.
TEST(XMLParserHostile, ExternalEntityIsRefused) {
  ExpectRefused("<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY xxe SYSTEM "
                "\"file:///etc/passwd\">]>\n<r>&xxe;</r>",
                "external entity");
  ExpectRefused("<!DOCTYPE r SYSTEM \"file:///etc/passwd\"><r/>", "external subset file");
}

TEST(XMLParserHostile, RemoteDtdIsRefusedWithoutAConnection) {
  // A listener on loopback stands for the remote host: nobody may knock.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 from the zeroed address, which lets the system choose a free one.
  // getsockname below reads back the number for the URL.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/evil.dtd";

  ExpectRefused("<?xml version=\"1.0\"?>\n<!DOCTYPE plist PUBLIC \"-//Evil//DTD//EN\" \"" + url +
                    "\">\n<plist/>",
                "remote DTD");
  ExpectRefused("<!DOCTYPE r [<!ENTITY e SYSTEM \"" + url + "\">]><r>&e;</r>", "remote entity");
  // The system completes a connection and queues it even before accept is called, so one made
  // during the parses would be found now. The socket doesn't block, so an empty queue gives a
  // negative result at once.
  int accepted = accept(listener, nullptr, nullptr);
  EXPECT_LT(accepted, 0) << "the parser connected to " << url;
  if (accepted >= 0) close(accepted);
  close(listener);
}

// Checks both sides of the limit: kMaxDepth levels load and can be written out again, and one more
// is refused. The very deep text would use up the stack of a reader that recurses without a limit.
TEST(XMLParserHostile, DeepNestingIsRefused) {
  ExpectRefused(Nested(100000), "100000 levels");
  ExpectRefused(Nested(XMLParser::kMaxDepth + 1), "one level too deep");
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString(Nested(XMLParser::kMaxDepth)));
  std::string xml;
  EXPECT_TRUE(parser.getXMLString(xml));
}

TEST(XMLParserHostile, OversizedInputIsRefused) {
  velmora_test::TempDir dir("xml_oversized");
  const std::string path = dir.path() + "/huge.xml";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // One byte over the limit. The file has a size but no stored data, so the test is quick and
  // needs hardly any disk space.
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(XMLParser::kMaxDocumentBytes) + 1), 0);  // sparse
  close(fd);
  XMLParser fromFile;
  LogCapture capture;
  EXPECT_FALSE(fromFile.initWithXMLPath(path));
  // The message is the one for a file that can't be read, not the one for a failed parse, so the
  // size is turned down before the content is looked at.
  EXPECT_TRUE(Logged(capture.take(), 40,
                     "ERROR invalid xml file path. Could not read data from path " + path));

  // The content alone fills the limit, and the two tags put the text 7 bytes over it.
  std::string text = "<a>" + std::string(XMLParser::kMaxDocumentBytes, 'x') + "</a>";
  XMLParser fromText;
  EXPECT_FALSE(fromText.initWithXMLString(text));
}

// Parsers share nothing the caller has to guard: each thread makes, changes and queries its own,
// with no lock around them.
TEST(XMLParserConcurrency, DistinctParsersOnDistinctThreads) {
  std::vector<std::thread> threads;
  std::vector<int> matches(4, 0);
  for (size_t t = 0; t < matches.size(); ++t) {
    // Each thread gets its number by value and writes only its own element of matches. The vector
    // isn't resized while they run, so the shared reference is fine without a lock.
    threads.emplace_back([t, &matches] {
      for (int round = 0; round < 50; ++round) {
        XMLParser parser;
        if (!parser.initWithXMLString(kCatalogue)) continue;
        XMLNode root = nullptr;
        parser.getRootNode(root);
        parser.createNodeWithNameAndValue("thread", std::to_string(t), root);
        std::string value;
        // Checks that the thread finds its own number. A round that fails or sees another thread's
        // value isn't counted and leaves the total below 50.
        if (parser.stringValueForXQuery("/channels/thread", value) &&
            value == std::to_string(t))
          ++matches[t];
      }
    });
  }
  // All threads must be joined before matches is read, and before the vector is destroyed, since
  // destroying a thread that is still joinable ends the program.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(matches, std::vector<int>(4, 50));
}

}  // namespace
