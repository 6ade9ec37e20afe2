// MUVVESKAudioEngine: the one audio engine of the interface service. It
// presents every stream of every device as one engine of the audio
// service: an input stream per host receive stream, an output stream per
// host send stream, the devices' channel names and a clock-source
// selector. Streams live from one restart to the next; their buffers live
// one removal longer, as the audio service may still be finishing with
// them.
#pragma once

#include "VeskIsochPort.h"

#include <IOKit/audio/IOAudioEngine.h>

class MUVVESK;
class IOAudioSelectorControl;

class MUVVESKAudioEngine : public IOAudioEngine {
    OSDeclareDefaultStructors(MUVVESKAudioEngine)

public:
    virtual bool init(MUVVESK* interface);
    void stop(IOService* provider) override;
    bool initHardware(IOService* provider) override;

    IOReturn eraseOutputSamples(const void* mixBuf, void* sampleBuf, UInt32 firstSampleFrame,
                                UInt32 numSampleFrames, const IOAudioStreamFormat* streamFormat,
                                IOAudioStream* audioStream) override;
    IOReturn clipOutputSamples(const void* mixBuf, void* sampleBuf, UInt32 firstSampleFrame,
                               UInt32 numSampleFrames, const IOAudioStreamFormat* streamFormat,
                               IOAudioStream* audioStream) override;
    IOReturn convertInputSamples(const void* sampleBuf, void* destBuf, UInt32 firstSampleFrame,
                                 UInt32 numSampleFrames, const IOAudioStreamFormat* streamFormat,
                                 IOAudioStream* audioStream) override;

    IOReturn createUserClient(task_t task, void* securityID, UInt32 type,
                              IOAudioEngineUserClient** newUserClient,
                              OSDictionary* properties) override;
    IOReturn createUserClient(task_t task, void* securityID, UInt32 type,
                              IOAudioEngineUserClient** newUserClient) override;

    UInt32 getCurrentSampleFrame() override;
    IOReturn resumeAudioEngine() override;
    IOReturn performAudioEngineStart() override;
    IOReturn performAudioEngineStop() override;
    IOReturn performFormatChange(IOAudioStream* audioStream, const IOAudioStreamFormat* newFormat,
                                 const IOAudioSampleRate* newSampleRate) override;
    void detachAudioStreams() override;

    // Rate, buffer size, offsets and latencies from the interface's
    // current rate and buffer parameters.
    void updateAudioEngineSettings();
    // Builds streams, channel names and the clock selector from the
    // interface's stream tables; on the work loop, inside a restart.
    bool CreateStreams();
    // Detaches the streams; their buffers are freed at the next removal.
    void RemoveStreams();
    UInt32 FramesPerBuffer() const { return m_FramesPerBuffer; }
    // The clock-source selector of the current streams, or null.
    IOAudioSelectorControl* clockSelector() const { return m_pClockSelector; }

    static IOReturn ClockSourceChangeHandler(OSObject* target, IOAudioControl* control,
                                             SInt32 oldValue, SInt32 newValue);

protected:
    void free() override;

private:
    // One direction's buffers of one generation.
    struct BufferTable {
        UInt32 sizes[kMaxStreamsPerDirection];
        void* buffers[kMaxStreamsPerDirection];
    };

    IOAudioStream* createNewAudioStream(IOAudioStreamDirection direction,
                                        _VESK_STREAM_STRUCT* stream, UInt32 firstChannel);
    bool createDirection(IOAudioStreamDirection direction, OSDictionary* names);
    void createClockSelector();
    void MyDetachAudioStreams();
    void FreeStreamBuffers();
    void zeroSendAudio();

    MUVVESK* m_pInterface = nullptr;
    UInt32 m_FramesPerBuffer = 0;
    UInt32 m_SamplesPerFrameMax = 0;
    UInt32 m_InputSampleOffset = 0;
    UInt32 m_OutputSampleOffset = 0;
    UInt32 m_InputStreamCount = 0;
    UInt32 m_OutputStreamCount = 0;
    BufferTable m_Output{};
    BufferTable m_Input{};
    UInt32 m_PreviousInputCount = 0;
    UInt32 m_PreviousOutputCount = 0;
    BufferTable m_PreviousOutput{};
    BufferTable m_PreviousInput{};
    IOAudioSelectorControl* m_pClockSelector = nullptr;
};
