// A listening port's program: a classic DCL list. Each cycle that carries
// a packet on the channel, the program runs on to its next
// receive-packet-start, which takes the packet, and then on through the
// commands that follow up to the next one: time stamps record the cycle of
// that last packet, update lists publish them, call-procs are queued, jumps
// are followed (dynamic ones read their target each time). A cycle without
// a packet moves nothing. Commands are read from the driver's list as they
// run; their places are fixed when the port is made.
#pragma once

#include <unordered_map>
#include <vector>

#include "IsochProgram.h"

namespace platform::kernel {

class DCLReceiveProgram : public IsochProgram {
public:
    // Null, with the reason logged, for a list the executor cannot run: an
    // unknown opcode, a list that does not end, a jump or update list naming
    // a command outside it, a buffer outside the window, or no packet.
    static std::unique_ptr<DCLReceiveProgram> compile(std::shared_ptr<platform::sim::IsochBus> bus,
                                                      DCLCommand* first,
                                                      const BufferWindow& window);
    ~DCLReceiveProgram() override;

    // Classic notifications need nothing picked up; NuDCL ones do not apply.
    IOReturn notify(IOFWDCLNotificationType type, void** dcls, UInt32 count) override;

private:
    enum class Kind { Label, Packet, Update, Stamp, Call, Jump, DynamicJump };
    struct Op {
        Kind kind;
        DCLCommand* command;
        size_t target = 0;      // static jumps
        UInt32 stamp = 0;       // time stamps: what an update list publishes
        bool recorded = false;  // time stamps: stamp is set
    };

    using IsochProgram::IsochProgram;

    static bool kindOf(UInt32 opcode, Kind& kind);
    bool index(DCLCommand* first);
    bool check(size_t at);
    bool isLabel(const DCLCommand* command, size_t& at) const;
    bool listed(const DCLUpdateDCLList& list) const;

    void receive(platform::sim::IsochCycle& cycle) override;
    void rewind() override;
    bool runToPacket(platform::sim::IsochCycle& cycle);
    void step(platform::sim::IsochCycle& cycle, Op& op);
    void take(const platform::sim::IsochPacket& packet, const DCLTransferPacket& into);
    void publish(const DCLUpdateDCLList& list);
    void halt(const char* why);
    static void callProc(void* command);

    std::vector<Op> ops_;
    std::unordered_map<const DCLCommand*, size_t> index_;
    size_t pc_ = 0;
    UInt32 lastPacketTimer_ = 0;  // before the first packet: the current cycle's
    bool sawPacket_ = false;
    bool halted_ = false;
};

}  // namespace platform::kernel
