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
    // Marks the engine's buffer position at uptime ns (the receive side's
    // frame 0 and every wrap of the reference stream).
    virtual void TimeStamp(bool incrementLoopCount, uint64_t ns);
    virtual UInt32 FramesPerBuffer() const { return 0; }

protected:
    MUVVESK* m_pInterface = nullptr;
};
