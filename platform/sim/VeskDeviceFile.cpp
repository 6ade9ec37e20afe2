/*
 * Turns JSON text into a VeskDeviceConfig or a list of loader images, and writes such a list back
 * as JSON. A device file is read up to a size limit, parsed into a json tree, and then laid over a
 * default configuration, so a key left out keeps its default. Each nested object has its own
 * parser, which calls checkKeys first and then with() for each key; small converters check type
 * and range. A path such as "clock.caps" is passed down alongside the value, so an error can name
 * the field. Errors travel up as std::invalid_argument, and the entry points put the origin in
 * front and rethrow them as DeviceFileError.
 */
#include "VeskDeviceFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>

#include <nlohmann/json.hpp>

namespace platform::sim {
namespace {

using nlohmann::json;

// 1,048,576 bytes. The message in loadDeviceFile spells this limit out as 1 MiB, so the two must
// change together.
constexpr size_t kMaxFileBytes = 1 << 20;
constexpr uint64_t kU24 = 0xFFFFFF;
constexpr uint64_t kU32 = UINT32_MAX;
// The largest microsecond count that can be multiplied by 1000 without wrapping: 18446744073709551
// becomes 18446744073709551000, which still fits in 64 bits, while one more would not.
constexpr uint64_t kMaxMicros = UINT64_MAX / 1000;

// Being noreturn lets functions such as response and checksum end in a call to fail without a
// return value. The exception type matters too: the entry points catch std::invalid_argument and
// add the origin to it.
[[noreturn]] void fail(const std::string& where, const std::string& problem) {
    throw std::invalid_argument(where + ": " + problem);
}

// The root object has an empty path, so its fields come out as "clock" rather than ".clock"; one
// level down the result is "clock.caps".
std::string child(const std::string& where, const std::string& key) {
    return where.empty() ? key : where + "." + key;
}

// The index is zero-based, so the second entry of a list at "receivers.entries" is named
// "receivers.entries[1]".
std::string item(const std::string& where, size_t i) { return where + "[" + std::to_string(i) + "]"; }

// Must run before with() is used on the same value. A lookup in a json value that is not an object
// finds nothing, so without the type check here a list or a number would pass as an object with no
// keys. A new key has to be added both to this list and to a with() call: missing here it is
// refused, missing there it is accepted and ignored.
void checkKeys(const json& object, const std::string& where,
               std::initializer_list<const char*> allowed) {
    if (!object.is_object()) fail(where.empty() ? "top level" : where, "must be an object");
    for (const auto& entry : object.items()) {
        bool known = false;
        // entry.key() is a std::string, so this compares the characters and not the pointers. The
        // match is exact, including case.
        for (const char* key : allowed) known = known || entry.key() == key;
        if (!known) fail(child(where, entry.key()), "unknown key");
    }
}

// Calls apply(value, path) when the object has the key.
template <class Apply>
void with(const json& object, const std::string& where, const char* key, Apply apply) {
    // A missing key leaves the target field as it was. A key that is present with the value null
    // still reaches apply, where the converters refuse it as the wrong type.
    auto it = object.find(key);
    if (it != object.end()) apply(*it, child(where, key));
}

// Checks each character itself because strtoull would accept leading spaces and signs and stop
// quietly at the first bad character. "0x1F" gives 31, and "010" gives 10, since the base is
// passed explicitly and a leading zero does not mean octal.
uint64_t parseDigits(const std::string& s, const std::string& where) {
    if (s.size() > 1 && s[0] == '-') fail(where, "must not be negative");
    // More than two characters are required, so a bare "0x" is taken as decimal and then fails on
    // the x.
    bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const char* digits = s.c_str() + (hex ? 2 : 0);
    bool valid = *digits != '\0';
    for (const char* p = digits; *p; ++p) valid = valid && (hex ? isxdigit(*p) : isdigit(*p));
    if (!valid) fail(where, "\"" + s + "\" is not a number");
    // strtoull sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like an overflow.
    errno = 0;
    uint64_t value = std::strtoull(digits, nullptr, hex ? 16 : 10);
    if (errno == ERANGE) fail(where, "\"" + s + "\" is too large");
    return value;
}

// Used only for error messages. Seventeen significant digits identify a double exactly, and the
// longest result, with sign, point and a three-digit exponent, is 24 characters, so the buffer has
// room.
std::string realText(double d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", d);
    return text;
}

// Accepts a JSON integer or a string of digits from 0 to max inclusive. The string form lets a
// file use hexadecimal, which JSON numbers lack. A number written with a fraction or exponent is
// refused even when its value is whole, so 48000.0 is an error.
uint64_t number(const json& v, const std::string& where, uint64_t max) {
    uint64_t value = 0;
    // This test has to come before is_number_integer, which is true for unsigned values as well.
    // The JSON parser stores integers without a minus sign as unsigned, so what reaches the next
    // branch was written with one.
    if (v.is_number_unsigned()) {
        value = v.get<uint64_t>();
    } else if (v.is_number_integer()) {
        fail(where, "must not be negative");
    } else if (v.is_string()) {
        value = parseDigits(v.get<std::string>(), where);
    } else {
        // Integers beyond 64 bits reach us as floats too.
        if (v.is_number_float() && v.get<double>() < 0) fail(where, "must not be negative");
        // 0x1p64 is 2 to the power 64, the first value a uint64_t cannot hold.
        // 18446744073709551615 still arrives as an unsigned integer, while 18446744073709551616
        // arrives as a float and is reported here as out of range instead of as not whole.
        if (v.is_number_float() && v.get<double>() >= 0x1p64)
            fail(where, realText(v.get<double>()) + " is out of range");
        fail(where, "must be a whole number or a \"0x...\" string");
    }
    // Applies to both the number and the string form. With kU24 as max, 16777215 passes and
    // 16777216 is refused.
    if (value > max) fail(where, std::to_string(value) + " is out of range");
    return value;
}

// number has already bounded the value by kU32, so the cast drops no bits.
uint32_t u32(const json& v, const std::string& where) { return uint32_t(number(v, where, kU32)); }

// A signed or fractional number, as a JSON number or a decimal string.
double real(const json& v, const std::string& where) {
    if (v.is_number()) return v.get<double>();
    if (!v.is_string()) fail(where, "must be a number");
    const std::string s = v.get<std::string>();
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(s.c_str(), &end);
    // strtod skips leading white space and stops at the first character it cannot use. The isspace
    // test refuses " 1.5" and the test on end refuses "1.5x"; an empty string would otherwise
    // yield 0.
    if (s.empty() || *end != '\0' || isspace(static_cast<unsigned char>(s[0])))
        fail(where, "\"" + s + "\" is not a number");
    // Catches text such as "1e400", for which strtod returns infinity and sets ERANGE.
    if (errno == ERANGE) fail(where, "\"" + s + "\" is out of range");
    return value;
}

// The file gives microseconds and the configuration holds nanoseconds: 250 becomes 250000. The
// bound kMaxMicros is checked before the multiplication, so the product cannot wrap.
uint64_t micros(const json& v, const std::string& where) {
    return number(v, where, kMaxMicros) * 1000;
}

// The type is tested first because get would throw a json exception on a mismatch. That is not a
// std::invalid_argument, so it would pass by the handlers in the entry points and carry no field
// path.
std::string text(const json& v, const std::string& where) {
    if (!v.is_string()) fail(where, "must be a string");
    return v.get<std::string>();
}

// Only the JSON literals true and false are accepted; 0, 1 and "true" are errors.
bool flag(const json& v, const std::string& where) {
    if (!v.is_boolean()) fail(where, "must be true or false");
    return v.get<bool>();
}

// An empty list is valid and gives an empty vector. A bad element is reported with its index, for
// example "mixer[3]" below the path of the list.
std::vector<uint32_t> words(const json& v, const std::string& where) {
    if (!v.is_array()) fail(where, "must be a list of numbers");
    std::vector<uint32_t> result;
    for (size_t i = 0; i < v.size(); ++i) result.push_back(u32(v[i], item(where, i)));
    return result;
}

std::vector<std::vector<uint32_t>> wordLists(const json& v, const std::string& where) {
    if (!v.is_array()) fail(where, "must be a list of lists of numbers");
    std::vector<std::vector<uint32_t>> result;
    for (size_t i = 0; i < v.size(); ++i) result.push_back(words(v[i], item(where, i)));
    return result;
}

std::vector<std::string> names(const json& v, const std::string& where) {
    if (!v.is_array()) fail(where, "must be a list of strings");
    std::vector<std::string> result;
    for (size_t i = 0; i < v.size(); ++i) result.push_back(text(v[i], item(where, i)));
    return result;
}

// Names match exactly, including case. The error text repeats the names by hand, so a new entry in
// the table needs a change there as well.
FwResponse response(const json& v, const std::string& where) {
    static const std::pair<const char*, FwResponse> kNames[] = {
        {"addressError", FwResponse::AddressError}, {"typeError", FwResponse::TypeError},
        {"dataError", FwResponse::DataError},       {"conflictError", FwResponse::ConflictError},
        {"noResponse", FwResponse::NoResponse},
    };
    std::string s = text(v, where);
    for (const auto& [name, value] : kNames) {
        if (s == name) return value;
    }
    fail(where, "\"" + s + "\" is not addressError, typeError, dataError, conflictError or noResponse");
}

// Same scheme as response: an exact match in the table, and an error text that has to be kept in
// step with it.
FaultOp faultOp(const json& v, const std::string& where) {
    static const std::pair<const char*, FaultOp> kNames[] = {
        {"read", FaultOp::Read}, {"write", FaultOp::Write},
        {"lock", FaultOp::Lock}, {"any", FaultOp::Any},
    };
    std::string s = text(v, where);
    for (const auto& [name, value] : kNames) {
        if (s == name) return value;
    }
    fail(where, "\"" + s + "\" is not read, write, lock or any");
}

// Changes only the fields whose keys are present. The values are limited to 24 bits, and vendorId
// here replaces the one parseRoot took from the guid.
void parseUnitDirectory(const json& v, const std::string& where, UnitInfo& unit) {
    checkKeys(v, where, {"vendorId", "modelId", "specId", "swVersion"});
    with(v, where, "vendorId", [&](const json& x, const std::string& w) { unit.vendorId = uint32_t(number(x, w, kU24)); });
    with(v, where, "modelId", [&](const json& x, const std::string& w) { unit.modelId = uint32_t(number(x, w, kU24)); });
    with(v, where, "specId", [&](const json& x, const std::string& w) { unit.unitSpecId = uint32_t(number(x, w, kU24)); });
    with(v, where, "swVersion", [&](const json& x, const std::string& w) { unit.unitSwVersion = uint32_t(number(x, w, kU24)); });
}

// Works directly on the clock settings already in the configuration, so keys left out keep their
// values. The two keys ending in Us are converted to nanoseconds.
void parseClock(const json& v, const std::string& where, VeskClockConfig& clock) {
    checkKeys(v, where, {"caps", "syncNames", "word", "locked", "acceptDelayUs", "lockDelayUs"});
    with(v, where, "caps", [&](const json& x, const std::string& w) { clock.caps = u32(x, w); });
    with(v, where, "syncNames", [&](const json& x, const std::string& w) { clock.syncNames = names(x, w); });
    with(v, where, "word", [&](const json& x, const std::string& w) { clock.word = u32(x, w); });
    with(v, where, "locked", [&](const json& x, const std::string& w) { clock.locked = flag(x, w); });
    with(v, where, "acceptDelayUs", [&](const json& x, const std::string& w) { clock.acceptDelayNs = micros(x, w); });
    with(v, where, "lockDelayUs", [&](const json& x, const std::string& w) { clock.lockDelayNs = micros(x, w); });
}

// The audio channel count defaults to the number of names.
VeskEntry parseEntry(const json& v, const std::string& where, bool transmitter) {
    // The two directions differ in one key: speed belongs to a transmitter and sequenceStart to a
    // receiver. The with() calls below cover both, and the one that does not apply never finds its
    // key because checkKeys has already refused it.
    if (transmitter) {
        checkKeys(v, where, {"audioChannels", "midiPorts", "names", "isochChannel", "speed"});
    } else {
        checkKeys(v, where, {"audioChannels", "midiPorts", "names", "isochChannel", "sequenceStart"});
    }
    VeskEntry e;
    with(v, where, "names", [&](const json& x, const std::string& w) { e.names = names(x, w); });
    // Has to come after names is read and before audioChannels is looked up. Two names with no
    // audioChannels give 2 channels; two names with audioChannels set to 8 give 8, since the
    // explicit count overwrites this one.
    e.audioChannels = uint32_t(e.names.size());
    with(v, where, "audioChannels", [&](const json& x, const std::string& w) { e.audioChannels = u32(x, w); });
    with(v, where, "midiPorts", [&](const json& x, const std::string& w) { e.midiPorts = u32(x, w); });
    with(v, where, "isochChannel", [&](const json& x, const std::string& w) { e.isochChannel = u32(x, w); });
    with(v, where, "speed", [&](const json& x, const std::string& w) { e.speed = u32(x, w); });
    with(v, where, "sequenceStart", [&](const json& x, const std::string& w) { e.sequenceStart = u32(x, w); });
    return e;
}

void parseSection(const json& v, const std::string& where, VeskSection& section, bool transmitter) {
    checkKeys(v, where, {"entryQuadlets", "entries"});
    with(v, where, "entryQuadlets", [&](const json& x, const std::string& w) { section.entryQuadlets = u32(x, w); });
    with(v, where, "entries", [&](const json& x, const std::string& w) {
        if (!x.is_array()) fail(w, "must be a list");
        // A list in the file replaces the default entries instead of adding to them. An empty list
        // therefore leaves the section with no entries, while leaving the key out keeps the
        // defaults.
        section.entries.clear();
        for (size_t i = 0; i < x.size(); ++i) section.entries.push_back(parseEntry(x[i], item(w, i), transmitter));
    });
}

VeskFailure parseFailure(const json& v, const std::string& where) {
    checkKeys(v, where, {"op", "offset", "length", "response", "count"});
    // offset is the one required key, because a failure must say where it applies. The others fall
    // back to the initial values of VeskFailure.
    if (!v.contains("offset")) fail(where, "needs an offset");
    VeskFailure f;
    with(v, where, "op", [&](const json& x, const std::string& w) { f.op = faultOp(x, w); });
    with(v, where, "offset", [&](const json& x, const std::string& w) { f.offset = u32(x, w); });
    with(v, where, "length", [&](const json& x, const std::string& w) { f.length = u32(x, w); });
    with(v, where, "response", [&](const json& x, const std::string& w) { f.response = response(x, w); });
    with(v, where, "count", [&](const json& x, const std::string& w) { f.count = u32(x, w); });
    return f;
}

std::vector<VeskEntryReport> parseEntryReports(const json& v, const std::string& where) {
    if (!v.is_array()) fail(where, "must be a list");
    // Sized up front so that report i belongs to list element i. An empty object still takes up
    // its position, with the default values of VeskEntryReport, which lets a file skip over an
    // entry.
    std::vector<VeskEntryReport> reports(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        const std::string at = item(where, i);
        checkKeys(v[i], at, {"audioChannels", "midiPorts"});
        with(v[i], at, "audioChannels", [&](const json& x, const std::string& w) { reports[i].audioChannels = u32(x, w); });
        with(v[i], at, "midiPorts", [&](const json& x, const std::string& w) { reports[i].midiPorts = u32(x, w); });
    }
    return reports;
}

// These keys end up in the fault settings, not in the normal configuration: globalQuadlets here is
// separate from the key of the same name at the top level.
void parseReport(const json& v, const std::string& where, VeskReportOverrides& report) {
    checkKeys(v, where, {"sectionTable", "globalQuadlets", "txCount", "txEntryQuadlets", "rxCount", "rxEntryQuadlets",
                         "txEntries", "rxEntries"});
    with(v, where, "sectionTable", [&](const json& x, const std::string& w) {
        if (!x.is_array() || x.size() != 10) fail(w, "must be a list of 10 numbers");
        // Filled locally and assigned once all ten numbers have been read, so the report never
        // holds a partly read table.
        std::array<uint32_t, 10> table{};
        for (size_t i = 0; i < table.size(); ++i) table[i] = u32(x[i], item(w, i));
        report.sectionTable = table;
    });
    with(v, where, "globalQuadlets", [&](const json& x, const std::string& w) { report.globalQuadlets = u32(x, w); });
    with(v, where, "txCount", [&](const json& x, const std::string& w) { report.txCount = u32(x, w); });
    with(v, where, "txEntryQuadlets", [&](const json& x, const std::string& w) { report.txEntryQuadlets = u32(x, w); });
    with(v, where, "rxCount", [&](const json& x, const std::string& w) { report.rxCount = u32(x, w); });
    with(v, where, "rxEntryQuadlets", [&](const json& x, const std::string& w) { report.rxEntryQuadlets = u32(x, w); });
    with(v, where, "txEntries", [&](const json& x, const std::string& w) { report.txEntries = parseEntryReports(x, w); });
    with(v, where, "rxEntries", [&](const json& x, const std::string& w) { report.rxEntries = parseEntryReports(x, w); });
}

void parseFaults(const json& v, const std::string& where, VeskFaults& faults) {
    checkKeys(v, where, {"requestDelayUs", "failures", "foreignOwner", "foreignOwnerKeptAtReset",
                         "neverAccept", "neverLock", "report"});
    with(v, where, "requestDelayUs", [&](const json& x, const std::string& w) { faults.requestDelayNs = micros(x, w); });
    with(v, where, "failures", [&](const json& x, const std::string& w) {
        if (!x.is_array()) fail(w, "must be a list");
        // Failures are appended in file order, after any already present in faults.
        for (size_t i = 0; i < x.size(); ++i) faults.failures.push_back(parseFailure(x[i], item(w, i)));
    });
    // Takes the full 64-bit range. JSON integers are kept as integers and do not pass through a
    // double, so no low bits are lost.
    with(v, where, "foreignOwner", [&](const json& x, const std::string& w) { faults.foreignOwner = number(x, w, UINT64_MAX); });
    with(v, where, "foreignOwnerKeptAtReset", [&](const json& x, const std::string& w) { faults.foreignOwnerKeptAtReset = flag(x, w); });
    with(v, where, "neverAccept", [&](const json& x, const std::string& w) { faults.neverAccept = flag(x, w); });
    with(v, where, "neverLock", [&](const json& x, const std::string& w) { faults.neverLock = flag(x, w); });
    with(v, where, "report", [&](const json& x, const std::string& w) { parseReport(x, w, faults.report); });
}

VeskLoopback parseLoopback(const json& v, const std::string& where) {
    checkKeys(v, where, {"receiver", "transmitter", "delayFrames"});
    VeskLoopback loop;
    with(v, where, "receiver", [&](const json& x, const std::string& w) { loop.receiver = u32(x, w); });
    with(v, where, "transmitter", [&](const json& x, const std::string& w) { loop.transmitter = u32(x, w); });
    with(v, where, "delayFrames", [&](const json& x, const std::string& w) { loop.delayFrames = u32(x, w); });
    return loop;
}

void parseStream(const json& v, const std::string& where, VeskStreamConfig& stream) {
    checkKeys(v, where, {"ppm", "sytJitterNs", "startDelayUs", "loopbacks"});
    // The one field read with real, so it may be negative or fractional, such as -25.5. The jitter
    // below is already in nanoseconds and is stored as written, while startDelayUs is multiplied
    // by 1000.
    with(v, where, "ppm", [&](const json& x, const std::string& w) { stream.ppm = real(x, w); });
    with(v, where, "sytJitterNs", [&](const json& x, const std::string& w) { stream.sytJitterNs = u32(x, w); });
    with(v, where, "startDelayUs", [&](const json& x, const std::string& w) { stream.startDelayNs = micros(x, w); });
    with(v, where, "loopbacks", [&](const json& x, const std::string& w) {
        if (!x.is_array()) fail(w, "must be a list");
        for (size_t i = 0; i < x.size(); ++i) stream.loopbacks.push_back(parseLoopback(x[i], item(w, i)));
    });
}

// Reads images for both the loader settings and a separate image table. The keys accepted here
// must include those imageTableText writes, or a stored table could not be read back.
VeskLoaderImage parseImage(const json& v, const std::string& where) {
    checkKeys(v, where, {"name", "flashAddress", "memoryAddress", "entryPoint", "length",
                         "versionMajor", "versionMinor", "appInfoLastWord", "text1", "text2"});
    if (!v.contains("name")) fail(where, "needs a name");
    VeskLoaderImage i;
    with(v, where, "name", [&](const json& x, const std::string& w) { i.name = text(x, w); });
    with(v, where, "flashAddress", [&](const json& x, const std::string& w) { i.flashAddress = u32(x, w); });
    with(v, where, "memoryAddress", [&](const json& x, const std::string& w) { i.memoryAddress = u32(x, w); });
    with(v, where, "entryPoint", [&](const json& x, const std::string& w) { i.entryPoint = u32(x, w); });
    with(v, where, "length", [&](const json& x, const std::string& w) { i.length = u32(x, w); });
    with(v, where, "versionMajor", [&](const json& x, const std::string& w) { i.versionMajor = u32(x, w); });
    with(v, where, "versionMinor", [&](const json& x, const std::string& w) { i.versionMinor = u32(x, w); });
    with(v, where, "appInfoLastWord", [&](const json& x, const std::string& w) { i.appInfoLastWord = u32(x, w); });
    with(v, where, "text1", [&](const json& x, const std::string& w) { i.text1 = text(x, w); });
    with(v, where, "text2", [&](const json& x, const std::string& w) { i.text2 = text(x, w); });
    return i;
}

// Returns the op together with its script. parseLoader appends these pairs to a list, so two
// scripts for the same op are both kept, in file order.
std::pair<uint32_t, VeskLoaderScript> parseScript(const json& v, const std::string& where) {
    checkKeys(v, where, {"op", "latencyUs", "progress", "error", "stuck"});
    if (!v.contains("op")) fail(where, "needs an op");
    std::pair<uint32_t, VeskLoaderScript> s;
    with(v, where, "op", [&](const json& x, const std::string& w) { s.first = u32(x, w); });
    with(v, where, "latencyUs", [&](const json& x, const std::string& w) { s.second.latencyNs = micros(x, w); });
    with(v, where, "progress", [&](const json& x, const std::string& w) { s.second.progress = words(x, w); });
    with(v, where, "error", [&](const json& x, const std::string& w) { s.second.error = u32(x, w); });
    with(v, where, "stuck", [&](const json& x, const std::string& w) { s.second.stuck = flag(x, w); });
    return s;
}

void parseFlash(const json& v, const std::string& where, VeskFlashConfig& flash) {
    checkKeys(v, where, {"size", "keep"});
    with(v, where, "size", [&](const json& x, const std::string& w) { flash.size = u32(x, w); });
    with(v, where, "keep", [&](const json& x, const std::string& w) { flash.keep = flag(x, w); });
}

VeskChecksum checksum(const json& v, const std::string& where) {
    std::string form = text(v, where);
    if (form == "bytes") return VeskChecksum::Bytes;
    if (form == "words") return VeskChecksum::Words;
    fail(where, "must be \"bytes\" or \"words\"");
}

// Builds a new list, so the caller that assigns the result replaces its images as a whole. The
// path is passed in because the list may sit under "loader.images" or be the root of an image
// table.
std::vector<VeskLoaderImage> parseImages(const json& v, const std::string& where) {
    if (!v.is_array()) fail(where, "must be a list");
    std::vector<VeskLoaderImage> images;
    for (size_t i = 0; i < v.size(); ++i) images.push_back(parseImage(v[i], item(where, i)));
    return images;
}

// Nested settings go to their own parsers, and the rest are set in place. vendorId accepts 32 bits
// here, unlike the 24-bit vendorId of the unit directory.
void parseLoader(const json& v, const std::string& where, VeskLoaderConfig& loader) {
    checkKeys(v, where, {"capabilities", "bootUs", "sdkVersion", "appVersion", "vendorId", "productId",
                         "appText1", "appText2", "appLastWord", "runningVendorHex", "images", "scripts",
                         "flash", "runImage", "checksum", "corruptUploadByte"});
    with(v, where, "capabilities", [&](const json& x, const std::string& w) { loader.capabilities = u32(x, w); });
    with(v, where, "bootUs", [&](const json& x, const std::string& w) { loader.bootNs = micros(x, w); });
    with(v, where, "sdkVersion", [&](const json& x, const std::string& w) { loader.sdkVersion = u32(x, w); });
    with(v, where, "appVersion", [&](const json& x, const std::string& w) { loader.appVersion = u32(x, w); });
    with(v, where, "vendorId", [&](const json& x, const std::string& w) { loader.vendorId = u32(x, w); });
    with(v, where, "productId", [&](const json& x, const std::string& w) { loader.productId = u32(x, w); });
    with(v, where, "appText1", [&](const json& x, const std::string& w) { loader.appText1 = text(x, w); });
    with(v, where, "appText2", [&](const json& x, const std::string& w) { loader.appText2 = text(x, w); });
    with(v, where, "appLastWord", [&](const json& x, const std::string& w) { loader.appLastWord = u32(x, w); });
    with(v, where, "runningVendorHex", [&](const json& x, const std::string& w) { loader.runningVendorHex = text(x, w); });
    with(v, where, "images", [&](const json& x, const std::string& w) { loader.images = parseImages(x, w); });
    with(v, where, "scripts", [&](const json& x, const std::string& w) {
        if (!x.is_array()) fail(w, "must be a list");
        // Scripts are appended to the existing list, whereas images above are replaced.
        for (size_t i = 0; i < x.size(); ++i) loader.scripts.push_back(parseScript(x[i], item(w, i)));
    });
    with(v, where, "flash", [&](const json& x, const std::string& w) { parseFlash(x, w, loader.flash); });
    with(v, where, "runImage", [&](const json& x, const std::string& w) { loader.runImage = text(x, w); });
    with(v, where, "checksum", [&](const json& x, const std::string& w) { loader.checksum = checksum(x, w); });
    with(v, where, "corruptUploadByte", [&](const json& x, const std::string& w) { loader.corruptUploadByte = u32(x, w); });
}

VeskEapRange parseEapRange(const json& v, const std::string& where) {
    checkKeys(v, where, {"routes", "txStreams", "rxStreams"});
    VeskEapRange r;
    with(v, where, "routes", [&](const json& x, const std::string& w) { r.routes = words(x, w); });
    with(v, where, "txStreams", [&](const json& x, const std::string& w) { r.txStreams = wordLists(x, w); });
    with(v, where, "rxStreams", [&](const json& x, const std::string& w) { r.rxStreams = wordLists(x, w); });
    return r;
}

VeskEapLie parseEapLie(const json& v, const std::string& where) {
    checkKeys(v, where, {"offset", "value"});
    // Both keys are required, so neither an offset without a value nor a value without an offset
    // is accepted.
    if (!v.contains("offset") || !v.contains("value")) fail(where, "needs an offset and a value");
    VeskEapLie lie;
    with(v, where, "offset", [&](const json& x, const std::string& w) { lie.offset = u32(x, w); });
    with(v, where, "value", [&](const json& x, const std::string& w) { lie.value = u32(x, w); });
    return lie;
}

VeskEapConfig parseEap(const json& v, const std::string& where) {
    checkKeys(v, where, {"capabilityQuadlets", "maxRoutes", "mixerInputs", "mixerOutputs", "maxTxStreams",
                         "maxRxStreams", "standAloneQuadlets", "appSpaceQuadlets", "commandDelayUs", "stuck",
                         "mixer", "saturation", "peaks", "standAlone", "appSpace", "ranges", "lies"});
    // Starts from a fresh VeskEapConfig, not from one already in the configuration. parseRoot
    // assigns the result as a whole, so keys left out take the initial values of that type.
    VeskEapConfig e;
    // Pairs each key with the address of its field, so one loop can read the plain 32-bit numbers.
    // The pointers refer to the local e and are used only before it is returned. A key added here
    // must also be listed in checkKeys above.
    const std::pair<const char*, uint32_t*> numbers[] = {
        {"capabilityQuadlets", &e.capabilityQuadlets}, {"maxRoutes", &e.maxRoutes},
        {"mixerInputs", &e.mixerInputs},               {"mixerOutputs", &e.mixerOutputs},
        {"maxTxStreams", &e.maxTxStreams},             {"maxRxStreams", &e.maxRxStreams},
        {"standAloneQuadlets", &e.standAloneQuadlets}, {"appSpaceQuadlets", &e.appSpaceQuadlets},
        {"saturation", &e.saturation},
    };
    for (const auto& [key, field] : numbers) {
        // field is copied into the lambda by name because a structured binding cannot be captured
        // directly before C++20. What is copied is the pointer, so the write still lands in e.
        with(v, where, key, [&, field = field](const json& x, const std::string& w) { *field = u32(x, w); });
    }
    const std::pair<const char*, std::vector<uint32_t>*> lists[] = {
        {"mixer", &e.mixer}, {"peaks", &e.peaks}, {"standAlone", &e.standAlone}, {"appSpace", &e.appSpace},
    };
    for (const auto& [key, field] : lists) {
        with(v, where, key, [&, field = field](const json& x, const std::string& w) { *field = words(x, w); });
    }
    with(v, where, "commandDelayUs", [&](const json& x, const std::string& w) { e.commandDelayNs = micros(x, w); });
    with(v, where, "stuck", [&](const json& x, const std::string& w) { e.stuck = flag(x, w); });
    with(v, where, "ranges", [&](const json& x, const std::string& w) {
        if (!x.is_array()) fail(w, "must be a list");
        for (size_t i = 0; i < x.size(); ++i) e.ranges.push_back(parseEapRange(x[i], item(w, i)));
    });
    with(v, where, "lies", [&](const json& x, const std::string& w) {
        if (!x.is_array()) fail(w, "must be a list");
        for (size_t i = 0; i < x.size(); ++i) e.lies.push_back(parseEapLie(x[i], item(w, i)));
    });
    return e;
}

// Follows the parser through the document, so that an error it raises in
// a value (a number too large for a double) can name that value's field.
class ParsePath {
public:
    // Called for each parser event, keeping one Level per open object or array. For
    // {"stream":{"ppm":1e999}} it sees start, key stream, start, key ppm; the parser then throws
    // before a value event, so where() yields "stream.ppm". The result is always true because
    // false would make the parser drop the value.
    bool step(json::parse_event_t event, const json& parsed) {
        using Event = json::parse_event_t;
        switch (event) {
            case Event::object_start: m_Levels.push_back({false, {}, 0}); break;
            case Event::array_start: m_Levels.push_back({true, {}, 0}); break;
            // A key can occur only inside an object, whose start event has already pushed a level,
            // so back() is valid here. The next key overwrites this one.
            case Event::key: m_Levels.back().key = parsed.get<std::string>(); break;
            case Event::object_end:
            case Event::array_end:
                // A closed container is itself a finished value of its parent. It has to be popped
                // first so that valueDone advances the parent's index: in [[1], 1e999] closing the
                // inner list moves the outer index to 1, and the error names "[1]".
                m_Levels.pop_back();
                valueDone();
                break;
            case Event::value: valueDone(); break;
        }
        return true;
    }

    // The field whose value the parser is reading, as the errors name it.
    std::string where() const {
        // Joins the levels from the outermost inwards with the same helpers the field parsers use,
        // so both kinds of error write paths alike. With no container open, as for a document that
        // is a single number, the path is empty.
        std::string path;
        for (const Level& level : m_Levels)
            path = level.array ? item(path, level.index) : child(path, level.key);
        return path.empty() ? "top level" : path;
    }

private:
    // Only arrays count their values; in an object the current key already gives the position. The
    // stack is empty once the outermost value has ended, hence the test before back().
    void valueDone() {
        if (!m_Levels.empty() && m_Levels.back().array) ++m_Levels.back().index;
    }

    // An object level uses key and an array level uses index; the other member stays at its
    // initial value.
    struct Level {
        bool array;
        std::string key;
        size_t index;
    };
    std::vector<Level> m_Levels;
};

json parseJson(const std::string& text) {
    // Declared outside the try block so that the handler can still ask where the parser stopped.
    ParsePath path;
    try {
        // The lambda holds path by reference, which is fine because the parse finishes, or throws,
        // while path is still alive. The depth argument is ignored, since ParsePath keeps its own
        // stack.
        return json::parse(text, [&path](int, json::parse_event_t event, json& parsed) {
            return path.step(event, parsed);
        });
    } catch (const json::out_of_range&) {
        // This handler must stand before the one for json::exception, its base class, which would
        // otherwise catch the error and lose the field path. Both turn the library's error into
        // std::invalid_argument.
        fail(path.where(), "the number is out of range");
    } catch (const json::exception& e) {
        throw std::invalid_argument(std::string("not valid JSON: ") + e.what());
    }
}

VeskDeviceConfig parseRoot(const json& v) {
    checkKeys(v, "", {"guid", "vendor", "model", "unitDirectory", "nickname", "globalQuadlets",
                      "extendedStatus", "clock", "transmitters", "receivers", "faults", "stream",
                      "loader", "eap"});
    // guid is the only key required at the top level. It is checked before at() is called, which
    // would throw a json exception for a missing key.
    if (!v.contains("guid")) fail("guid", "required");
    VeskDeviceConfig c = defaultVeskConfig();
    c.unit.guid = number(v.at("guid"), "guid", UINT64_MAX);
    // Must come before unitDirectory is read below, so that a vendorId given there wins over the
    // one taken from the guid.
    c.unit.vendorId = vesk::guidVendor(c.unit.guid);
    with(v, "", "vendor", [&](const json& x, const std::string& w) { c.unit.vendorName = text(x, w); });
    with(v, "", "model", [&](const json& x, const std::string& w) { c.unit.modelName = text(x, w); });
    with(v, "", "unitDirectory", [&](const json& x, const std::string& w) { parseUnitDirectory(x, w, c.unit); });
    with(v, "", "nickname", [&](const json& x, const std::string& w) { c.nickname = text(x, w); });
    with(v, "", "globalQuadlets", [&](const json& x, const std::string& w) { c.globalQuadlets = u32(x, w); });
    with(v, "", "extendedStatus", [&](const json& x, const std::string& w) { c.extendedStatus = u32(x, w); });
    with(v, "", "clock", [&](const json& x, const std::string& w) { parseClock(x, w, c.clock); });
    with(v, "", "transmitters", [&](const json& x, const std::string& w) { parseSection(x, w, c.transmitters, true); });
    with(v, "", "receivers", [&](const json& x, const std::string& w) { parseSection(x, w, c.receivers, false); });
    with(v, "", "faults", [&](const json& x, const std::string& w) { parseFaults(x, w, c.faults); });
    with(v, "", "stream", [&](const json& x, const std::string& w) { parseStream(x, w, c.stream); });
    with(v, "", "loader", [&](const json& x, const std::string& w) { parseLoader(x, w, c.loader); });
    with(v, "", "eap", [&](const json& x, const std::string& w) { c.eap = parseEap(x, w); });
    // Runs last so that it sees the finished combination of defaults and file values, whatever
    // order the keys had in the file.
    validate(c);
    return c;
}

}  // namespace

// origin is used only as the first part of an error message, giving for example "dev.json:
// clock.locked: must be true or false".
VeskDeviceConfig parseDeviceFile(const std::string& text, const std::string& origin) {
    try {
        return parseRoot(parseJson(text));
    } catch (const std::invalid_argument& e) {
        throw DeviceFileError(origin + ": " + e.what());
    }
}

std::vector<VeskLoaderImage> parseImageTable(const std::string& text, const std::string& origin) {
    try {
        // The document root must be the list itself, not an object holding one. "images" is only
        // the name used in errors, as in "images[0]: needs a name".
        return parseImages(parseJson(text), "images");
    } catch (const std::invalid_argument& e) {
        throw DeviceFileError(origin + ": " + e.what());
    }
}

// Writes a bare list that parseImageTable can read, with numbers in decimal. Names and texts come
// back unchanged as long as they are valid UTF-8.
std::string imageTableText(const std::vector<VeskLoaderImage>& images) {
    // Set to an array explicitly because a default json value is null: an empty image list would
    // then be written as null, which parseImages refuses, instead of [].
    json list = json::array();
    for (const VeskLoaderImage& i : images) {
        // A braced list of pairs that each begin with a string is turned into a JSON object by the
        // library, so each image becomes an object with named fields.
        list.push_back({{"name", i.name}, {"flashAddress", i.flashAddress}, {"memoryAddress", i.memoryAddress},
                        {"entryPoint", i.entryPoint}, {"length", i.length}, {"versionMajor", i.versionMajor},
                        {"versionMinor", i.versionMinor}, {"appInfoLastWord", i.appInfoLastWord},
                        {"text1", i.text1}, {"text2", i.text2}});
    }
    // A name the host wrote may be any bytes: they are kept as replacement
    // characters rather than failing the store.
    return list.dump(1, ' ', false, json::error_handler_t::replace);
}

VeskDeviceConfig loadDeviceFile(const std::string& path) {
    // Binary mode avoids newline translation, so the size check below counts the bytes as they are
    // in the file.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw DeviceFileError(path + ": cannot open: " + std::strerror(errno));
    std::string text;
    // One byte more than the limit is requested, which is enough to tell an oversized file without
    // reading all of it: 1,048,576 bytes pass, while a full read of 1,048,577 is refused.
    text.resize(kMaxFileBytes + 1);
    in.read(&text[0], std::streamsize(text.size()));
    // A file shorter than the buffer sets the end and fail flags, which is the normal case here,
    // so only bad() is treated as an error.
    if (in.bad()) throw DeviceFileError(path + ": cannot read");
    // Cuts the buffer to what was really read; the zero bytes left over from the first resize
    // would otherwise be passed to the JSON parser. An empty file becomes an empty text, which is
    // reported as not valid JSON.
    text.resize(size_t(in.gcount()));
    if (text.size() > kMaxFileBytes) throw DeviceFileError(path + ": larger than 1 MiB");
    return parseDeviceFile(text, path);
}

}  // namespace platform::sim
