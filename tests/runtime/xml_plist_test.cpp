/*
 * Checks the key and string dictionary that is stored as XML text in file records, and below it
 * the XML helpers and the sequential plist writer and reader. The dictionary tests run against a
 * fake record store, declared before the dictionaries because their destructors may still save to
 * it. Stored texts are read back by a second dictionary and, in one test, by Python's XML parser.
 * The other tests cover nesting, escaping, missing elements and number limits directly on strings.
 */
#include "runtime/xml_plist.h"

#include <gtest/gtest.h>

#include "runtime/file_record_fake.h"
#include "support/python.h"

namespace {

// The Python script holds the same declaration and asserts that the stored text starts with it, so
// both have to change together.
constexpr char kDecl[] = "<?xml version=\"1.0\"?>";

// Hex keeps line breaks and non-ASCII bytes out of the comparison with Python's output. The loop
// variable is unsigned, because a negative char would give a negative index into digits.
std::string Hex(const std::string& text)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// The pairs an independent XML parser finds in a "meta" text, one
// "<key hex> <value hex>" line each.
const char kPythonPairs[] = R"PY(
import sys, xml.etree.ElementTree as ET
text = open(sys.argv[1], 'rb').read().decode('utf-8')
decl = '<?xml version="1.0"?>'
assert text.startswith(decl), 'no declaration'
root = ET.fromstring(decl + '<r>' + text[len(decl):] + '</r>')
kids = list(root)
assert len(kids) % 2 == 0
for k, v in zip(kids[0::2], kids[1::2]):
    assert k.tag == 'key' and v.tag == 'string', (k.tag, v.tag)
    print((k.text or '').encode().hex(), (v.text or '').encode().hex())
)PY";

TEST(MetaDictionaryTest, WritesTheSpecifiedTextAndReadsItBack)
{
    FakeFileRecordStore store;
    {
        MetaDictionary meta;
        meta.Load(7);
        // Inserted in reverse to show that the text comes out in key order, not in order of
        // insertion.
        meta.Insert("b", "2");
        meta.Insert("a", "1");
        std::string xml;
        meta.ToXML(xml);
        EXPECT_EQ(xml, std::string(kDecl) + "<key>a</key><string>1</string><key>b</key><string>2</string>");
    }  // saved by the destructor
    ASSERT_NE(store.Get(7, dbTypeMetaData), nullptr);
    EXPECT_EQ(store.varData[std::make_pair(7u, dbTypeMetaData)].backRef, 0u);

    MetaDictionary again;
    again.Load(7);
    ASSERT_EQ(again.Count(), 2u);
    MetaPair pair;
    // Positions count from 1.
    ASSERT_TRUE(again.GetAt(1, pair));
    EXPECT_EQ(pair, MetaPair("a", "1"));
    ASSERT_TRUE(again.GetAt(2, pair));
    EXPECT_EQ(pair, MetaPair("b", "2"));
    // Loading must not count as a change, or the destructor would write the record again.
    EXPECT_FALSE(again.IsChanged());
}

TEST(MetaDictionaryTest, EveryTextRoundTripsAndParsesInAnIndependentXmlParser)
{
    // The "tags" value tries to close its own element and add a key. It stays plain text only if
    // its angle brackets are escaped on writing.
    const MetaPairs pairs = {
        {"a<b", "x < y & z"},
        {"amp", "&amp; stays &amp;"},
        {"quotes", "\"double\" and 'single'"},
        {"tags", "</string><key>evil</key><string>forged"},
        {"gt", "a > b >> c"},
        {"utf8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"entity-like", "&#38; &lt &; &unknown;"},
        {"plain", "x y"},
        {"empty", ""},
    };
    FakeFileRecordStore store;
    {
        MetaDictionary meta;
        meta.Load(3);
        meta.InsertAll(pairs);
    }
    const std::string* stored = store.Get(3, dbTypeMetaData);
    ASSERT_NE(stored, nullptr);
    // Looks at the raw stored text, since reading it back with the same code could hide an
    // escaping error made in both directions.
    EXPECT_EQ(stored->find("<key>evil</key>"), std::string::npos);

    MetaDictionary again;
    again.Load(3);
    // The empty value reads back as empty too.
    EXPECT_EQ(again.Pairs(), pairs);

    std::string expected;
    for (const auto& [key, value] : pairs)
        expected += Hex(key) + " " + Hex(value) + "\n";
    // The script puts the text inside a single root element, because a run of key and string pairs
    // is not a well-formed document by itself.
    PythonResult parsed = RunPython(kPythonPairs, *stored);
    // Comes after the round-trip checks, so those still count on a machine without Python.
    if (PythonMissing(parsed)) GTEST_SKIP() << "python3 not available";
    EXPECT_EQ(parsed.status, 0) << parsed.output;
    EXPECT_EQ(parsed.output, expected);
}

TEST(MetaDictionaryTest, ReadsStoredTextsOfEveryShape)
{
    struct Case {
        const char* name;
        std::string stored;
        MetaPairs expected;
    };
    // Reading stops at the first incomplete pair and keeps those before it, as the row with keys a
    // and k shows. The NUL is appended as a character because a literal would end there.
    const Case cases[] = {
        {"no declaration", "<key>k</key><string>v</string>", {{"k", "v"}}},
        {"key without string", std::string(kDecl) + "<key>k</key>", {}},
        {"second key without string", std::string(kDecl) + "<key>a</key><string>1</string><key>k</key>", {{"a", "1"}}},
        {"empty key ends the list", std::string(kDecl) + "<key></key><string>1</string>", {}},
        {"repeated key keeps the first", "<key>k</key><string>1</string><key>k</key><string>2</string>", {{"k", "1"}}},
        {"trailing NUL", std::string("<key>k</key><string>v</string>") + '\0', {{"k", "v"}}},
        {"unterminated element", "<key>k</key><string>v", {}},
        {"garbage", "\x01\xff<<<>>>&&&", {}},
    };
    for (const Case& c : cases) {
        FakeFileRecordStore store;
        store.Put(5, dbTypeMetaData, c.stored);
        MetaDictionary meta;
        meta.Load(5);
        EXPECT_EQ(meta.Pairs(), c.expected) << c.name;
        EXPECT_FALSE(meta.IsChanged()) << c.name;
    }
}

TEST(MetaDictionaryTest, LoadKeepsPairsOnFailureAndReadsOnlyOnce)
{
    FakeFileRecordStore store;
    store.Put(9, dbTypeMetaData, "<key>k</key><string>v</string>");
    store.Put(10, dbTypeMetaData, "<key>other</key><string>x</string>");

    MetaDictionary failing;
    // Inserted before any load, so that the pair can be seen to survive both the failed load and
    // the successful one.
    failing.Insert("mine", "1");
    store.failWith = 0x10025;
    failing.Load(9);
    EXPECT_EQ(failing.Pairs(), (MetaPairs{{"mine", "1"}}));
    store.failWith = 0;
    failing.Load(9);  // no block yet: reads now, keeps its own pair
    EXPECT_EQ(failing.Pairs(), (MetaPairs{{"k", "v"}, {"mine", "1"}}));

    // The count is remembered here so that the later loads can be shown not to touch the store.
    const int calls = store.retrieveCalls;
    failing.Load(10);  // a block is loaded: only the id changes
    EXPECT_EQ(store.retrieveCalls, calls);
    EXPECT_EQ(failing.GetID(), 10u);

    MetaDictionary none;
    none.Load(0);  // id 0 reads nothing
    EXPECT_EQ(store.retrieveCalls, calls);
}

TEST(MetaDictionaryTest, ChangesMarkTheDictionaryAndOnlyChangesAreSaved)
{
    FakeFileRecordStore store;
    store.Put(4, dbTypeMetaData, "<key>a</key><string>1</string><key>b</key><string>2</string>");
    {
        MetaDictionary unchanged;
        unchanged.Load(4);
    }
    // Without a change the destructor must not write at all.
    EXPECT_EQ(store.setDataCalls, 0);

    {
        MetaDictionary meta;
        meta.Load(4);
        meta.Insert("a", "other");  // present: keeps its value, still marks changed
        EXPECT_TRUE(meta.IsChanged());
        MetaPair pair;
        size_t index = 0;
        ASSERT_TRUE(meta.Find("b", pair, index));
        // "b" is the second key in order, and Find reports the same 1-based position that GetAt
        // and SetValueAt take.
        EXPECT_EQ(index, 2u);
        EXPECT_FALSE(meta.Find("zz", pair, index));
        EXPECT_FALSE(meta.GetAt(0, pair));
        EXPECT_FALSE(meta.GetAt(3, pair));
        EXPECT_TRUE(meta.SetValueAt(2, "two"));
        EXPECT_FALSE(meta.SetValueAt(3, "x"));
        meta.SetValue("missing", "x");  // not added
        meta.SetValue("a", "one");
        EXPECT_TRUE(meta.Remove("a"));
        EXPECT_FALSE(meta.Remove("a"));
        EXPECT_EQ(meta.Pairs(), (MetaPairs{{"b", "two"}}));
    }
    // All the changes above lead to a single write, made when the dictionary is destroyed.
    EXPECT_EQ(store.setDataCalls, 1);
    EXPECT_EQ(*store.Get(4, dbTypeMetaData), std::string(kDecl) + "<key>b</key><string>two</string>");

    MetaDictionary empty;
    MetaPair pair;
    EXPECT_FALSE(empty.GetAt(1, pair));
}

TEST(MetaDictionaryTest, SaveReportsTheDatabaseResultAndTheDestructorSurvivesIt)
{
    FakeFileRecordStore store;
    // The load below fails as well, yet the dictionary can still be filled and asked to save.
    store.failWith = 0x10007;
    {
        MetaDictionary meta;
        meta.Load(2);
        meta.Insert("k", "v");
        EXPECT_EQ(meta.Save(), 0x10007);
    }
    // A failed Save leaves the dictionary marked as changed, which is why the destructor tries
    // once more. Its error has nowhere to go and must not escape.
    EXPECT_EQ(store.setDataCalls, 2);  // Save and the destructor
}

TEST(MetaDictionaryTest, NumberTextsAreWrittenAsAStreamWritesThem)
{
    MetaPairs pairs;
    InsertRealText(pairs, "r", 2.5);
    InsertIntegerText(pairs, "i", -42);
    InsertIntegerText(pairs, "i", 7);  // present: unchanged
    EXPECT_EQ(pairs, (MetaPairs{{"i", "-42"}, {"r", "2.5"}}));
}

TEST(UXMLUtilsTest, FindElementHandlesNestingAndReportsMissingElements)
{
    const std::string xml = "<a>x<a>y</a>z</a><b>";
    std::string inner;
    size_t cursor = 0;
    // The search has to count nested tags of the same name: stopping at the first closing tag
    // would give "x<a>y". The cursor ends at 17, right behind the outer closing tag.
    UXMLUtils::FindElement(inner, "a", xml, cursor);
    EXPECT_EQ(inner, "x<a>y</a>z");
    EXPECT_EQ(cursor, xml.find("<b>"));

    try {
        // An opening tag without its closing tag counts as missing, and the message names the tag
        // that was asked for.
        UXMLUtils::FindFirstElement(inner, "b", xml);
        FAIL() << "no exception";
    } catch (const UXMLUtils::Exception& e) {
        EXPECT_STREQ(e.what(), "Value not found. Asked for: b");
    }
    size_t past = xml.size() + 10;  // a cursor beyond the text is a miss, not a crash
    EXPECT_THROW(UXMLUtils::FindElement(inner, "a", xml, past), UXMLUtils::Exception);

    size_t attributeCursor = 0;
    std::string attribute;
    // Returns what lies between the given start and the '>', including the leading space. Without
    // a '>' the result is empty, as the next call shows.
    UXMLUtils::AttributeText(attribute, "<item id=\"3\">", attributeCursor, "<item");
    EXPECT_EQ(attribute, " id=\"3\"");
    UXMLUtils::AttributeText(attribute, "<item", attributeCursor, "<item");
    EXPECT_EQ(attribute, "");

    UXMLUtils::ElementIterator keys("key", "<key>a</key><key>b</key>");
    std::string k;
    ASSERT_TRUE(keys.Next(k));
    EXPECT_EQ(k, "a");
    ASSERT_TRUE(keys.Next(k));
    EXPECT_EQ(k, "b");
    EXPECT_FALSE(keys.Next(k));
}

TEST(UXMLUtilsTest, EscapeAndUnescape)
{
    // Quotes stay as they are, because they need no escaping in element text.
    EXPECT_EQ(UXMLUtils::XmlEscape("a<b>&\"'"), "a&lt;b&gt;&amp;\"'");
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"&amp;&lt;&gt;&quot;&apos;", "&<>\"'"},
        {"&#38;&#x3C;&#X3e;", "&<>"},
        {"&#233;&#x20AC;&#x1F600;", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"& &; &unknown; &#; &#xD800; &#0; &#99999999999;", "& &; &unknown; &#; &#xD800; &#0; &#99999999999;"},
        {"trailing &", "trailing &"},
        {"&ampx", "&ampx"},
        {"&#x0000003C;&#00000062;", "<>"},  // the longest references
        {"&&amp;&&lt;&", "&&&<&"},
        {"&amp &amp;", "&amp &"},
    };
    // References are decoded to UTF-8, so 0x20AC becomes the three bytes e2 82 ac. Unknown names,
    // empty numbers, zero, the surrogate 0xD800 and numbers beyond Unicode are copied unchanged.
    for (const Case& c : cases)
        EXPECT_EQ(UXMLUtils::XmlUnescape(c.in), c.out) << c.in;
}

TEST(UXMLUtilsTest, UnescapeOfManyAmpersandsWithoutEntities)
{
    // Each '&' looks at most one entity's length ahead for its ';'. The time
    // per byte on long texts (that it stays flat) is measured by
    // bench/xml_unescape_bench.cpp; here a text long enough to hold many
    // windows shows the result.
    const size_t size = 256u << 10;
    // Only the last '&' has its ';', at the far end: it and its "amp;" give one '&'.
    const std::string ampersands(size, '&');
    EXPECT_EQ(UXMLUtils::XmlUnescape(ampersands + "amp;"), ampersands);
    // Entities mixed with lone '&'.
    std::string entities;
    // Each piece has one lone '&' followed by two references, so it shrinks to "&<>".
    for (size_t k = 0; k < 10000; ++k)
        entities += "&&lt;&#x3E;";
    std::string expected;
    for (size_t k = 0; k < 10000; ++k)
        expected += "&<>";
    EXPECT_EQ(UXMLUtils::XmlUnescape(entities), expected);
}

TEST(XmlPListTest, WritesAndReadsEveryElementKind)
{
    XmlPList inner;
    inner.NewDocument();
    inner.WriteKeyString("n", "a&b");

    XmlPList writer;
    writer.NewDocument();
    writer.WriteKeyBoolean("on", true);
    writer.WriteKeyI4("count", -17);
    writer.WriteKeyPList("nested", inner);
    writer.OpenArray();
    writer.WriteString("s");
    writer.CloseArray();
    writer.WriteElementValue("i4", 2147483647);

    XmlPList reader(writer.Text());
    // NewDocument has put the declaration in front, and it must be skipped before the first key
    // can be read. From here the reads follow the order of the writes, as they share one cursor.
    ASSERT_TRUE(reader.SkipDeclaration());
    std::string key, text;
    bool flag = false;
    int32_t number = 0;
    ASSERT_TRUE(reader.ReadKey(key));
    EXPECT_EQ(key, "on");
    reader.ReadBoolean(flag);
    EXPECT_TRUE(flag);
    ASSERT_TRUE(reader.ReadKey(key));
    reader.ReadI4(number);
    EXPECT_EQ(number, -17);
    ASSERT_TRUE(reader.ReadKey(key));
    EXPECT_EQ(key, "nested");
    // A nested document is read back as a string, without the declaration its own NewDocument
    // wrote.
    reader.ReadString(text);
    EXPECT_EQ(text, "<key>n</key><string>a&amp;b</string>");  // the inner document, as written
    ASSERT_TRUE(reader.ReadArray(text));
    EXPECT_EQ(text, "<string>s</string>");
    reader.ReadI4(number);
    EXPECT_EQ(number, 2147483647);
    // At the end of the text ReadKey and TryReadString answer false, whereas ReadString and
    // ReadBoolean throw. Loops over keys can thus end normally while a missing value is an error.
    EXPECT_FALSE(reader.ReadKey(key));
    EXPECT_FALSE(reader.TryReadString(text));
    EXPECT_THROW(reader.ReadString(text), UXMLUtils::Exception);
    EXPECT_THROW(reader.ReadBoolean(flag), UXMLUtils::Exception);

    std::string element;
    reader.ReadElement("boolean", element);  // from the start, cursor unused
    EXPECT_EQ(element, "1");

    // An empty key reads like no key at all, which matches the dictionary test where it ends the
    // list.
    XmlPList emptyKey("<key></key>");
    EXPECT_FALSE(emptyKey.ReadKey(key));
    XmlPList noDeclaration("<key>k</key>");
    EXPECT_FALSE(noDeclaration.SkipDeclaration());
}

TEST(XmlPListTest, NumbersReadLikeAtoiWithoutOverflow)
{
    struct Case {
        const char* text;
        int32_t value;
    } cases[] = {{"42", 42},
                 {"  -7x", -7},
                 {"", 0},
                 {"abc", 0},
                 {"+5", 5},
                 {"99999999999", INT32_MAX},
                 {"-99999999999", INT32_MIN},
                 {"-2147483648", INT32_MIN}};
    for (const Case& c : cases) {
        EXPECT_EQ(XmlTextToI4(c.text), c.value) << c.text;
        EXPECT_EQ(UXMLUtils::ReadI4Element(std::string("<i4>") + c.text + "</i4>"), c.value) << c.text;
    }
    EXPECT_TRUE(UXMLUtils::ReadBooleanElement("<boolean>1</boolean>"));
    // Booleans are written as 1, and the word "true" is not accepted in its place.
    EXPECT_FALSE(UXMLUtils::ReadBooleanElement("<boolean>true</boolean>"));
    std::string s;
    UXMLUtils::ReadStringElement("<string>a&lt;b</string>", s);
    EXPECT_EQ(s, "a<b");
}

}  // namespace
