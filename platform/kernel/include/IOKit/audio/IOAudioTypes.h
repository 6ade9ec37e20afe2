// Constants and records of the audio family.
#pragma once

#include <libkern/OSTypes.h>

// Transport types, four characters as a big-endian word.
constexpr UInt32 kIOAudioDeviceTransportTypeBuiltIn = 0x626c746e;   // 'bltn'
constexpr UInt32 kIOAudioDeviceTransportTypeUSB = 0x75736220;       // 'usb '
constexpr UInt32 kIOAudioDeviceTransportTypeFireWire = 0x31333934;  // '1394'

// Registry properties of an audio device.
#define kIOAudioDeviceNameKey "IOAudioDeviceName"
#define kIOAudioDeviceShortNameKey "IOAudioDeviceShortName"
#define kIOAudioDeviceManufacturerNameKey "IOAudioDeviceManufacturerName"
#define kIOAudioDeviceTransportTypeKey "IOAudioDeviceTransportType"
#define kIOAudioDeviceConfigurationAppKey "IOAudioDeviceConfigurationApplication"

// Registry properties of an audio engine and its streams.
#define kIOAudioEngineDescriptionKey "IOAudioEngineDescription"
#define kIOAudioStreamDescriptionKey "IOAudioStreamDescription"

enum IOAudioEngineState {
    kIOAudioEngineStopped = 0,
    kIOAudioEngineRunning = 1,
    kIOAudioEnginePaused = 2,
    kIOAudioEngineResumed = 3,
};

// A sample rate in Hz, with a 32-bit binary fraction.
typedef struct _IOAudioSampleRate {
    UInt32 whole;
    UInt32 fraction;
} IOAudioSampleRate;

typedef enum _IOAudioStreamDirection {
    kIOAudioStreamDirectionOutput = 0,
    kIOAudioStreamDirectionInput = 1,
} IOAudioStreamDirection;

// The samples of a stream's buffer as the driver lays them out.
typedef struct _IOAudioStreamFormat {
    UInt32 fNumChannels;
    UInt32 fSampleFormat;           // kIOAudioStreamSampleFormat...
    UInt32 fNumericRepresentation;  // kIOAudioStreamNumericRepresentation...
    UInt8 fBitDepth;                // significant bits
    UInt8 fBitWidth;                // bits a sample takes
    UInt8 fAlignment;               // of the significant bits in the sample
    UInt8 fByteOrder;
    UInt8 fIsMixable;
    UInt32 fDriverTag;  // the driver's own, handed back in format changes
} IOAudioStreamFormat;

typedef struct _IOAudioStreamFormatExtension {
    UInt32 fVersion;
    UInt32 fFlags;
    UInt32 fFramesPerPacket;
    UInt32 fBytesPerPacket;
} IOAudioStreamFormatExtension;

constexpr UInt32 kFormatExtensionCurrentVersion = 1;

constexpr UInt32 kIOAudioStreamSampleFormatLinearPCM = 0x6c70636d;              // 'lpcm'
constexpr UInt32 kIOAudioStreamNumericRepresentationSignedInt = 0x73696e74;     // 'sint'
constexpr UInt32 kIOAudioStreamNumericRepresentationIEEE754Float = 0x666c6f74;  // 'flot'
constexpr UInt8 kIOAudioStreamAlignmentLowByte = 0;
constexpr UInt8 kIOAudioStreamAlignmentHighByte = 1;
constexpr UInt8 kIOAudioStreamByteOrderBigEndian = 0;
constexpr UInt8 kIOAudioStreamByteOrderLittleEndian = 1;
constexpr UInt8 kIOAudioStreamMixable = 1;

// Terminal types of streams (USB audio terminal codes).
constexpr UInt32 INPUT_UNDEFINED = 0x0200;
constexpr UInt32 OUTPUT_UNDEFINED = 0x0300;

// Controls.
constexpr UInt32 kIOAudioControlTypeSelector = 0x736c6374;                // 'slct'
constexpr UInt32 kIOAudioSelectorControlSubTypeClockSource = 0x636c636b;  // 'clck'
constexpr UInt32 kIOAudioControlUsageOutput = 0x6f757470;                 // 'outp'
constexpr UInt32 kIOAudioControlUsageInput = 0x696e7074;                  // 'inpt'
constexpr UInt32 kIOAudioControlChannelIDAll = 0;
#define kIOAudioControlChannelNameAll "All Channels"
