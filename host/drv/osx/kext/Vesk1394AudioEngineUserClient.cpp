/*
 * Makes the user client for one audio engine and passes the audio service's start and stop
 * requests to the base class. Both factories end in the longer one, which gives back an
 * initialised client or null. Starting holds an extra reference across the base class call.
 */
#include "Vesk1394AudioEngineUserClient.h"

#define super IOAudioEngineUserClient
OSDefineMetaClassAndStructors(MUVVESKAudioEngineUserClient, IOAudioEngineUserClient)

MUVVESKAudioEngineUserClient* MUVVESKAudioEngineUserClient::withAudioEngine(IOAudioEngine* engine,
                                                                            task_t task,
                                                                            void* securityID,
                                                                            UInt32 type) {
    return withAudioEngine(engine, task, securityID, type, nullptr);
}

MUVVESKAudioEngineUserClient* MUVVESKAudioEngineUserClient::withAudioEngine(
    IOAudioEngine* engine, task_t task, void* securityID, UInt32 type, OSDictionary* properties) {
    auto* client = new MUVVESKAudioEngineUserClient;
    if (!client->initWithAudioEngine(engine, task, securityID, type, properties)) {
        // Drops the reference that new gave, so a client that failed to initialise is freed.
        client->release();
        return nullptr;
    }
    return client;
}

IOReturn MUVVESKAudioEngineUserClient::startClient() {
    // The client may be closed while the engine starts for it.
    retain();
    IOReturn result = super::startClient();
    release();
    return result;
}

IOReturn MUVVESKAudioEngineUserClient::stopClient() { return super::stopClient(); }
