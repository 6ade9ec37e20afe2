// Constants of the audio family.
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

enum IOAudioEngineState {
    kIOAudioEngineStopped = 0,
    kIOAudioEngineRunning = 1,
    kIOAudioEnginePaused = 2,
    kIOAudioEngineResumed = 3,
};
