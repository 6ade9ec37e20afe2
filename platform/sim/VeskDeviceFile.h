// Device files: a simulated Vesk interface described in JSON. Keys left out
// take the default MUV X 16's values; "guid" is required. Numbers may be
// JSON numbers or strings ("0x..." or decimal). Unknown keys are errors, so
// that a misspelt fault does not pass silently. devices/ holds examples.
//
//   guid, vendor, model, nickname, globalQuadlets, extendedStatus
//   unitDirectory: vendorId (default: GUID bits 63-40), modelId, specId, swVersion
//   clock: caps, syncNames [..], word, locked, acceptDelayUs, lockDelayUs
//   transmitters / receivers: entryQuadlets, entries [{audioChannels (default:
//       the number of names), midiPorts, names [..], isochChannel,
//       speed (transmitters) | sequenceStart (receivers)}]; a stream carries
//       at most 8 MIDI ports and 127 channels, 126 beside MIDI
//   faults: requestDelayUs, neverAccept, neverLock, foreignOwner,
//       foreignOwnerKeptAtReset,
//       failures [{op read|write|lock|any, offset, length, response
//           addressError|typeError|dataError|conflictError|noResponse, count}],
//       report: {sectionTable [10], globalQuadlets, txCount, txEntryQuadlets,
//           rxCount, rxEntryQuadlets, txEntries / rxEntries [{audioChannels,
//           midiPorts}] (by entry, what its fields show)}
//   stream: ppm (signed, may have a fraction), sytJitterNs, startDelayUs,
//       loopbacks [{receiver, transmitter, delayFrames}]
//   loader: capabilities, bootUs, sdkVersion, appVersion, vendorId, productId,
//       appText1, appText2, appLastWord, runningVendorHex,
//       images [{name, flashAddress, memoryAddress, entryPoint, length,
//           versionMajor, versionMinor, appInfoLastWord, text1, text2}],
//       scripts [{op, latencyUs, progress [words], error, stuck}],
//       flash: {size (bytes, whole 4 KiB sectors), keep (in the machine root)},
//       runImage, checksum bytes|words, corruptUploadByte
//       (the default images, "redboot", "vesk", "fis directory" and
//       "redboot config", fill a 2 MiB flash to its last sector: a smaller
//       flash needs images of its own)
//   eap (left out: no extended application protocol block):
//       capabilityQuadlets, maxRoutes, mixerInputs, mixerOutputs,
//       maxTxStreams, maxRxStreams, standAloneQuadlets, appSpaceQuadlets
//       (0: eight section pairs), commandDelayUs, stuck, saturation,
//       mixer [coefficients row by output], peaks [levels by route],
//       standAlone [words], appSpace [words],
//       ranges [{routes [..], txStreams [[words]], rxStreams [[words]]}]
//           (low, middle, high),
//       lies [{offset (bytes from the block's start), value}]
#pragma once

#include <stdexcept>
#include <string>

#include "VeskDeviceConfig.h"

namespace platform::sim {

// Says which file and which field, e.g.
// "dev.json: transmitters.entries[1].names[3]: contains a backslash".
class DeviceFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Both throw DeviceFileError and return only a config that validate() accepts.
VeskDeviceConfig parseDeviceFile(const std::string& text, const std::string& origin = "device file");
VeskDeviceConfig loadDeviceFile(const std::string& path);

// A flash's image table in the form of the loader's "images" key, for the
// store that keeps it.
std::vector<VeskLoaderImage> parseImageTable(const std::string& text, const std::string& origin);
std::string imageTableText(const std::vector<VeskLoaderImage>& images);

}  // namespace platform::sim
