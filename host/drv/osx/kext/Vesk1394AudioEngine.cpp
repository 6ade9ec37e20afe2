#include "Vesk1394AudioEngine.h"

#include "VeskInterfaceDevice.h"

#define super IOAudioEngine
OSDefineMetaClassAndStructors(MUVVESKAudioEngine, IOAudioEngine)

bool MUVVESKAudioEngine::init(MUVVESK* interface) {
    if (!interface || !super::init(nullptr)) return false;
    m_pInterface = interface;
    return true;
}

bool MUVVESKAudioEngine::CreateStreams() { return true; }

void MUVVESKAudioEngine::RemoveStreams() {}

void MUVVESKAudioEngine::TimeStamp(bool, uint64_t) {}
