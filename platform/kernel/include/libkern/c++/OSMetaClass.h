// Run-time class information of the kernel's object system: every class
// declared with the macros below has one OSMetaClass, registered by name, so
// that matching can test inheritance by class name and instantiate a driver
// class from the name in its personality.
//
// In the class body:      OSDeclareDefaultStructors(MyDriver)
// In one source file:     OSDefineMetaClassAndStructors(MyDriver, IOService)
// (Abstract classes: OSDeclareAbstractStructors / OSDefineMetaClassAndAbstractStructors.)
// The macros supply the constructor and destructor; classes initialise in
// init() and clean up in free().
//
// Registration happens in static constructors, so a driver kept in a static
// library must be linked whole (object library or WHOLE_ARCHIVE), or classes
// that nothing names directly never register.
#pragma once

#include <libkern/OSTypes.h>

#include <type_traits>

class OSObject;

class OSMetaClass {
public:
    using AllocFunction = OSObject* (*)();

    OSMetaClass(const char* className, const OSMetaClass* superClass, AllocFunction alloc);
    OSMetaClass(const OSMetaClass&) = delete;
    OSMetaClass& operator=(const OSMetaClass&) = delete;

    const char* getClassName() const { return fClassName; }
    const OSMetaClass* getSuperClass() const { return fSuperClass; }

    // A new instance with a retain count of 1; null for an abstract class.
    OSObject* alloc() const;

    // True when this class is other, or derives from it.
    bool inheritsFrom(const OSMetaClass* other) const;
    bool inheritsFrom(const char* className) const;

    static const OSMetaClass* getMetaClassWithName(const char* className);
    static OSObject* allocClassWithName(const char* className);

private:
    const char* fClassName;
    const OSMetaClass* fSuperClass;
    AllocFunction fAlloc;
};

#define OSDeclareCommonStructors(className)              \
public:                                                  \
    static const OSMetaClass gMetaClass;                 \
    static const OSMetaClass* const metaClass;           \
    const OSMetaClass* getMetaClass() const override;    \
    className();                                         \
    className(const className&) = delete;                \
    className& operator=(const className&) = delete;     \
                                                         \
protected:                                               \
    ~className() override;                               \
                                                         \
public:

#define OSDeclareDefaultStructors(className) OSDeclareCommonStructors(className)
#define OSDeclareAbstractStructors(className) OSDeclareCommonStructors(className)

#define OSDefineMetaClassWithAlloc(className, superClassName, allocFunction)                  \
    const OSMetaClass className::gMetaClass(#className, &superClassName::gMetaClass,          \
                                            allocFunction);                                   \
    const OSMetaClass* const className::metaClass = &className::gMetaClass;                   \
    const OSMetaClass* className::getMetaClass() const { return &gMetaClass; }                \
    className::className() : superClassName() {}                                              \
    className::~className() {}

#define OSDefineMetaClassAndStructors(className, superClassName) \
    OSDefineMetaClassWithAlloc(className, superClassName,         \
                               []() -> OSObject* { return new className; })

#define OSDefineMetaClassAndAbstractStructors(className, superClassName) \
    OSDefineMetaClassWithAlloc(className, superClassName, nullptr)

namespace libkern_detail {
template <class T, class U>
using CastResult = std::conditional_t<std::is_const_v<U>, const T*, T*>;

template <class T, class U>
inline CastResult<T, U> dynamicCast(U* object) {
    if (!object || !object->getMetaClass()->inheritsFrom(&T::gMetaClass)) return nullptr;
    // Through the root, so that casts between sibling classes compile too.
    return static_cast<CastResult<T, U>>(static_cast<CastResult<OSObject, U>>(object));
}
}  // namespace libkern_detail

// The object as a type, or null when it is null or of another class.
#define OSDynamicCast(type, object) (::libkern_detail::dynamicCast<type>(object))

// A new instance of type with a retain count of 1, or null.
#define OSTypeAlloc(type) (static_cast<type*>((type::metaClass)->alloc()))
