// The lists that the library's notifiers keep of their listeners, and what
// a listener keeps of the lists it stands in. Internal to the library: the
// listener and notifier classes of ytar_vesk_pal.h hold them.
#pragma once

#include <cstddef>
#include <vector>

#include "ytar_exception.h"

namespace ytar {
namespace vesk {

template <class L>
class listener_list;

// What a listener knows of the lists it stands in: one entry per listing,
// so that a listener that goes takes every entry of itself along.
template <class L>
class listed {
protected:
    listed() = default;
    listed(const listed&) = delete;
    listed& operator=(const listed&) = delete;
    ~listed() = default;

    // Takes every entry of self out of every list. The global lock is held.
    void leave_all_lists(L* self);

private:
    friend class listener_list<L>;
    std::vector<listener_list<L>*> m_lists;
};

// A notifier's listeners in attach order, under the global lock. A walk
// reads the end afresh at each step, so it reaches listeners attached
// meanwhile; an entry taken out meanwhile moves the walks past it along, so
// that no listener is skipped or called twice. A listener that throws does
// not keep the later ones from their call: the walk goes on and raises the
// first failure at its end, as a library exception.
template <class L>
class listener_list {
public:
    listener_list() = default;
    listener_list(const listener_list&) = delete;
    listener_list& operator=(const listener_list&) = delete;
    ~listener_list() {
        for (L* l : m_entries) forget(l);
    }

    void append(L* l) {
        m_entries.push_back(l);
        static_cast<listed<L>*>(l)->m_lists.push_back(this);
    }
    // The first entry of l; nothing when it is not listed.
    void remove_first(L* l) {
        for (size_t i = 0; i < m_entries.size(); ++i) {
            if (m_entries[i] != l) continue;
            erase_at(i);
            forget(l);
            return;
        }
    }
    bool contains(const L* l) const {
        for (const L* entry : m_entries)
            if (entry == l) return true;
        return false;
    }
    size_t size() const { return m_entries.size(); }

    template <class F>
    void for_each(F call) {
        size_t next = 0;
        m_walks.push_back(&next);
        ytar::exception::holder first;
        bool failed = false;
        while (next < m_entries.size()) {
            L* l = m_entries[next++];
            try {
                call(l);
            } catch (...) {
                if (!failed && !first.capture()) first.hold(YTAR_EXCEPTION(xptn_internal));
                failed = true;
            }
        }
        for (auto it = m_walks.begin(); it != m_walks.end(); ++it)
            if (*it == &next) {
                m_walks.erase(it);
                break;
            }
        if (failed) first.rethrow();
    }

private:
    friend class listed<L>;

    // Every entry of l, when l goes; l forgets its records itself.
    void remove_all(L* l) {
        for (size_t i = m_entries.size(); i-- > 0;)
            if (m_entries[i] == l) erase_at(i);
    }
    void erase_at(size_t i) {
        m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(i));
        for (size_t* next : m_walks)
            if (*next > i) --*next;
    }
    // One record of this list in l.
    void forget(L* l) {
        auto& lists = static_cast<listed<L>*>(l)->m_lists;
        for (auto it = lists.begin(); it != lists.end(); ++it)
            if (*it == this) {
                lists.erase(it);
                return;
            }
    }

    std::vector<L*> m_entries;
    std::vector<size_t*> m_walks;  // the next position of each walk in progress
};

template <class L>
void listed<L>::leave_all_lists(L* self) {
    for (listener_list<L>* list : m_lists) list->remove_all(self);
    m_lists.clear();
}

}  // namespace vesk
}  // namespace ytar
