/*
 * Turns an XML property list into a tree of libkern objects. TinyXML-2 first parses the whole
 * text, then a Reader descends recursively from the single element inside <plist>, building
 * dictionaries and arrays from their children. The first failure ends the whole parse: each level
 * releases its partly built container and passes null up, and the error text keeps the line where
 * the trouble was found.
 */
#include <platform/kernel/PropertyList.h>

#include <libkern/c++/OSContainers.h>

#include <tinyxml2.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform {
namespace kernel {
namespace {

using tinyxml2::XMLElement;

class Reader {
public:
    explicit Reader(std::string* error) : fError(error) {}

    OSObject* parseDocument(tinyxml2::XMLDocument& doc) {
        const XMLElement* root = doc.RootElement();
        if (!root || std::strcmp(root->Name(), "plist") != 0) return fail(root, "no <plist> element");
        const XMLElement* top = root->FirstChildElement();
        if (!top) return fail(root, "empty <plist>");
        if (top->NextSiblingElement()) return fail(top, "more than one top object");
        return parse(top);
    }

private:
    // Chooses the object type by element name, which is case-sensitive. Null means failure, with
    // the message already recorded, so callers only need to clean up.
    OSObject* parse(const XMLElement* e) {
        const char* name = e->Name();
        if (!std::strcmp(name, "dict")) return parseDict(e);
        if (!std::strcmp(name, "array")) return parseArray(e);
        if (!std::strcmp(name, "string")) return OSString::withCString(text(e));
        if (!std::strcmp(name, "integer")) return parseInteger(e);
        if (!std::strcmp(name, "true")) return OSBoolean::withBoolean(true);
        if (!std::strcmp(name, "false")) return OSBoolean::withBoolean(false);
        if (!std::strcmp(name, "data")) return parseData(e);
        return fail(e, std::string("unsupported element <") + name + ">");
    }

    OSObject* parseDict(const XMLElement* e) {
        // The 4 is a starting capacity and not a limit.
        OSDictionary* dict = OSDictionary::withCapacity(4);
        // Takes the children in pairs. The body moves key on to the value element, and the loop
        // step then goes to the next key.
        for (const XMLElement* key = e->FirstChildElement(); key;
             key = key->NextSiblingElement()) {
            const XMLElement* value = key->NextSiblingElement();
            if (std::strcmp(key->Name(), "key") != 0) return abandon(dict, fail(key, "expected <key>"));
            if (!value) return abandon(dict, fail(key, "key without a value"));
            OSObject* object = parse(value);
            // The nested parse has already set the error, and passing null directly keeps its more
            // exact line number.
            if (!object) return abandon(dict, nullptr);
            // If a key appears twice, the later value replaces the earlier one.
            dict->setObject(text(key), object);
            object->release();
            key = value;
        }
        return dict;
    }

    OSObject* parseArray(const XMLElement* e) {
        OSArray* array = OSArray::withCapacity(4);
        for (const XMLElement* item = e->FirstChildElement(); item;
             item = item->NextSiblingElement()) {
            OSObject* object = parse(item);
            if (!object) return abandon(array, nullptr);
            array->setObject(object);
            object->release();
        }
        return array;
    }

    OSObject* parseInteger(const XMLElement* e) {
        // A missing text becomes an empty string, which converts no digits and is refused below.
        const char* s = text(e);
        while (*s == ' ' || *s == '\t' || *s == '\n') ++s;
        char* end = nullptr;
        // strtoll and strtoull set errno on overflow but never clear it, so an old ERANGE would
        // otherwise reject a good number.
        errno = 0;
        // Negative text goes through strtoll so that its range is checked as signed; the cast then
        // keeps the two's complement bits, making -1 the largest 64-bit value. Base 0 also accepts
        // hexadecimal, so 0x1F reads as 31, and takes a leading 0 as octal.
        unsigned long long value =
            *s == '-' ? static_cast<unsigned long long>(std::strtoll(s, &end, 0))
                      : std::strtoull(s, &end, 0);
        while (end && (*end == ' ' || *end == '\t' || *end == '\n')) ++end;
        // Leading blanks are already skipped, so end == s means that no digits were read. Anything
        // but blanks after the number makes it invalid.
        if (end == s || !end || *end || errno == ERANGE) return fail(e, "bad integer");
        return OSNumber::withNumber(value, 64);
    }

    OSObject* parseData(const XMLElement* e) {
        std::string bytes;
        // held gathers 6 bits per character, and bits counts how many of its low bits are not yet
        // written out.
        unsigned int bits = 0, held = 0;
        for (const char* p = text(e); *p; ++p) {
            int v = base64Value(*p);
            if (v == kSkip) continue;
            // Padding ends the data, and the text after it is not looked at. Leftover bits that do
            // not fill a byte are dropped.
            if (v == kPad) break;
            if (v < 0) return fail(e, "bad base64 data");
            held = held << 6 | static_cast<unsigned int>(v);
            bits += 6;
            // For "TQ==", T is 19 and Q is 16, so held is 19 << 6 | 16 = 1232 with 12 bits.
            // Shifting right by 4 gives 77, the one byte, and the 4 remaining bits are discarded
            // at the padding. Older bits left in held are masked off by 0xFF.
            if (bits >= 8) {
                bits -= 8;
                bytes.push_back(static_cast<char>(held >> bits & 0xFF));
            }
        }
        return OSData::withBytes(bytes.data(), static_cast<unsigned int>(bytes.size()));
    }

    // Both are negative like the -1 for a bad character, so parseData has to test for them before
    // it tests v < 0.
    static constexpr int kSkip = -2, kPad = -3;
    static int base64Value(char c) {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        if (c == '=') return kPad;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return kSkip;
        return -1;
    }

    // GetText returns null for an element without text, such as an empty <string>; the empty
    // string spares callers that check.
    static const char* text(const XMLElement* e) {
        const char* t = e->GetText();
        return t ? t : "";
    }

    // Lets a caller release its container and return in one statement. The result is null at each
    // call here.
    static OSObject* abandon(OSObject* partial, OSObject* result) {
        partial->release();
        return result;
    }

    // Always returns null, so that it can stand directly in a return statement. The error pointer
    // is optional.
    OSObject* fail(const XMLElement* at, const std::string& what) {
        if (fError)
            *fError = "line " + std::to_string(at ? at->GetLineNum() : 0) + ": " + what;
        return nullptr;
    }

    std::string* fError;
};

OSObject* parseLoaded(tinyxml2::XMLDocument& doc, tinyxml2::XMLError loaded, std::string* error) {
    // Malformed XML or an unreadable file is reported in TinyXML-2's own words, before any object
    // has been made.
    if (loaded != tinyxml2::XML_SUCCESS) {
        if (error) *error = doc.ErrorStr();
        return nullptr;
    }
    return Reader(error).parseDocument(doc);
}

}  // namespace

OSObject* PropertyList::parseFile(const std::string& path, std::string* error) {
    tinyxml2::XMLDocument doc;
    return parseLoaded(doc, doc.LoadFile(path.c_str()), error);
}

OSObject* PropertyList::parseXML(const std::string& xml, std::string* error) {
    tinyxml2::XMLDocument doc;
    return parseLoaded(doc, doc.Parse(xml.c_str(), xml.size()), error);
}

}  // namespace kernel
}  // namespace platform
