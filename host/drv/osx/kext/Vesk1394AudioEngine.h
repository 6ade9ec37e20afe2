// MUVVESKAudioEngine: the one audio engine of the interface service.
#pragma once

#include <IOKit/audio/IOAudioEngine.h>

class MUVVESK;

class MUVVESKAudioEngine : public IOAudioEngine {
    OSDeclareDefaultStructors(MUVVESKAudioEngine)

public:
    virtual bool init(MUVVESK* interface);
    // Builds the engine's audio streams from the allocated isochronous streams.
    virtual bool CreateStreams();
    // Drops the engine's streams before the isochronous buffers go away.
    virtual void RemoveStreams();

protected:
    MUVVESK* m_pInterface = nullptr;
};
