// XML property lists (a driver's Info.plist) read into kernel collections:
// dict -> OSDictionary (in file order), array -> OSArray, string ->
// OSString, integer -> OSNumber of 64 bits (decimal, 0x hex, or negative),
// true/false -> OSBoolean, data (base64) -> OSData.
#pragma once

#include <string>

class OSObject;

namespace platform {
namespace kernel {

class PropertyList {
public:
    // The plist's top object, retained for the caller; null with *error set
    // (when given) for a file that cannot be read or is not a valid plist.
    static OSObject* parseFile(const std::string& path, std::string* error = nullptr);
    static OSObject* parseXML(const std::string& xml, std::string* error = nullptr);
};

}  // namespace kernel
}  // namespace platform
