// The driver's Info.plist: any bytes as the file the kernel loads the driver
// from. The catalogue either refuses the file or takes its personalities;
// every object read is then walked as matching and the driver read it, and
// the driver's interface object answers its vendor version string from
// each personality it could be started with.
#include "FuzzSupport.h"
#include "VeskInterfaceDevice.h"

#include <libkern/c++/OSContainers.h>
#include <platform/kernel/Catalogue.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace {

using platform::kernel::Catalogue;

const std::string& plistFile() {
    static const std::string file = muvx_fuzz::scratchFolder() + "/Info.plist";
    return file;
}

// Reads every value below object as matching does: by type, whole.
void walk(const OSObject* object, unsigned int depth) {
    if (depth > 64) return;  // the reader's own nesting bound is not ours to test here
    if (auto* dict = OSDynamicCast(OSDictionary, object)) {
        for (unsigned int i = 0; i < dict->getCount(); ++i) {
            const OSString* key = dict->getKey(i);
            if (!key || std::strlen(key->getCStringNoCopy()) > key->getLength())
                muvx_fuzz::fail("a dictionary key is not a whole string");
            walk(dict->getObject(key), depth + 1);
        }
    } else if (auto* array = OSDynamicCast(OSArray, object)) {
        for (unsigned int i = 0; i < array->getCount(); ++i) walk(array->getObject(i), depth + 1);
    } else if (auto* text = OSDynamicCast(OSString, object)) {
        if (std::strlen(text->getCStringNoCopy()) > text->getLength())
            muvx_fuzz::fail("a string runs past its length");
    } else if (auto* number = OSDynamicCast(OSNumber, object)) {
        (void)number->unsigned64BitValue();
    } else if (auto* data = OSDynamicCast(OSData, object)) {
        const auto* bytes = static_cast<const uint8_t*>(data->getBytesNoCopy());
        unsigned int sum = 0;
        for (unsigned int i = 0; i < data->getLength(); ++i) sum += bytes[i];
        (void)sum;
    }
}

// The interface object as the kernel makes it from a personality, before
// its start: its vendor version record is filled from the personality.
void vendorVersionOf(OSDictionary* personality) {
    MUVVESK* driver = new MUVVESK;
    if (driver->init(personality)) {
        ytar::vesk::ioctl::VENDOR_VERSION_STR record;
        if (driver->GetVendorVersionStr(&record) != kIOReturnSuccess)
            muvx_fuzz::fail("no vendor version record");
        if (strnlen(record.text, sizeof record.text) == sizeof record.text)
            muvx_fuzz::fail("the vendor version record holds no NUL");
    }
    driver->release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::ofstream out(plistFile(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::string error;
    if (!Catalogue::addDriver(plistFile(), &error)) {
        if (error.empty()) muvx_fuzz::fail("a refused Info.plist without a reason");
        return 0;
    }
    OSArray* personalities = Catalogue::copyPersonalities();
    for (unsigned int i = 0; i < personalities->getCount(); ++i) {
        auto* personality = OSDynamicCast(OSDictionary, personalities->getObject(i));
        if (!personality) muvx_fuzz::fail("the catalogue holds a personality that is no dictionary");
        walk(personality, 0);
        vendorVersionOf(personality);
    }
    personalities->release();
    Catalogue::reset();
    return 0;
}
