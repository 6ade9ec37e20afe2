// Opening a service's user client for a user program, as the default
// IOService::newUserClient does, and the tasks that stand for programs.
#pragma once

#include <IOKit/IOUserClient.h>

namespace platform {
namespace kernel {

// A task for one user program; it only identifies the program.
task_t createUserTask();
void destroyUserTask(task_t task);

// Makes an instance of the service's IOUserClientClass, initWithTask,
// attaches it to the service and starts it; *client is retained for the
// caller. kIOReturnNotAttached for an inactive service, kIOReturnUnsupported
// without a user-client class that names an IOUserClient, kIOReturnError
// when its init or start fails.
IOReturn openUserClient(IOService* service, task_t task, UInt32 type, IOUserClient** client);

}  // namespace kernel
}  // namespace platform
