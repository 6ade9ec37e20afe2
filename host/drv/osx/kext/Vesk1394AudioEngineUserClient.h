// MUVVESKAudioEngineUserClient: the user client MUVVESKAudioEngine hands
// the audio service.
#pragma once

#include <IOKit/audio/IOAudioEngineUserClient.h>

class MUVVESKAudioEngineUserClient : public IOAudioEngineUserClient {
    OSDeclareDefaultStructors(MUVVESKAudioEngineUserClient)

public:
    // A new client, retained for the caller, or null.
    static MUVVESKAudioEngineUserClient* withAudioEngine(IOAudioEngine* engine, task_t task,
                                                         void* securityID, UInt32 type);
    static MUVVESKAudioEngineUserClient* withAudioEngine(IOAudioEngine* engine, task_t task,
                                                         void* securityID, UInt32 type,
                                                         OSDictionary* properties);

    IOReturn startClient() override;
    IOReturn stopClient() override;
};
