// Keys of matching dictionaries and driver personalities.
#pragma once

// Gives the strings that drivers and matching code must spell identically, as macros that expand
// to plain literals.
#define kIOProviderClassKey "IOProviderClass"
#define kIOClassKey "IOClass"
#define kIOProbeScoreKey "IOProbeScore"
#define kIOMatchCategoryKey "IOMatchCategory"
#define kIODefaultMatchCategoryKey "IODefaultMatchCategory"
#define kIONameMatchKey "IONameMatch"
#define kIOPropertyMatchKey "IOPropertyMatch"
#define kIOResourceMatchKey "IOResourceMatch"
#define kIOUserClientClassKey "IOUserClientClass"
#define kIOPersonalityNameKey "IOPersonalityName"
#define kIOKitPersonalitiesKey "IOKitPersonalities"
#define kCFBundleIdentifierKey "CFBundleIdentifier"
// Values, not keys: a personality that starts once names them under kIOProviderClassKey and
// kIOResourceMatchKey.
#define kIOResourcesClass "IOResources"
#define kIOKitResourceName "IOKit"
