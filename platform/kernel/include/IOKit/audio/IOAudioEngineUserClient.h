// The user client the audio service opens on an engine. While started it
// keeps the engine running (IOAudioEngine::startClient).
#pragma once

#include <IOKit/IOUserClient.h>

#include <atomic>

class IOAudioEngine;

class IOAudioEngineUserClient : public IOUserClient {
    OSDeclareDefaultStructors(IOAudioEngineUserClient)

public:
    // A new client, retained for the caller, or null.
    static IOAudioEngineUserClient* withAudioEngine(IOAudioEngine* engine, task_t task,
                                                    void* securityToken, UInt32 type);
    static IOAudioEngineUserClient* withAudioEngine(IOAudioEngine* engine, task_t task,
                                                    void* securityToken, UInt32 type,
                                                    OSDictionary* properties);
    // False without an engine. The client retains the engine; properties
    // become its own.
    virtual bool initWithAudioEngine(IOAudioEngine* engine, task_t task, void* securityToken,
                                     UInt32 type);
    virtual bool initWithAudioEngine(IOAudioEngine* engine, task_t task, void* securityToken,
                                     UInt32 type, OSDictionary* properties);

    virtual IOReturn startClient();
    virtual IOReturn stopClient();
    // Stops the client and takes it off the engine.
    IOReturn clientClose() override;

    IOAudioEngine* getAudioEngine() const { return fEngine; }

protected:
    void free() override;

private:
    IOAudioEngine* fEngine = nullptr;
    // Lets free() skip the engine's gate for a client never started.
    std::atomic<bool> fStarted{false};
};
