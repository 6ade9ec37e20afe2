/*
 * Hands the process to JUCE, whose macro supplies the entry point for VeskCplApplication.
 */
#include "VeskCplApplication.h"

START_JUCE_APPLICATION(VeskCplApplication)
