/*
 * Connects the simulated host's socket server to the objects that do its work, by installing frame
 * handlers and adding commands. A control frame runs its text as a command line and gets one
 * reply, while the bridge installs the IOKit frames' handlers itself. Handlers and commands hold
 * plain references to the bridge and the commands object, so both must outlive every call the
 * server can still make.
 */
#include "HostServices.h"

namespace platform::host {

using platform::simhost::Frame;
using platform::simhost::FrameKind;

void serveControl(SimHostServer& server, ControlCommands& commands) {
    server.setHandler(FrameKind::ControlCommand,
                      [&commands](const std::shared_ptr<Connection>& connection, const Frame& request) {
                          // Each connection has its own reading thread, so run can be entered by
                          // several at once.
                          auto result = commands.run(request.text());
                          Frame reply;
                          reply.kind = FrameKind::ControlReply;
                          reply.requestId = request.requestId;
                          reply.status = result.ok ? 0 : 1;
                          reply.setText(result.text);
                          // send writes on that same thread, so a client slow to take its reply
                          // holds up only itself.
                          connection->send(reply);
                      });
}

void serveIOKit(IOKitBridge& bridge, SimHostServer& server, ControlCommands& commands) {
    bridge.attach(server);
    commands.addCommand("services", "services                    the published services",
                        [](const std::vector<std::string>& w) -> CommandResult {
                            // The words include the command's own name, so a size of 1 means no
                            // arguments.
                            if (w.size() != 1) return {false, "usage: services"};
                            return {true, IOKitBridge::servicesText()};
                        });
    commands.addCommand("clients", "clients                     the programs and their user clients",
                        [&bridge](const std::vector<std::string>& w) -> CommandResult {
                            if (w.size() != 1) return {false, "usage: clients"};
                            return {true, bridge.clientsText()};
                        });
    commands.addCommand("service", std::string(IOKitBridge::serviceUsage()) +
                                       "  publish another, or terminate one, for programs",
                        [&bridge](const std::vector<std::string>& w) { return bridge.serviceCommand(w); });
    commands.addCommand("fault", std::string(BridgeFaults::usage()) + "  user-client calls fail or lie",
                        [&bridge](const std::vector<std::string>& w) { return bridge.faultCommand(w); });
}

}  // namespace platform::host
