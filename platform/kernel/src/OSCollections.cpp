// OSCollection and its classes: OSArray, OSSet, OSDictionary, and the
// iterator over them.
#include <libkern/c++/OSArray.h>
#include <libkern/c++/OSCollectionIterator.h>
#include <libkern/c++/OSDictionary.h>
#include <libkern/c++/OSSet.h>

#include <algorithm>
#include <cstring>

OSDefineMetaClassAndAbstractStructors(OSCollection, OSObject)
OSDefineMetaClassAndAbstractStructors(OSIterator, OSObject)

namespace {

// Adds the reference a collection holds on each member. The const is cast away because members are
// stored and handed out as plain pointers; the object's contents are not touched here.
OSObject* retained(const OSObject* object) {
    object->retain();
    return const_cast<OSObject*>(object);
}

// Gives up one reference per member, so the caller must own exactly one for each entry. A release
// may run a member's free(), which can call back into the collection; by then the vector is
// already empty, so such a call finds no half-released members.
void releaseAll(std::vector<OSObject*>& items) {
    std::vector<OSObject*> gone;
    gone.swap(items);  // emptied before any free() can look at the collection
    for (OSObject* o : gone) o->release();
}

// A member for a copied collection: nested collections are copied.
OSObject* copyMember(const OSObject* object) {
    // The copy arrives with a reference of its own, just as retained() adds one for other objects,
    // so callers of copyMember release the result the same way in both cases.
    if (const OSCollection* c = OSDynamicCast(OSCollection, object)) return c->copyCollection();
    return retained(object);
}

// Shared by the factory methods below. The new object starts with one reference, which passes to
// the caller.
template <class T, class Init>
T* make(Init init) {
    T* object = new T;
    if (!init(object)) {
        // A failed init still goes through release() and so through free(), which means each
        // free() here has to cope with an object that was only partly set up.
        object->release();
        return nullptr;
    }
    return object;
}

bool sameMembersInOrder(const std::vector<OSObject*>& a, const std::vector<OSObject*>& b) {
    // The form of std::equal that takes both ends returns false for different lengths, so neither
    // vector is read past its end. Members are compared by value through isEqualTo, not by
    // pointer.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const OSObject* x, const OSObject* y) { return x->isEqualTo(y); });
}

}  // namespace

// --- OSArray

OSDefineMetaClassAndStructors(OSArray, OSCollection)

OSArray* OSArray::withCapacity(unsigned int capacity) {
    return make<OSArray>([&](OSArray* a) { return a->initWithCapacity(capacity); });
}

// A shallow copy: the new array retains the same members, while copyCollection also copies nested
// collections. The capacity is raised to at least the source's count, so a capacity of 2 with 5
// members reserves 5.
OSArray* OSArray::withArray(const OSArray* array, unsigned int capacity) {
    if (!array) return nullptr;
    OSArray* copy = withCapacity(std::max(capacity, array->getCount()));
    if (copy) copy->merge(array);
    return copy;
}

bool OSArray::initWithCapacity(unsigned int capacity) {
    // This only reserves memory. The count stays 0, and the array can grow past the capacity
    // later.
    fItems.reserve(capacity);
    return OSCollection::init();
}

bool OSArray::setObject(const OSObject* object) { return setObject(getCount(), object); }

// Inserts and does not overwrite: members from index on move up by one. An index equal to the
// count appends, so with 3 members index 3 is accepted and index 4 is refused.
bool OSArray::setObject(unsigned int index, const OSObject* object) {
    if (!object || index > fItems.size()) return false;
    fItems.insert(fItems.begin() + index, retained(object));
    haveUpdated();
    return true;
}

bool OSArray::merge(const OSArray* other) {
    if (!other) return false;
    // Appending to fItems while walking it would invalidate the iterators when the vector grows,
    // so the loop runs over a copy of the pointers. Merging an array of 2 with itself therefore
    // gives 4 members and stops.
    const std::vector<OSObject*> items = other->fItems;  // other may be this array
    for (OSObject* o : items) fItems.push_back(retained(o));
    haveUpdated();
    return true;
}

void OSArray::replaceObject(unsigned int index, const OSObject* object) {
    if (!object || index >= fItems.size()) return;
    OSObject* old = fItems[index];
    // The new object is retained before the old one is released, so replacing a member with itself
    // cannot drop its last reference in between.
    fItems[index] = retained(object);
    haveUpdated();
    // Released last, since this may run the member's free(); the slot already holds the new object
    // and the stamp has moved on.
    old->release();
}

void OSArray::removeObject(unsigned int index) {
    if (index >= fItems.size()) return;
    OSObject* old = fItems[index];
    // The pointer was saved first because erase only drops the slot and does not release what it
    // pointed to. Later members move down by one index.
    fItems.erase(fItems.begin() + index);
    haveUpdated();
    old->release();
}

// The result carries no extra reference. A caller that keeps it beyond the array's next change has
// to retain it.
OSObject* OSArray::getObject(unsigned int index) const {
    return index < fItems.size() ? fItems[index] : nullptr;
}

OSObject* OSArray::getLastObject() const { return fItems.empty() ? nullptr : fItems.back(); }

// Looks for the same object by pointer, not for an equal one. Passing the last result plus one as
// start finds the next occurrence, as an array may hold an object more than once.
unsigned int OSArray::getNextIndexOfObject(const OSObject* object, unsigned int start) const {
    for (size_t i = start; i < fItems.size(); ++i)
        if (fItems[i] == object) return static_cast<unsigned int>(i);
    // Not found is the largest unsigned value, which getObject and removeObject reject as out of
    // range.
    return static_cast<unsigned int>(-1);
}

void OSArray::flushCollection() {
    // The stamp changes before the members go, so an iterator used from a member's free() already
    // sees itself as invalid.
    haveUpdated();
    releaseAll(fItems);
}

// Nested collections are copied in turn through copyMember, so the depth of recursion follows the
// nesting. Other members are shared with the original.
OSCollection* OSArray::copyCollection() const {
    OSArray* copy = withCapacity(getCount());
    if (!copy) return nullptr;
    for (OSObject* o : fItems) {
        OSObject* member = copyMember(o);
        copy->setObject(member);
        // setObject retained the member for the copy, so the reference from copyMember has to be
        // given up here or the member would leak.
        member->release();
    }
    return copy;
}

bool OSArray::isEqualTo(const OSObject* other) const {
    // A null or an object of another class comes out of the cast as null, which the typed overload
    // answers with false.
    return isEqualTo(OSDynamicCast(OSArray, other));
}

bool OSArray::isEqualTo(const OSArray* other) const {
    return other && (other == this || sameMembersInOrder(fItems, other->fItems));
}

void OSArray::free() {
    // No stamp change is needed here: an iterator retains its collection, so none can still be
    // using one that is being freed.
    releaseAll(fItems);
    OSCollection::free();
}

// --- OSSet

OSDefineMetaClassAndStructors(OSSet, OSCollection)

OSSet* OSSet::withCapacity(unsigned int capacity) {
    return make<OSSet>([&](OSSet* s) { return s->initWithCapacity(capacity); });
}

bool OSSet::initWithCapacity(unsigned int capacity) {
    fItems.reserve(capacity);
    return OSCollection::init();
}

bool OSSet::setObject(const OSObject* object) {
    if (!object) return false;
    // Membership goes by pointer, so two equal strings that are separate objects can both be in a
    // set. Adding a member again succeeds, but takes no reference and leaves iterators valid.
    if (containsObject(object)) return true;
    fItems.push_back(retained(object));
    haveUpdated();
    return true;
}

bool OSSet::merge(const OSArray* array) {
    if (!array) return false;
    // Goes through setObject so that duplicates within the array, or already in the set, are
    // dropped.
    for (unsigned int i = 0; i < array->getCount(); ++i) setObject(array->getObject(i));
    return true;
}

bool OSSet::merge(const OSSet* set) {
    if (!set) return false;
    // Merging a set with itself is harmless: each object is already present, so setObject returns
    // before it touches the vector being walked.
    for (OSObject* o : set->fItems) setObject(o);
    return true;
}

void OSSet::removeObject(const OSObject* object) {
    auto it = std::find(fItems.begin(), fItems.end(), object);
    if (it == fItems.end()) return;
    // Saved before the erase, which makes the iterator unusable. The release then comes last, once
    // the set is consistent again.
    OSObject* old = *it;
    fItems.erase(it);
    haveUpdated();
    old->release();
}

bool OSSet::containsObject(const OSObject* object) const {
    return object && std::find(fItems.begin(), fItems.end(), object) != fItems.end();
}

OSObject* OSSet::getAnyObject() const { return fItems.empty() ? nullptr : fItems.front(); }

void OSSet::flushCollection() {
    haveUpdated();
    releaseAll(fItems);
}

OSCollection* OSSet::copyCollection() const {
    OSSet* copy = withCapacity(getCount());
    if (!copy) return nullptr;
    for (OSObject* o : fItems) {
        OSObject* member = copyMember(o);
        copy->setObject(member);
        member->release();
    }
    return copy;
}

// The hook through which OSCollectionIterator walks the set. Null past the end is what tells it to
// stop.
OSObject* OSSet::iteratorObjectAt(unsigned int index) const {
    return index < fItems.size() ? fItems[index] : nullptr;
}

bool OSSet::isEqualTo(const OSObject* other) const {
    return isEqualTo(OSDynamicCast(OSSet, other));
}

bool OSSet::isEqualTo(const OSSet* other) const {
    // With equal counts and no duplicates in either set, checking one direction is enough: if all
    // of ours are in theirs, theirs has no room for others.
    if (!other || other->getCount() != getCount()) return false;
    return std::all_of(fItems.begin(), fItems.end(),
                       [&](const OSObject* o) { return other->containsObject(o); });
}

void OSSet::free() {
    releaseAll(fItems);
    OSCollection::free();
}

// --- OSDictionary

OSDefineMetaClassAndStructors(OSDictionary, OSCollection)

OSDictionary* OSDictionary::withCapacity(unsigned int capacity) {
    return make<OSDictionary>([&](OSDictionary* d) { return d->initWithCapacity(capacity); });
}

// Shares both keys and values with the source; copyCollection is the one that copies nested
// collections among the values.
OSDictionary* OSDictionary::withDictionary(const OSDictionary* dictionary, unsigned int capacity) {
    if (!dictionary) return nullptr;
    OSDictionary* copy = withCapacity(std::max(capacity, dictionary->getCount()));
    if (copy) copy->merge(dictionary);
    return copy;
}

bool OSDictionary::initWithCapacity(unsigned int capacity) {
    fEntries.reserve(capacity);
    return OSCollection::init();
}

// A linear search by key text, so lookups slow down as entries are added. Entries keep the order
// in which their keys were first set.
std::vector<OSDictionary::Entry>::const_iterator OSDictionary::find(const char* key) const {
    return std::find_if(fEntries.begin(), fEntries.end(),
                        [&](const Entry& e) { return e.first->isEqualTo(key); });
}

bool OSDictionary::setObject(const OSString* key, const OSObject* object) {
    if (!key || !object) return false;
    auto found = find(key->getCStringNoCopy());
    if (found != fEntries.end()) {
        // find returns a const iterator, so its offset is used to reach the entry for writing. The
        // key object already stored stays, and only the value is swapped.
        Entry& entry = fEntries[found - fEntries.begin()];
        OSObject* old = entry.second;
        entry.second = retained(object);
        haveUpdated();
        old->release();
        return true;
    }
    // Keys are immutable strings, so holding the caller's is safe.
    fEntries.emplace_back(static_cast<const OSString*>(retained(key)), retained(object));
    haveUpdated();
    return true;
}

bool OSDictionary::setObject(const char* key, const OSObject* object) {
    if (!key || !object) return false;
    OSString* k = OSString::withCString(key);
    bool ok = setObject(k, object);
    // The entry holds its own reference if the key was new. If the key was already there, this
    // release frees the temporary string.
    k->release();
    return ok;
}

OSObject* OSDictionary::getObject(const OSString* key) const {
    return key ? getObject(key->getCStringNoCopy()) : nullptr;
}

OSObject* OSDictionary::getObject(const char* key) const {
    if (!key) return nullptr;
    auto found = find(key);
    return found == fEntries.end() ? nullptr : found->second;
}

void OSDictionary::removeObject(const OSString* key) {
    if (key) removeObject(key->getCStringNoCopy());
}

void OSDictionary::removeObject(const char* key) {
    if (!key) return;
    auto found = find(key);
    if (found == fEntries.end()) return;
    // The pointers are copied out because erase invalidates the iterator. Both references are
    // dropped only after the entry is gone, so a free() that looks at the dictionary does not find
    // it.
    Entry gone = *found;
    fEntries.erase(found);
    haveUpdated();
    gone.first->release();
    gone.second->release();
}

bool OSDictionary::merge(const OSDictionary* other) {
    if (!other) return false;
    // Merging with itself would change nothing, so it returns early and leaves running iterators
    // valid.
    if (other == this) return true;
    // Where both have a key, the value from other wins.
    for (const Entry& e : other->fEntries) setObject(e.first, e.second);
    return true;
}

const OSString* OSDictionary::getKey(unsigned int index) const {
    return index < fEntries.size() ? fEntries[index].first : nullptr;
}

void OSDictionary::flushCollection() {
    std::vector<Entry> gone;
    // As in releaseAll, the entries are moved out first so that a free() set off below sees an
    // empty dictionary.
    gone.swap(fEntries);
    haveUpdated();
    for (Entry& e : gone) {
        e.first->release();
        e.second->release();
    }
}

OSCollection* OSDictionary::copyCollection() const {
    OSDictionary* copy = withCapacity(getCount());
    if (!copy) return nullptr;
    for (const Entry& e : fEntries) {
        OSObject* member = copyMember(e.second);
        // Keys are shared with the original, and only the values go through copyMember.
        copy->setObject(e.first, member);
        member->release();
    }
    return copy;
}

// Iterating over a dictionary yields its keys, not its values; the caller looks up each value with
// getObject.
OSObject* OSDictionary::iteratorObjectAt(unsigned int index) const {
    return const_cast<OSString*>(getKey(index));
}

bool OSDictionary::isEqualTo(const OSObject* other) const {
    return isEqualTo(OSDynamicCast(OSDictionary, other));
}

bool OSDictionary::isEqualTo(const OSDictionary* other) const {
    // Keys are unique within a dictionary, so with equal counts it is enough to find each of our
    // keys in the other. The order of the entries does not matter, and values are compared with
    // isEqualTo.
    if (!other || other->getCount() != getCount()) return false;
    return std::all_of(fEntries.begin(), fEntries.end(), [&](const Entry& e) {
        const OSObject* theirs = other->getObject(e.first);
        return theirs && e.second->isEqualTo(theirs);
    });
}

void OSDictionary::free() {
    flushCollection();
    OSCollection::free();
}

// --- OSCollectionIterator

OSDefineMetaClassAndStructors(OSCollectionIterator, OSIterator)

OSCollectionIterator* OSCollectionIterator::withCollection(const OSCollection* collection) {
    return make<OSCollectionIterator>(
        [&](OSCollectionIterator* it) { return it->initWithCollection(collection); });
}

bool OSCollectionIterator::initWithCollection(const OSCollection* collection) {
    if (!collection || !OSIterator::init()) return false;
    // Held until free(), so the collection outlives its iterator even if its owner releases it.
    collection->retain();
    fCollection = collection;
    reset();
    return true;
}

// Returns a member without an extra reference. Null means either the end or a collection changed
// since the last reset; isValid() tells the two apart.
OSObject* OSCollectionIterator::getNextObject() {
    if (!isValid()) return nullptr;
    OSObject* next = fCollection->iteratorObjectAt(fIndex);
    // The index stays put at the end, so further calls keep returning null.
    if (next) ++fIndex;
    return next;
}

void OSCollectionIterator::reset() {
    fIndex = 0;
    // Taking the current stamp makes an iterator usable again after the collection has changed,
    // starting over from the first member.
    fStamp = fCollection->updateStamp();
}

bool OSCollectionIterator::isValid() { return fStamp == fCollection->updateStamp(); }

void OSCollectionIterator::free() {
    // The pointer is still null when initWithCollection refused its argument and make() released
    // the iterator.
    if (fCollection) fCollection->release();
    OSIterator::free();
}
