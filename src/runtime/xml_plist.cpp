/*
 * Finds elements by plain substring search for their literal opening and closing tags; no tree is
 * built. A reader keeps one cursor into its text and sequential reads move it behind the element
 * found, so they must follow the order in which the elements were written. Write calls append to
 * that same text, and escaping string values keeps them from being taken for tags later. The
 * dictionary loads a database block through this reader into a sorted map, notes changes in a
 * flag, and on saving writes the whole map back through the writer.
 */
#include "runtime/xml_plist.h"

#include <climits>
#include <cstring>
#include <sstream>
#include <string_view>

#include "platform/win32/hex_digits.h"
#include "platform/win32/utf.h"
#include "runtime/file_record_services.h"

// ---- UXMLUtils ----

namespace {

std::string OpeningTag(const std::string& tag)
{
    return "<" + tag + ">";
}
std::string ClosingTag(const std::string& tag)
{
    return "</" + tag + ">";
}

[[noreturn]] void ThrowNotFound(const std::string& tag)
{
    throw UXMLUtils::Exception("Value not found. Asked for: " + tag);
}

// Decodes "#123" or "#x1F" (the text between '&' and ';'); false when it is
// not a valid Unicode scalar value.
bool NumericReference(const std::string& body, uint32_t& codePoint)
{
    if (body.size() < 2 || body[0] != '#') return false;
    const bool hex = body[1] == 'x' || body[1] == 'X';
    const size_t first = hex ? 2 : 1;
    // At most eight digits keep the value inside 32 bits: FFFFFFFF in hex and 99999999 in decimal
    // both fit.
    if (first >= body.size() || body.size() - first > 8) return false;
    uint32_t value = 0;
    for (size_t k = first; k < body.size(); ++k) {
        const int digit = plat::HexDigitValue(body[k]);
        if (digit < 0 || (!hex && digit > 9)) return false;
        value = value * (hex ? 16 : 10) + uint32_t(digit);
    }
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    codePoint = value;
    return true;
}

}  // namespace

// Steps over one more closing tag for each nested opening tag. With tag "a" and
// "<a>x<a>y</a>z</a>", the closing tag at 8 lies behind a nested opening at 4, so the search goes
// on to the one at 13: inner becomes "x<a>y</a>z" and the cursor 17. A missing opening tag leaves
// the cursor alone, but a missing closing tag throws after it has moved. In both cases inner keeps
// its old text.
void UXMLUtils::FindElement(std::string& inner, const std::string& tag, const std::string& xml, size_t& cursor)
{
    const std::string open = OpeningTag(tag);
    const std::string close = ClosingTag(tag);
    if (cursor > xml.size()) ThrowNotFound(tag);

    size_t openAt = xml.find(open, cursor);
    if (openAt == std::string::npos) ThrowNotFound(tag);
    const size_t innerStart = openAt + open.size();
    size_t scan = innerStart;
    cursor = innerStart;

    size_t closeAt;
    for (;;) {
        closeAt = xml.find(close, cursor);
        if (closeAt == std::string::npos) ThrowNotFound(tag);
        cursor = closeAt + close.size();
        size_t nested = xml.find(open, scan);
        if (nested == std::string::npos || nested >= closeAt) break;
        scan = nested + open.size();  // that closing tag ends a nested element
    }
    inner = xml.substr(innerStart, closeAt - innerStart);
}

void UXMLUtils::FindFirstElement(std::string& inner, const std::string& tag, const std::string& xml)
{
    size_t cursor = 0;
    FindElement(inner, tag, xml, cursor);
}

// Takes everything up to the '>', quotes included: prefix "<a " on "<a id="5">" gives "id="5"".
// When the prefix or the '>' is missing, the cursor stays where it was.
void UXMLUtils::AttributeText(std::string& out, const std::string& xml, size_t& cursor, const std::string& prefix)
{
    out.clear();
    if (cursor > xml.size()) return;
    size_t at = xml.find(prefix, cursor);
    if (at == std::string::npos) return;
    size_t start = at + prefix.size();
    size_t end = xml.find('>', start);
    if (end == std::string::npos) return;
    out = xml.substr(start, end - start);
    cursor = end + 1;
}

void UXMLUtils::ReadStringElement(const std::string& xml, std::string& out)
{
    std::string inner;
    FindFirstElement(inner, "string", xml);
    out = XmlUnescape(inner);
}

int32_t UXMLUtils::ReadI4Element(const std::string& xml)
{
    std::string inner;
    FindFirstElement(inner, "i4", xml);
    return XmlTextToI4(inner);
}

bool UXMLUtils::ReadBooleanElement(const std::string& xml)
{
    std::string inner;
    FindFirstElement(inner, "boolean", xml);
    // The comparison is exact, so "true" or " 1" reads as false.
    return inner == "1";
}

// With '<' escaped, a written value cannot contain a literal tag that FindElement would match.
// Quotes stay as they are, since values are written between tags and not into attributes.
std::string UXMLUtils::XmlEscape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// Decodes in a single pass and does not look at its own output again, so "&amp;lt;" becomes "&lt;"
// and not "<". This is what makes it undo XmlEscape exactly.
std::string UXMLUtils::XmlUnescape(const std::string& text)
{
    if (text.find('&') == std::string::npos) return text;
    std::string out;
    out.reserve(text.size());
    size_t k = 0;
    while (k < text.size()) {
        if (text[k] != '&') {
            out.push_back(text[k++]);
            continue;
        }
        // An entity is at most 12 bytes from its '&' to its ';': look no
        // further, so that a text full of '&' stays linear.
        const std::string_view window = std::string_view(text).substr(k, 13);
        const size_t semicolon = window.find(';', 1);
        if (semicolon != std::string_view::npos) {
            const std::string body(window.substr(1, semicolon - 1));
            uint32_t codePoint = 0;
            const char* named = body == "amp"    ? "&"
                                : body == "lt"   ? "<"
                                : body == "gt"   ? ">"
                                : body == "quot" ? "\""
                                : body == "apos" ? "'"
                                                 : nullptr;
            if (named) {
                out += named;
                k += semicolon + 1;
                continue;
            }
            if (NumericReference(body, codePoint)) {
                plat::AppendUtf8(codePoint, out);
                k += semicolon + 1;
                continue;
            }
        }
        out.push_back(text[k++]);  // not an entity: keep the '&'
    }
    return out;
}

// An empty element answers false just like the end of the text, but the cursor is then already
// behind it, so another call goes on with the next element.
bool UXMLUtils::ElementIterator::Next(std::string& inner)
{
    try {
        FindElement(inner, mTag, mXml, mCursor);
    } catch (const Exception&) {
        return false;
    }
    return !inner.empty();
}

int32_t XmlTextToI4(const std::string& text)
{
    size_t k = 0;
    while (k < text.size() && (text[k] == ' ' || (text[k] >= '\t' && text[k] <= '\r')))
        ++k;
    bool negative = false;
    if (k < text.size() && (text[k] == '+' || text[k] == '-')) negative = text[k++] == '-';
    int64_t value = 0;
    for (; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k) {
        value = value * 10 + (text[k] - '0');
        // The limit is one above INT32_MAX so that "-2147483648" is read exactly. Anything larger
        // is clamped below whatever digits follow, and stopping here keeps the 64-bit value from
        // overflowing: "99999999999" stops at 9999999999 and returns INT32_MAX.
        if (value > int64_t(INT32_MAX) + 1) break;
    }
    if (negative) value = -value;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return int32_t(value);
}

// ---- XmlPList ----

void XmlPList::NewDocument()
{
    mText = kDeclaration;
    mCursor = 0;
}

void XmlPList::NewDocumentWith(const char* text)
{
    mText = kDeclaration;
    if (text) mText += text;
    mCursor = 0;
}

void XmlPList::Clear()
{
    mText.clear();
    mCursor = 0;
}

bool XmlPList::SkipDeclaration()
{
    size_t start = mText.find("<?xml");
    if (start == std::string::npos) return false;
    size_t end = mText.find("?>", start);
    if (end == std::string::npos) return false;
    mCursor = end + 2;
    return true;
}

// Leaves out unchanged when the element is missing and sets it to empty when the element is empty;
// the answer is false for both.
bool XmlPList::ReadOptional(const char* tag, std::string& out)
{
    try {
        UXMLUtils::FindElement(out, tag, mText, mCursor);
    } catch (const UXMLUtils::Exception&) {
        return false;
    }
    return !out.empty();
}

bool XmlPList::ReadKey(std::string& out)
{
    std::string raw;
    bool found = ReadOptional("key", raw);
    out = UXMLUtils::XmlUnescape(raw);
    return found;
}

bool XmlPList::ReadArray(std::string& out)
{
    return ReadOptional("array", out);
}

void XmlPList::ReadString(std::string& out)
{
    std::string raw;
    UXMLUtils::FindElement(raw, "string", mText, mCursor);
    out = UXMLUtils::XmlUnescape(raw);
}

// Unlike ReadKey, this answers true for an empty element, so a pair with an empty value does not
// end the loop in Parse.
bool XmlPList::TryReadString(std::string& out)
{
    try {
        ReadString(out);
    } catch (const UXMLUtils::Exception&) {
        return false;
    }
    return true;
}

void XmlPList::ReadBoolean(bool& out)
{
    std::string raw;
    UXMLUtils::FindElement(raw, "boolean", mText, mCursor);
    out = raw == "1";
}

void XmlPList::ReadI4(int32_t& out)
{
    std::string raw;
    UXMLUtils::FindElement(raw, "i4", mText, mCursor);
    out = XmlTextToI4(raw);
}

void XmlPList::ReadElement(const std::string& tag, std::string& out) const
{
    UXMLUtils::FindFirstElement(out, tag, mText);
}

void XmlPList::WriteKeyString(const std::string& key, const std::string& value)
{
    WriteElement("key", key);
    WriteString(value);
}

void XmlPList::WriteKeyBoolean(const std::string& key, bool value)
{
    WriteElement("key", key);
    WriteBoolean(value);
}

void XmlPList::WriteKeyI4(const std::string& key, int32_t value)
{
    WriteElement("key", key);
    WriteI4(value);
}

std::string XmlPList::WithoutDeclaration() const
{
    const std::string declaration = kDeclaration;
    // Only the exact kDeclaration at the very start is cut off; text with another declaration, or
    // none, is returned whole.
    if (mText.compare(0, declaration.size(), declaration) == 0) return mText.substr(declaration.size());
    return mText;
}

// Because the inner markup is escaped, its tags become "&lt;key&gt;" and a reader of the outer
// text does not mistake them for its own keys. WriteElementPList, in contrast, embeds them as real
// elements.
void XmlPList::WriteKeyPList(const std::string& key, const XmlPList& other)
{
    WriteElement("key", key);
    WriteString(other.WithoutDeclaration());
}

void XmlPList::WriteString(const std::string& value)
{
    WriteElement("string", value);
}

void XmlPList::WriteBoolean(bool value)
{
    WriteElement("boolean", value ? "1" : "0");
}

void XmlPList::WriteI4(int32_t value)
{
    WriteElementValue("i4", value);
}

void XmlPList::OpenTag(const std::string& tag)
{
    mText += OpeningTag(tag);
}

void XmlPList::CloseTag(const std::string& tag)
{
    mText += ClosingTag(tag);
}

void XmlPList::WriteElement(const std::string& tag, const std::string& text)
{
    OpenTag(tag);
    mText += UXMLUtils::XmlEscape(text);
    CloseTag(tag);
}

void XmlPList::WriteElementValue(const std::string& tag, int32_t value)
{
    OpenTag(tag);
    mText += std::to_string(value);
    CloseTag(tag);
}

void XmlPList::WriteElementPList(const std::string& tag, const XmlPList& other)
{
    OpenTag(tag);
    mText += other.WithoutDeclaration();
    CloseTag(tag);
}

void XmlPList::OpenArray()
{
    OpenTag("array");
}

void XmlPList::CloseArray()
{
    CloseTag("array");
}

// ---- MetaDictionary ----

MetaDictionary::~MetaDictionary()
{
    // A dictionary that was only loaded and read is not written back.
    if (!mChanged) return;
    try {
        (void)Save();  // best effort: a destructor has no one to tell
    } catch (...) {
        // A destructor must not throw; the write is best effort here.
    }
}

void MetaDictionary::Load(uint32_t id)
{
    // Set before the early returns, so a later Save writes under this id even if nothing could be
    // read.
    mID = id;
    if (mBlock || id == 0) return;
    void* data = nullptr;
    uint32_t length = 0;
    int result = GetFileRecordServices().DB_Var_Retrieve(id, dbTypeMetaData, &data, &length, nullptr);
    // Takes ownership before the result is checked, so the block is freed on every return. mBlock
    // is set only on success, which lets a later Load try again after a failure.
    std::unique_ptr<char, FreeBlock> block(static_cast<char*>(data));
    if (result != 0 || !block || length == 0) return;
    mBlock = std::move(block);
    mBlockLength = length;
    Parse();
}

// Reads key and string in turn and stops at the first missing or empty key, or when no string
// follows. It does not set mChanged, so loading alone causes no write.
void MetaDictionary::Parse()
{
    if (!mBlock) return;
    // The block may end in a NUL written by older versions; stop there.
    size_t length = ::strnlen(mBlock.get(), mBlockLength);
    XmlPList reader(mBlock.get(), length);
    reader.SkipDeclaration();
    std::string key, value;
    while (reader.ReadKey(key)) {
        if (!reader.TryReadString(value)) break;
        mPairs.emplace(key, value);
    }
}

void MetaDictionary::ToXML(std::string& out) const
{
    XmlPList writer;
    writer.NewDocument();
    for (const auto& [key, value] : mPairs)
        writer.WriteKeyString(key, value);
    out = writer.Text();
}

int MetaDictionary::Save()
{
    std::string text;
    ToXML(text);
    return GetFileRecordServices().DB_Var_SetData(mID, dbTypeMetaData, text.data(), uint32_t(text.size()), 0);
}

// Does not overwrite: a key already present keeps its value, though the dictionary still counts as
// changed. Use SetValue to replace one.
void MetaDictionary::Insert(const std::string& key, const std::string& value)
{
    mPairs.emplace(key, value);
    mChanged = true;
}

void MetaDictionary::InsertAll(const MetaPairs& pairs)
{
    for (const auto& [key, value] : pairs)
        Insert(key, value);
    mChanged = true;
}

void MetaDictionary::SetValue(const std::string& key, const std::string& value)
{
    auto found = mPairs.find(key);
    // SetValue does not add keys; an unknown key changes nothing and leaves the flag alone.
    if (found == mPairs.end()) return;
    found->second = value;
    mChanged = true;
}

bool MetaDictionary::SetValueAt(size_t index, const std::string& value)
{
    // Index 0 is refused because positions start at 1. They follow key order, so inserting or
    // removing a smaller key shifts them.
    if (index == 0 || index > mPairs.size()) return false;
    std::next(mPairs.begin(), std::ptrdiff_t(index - 1))->second = value;
    mChanged = true;
    return true;
}

bool MetaDictionary::Remove(const std::string& key)
{
    mChanged = true;
    return mPairs.erase(key) > 0;
}

bool MetaDictionary::GetAt(size_t index, MetaPair& out) const
{
    if (index == 0 || index > mPairs.size()) return false;
    out = *std::next(mPairs.begin(), std::ptrdiff_t(index - 1));
    return true;
}

// The index fits GetAt and SetValueAt: with keys a, b and c, finding "b" gives 2. Nothing is
// written to out or index when the key is missing.
bool MetaDictionary::Find(const std::string& key, MetaPair& out, size_t& index) const
{
    auto found = mPairs.find(key);
    if (found == mPairs.end()) return false;
    out = *found;
    index = size_t(std::distance(mPairs.begin(), found)) + 1;
    return true;
}

// The stream's default precision keeps six significant digits, so 3.14159265 is stored as
// "3.14159". A key already in the map keeps its text.
void InsertRealText(MetaPairs& pairs, const std::string& key, double value)
{
    std::ostringstream text;
    text << value;
    pairs.emplace(key, text.str());
}

void InsertIntegerText(MetaPairs& pairs, const std::string& key, int64_t value)
{
    std::ostringstream text;
    text << value;
    pairs.emplace(key, text.str());
}
