// A minimal XML property-list reader and writer, and the meta dictionary that
// stores a record's key/value metadata as such a list in the variable-length
// data table (data type 'meta').
//
// The "meta" text is the declaration followed, for every pair in key order, by
// <key>k</key><string>v</string>: no root element, no white space. Keys and
// values are escaped on write ('&', '<', '>') and unescaped on read, so every
// text reads back as it was written; text without those characters is written
// byte for byte as before.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

class UXMLUtils {
public:
    // Thrown when an element is missing: "Value not found. Asked for: <tag>".
    class Exception : public std::runtime_error {
    public:
        explicit Exception(const std::string& text) : std::runtime_error(text) {}
        std::string GetText() const { return what(); }
    };

    // The inner text of the next <tag>...</tag> at or after `cursor` (nested
    // elements of the same name included); the cursor moves behind its closing
    // tag. Attributes are not recognised. Throws Exception when missing.
    static void FindElement(std::string& inner, const std::string& tag, const std::string& xml, size_t& cursor);
    static void FindFirstElement(std::string& inner, const std::string& tag, const std::string& xml);

    // The text between the end of the next `prefix` and the next '>'; the
    // cursor moves behind that '>'. Empty when either is missing; never throws.
    static void AttributeText(std::string& out, const std::string& xml, size_t& cursor, const std::string& prefix);

    // The first "string" element's text (unescaped); the first "i4" element as
    // a decimal integer; true when the first "boolean" element holds "1".
    // Each throws Exception when the element is missing.
    static void ReadStringElement(const std::string& xml, std::string& out);
    static int32_t ReadI4Element(const std::string& xml);
    static bool ReadBooleanElement(const std::string& xml);

    // '&' -> "&amp;", '<' -> "&lt;", '>' -> "&gt;".
    static std::string XmlEscape(const std::string& text);
    // The reverse of XmlEscape, also for "&quot;", "&apos;" and numeric
    // character references; anything else that starts with '&' stays as it is.
    static std::string XmlUnescape(const std::string& text);

    // Walks the elements of one tag in turn.
    class ElementIterator {
    public:
        ElementIterator(std::string tag, std::string xml) : mTag(std::move(tag)), mXml(std::move(xml)) {}
        // The next element's inner text; true when it is not empty.
        bool Next(std::string& inner);

    private:
        std::string mTag;
        std::string mXml;
        size_t mCursor = 0;
    };
};

// Converts like the C library's atoi, without its undefined overflow: leading
// white space, an optional sign, then digits; clamped to the int32 range.
int32_t XmlTextToI4(const std::string& text);

class XmlPList {
public:
    static constexpr const char* kDeclaration = "<?xml version=\"1.0\"?>";

    XmlPList() = default;
    explicit XmlPList(std::string text) : mText(std::move(text)) {}
    XmlPList(const char* text, size_t length) : mText(text ? std::string(text, length) : std::string()) {}

    // Writers start from the declaration (and the given text), cursor 0.
    void NewDocument();
    void NewDocumentWith(const char* text);
    void Clear();

    // Puts the cursor behind the XML declaration; false when there is none.
    bool SkipDeclaration();

    // Read the next element from the cursor. ReadKey/ReadArray/TryReadString
    // answer false when it is missing or empty; the others throw
    // UXMLUtils::Exception when it is missing. Keys and strings are unescaped.
    bool ReadKey(std::string& out);
    bool ReadArray(std::string& out);
    void ReadString(std::string& out);
    bool TryReadString(std::string& out);
    void ReadBoolean(bool& out);
    void ReadI4(int32_t& out);
    // The first element with that tag anywhere in the text, raw; the cursor is
    // neither used nor moved. Throws when missing.
    void ReadElement(const std::string& tag, std::string& out) const;

    void WriteKeyString(const std::string& key, const std::string& value);
    void WriteKeyBoolean(const std::string& key, bool value);
    void WriteKeyI4(const std::string& key, int32_t value);
    // A "string" element holding the other document's text without its
    // declaration, escaped like any other string.
    void WriteKeyPList(const std::string& key, const XmlPList& other);
    void WriteString(const std::string& value);
    void WriteBoolean(bool value);
    void WriteI4(int32_t value);
    void OpenTag(const std::string& tag);
    void CloseTag(const std::string& tag);
    // An element around the (escaped) text, a number, or the other document's
    // markup without its declaration (as child elements, not escaped).
    void WriteElement(const std::string& tag, const std::string& text);
    void WriteElementValue(const std::string& tag, int32_t value);
    void WriteElementPList(const std::string& tag, const XmlPList& other);
    void OpenArray();
    void CloseArray();

    const std::string& Text() const { return mText; }
    size_t Cursor() const { return mCursor; }

private:
    std::string WithoutDeclaration() const;
    bool ReadOptional(const char* tag, std::string& out);

    std::string mText;
    size_t mCursor = 0;
};

using MetaPairs = std::map<std::string, std::string>;
using MetaPair = std::pair<std::string, std::string>;

// The metadata of one record, kept under its variable-data id with the data
// type 'meta'. Saved by the destructor when something changed it.
class MetaDictionary {
public:
    MetaDictionary() = default;
    MetaDictionary(const MetaDictionary&) = delete;
    MetaDictionary& operator=(const MetaDictionary&) = delete;
    ~MetaDictionary();

    // Binds the dictionary to `id` and, unless a block is loaded already, reads
    // and parses that id's data. A failed read leaves the pairs unchanged.
    void Load(uint32_t id);
    // Adds the pairs of the loaded block (a key already held keeps its value).
    void Parse();
    // Writes the pairs under the id; the result of the database write.
    [[nodiscard]] int Save();
    void ToXML(std::string& out) const;

    void Insert(const std::string& key, const std::string& value);
    void InsertAll(const MetaPairs& pairs);
    void SetValue(const std::string& key, const std::string& value);
    bool SetValueAt(size_t index, const std::string& value);  // 1-based
    bool Remove(const std::string& key);
    bool GetAt(size_t index, MetaPair& out) const;  // 1-based, key order
    bool Find(const std::string& key, MetaPair& out, size_t& index) const;

    size_t Count() const { return mPairs.size(); }
    uint32_t GetID() const { return mID; }
    bool IsChanged() const { return mChanged; }
    const MetaPairs& Pairs() const { return mPairs; }

private:
    struct FreeBlock {
        void operator()(void* block) const { std::free(block); }
    };

    uint32_t mID = 0;
    std::unique_ptr<char, FreeBlock> mBlock;
    uint32_t mBlockLength = 0;
    MetaPairs mPairs;
    bool mChanged = false;
};

// Add (key, the number's text as a stream writes it) to a map of pairs.
void InsertRealText(MetaPairs& pairs, const std::string& key, double value);
void InsertIntegerText(MetaPairs& pairs, const std::string& key, int64_t value);
