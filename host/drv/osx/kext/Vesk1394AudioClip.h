// The engine's two sample conversions, as free functions that
// MUVVESKAudioEngine's convertInputSamples and clipOutputSamples forward
// to. They run on the audio service's I/O threads, concurrently with the
// isochronous callbacks, and take no lock.
#pragma once

#include <IOKit/IOReturn.h>
#include <IOKit/audio/IOAudioTypes.h>

class IOAudioStream;
struct _VESK_STREAM_STRUCT;

// frames x channels input samples from sampleBuffer, starting at frame
// firstFrame, to floats at destination (its first element). Nothing
// happens when either buffer or the format is missing. Returns 0.
IOReturn VeskConvertInputSamples(const void* sampleBuffer, void* destination, UInt32 firstFrame,
                                 UInt32 frames, const IOAudioStreamFormat* format,
                                 IOAudioStream* stream);

// frames of the mix buffer from firstFrame on into the data buffers of the
// send stream whose _VESK_STREAM_STRUCT record sampleBuffer is, once that
// stream is aligned to the engine. The engine passes its frames per
// buffer and samples per frame maximum (frames per data packet). Frames
// at or past framesPerBuffer are not read. Returns 0.
IOReturn VeskClipOutputSamples(const void* mixBuffer, void* sampleBuffer, UInt32 firstFrame,
                               UInt32 frames, const IOAudioStreamFormat* format,
                               IOAudioStream* stream, UInt32 framesPerBuffer,
                               UInt32 samplesPerFrameMax);

// Zeroes the audio quadlets of one of stream's data buffers (its
// samplesPerFrameMax frames, in the stream's layout) and leaves the CIP
// header and the MIDI quadlets alone.
void VeskZeroAudioQuadlets(const _VESK_STREAM_STRUCT& stream, UInt8* dataBuffer,
                           UInt32 samplesPerFrameMax);
