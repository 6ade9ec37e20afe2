// The driver catalogue: the matching personalities that registerService()
// matches against a new provider. Adding personalities rematches every
// registered service, so a driver loaded after its providers appeared still
// finds them.
#pragma once

#include <string>

class OSArray;

namespace platform {
namespace kernel {

class Catalogue {
public:
    // Adds the IOKitPersonalities of an Info.plist. Each personality gets
    // IOPersonalityName (its key) and the bundle's CFBundleIdentifier unless
    // it has them. False with *error set when the file is unusable.
    static bool addDriver(const std::string& plistPath, std::string* error = nullptr);
    // Adds personalities (each an OSDictionary; others are skipped); copies
    // them, so later changes to the caller's objects do not matter.
    static void addPersonalities(const OSArray* personalities);
    // All personalities in the order they were added; retained for the caller.
    static OSArray* copyPersonalities();
    // Empties the catalogue (at shutdown).
    static void reset();
};

}  // namespace kernel
}  // namespace platform
