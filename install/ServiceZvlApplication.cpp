/*
 * Reads an application description file and fills this object's members from its application
 * elements. Each element is copied into a document of its own, has its package sizes added to
 * totalAssetSize and is then handled by name. Afterwards the platform that was read is compared
 * with the one from getPlatformName, and success needs version, manifestUrl and applicationXml to
 * be filled. A failed parse can leave members partly set, so they are meaningful only after
 * kParsed.
 */
#include "ServiceZvlApplication.h"

#include <cstdarg>
#include <cstdint>
#include <limits>

#include "ApplicationContext.h"
#include "FeaturesData.h"
#include "MessageGateway.h"
#include "StringUtils.h"
#include "LogCallback.h"
#include "XMLParser.h"

namespace {


#define Log(level, ...) \
  quenta::ProgramLogCallback(level, "YRTB", "ZvlApplication", "", "", __VA_ARGS__)

// A path beginning with "/" is relative to the secure CDN; a full address stays as it is.
std::string WithCdnBase(const std::string& url, const std::string& cdnBase) {
  // With base B, "/a/m.xml" becomes B followed by "/a/m.xml"; an empty address stays empty, so the
  // caller can still see that it was missing.
  return !url.empty() && url[0] == '/' ? cdnBase + url : url;
}

// The node's own XML as a document of its own.
bool Reparse(XMLParser& from, XMLNode node, XMLParser& into) {
  // Paths in the new document start at the node's own name, hence the queries below that begin at
  // /packageSet and /package.
  std::string xml;
  return node && from.getNodeXMLStringOfNode(node, xml) && into.initWithXMLString(xml);
}

enum class SizeResult { kOk, kMissing, kUnusable };

// Adds every package's size; a negative size or a total beyond 64 bits makes the sizes
// meaningless for the progress weights.
SizeResult AddPackageSizes(XMLParser& application, int64_t& total) {
  // total grows package by package, so after a failure it holds the part added so far. An
  // application without package sets adds nothing and still gives kOk.
  int setCount = 0;
  XMLNodeList sets = application.getNodeListForXQuery("/application/packageSets/packageSet",
                                                      &setCount);
  for (int s = 0; s < setCount; ++s) {
    XMLParser packageSet;
    if (!Reparse(application, application.getNodeAtIndexFromNodeList(sets, s), packageSet)) {
      Log(50, "Inside parseApplicationInfoXML, Error in getting XML string of packageSet");
      return SizeResult::kUnusable;
    }
    int packageCount = 0;
    XMLNodeList packages = packageSet.getNodeListForXQuery("/packageSet/packages/package",
                                                           &packageCount);
    for (int p = 0; p < packageCount; ++p) {
      XMLParser package;
      if (!Reparse(packageSet, packageSet.getNodeAtIndexFromNodeList(packages, p), package)) {
        Log(50, "Inside parseApplicationInfoXML, Error in getting XML string of package");
        return SizeResult::kUnusable;
      }
      std::string text;
      if (!package.stringValueForXQuery("/package/assetSize", text)) {
        Log(50, "Inside parseApplicationInfoXML, package size tag not found in application xml");
        return SizeResult::kMissing;
      }
      const int64_t size = StringUtils::ParseNumber(text);
      // Sizes of 100 and 250 take a total of 0 to 350. The sum has its own variable because
      // __builtin_add_overflow stores the wrapped value on overflow, which must not reach total.
      int64_t sum = 0;
      // The number reader clamps values out of range to the largest one.
      if (size < 0 || size == std::numeric_limits<int64_t>::max() ||
          __builtin_add_overflow(total, size, &sum)) {
        Log(50, "Inside parseApplicationInfoXML, unusable package size %s in application xml",
            text.c_str());
        return SizeResult::kUnusable;
      }
      total = sum;
    }
  }
  return SizeResult::kOk;
}

}  // namespace

int32_t ServiceZvlApplication::parseApplicationInfoXML(const std::string& path) {
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  FeaturesData* features = context ? context->featuresData.get() : nullptr;
  Log(10, "Inside parseApplicationInfoXML, Parsing applications xml recieved from server");

  XMLParser description;
  if (!description.initWithSourceFile(path)) {
    Log(50, "Inside parseApplicationInfoXML, Invalid/corrupt application info xml recieved from "
            "server");
    return kUnreadable;
  }
  // The node belongs to description until it is moved into the Velmora document, so description
  // has to stay alive throughout the loop.
  XMLNode cdn = description.getNodeForXQuery("/applications/cdn");
  std::string cdnBase;
  description.stringValueForXQuery("/applications/cdn/secure", cdnBase);

  int count = 0;
  XMLNodeList applications = description.getNodeListForXQuery("/applications/application", &count);
  // Success needs both the VLBTX and the Velmora element, so two is the least that can work.
  if (count != 2 && count != 3) {
    Log(50, "Inside parseApplicationInfoXML, Invalid number of application nodes in application "
            "info xml: %d",
        count);
    return kWrongNodeCount;
  }

  // A description read again (a retried state) must not pass on an earlier one's values.
  totalAssetSize = 0;
  version.clear();
  manifestUrl.clear();
  applicationXml.clear();
  for (int i = 0; i < count; ++i) {
    std::string xml;
    XMLNode node = description.getNodeAtIndexFromNodeList(applications, i);
    if (!node || !description.getNodeXMLStringOfNode(node, xml)) {
      Log(50, "Inside parseApplicationInfoXML, Error in getting XML string of application node");
      return kUnreadable;
    }
    XMLParser application;
    if (!application.initWithXMLString(xml)) {
      Log(50, "Inside parseApplicationInfoXML, Invalid/corrupt application xml");
      return kUnreadable;
    }
    // Sizes are added before the name is looked at, so packages of an application that no branch
    // below handles count as well.
    if (AddPackageSizes(application, totalAssetSize) != SizeResult::kOk) return kUnreadable;

    std::string name;
    if (!application.stringValueForXQuery("/application/name", name)) {
      Log(50, "Inside parseApplicationInfoXML, Application name tag not found in application xml");
      return kUnreadable;
    }
    const char kFirstPackage[] = "/application/packageSets/packageSet/packages/package";
    if (name == "VLBTX") {
      // A missing version or manifest address is not reported here; the field stays empty and the
      // check at the end refuses the description.
      application.stringValueForXQuery(std::string(kFirstPackage) + "/version", version);
      std::string url;
      application.stringValueForXQuery(std::string(kFirstPackage) + "/manifestUrl", url);
      manifestUrl = WithCdnBase(url, cdnBase);
    } else if (name == "Velmora") {
      XMLNode root = nullptr;
      application.getRootNode(root);
      // The CDN element moves once: after that it belongs to this document.
      if (cdn && root && application.addChildToNode(cdn, root)) cdn = nullptr;
      if (root) {
        application.createNodeWithNameAndValue(
            "manifestUrl", context ? context->configXml.getManifestUrl() : std::string(), root);
      }
      std::string text;
      // Written out after the CDN element and the manifest address were added; applicationXml
      // would lack them otherwise.
      if (application.getXMLString(text)) applicationXml = text;
      // Fresh strings, so that a tag missing on a second read replaces the earlier value with an
      // empty one.
      std::string readVersion;
      std::string readPlatform;
      application.stringValueForXQuery("/application/version", readVersion);
      application.stringValueForXQuery("/application/platform", readPlatform);
      appVersion = readVersion;
      platform = readPlatform;
    } else if (name == "VLHRV" && features && features->hrvEnabled) {
      std::string url;
      // features is non-null only when context is, hence the use of context below without a test.
      // A missing address turns the feature off but does not fail the parse.
      if (application.stringValueForXQuery(std::string(kFirstPackage) + "/manifestUrl", url)) {
        url = WithCdnBase(url, cdnBase);
        if (context->messageGateway) context->messageGateway->sendFeaturesData(url);
        Log(10, "Inside parseApplicationInfoXML, Hrv ManifestUrl: %s", url.c_str());
      } else {
        Log(50, "Inside parseApplicationInfoXML, Hrv ManifestUrl not present");
        features->hrvEnabled = false;
      }
    }
  }

  std::string requested;
  getPlatformName(requested);
  // The comparison is exact, letter case included, and a mismatch fails the parse even when
  // everything else was read.
  if (platform != requested) {
    Log(50,
        "The requestedZVLPlatform(%s) is different from the receivedZVLPlatform(%s), showing "
        "error.",
        requested.c_str(), platform.c_str());
    return kUnreadable;
  }
  if (!version.empty() && !manifestUrl.empty() && !applicationXml.empty()) {
    Log(10, "Parsing of applications xml recieved from server successful");
    return kParsed;
  }
  Log(50, "VLBTX or Velmora application info not present");
  return kUnreadable;
}
