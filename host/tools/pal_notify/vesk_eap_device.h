// A device whose firmware offers the extended application protocol: its
// capabilities, current routing and stream configurations, mixer, level
// peaks, stand-alone configuration and application space, reached through
// the device object's register access. Nothing in the control panel makes
// one; it is the library's interface for programs that drive such devices.
#pragma once

#include "VeskEap.h"
#include "ytar_vesk_pal.h"

#include <cstdint>
#include <memory>

namespace ytar {
namespace vesk {

using ::vesk::EAP_NEW_ROUTER;
using ::vesk::EAP_NEW_STRM_CFG;

class eap_device : public device {
public:
    // One rate range's configuration as the device reported it, then as
    // the host loaded it.
    struct curr_cfg {
        uint32_t routing[::vesk::EAP_CURRENT_ROUTING_QUADLETS];  // count and routes
        EAP_NEW_STRM_CFG strm_cfg;
    };

    eap_device();
    ~eap_device() override;

    // Creates the device as a device is created, then reads the block.
    // xptn_device for a block that reports what cannot be: a section outside
    // the register space, more routes than a current configuration holds, a
    // stand-alone section beyond its cache or an application space beyond
    // what one write carries.
    void create(bus_impl* bus, const DEVICE_INFO& info) override;

    virtual void setMixerCoeffs(unsigned int input, unsigned int output, unsigned int* coefficients,
                                unsigned int count);
    virtual void setMixerCoeff(unsigned int input, unsigned int output, unsigned int coefficient);
    // count zeros while the device is not valid.
    virtual void getPeak(unsigned int first, unsigned int* peaks, unsigned int count);
    virtual unsigned int getSatBits();
    // flags: the opcode's range bits 16-18.
    virtual void setRouting(EAP_NEW_ROUTER const* router, unsigned int flags);
    virtual void setStrmCfg(EAP_NEW_STRM_CFG const* config, unsigned int flags);

    // Runs one command; xptn_eap_timeout when the previous one, or with wait
    // this one, is not done in time. Each setter's writes and command are
    // one operation of the device: the device leaving during it fails it
    // with xptn_device_access, and the caches keep what the device held.
    void executeOpcode(unsigned int opcode, bool wait);
    void storeToFlash(bool wait);
    void storeFlashIfDirty(bool) {}
    void setAppSpaceItem(unsigned int index, unsigned int value);
    void setStdaClkSrc(unsigned int value);
    void setStdaExtAes(unsigned int value);
    void setStdaExtADAT(unsigned int value);
    void setStdaExtWC(unsigned int value);
    void setStdaExtInt(unsigned int value);
    void updateMixer();
    void updateCurrCfg();

    // Offsets in bytes from the block's start, sizes in quadlets.
    ::vesk::EAP_SECTION_PAIR m_eap_sections[::vesk::EAP_SECTIONS];
    bool m_valid;
    uint32_t m_capabilities[::vesk::EAP_CAPABILITY_QUADLETS];
    curr_cfg m_curr_cfg[::vesk::EAP_RANGES];
    uint32_t m_sat_bits;
    uint32_t m_mixer[::vesk::EAP_MIXER_MAX_COEFFS];  // row by output
    EAP_NEW_ROUTER m_new_router;
    uint32_t m_stand_alone[::vesk::EAP_STAND_ALONE_MAX_QUADLETS];
    bool m_stand_alone_read;  // the configuration came from the device
    std::unique_ptr<uint32_t[]> m_app_space;  // app-space size quadlets, or null

protected:
    // create() with a device interface at hand, which the device then owns.
    void create(bus_impl* bus, const DEVICE_INFO& info, IOFireWireLibDeviceRef interface);

private:
    void read_block();
    void read_sections();
    // The section's register offset.
    uint32_t at(::vesk::EAP_SECTION s) const { return ::vesk::EAP_BLOCK + m_eap_sections[s].offset; }
    uint32_t size(::vesk::EAP_SECTION s) const { return m_eap_sections[s].size; }
    uint32_t range_at(uint32_t range, uint32_t offset) const;
    void read_routing(uint32_t range);
    uint32_t max_routes() const;
    uint32_t mixer_inputs() const;
    uint32_t mixer_outputs() const;
    bool mixer_fits() const;
    void wait_command() const;
    void set_stand_alone(::vesk::EAP_STAND_ALONE_ITEM item, unsigned int value);
    // Writes a section whole and has the device store it in flash.
    void store_whole(uint32_t offset, const uint32_t* section, uint32_t quadlets);
    // The range bits of flags whose cached block differs from bytes.
    template <class Cached>
    unsigned int changed_ranges(unsigned int flags, Cached cached, const void* bytes, uint64_t length) const;
};

}  // namespace vesk
}  // namespace ytar
