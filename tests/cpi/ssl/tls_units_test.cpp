// The TLS object's pieces that need no peer: the string-stream BIO, the
// socket table, the certificate search, configuration texts, validation,
// type and error texts.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>
#include <sstream>

#include "cpi/ssl/bss_sstream.h"
#include "cpi/ssl/ssl_object.h"
#include "cpi/ssl/ssl_object_util.h"
#include "cpi/ssl/ssl_socket_table.h"
#include "runtime/text_encodings.h"
#include "support/closed_port.h"
#include "tls_test_support.h"

using namespace tls_test;
namespace fs = std::filesystem;

namespace {

// Widens each char to one UTF-16 unit, which is right for ASCII only. Paths with multi-byte UTF-8
// characters go through UTF8ToUTF16 instead.
std::u16string U16(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

// Collects the names as one-line texts such as "/CN=Test Root CA". A set makes the comparison
// independent of the order folders are listed in, but it also hides duplicates, so a test that
// cares about them has to check the stack's count as well. The stack and its names stay the
// caller's.
std::set<std::string> Subjects(STACK_OF(X509_NAME) * names)
{
    std::set<std::string> out;
    for (int i = 0; i < sk_X509_NAME_num(names); ++i) {
        char line[256];
        X509_NAME_oneline(sk_X509_NAME_value(names, i), line, sizeof line);
        out.insert(line);
    }
    return out;
}

// Reads a length-prefixed string: byte 0 holds the length, the characters start at byte 1 and no
// terminator is needed. For example, the bytes 2, 'o', 'k' give "ok".
std::string PString(const unsigned char* text)
{
    return std::string(reinterpret_cast<const char*>(text + 1), text[0]);
}

}  // namespace

TEST(TlsSstream, WritesIntoTheStreamAndRefusesReads)
{
    std::ostringstream text;
    // The BIO writes into the caller's stream and does not take it over: the text is still read
    // after BIO_free below, so the stream has to outlive the BIO.
    BIO* bio = BIO_new_sstream(&text);
    ASSERT_NE(bio, nullptr);
    EXPECT_EQ(BIO_write(bio, "hello", 5), 5);
    EXPECT_EQ(BIO_puts(bio, " world"), 6);
    // The return value counts the characters written, here the space and the two digits, so 3.
    EXPECT_EQ(BIO_printf(bio, " %d", 42), 3);
    char buffer[8];
    EXPECT_EQ(BIO_read(bio, buffer, sizeof buffer), -1);
    EXPECT_EQ(BIO_flush(bio), 1);
    EXPECT_EQ(BIO_ctrl(bio, BIO_C_SET_FD, 0, nullptr), 0);
    BIO_free(bio);
    EXPECT_EQ(text.str(), "hello world 42");

    // ERR_peek_error shows the oldest queued error, so the queue is emptied first to make sure
    // that the one checked comes from the null stream.
    ERR_clear_error();
    EXPECT_EQ(BIO_new_sstream(nullptr), nullptr);
    EXPECT_EQ(ERR_GET_LIB(ERR_peek_error()), ERR_LIB_BIO);
    ERR_clear_error();
}

TEST(TlsSocketTable, GrowsShrinksKeepsOrderAndReplaces)
{
    // These addresses are made up and point at no object. The test works only as long as the table
    // stores and compares pointers without following them.
    auto* a = reinterpret_cast<SSLObject*>(0x1000);
    auto* b = reinterpret_cast<SSLObject*>(0x2000);
    // The table belongs to the whole process, so these starting values need one that nothing
    // before this test has left filled or resized.
    EXPECT_EQ(ssl_socket_table::Count(), 0u);
    EXPECT_EQ(ssl_socket_table::Capacity(), 10u);
    // Handles 100 to 110 are eleven entries, one more than the 10 places, so the last registration
    // is the one that doubles the capacity to 20.
    for (int h = 100; h < 111; ++h)
        ASSERT_TRUE(ssl_socket_table::Register(h, reinterpret_cast<SSLObject*>(h)));
    EXPECT_EQ(ssl_socket_table::Capacity(), 20u);
    for (int h = 100; h < 111; ++h)
        EXPECT_EQ(ssl_socket_table::Find(h), reinterpret_cast<SSLObject*>(h));

    // A reused descriptor number names the newest object only.
    ASSERT_TRUE(ssl_socket_table::Register(105, a));
    // The count stays at 11 because registering 105 again replaces its entry and does not add a
    // second one.
    EXPECT_EQ(ssl_socket_table::Count(), 11u);
    EXPECT_EQ(ssl_socket_table::Find(105), a);
    // Only the entry's own object removes it.
    ssl_socket_table::Unregister(105, b);
    EXPECT_EQ(ssl_socket_table::Find(105), a);
    ssl_socket_table::Unregister(105, a);
    EXPECT_EQ(ssl_socket_table::Find(105), nullptr);
    // Taking 105 out of the middle must leave its neighbours on both sides reachable, each still
    // paired with its own object.
    for (int h = 100; h < 111; ++h)
        if (h != 105) {
            EXPECT_EQ(ssl_socket_table::Find(h), reinterpret_cast<SSLObject*>(h)) << h;
        }

    // Removing one at a time: 20 places shrink to 10 at 5 entries, to 5 at
    // 2 entries and to 2 at 1 entry.
    std::vector<std::pair<size_t, size_t>> steps;
    for (int h = 100; h < 111; ++h) {
        // 105 is already gone, so ten entries are left and the loop records ten pairs, the first
        // of them with 9 entries remaining.
        if (h == 105) continue;
        // Without an object argument the entry is removed whichever object it names.
        ssl_socket_table::Unregister(h);
        steps.emplace_back(ssl_socket_table::Count(), ssl_socket_table::Capacity());
    }
    // The capacity halves, rounded down, once no more than a quarter of the places is used: 5 of
    // 20, 2 of 10, 1 of 5. The last pair shows that it stays at 2 even when the table is empty.
    const std::vector<std::pair<size_t, size_t>> expected = {{9, 20}, {8, 20}, {7, 20}, {6, 20}, {5, 10},
                                                             {4, 10}, {3, 10}, {2, 5},  {1, 2},  {0, 2}};
    EXPECT_EQ(steps, expected);
    // A capacity of 2 grows again by doubling.
    for (int h = 1; h <= 3; ++h)
        ASSERT_TRUE(ssl_socket_table::Register(h, a));
    // The third entry does not fit into 2 places, so the capacity doubles to 4.
    EXPECT_EQ(ssl_socket_table::Capacity(), 4u);
    for (int h = 1; h <= 3; ++h)
        ssl_socket_table::Unregister(h);
}

TEST(TlsCertSearch, FindsEachSubjectOnceSkippingHiddenAndShortcuts)
{
    const std::string certs = CertDir();
    const std::string dir = NewTempDir("search");
    // The intermediate certificate goes into the subfolder, so its subject turns up only if the
    // search descends.
    fs::create_directories(dir + "/roots/sub");
    fs::copy_file(certs + "/root.pem", dir + "/roots/a.pem");
    fs::copy_file(certs + "/root.pem", dir + "/roots/b.pem");  // the same subject twice
    fs::copy_file(certs + "/inter.pem", dir + "/roots/sub/inter.pem");
    // The hidden file and the link below both lead to readable certificates with subjects of their
    // own. Their absence from the result therefore shows that the search skipped them, not that it
    // failed to read them.
    fs::copy_file(certs + "/self.pem", dir + "/roots/.hidden.pem");
    fs::create_symlink(certs + "/direct.pem", dir + "/roots/link.pem");
    {
        // The unnamed stream is closed at the end of this statement, so the text is on disk before
        // the search starts.
        std::ofstream(dir + "/roots/notes.txt") << "no certificate here\n";
    }
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    // The argument is split at a separator, so the folder is passed with its trailing slash.
    AddDirCertSubjectsToStack(names, U16(dir + "/roots/"));
    EXPECT_EQ(Subjects(names), (std::set<std::string>{"/CN=Test Root CA", "/CN=Test Intermediate CA"}));
    // The text file holds no certificate, yet the failed attempt to read one must not stay in the
    // library's error queue.
    EXPECT_EQ(ERR_peek_error(), 0u);

    // A path with no separator cannot be split: an error, and nothing added.
    AddDirCertSubjectsToStack(names, u"roots");
    EXPECT_EQ(ERR_GET_LIB(ERR_peek_error()), ERR_LIB_SSL);
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), ERR_R_SYS_LIB);
    ERR_clear_error();
    // The count proves two things the set comparison cannot: the root subject, present in a.pem
    // and b.pem, was added once, and the failed call added nothing.
    EXPECT_EQ(sk_X509_NAME_num(names), 2);
    // Frees the names together with the stack.
    sk_X509_NAME_pop_free(names, X509_NAME_free);
    fs::remove_all(dir);
}

// The search passes over what it cannot read (a link whose target is gone,
// a link to a folder that is gone) and finds the files below a folder whose
// name holds characters outside the Basic Multilingual Plane: the paths it
// hands the library are standard UTF-8.
TEST(TlsCertSearch, PassesOverDanglingLinksAndReadsPathsOutsideTheBasicPlane)
{
    const std::string certs = CertDir();
    const std::string dir = NewTempDir("search");
    // A character beyond U+FFFF takes four bytes in UTF-8 but two units in UTF-16: U+1F512 becomes
    // D83D DD12. A conversion that encoded each unit by itself would produce a path that does not
    // exist.
    const std::string roots = dir + "/roots \xF0\x9F\x94\x92";         // U+1F512
    fs::create_directories(roots + "/sub \xF0\x9D\x84\x9E");           // U+1D11E
    fs::create_symlink(dir + "/gone.pem", roots + "/0-dangling.pem");  // listed first
    fs::create_symlink(dir + "/gone", roots + "/0-dangling-folder");
    // A second dangling link inside the subfolder checks that skipping works below the top level
    // too, with a real certificate next to it.
    fs::create_symlink(dir + "/gone", roots + "/sub \xF0\x9D\x84\x9E/0-dangling-folder");
    fs::copy_file(certs + "/root.pem", roots + "/root \xF0\x9F\x94\x91.pem");
    fs::copy_file(certs + "/inter.pem", roots + "/sub \xF0\x9D\x84\x9E/inter.pem");
    std::u16string folder;
    // U16 would widen every byte of the four-byte characters separately and name another folder,
    // so a real conversion is needed here.
    ASSERT_TRUE(UTF8ToUTF16(roots + "/", folder));
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    AddDirCertSubjectsToStack(names, folder);
    EXPECT_EQ(Subjects(names), (std::set<std::string>{"/CN=Test Root CA", "/CN=Test Intermediate CA"}));
    // Passing over the dangling links must leave no error behind for a later, unrelated call to
    // pick up.
    EXPECT_EQ(ERR_peek_error(), 0u);
    sk_X509_NAME_pop_free(names, X509_NAME_free);
    fs::remove_all(dir);
}

TEST(TlsConfig, DefaultRoundTripsThroughItsText)
{
    auto object = NewSSLObject();
    ASSERT_NE(object, nullptr);
    object->Default();
    char text[512];
    unsigned char name[256];
    ASSERT_EQ(object->GetConfig(text, sizeof text, name, sizeof name), 0);
    // The text is the identity, the encryption type and the protocol flag, each ended by a
    // newline, then the byte 7 and the transport's own "address#port". The default address is
    // empty, which leaves "#443".
    EXPECT_EQ(std::string(text), std::string("Auto-Generated by Vondrel\n4\n0\n\x07#443"));
    EXPECT_EQ(PString(name), "TCP/IP Secure");

    auto other = NewSSLObject();
    // Each value differs from the default, so loading the default text afterwards shows that every
    // field is overwritten. The literal is split after \x07 because a hex escape takes in all hex
    // digits that follow and would swallow the "10" of the address.
    ASSERT_EQ(other->SetConfig("peer.test\n5\n1\n\x07"
                               "10.0.0.1#7000"),
              0);
    EXPECT_EQ(other->Identity(), "peer.test");
    EXPECT_EQ(other->EncryptionType(), 5);
    EXPECT_TRUE(other->LegacyProtocol());
    ASSERT_EQ(other->SetConfig(text), 0);
    EXPECT_EQ(other->Identity(), "Auto-Generated by Vondrel");
    EXPECT_EQ(other->EncryptionType(), 4);
    EXPECT_FALSE(other->LegacyProtocol());
    char back[512];
    // The name is optional: a null buffer with size 0 leaves it out.
    ASSERT_EQ(other->GetConfig(back, sizeof back, nullptr, 0), 0);
    EXPECT_STREQ(back, text);

    // Two lines only: the protocol flag is set.
    ASSERT_EQ(other->SetConfig("peer.test\n3\x07"
                               "127.0.0.1#1"),
              0);
    EXPECT_EQ(other->EncryptionType(), 3);
    // The flag was false before this call, so the true value comes from the missing third line.
    EXPECT_TRUE(other->LegacyProtocol());

    // No separator: the whole text is the transport's, the TLS part is empty.
    ASSERT_EQ(other->SetConfig("127.0.0.1#9"), 0);
    EXPECT_EQ(other->Identity(), "");
    char cut[8];
    ASSERT_EQ(other->GetConfig(cut, sizeof cut, nullptr, 0), 0);
    // The full text is longer than the buffer. It is cut to 7 characters plus the terminator, and
    // the call still returns 0.
    EXPECT_EQ(std::strlen(cut), 7u);

    // The stream form has a different order: address, port, identity and encryption type, each on
    // a line of its own and with no byte 7 between the two parts.
    std::istringstream stream("10.1.2.3\n8443\nserver.test\n5\n");
    ASSERT_EQ(other->SetConfigFromStream(stream), 0);
    EXPECT_EQ(other->Identity(), "server.test");
    EXPECT_EQ(other->EncryptionType(), 5);
    ASSERT_EQ(other->GetConfig(back, sizeof back, nullptr, 0), 0);
    // The stream form has no protocol flag: it keeps its value.
    EXPECT_EQ(std::string(back), std::string("server.test\n5\n1\n\x07"
                                             "10.1.2.3#8443"));
}

TEST(TlsConfig, ValidateAndTypeTexts)
{
    struct Row {
        const char* tls;  // the TLS part of the configuration text
        bool listening;
        // 0 means accepted and 7 refused.
        int16_t validate;
        const char* typeText;
    };
    // An empty identity or a type of 0 is refused, while an unknown type such as 9 passes and only
    // its text says so. For a listener the protocol flag counts as well: type 1 is refused with
    // flag 0 and type 4 with flag 1. Its type text also names the protocol version, TLSv1 when the
    // flag is 1 and TLSv1.2 when it is 0.
    const Row rows[] = {
        {"id\n4\n0\n", false, 0, "AES-128"},
        {"id\n3\n0\n", false, 0, "3DES"},
        {"id\n1\n0\n", false, 0, "RC4-128"},
        {"id\n2\n1\n", false, 0, "RC4-128"},
        {"id\n9\n0\n", false, 0, "Unknown encryption method"},
        {"\n4\n0\n", false, 7, "AES-128"},
        {"id\n0\n0\n", false, 7, "Unknown encryption method"},
        {"id\n1\n0\n", true, 7, "RC4-128 (TLSv1.2)"},
        {"id\n1\n1\n", true, 0, "RC4-128 (TLSv1)"},
        {"id\n3\n1\n", true, 0, "3DES (TLSv1)"},
        {"id\n2\n0\n", true, 0, "RC4-128 (TLSv1.2)"},
        {"id\n4\n1\n", true, 7, "AES-128 (TLSv1)"},
        {"id\n5\n0\n", true, 0, "AES-256 (TLSv1.2)"},
    };
    const std::string certs = CertDir();
    FakeSecurity security(certs + "/direct.pem", certs + "/direct.key", "", certs + "/roots");
    for (const Row& row : rows) {
        // A listener takes a port of the system's choice on 127.0.0.1.
        const std::string config = std::string(row.tls) + "\x07" + "127.0.0.1#0";
        SCOPED_TRACE(config);
        auto object = NewSSLObject();
        ASSERT_EQ(object->SetConfig(config.c_str()), 0);
        // The stricter rules and the longer text depend on the object really listening, so Listen
        // has to come before the two checks.
        if (row.listening) {
            ASSERT_EQ(object->Listen(), 0);
            ASSERT_TRUE(object->IsListener());
        }
        EXPECT_EQ(object->Validate(), row.validate);
        EXPECT_EQ(object->GetEncryptionTypeText(), row.typeText);
        (void)object->Close(0);
    }
}

TEST(TlsConfig, CipherListsNeverOfferWeakSuites)
{
    for (uint16_t type = 1; type <= 5; ++type) {
        for (bool accepting : {false, true}) {
            const std::string list = SSLObject::CipherListFor(type, accepting);
            EXPECT_EQ(list.find("RC4"), std::string::npos);
            // This substring also catches the triple DES names, such as DES-CBC3-SHA.
            EXPECT_EQ(list.find("DES"), std::string::npos);
            EXPECT_NE(list.find("ECDHE-RSA-AES128-GCM-SHA256"), std::string::npos);
            EXPECT_NE(list.find(type == 5 ? "AES256-SHA" : "AES128-SHA"), std::string::npos);
            // Every name is one the library knows.
            SSL_CTX* context = SSL_CTX_new(TLS_client_method());
            EXPECT_EQ(SSL_CTX_set_cipher_list(context, list.c_str()), 1);
            SSL_CTX_free(context);
        }
    }
    // The colon ends the name, so AES128-SHA256 does not match. What must be missing for type 5 is
    // a 128-bit name ending in plain SHA with another name after it.
    EXPECT_EQ(SSLObject::CipherListFor(5, false).find("AES128-SHA:"), std::string::npos);
    // The leading colon pins the match to the start of a name. Without it the end of
    // ECDHE-RSA-AES128-SHA would match as well.
    EXPECT_NE(SSLObject::CipherListFor(4, true).find(":AES128-SHA:AES256-SHA"), std::string::npos);
    for (uint16_t type = 1; type <= 5; ++type) {
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        // TLS 1.3 suites are set through a call of their own and are not part of the cipher list,
        // so they need a separate check that the library accepts them.
        EXPECT_EQ(SSL_CTX_set_ciphersuites(context, SSLObject::SuitesFor(type).c_str()), 1) << type;
        SSL_CTX_free(context);
    }
    // Types outside 1 to 5 give an empty text, checked on both sides of the range with 0 and 6.
    EXPECT_EQ(SSLObject::SuitesFor(0), "");
    EXPECT_EQ(SSLObject::CipherListFor(0, false), "");
    EXPECT_EQ(SSLObject::CipherListFor(6, true), "");
}

TEST(TlsTexts, ErrorCodesAndLibraryErrors)
{
    auto object = NewSSLObject();
    unsigned char text[256];
    struct Row {
        int16_t code;
        const char* text;
    } rows[] = {
        {6778, "Connection shutdown"},
        {6777,
         "Unable to create SSL context because of errors during initialization. Check the log for details on "
         "previous errors."},
        {6773, "Error setting the cipher list for SSL connection."},
        {6769, "Unable to load certificate from file."},
        {6775,
         "Error establishing SSL connection. Check all certificates and Root CA certificates on both this and "
         "remote computer. This error could be caused by networking issues like dropped packets."},
        {3, "Attempt timed out"},
    };
    for (const Row& row : rows) {
        int16_t code = row.code;
        EXPECT_EQ(object->CPIErrToStr(code, text, sizeof text), 0);
        // The length byte cannot count beyond 255, so a longer message would have to arrive cut to
        // that size.
        EXPECT_EQ(PString(text), std::string(row.text).substr(0, 255)) << row.code;
    }
    // Six bytes hold the length byte and five characters, so "Connection shutdown" is cut to
    // "Conne".
    unsigned char small[6];
    int16_t code = 6778;
    EXPECT_EQ(object->CPIErrToStr(code, small, sizeof small), 0);
    EXPECT_EQ(PString(small), "Conne");

    std::ostringstream collected;
    ERR_clear_error();
    // For this reason a sentence of the object's own replaces the library's wording, and the
    // library's reason number follows in brackets.
    ERR_raise(ERR_LIB_SSL, SSL_R_NO_SHARED_CIPHER);
    SSLObject::Collect_SSL_Errors(collected);
    EXPECT_EQ(collected.str(),
              "Connection refused because the remote machine is not configured to use a compatible encryption "
              "algorithm (193)");
    std::ostringstream other;
    // This reason keeps the library's wording, with the attached data after a colon. Two errors
    // are queued so that the calls below can show that each takes just one.
    ERR_raise_data(ERR_LIB_SSL, SSL_R_BAD_LENGTH, "detail %d", 7);
    ERR_raise(ERR_LIB_SSL, SSL_R_TLSV1_ALERT_PROTOCOL_VERSION);
    SSLObject::Collect_SSL_Errors(other);  // one error per call, the oldest first
    EXPECT_NE(other.str().find("bad length"), std::string::npos) << other.str();
    EXPECT_NE(other.str().find(":detail 7"), std::string::npos) << other.str();
    std::ostringstream next;
    SSLObject::Collect_SSL_Errors(next);
    // The second error was still queued. Its number, 1070, is the TLS alert 70 plus the 1000 that
    // OpenSSL adds to alerts received from the peer.
    EXPECT_EQ(next.str(), SSLObject::LoadErrorString(32) + " (1070)");
    std::ostringstream none;
    SSLObject::Collect_SSL_Errors(none);
    // With an empty queue nothing is written to the stream.
    EXPECT_EQ(none.str(), "");
}

TEST(TlsObject, RefusesWhenSecureConnectionsAreOffAndAnswersKeys)
{
    const std::string certs = CertDir();
    // The last argument turns secure connections off, although the certificate and key themselves
    // are usable.
    FakeSecurity security(certs + "/direct.pem", certs + "/direct.key", "", certs + "/roots", false);
    auto object = NewSSLObject();
    EXPECT_EQ(object->Open(0, 0), kSSL_ERR_NOT_AVAILABLE);
    // The refusal comes before the object changes state, so it still counts as never connected.
    EXPECT_EQ(object->State(), kSSLState_NotConnected);
    EXPECT_EQ(object->ChooseCall(), 2);
    EXPECT_EQ(object->ChooseListen(), 2);

    std::string answer;
    // These keys are known but need a peer, which gives 13. A key that is not known at all gives
    // 12 further down.
    for (const char* key : {"REMOTE_PEER_CERT", "REMOTE_PEER_CERT_CHAIN", "SSL_VERIFY_RESULT", "REMOTE_NOT_AFTER"})
        EXPECT_EQ(object->GetInfo(key, answer), 13) << key;
    EXPECT_EQ(object->PeerCertificate(), nullptr);
    EXPECT_EQ(object->GetInfo("NO_SUCH_KEY", answer), 12);
    object->Default();
    ASSERT_EQ(object->GetInfo("LOCAL_IDENTITY", answer), 0);
    // Our own identity comes from the certificate, while REMOTE_IDENTITY below answers with the
    // identity held in the configuration.
    EXPECT_EQ(answer, "direct.test");
    ASSERT_EQ(object->GetInfo("ENCRYPTION_TYPE_STR", answer), 0);
    EXPECT_EQ(answer, "AES-128");
    ASSERT_EQ(object->GetInfo("REMOTE_IDENTITY", answer), 0);
    EXPECT_EQ(answer, "Auto-Generated by Vondrel");
    ASSERT_EQ(object->GetInfo("ENCRYPTION_TYPE", answer), 0);
    EXPECT_EQ(answer, "4");
    ASSERT_EQ(object->GetInfo("CONREMOTEIPADDR", answer), 0);  // the transport's key
    char blondie[256];
    ASSERT_EQ(object->Blondie(blondie, sizeof blondie), 0);
    // The text has the shape of a configuration, but with the certificate's identity in place of
    // the configured one and a loopback address before the default port. A peer could load it to
    // reach this object.
    EXPECT_EQ(std::string(blondie), std::string("direct.test\n4\n0\n\x07"
                                                "127.0.0.1#443"));
}

TEST(TlsObject, ContextFailuresGiveTheirCodes)
{
    const std::string certs = CertDir();
    struct Row {
        std::string certificate, key, password;
        int16_t code;
    } rows[] = {
        {certs + "/missing.pem", certs + "/direct.key", "", kSSL_ERR_LOAD_CERTIFICATE},
        {certs + "/direct.pem", certs + "/missing.key", "", kSSL_ERR_LOAD_PRIVATE_KEY},
        {certs + "/direct.pem", certs + "/other.key", "", kSSL_ERR_KEY_MISMATCH},
        {certs + "/ours.pem", certs + "/ours.key", "wrong password", kSSL_ERR_LOAD_PRIVATE_KEY},
        {certs + "/weak.pem", certs + "/weak.key", "", kSSL_ERR_LOAD_CERTIFICATE},  // 1024 bits
    };
    // Each row spoils one input, and the code tells which step of the context setup refused it.
    // Open returns that code directly, before a connection is tried.
    for (const Row& row : rows) {
        FakeSecurity security(row.certificate, row.key, row.password, certs + "/roots");
        auto object = NewSSLObject();
        object->Default();
        EXPECT_EQ(object->Open(0, 0), row.code) << row.certificate;
        EXPECT_FALSE(object->LastErrorText().empty());
        // The error text is handed out once.
        char error[512];
        object->GetError(error, sizeof error);
        // GetError empties what it hands out, but LastErrorText keeps its copy, so both can be
        // compared here and the second GetError still gives an empty text.
        EXPECT_EQ(std::string(error), object->LastErrorText());
        object->GetError(error, sizeof error);
        EXPECT_STREQ(error, "");
        // The password must not reach a text that may be shown or logged.
        EXPECT_EQ(object->LastErrorText().find("wrong password"), std::string::npos);
        // The library's error queue has to be empty again, or this row's errors would be reported
        // by whatever uses the library next.
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
    // The right password, through the password callback only.
    std::ifstream passFile(certs + "/ours.pass");
    std::string password;
    // getline drops the line end, which would otherwise become part of the password.
    std::getline(passFile, password);
    FakeSecurity security(certs + "/ours.pem", certs + "/ours.key", password, certs + "/roots");
    auto object = NewSSLObject();
    object->Default();
    const ClosedPort closed;
    ASSERT_NE(closed.Port(), 0);
    ASSERT_EQ(object->SetConfig(("ours.test\n4\n0\n\x07" + closed.Config()).c_str()), 0);
    // The context loads; the TCP connect to a port nobody listens on then fails.
    EXPECT_EQ(object->Open(0, 0), 3);
    EXPECT_EQ(object->State(), kSSLState_Disconnected);
}

// The certificate, key and root folder below a folder whose name holds a
// character outside the Basic Multilingual Plane load (the context is made;
// the TCP connect to a port nobody listens on then fails) and name our
// identity.
TEST(TlsObject, ContextFilesOutsideTheBasicPlaneLoad)
{
    const std::string certs = CertDir();
    // The temporary folder is the parent of this one, which is why the cleanup at the end removes
    // parent_path.
    const std::string dir = NewTempDir("plane") + "/keys \xF0\x9F\x94\x91";  // U+1F511
    fs::create_directories(dir + "/roots");
    fs::copy_file(certs + "/direct.pem", dir + "/direct.pem");
    fs::copy_file(certs + "/direct.key", dir + "/direct.key");
    fs::copy_file(certs + "/root.pem", dir + "/roots/root.pem");
    FakeSecurity security(dir + "/direct.pem", dir + "/direct.key", "", dir + "/roots");
    auto object = NewSSLObject();
    object->Default();
    const ClosedPort closed;
    ASSERT_NE(closed.Port(), 0);
    ASSERT_EQ(object->SetConfig(("direct.test\n4\n0\n\x07" + closed.Config()).c_str()), 0);
    EXPECT_EQ(object->Open(0, 0), 3) << object->LastErrorText();
    std::string identity;
    EXPECT_EQ(object->GetInfo("LOCAL_IDENTITY", identity), 0);
    // The identity is read from the certificate, so a text that is not empty shows that the file
    // was found under this path.
    EXPECT_NE(identity, "");
    fs::remove_all(fs::path(dir).parent_path());
}

// A step that fails in a way nobody foresaw is not swallowed: the call ends
// and says why.
TEST(TlsObject, AnIdleStepThatFailsUnexpectedlyEndsTheCallWithItsText)
{
    // Behaves like the normal transport until the flag is set, so the call can start properly and
    // then fail at a chosen moment.
    class BreakingTransport final : public SocketTransport {
    public:
        void Idle() override
        {
            if (broken) throw std::runtime_error("the transport's step broke");
            SocketTransport::Idle();
        }
        bool broken = false;
    };
    const std::string certs = CertDir();
    FakeSecurity security(certs + "/client.pem", certs + "/client.key", "", certs + "/roots");
    // The peer takes the TCP connection but never answers the handshake, which holds the object in
    // a state before the secure connection is established.
    PlainPeer silent([](int) { return true; });
    ASSERT_NE(silent.Port(), 0);
    BreakingTransport* transport = nullptr;
    // The object owns the transport; the raw pointer only lets the test flip the flag and is valid
    // no longer than the object keeps it. The lambda writes to the local variable by reference, so
    // that has to be declared before the object.
    SSLObject object(kToolIdSecure, nullptr, nullptr, [&transport] {
        auto made = std::make_unique<BreakingTransport>();
        transport = made.get();
        return made;
    });
    ASSERT_EQ(object.Initialize(), 0);
    ASSERT_EQ(object.SetConfig(
                  ("direct.test\n4\n0\n\x07" + std::string("127.0.0.1#") + std::to_string(silent.Port())).c_str()),
              0);
    ASSERT_EQ(object.Open(0, 0), 0);
    object.Idle();
    // The states are ordered numbers, and a smaller one means that the handshake is not finished.
    ASSERT_LT(object.State(), kSSLState_SSLConnectionEstablished);
    transport->broken = true;
    object.Idle();
    EXPECT_EQ(object.State(), kSSLState_SSLError_Disconnect);
    // The text joins the general message with the exception's own words, so both parts are looked
    // for.
    EXPECT_NE(object.LastErrorText().find(SSLObject::LoadErrorString(2)), std::string::npos) << object.LastErrorText();
    EXPECT_NE(object.LastErrorText().find("the transport's step broke"), std::string::npos) << object.LastErrorText();
    int32_t available = 0;
    uint32_t word = 0;
    EXPECT_EQ(object.Status(available, word), kSSL_ERR_CONNECTION_FAILED);
    EXPECT_EQ(word, 0u);
    // The transport is mended first so that closing can run its steps without another exception.
    transport->broken = false;
    (void)object.Close(0);
}
