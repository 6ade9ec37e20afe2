// libkern: reference counting and free, class information, collections and
// their iterators, value classes, atomics and byte order.
#include <libkern/OSAtomic.h>
#include <libkern/OSByteOrder.h>
#include <libkern/c++/OSContainers.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

// Outside the anonymous namespace: nothing constructs it.
class AbstractThing : public OSObject {
    // Declares the class information without a way to make an instance, which a class with a pure
    // virtual method cannot have.
    OSDeclareAbstractStructors(AbstractThing)
public:
    virtual void pure() = 0;
};
// The class is still known by name, so the null from allocClassWithName() further down is about
// being abstract and not about being unknown.
OSDefineMetaClassAndAbstractStructors(AbstractThing, OSObject)

namespace {

// Counts frees so that tests see exactly when the last release happened.
class Tracked : public OSObject {
    OSDeclareDefaultStructors(Tracked)
public:
    // One count for all instances, those of TrackedChild included. It is a plain int, so tests
    // with threads read it only after joining them.
    static int sFreed;
protected:
    void free() override {
        // Counted first, because the base class's free() ends the object.
        ++sFreed;
        OSObject::free();
    }
};
int Tracked::sFreed = 0;
OSDefineMetaClassAndStructors(Tracked, OSObject)

class TrackedChild : public Tracked {
    // Adds nothing, so its frees run through Tracked::free() and are counted there.
    OSDeclareDefaultStructors(TrackedChild)
};
OSDefineMetaClassAndStructors(TrackedChild, Tracked)

class LibkernTest : public ::testing::Test {
protected:
    // The count is static and would otherwise carry over from the test before.
    void SetUp() override { Tracked::sFreed = 0; }
};

TEST_F(LibkernTest, FreeRunsOnceAtTheLastRelease) {
    Tracked* t = OSTypeAlloc(Tracked);
    ASSERT_NE(t, nullptr);
    // A new object starts with one reference, which belongs to whoever allocated it.
    EXPECT_EQ(t->getRetainCount(), 1);
    t->retain();
    t->retain();
    EXPECT_EQ(t->getRetainCount(), 3);
    t->release();
    t->release();
    // Three references less two: the object has to be alive still.
    EXPECT_EQ(Tracked::sFreed, 0);
    t->release();
    EXPECT_EQ(Tracked::sFreed, 1);
}

TEST_F(LibkernTest, ConcurrentRetainAndReleaseFreeExactlyOnce) {
    Tracked* t = OSTypeAlloc(Tracked);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // Taken here and not in the thread, so that each thread owns a reference before it runs
        // and the object cannot go away under it.
        t->retain();
        threads.emplace_back([t] {
            for (int n = 0; n < 1000; ++n) {
                t->retain();
                t->release();
            }
            // Gives back the reference taken for this thread.
            t->release();
        });
    }
    for (auto& th : threads) th.join();
    // Each thread's 1000 pairs cancel out and its own reference is gone, which leaves the one from
    // the allocation. A single lost update among the threads would show here.
    EXPECT_EQ(t->getRetainCount(), 1);
    t->release();
    EXPECT_EQ(Tracked::sFreed, 1);
}

TEST_F(LibkernTest, MetaClassKnowsNamesAndInheritance) {
    const OSMetaClass* meta = OSMetaClass::getMetaClassWithName("TrackedChild");
    // There is one metaclass object for a class, so address comparison is enough.
    ASSERT_EQ(meta, &TrackedChild::gMetaClass);
    EXPECT_STREQ(meta->getClassName(), "TrackedChild");
    EXPECT_EQ(meta->getSuperClass(), &Tracked::gMetaClass);
    EXPECT_TRUE(meta->inheritsFrom("Tracked"));
    EXPECT_TRUE(meta->inheritsFrom("OSObject"));
    // Inheritance is asked upwards only: a parent does not inherit from its child.
    EXPECT_FALSE(Tracked::gMetaClass.inheritsFrom("TrackedChild"));
    EXPECT_FALSE(meta->inheritsFrom("OSString"));
    EXPECT_EQ(OSMetaClass::getMetaClassWithName("NoSuchClass"), nullptr);
}

TEST_F(LibkernTest, AllocClassWithNameMakesTheNamedClass) {
    OSObject* o = OSMetaClass::allocClassWithName("TrackedChild");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->getMetaClass(), &TrackedChild::gMetaClass);
    o->release();
    // Released through an OSObject pointer, yet counted: free() is virtual and reaches the class
    // that was named.
    EXPECT_EQ(Tracked::sFreed, 1);
    EXPECT_EQ(OSMetaClass::allocClassWithName("NoSuchClass"), nullptr);
    // A known class that cannot be instantiated answers like an unknown name, with null.
    EXPECT_EQ(OSMetaClass::allocClassWithName("AbstractThing"), nullptr);
}

TEST_F(LibkernTest, DynamicCastFollowsTheClassChain) {
    // Held as OSObject pointers, so the casts below must go by the class at run time.
    OSObject* child = OSTypeAlloc(TrackedChild);
    OSObject* plain = OSTypeAlloc(Tracked);
    const OSObject* constChild = child;
    EXPECT_EQ(OSDynamicCast(Tracked, child), child);
    EXPECT_EQ(OSDynamicCast(TrackedChild, child), child);
    EXPECT_EQ(OSDynamicCast(TrackedChild, plain), nullptr);
    EXPECT_EQ(OSDynamicCast(OSString, child), nullptr);
    EXPECT_EQ(OSDynamicCast(Tracked, constChild), constChild);
    OSObject* none = nullptr;
    // Null in gives null out, so one check of the result covers both a missing object and a wrong
    // class.
    EXPECT_EQ(OSDynamicCast(Tracked, none), nullptr);
    // metaCast() takes a class name as well as a metaclass, and the name of a parent is enough.
    EXPECT_EQ(child->metaCast("Tracked"), child);
    EXPECT_EQ(plain->metaCast(&TrackedChild::gMetaClass), nullptr);
    child->release();
    plain->release();
}

// --- Collections

TEST_F(LibkernTest, CollectionsRetainWhatTheyHoldAndReleaseIt) {
    // One way for a collection to take and give up an object. holdOne has to leave exactly one
    // reference in the collection, because the loop expects a retain count of 2 after it.
    struct Case {
        const char* name;
        std::function<OSCollection*(Tracked*)> holdOne;  // returns a collection holding t
        std::function<void(OSCollection*, Tracked*)> drop;
    };
    // The replace cases put a boolean in the object's place, so their collection stays at one
    // entry. The last case drops nothing and leaves the release to the collection's own free().
    const Case cases[] = {
        {"array remove",
         [](Tracked* t) { auto* a = OSArray::withCapacity(1); a->setObject(t); return a; },
         [](OSCollection* c, Tracked*) { static_cast<OSArray*>(c)->removeObject(0); }},
        {"array replace",
         [](Tracked* t) { auto* a = OSArray::withCapacity(1); a->setObject(t); return a; },
         [](OSCollection* c, Tracked*) {
             static_cast<OSArray*>(c)->replaceObject(0, kOSBooleanTrue);
         }},
        {"set remove",
         [](Tracked* t) { auto* s = OSSet::withCapacity(1); s->setObject(t); return s; },
         [](OSCollection* c, Tracked* t) { static_cast<OSSet*>(c)->removeObject(t); }},
        {"dictionary remove",
         [](Tracked* t) { auto* d = OSDictionary::withCapacity(1); d->setObject("k", t); return d; },
         [](OSCollection* c, Tracked*) { static_cast<OSDictionary*>(c)->removeObject("k"); }},
        {"dictionary replace",
         [](Tracked* t) { auto* d = OSDictionary::withCapacity(1); d->setObject("k", t); return d; },
         [](OSCollection* c, Tracked*) {
             static_cast<OSDictionary*>(c)->setObject("k", kOSBooleanFalse);
         }},
        {"flush", [](Tracked* t) { auto* a = OSArray::withCapacity(1); a->setObject(t); return a; },
         [](OSCollection* c, Tracked*) { c->flushCollection(); }},
        {"free of the collection",
         [](Tracked* t) { auto* s = OSSet::withCapacity(1); s->setObject(t); return s; },
         [](OSCollection*, Tracked*) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tracked::sFreed = 0;
        Tracked* t = OSTypeAlloc(Tracked);
        OSCollection* collection = c.holdOne(t);
        // One reference is the test's, the other the collection's.
        EXPECT_EQ(t->getRetainCount(), 2);
        // From here the collection alone keeps the object alive, so the next free can only be its
        // doing.
        t->release();
        EXPECT_EQ(Tracked::sFreed, 0);
        c.drop(collection, t);
        // Holds for the removals and the flush. The replace cases and the last one still have an
        // entry, so for them the check after the final release has to do.
        if (collection->getCount() == 0) {
            EXPECT_EQ(Tracked::sFreed, 1);
        }
        collection->release();
        // Exactly one also rules out a second release of an object that was already dropped.
        EXPECT_EQ(Tracked::sFreed, 1);
    }
}

TEST_F(LibkernTest, ArrayKeepsOrderAndIndexes) {
    // The capacity is no limit: the array ends with four entries.
    OSArray* a = OSArray::withCapacity(2);
    OSString* x = OSString::withCString("x");
    OSString* y = OSString::withCString("y");
    EXPECT_TRUE(a->setObject(x));
    EXPECT_TRUE(a->setObject(0, y));  // insert in front
    // An index past the end is refused rather than filled with gaps, and null is refused too; the
    // count stays at 2.
    EXPECT_FALSE(a->setObject(5, y));
    EXPECT_FALSE(a->setObject(nullptr));
    ASSERT_EQ(a->getCount(), 2u);
    EXPECT_EQ(a->getObject(0), y);
    EXPECT_EQ(a->getLastObject(), x);
    // The index equal to the count is already outside.
    EXPECT_EQ(a->getObject(2), nullptr);
    EXPECT_EQ(a->getNextIndexOfObject(x, 0), 1u);
    // The search starts at the given index. x sits at 1, so a start at 2 misses it, and the
    // largest unsigned value stands for not found.
    EXPECT_EQ(a->getNextIndexOfObject(x, 2), static_cast<unsigned int>(-1));
    EXPECT_TRUE(a->merge(a));  // merging with itself doubles it
    // The merge must take the two original entries only, and not go on with those it is adding.
    EXPECT_EQ(a->getCount(), 4u);
    x->release();
    y->release();
    a->release();
}

TEST_F(LibkernTest, SetHoldsEachObjectOnce) {
    OSSet* s = OSSet::withCapacity(1);
    OSString* a = OSString::withCString("a");
    OSString* sameText = OSString::withCString("a");
    EXPECT_TRUE(s->setObject(a));
    // Adding a member again succeeds but changes nothing: the retain count of 2 below is the
    // test's reference and one from the set.
    EXPECT_TRUE(s->setObject(a));
    EXPECT_EQ(s->getCount(), 1u);
    EXPECT_EQ(a->getRetainCount(), 2);
    // Membership is by identity, not by value.
    EXPECT_TRUE(s->setObject(sameText));
    EXPECT_EQ(s->getCount(), 2u);
    EXPECT_TRUE(s->containsObject(a));
    s->removeObject(a);
    EXPECT_FALSE(s->containsObject(a));
    // One member is left, so there is only one object this can return.
    EXPECT_EQ(s->getAnyObject(), sameText);
    a->release();
    sameText->release();
    s->release();
}

TEST_F(LibkernTest, DictionaryKeysByValueInInsertionOrder) {
    OSDictionary* d = OSDictionary::withCapacity(2);
    OSNumber* one = OSNumber::withNumber(1, 32);
    OSNumber* two = OSNumber::withNumber(2, 32);
    OSString* key = OSString::withCString("b");
    d->setObject("a", one);
    d->setObject(key, two);
    d->setObject("a", two);  // replaces in place
    ASSERT_EQ(d->getCount(), 2u);
    // A replaced value leaves its key where it was first inserted, so "a" is still at index 0.
    EXPECT_STREQ(d->getKey(0)->getCStringNoCopy(), "a");
    EXPECT_EQ(d->getObject("a"), two);
    OSString* lookup = OSString::withCString("b");
    // lookup is a different object from key with the same text, so keys are found by text and not
    // by identity.
    EXPECT_EQ(d->getObject(lookup), two);
    EXPECT_EQ(d->getObject("missing"), nullptr);
    EXPECT_FALSE(d->setObject("c", nullptr));
    d->removeObject(lookup);
    EXPECT_EQ(d->getCount(), 1u);
    // Replacing the value under "a" gave up the dictionary's reference, and only the test's is
    // left.
    EXPECT_EQ(one->getRetainCount(), 1);
    // The list needs one common type, hence the casts to the base class.
    for (OSObject* o : {static_cast<OSObject*>(one), static_cast<OSObject*>(two),
                        static_cast<OSObject*>(key), static_cast<OSObject*>(lookup),
                        static_cast<OSObject*>(d)})
        o->release();
}

TEST_F(LibkernTest, CopyCollectionCopiesNestedCollections) {
    OSDictionary* inner = OSDictionary::withCapacity(1);
    OSString* v = OSString::withCString("v");
    inner->setObject("k", v);
    OSDictionary* outer = OSDictionary::withCapacity(1);
    outer->setObject("inner", inner);
    // The copy is a collection of the same kind and belongs to the caller.
    OSDictionary* copy = static_cast<OSDictionary*>(outer->copyCollection());
    ASSERT_NE(copy, nullptr);
    OSDictionary* copiedInner = OSDynamicCast(OSDictionary, copy->getObject("inner"));
    ASSERT_NE(copiedInner, nullptr);
    EXPECT_NE(copiedInner, inner);
    EXPECT_EQ(copiedInner->getObject("k"), v);  // leaves are shared
    EXPECT_TRUE(copy->isEqualTo(outer));
    // Changes the original after the copy was made. The copied dictionary has to stay at one
    // entry, which it could not if the two were shared.
    inner->setObject("extra", v);
    EXPECT_EQ(copiedInner->getCount(), 1u);
    // Comparison goes into nested collections: the outer dictionaries still have the same single
    // key and differ only inside.
    EXPECT_FALSE(copy->isEqualTo(outer));
    for (OSObject* o : {static_cast<OSObject*>(copy), static_cast<OSObject*>(outer),
                        static_cast<OSObject*>(inner), static_cast<OSObject*>(v)})
        o->release();
}

// Leaves the iterator at its end. Each element must be an OSString, since the result of the cast
// is used unchecked; the dictionary fits because it yields its keys.
std::vector<std::string> drain(OSCollectionIterator* it) {
    std::vector<std::string> out;
    while (OSObject* o = it->getNextObject()) out.push_back(OSDynamicCast(OSString, o)->getCStringNoCopy());
    return out;
}

TEST_F(LibkernTest, IteratorWalksEachCollectionInOrderAndResets) {
    OSString* a = OSString::withCString("a");
    OSString* b = OSString::withCString("b");
    OSArray* array = OSArray::withCapacity(2);
    OSSet* set = OSSet::withCapacity(2);
    OSDictionary* dict = OSDictionary::withCapacity(2);
    // b goes in before a, so that insertion order cannot be mistaken for sorted order.
    for (OSString* s : {b, a}) {
        array->setObject(s);
        set->setObject(s);
        dict->setObject(s, kOSBooleanTrue);  // the dictionary yields its keys
    }
    for (OSCollection* c : {static_cast<OSCollection*>(array), static_cast<OSCollection*>(set),
                            static_cast<OSCollection*>(dict)}) {
        OSCollectionIterator* it = OSCollectionIterator::withCollection(c);
        ASSERT_NE(it, nullptr);
        EXPECT_EQ(drain(it), (std::vector<std::string>{"b", "a"}));
        // Once at the end the iterator keeps giving null; only reset() starts it again.
        EXPECT_EQ(it->getNextObject(), nullptr);
        it->reset();
        EXPECT_EQ(drain(it).size(), 2u);
        it->release();
    }
    EXPECT_EQ(OSCollectionIterator::withCollection(nullptr), nullptr);
    for (OSObject* o : {static_cast<OSObject*>(array), static_cast<OSObject*>(set),
                        static_cast<OSObject*>(dict), static_cast<OSObject*>(a),
                        static_cast<OSObject*>(b)})
        o->release();
}

TEST_F(LibkernTest, IteratorBecomesInvalidWhenTheCollectionChanges) {
    OSArray* array = OSArray::withCapacity(2);
    array->setObject(kOSBooleanTrue);
    OSCollectionIterator* it = OSCollectionIterator::withCollection(array);
    EXPECT_EQ(array->getRetainCount(), 2);  // the iterator holds the collection
    EXPECT_TRUE(it->isValid());
    array->setObject(kOSBooleanFalse);
    EXPECT_FALSE(it->isValid());
    // A changed collection ends the walk like its real end does, so a loop that must know the
    // difference has to ask isValid().
    EXPECT_EQ(it->getNextObject(), nullptr);
    // Starts over on the collection as it is now, which makes the iterator valid again.
    it->reset();
    EXPECT_TRUE(it->isValid());
    EXPECT_EQ(it->getNextObject(), kOSBooleanTrue);
    it->release();
    EXPECT_EQ(array->getRetainCount(), 1);
    array->release();
}

// --- Values

TEST_F(LibkernTest, NumberKeepsItsWidth) {
    struct Case { unsigned long long value; unsigned int bits; unsigned long long kept; };
    // Only the low bits of the given width are kept: 0x1FF in 8 bits is 0xFF, and 5, binary 101,
    // in 1 bit is 1. Width 64 is the edge where a mask made by shifting a 64-bit one by the width
    // would be undefined in C++.
    const Case cases[] = {
        {0x1FF, 8, 0xFF}, {0x12345678ABull, 32, 0x345678AB}, {~0ull, 64, ~0ull}, {5, 1, 1},
    };
    for (const Case& c : cases) {
        OSNumber* n = OSNumber::withNumber(c.value, c.bits);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->unsigned64BitValue(), c.kept);
        EXPECT_EQ(n->numberOfBits(), c.bits);
        n->release();
    }
    // The width runs from 1 to 64; outside it no object is made.
    EXPECT_EQ(OSNumber::withNumber(1, 0), nullptr);
    EXPECT_EQ(OSNumber::withNumber(1, 65), nullptr);
    OSNumber* n = OSNumber::withNumber(0xFFFFFFFF, 32);
    n->addValue(1);
    // The sum 0x100000000 is cut to the number's 32 bits, so adding wraps to 0.
    EXPECT_EQ(n->unsigned32BitValue(), 0u);
    OSNumber* same = OSNumber::withNumber(0, 64);
    EXPECT_TRUE(n->isEqualTo(same));  // by value, whatever the width
    n->release();
    same->release();
}

TEST_F(LibkernTest, ValuesCompareByValue) {
    OSString* s = OSString::withCString("MUVVESK");
    OSString* t = OSString::withCString("MUVVESK");
    OSData* d = OSData::withBytes("ab", 2);
    OSData* e = OSData::withBytes("ab", 2);
    EXPECT_TRUE(s->isEqualTo(t));
    EXPECT_TRUE(s->isEqualTo("MUVVESK"));
    // A text that is only the start of the other is not equal to it.
    EXPECT_FALSE(s->isEqualTo("MUVVES"));
    // The cast picks the overload for objects; an object of another class is unequal whatever it
    // holds.
    EXPECT_FALSE(s->isEqualTo(static_cast<OSObject*>(d)));
    EXPECT_TRUE(d->isEqualTo(e));
    EXPECT_TRUE(d->isEqualTo("ab", 2));
    d->appendBytes("c", 1);
    EXPECT_FALSE(d->isEqualTo(e));
    EXPECT_EQ(d->getLength(), 3u);
    // Two bytes from offset 2 would end at 4, past the length of 3. The whole range must fit, as
    // the one-byte request below does.
    EXPECT_EQ(d->getBytesNoCopy(2, 2), nullptr);
    EXPECT_EQ(*static_cast<const char*>(d->getBytesNoCopy(2, 1)), 'c');
    EXPECT_EQ(OSString::withCString(nullptr), nullptr);
    for (OSObject* o : {static_cast<OSObject*>(s), static_cast<OSObject*>(t),
                        static_cast<OSObject*>(d), static_cast<OSObject*>(e)})
        o->release();
}

TEST_F(LibkernTest, BooleansAreSingletonsThatReleaseCannotFree) {
    EXPECT_EQ(OSBoolean::withBoolean(true), kOSBooleanTrue);
    EXPECT_EQ(OSBoolean::withBoolean(false), kOSBooleanFalse);
    EXPECT_TRUE(kOSBooleanTrue->isTrue());
    EXPECT_TRUE(kOSBooleanFalse->isFalse());
    // These releases have no retain to match them. An ordinary object would be gone after the
    // first, while the singletons must outlast careless callers.
    for (int i = 0; i < 3; ++i) kOSBooleanTrue->release();
    EXPECT_TRUE(kOSBooleanTrue->getValue());
    EXPECT_FALSE(kOSBooleanTrue->isEqualTo(kOSBooleanFalse));
}

// --- Atomics and byte order

TEST(OSAtomic, OperationsReturnTheOldValue) {
    // returned is what the call gives back and after what it leaves in memory; both are checked,
    // as a driver may need the value from before the change.
    struct Case {
        const char* name;
        UInt32 start;
        std::function<UInt32(volatile UInt32*)> op;
        UInt32 returned;
        UInt32 after;
    };
    // Each returned equals its start. Arithmetic wraps, so 0 less one leaves 0xFFFFFFFF, and -2
    // added to 7 leaves 5 although the memory is unsigned.
    const Case cases[] = {
        {"increment", 7, [](volatile UInt32* v) { return OSIncrementAtomic(v); }, 7, 8},
        {"decrement", 7, [](volatile UInt32* v) { return OSDecrementAtomic(v); }, 7, 6},
        {"decrement wraps", 0, [](volatile UInt32* v) { return OSDecrementAtomic(v); }, 0, 0xFFFFFFFF},
        {"add", 7, [](volatile UInt32* v) { return OSAddAtomic(5, v); }, 7, 12},
        {"add negative", 7, [](volatile UInt32* v) { return OSAddAtomic(-2, v); }, 7, 5},
        {"or", 0x0F, [](volatile UInt32* v) { return OSBitOrAtomic(0xF0, v); }, 0x0F, 0xFF},
        {"and", 0xFF, [](volatile UInt32* v) { return OSBitAndAtomic(0x0F, v); }, 0xFF, 0x0F},
        {"and 0 reads and clears", 0x81, [](volatile UInt32* v) { return OSBitAndAtomic(0, v); }, 0x81, 0},
        {"xor", 0xFF, [](volatile UInt32* v) { return OSBitXorAtomic(0x0F, v); }, 0xFF, 0xF0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        volatile UInt32 v = c.start;
        EXPECT_EQ(c.op(&v), c.returned);
        EXPECT_EQ(v, c.after);
    }
}

TEST(OSAtomic, CompareAndSwapOnlyFromTheExpectedValue) {
    volatile UInt32 selected = 0;
    // The arguments are the expected value, the new value and the address.
    EXPECT_TRUE(OSCompareAndSwap(0, 1, &selected));
    EXPECT_EQ(selected, 1u);
    EXPECT_FALSE(OSCompareAndSwap(0, 1, &selected));  // a second instance loses
    EXPECT_EQ(selected, 1u);
    // The same calls work on signed memory: the old -1 comes back and 0 stays behind.
    volatile SInt32 s = -1;
    EXPECT_EQ(OSIncrementAtomic(&s), -1);
    EXPECT_EQ(s, 0);
    volatile UInt64 wide = 1;
    // A value above 32 bits shows that the full width is swapped and returned; cut to 32 bits it
    // would be 0.
    EXPECT_TRUE(OSCompareAndSwap64(1, 1ull << 40, &wide));
    EXPECT_EQ(OSAddAtomic64(1, &wide), 1ull << 40);
}

TEST(OSAtomic, ConcurrentUpdatesLoseNothing) {
    volatile SInt32 counter = 0;
    volatile UInt32 bits = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is copied because the loop goes on changing it while the thread runs; the counters are
        // shared by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10000; ++i) OSIncrementAtomic(&counter);
            // Each thread sets a bit of its own, 0 to 7, so a lost update would leave a gap in
            // 0xFF.
            OSBitOrAtomic(1u << t, &bits);
        });
    }
    // After the joins nothing writes any more, and the plain reads below see the final values.
    for (auto& th : threads) th.join();
    EXPECT_EQ(counter, 80000);
    EXPECT_EQ(bits, 0xFFu);
}

TEST(OSByteOrder, SwapsAndBusOrder) {
    EXPECT_EQ(OSSwapInt16(0x1234), 0x3412);
    EXPECT_EQ(OSSwapInt32(0x12345678u), 0x78563412u);
    EXPECT_EQ(OSSwapInt64(0x0102030405060708ull), 0x0807060504030201ull);
    UInt32 host = 0xFFFFE000u;
    UInt32 big = OSSwapHostToBigInt32(host);
    const UInt8* bytes = reinterpret_cast<const UInt8*>(&big);
    // Looks at the bytes in memory: big-endian order puts the most significant byte, 0xFF, first
    // and the 0x00 last.
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[3], 0x00);
    EXPECT_EQ(OSSwapBigToHostInt32(big), host);
    EXPECT_EQ(OSSwapBigToHostInt64(OSSwapHostToBigInt64(0x1122334455667788ull)), 0x1122334455667788ull);
    // Holds on a little-endian host only, where this conversion leaves the value as it is.
    EXPECT_EQ(OSSwapHostToLittleInt32(host), host);
}

}  // namespace
