// The operating system's side of an audio device: the audio service that
// runs an engine's I/O. start() opens an IOAudioEngineUserClient on the
// engine and starts it (the engine starts on the gate); a thread then makes
// an I/O pass every period of the machine's clock, until stop().
//
// An I/O pass holds the engine's I/O lock and does nothing unless the
// engine runs and has taken a time stamp since it began to run. It
// follows the engine's current sample frame on a timeline of its own
// (absolute frames; the buffer position is the frame modulo the frames per
// buffer) and, in this order:
//   1. erase: when the erase head runs, eraseOutputSamples for the frames
//      of each output stream from the last pass's position up to the
//      current one;
//   2. input: convertInputSamples for the frames up to the current frame
//      less the input sample offset, handed to the sink;
//   3. output: the source's frames mixed (added) into each output stream's
//      mix buffer, then clipOutputSamples, up to the current frame plus
//      the output sample offset plus ioFrames (never more than a buffer ahead).
// Every range is split at the end of the buffer. When the engine begins
// to run again (a resume, a new start) or its frames per buffer change,
// the pass starts over at the next time stamp; when more than one loop of
// the buffer went by between two passes, it starts over at once (a resync:
// the whole mix buffer is erased, the frames missed are lost).
#pragma once

#include <IOKit/IOReturn.h>
#include <IOKit/audio/IOAudioTypes.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "SimCondition.h"
#include "SimThread.h"

class IOAudioEngine;
class IOAudioEngineUserClient;
class IOAudioStream;

namespace platform {
namespace kernel {

class AudioClient {
public:
    // Source and sink run inside a pass, under the engine's I/O lock: they
    // must not change the engine's run state.
    // Fills frames x channels floats of stream's frames from firstFrame on
    // (zeroed before the call).
    using Source = std::function<void(IOAudioStream* stream, uint64_t firstFrame, UInt32 frames,
                                      float* samples)>;
    // Receives frames x channels floats of stream's input from firstFrame on.
    using Sink = std::function<void(IOAudioStream* stream, uint64_t firstFrame, UInt32 frames,
                                    const float* samples)>;

    struct Options {
        UInt32 ioFrames = 512;        // written ahead beyond the output offset
        uint64_t periodNs = 1000000;  // between two passes of the thread
        bool runThread = true;        // false: passes only by runIO()
    };

    // The engine is retained until the client is destroyed.
    AudioClient(IOAudioEngine* engine, Source source, Sink sink, Options options);
    AudioClient(IOAudioEngine* engine, Source source, Sink sink);
    ~AudioClient();
    AudioClient(const AudioClient&) = delete;
    AudioClient& operator=(const AudioClient&) = delete;

    // Opens and starts the user client, then starts the thread.
    IOReturn start();
    // Stops the user client (the last one stops the engine; that returns
    // after a running pass), ends the thread and closes the client.
    void stop();

    // One I/O pass; true when it did I/O. Safe beside the thread.
    bool runIO();

    // The current frame on the pass's timeline, as of the last pass.
    uint64_t currentFrame() const;
    // Times a pass found more than a loop gone by since the one before.
    unsigned int resyncs() const;

private:
    struct Range {
        uint64_t begin, end;  // absolute frames
    };
    // Cursors of the timeline; changed only under the engine's I/O lock.
    struct Cursors {
        bool anchored = false;
        UInt32 runGeneration = 0;
        UInt32 framesPerBuffer = 0;
        UInt32 loopCount = 0;
        uint64_t position = 0;  // current frame
        uint64_t erased = 0;    // erase head: frames before it are erased
        uint64_t read = 0;      // input delivered up to here
        uint64_t written = 0;   // output clipped up to here
    };

    bool follow(UInt32 framesPerBuffer);
    void anchor(UInt32 framesPerBuffer, UInt32 loopCount, UInt32 frame);
    void restartCursors();
    void erase();
    void input();
    void output();
    template <class Visit>
    void forEachPiece(Range range, Visit visit) const;
    void eraseStream(IOAudioStream* stream, Range range);
    void inputStream(IOAudioStream* stream, Range range);
    void outputStream(IOAudioStream* stream, Range range);
    void threadMain();

    IOAudioEngine* const fEngine;
    const Source fSource;
    const Sink fSink;
    const Options fOptions;
    IOAudioEngineUserClient* fUserClient = nullptr;

    Cursors fCursors;
    unsigned int fResyncs = 0;
    std::vector<float> fScratch;

    mutable std::mutex fThreadLock;
    SimCondition fWake;
    bool fStopping = false;
    SimThread fThread;
};

}  // namespace kernel
}  // namespace platform
