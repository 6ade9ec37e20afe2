// CoreFoundation's numbers, dictionaries, constant strings and UUIDs, and
// the plug-in calls that refuse before anything crosses the socket.
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/firewire/IOFireWireLib.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(CFNumber, KeepsItsValueAndTellsWhenAnotherTypeCutsIt) {
    // The top bit is set, so the value is negative as SInt64; its low 32 bits are 0x00000001,
    // which is what the narrow read yields.
    const SInt64 guid = SInt64(0x8A11CE0400000001ull);
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &guid);
    ASSERT_NE(number, nullptr);
    SInt64 wide = 0;
    EXPECT_TRUE(CFNumberGetValue(number, kCFNumberSInt64Type, &wide));
    EXPECT_EQ(wide, guid);
    SInt32 narrow = 0;
    // False reports the loss, yet the cut value is still written.
    EXPECT_FALSE(CFNumberGetValue(number, kCFNumberSInt32Type, &narrow));
    EXPECT_EQ(narrow, 1);  // cut to the low bits

    // Widening keeps the sign: -5 stored in 8 bits reads back as -5 in 16.
    const SInt8 small = -5;
    CFNumberRef other = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt8Type, &small);
    SInt16 half = 0;
    EXPECT_TRUE(CFNumberGetValue(other, kCFNumberSInt16Type, &half));
    EXPECT_EQ(half, -5);
    CFNumberRef same = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &guid);
    EXPECT_TRUE(CFEqual(number, same));
    EXPECT_FALSE(CFEqual(number, other));

    // An unknown type code or a null value pointer yields no number, so there is nothing to
    // release.
    EXPECT_EQ(CFNumberCreate(kCFAllocatorDefault, 99, &guid), nullptr);
    EXPECT_EQ(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, nullptr), nullptr);
    EXPECT_FALSE(CFNumberGetValue(number, 99, &wide));
    for (CFNumberRef n : {number, other, same}) CFRelease(n);
}

TEST(CFString, AConstantIsOneObjectPerTextThatNoReleaseEnds) {
    CFStringRef guid = CFSTR("GUID");
    EXPECT_EQ(CFSTR("GUID"), guid);
    // On an ordinary object this would give up the only reference; guid is used again below
    // because a constant survives it.
    CFRelease(guid);
    CFStringRef made = CFStringCreateWithCString(nullptr, "GUID", kCFStringEncodingUTF8);
    EXPECT_TRUE(CFEqual(made, guid));
    CFRelease(made);
    char text[8];
    EXPECT_TRUE(CFStringGetCString(CFSTR("GUID"), text, sizeof text, kCFStringEncodingUTF8));
    EXPECT_EQ(std::string(text), "GUID");
}

TEST(CFDictionary, HoldsItsValuesAddKeepsTheFirstAndSetReplaces) {
    // Without key callbacks no dictionary is made; the capacity of 0 sets no limit.
    EXPECT_EQ(CFDictionaryCreateMutable(nullptr, 0, nullptr, &kCFTypeDictionaryValueCallBacks), nullptr);
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    ASSERT_NE(d, nullptr);
    const SInt32 one = 1, two = 2;
    CFNumberRef first = CFNumberCreate(nullptr, kCFNumberSInt32Type, &one);
    CFNumberRef second = CFNumberCreate(nullptr, kCFNumberSInt32Type, &two);
    // Retain counts show who holds what: each number starts at 1 for this test, and the dictionary
    // adds 1 for a value it keeps.
    CFDictionaryAddValue(d, CFSTR("key"), first);
    CFDictionaryAddValue(d, CFSTR("key"), second);
    EXPECT_EQ(CFGetRetainCount(first), 2);
    EXPECT_EQ(CFGetRetainCount(second), 1);  // the key was there: not added
    // Replacing releases the old value and retains the new, so first drops from 2 to 1 and second
    // rises from 1 to 2.
    CFDictionarySetValue(d, CFSTR("key"), second);
    EXPECT_EQ(CFGetRetainCount(first), 1);
    EXPECT_EQ(CFGetRetainCount(second), 2);
    CFDictionarySetValue(d, first, second);  // keys are strings; others are not taken
    // Had the number been taken as a key, second would be held twice and count 3.
    EXPECT_EQ(CFGetRetainCount(second), 2);
    CFRelease(d);
    EXPECT_EQ(CFGetRetainCount(second), 1);
    CFRelease(first);
    CFRelease(second);
}

TEST(CFUUID, AConstantIsOneObjectPerValueAndGivesItsBytes) {
    CFUUIDRef id = kIOFireWireDeviceInterfaceID_v8;
    EXPECT_EQ(kIOFireWireDeviceInterfaceID_v8, id);
    EXPECT_NE(kIOFireWireLibTypeID, id);
    const CFUUIDBytes bytes = CFUUIDGetUUIDBytes(id);
    // Rebuilding from the 16 bytes finds the existing object, so the pointers themselves can be
    // compared.
    CFUUIDRef again = CFUUIDGetConstantUUIDWithBytes(
        nullptr, bytes.byte0, bytes.byte1, bytes.byte2, bytes.byte3, bytes.byte4, bytes.byte5,
        bytes.byte6, bytes.byte7, bytes.byte8, bytes.byte9, bytes.byte10, bytes.byte11,
        bytes.byte12, bytes.byte13, bytes.byte14, bytes.byte15);
    EXPECT_EQ(again, id);
    EXPECT_TRUE(CFEqual(again, id));
    EXPECT_FALSE(CFEqual(kIOCFPlugInInterfaceID, id));
}

TEST(IOCFPlugIn, RefusesWhatItCannotServeAndNeedsAHostForTheRest) {
    char dir[] = "/tmp/muvx-nohost-XXXXXX";
    // mkdtemp fills in the X's in place, which is why dir is a writable array. The folder is new
    // and empty, so none.sock names no socket.
    ASSERT_NE(mkdtemp(dir), nullptr);
    setenv("MUVX_SIMHOST_SOCKET", (std::string(dir) + "/none.sock").c_str(), 1);
    IOCFPlugInInterface** plugIn = nullptr;
    SInt32 score;
    EXPECT_EQ(IOCreatePlugInInterfaceForService(0, kIOFireWireLibTypeID, kIOCFPlugInInterfaceID,
                                                &plugIn, &score),
              kIOReturnBadArgument);
    // The service name 5 is arbitrary: this call and the next fail on their types before the host
    // is contacted. Here the plug-in type is wrong, next the interface type, because the device
    // interface is obtained from the plug-in through QueryInterface.
    EXPECT_EQ(IOCreatePlugInInterfaceForService(5, kIOCFPlugInInterfaceID, kIOCFPlugInInterfaceID,
                                                &plugIn, &score),
              kIOReturnUnsupported);
    EXPECT_EQ(IOCreatePlugInInterfaceForService(5, kIOFireWireLibTypeID,
                                                kIOFireWireDeviceInterfaceID_v8, &plugIn, &score),
              kIOReturnUnsupported);
    // With every argument acceptable the call has to reach the host, and the missing socket shows
    // as not responding.
    EXPECT_EQ(IOCreatePlugInInterfaceForService(5, kIOFireWireLibTypeID, kIOCFPlugInInterfaceID,
                                                &plugIn, &score),
              kIOReturnNotResponding);
    EXPECT_EQ(plugIn, nullptr);
    EXPECT_EQ(IODestroyPlugInInterface(nullptr), kIOReturnBadArgument);
    rmdir(dir);
}

}  // namespace
