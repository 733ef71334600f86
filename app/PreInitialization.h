#pragma once

#include <string>

class ApplicationContext;

// The disk image the installer runs from: the image file and the volume it is attached at.
// sourcePath (the elevated child's option) stands in for the folder of the bundle. False when
// the bundle is on no attached removable volume.
bool getSelfDmgPath(const std::string& sourcePath, std::string& imagePath,
                    std::string& volumePath);

// Copies the "yrt.bootstrapper" properties of "VantConfig.xml" in the suite's Utilities folder
// into the configuration. A root process trusts the file only when it and its folders belong
// to root and nobody else can write them.
bool parseZvlConfigXml(ApplicationContext& context);

// The version of the installed desktop app, asked from the install engine already on the
// machine. The engine is copied into the run's private folder and loaded from there only after
// its signature is verified.
bool getInstalledApplicationVersion(std::string& version);

// The Base64 text of the ProductDetails key in the trailer's property list; false when the
// key, its string or the string's end is missing.
bool extractProductDetails(const std::string& plist, std::string& encoded);
