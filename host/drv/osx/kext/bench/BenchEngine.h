// The interface service's audio engine, running for an audio service client
// that moves no audio of its own, for the benchmarks that need it started.
#pragma once

#include "AudioClient.h"
#include "Vesk1394AudioEngine.h"

#include <IOKit/IOService.h>

#include <memory>
#include <string>

namespace muvvesk_bench {

class RunningEngine {
public:
    ~RunningEngine() { stop(); }

    // Empty on success, else what failed.
    std::string start() {
        OSDictionary* matching = IOService::serviceMatching("MUVVESKAudioEngine");
        m_Engine = OSDynamicCast(MUVVESKAudioEngine,
                                 IOService::waitForMatchingService(matching, 30ull * 1000 * 1000 * 1000));
        matching->release();
        if (!m_Engine) return "no audio engine";
        m_Client = std::make_unique<platform::kernel::AudioClient>(
            m_Engine, [](IOAudioStream*, uint64_t, UInt32, float*) {},
            [](IOAudioStream*, uint64_t, UInt32, const float*) {});
        if (m_Client->start() != kIOReturnSuccess) return "the audio service could not start the engine";
        return std::string();
    }

    void stop() {
        m_Client.reset();
        OSSafeReleaseNULL(m_Engine);
    }

    MUVVESKAudioEngine* engine() const { return m_Engine; }

private:
    MUVVESKAudioEngine* m_Engine = nullptr;
    std::unique_ptr<platform::kernel::AudioClient> m_Client;
};

}  // namespace muvvesk_bench
