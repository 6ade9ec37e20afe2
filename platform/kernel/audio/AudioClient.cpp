/*
 * Plays the audio service's part toward one IOAudioEngine, moving samples between the engine's
 * buffers and a source and a sink callback. start() opens a user client and, if asked, a thread
 * that calls runIO() periodically; without the thread, passes happen when a caller runs them. A
 * pass holds the engine's IO lock while it follows the engine's position, erases output behind it,
 * collects input and mixes output ahead. These steps share fCursors, running 64-bit frame counts
 * that become buffer indexes by modulo. stop() ends the thread before it closes the client, and
 * start() may follow again.
 */
#include "AudioClient.h"

#include <IOKit/audio/IOAudioEngine.h>
#include <IOKit/audio/IOAudioEngineUserClient.h>
#include <IOKit/audio/IOAudioStream.h>

#include "AudioInternal.h"
#include "SimClock.h"

#include <algorithm>

namespace platform {
namespace kernel {

using audio::forEachStream;

namespace {

// The task the audio service's user clients belong to; only compared.
struct AudioServiceTask {
    char unused;
};
AudioServiceTask gAudioServiceTask;

// The object's address serves as the task, and nothing here looks behind it.
task_t audioServiceTask() { return reinterpret_cast<task_t>(&gAudioServiceTask); }

UInt32 channelsOf(const IOAudioStreamFormat* format) { return format ? format->fNumChannels : 0; }

// An output stream's mix buffer when it holds the whole buffer's frames;
// a stream without one is neither erased, mixed nor clipped.
float* mixBufferOf(const IOAudioStream* stream, UInt32 framesPerBuffer) {
    // Widened to size_t before multiplying, so large buffers do not overflow 32 bits. A missing
    // format gives 0 bytes and so null, which lets outputStream() use the format unchecked once it
    // has a mix buffer.
    const size_t bytes = size_t(framesPerBuffer) * channelsOf(stream->getFormat()) * sizeof(float);
    if (bytes == 0 || stream->getMixBufferSize() < bytes) return nullptr;
    return static_cast<float*>(stream->getMixBuffer());
}

}  // namespace

AudioClient::AudioClient(IOAudioEngine* engine, Source source, Sink sink, Options options)
    : fEngine(engine), fSource(std::move(source)), fSink(std::move(sink)), fOptions(options) {
    fEngine->retain();
}

AudioClient::AudioClient(IOAudioEngine* engine, Source source, Sink sink)
    : AudioClient(engine, std::move(source), std::move(sink), Options{}) {}

AudioClient::~AudioClient() {
    // The thread uses the engine, so it has to end before the reference is given up.
    stop();
    fEngine->release();
}

// --- Start and stop

IOReturn AudioClient::start() {
    if (fUserClient) return kIOReturnSuccess;
    IOUserClient* handler = nullptr;
    IOReturn result = fEngine->newUserClient(audioServiceTask(), nullptr, 0, &handler);
    if (result != kIOReturnSuccess) return result;
    fUserClient = OSDynamicCast(IOAudioEngineUserClient, handler);
    // A handler of another class leaves fUserClient null, so the cleanup below goes through
    // handler, which still has the reference.
    result = fUserClient ? fUserClient->startClient() : kIOReturnUnsupported;
    if (result != kIOReturnSuccess) {
        handler->clientClose();
        handler->release();
        fUserClient = nullptr;
        return result;
    }
    if (fOptions.runThread) {
        fStopping = false;
        fThread = SimThread([this] { threadMain(); });
    }
    return kIOReturnSuccess;
}

void AudioClient::stop() {
    if (!fUserClient) return;
    fUserClient->stopClient();
    {
        // Set under the lock, or the thread could test the flag, miss the wake-up and sleep out
        // its period.
        std::lock_guard<std::mutex> guard(fThreadLock);
        fStopping = true;
    }
    fWake.notifyAll();
    // Joined with fThreadLock free, because the thread takes it again after its pass.
    if (fThread.joinable()) fThread.join();
    fUserClient->clientClose();
    OSSafeReleaseNULL(fUserClient);
}

void AudioClient::threadMain() {
    std::unique_lock<std::mutex> lock(fThreadLock);
    while (!fStopping) {
        // The lock is dropped during the pass, so stop() can set the flag meanwhile. The period
        // counts from the end of a pass, not from its start.
        lock.unlock();
        runIO();
        lock.lock();
        fWake.waitUntil(lock, SimClock::now() + fOptions.periodNs, [this] { return fStopping; });
    }
}

// --- The pass

bool AudioClient::runIO() {
    auto io = fEngine->lockIO();
    const UInt32 framesPerBuffer = fEngine->getNumSampleFramesPerBuffer();
    if (fEngine->getState() != kIOAudioEngineRunning || framesPerBuffer == 0) {
        // The next pass on a running engine then starts from fresh cursors.
        fCursors.anchored = false;
        return false;
    }
    if (!follow(framesPerBuffer)) return false;
    // Erasing must come before output, which adds to what the mix buffer holds. With 1000 frames
    // and position 2100, output may reach up to frame 3100, whose slots are those just erased up
    // to 2100.
    erase();
    input();
    output();
    return true;
}

uint64_t AudioClient::currentFrame() const {
    auto io = fEngine->lockIO();
    return fCursors.position;
}

unsigned int AudioClient::resyncs() const {
    auto io = fEngine->lockIO();
    return fResyncs;
}

// Moves the cursors to the engine's current frame; false while the engine
// has no time stamp of its current run.
bool AudioClient::follow(UInt32 framesPerBuffer) {
    UInt32 loops;
    if (!fEngine->getLoopCountAndTimeStamp(&loops, nullptr)) {
        fCursors.anchored = false;
        return false;
    }
    const UInt32 frame = fEngine->getCurrentSampleFrame() % framesPerBuffer;
    Cursors& c = fCursors;
    if (!c.anchored || c.runGeneration != fEngine->getRunGeneration() ||
        c.framesPerBuffer != framesPerBuffer) {
        anchor(framesPerBuffer, loops, frame);
        return true;
    }
    // Adds the forward distance around the ring: with 1000 frames, position 1900 and engine frame
    // 100, that is (100 + 1000 - 900) % 1000 = 200, giving 2100. Whole turns are invisible here,
    // so the loop count is checked next.
    c.position += (frame + framesPerBuffer - c.position % framesPerBuffer) % framesPerBuffer;
    // One more loop is an ordinary wrap; two or more mean that over a whole buffer has passed
    // since the last pass. The unsigned difference also holds when the count wraps.
    if (loops - c.loopCount > 1) {
        ++fResyncs;
        restartCursors();
        // Must follow restartCursors(), which sets erased to the position and would leave nothing
        // to erase.
        c.erased = c.position - framesPerBuffer;  // nothing in the mix buffer is current
    }
    c.loopCount = loops;
    return true;
}

void AudioClient::anchor(UInt32 framesPerBuffer, UInt32 loopCount, UInt32 frame) {
    Cursors& c = fCursors;
    c.anchored = true;
    c.runGeneration = fEngine->getRunGeneration();
    c.framesPerBuffer = framesPerBuffer;
    c.loopCount = loopCount;
    // A buffer of history keeps the cursors behind the position above 0.
    c.position = uint64_t(framesPerBuffer) + frame;
    restartCursors();
}

void AudioClient::restartCursors() {
    Cursors& c = fCursors;
    c.erased = c.position;
    // Both offsets are capped at one buffer, so reading starts at most a buffer behind the
    // position and writing at most a buffer ahead.
    c.read = c.position - std::min(fEngine->getInputSampleOffset(), c.framesPerBuffer);
    c.written = c.position + std::min(fEngine->getOutputSampleOffset(), c.framesPerBuffer);
}

// Splits a range where the ring wraps: with 1000 frames, 1900 to 2100 becomes 100 frames at index
// 900 and 100 at index 0. An empty range visits nothing.
template <class Visit>
void AudioClient::forEachPiece(Range range, Visit visit) const {
    const UInt32 framesPerBuffer = fCursors.framesPerBuffer;
    for (uint64_t frame = range.begin; frame < range.end;) {
        const auto first = static_cast<UInt32>(frame % framesPerBuffer);
        const auto n =
            static_cast<UInt32>(std::min<uint64_t>(range.end - frame, framesPerBuffer - first));
        visit(frame, first, n);
        frame += n;
    }
}

void AudioClient::erase() {
    Cursors& c = fCursors;
    const Range range{std::max(c.erased, c.position - c.framesPerBuffer), c.position};
    // Moves on even when the engine wants no erasing, so no backlog builds up.
    c.erased = c.position;
    if (!fEngine->getRunEraseHead() || range.begin >= range.end) return;
    forEachStream(fEngine->getAudioStreams(kIOAudioStreamDirectionOutput),
                  [&](IOAudioStream* stream) { eraseStream(stream, range); });
}

void AudioClient::input() {
    Cursors& c = fCursors;
    const uint64_t end = c.position - std::min(fEngine->getInputSampleOffset(), c.framesPerBuffer);
    // The end can lie below one buffer soon after anchoring, where the subtraction would wrap; 0
    // is the limit then.
    const uint64_t oldest = end > c.framesPerBuffer ? end - c.framesPerBuffer : 0;
    const Range range{std::max(c.read, oldest), end};
    if (range.begin >= range.end) return;
    c.read = end;
    forEachStream(fEngine->getAudioStreams(kIOAudioStreamDirectionInput),
                  [&](IOAudioStream* stream) { inputStream(stream, range); });
}

void AudioClient::output() {
    Cursors& c = fCursors;
    const uint64_t earliest =
        c.position + std::min(fEngine->getOutputSampleOffset(), c.framesPerBuffer);
    // With 1000 frames, offset 100 and ioFrames 256, position 2000 writes 2100 to 2356, and
    // position 2050 then adds 2356 to 2406. The cap at one buffer past the position keeps output
    // from lapping it, and a late pass skips frames already closer than the offset.
    const uint64_t end = std::min(earliest + fOptions.ioFrames, c.position + c.framesPerBuffer);
    const Range range{std::max(c.written, earliest), end};
    if (range.begin >= range.end) return;
    c.written = end;
    forEachStream(fEngine->getAudioStreams(kIOAudioStreamDirectionOutput),
                  [&](IOAudioStream* stream) { outputStream(stream, range); });
}

void AudioClient::eraseStream(IOAudioStream* stream, Range range) {
    float* mix = mixBufferOf(stream, fCursors.framesPerBuffer);
    if (!mix) return;
    forEachPiece(range, [&](uint64_t, UInt32 first, UInt32 n) {
        fEngine->eraseOutputSamples(mix, stream->getSampleBuffer(), first, n, stream->getFormat(),
                                    stream);
    });
}

void AudioClient::inputStream(IOAudioStream* stream, Range range) {
    const IOAudioStreamFormat* format = stream->getFormat();
    const UInt32 channels = channelsOf(format);
    if (!channels) return;
    forEachPiece(range, [&](uint64_t frame, UInt32 first, UInt32 n) {
        // Cleared first, so samples the engine leaves unwritten reach the sink as silence.
        fScratch.assign(size_t(n) * channels, 0.0f);
        fEngine->convertInputSamples(stream->getSampleBuffer(), fScratch.data(), first, n, format,
                                     stream);
        if (fSink) fSink(stream, frame, n, fScratch.data());
    });
}

void AudioClient::outputStream(IOAudioStream* stream, Range range) {
    float* mix = mixBufferOf(stream, fCursors.framesPerBuffer);
    if (!mix) return;
    const IOAudioStreamFormat* format = stream->getFormat();
    const UInt32 channels = format->fNumChannels;
    forEachPiece(range, [&](uint64_t frame, UInt32 first, UInt32 n) {
        if (fSource) {
            fScratch.assign(size_t(n) * channels, 0.0f);
            fSource(stream, frame, n, fScratch.data());
            float* into = mix + size_t(first) * channels;
            // Added, not stored, to what the mix buffer already holds.
            for (size_t i = 0; i < fScratch.size(); ++i) into[i] += fScratch[i];
        }
        // Runs without a source too, and takes the start of the mix buffer plus an index, not the
        // moved pointer.
        fEngine->clipOutputSamples(mix, stream->getSampleBuffer(), first, n, format, stream);
    });
}

}  // namespace kernel
}  // namespace platform
