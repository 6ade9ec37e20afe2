/*
 * Turns the words of a fault command into an entry on a shared list, and uses the entries up as
 * calls pass through. before() is for the moment ahead of a call and takes at most one error
 * answer; after() works on the outputs of a call that succeeded and applies cuts, patches and
 * version changes in list order. Both go through take(), which spends one use of each fault it
 * returns, so each must run once per call. One lock guards the list.
 */
#include "BridgeFaults.h"

#include <algorithm>
#include <cstring>

namespace platform::host {

namespace {

constexpr uint64_t kMaxCount = 1000000;

bool parseU32(const std::string& text, uint32_t* value) {
    uint64_t v;
    // The 64-bit value is tested before the cast, which would otherwise wrap 4294967296 to 0.
    if (!ControlCommands::parseNumber(text, &v) || v > UINT32_MAX) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// The optional COUNT at words[at]; 1 when absent.
bool parseCount(const std::vector<std::string>& words, size_t at, uint64_t* count) {
    *count = 1;
    if (words.size() == at) return true;
    // Only one further word may follow. A count of 0 must be refused because take() decrements
    // before it tests, and 0 would wrap to a huge number of uses.
    return words.size() == at + 1 && ControlCommands::parseNumber(words[at], count) && *count > 0 &&
           *count <= kMaxCount;
}

bool parseAnswer(const std::string& text, IOReturn* answer) {
    if (text == "badarg") *answer = kIOReturnBadArgument;
    else if (text == "notopen") *answer = kIOReturnNotOpen;
    else if (text == "error") *answer = kIOReturnError;
    else return false;
    return true;
}

}  // namespace

const char* BridgeFaults::usage() {
    return "fault call SEL badarg|notopen|error|short [N] | patch SEL OFFSET VALUE [N] | "
           "version VALUE [N] | clear";
}

CommandResult BridgeFaults::command(const std::vector<std::string>& w) {
    Fault f{};
    const std::string what = w.size() > 1 ? w[1] : "";
    bool ok = false;
    if (what == "clear" && w.size() == 2) {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Faults.clear();
        return {true, "faults cleared"};
    }
    if (what == "call" && w.size() >= 4 && parseU32(w[2], &f.selector)) {
        f.kind = w[3] == "short" ? Kind::Short : Kind::Answer;
        ok = (f.kind == Kind::Short || parseAnswer(w[3], &f.answer)) && parseCount(w, 4, &f.remaining);
    } else if (what == "patch" && w.size() >= 5) {
        f.kind = Kind::Patch;
        ok = parseU32(w[2], &f.selector) && parseU32(w[3], &f.offset) && parseU32(w[4], &f.value) &&
             parseCount(w, 5, &f.remaining);
    } else if (what == "version" && w.size() >= 3) {
        f.kind = Kind::Version;
        f.selector = 0;
        ok = parseU32(w[2], &f.value) && parseCount(w, 3, &f.remaining);
    }
    if (!ok) return {false, std::string("usage: ") + usage()};
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Faults.push_back(f);
    return {true, "fault set"};
}

std::vector<BridgeFaults::Fault> BridgeFaults::take(uint32_t selector, std::initializer_list<Kind> kinds,
                                                     bool first) {
    std::vector<Fault> taken;
    std::lock_guard<std::mutex> lock(m_Lock);
    // With first set, the loop ends after one hit, so later faults of the selector keep their uses
    // for later calls.
    for (auto it = m_Faults.begin(); it != m_Faults.end() && !(first && !taken.empty());) {
        if (it->selector != selector || std::find(kinds.begin(), kinds.end(), it->kind) == kinds.end()) {
            ++it;
            continue;
        }
        taken.push_back(*it);
        // Both branches yield the following entry, so none is skipped. A count of 2 drops to 1 and
        // stays; the next call brings it to 0 and removes it.
        it = --it->remaining == 0 ? m_Faults.erase(it) : std::next(it);
    }
    return taken;
}

IOReturn BridgeFaults::before(uint32_t selector) {
    std::vector<Fault> answer = take(selector, {Kind::Answer}, true);
    return answer.empty() ? kIOReturnSuccess : answer.front().answer;
}

void BridgeFaults::after(uint32_t selector, UInt64* scalars, UInt32 scalarCount, uint8_t* structure,
                         UInt32* structureSize) {
    for (const Fault& f : take(selector, {Kind::Short, Kind::Patch, Kind::Version}, false)) {
        switch (f.kind) {
            case Kind::Short: *structureSize /= 2; break;
            case Kind::Patch:
                // Subtracting avoids overflow in offset + 4. In a reply of 10 bytes offset 6 fits
                // and offset 7 is ignored; a cut applied earlier in this loop counts.
                if (f.offset <= *structureSize && *structureSize - f.offset >= sizeof f.value)
                    std::memcpy(structure + f.offset, &f.value, sizeof f.value);
                break;
            case Kind::Version:
                if (scalarCount >= 2) scalars[1] = f.value;
                break;
            case Kind::Answer: break;
        }
    }
}

}  // namespace platform::host
