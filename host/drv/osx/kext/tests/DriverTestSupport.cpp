/*
 * Defines the metaclass and structors RecordingClient needs as an IOKit class.
 */
#include "DriverTestSupport.h"

OSDefineMetaClassAndStructors(RecordingClient, MUVVESKClient)
