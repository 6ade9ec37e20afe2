#include "Vesk1394AudioUserClient.h"

#define super IOService
OSDefineMetaClassAndStructors(MUVVESKClient, IOService)

void MUVVESKClient::SendEventNotification(ytar::vesk::BUS_NOTIFICATION) {}
void MUVVESKClient::SendMIDIDataReceivedNotification() {}
