/*
 * Tests the path of a JSON message from raw text to typed values, and a list of file entries that
 * is read from and written to JSON. Parsing either gives an object the caller must release or a
 * reason for refusing. Typed wrappers then read single keys without converting between types, and
 * equality tells an absent value from a default one, which the plain conversions cannot do. The
 * file list is an ordered set keyed by its two paths; its output is read back by its own reader
 * and also by Python, so a mistake shared by writer and reader would still show.
 */
#include "runtime/json_params.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/python.h"

namespace {

// json_object_put gives up one reference and frees the object when that was the last, so a JsonPtr
// must be given a reference of its own, not a borrowed element.
struct JsonPut {
    void operator()(json_object* o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// The UTF-8 form, "" for an empty text (whose buffers may be null).
std::string U8(const xwstring& text)
{
    return text.get_utf8() ? text.get_utf8() : "";
}

// Goes straight to json-c, so the reader tests do not depend on ParseJsonMessage. A failure is
// only recorded and null is still returned. The text "null" would fail here too, as json-c
// represents JSON null by a null pointer.
JsonPtr Parse(const char* text)
{
    JsonPtr parsed(json_tokener_parse(text));
    EXPECT_NE(parsed, nullptr) << text;
    return parsed;
}

const char kMessage[] = R"({
  "text": "Hello", "type": "REQUEST", "int": 1234, "real": 1234.0, "negative": -5,
  "big": 9223372036854775807, "yes": true, "no": false, "nothing": null,
  "list": [1, "two", {"k": 3}], "object": {"inner": "x"}, "empty_text": "",
  "cut": "Request\u0000junk", "nul": "\u0000"
})";

TEST(JsonParamTest, ParseJsonMessageRefusesMalformedTextWithAReason)
{
    struct Case {
        // A std::string and not a char pointer, because the row with the embedded NUL must keep
        // its full length of 5; as a C string it would end after the first "{}" and be good JSON.
        std::string text;
        bool ok;
    } cases[] = {
        {R"({"type":"Request"})", true},
        {" [1, 2]\r\n", true},
        {"123", true},
        {"\"caf\xc3\xa9\"", true},
        {"", false},
        {"   ", false},
        {"{", false},
        {R"({"a":1)", false},
        {R"({"a":1}})", false},
        {R"({"a":1} x)", false},
        {"null", false},
        {"\"\xc3\x28\"", false},                                 // invalid UTF-8
        {"\"\xed\xa0\x80\"", false},                             // a surrogate in three bytes: not standard UTF-8
        {std::string("{}\0{}", 5), false},                       // an embedded NUL
        {std::string(100, '[') + std::string(100, ']'), false},  // too deep
        {"{'single':1}", true},                                  // json-c's lenient grammar, which pages may rely on
        {"[1,]x", false},
    };
    for (const Case& c : cases) {
        // Preset so that success has to clear it: the reason must be empty exactly when a value is
        // returned. The text "null" needs a reason as well, since its null pointer could not be
        // told from a failure.
        std::string error = "stale";
        JsonPtr value(ParseJsonMessage(c.text, &error));
        EXPECT_EQ(value != nullptr, c.ok) << c.text;
        EXPECT_EQ(error.empty(), c.ok) << c.text << ": " << error;
    }
    // A null pointer is refused even when the length given with it is not zero.
    EXPECT_EQ(ParseJsonMessage(nullptr, 3), nullptr);
}

TEST(JsonParamTest, ParseJsonMessageRefusesMalformedUtf8InEveryStringAndKey)
{
    // Each form is tried as a string value, as a key, and deep inside an array.
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
    } cases[] = {
        {"overlong slash", "\xc0\xaf", false},
        {"overlong three-byte dot", "\xe0\x80\xae", false},
        {"overlong four-byte", "\xf0\x80\x80\xaf", false},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false},
        {"lead F5", "\xf5\x80\x80\x80", false},
        {"lead F7", "\xf7\xbf\xbf\xbf", false},
        {"lone high surrogate in three bytes", "\xed\xa0\x80", false},
        {"lone low surrogate in three bytes", "\xed\xbf\xbf", false},
        {"pair written unit by unit", "\xed\xa0\xbd\xed\xb8\x80", false},
        {"stray continuation", "a\x80", false},
        {"truncated sequence", "\xe2\x82", false},
        {"four-byte emoji", "\xf0\x9f\x98\x80", true},
        {"U+FFFF", "\xef\xbf\xbf", true},
        {"U+10FFFF", "\xf4\x8f\xbf\xbf", true},
        {"U+E000 after the surrogates", "\xee\x80\x80", true},
    };
    for (const Case& c : cases) {
        const std::string prefix = "{\"type\":\"x\",\"";
        const std::string messages[] = {
            prefix + "text\":\"" + c.bytes + "\"}",
            prefix + c.bytes + "\":1}",
            R"({"list":[[{"k":["a",")" + c.bytes + "\"]}]]}",
        };
        for (const std::string& message : messages) {
            std::string error;
            JsonPtr value(ParseJsonMessage(message, &error));
            EXPECT_EQ(value != nullptr, c.ok) << c.name << ": " << message;
            if (c.ok) continue;
            // The reason names the first byte of the bad sequence.
            const size_t at = message.find(c.bytes) + (c.bytes[0] == 'a' ? 1 : 0);
            // Offsets count from zero. The prefix is 13 bytes and text":" adds 7, so the overlong
            // slash is reported at byte 20 as a value and at byte 13 as a key. For "a\x80" the a
            // is good, so the offset is one further, at 21 and 14.
            EXPECT_EQ(error, "malformed UTF-8 in the JSON text at byte " + std::to_string(at)) << c.name;
        }
    }
    // A good text decodes to the same bytes.
    JsonPtr value(ParseJsonMessage("[\"\xf0\x9f\x98\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf\"]"));
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(json_object_get_string(json_object_array_get_idx(value.get(), 0)),
                 "\xf0\x9f\x98\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf");
}

TEST(JsonParamTest, ReadsEachTypeStrictly)
{
    JsonPtr message = Parse(kMessage);
    json_object* m = message.get();

    // key -> what the text, integer, real and boolean readers give.
    struct Case {
        const char* key;
        const char* text;
        int integer;
        double real;
        bool boolean;
    } cases[] = {
        {"text", "Hello", 0, 0.0, false}, {"type", "REQUEST", 0, 0.0, false}, {"int", "", 1234, 0.0, false},
        {"real", "", 0, 1234.0, false},   {"negative", "", -5, 0.0, false},   {"yes", "", 0, 0.0, true},
        {"no", "", 0, 0.0, false},        {"nothing", "", 0, 0.0, false},     {"missing", "", 0, 0.0, false},
        {"list", "", 0, 0.0, false},      {"object", "", 0, 0.0, false},      {"empty_text", "", 0, 0.0, false},
        {"big", "", 0, 0.0, false},  // beyond an int: not cut to its limit
    };
    // Each key goes through all four readers, and only the one that matches the JSON type may give
    // the value; the others give their default. So the integer 1234 reads as 0.0 through the
    // double reader, and 1234.0 reads as 0 through the integer reader.
    for (const Case& c : cases) {
        EXPECT_STREQ(json_msg_param<char*>(m, c.key).c_str(), c.text) << c.key;
        EXPECT_EQ(int(json_msg_param<int>(m, c.key)), c.integer) << c.key;
        EXPECT_EQ(double(json_msg_param<double>(m, c.key)), c.real) << c.key;
        EXPECT_EQ(bool(json_msg_param<bool>(m, c.key)), c.boolean) << c.key;
    }
    // An integer beyond 32 bits is never equal to a 32-bit value, and says so.
    EXPECT_FALSE(json_msg_param<int>(m, "big") == -1);
    // The value is 2^63 - 1, whose low 32 bits are all ones. Plain truncation would turn it into
    // -1, which is why -1 is the number compared above.
    EXPECT_FALSE(json_msg_param<int>(m, "big").InRange());
    EXPECT_TRUE(json_msg_param<int>(m, "negative").InRange());
    EXPECT_TRUE(json_msg_param<int>(m, "text").InRange());  // not an integer: nothing out of range
    EXPECT_TRUE(json_msg_param<int>(m, "int") == 1234);
    // Converting this key to int gives 0, yet it does not equal 0: equality also asks that the
    // value is there and has the right type. Code that must tell a real 0 or false from a missing
    // key has to compare, not convert.
    EXPECT_FALSE(json_msg_param<int>(m, "real") == 0);
    EXPECT_TRUE(json_msg_param<double>(m, "real") == 1234.0);
    EXPECT_FALSE(json_msg_param<double>(m, "int") == 0.0);
    EXPECT_TRUE(json_msg_param<bool>(m, "no") == false);
    EXPECT_FALSE(json_msg_param<bool>(m, "missing") == false);
}

TEST(JsonParamTest, TextComparisonIgnoresAsciiCaseAndTellsAbsentFromPresent)
{
    JsonPtr message = Parse(kMessage);
    json_object* m = message.get();
    // Comparing with nullptr asks whether there is no string at all: true for a missing key, for
    // JSON null and for the integer, but false for any string. A trailing space in the compared
    // text is enough to break a match.
    struct Case {
        const char* key;
        const char* with;
        bool equal;
    } cases[] = {
        {"type", "Request", true},  {"type", "request ", false},    {"type", nullptr, false},
        {"missing", nullptr, true}, {"missing", "Request", false},  {"missing", "", false},
        {"nothing", nullptr, true}, {"int", nullptr, true},         {"int", "1234", false},
        {"empty_text", "", true},   {"empty_text", nullptr, false},
        // A NUL inside does not end the text: the part before it is no match.
        {"cut", "Request", false},  {"cut", "request", false},      {"nul", "", false},
        {"cut", nullptr, false},
    };
    for (const Case& c : cases) {
        json_msg_param<char*> p(m, c.key);
        EXPECT_EQ(p == c.with, c.equal) << c.key << " vs " << (c.with ? c.with : "null");
        // The two operators are checked against each other, so a special case added to one of
        // them, such as that for nullptr, must be added to the other.
        EXPECT_EQ(p != c.with, !c.equal) << c.key;
    }
    json_msg_param<const char*> browserForm(m, "type");
    EXPECT_TRUE(browserForm == "request");
}

TEST(JsonParamTest, NullParentsArraysAndElements)
{
    json_msg_param<char*> noParent(nullptr, "type");
    EXPECT_STREQ(noParent.c_str(), "");
    EXPECT_TRUE(noParent == nullptr);
    EXPECT_EQ(int(json_msg_param<int>(nullptr, "x")), 0);

    JsonPtr message = Parse(kMessage);
    json_msg_param_array list(message.get(), "list");
    ASSERT_EQ(list.size(), 3u);
    // With one argument the wrapper reads the element itself; with a key, as for element 2 below,
    // it looks inside the element.
    EXPECT_EQ(int(json_msg_param<int>(list.at(0))), 1);
    EXPECT_STREQ(json_msg_param<char*>(list.at(1)).c_str(), "two");
    EXPECT_EQ(int(json_msg_param<int>(list.at(2), "k")), 3);
    // An index equal to the size gives null instead of reading past the end, and the wrappers
    // accept that null as a parent or value.
    EXPECT_EQ(list.at(3), nullptr);
    // An element that is not an object reads every key as missing.
    EXPECT_TRUE(json_msg_param<char*>(list.at(1), "k") == nullptr);
    // A value that is not an array behaves as an array of size 0, so a loop over it simply does
    // not run.
    EXPECT_EQ(json_msg_param_array(message.get(), "text").size(), 0u);
    EXPECT_EQ(json_msg_param_array(message.get(), "text").at(0), nullptr);
    EXPECT_EQ(json_msg_param_array(nullptr, "list").size(), 0u);
}

TEST(JsonParamTest, AWrapperKeepsItsMessageAlive)
{
    // A raw pointer and not a JsonPtr, because the test has to choose the moment at which the
    // parser's reference is given up.
    json_object* message = json_tokener_parse(R"({"type":"Request"})");
    ASSERT_NE(message, nullptr);
    auto held = std::make_unique<json_msg_param<char*>>(message, "type");
    json_msg_param<char*> copy = *held;
    json_object_put(message);  // the parser's reference
    // Now only the copy can keep the text alive. If copying a wrapper did not take a reference of
    // its own, the next line would read freed memory.
    held.reset();
    EXPECT_STREQ(copy.c_str(), "Request");  // still alive through the copy
    copy = json_msg_param<char*>(nullptr, "x");
    EXPECT_STREQ(copy.c_str(), "");
}

TEST(SentFileListTest, OrdersByPathThenRelativePathAndKeepsOneEntryPerKey)
{
    SentFileList list;
    EXPECT_TRUE(list.Insert(FileListEntry("/b/file.txt", "", 3.0)));
    EXPECT_TRUE(list.Insert(FileListEntry("/a/Photos/x.jpg", "Photos/", 10.0)));
    EXPECT_TRUE(list.Insert(FileListEntry("/a/Photos/x.jpg", "", 10.0)));
    // Size is no part of the key, so 99.0 does not make a second entry beside 3.0.
    EXPECT_FALSE(list.Insert(FileListEntry("/b/file.txt", "", 99.0)));  // same key, other size
    // Paths differ only in case: two files on this system.
    EXPECT_TRUE(list.Insert(FileListEntry("/b/FILE.txt", "", 4.0)));
    ASSERT_EQ(list.size(), 4u);

    std::vector<std::pair<std::string, std::string>> order;
    for (const FileListEntry& e : list)
        order.emplace_back(U8(e.file_path), U8(e.relative_path));
    // The two x.jpg entries share a path, so the relative path decides between them. FILE comes
    // before file because 'F' is 0x46 and 'f' is 0x66.
    EXPECT_EQ(order,
              (std::vector<std::pair<std::string, std::string>>{
                  {"/a/Photos/x.jpg", ""}, {"/a/Photos/x.jpg", "Photos/"}, {"/b/FILE.txt", ""}, {"/b/file.txt", ""}}));
    EXPECT_EQ(list.begin()->size, 10.0);

    // Removal looks only at the key: the entry went in with size 3.0 and is found with 0.0. The
    // result is the number of entries removed, hence 0 the second time.
    EXPECT_EQ(list.Remove(FileListEntry("/b/file.txt", "", 0.0)), 1u);
    EXPECT_EQ(list.Remove(FileListEntry("/b/file.txt", "", 0.0)), 0u);
    EXPECT_TRUE(list.Contains(FileListEntry(u"/b/FILE.txt", u"")));
    list.clear();
    EXPECT_TRUE(list.empty());
}

// The set keeps copies, and a copy of an xwstring is made from its UTF-16
// form: an entry made from non-standard UTF-8 (the engine's per-unit form of a
// character above U+FFFF) must still be found again, and the order must be the
// byte order of standard UTF-8 (code-point order), also for such characters.
TEST(SentFileListTest, EntriesFromAnyUtf8FormAreFoundAgainInCodePointOrder)
{
    // U+1F600 is the surrogate pair D83D DE00 in UTF-16. Encoding each unit by itself gives ED A0
    // BD and ED B8 80, where standard UTF-8 has the four bytes F0 9F 98 80.
    const std::string perUnit = "/p/\xED\xA0\xBD\xED\xB8\x80.txt";  // U+1F600 written unit by unit
    const std::string standard = "/p/\xF0\x9F\x98\x80.txt";
    SentFileList list;
    ASSERT_TRUE(list.Insert(FileListEntry(perUnit.c_str(), "")));
    EXPECT_TRUE(list.Contains(FileListEntry(perUnit.c_str(), "")));
    EXPECT_FALSE(list.Insert(FileListEntry(standard.c_str(), "")));      // the same name
    EXPECT_TRUE(list.Insert(FileListEntry("/p/\xEF\xBC\xA1.txt", "")));  // U+FF21, below U+1F600
    EXPECT_TRUE(list.Insert(FileListEntry("/p/z.txt", "")));
    std::vector<std::string> order;
    for (const FileListEntry& e : list)
        order.push_back(U8(e.file_path));
    // The last bytes that matter are 7A, EF and F0, in rising order. Comparing UTF-16 units would
    // put the emoji before U+FF21, because D83D is less than FF21. The emoji also comes back in
    // standard form although it went in unit by unit.
    EXPECT_EQ(order, (std::vector<std::string>{"/p/z.txt", "/p/\xEF\xBC\xA1.txt", standard}));
    EXPECT_EQ(list.Remove(FileListEntry(perUnit.c_str(), "", 7.0)), 1u);
    EXPECT_EQ(list.size(), 2u);
}

TEST(SentFileListTest, FromJsonReadsEntriesAndRefusesEmptyOrWrongValues)
{
    SentFileList list;
    // This entry shows what a call does to the old content: a refused value must leave it in
    // place, while a successful read replaces it, as its absence from the final result shows.
    list.Insert(FileListEntry("/keep", "", 1.0));

    for (const char* bad : {"[]", "{}", "\"text\"", "3"}) {
        JsonPtr value = Parse(bad);
        EXPECT_FALSE(list.FromJson(value.get())) << bad;
        EXPECT_EQ(list.size(), 1u) << bad;
    }
    EXPECT_FALSE(list.FromJson(nullptr));

    JsonPtr files = Parse(R"([
    {"file_path": "C:\\A.txt", "relative_path": "A.txt", "size": 12.5},
    {"file_path": "C:\\A.txt", "relative_path": "A.txt", "size": 99.0},
    {"file_path": "c:\\a.TXT", "relative_path": "a.txt", "size": 1234},
    {"relative_path": 5},
    "not an object",
    null
  ])");
    ASSERT_TRUE(list.FromJson(files.get()));
    std::vector<std::string> got;
    for (const FileListEntry& e : list)
        got.push_back(U8(e.file_path) + "|" + U8(e.relative_path) + "|" + std::to_string(e.size));
    // Six elements give three entries. The second C:\A.txt has the same key as the first, so 12.5
    // stays. The last three elements have no usable path and fall together into one empty entry.
    // The first two literals are joined by the compiler into "||0.000000".
    EXPECT_EQ(got, (std::vector<std::string>{"|"
                                             "|0.000000",  // missing keys read as empty and 0.0
                                             "C:\\A.txt|A.txt|12.500000",
                                             "c:\\a.TXT|a.txt|0.000000"}));  // an integer size reads as 0.0
}

// What the independent parser sees: one line per object, its keys in order
// and the types of their values.
const char kPythonFiles[] = R"PY(
import sys, json
data = json.loads(open(sys.argv[1], 'rb').read().decode('utf-8'),
                  object_pairs_hook=lambda pairs: pairs)
for obj in data:
    print(','.join(k for k, _ in obj), '|', ','.join(type(v).__name__ for _, v in obj), '|',
          json.dumps([v for _, v in obj], ensure_ascii=True))
)PY";

TEST(SentFileListTest, ToJsonWritesKeysInOrderAndParsesInAnIndependentParser)
{
    SentFileList empty;
    // A marker that is compared but never dereferenced; it shows that a refused call does not
    // write to the output pointer.
    json_object* untouched = reinterpret_cast<json_object*>(0x1);
    EXPECT_FALSE(empty.ToJson(&untouched));
    EXPECT_EQ(untouched, reinterpret_cast<json_object*>(0x1));

    SentFileList list;
    list.Insert(FileListEntry("/home/u/\"quoted\" \\ back\tslash.txt", "dir/", 1234.0));
    list.Insert(FileListEntry("/home/u/caf\xc3\xa9 \xf0\x9f\x98\x80.bin", "", 0.5));
    list.Insert(FileListEntry(u"/home/u/w\u00e9ird\U0001F600", u"r\u00e9l/", 1e15));
    list.Insert(FileListEntry("/home/u/ctl\x01\x1f", "", -1.0));

    json_object* array = nullptr;
    ASSERT_TRUE(list.ToJson(&array));
    // The caller owns the array ToJson hands out, so it is wrapped before a failing ASSERT could
    // return and leak it.
    JsonPtr owned(array);
    ASSERT_EQ(json_object_array_length(array), 4u);
    // Copied into a std::string because the characters json-c returns belong to the array object.
    const std::string text = json_object_to_json_string_ext(array, JSON_C_TO_STRING_PLAIN);

    // Reading our own output back gives the same list.
    SentFileList back;
    JsonPtr reparsed = Parse(text.c_str());
    ASSERT_TRUE(back.FromJson(reparsed.get()));
    ASSERT_EQ(back.size(), list.size());
    auto b = back.begin();
    // Both lists keep the same order, so walking them side by side compares matching entries. The
    // size check also needs 1234.0 to be written with its fraction: written as 1234, it would read
    // back as 0.0.
    for (const FileListEntry& e : list) {
        EXPECT_EQ(U8(b->file_path), U8(e.file_path));
        EXPECT_EQ(U8(b->relative_path), U8(e.relative_path));
        EXPECT_EQ(b->size, e.size);
        ++b;
    }

    PythonResult parsed = RunPython(kPythonFiles, text);
    // Skips only the Python half; the round trip above has been checked by then.
    if (PythonMissing(parsed)) GTEST_SKIP() << "python3 not available";
    ASSERT_EQ(parsed.status, 0) << parsed.output;
    // Entries come out in list order, not in order of insertion: ctl went in last but stands
    // before the name that starts with w. The script has json.dumps escape non-ASCII text, so the
    // emoji appears as its surrogate pair.
    EXPECT_EQ(parsed.output,
              "file_path,relative_path,size | str,str,float | [\"/home/u/\\\"quoted\\\" \\\\ back\\tslash.txt\", "
              "\"dir/\", 1234.0]\n"
              "file_path,relative_path,size | str,str,float | [\"/home/u/caf\\u00e9 \\ud83d\\ude00.bin\", \"\", 0.5]\n"
              "file_path,relative_path,size | str,str,float | [\"/home/u/ctl\\u0001\\u001f\", \"\", -1.0]\n"
              "file_path,relative_path,size | str,str,float | [\"/home/u/w\\u00e9ird\\ud83d\\ude00\", "
              "\"r\\u00e9l/\", 1000000000000000.0]\n");
}

}  // namespace
