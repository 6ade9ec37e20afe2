// Matching of the catalogue's personalities against a provider; the rules
// are described in IOService.h.
#include <IOKit/IOLib.h>
#include <IOKit/IOService.h>
#include <platform/kernel/Catalogue.h>

#include "Runtime.h"

#include <algorithm>

namespace platform {
namespace kernel {
namespace detail {
namespace {

struct Candidate {
    OSDictionary* personality;  // not retained: the catalogue snapshot holds it
    SInt32 score;
    IOService* instance;  // retained once probed
};

using Candidates = std::vector<Candidate>;

// A missing or non-numeric score counts as 0. The stored bits are read as signed, so 0xFFFFFFFF
// ranks as -1, below the default.
SInt32 probeScore(const OSDictionary* personality) {
    const OSNumber* n = OSDynamicCast(OSNumber, personality->getObject(kIOProbeScoreKey));
    return n ? static_cast<SInt32>(n->unsigned32BitValue()) : 0;
}

std::string categoryOf(const OSDictionary* personality) {
    const OSString* s = OSDynamicCast(OSString, personality->getObject(kIOMatchCategoryKey));
    // Personalities that name no category share the default one and so compete with each other.
    return s ? s->getCStringNoCopy() : kIODefaultMatchCategoryKey;
}

const char* personalityName(const OSDictionary* personality) {
    const OSString* s = OSDynamicCast(OSString, personality->getObject(kIOPersonalityNameKey));
    return s ? s->getCStringNoCopy() : "?";
}

void sortByScore(Candidates& candidates) {
    // Stable, so candidates with equal scores keep their catalogue order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
}

// A new IOClass instance whose properties are a copy of the personality.
IOService* instantiate(OSDictionary* personality) {
    const OSString* className = OSDynamicCast(OSString, personality->getObject(kIOClassKey));
    OSObject* object =
        className ? OSMetaClass::allocClassWithName(className->getCStringNoCopy()) : nullptr;
    // An object of some other class fails the cast as well, which is why it is released separately
    // below.
    IOService* service = OSDynamicCast(IOService, object);
    if (!service) {
        IOLog("IOService: personality %s: no service class %s\n", personalityName(personality),
              className ? className->getCStringNoCopy() : "(none)");
        if (object) object->release();
        return nullptr;
    }
    // Each instance gets its own copy, so that changes to its properties do not reach the
    // catalogue's dictionary.
    OSDictionary* properties = static_cast<OSDictionary*>(personality->copyCollection());
    bool ok = properties && service->init(properties);
    OSSafeReleaseNULL(properties);
    if (!ok) {
        service->release();
        return nullptr;
    }
    return service;
}

// Instantiates, attaches and probes each candidate; keeps those that accept.
Candidates probeAll(IOService* provider, Candidates candidates) {
    Candidates accepted;
    for (Candidate& c : candidates) {
        // Candidates accepted so far are still returned; startFirst() then detaches and releases
        // them without starting any.
        if (provider->isInactive()) break;
        IOService* instance = instantiate(c.personality);
        if (!instance) continue;
        // The probe gets the address of the score and may change it, so the order set before
        // probing may no longer hold.
        if (instance->attach(provider) && instance->probe(provider, &c.score)) {
            c.instance = instance;
            accepted.push_back(c);
            continue;
        }
        instance->detach(provider);
        instance->release();
    }
    return accepted;
}

// The first probed candidate whose start succeeds wins the category; the
// others are detached, and each loses the reference matching held.
void startFirst(IOService* provider, const std::string& category, Candidates probed) {
    // Sorted again because of the probes: with A at 10 and B at 5, a probe that lifts B to 20 puts
    // B first.
    sortByScore(probed);
    IOService* winner = nullptr;
    for (Candidate& c : probed) {
        // Once there is a winner no further candidate is started. A failed start just moves on to
        // the next best.
        if (!winner && !provider->isInactive() &&
            ServiceAccess::startClient(c.instance, provider, category))
            winner = c.instance;
        if (c.instance != winner) c.instance->detach(provider);
        c.instance->release();
    }
}

}  // namespace

void matchProvider(IOService* provider) {
    // One matching run per provider at a time; otherwise two jobs could both find a category free
    // and each start a client in it.
    std::lock_guard<platform::SimRecursiveMutex> serial(ServiceAccess::matchLock(provider));
    // Tested after the lock is taken, as the provider may have gone inactive during the wait.
    if (provider->isInactive()) return;

    OSArray* personalities = Catalogue::copyPersonalities();
    std::vector<std::string> order;
    std::vector<Candidates> byCategory;
    for (unsigned int i = 0; i < personalities->getCount(); ++i) {
        OSDictionary* p = OSDynamicCast(OSDictionary, personalities->getObject(i));
        SInt32 score = p ? probeScore(p) : 0;
        // The passive match may adjust the score that the first sort uses.
        if (!p || !provider->passiveMatch(p, &score)) continue;
        std::string category = categoryOf(p);
        // Leaves existing clients alone, so matching a provider again fills only the categories
        // still empty.
        if (ServiceAccess::categoryTaken(provider, category)) continue;
        // The two vectors run in parallel, and a category's position is its first appearance in
        // the catalogue. Scores are compared within a category only, so a provider can gain one
        // client from each.
        auto at = std::find(order.begin(), order.end(), category);
        if (at == order.end()) {
            order.push_back(category);
            byCategory.emplace_back();
            at = order.end() - 1;
        }
        byCategory[at - order.begin()].push_back(Candidate{p, score, nullptr});
    }
    for (size_t i = 0; i < order.size(); ++i) {
        sortByScore(byCategory[i]);
        startFirst(provider, order[i], probeAll(provider, byCategory[i]));
    }
    // Released last, because the candidates point into this array without references of their own.
    personalities->release();
}

void rematchAll() {
    OSArray* registered = copyRegistered();
    for (unsigned int i = 0; i < registered->getCount(); ++i) {
        IOService* s = static_cast<IOService*>(registered->getObject(i));
        if (s->isInactive()) continue;
        // The job may run after the array is released, so it carries its own reference and drops
        // it when matching is done.
        s->retain();
        spawnServiceJob([s] {
            matchProvider(s);
            s->release();
        });
    }
    registered->release();
}

}  // namespace detail
}  // namespace kernel
}  // namespace platform
