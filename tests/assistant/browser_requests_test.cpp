// A page's requests: the checks as one table of cases, then the request
// handled against a real database (the temporary contact, the queued files,
// the pending task, and nothing left behind by a request that fails).
#include "assistant/assistant_app_common.h"
#include "assistant/browser_requests.h"

#include "contacts/client_block.h"
#include "contacts/contact_store.h"
#include "database/db_core.h"
#include "filesystem/fs_files.h"
#include "filesystem/fs_paths.h"
#include "records/file_records.h"
#include "runtime/cooperative_thread.h"
#include "runtime/module_errors.h"
#include "session/session_object.h"
#include "assistant/assistant_db_env.h"
#include "support/database_lock.h"

#include <json-c/json.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace ae = assistant_error;

std::string Upload(const std::string& extra = "", const std::string& files = R"([{"file_path": "/tmp/a"}])")
{
    return R"({"type": "Request", "code": "StartUpload", "who": "token", "host_addr": "files.example.com",
               "host_port": "443", "who_plus": "plus", "files_ul": )" +
           files + extra + "}";
}
std::string Download(const std::string& extra = "",
                     const std::string& files = R"([{"file_id": 5, "file_path": "dir/a.txt"}])")
{
    return R"({"type": "Request", "code": "StartDownload", "who": "token", "host_addr": "files.example.com",
               "host_port": "443", "who_plus": "plus", "dest_path": "/tmp/in", "files_dl": )" +
           files + extra + "}";
}
// The request with one key replaced (or removed when `value` is empty).
std::string With(std::string request, const std::string& key, const std::string& value)
{
    json_object* object = json_tokener_parse(request.c_str());
    if (value.empty())
        json_object_object_del(object, key.c_str());
    else
        json_object_object_add(object, key.c_str(), json_tokener_parse(value.c_str()));
    request = json_object_to_json_string(object);
    json_object_put(object);
    return request;
}

TEST(BrowserRequestTest, EveryCheckAnswersItsOwnError)
{
    const std::string bigText = "{\"type\": \"Request\", \"code\": \"StartUpload\", \"who\": \"" +
                                std::string(64u << 20, 'w') + "\"}";
    const struct {
        const char* name;
        std::string text;
        uint32_t code;  // module-37 code, 0 = accepted
    } cases[] = {
        {"not JSON", "StartUpload please", ae::kNotJson},
        {"empty", "", ae::kNotJson},
        {"JSON but not an object", "[1, 2]", ae::kNotARequest},
        {"a 64 MiB token", bigText, ae::kTokenTooLong},
        {"a token at its limit", With(Upload(), "who", "\"J_" + std::string(255, '1') + "_" + std::string(255, '2') + "\""), 0},
        {"a token one past its limit",
         With(Upload(), "who", "\"J_" + std::string(255, '1') + "_" + std::string(256, '2') + "\""), ae::kTokenTooLong},
        {"type missing", With(Upload(), "type", ""), ae::kNotARequest},
        {"type Notification", With(Upload(), "type", "\"Notification\""), ae::kNotARequest},
        {"type a number", With(Upload(), "type", "1"), ae::kNotARequest},
        {"code missing", With(Upload(), "code", ""), ae::kUnknownMode},
        {"code Bogus", With(Upload(), "code", "\"Bogus\""), ae::kUnknownMode},
        {"type and code in other letter case", With(With(Upload(), "type", "\"rEQUEST\""), "code", "\"startupload\""), 0},
        {"who missing", With(Upload(), "who", ""), ae::kNoToken},
        {"who a number", With(Upload(), "who", "12"), ae::kNoToken},
        {"host_addr missing", With(Upload(), "host_addr", ""), ae::kNoServer},
        {"host_addr empty", With(Upload(), "host_addr", "\"\""), ae::kNoServer},
        {"host_port missing", With(Upload(), "host_port", ""), ae::kNoServer},
        {"host_port a number", With(Upload(), "host_port", "443"), ae::kNoServer},
        {"who_plus missing", With(Upload(), "who_plus", ""), ae::kNoSupplementalData},
        {"port 0", With(Upload(), "host_port", "\"0\""), ae::kNoServer},
        {"port 65536", With(Upload(), "host_port", "\"65536\""), ae::kNoServer},
        {"port 80x", With(Upload(), "host_port", "\"80x\""), ae::kNoServer},
        {"port -1", With(Upload(), "host_port", "\"-1\""), ae::kNoServer},
        {"port 65535", With(Upload(), "host_port", "\"65535\""), 0},
        {"a '#' in the address", With(Upload(), "host_addr", "\"evil#1\""), ae::kNoServer},
        {"0x07 in the address", With(Upload(), "host_addr", "\"a\\u0007b\""), ae::kNoServer},
        {"a line feed in the address", With(Upload(), "host_addr", "\"a\\nb\""), ae::kNoServer},
        {"0x07 in the TLS parameters, encoded", With(Upload(), "ssl_params", "\"x%07y\""), ae::kBadSslParameters},
        {"a control character in the TLS parameters", With(Upload(), "ssl_params", "\"x%0Dy\""),
         ae::kBadSslParameters},
        {"the TLS parameters' lines", With(Upload(), "ssl_params", "\"peer.test%0A4%0A0%0A\""), 0},
        {"a control character in the transport", With(Upload(), "transport", "\"UDT\\u0001\""), ae::kNoServer},
        {"an address past the contact's field", With(Upload(), "host_addr", "\"" + std::string(800, 'h') + "\""),
         ae::kNoServer},
        {"upload without files_ul", With(Upload(), "files_ul", ""), ae::kNoUploadList},
        {"upload with an empty files_ul", Upload("", "[]"), ae::kNoUploadList},
        {"upload with files_ul an object", Upload("", "{}"), ae::kNoUploadList},
        {"download without dest_path, and no files either",
         With(With(Download(), "dest_path", ""), "files_dl", ""), ae::kNoDestination},
        {"download without files_dl", With(Download(), "files_dl", ""), ae::kNoDownloadList},
        {"download with an empty files_dl", Download("", "[]"), ae::kNoDownloadList},
        {"download path with ..", Download("", R"([{"file_id": 1, "file_path": "../../etc/passwd"}])"), ~0u},
        {"download path with . inside", Download("", R"([{"file_id": 1, "file_path": "a/./b"}])"), ~0u},
        {"download path with a control character", Download("", R"([{"file_id": 1, "file_path": "a/b\u0001"}])"),
         ~0u},
        {"download path with an empty inner component", Download("", R"([{"file_id": 1, "file_path": "a//b"}])"),
         ~0u},
        {"an absolute download path", Download("", R"([{"file_id": 1, "file_path": "/etc"}])"), ~0u},
        {"the root as download path", Download("", R"([{"file_id": 1, "file_path": "/"}])"), ~0u},
        {"a hidden download folder", Download("", R"([{"file_id": 1, "file_path": ".ssh"}])"), ~0u},
        {"a hidden folder inside a download path", Download("", R"([{"file_id": 1, "file_path": "a/.b/c"}])"), ~0u},
        {"a job ticket id beyond 32 bits in the metadata", Upload(R"(, "metadata": {"job_ticket_id": 4294967297})"),
         ae::kBadJobTicket},
        {"a job ticket id past int in the metadata", Upload(R"(, "metadata": {"job_ticket_id": 2147483648})"),
         ae::kBadJobTicket},
        {"a job ticket id beyond 64 bits in the metadata",
         Upload(R"(, "metadata": {"job_ticket_id": 18446744073709551615})"), ae::kBadJobTicket},
        {"a job ticket id beyond 32 bits beside fwd_user", Upload(R"(, "fwd_user": "bob", "job_ticket_id": 4294967297)"),
         ae::kBadJobTicket},
        {"a negative job ticket id past int beside service",
         Upload(R"(, "service": "print", "job_ticket_id": -2147483649)"), ae::kBadJobTicket},
        {"the largest job ticket id", Upload(R"(, "metadata": {"job_ticket_id": 2147483647})"), 0},
        {"a file id beyond 32 bits", Download("", R"([{"file_id": 4294967301, "file_path": "a"}])"), ae::kBadFileId},
        {"an empty destination folder", With(Download(), "dest_path", "\"\""), ae::kNoDestination},
        {"a relative destination folder", With(Download(), "dest_path", "\"in/here\""), ae::kNoDestination},
        // A NUL inside a text would cut it short: another file, another server.
        {"a NUL in a file to upload", Upload("", R"([{"file_path": "/etc/passwd\u0000.jpg"}])"), ae::kNoUploadList},
        {"a NUL in a relative path", Upload("", R"([{"file_path": "/tmp/a", "relative_path": "d\u0000/../"}])"),
         ae::kNoUploadList},
        {"a NUL in a download path", Download("", R"([{"file_id": 1, "file_path": "a\u0000/b"}])"), ae::kNoDownloadList},
        {"a NUL in the destination folder", With(Download(), "dest_path", "\"/tmp/in\\u0000/x\""), ae::kNoDestination},
        {"a NUL in the address", With(Upload(), "host_addr", "\"127.0.0.1\\u0000x\""), ae::kNoServer},
        {"a NUL in the port", With(Upload(), "host_port", "\"443\\u00001\""), ae::kNoServer},
        {"a NUL in the token", With(Upload(), "who", "\"J_1_2\\u0000x\""), ae::kNoToken},
        {"a NUL in the TLS parameters", With(Upload(), "ssl_params", "\"x\\u0000y\""), ae::kBadSslParameters},
        {"a NUL in the transport", With(Upload(), "transport", "\"UDT\\u0000x\""), ae::kNoServer},
        // Control characters, DEL among them, in the texts that are one line.
        {"a token followed by a line break", With(Upload(), "who", "\"J_1001_5\\n\""), ae::kNoToken},
        {"a tab in the token", With(Upload(), "who", "\"J_1001\\t_5\""), ae::kNoToken},
        {"DEL in the token", With(Upload(), "who", "\"J_1001_5\\u007f\""), ae::kNoToken},
        {"a line feed in the extra data", With(Upload(), "who_plus", "\"plus\\nmore\""), ae::kNoSupplementalData},
        {"a NUL in the extra data", With(Upload(), "who_plus", "\"plus\\u0000\""), ae::kNoSupplementalData},
        {"a carriage return in the service", Upload(R"(, "service": "print\r")"), ae::kNoService},
        {"a NUL in the service", Upload(R"(, "service": "print\u0000x")"), ae::kNoService},
        {"an escape in the forwarding user", Upload(R"(, "fwd_user": "bob\u001b[2J")"), ae::kNoForwardUser},
        {"a job ticket id text with a line feed", Upload(R"(, "service": "print", "job_ticket_id": "5\n")"),
         ae::kBadJobTicket},
        {"a job ticket id text with a control character in the metadata",
         Upload(R"(, "metadata": {"job_ticket_id": "5\u0001"})"), ae::kBadJobTicket},
        {"a job ticket id as a plain text reads 0", Upload(R"(, "service": "print", "job_ticket_id": "5")"), 0},
        {"a file id text with a control character", Download("", R"([{"file_id": "1\u0007", "file_path": "a"}])"),
         ae::kBadFileId},
        {"DEL in a download path", Download("", R"([{"file_id": 1, "file_path": "a/b\u007f"}])"), ~0u},
        {"a service and a forwarding user of plain text", Upload(R"(, "service": "print", "fwd_user": "bob")"), 0},
        {"a good download", Download(), 0},
        {"a good upload over TLS", With(Upload(), "ssl_params", "\"cipher%20list\""), 0},
    };
    for (const auto& c : cases) {
        BrowserRequest request;
        const uint32_t rc = ReadBrowserRequest(c.text, request);
        if (c.code == 0) {
            EXPECT_EQ(rc, 0u) << c.name;
        } else if (c.code == ~0u) {
            EXPECT_NE(rc, 0u) << c.name << ": a path that would leave the folder";
            EXPECT_EQ(request.refusal.rfind("Could not download files because the path \"", 0), 0u)
                << c.name << ": " << request.refusal;
        } else {
            EXPECT_EQ(rc, ae::Code(c.code)) << c.name;
        }
    }
}

// Hidden names say so, not that characters are wrong: a download path with
// a name beginning with '.', and a download folder inside a hidden folder
// (the file layer's stream store, that a chooser's completion can walk into,
// among them). A "." or ".." in a download path is no hidden folder: its
// text says that such a step could lead out of the download folder. A
// download folder's "." and ".." only move along its path.
TEST(BrowserRequestTest, HiddenPathsAndFoldersAreRefusedForWhatTheyAre)
{
    const auto steps = [](const std::string& path) {
        return "Could not download files because the path \"" + path +
               "\" has a \".\" or \"..\" step, which could lead out of the download folder: a download goes only "
               "into folders below it.";
    };
    const struct {
        std::string dest, path;
        uint32_t code;
        std::string text;  // the start of the refusal's text
    } cases[] = {
        {"/tmp/in", ".", kFSErr_NameIllegal, steps(".")},
        {"/tmp/in", "..", kFSErr_NameIllegal, steps("..")},
        {"/tmp/in", "./docs", kFSErr_NameIllegal, steps("./docs")},
        {"/tmp/in", "../x", kFSErr_NameIllegal, steps("../x")},
        {"/tmp/in", "a/./b", kFSErr_NameIllegal, steps("a/./b")},
        {"/tmp/in", "a/../../b", kFSErr_NameIllegal, steps("a/../../b")},
        {"/tmp/in", "..x/y", kFSErr_NameIllegal,
         "Could not download files because the path \"..x/y\" has a hidden folder (a name beginning with \".\"), "
         "which a download never makes."},
        {"/tmp/in", "docs/.vdstreams", kFSErr_NameIllegal,
         "Could not download files because the path \"docs/.vdstreams\" has a"},
        {"/tmp/in/.vdstreams/AFP_AfpInfo", "docs", kFSErr_ReachesHidden,
         "Could not download files because the download folder \"/tmp/in/.vdstreams/AFP_AfpInfo\" is inside a hidden "
         "folder (a name beginning with \".\")"},
        {"/home/user/.config/autostart", "", kFSErr_ReachesHidden,
         "Could not download files because the download folder \"/home/user/.config/autostart\" is inside a hidden"},
        {"/tmp/in/.vdstreams", "docs", kFSErr_ReachesHidden, "Could not download files because the download folder"},
        {"/tmp/in/..", "docs", 0, ""},
        {"/tmp/./in/", "docs", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dest + " | " + c.path);
        BrowserRequest request;
        const std::string files = R"([{"file_id": 1, "file_path": ")" + c.path + R"("}])";
        EXPECT_EQ(ReadBrowserRequest(With(Download("", files), "dest_path", "\"" + c.dest + "\""), request), c.code);
        EXPECT_EQ(request.refusal.rfind(c.text, 0), 0u) << request.refusal;
        EXPECT_EQ(request.refusal.find("characters"), std::string::npos) << request.refusal;
        if (c.text.find(" step") != std::string::npos) {
            EXPECT_EQ(request.refusal.find("hidden"), std::string::npos) << request.refusal;
        }
    }
}

// A server key that is missing or wrong is refused with a text that names
// the key and what is wrong (the error stays kNoServer). The transport is
// one of the connection methods' names, as they are written: "udt" names
// none of them.
TEST(BrowserRequestTest, AServerKeyMissingOrWrongIsNamedWithWhatIsWrong)
{
    const auto prefix = std::string("Could not process request because the key ");
    const auto notText = [&](const char* key) { return prefix + "\"" + key + "\" is missing or is not a string."; };
    const auto empty = [&](const char* key) { return prefix + "\"" + key + "\" is empty."; };
    const auto character = [&](const char* key) {
        return prefix + "\"" + key + "\" holds a character it may not hold (a control character, or \"#\").";
    };
    const auto port = [&](const std::string& value) {
        return prefix + "\"host_port\" is \"" + value + "\", not a port number from 1 to 65535 in decimal digits.";
    };
    const auto transport = [&](const std::string& value) {
        return prefix + "\"transport\" is \"" + value +
               "\", which names no connection method: it is one of \"TCP/IP\", \"TCP/IP Secure\" and \"UDT\", "
               "written as they are.";
    };
    // A transport of another JSON type is refused as one that names no
    // method, never taken as missing (plain TCP/IP, or TLS only where
    // "ssl_params" asks for it).
    const auto transportNotText = [&](const std::string& kind) {
        return prefix + "\"transport\" is " + kind +
               ", not a text naming a connection method: one of \"TCP/IP\", \"TCP/IP Secure\" and \"UDT\".";
    };
    const struct {
        const char* name;
        std::string text;
        std::string refusal;  // empty: accepted
    } cases[] = {
        {"host_addr missing", With(Upload(), "host_addr", ""), notText("host_addr")},
        {"host_addr a number", With(Upload(), "host_addr", "17"), notText("host_addr")},
        {"host_addr empty", With(Upload(), "host_addr", "\"\""), empty("host_addr")},
        {"a '#' in host_addr", With(Upload(), "host_addr", "\"evil#1\""), character("host_addr")},
        {"a NUL in host_addr", With(Upload(), "host_addr", "\"a\\u0000b\""), character("host_addr")},
        {"host_port missing", With(Upload(), "host_port", ""), notText("host_port")},
        {"host_port a number", With(Upload(), "host_port", "443"), notText("host_port")},
        {"host_port empty", With(Upload(), "host_port", "\"\""), empty("host_port")},
        {"host_port 0", With(Upload(), "host_port", "\"0\""), port("0")},
        {"host_port 65536", With(Upload(), "host_port", "\"65536\""), port("65536")},
        {"host_port 80x", With(Upload(), "host_port", "\"80x\""), port("80x")},
        {"host_port a long text, shown in part",
         With(Upload(), "host_port", "\"" + std::string(300, '9') + "\""), port(std::string(64, '9'))},
        {"host_port 1", With(Upload(), "host_port", "\"1\""), ""},
        {"host_port 65535", With(Upload(), "host_port", "\"65535\""), ""},
        {"a line feed in host_port", With(Upload(), "host_port", "\"80\\n\""), character("host_port")},
        {"transport in lower case", With(Upload(), "transport", "\"udt\""), transport("udt")},
        {"transport tcp/ip", With(Upload(), "transport", "\"tcp/ip\""), transport("tcp/ip")},
        {"transport unknown", With(Upload(), "transport", "\"Carrier pigeon\""), transport("Carrier pigeon")},
        {"transport empty", With(Upload(), "transport", "\"\""), transport("")},
        {"a NUL in transport", With(Upload(), "transport", "\"UDT\\u0000x\""), character("transport")},
        // A value with a control character is never quoted: the text is
        // logged, and would carry it raw.
        {"0x01 in transport", With(Upload(), "transport", "\"UDT\\u0001\""), character("transport")},
        {"an escape sequence in transport", With(Upload(), "transport", "\"\\u001b[2J\\u001b[31mUDT\""),
         character("transport")},
        {"a line feed in transport", With(Upload(), "transport", "\"UDT\\nforged record\""), character("transport")},
        {"DEL in transport", With(Upload(), "transport", "\"UDT\\u007f\""), character("transport")},
        {"transport in an array", With(Upload(), "transport", "[\"TCP/IP Secure\"]"), transportNotText("an array")},
        {"transport in an array with TLS parameters",
         With(With(Upload(), "transport", "[\"TCP/IP Secure\"]"), "ssl_params", "\"Auto-Generated%20by%20Vondrel%0A4%0A0%0A\""),
         transportNotText("an array")},
        {"transport null", With(Upload(), "transport", "null"), transportNotText("null")},
        {"transport true", With(Upload(), "transport", "true"), transportNotText("true or false")},
        {"transport false", With(Upload(), "transport", "false"), transportNotText("true or false")},
        {"transport a whole number", With(Upload(), "transport", "2"), transportNotText("a whole number")},
        {"transport a fraction", With(Upload(), "transport", "0.5"), transportNotText("a fraction")},
        {"transport an object", With(Upload(), "transport", "{\"name\": \"TCP/IP Secure\"}"),
         transportNotText("an object")},
        {"transport missing", With(Upload(), "transport", ""), ""},
        {"transport UDT", With(Upload(), "transport", "\"UDT\""), ""},
        {"transport TCP/IP Secure", With(Upload(), "transport", "\"TCP/IP Secure\""), ""},
        {"transport TCP/IP", With(Upload(), "transport", "\"TCP/IP\""), ""},
        {"an address past the contact's field", With(Upload(), "host_addr", "\"" + std::string(800, 'h') + "\""),
         "Could not process request because the keys \"host_addr\", \"host_port\" and \"ssl_params\" together take "
         "more than the 767 bytes of a server's address."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BrowserRequest request;
        const uint32_t rc = ReadBrowserRequest(c.text, request);
        if (c.refusal.empty()) {
            EXPECT_EQ(rc, 0u);
            EXPECT_EQ(request.refusal, "");
        } else {
            EXPECT_EQ(rc, ae::Code(ae::kNoServer));
            EXPECT_EQ(request.refusal, c.refusal);
        }
    }
}

// A download's file id that is given but is no whole number (null, as a
// page's Number("x") is sent; a text; a fraction; a number with an
// exponent, which JSON readers take as no integer even when whole) names no file of the
// server's: the request is refused with a text that says which download and
// what its id is, never read as file 0. A missing id is file 0.
TEST(BrowserRequestTest, AFileIdThatIsNoNumberIsRefusedWithItsTextAndNeverTakenAsFileZero)
{
    const auto refusal = [](int item, const char* what) {
        return "Could not process request because the key \"file_id\" of download " + std::to_string(item) +
               " in \"files_dl\" is " + what + ", not a file id (a whole number).";
    };
    const struct {
        const char* name;
        std::string files;
        std::string refusal;  // empty: accepted
        int32_t lastId;
    } cases[] = {
        {"null", R"([{"file_id": null, "file_path": "a"}])", refusal(1, "null"), 0},
        {"null after a good one", R"([{"file_id": 7, "file_path": "a"}, {"file_id": null, "file_path": "b"}])",
         refusal(2, "null"), 0},
        {"a text of digits", R"([{"file_id": "7", "file_path": "a"}])", refusal(1, "a text"), 0},
        {"a text of letters", R"([{"file_id": "abc", "file_path": "a"}])", refusal(1, "a text"), 0},
        {"a fraction", R"([{"file_id": 7.5, "file_path": "a"}])", refusal(1, "a fraction"), 0},
        {"a whole number with a decimal point", R"([{"file_id": 7.0, "file_path": "a"}])", refusal(1, "a fraction"), 0},
        {"a number with an exponent", R"([{"file_id": 1e3, "file_path": "a"}])",
         refusal(1, "a number with an exponent"), 0},
        {"a number with a capital exponent", R"([{"file_id": 1E3, "file_path": "a"}])",
         refusal(1, "a number with an exponent"), 0},
        {"a fraction with an exponent", R"([{"file_id": 2.5e-1, "file_path": "a"}])",
         refusal(1, "a number with an exponent"), 0},
        {"true", R"([{"file_id": true, "file_path": "a"}])", refusal(1, "true or false"), 0},
        {"an object", R"([{"file_id": {}, "file_path": "a"}])", refusal(1, "an object"), 0},
        {"an array", R"([{"file_id": [7], "file_path": "a"}])", refusal(1, "an array"), 0},
        {"a whole number", R"([{"file_id": 7, "file_path": "a"}])", "", 7},
        {"none given: file 0", R"([{"file_path": "a"}])", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BrowserRequest request;
        const uint32_t rc = ReadBrowserRequest(Download("", c.files), request);
        if (c.refusal.empty()) {
            EXPECT_EQ(rc, 0u);
            ASSERT_EQ(request.downloadItems.size(), 1u);
            EXPECT_EQ(request.downloadItems[0].fileId, c.lastId);
        } else {
            EXPECT_EQ(rc, ae::Code(ae::kBadFileId));
            EXPECT_EQ(request.refusal, c.refusal);
        }
    }
}

TEST(BrowserRequestTest, TheContactAddressTransportAndTaskFieldsComeFromTheRequest)
{
    BrowserRequest request;
    ASSERT_EQ(ReadBrowserRequest(Upload(), request), 0u);
    EXPECT_EQ(request.transport, "TCP/IP");
    EXPECT_EQ(TemporaryContactAddress(request), "files.example.com#443");
    EXPECT_EQ(request.direction, 2);
    ASSERT_EQ(request.uploads.size(), 1u);
    EXPECT_EQ(request.uploads[0].first, u"/tmp/a");
    EXPECT_EQ(request.uploads[0].second, u"");

    ASSERT_EQ(ReadBrowserRequest(With(Upload(), "ssl_params", "\"ciphers%3DECDHE%20AES\""), request), 0u);
    EXPECT_EQ(request.transport, "TCP/IP Secure");
    EXPECT_EQ(TemporaryContactAddress(request), "ciphers=ECDHE AES\x07" "files.example.com#443");
    ASSERT_EQ(ReadBrowserRequest(With(With(Upload(), "ssl_params", "\"x\""), "transport", "\"UDT\""), request), 0u);
    EXPECT_EQ(request.transport, "UDT");

    // "metadata" is read only when neither "fwd_user" nor "service" is there.
    ASSERT_EQ(ReadBrowserRequest(Upload(R"(, "metadata": {"job_ticket_id": 7, "k": "v"}, "job_ticket_id": 3)"),
                                 request),
              0u);
    EXPECT_EQ(request.jobTicketId, 7);
    json_object* metadata = json_tokener_parse(request.metadata.c_str());
    ASSERT_NE(metadata, nullptr);
    EXPECT_EQ(json_object_get_int(json_object_object_get(metadata, "job_ticket_id")), 7);
    json_object_put(metadata);
    ASSERT_EQ(ReadBrowserRequest(Upload(R"(, "fwd_user": "bob", "metadata": {"job_ticket_id": 7})"), request), 0u);
    EXPECT_EQ(request.fwdUser, "bob");
    EXPECT_EQ(request.metadata, "");
    EXPECT_EQ(request.jobTicketId, 0);

    // Download paths: '/' and ':' trade places, so a colon in a name survives
    // as a slash; the file ids come along.
    ASSERT_EQ(ReadBrowserRequest(Download("", R"([{"file_id": 5, "file_path": "dir/a:b.txt"}, {"file_path": "c"}])"),
                                 request),
              0u);
    EXPECT_EQ(request.direction, 1);
    EXPECT_EQ(request.destPath, u"/tmp/in");
    ASSERT_EQ(request.downloadItems.size(), 2u);
    EXPECT_EQ(request.downloadItems[0].fileId, 5);
    EXPECT_EQ(request.downloadItems[0].path.substr(0, 4), u"dir:");
    EXPECT_EQ(request.downloadItems[0].path.find(u':', 4), request.downloadItems[0].path.size() - 1)
        << "the name's colon is no separator (only the colon path's final one follows)";
    EXPECT_EQ(request.downloadItems[1].fileId, 0);
    EXPECT_EQ(request.downloadItems[1].path.substr(0, 1), u"c");

    // Two names in one tick differ, and both are temporary contacts' names.
    const std::string first = NextTemporaryContactName(), second = NextTemporaryContactName();
    EXPECT_NE(first, second);
    EXPECT_TRUE(kq_session_is_temporary_contact_name(first)) << first;
    EXPECT_TRUE(kq_session_is_temporary_contact_name(second)) << second;
}

// ---- against the database

class BrowserRequestDbTest : public assistanttest::AssistantDbTest {};
using assistanttest::RecordingApp;

TEST_F(BrowserRequestDbTest, AnUploadMakesItsContactQueuesItsFilesAndAddsItsTask)
{
    RecordingApp app;
    const std::vector<uint32_t> before = Contacts();
    const std::string a = File("a.txt"), b = File("b.txt");
    const std::string files = R"([{"file_path": ")" + a + R"(", "relative_path": "a.txt"}, {"file_path": ")" + mDir +
                              R"(/missing.txt"}, {"file_path": ")" + b + R"("}])";
    app.HandleBrowserRequest(With(Upload("", files), "ssl_params", "\"p%20q\""), std::make_unique<BrowserClient>(4),
                             0, 0);

    std::vector<uint32_t> contacts = Contacts();
    ASSERT_EQ(contacts.size(), before.size() + 1);
    const uint32_t contact = contacts.back();
    cpb block;
    (void)DB_Client_EmptyCPB(&block);
    block.mClientID = contact;
    ASSERT_EQ(DB_Client_Retrieve(&block, false), 0u);
    EXPECT_TRUE(kq_session_is_temporary_contact_name(block.mName)) << block.mName;
    EXPECT_STREQ(block.mCommMethod, "TCP/IP Secure");
    EXPECT_STREQ(block.mCommConfig, "p q\x07" "files.example.com#443");
    EXPECT_EQ(QueuedFiles(contact), 2u) << "the two files that exist";

    ASSERT_EQ(app.heard.size(), 1u);
    EXPECT_EQ(app.heard[0].cookie, 4);
    EXPECT_EQ(app.heard[0].code, "Warning");
    EXPECT_EQ(app.heard[0].text.rfind("Could not queue file missing.txt for sending: ", 0), 0u) << app.heard[0].text;

    ASSERT_EQ(app.PendingTasks().size(), 1u);
    const TransferTask& task = *app.PendingTasks()[0];
    ASSERT_EQ(app.added, std::vector<TransferTask*>{app.PendingTasks()[0].get()});
    EXPECT_EQ(task.contactId, static_cast<int32_t>(contact));
    EXPECT_EQ(task.sendFlags, 128);
    EXPECT_EQ(task.direction, 2);
    EXPECT_EQ(task.who, "token");
    EXPECT_EQ(task.whoPlus, "plus");
    EXPECT_EQ(task.hostAddr, "files.example.com");
    EXPECT_EQ(task.hostPort, "443");
    EXPECT_EQ(task.sslParams, "p%20q");
    ASSERT_NE(task.browserClient, nullptr);
    EXPECT_EQ(app.FindBrowserClient(contact), task.browserClient);
    EXPECT_EQ(task.browserClient->Cookie(), 4);

    // The connection ends: the page hears it last, and its client is gone.
    app.CloseBrowserClient(contact);
    EXPECT_EQ(app.heard.back().code, "ConnectionClosed");
    EXPECT_EQ(app.FindBrowserClient(contact), nullptr);
}

// Each file that cannot be queued is named to the page with the reason; the
// other files of the request still go.
TEST_F(BrowserRequestDbTest, AFileThatCannotBeQueuedIsNamedWithItsReason)
{
    fs_Init();  // the file layer's error texts
    const std::string tooLong = "File name or folder path is too long.";
    std::string deep = mDir;
    for (char c = 'd'; c < 'i'; ++c)
        deep += "/" + std::string(200, c);
    std::filesystem::create_directories(deep);
    std::string accented;  // 200 units, 400 bytes
    for (int i = 0; i < 200; ++i)
        accented += "\xc3\xa9";
    const struct {
        const char* name;
        std::string path;
        std::string relative;
        std::string reason;
    } cases[] = {
        {"missing", mDir + "/missing.txt", "", "File doesn't exist."},
        {"a name over 255 units", mDir + "/" + std::string(256, 'n'), "", tooLong},
        {"a name over the system's 255 bytes", mDir + "/" + accented, "", tooLong},
        {"a folder over 1023 units", deep + "/x.txt", "", tooLong},
        {"a relative path over 1023 units", File("r.txt"), std::string(1100, 'r'), tooLong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingApp app;
        const std::string files = R"([{"file_path": ")" + c.path + R"(", "relative_path": ")" + c.relative +
                                  R"("}, {"file_path": ")" + File("ok.txt") + R"("}])";
        app.HandleBrowserRequest(Upload("", files), std::make_unique<BrowserClient>(4), 0, 0);
        ASSERT_EQ(app.heard.size(), 1u);
        EXPECT_EQ(app.heard[0].code, "Warning");
        const std::string& text = app.heard[0].text;
        EXPECT_EQ(text.rfind("Could not queue file ", 0), 0u) << text;
        EXPECT_EQ(text.substr(text.rfind(" for sending: ") + 14), c.reason) << text;
        ASSERT_EQ(app.PendingTasks().size(), 1u) << "the other file still goes";
        EXPECT_EQ(QueuedFiles(static_cast<uint32_t>(app.PendingTasks()[0]->contactId)), 1u);
    }
}

// A file picked through a link that someone else could have put on its way
// is refused at the request, alone: the page hears an "Error" of its own at
// once that names the link and whose it is (another user's) or the folder
// that others may change (the user's own link at the picked name in a team
// folder, or in a folder of the user's below one, and a grandparent folder
// exchanged for the user's own link there), and says to pick the file it
// leads to; no "Warning", and the call owes nothing more for it at its end.
// The other file of the request goes. The user's own link on the user's
// own way is followed and queued as any file.
TEST_F(BrowserRequestDbTest, AFilePickedThroughALinkSomeoneElseCouldHavePutThereIsRefusedAloneWithItsOwnError)
{
    fs_Init();
    const std::string team = mDir + "/team", privateFolder = mDir + "/private", mine = mDir + "/mine";
    for (const std::string& folder : {privateFolder, privateFolder + "/g", privateFolder + "/g/sub", mine, team,
                                      team + "/mine"})
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder;
    ASSERT_EQ(::chmod(team.c_str(), 0777), 0);
    for (const std::string& file : {privateFolder + "/id_ed25519", privateFolder + "/g/sub/pick.txt"}) {
        std::ofstream(file) << "private, 0600";
        ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    }
    const std::string key = privateFolder + "/id_ed25519";
    ASSERT_EQ(::symlink(key.c_str(), (mine + "/pick.txt").c_str()), 0);
    ASSERT_EQ(::symlink(key.c_str(), (team + "/pick.txt").c_str()), 0);
    ASSERT_EQ(::symlink(key.c_str(), (team + "/mine/pick.txt").c_str()), 0);
    ASSERT_EQ(::symlink((privateFolder + "/g").c_str(), (team + "/g").c_str()), 0);
    ASSERT_EQ(::symlink(key.c_str(), (mine + "/own-link.txt").c_str()), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::lchown((mine + "/pick.txt").c_str(), 65534, 65534), 0);
    }
    const std::string others = "\" on its way stands in or below a folder that others may change, so another user may have "
                               "put it there: " + team + " ";
    const std::string end = ". Such a link is not followed: pick the file it leads to instead.";
    const struct {
        const char* what;
        std::string picked;
        std::string link;
        bool another;  // another user's link (else the user's own in a folder others may change)
    } cases[] = {
        {"another user's link at the picked name", mine + "/pick.txt", mine + "/pick.txt", true},
        {"the user's own link at the picked name in a team folder", team + "/pick.txt", team + "/pick.txt", false},
        {"the user's own link in a folder of the user's below a team folder", team + "/mine/pick.txt",
         team + "/mine/pick.txt", false},
        {"a grandparent folder exchanged for the user's own link", team + "/g/sub/pick.txt", team + "/g", false},
    };
    bool skipped = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.another && !root) {
            skipped = true;  // another user's link needs root to be made
            continue;
        }
        RecordingApp app;
        const std::string files =
            R"([{"file_path": ")" + c.picked + R"("}, {"file_path": ")" + File("ok.txt") + R"("}])";
        app.HandleBrowserRequest(Upload("", files), std::make_unique<BrowserClient>(4), 0, 0);
        ASSERT_EQ(app.PendingTasks().size(), 1u) << "the other file goes";
        const uint32_t contact = static_cast<uint32_t>(app.PendingTasks()[0]->contactId);
        EXPECT_EQ(QueuedFiles(contact), 1u);
        ASSERT_EQ(app.heard.size(), 1u);
        EXPECT_EQ(app.heard[0].code, "Error");
        const std::string text = app.heard[0].text;
        const std::string start = "Not sending file \"pick.txt\" because the link \"" + c.link;
        EXPECT_EQ(text.rfind(start, 0), 0u) << text;
        if (c.another) {
            EXPECT_NE(text.find("\" on its way belongs to "), std::string::npos) << text;
            EXPECT_NE(text.find("(user 65534), another user, who may have put it there: such a link is not "
                                "followed. Pick the file it leads to instead."),
                      std::string::npos)
                << text;
        } else {
            EXPECT_EQ(text.find(others), start.size()) << text;
            EXPECT_EQ(text.substr(text.size() - std::min(text.size(), end.size())), end) << text;
        }
        // Its end: the queued file that did not go is owed, the refused one
        // was told.
        app.CloseBrowserClient(contact);
        std::vector<std::string> errors;
        for (const assistanttest::PageEvent& event : app.heard)
            if (event.code == "Error") errors.push_back(event.text);
        EXPECT_EQ(errors, (std::vector<std::string>{text, "File \"ok.txt\" was not sent."}));
        EXPECT_EQ(app.heard.back().code, "ConnectionClosed");
    }

    // The user's own link on the user's own way.
    RecordingApp app;
    app.HandleBrowserRequest(Upload("", R"([{"file_path": ")" + mine + R"(/own-link.txt"}])"),
                             std::make_unique<BrowserClient>(4), 0, 0);
    ASSERT_EQ(app.PendingTasks().size(), 1u);
    EXPECT_EQ(QueuedFiles(static_cast<uint32_t>(app.PendingTasks()[0]->contactId)), 1u);
    EXPECT_TRUE(app.heard.empty());
    if (skipped) GTEST_SKIP() << "another user's link needs root to be made (lchown); the other cases passed";
}

// A request that meets a database another program holds locked waits for it
// up to the request's bound, giving the cooperative baton up meanwhile, so it
// must not hold the client map's lock, which the engine's threads take
// holding the baton (a debug build stops at the first such wait). Then it
// ends with an "Error" that names the database: a contact that cannot be
// made refuses the request and leaves nothing behind; files that cannot be
// queued are counted, and each is named again before its call's end.
std::optional<DatabaseLock> gContactLock;

void LockOnceTheContactIsMade(uint32_t, uint16_t category, uint16_t kind, uint32_t, uint64_t,
                              const std::vector<uint32_t>*, const std::vector<uint32_t>*, uint64_t,
                              const std::vector<uint32_t>*)
{
    if (category == kDB_CLIENT_NOTIFY && kind == 1 && !gContactLock) gContactLock.emplace(DB_GetDatabaseFilePath());
}

TEST_F(BrowserRequestDbTest, ARequestMeetingALockedDatabaseWaitsUpToItsBoundAndSaysWhy)
{
    ASSERT_TRUE(CooperativeThread::Initialize());
    struct Layer {
        ~Layer()
        {
            DB_SetUINotifyCallback(nullptr);
            gContactLock.reset();
            CooperativeThread::Shutdown();
        }
    } layer;
    const std::string locked =
        DB_GetDatabaseFilePath() + " was held locked by another connection or program for more than 2 seconds.";
    const struct {
        const char* name;
        bool lockedBefore;  // else once the contact is made
        std::vector<std::string> heard;
    } cases[] = {
        {"locked before the request", true, {"Error Could not process request because the database " + locked}},
        {"locked once the contact is made",
         false,
         {"Error Could not queue 1 of the 1 files for sending: the database " + locked,
          "Error File \"a.txt\" was not sent.", "ConnectionFailed", "ConnectionClosed"}},
    };
    const std::vector<uint32_t> before = Contacts();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingApp app;
        app.SetRequestDatabaseWaitForTesting(2000);
        if (c.lockedBefore)
            gContactLock.emplace(DB_GetDatabaseFilePath());
        else
            DB_SetUINotifyCallback(&LockOnceTheContactIsMade);
        app.HandleBrowserRequest(Upload("", R"([{"file_path": ")" + File("a.txt") + R"("}])"),
                                 std::make_unique<BrowserClient>(4), 0, 0);
        DB_SetUINotifyCallback(nullptr);
        ASSERT_TRUE(gContactLock && gContactLock->Held());
        gContactLock.reset();

        if (c.lockedBefore) {
            EXPECT_TRUE(app.PendingTasks().empty());
            EXPECT_EQ(Contacts(), before);
        } else {
            ASSERT_EQ(app.PendingTasks().size(), 1u);
            const auto contact = static_cast<uint32_t>(app.PendingTasks()[0]->contactId);
            EXPECT_EQ(QueuedFiles(contact), 0u);
            app.CloseBrowserClient(contact);
        }
        std::vector<std::string> heard;
        for (const assistanttest::PageEvent& event : app.heard) {
            EXPECT_EQ(event.cookie, 4);
            heard.push_back(event.code + (event.code == "Error" ? " " + event.text : ""));
        }
        EXPECT_EQ(heard, c.heard);
    }
}

TEST_F(BrowserRequestDbTest, AFailedRequestTellsThePageAndLeavesNothingBehind)
{
    RecordingApp app;
    const std::vector<uint32_t> before = Contacts();
    const struct {
        std::string text;
        uint32_t code;
    } cases[] = {
        {"not json", ae::kNotJson},
        {With(Upload(), "type", "\"Notification\""), ae::kNotARequest},
        {With(Upload(), "host_port", "\"80x\""), ae::kNoServer},
        {Upload("", "[]"), ae::kNoUploadList},
        {With(Download(), "dest_path", ""), ae::kNoDestination},
    };
    // A server key that is wrong is told by name (the text that names it is
    // checked in BrowserRequestTest); the others by their error's text.
    const std::string badPort = "Could not process request because the key \"host_port\" is \"80x\", not a port "
                                "number from 1 to 65535 in decimal digits.";
    int32_t cookie = 1;
    for (const auto& c : cases) {
        app.heard.clear();
        app.HandleBrowserRequest(c.text, std::make_unique<BrowserClient>(cookie), 0, 0);
        ASSERT_EQ(app.heard.size(), 1u) << c.text;
        EXPECT_EQ(app.heard[0].cookie, cookie);
        EXPECT_EQ(app.heard[0].code, "Error");
        char text[256] = {};
        request_module_error_string(ae::Code(c.code), text);
        EXPECT_EQ(app.heard[0].text, c.code == ae::kNoServer ? badPort : std::string(text));
        EXPECT_FALSE(app.heard[0].text.empty());
        ++cookie;
    }
    EXPECT_EQ(Contacts(), before);
    EXPECT_TRUE(app.PendingTasks().empty());
    EXPECT_TRUE(app.added.empty());
}

}  // namespace
