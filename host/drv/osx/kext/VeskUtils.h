// Lookups in the rate and clock-source tables of wire/VeskClock.h, and 1394
// cycle-time arithmetic (on the stamps of wire/VeskIsoch.h: seconds modulo 8
// in bits 27-25, cycle in 24-12, offset in 11-0) shared by the whole driver.
// Stateless: safe from any thread, the isochronous callbacks included.
#pragma once

#include <cstdint>

unsigned int SampleIndexToSampleRate(unsigned int index);
unsigned int FDFToSampleRate(unsigned char code);
unsigned int SampleRateToIndex(unsigned int rate);
unsigned int SampleRateToFDF(unsigned int rate);
unsigned int GetSYTIntervalBySampleRate(unsigned int rate);
unsigned int SamplingRateToSamplesPerFrameNominal(unsigned int rate);
unsigned int SamplingRateToSamplesPerFrameMax(unsigned int rate);
unsigned int SampleRateToSYTDifference(unsigned int rate);
unsigned int GetNumSamplesfor1_25s(unsigned int rate);
const char* ClockSourceIndexToDefaultName(unsigned int index);

// Position of index among the set bits of mask (-1 when bit index is not reached).
int AdjustedIndex(unsigned int index, unsigned int mask);
// Bit number of the (position + 1)-th set bit of mask; -1 when mask has too few.
int RealIndex(int position, unsigned int mask);

unsigned int extendTstamp(unsigned short now, unsigned short syt);
unsigned int tstampToOffsets(unsigned int stamp);
int extOffsetDiff(unsigned int a, unsigned int b);
unsigned int SYTDiffInOffsets(unsigned short syt1, unsigned short syt2);
long long RoundOffDivInt64(long long a, long long b);
int RoundOffDiv(int a, int b);

// Copies at most size - 1 characters of source and a NUL.
void CopyText(char* destination, const char* source, unsigned long size);

void CopySwappedBuffer(void* destination, void* source, unsigned int length);
void SwapBuffer(void* buffer, unsigned int length);
