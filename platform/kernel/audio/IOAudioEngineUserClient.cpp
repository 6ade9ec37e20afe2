/*
 * Ties one client task to an audio engine and passes its start and stop requests on. The client
 * holds a reference to the engine from a successful init until free(). The engine keeps the list
 * of started clients, while fStarted here only tells free() whether this client may still be on
 * it.
 */
#include <IOKit/audio/IOAudioEngineUserClient.h>

#include <IOKit/audio/IOAudioEngine.h>

OSDefineMetaClassAndStructors(IOAudioEngineUserClient, IOUserClient)

IOAudioEngineUserClient* IOAudioEngineUserClient::withAudioEngine(IOAudioEngine* engine,
                                                                  task_t task, void* securityToken,
                                                                  UInt32 type) {
    return withAudioEngine(engine, task, securityToken, type, nullptr);
}

IOAudioEngineUserClient* IOAudioEngineUserClient::withAudioEngine(IOAudioEngine* engine,
                                                                  task_t task, void* securityToken,
                                                                  UInt32 type,
                                                                  OSDictionary* properties) {
    auto* client = new IOAudioEngineUserClient;
    if (!client->initWithAudioEngine(engine, task, securityToken, type, properties)) {
        client->release();
        return nullptr;
    }
    return client;
}

bool IOAudioEngineUserClient::initWithAudioEngine(IOAudioEngine* engine, task_t task,
                                                  void* securityToken, UInt32 type) {
    return initWithAudioEngine(engine, task, securityToken, type, nullptr);
}

bool IOAudioEngineUserClient::initWithAudioEngine(IOAudioEngine* engine, task_t task,
                                                  void* securityToken, UInt32 type,
                                                  OSDictionary* properties) {
    if (!engine || !initWithTask(task, securityToken, type)) return false;
    // The engine is retained after the steps that can fail, so a client released half made has no
    // engine reference to give back.
    if (properties && !getPropertyTable()->merge(properties)) return false;
    engine->retain();
    fEngine = engine;
    return true;
}

IOReturn IOAudioEngineUserClient::startClient() {
    if (!fEngine) return kIOReturnNotAttached;
    const IOReturn result = fEngine->startClient(this);
    if (result == kIOReturnSuccess) fStarted = true;
    return result;
}

IOReturn IOAudioEngineUserClient::stopClient() {
    if (!fEngine) return kIOReturnNotAttached;
    // Cleared before the engine is asked, so free() does not repeat the stop even when this one
    // reports an error.
    fStarted = false;
    return fEngine->stopClient(this);
}

IOReturn IOAudioEngineUserClient::clientClose() {
    stopClient();
    // Only the attachment ends here; the engine reference stays, so a later stopClient() still has
    // a valid engine.
    if (fEngine) detach(fEngine);
    return kIOReturnSuccess;
}

void IOAudioEngineUserClient::free() {
    // The engine's list holds a plain pointer to this object, which would dangle if it stayed
    // there.
    if (fEngine && fStarted) fEngine->stopClient(this);  // released while started
    OSSafeReleaseNULL(fEngine);
    IOUserClient::free();
}
