#include "vesk_eap_device.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <thread>
#include <vector>

namespace ytar {
namespace vesk {

namespace {

using namespace ::vesk;

// Paces the polls of the command register so that a wait does not burn a
// core; the time-out itself is measured on the machine's clock.
constexpr auto kPollPause = std::chrono::microseconds(500);

}  // namespace

// The zeros matter before creation too: setMixerCoeffs works out the mixer's size from
// m_capabilities before it looks at m_valid, and getSatBits returns m_sat_bits as it stands.
eap_device::eap_device() : m_valid(false), m_sat_bits(0), m_stand_alone_read(false) {
    std::memset(m_eap_sections, 0, sizeof m_eap_sections);
    std::memset(m_capabilities, 0, sizeof m_capabilities);
    std::memset(m_curr_cfg, 0, sizeof m_curr_cfg);
    std::memset(m_mixer, 0, sizeof m_mixer);
    std::memset(&m_new_router, 0, sizeof m_new_router);
    std::memset(m_stand_alone, 0, sizeof m_stand_alone);
}

eap_device::~eap_device() = default;

// ---------------------------------------------------------------------------
// Creation

// The device's data and the block come from one device, or creation fails.
void eap_device::create(bus_impl* bus, const DEVICE_INFO& info) {
    m_valid = false;
    operation one(*this);
    device::create(bus, info);
    read_block();
}

void eap_device::create(bus_impl* bus, const DEVICE_INFO& info, IOFireWireLibDeviceRef interface) {
    m_valid = false;
    operation one(*this);
    device::create(bus, info, interface);
    read_block();
}

// The order is fixed: addresses come from the sections, and the lengths of the later reads come
// from the capabilities. A capabilities section that is too short ends the reading without an
// exception and leaves the device not valid.
void eap_device::read_block() {
    guard lock(this);
    m_app_space.reset();
    m_stand_alone_read = false;
    read_sections();
    if (size(EAP_CAPABILITIES) < EAP_CAPABILITY_QUADLETS) return;
    ohci_read(at(EAP_CAPABILITIES), m_capabilities, EAP_CAPABILITY_QUADLETS);
    // Has to come before updateCurrCfg, which reads max_routes() + 1 quadlets into an array of
    // fixed size.
    YTAR_THROW_IF(xptn_device, max_routes() > EAP_MAX_CURRENT_ROUTES);
    updateCurrCfg();
    updateMixer();
    m_valid = true;
}

// A device without an application space has eight pairs; the ninth is then
// 0, 0. Every section must lie in the register space, and those read whole
// into a cache, or written whole, must fit it.
void eap_device::read_sections() {
    uint32_t table[EAP_SECTION_TABLE_QUADLETS] = {};
    ohci_read(EAP_BLOCK + EAP_APP_SPACE_PAIR_OFFSET, &table[2 * EAP_APP_SPACE], 1);
    const bool app_space = table[2 * EAP_APP_SPACE] != 0;
    ohci_read(EAP_BLOCK, table, app_space ? EAP_SECTION_TABLE_QUADLETS : EAP_SHORT_TABLE_QUADLETS);
    if (!app_space) table[2 * EAP_APP_SPACE] = table[2 * EAP_APP_SPACE + 1] = 0;
    for (uint32_t s = 0; s < EAP_SECTIONS; ++s) {
        const uint64_t offset = 4 * uint64_t(table[2 * s]);
        const uint64_t end = EAP_BLOCK + offset + 4 * uint64_t(table[2 * s + 1]);
        YTAR_THROW_IF(xptn_device, end > EAP_REGISTER_SPACE_END);
        m_eap_sections[s] = {static_cast<uint32_t>(offset), table[2 * s + 1]};
    }
    YTAR_THROW_IF(xptn_device, size(EAP_STAND_ALONE) > EAP_STAND_ALONE_MAX_QUADLETS);
    YTAR_THROW_IF(xptn_device, size(EAP_APP_SPACE) > kMaxWriteQuadlets);
}

uint32_t eap_device::max_routes() const { return eapMaxRoutes(m_capabilities[EAP_CAP_ROUTER]); }
uint32_t eap_device::mixer_inputs() const { return eapMixerInputs(m_capabilities[EAP_CAP_MIXER]); }
uint32_t eap_device::mixer_outputs() const { return eapMixerOutputs(m_capabilities[EAP_CAP_MIXER]); }

// A mixer larger than the cache is no error: its coefficients are neither read nor set, and the
// rest of the device stays usable. 255 x 255, for example, gives 65025 coefficients and does not
// fit.
bool eap_device::mixer_fits() const { return mixer_inputs() * mixer_outputs() <= EAP_MIXER_MAX_COEFFS; }

// Each range's routing and streams; a range with more streams than the
// cache holds ends the reading there, and the stand-alone configuration and
// the application space are then not read.
void eap_device::updateCurrCfg() {
    operation one(*this);
    for (uint32_t r = 0; r < EAP_RANGES; ++r) {
        EAP_NEW_STRM_CFG& cfg = m_curr_cfg[r].strm_cfg;
        read_routing(r);
        ohci_read(range_at(r, EAP_RANGE_STRM_CFG_OFFSET), &cfg.numTx, 2);
        if (cfg.numTx > EAP_MAX_TX_STREAMS || cfg.numRx > EAP_MAX_RX_STREAMS) return;
        const uint32_t streams = cfg.numTx + cfg.numRx;
        if (streams)
            ohci_read(range_at(r, EAP_RANGE_STREAMS_OFFSET), cfg.streams[0].quadlets, streams * EAP_STREAM_DESC_QUADLETS);
    }
    if (size(EAP_STAND_ALONE)) ohci_read(at(EAP_STAND_ALONE), m_stand_alone, size(EAP_STAND_ALONE));
    m_stand_alone_read = true;
    if (size(EAP_APP_SPACE)) {
        m_app_space.reset(new uint32_t[size(EAP_APP_SPACE)]());
        ohci_read(at(EAP_APP_SPACE), m_app_space.get(), size(EAP_APP_SPACE));
    }
}

uint32_t eap_device::range_at(uint32_t range, uint32_t offset) const {
    return at(EAP_CURRENT_CONFIG) + range * EAP_RANGE_STRIDE + offset;
}

// One quadlet more than the routes, for the count in front: 16 routes take 17 quadlets. The length
// comes from the checked capability and not from the count the device reports, so a count of
// 0xFFFFFFFF ends up as a mere value in the cache.
void eap_device::read_routing(uint32_t range) {
    ohci_read(range_at(range, EAP_RANGE_ROUTING_OFFSET), m_curr_cfg[range].routing, max_routes() + 1);
}

void eap_device::updateMixer() {
    if (!mixer_fits()) return;
    operation one(*this);
    const uint32_t inputs = mixer_inputs();
    for (uint32_t o = 0; inputs && o < mixer_outputs(); ++o) {
        ohci_read(at(EAP_MIXER) + 4 * uint32_t(eapMixerCoeffQuadlet(0, o, inputs)), m_mixer + o * inputs, inputs);
    }
    ohci_read(at(EAP_MIXER) + 4 * EAP_MIXER_SATURATION, &m_sat_bits, 1);
}

// ---------------------------------------------------------------------------
// Commands

void eap_device::wait_command() const {
    // The difference is unsigned, so it stays right when the clock wraps: from 0xFFFFFFF0 to 0x10
    // is 32. The register is read before the time is checked, so a command found finished is
    // accepted however late the poll comes.
    const uint32_t nStartTime = ytar::pal::time();
    for (;;) {
        uint32_t command = 0;
        ohci_read(at(EAP_COMMAND), &command, 1);
        if (!(command & EAP_CMD_EXECUTE)) return;
        const uint32_t nTime = ytar::pal::time();
        YTAR_THROW_IF(xptn_eap_timeout, (nTime-nStartTime) > kEAP_CMD_TIMEOUT);
        std::this_thread::sleep_for(kPollPause);
    }
}

// A command is one operation with the writes that came before it: a device
// that left between them fails it, whatever answers under its GUID now.
void eap_device::executeOpcode(unsigned int opcode, bool wait) {
    if (!m_valid) return;
    operation one(*this);
    wait_command();
    const uint32_t command = opcode | EAP_CMD_EXECUTE;
    ohci_write(at(EAP_COMMAND), &command, 1);
    if (wait) wait_command();
}

void eap_device::storeToFlash(bool wait) { executeOpcode(EAP_OP_STORE_FLASH, wait); }

// ---------------------------------------------------------------------------
// Mixer and peaks

void eap_device::setMixerCoeffs(unsigned int input, unsigned int output, unsigned int* coefficients,
                                unsigned int count) {
    const uint32_t inputs = mixer_inputs();
    if (!m_valid || !mixer_fits() || !coefficients || !count || input >= inputs || output >= mixer_outputs() ||
        uint64_t(input) + count > inputs)
        return;
    // The cache holds what the device took: a failed write leaves it.
    uint32_t* cached = m_mixer + output * inputs + input;
    if (std::memcmp(cached, coefficients, 4 * size_t(count)) == 0) return;
    ohci_write(at(EAP_MIXER) + 4 * uint32_t(eapMixerCoeffQuadlet(input, output, inputs)), coefficients, count);
    std::memcpy(cached, coefficients, 4 * size_t(count));
}

void eap_device::setMixerCoeff(unsigned int input, unsigned int output, unsigned int coefficient) {
    setMixerCoeffs(input, output, &coefficient, 1);
}

// A run past the routes leaves the caller's buffer as it was, whereas a device that is not valid
// fills it with zeros. Raw values are read straight into the buffer and converted there.
void eap_device::getPeak(unsigned int first, unsigned int* peaks, unsigned int count) {
    if (!peaks || !count) return;
    if (!m_valid) {
        std::fill(peaks, peaks + count, 0u);
        return;
    }
    if (uint64_t(first) + count > max_routes()) return;
    ohci_read(at(EAP_PEAKS) + 4 * first, peaks, count);
    std::transform(peaks, peaks + count, peaks, eapPeakLevel);
}

unsigned int eap_device::getSatBits() {
    if (m_valid) ohci_read(at(EAP_MIXER) + 4 * EAP_MIXER_SATURATION, &m_sat_bits, 1);
    return m_sat_bits;
}

// ---------------------------------------------------------------------------
// Routing and stream configurations

template <class Cached>
unsigned int eap_device::changed_ranges(unsigned int flags, Cached cached, const void* bytes,
                                        uint64_t length) const {
    // Clears the bit of each requested range that already holds these bytes; other bits pass
    // through. With low, middle and high asked for and only the middle one different, just the
    // middle bit remains. If no range bit is left, the callers send nothing.
    for (uint32_t r = 0; r < EAP_RANGES; ++r) {
        const unsigned int bit = EAP_CMD_RANGE_LOW << r;
        if ((flags & bit) && std::memcmp(cached(r), bytes, length) == 0) flags &= ~bit;
    }
    return flags;
}

void eap_device::setRouting(EAP_NEW_ROUTER const* router, unsigned int flags) {
    if (!m_valid || !router) return;
    const uint32_t n = router->numRoutes;
    if (n > max_routes() || n > EAP_MAX_NEW_ROUTES) return;
    operation one(*this);
    m_new_router = *router;
    const uint64_t length = 4 * uint64_t(n + 1);
    flags = changed_ranges(flags, [this](uint32_t r) { return m_curr_cfg[r].routing; }, &m_new_router, length);
    if (!(flags & EAP_CMD_RANGES)) return;
    ohci_write(at(EAP_NEW_ROUTING), &m_new_router.numRoutes, n + 1);
    executeOpcode(flags | EAP_OP_LOAD_ROUTING, true);
    for (uint32_t r = 0; r < EAP_RANGES; ++r) {
        if (flags & EAP_CMD_RANGE_LOW << r) std::memcpy(m_curr_cfg[r].routing, &m_new_router, sizeof m_new_router);
    }
}

void eap_device::setStrmCfg(EAP_NEW_STRM_CFG const* config, unsigned int flags) {
    if (!m_valid || !config) return;
    const uint32_t general = m_capabilities[EAP_CAP_GENERAL];
    const uint32_t tx = config->numTx, rx = config->numRx;
    if (tx > std::min(eapMaxTxStreams(general), EAP_MAX_TX_STREAMS) ||
        rx > std::min(eapMaxRxStreams(general), EAP_MAX_RX_STREAMS))
        return;
    const uint64_t length = eapStrmCfgBytes(tx, rx);
    flags = changed_ranges(flags, [this](uint32_t r) { return &m_curr_cfg[r].strm_cfg; }, config, length);
    if (!(flags & EAP_CMD_RANGES)) return;
    operation one(*this);
    ohci_write(at(EAP_NEW_STREAM_CONFIG), &config->numTx, static_cast<uint32_t>(length / 4));
    executeOpcode(flags | EAP_OP_LOAD_ROUTING_AND_STREAMS, true);
    // The cache takes the loaded configuration, so that the ranges are
    // compared with what the device holds (a cache left as it was would
    // skip a later call that asks for the configuration of before). The
    // command loads the new routing section too: the routing is read back.
    for (uint32_t r = 0; r < EAP_RANGES; ++r) {
        if (!(flags & EAP_CMD_RANGE_LOW << r)) continue;
        std::memcpy(&m_curr_cfg[r].strm_cfg, config, length);
        read_routing(r);
    }
}

// ---------------------------------------------------------------------------
// Stand-alone configuration and application space

// Only a configuration read from the device is written back whole: a cache
// that was never filled would overwrite it with zeros. The cache takes the
// value once the device has stored it.
void eap_device::set_stand_alone(EAP_STAND_ALONE_ITEM item, unsigned int value) {
    if (!m_stand_alone_read || item >= size(EAP_STAND_ALONE) || m_stand_alone[item] == value) return;
    uint32_t section[EAP_STAND_ALONE_MAX_QUADLETS];
    std::copy(std::begin(m_stand_alone), std::end(m_stand_alone), section);
    section[item] = value;
    store_whole(at(EAP_STAND_ALONE), section, size(EAP_STAND_ALONE));
    m_stand_alone[item] = value;
}

void eap_device::setStdaClkSrc(unsigned int value) { set_stand_alone(EAP_STDA_CLOCK_SOURCE, value); }
void eap_device::setStdaExtAes(unsigned int value) { set_stand_alone(EAP_STDA_AES, value); }
void eap_device::setStdaExtADAT(unsigned int value) { set_stand_alone(EAP_STDA_ADAT, value); }
void eap_device::setStdaExtWC(unsigned int value) { set_stand_alone(EAP_STDA_WORD_CLOCK, value); }
void eap_device::setStdaExtInt(unsigned int value) { set_stand_alone(EAP_STDA_INTERNAL, value); }

void eap_device::setAppSpaceItem(unsigned int index, unsigned int value) {
    if (!m_app_space || index >= size(EAP_APP_SPACE) || m_app_space[index] == value) return;
    std::vector<uint32_t> space(m_app_space.get(), m_app_space.get() + size(EAP_APP_SPACE));
    space[index] = value;
    store_whole(at(EAP_APP_SPACE), space.data(), size(EAP_APP_SPACE));
    m_app_space[index] = value;
}

void eap_device::store_whole(uint32_t offset, const uint32_t* section, uint32_t quadlets) {
    operation one(*this);
    ohci_write(offset, section, quadlets);
    storeToFlash(true);
}

}  // namespace vesk
}  // namespace ytar
