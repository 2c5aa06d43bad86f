// Paths and names: parent and name, validation and sanitising by kind and
// flag, the escape form, display shortening, error texts, and confinement of
// received relative paths to their target folder.
#include "filesystem/fs_paths.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sys/stat.h>

#include "filesystem/fs_files.h"
#include "platform/win32/plat_error.h"
#include "platform/win32/win32_files.h"
#include "support/access_list.h"
#include "support/temp_folder.h"
#include "support/unlisted_group.h"

namespace {

using namespace fscore_test;

TEST(FsPathsTest, ParentAndName)
{
    std::u16string out;
    EXPECT_EQ(fs_ParentPath(u"/a/b/", out), 0u);
    EXPECT_EQ(out, u"/a/");
    EXPECT_EQ(fs_ParentPath(u"/a", out), 0u);
    EXPECT_EQ(out, u"/");
    EXPECT_EQ(fs_ParentPath(u"C:", out), kFSErr_Internal);
    EXPECT_EQ(fs_ParentPath(u"", out), kFSErr_InvalidParameter);
    EXPECT_EQ(fs_ParentPath(nullptr, out), kFSErr_InvalidParameter);

    EXPECT_EQ(NameFromPath(u"/a/b", out), 0u);
    EXPECT_EQ(out, u"b");
    EXPECT_EQ(NameFromPath(u"/a/b/", out), 0u);
    EXPECT_EQ(out, u"b/");  // final separators stay
    EXPECT_EQ(NameFromPath(u"//", out), 0u);
    EXPECT_EQ(out, u"");
    EXPECT_EQ(NameFromPath(u"", out), kFSErr_InvalidParameter);
    EXPECT_EQ(NameFromPath(nullptr, out), kFSErr_InvalidParameter);

    fs_GetExtension(u"/a.b/c.tar.gz", out);
    EXPECT_EQ(out, u".gz");
    fs_GetExtension(u"/a/c", out);
    EXPECT_EQ(out, u"");

    std::u16string path = u"/a";
    fs_AddTrailingSeparator(path);
    fs_AddTrailingSeparator(path);
    EXPECT_EQ(path, u"/a/");
    fs_RemoveTrailingSeparator(path);
    EXPECT_EQ(path, u"/a");

    EXPECT_FALSE(fs_IsPathTooLong(std::u16string(200, u'a'), std::u16string(47, u'b')));
    EXPECT_TRUE(fs_IsPathTooLong(std::u16string(200, u'a'), std::u16string(48, u'b')));
    EXPECT_TRUE(fs_IsPathTooLong(std::u16string(40000, u'a'), std::u16string(40000, u'b')));  // no 16-bit wrap

    std::u16string text = u"a:b/c";
    fs_SwapChars(text, u':', u'/');
    EXPECT_EQ(text, u"a/b:c");
}

TEST(FsPathsTest, ComponentAfterPrefix)
{
    std::u16string out = u"untouched";
    EXPECT_TRUE(fs_ComponentAfterPrefix(u"print to ", u"/x/Print To Laser/y", out, u'/'));
    EXPECT_EQ(out, u"Laser");
    out = u"untouched";
    EXPECT_FALSE(fs_ComponentAfterPrefix(u"To ", u"/x/Print To Laser", out, u'/'));  // not at a component start
    EXPECT_FALSE(fs_ComponentAfterPrefix(u"Print To ", u"/x/Print To /y", out, u'/'));
    EXPECT_EQ(out, u"untouched");
    EXPECT_TRUE(fs_ColonComponentAfterPrefix(u"Forward To ", u"HD:Forward To Bob:x", out));
    EXPECT_EQ(out, u"Bob");
}

struct ValidateCase {
    const char16_t* name;
    int kind;
    uint32_t flags;
    int limit;
    char16_t separator;
    uint32_t expected;
};

TEST(FsPathsTest, ValidateNameTable)
{
    const std::u16string n255(255, u'x');
    const std::u16string n256(256, u'x');
    const ValidateCase cases[] = {
        {u"a:b", 1, 0, 256, u'\\', kFSErr_NameIllegal},
        {u"a:b", 1, 0, 256, u':', kFSErr_NameHasSeparator},
        {u"ab.", 1, 0x02, 0, u'\\', kFSErr_NameIllegal},
        {u"ab ", 1, 0x04, 0, u'\\', kFSErr_NameIllegal},
        {u"ab.", 3, 0x02, 0, u'\\', kFSErr_NameIllegal},
        {u"ab.", 4, 0x02, 0, u'\\', 0},
        {u"ab.", 1, 0, 0, u'\\', 0},
        {u"", 1, 0, 0, u':', kFSErr_NameEmpty},
        {n255.c_str(), 1, 0, 256, u':', 0},
        {n256.c_str(), 1, 0, 256, u':', kFSErr_NameTooLong},
        {n256.c_str(), 1, 0, 0, u':', 0},
        {u"a*b", 1, 0, 0, u':', kFSErr_NameIllegal},
        {u"a*b", 4, 0, 0, u':', kFSErr_NameIllegal},
        {u"a*b", 2, 0, 0, u':', 0},
        {u"a\rb", 4, 0, 0, u':', kFSErr_NameIllegal},
        {u"caf\u00e9", 1, 0x01, 0, u':', 0},
        {u"\u4e00", 1, 0x01, 0, u':', kFSErr_NameIllegal},
        {u"\u4e00", 1, 0x40, 0, u':', kFSErr_NameIllegal},
        {u"a\uf021", 1, 0x40, 0, u':', 0},
        {u"a\uf029", 2, 0x40, 0, u':', 0},
        {u"a\uf02a", 2, 0x40, 0, u':', kFSErr_NameIllegal},
        // Names that would leave their folder, in every kind.
        {u".", 1, 0, 256, u':', kFSErr_NameIllegal},
        {u"..", 2, 0, 256, u':', kFSErr_NameIllegal},
        {u"..", 4, 0, 256, u':', kFSErr_NameIllegal},
        {u"...", 2, 0, 256, u':', 0},
        {u"a/b", 2, 0, 256, u':', kFSErr_NameIllegal},
        {u"../x", 2, 0, 256, u':', kFSErr_NameIllegal},
        {u"a\nb", 2, 0, 256, u':', kFSErr_NameIllegal},
        {u"a\x1b[0m", 4, 0, 256, u':', kFSErr_NameIllegal},
        {u"a\x1f", 1, 0, 256, u':', kFSErr_NameIllegal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(N(c.name));
        EXPECT_EQ(fs_ValidateName(c.name, c.kind, c.flags, c.limit, c.separator), c.expected)
            << "kind " << c.kind << " flags " << c.flags;
    }
    const std::u16string withNul(u"a\0b", 3);
    EXPECT_EQ(fs_ValidateName(withNul, 2, 0, 0, u':'), kFSErr_NameIllegal);
}

TEST(FsPathsTest, ValidateColonAndNativePaths)
{
    struct Case {
        const char16_t* path;
        int kind;
        uint32_t expected;
    };
    const Case colon[] = {
        {u"HD:a:b", 1, 0},
        {u"a:b:", 1, 0},  // a folder path
        {u":a:b", 1, 0},  // relative colon path
        {u"", 1, 0},
        {u"a::b", 1, kFSErr_NameEmpty},
        {u"::a", 1, kFSErr_NameEmpty},
        {u"a:..:b", 2, kFSErr_NameIllegal},
        {u":..", 2, kFSErr_NameIllegal},
        {u"a:.", 2, kFSErr_NameIllegal},
        {u"a:x*y", 1, kFSErr_NameIllegal},
        {u"a:x*y", 2, 0},
        {u"a:x/y", 2, kFSErr_NameIllegal},
    };
    for (const auto& c : colon) {
        SCOPED_TRACE(N(c.path));
        EXPECT_EQ(fs_ValidateColonPath(c.path, c.kind, 0, true), c.expected);
    }
    EXPECT_EQ(fs_ValidateColonPath(u"a:" + std::u16string(256, u'x'), 2, 0, true), kFSErr_NameTooLong);
    EXPECT_EQ(fs_ValidateColonPath(u"a:" + std::u16string(256, u'x'), 2, 0, false), 0u);

    const Case native[] = {
        {u"/home/a/b", 2, 0},
        {u"/home/a/b/", 2, 0},
        {u"a/b", 2, 0},
        {u"/home//b", 2, kFSErr_NameEmpty},
        {u"/home/../etc", 2, kFSErr_NameIllegal},
        {u"a/./b", 1, kFSErr_NameIllegal},
        {u"a/x:y", 1, kFSErr_NameIllegal},
        {u"a/x:y", 2, 0},
        // A drive and its root are checked like the rest.
        {u"c:/ok", 1, 0},
        {u"c:", 1, 0},
        {u"\x01:abc", 1, kFSErr_NameIllegal},
        {u"a:\x01evil", 1, kFSErr_NameIllegal},
        {u"a:/\x01evil", 1, kFSErr_NameIllegal},
    };
    for (const auto& c : native) {
        SCOPED_TRACE(N(c.path));
        EXPECT_EQ(fs_ValidateNativePath(c.path, c.kind, 0, true), c.expected);
    }
}

struct SanitizeCase {
    const char16_t* in;
    int kind;
    uint32_t flags;
    const char16_t* out;
    uint32_t expected;
};

TEST(FsPathsTest, SanitizeNameTable)
{
    const SanitizeCase cases[] = {
        {u"a*b.", 1, 0x08, u"a\uf021b\uf029", 0},
        {u"a*b.", 1, 0, u"a-b.", 0},
        {u"a*b.", 1, 0x02, u"a-b\uf029", 0},
        {u"a*b ", 1, 0x04, u"a*b\uf028", 0},
        {u"a<b>c", 4, 0, u"a-b-c", 0},
        {u"a<b>c", 2, 0, u"a<b>c", 0},
        {u"a/b", 2, 0, u"a:b", 0},  // POSIX: the separator becomes ':'
        {u"a/b", 1, 0x08, u"a\uf022b", 0},
        {u"a\uf021b\uf029", 1, 0x10, u"a*b.", 0},
        {u"a\uf022b", 1, 0x10, u"a-b", 0},  // a decoded separator never stays
        {u"..\uf022x", 1, 0x10, u"..-x", 0},
        {u"a/b ", 1, 0x04, u"a-b\uf028", 0},
        {u"\u4e00x", 1, 0x01, u"-x", 0},
        {u"\u4e00x", 1, 0x40, u"\u4e00x", kFSErr_NameIllegal},
        {u"a\nb", 2, 0, u"a-b", 0},  // control characters never stay
        {u"a\nb", 1, 0x08, u"a-b", 0},
        {u"..", 1, 0, u"--", 0},  // "." and ".." never stay
        {u".", 2, 0x01, u"-", 0},
        {u"..", 1, 0x08, u".\uf029", 0},
        {u"..", 1, 0x10, u"..", kFSErr_NameIllegal},
        {u"", 1, 0, u"", kFSErr_NameEmpty},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(N(c.in));
        std::u16string name = c.in;
        EXPECT_EQ(fs_SanitizeName(name, c.kind, c.flags, 256), c.expected) << "flags " << c.flags;
        if (c.expected == 0) {
            EXPECT_EQ(name, c.out) << "flags " << c.flags;
        }
    }
    std::u16string tooLong(256, u'x');
    EXPECT_EQ(fs_SanitizeName(tooLong, 1, 0, 256), kFSErr_NameTooLong);
}

TEST(FsPathsTest, SanitizeColonPath)
{
    const SanitizeCase cases[] = {
        {u"HD:a<b:c:", 1, 0, u"HD:a-b:c:", 0},
        {u"a:b", 1, 0, u"a:b:", 0},
        {u":a:b", 1, 0, u"", 0},
        {u"a::b", 1, 0, u"a:", 0},
        {u"x:..:y", 3, 0x08, u"x:.\uf029:y:", 0},
        {u"x:..:y", 3, 0, u"x:--:y:", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(N(c.in));
        std::u16string path = c.in;
        EXPECT_EQ(fs_SanitizeColonPath(path, c.kind, c.flags), c.expected);
        EXPECT_EQ(path, c.out);
    }
    std::u16string path = u"a:" + std::u16string(300, u'x');
    const std::u16string before = path;
    EXPECT_EQ(fs_SanitizeColonPath(path, 1, 0), kFSErr_NameTooLong);
    EXPECT_EQ(path, before);  // unchanged on failure
}

TEST(FsPathsTest, EscapeForm)
{
    std::string escaped;
    fs_EscapeName(u"a b.c", escaped);
    EXPECT_EQ(escaped, "a%20b%2Ec");
    std::u16string name;
    ASSERT_TRUE(fs_UnescapeName(escaped, name));
    EXPECT_EQ(name, u"a b.c");
    ASSERT_TRUE(fs_UnescapeName("100%%", name));
    EXPECT_EQ(name, u"100%");
    name = u"untouched";
    EXPECT_FALSE(fs_UnescapeName("abc%", name));
    EXPECT_FALSE(fs_UnescapeName("abc%4", name));
    EXPECT_FALSE(fs_UnescapeName("abc%G1", name));  // not hexadecimal
    EXPECT_FALSE(fs_UnescapeName("a%00b", name));   // would cut the name
    EXPECT_EQ(name, u"untouched");
    fs_EscapeName(u"\u2122:%", escaped);
    EXPECT_EQ(escaped, "%AA:%%");

    // Every MacRoman byte but NUL survives the round trip.
    std::string all;
    for (int b = 1; b < 256; ++b)
        all += static_cast<char>(b);
    std::u16string decoded;
    ASSERT_TRUE(fs_UnescapeName(std::string("%") + "25", decoded));  // "%25" is '%'
    EXPECT_EQ(decoded, u"%");
    std::string raw;
    for (int b = 1; b < 256; ++b) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", b);
        raw += hex;
    }
    ASSERT_TRUE(fs_UnescapeName(raw, decoded));
    std::string again;
    fs_EscapeName(decoded, again);
    std::u16string decodedAgain;
    ASSERT_TRUE(fs_UnescapeName(again, decodedAgain));
    EXPECT_EQ(decodedAgain, decoded);
    EXPECT_EQ(decoded.size(), 255u);
}

TEST(FsPathsTest, ShortenPath)
{
    std::u16string out;
    const std::u16string p64 = u"/" + std::u16string(63, u'a');
    fs_ShortenPath(out, p64, 65);
    EXPECT_EQ(out, p64);

    std::u16string path = u"C:\\";
    for (int i = 0; i < 10; ++i)
        path += std::u16string(u"folder_") + static_cast<char16_t>(u'0' + i) + u"x\\";
    ASSERT_EQ(path.size(), 103u);
    fs_ShortenPath(out, path, 65);
    EXPECT_EQ(out, path.substr(0, 23) + u"..." + path.substr(103 - 31));
    EXPECT_EQ(out.size(), 57u);

    const std::u16string flat(100, u'x');
    fs_ShortenPath(out, flat + u"/", 64);  // one separator only: cut in the middle
    EXPECT_EQ(out.size(), 64u);
    fs_ShortenPath(out, flat + u"/", 65);
    EXPECT_EQ(out.size(), 65u);

    // A cut through characters beyond the Basic Multilingual Plane (two
    // units each) takes each one whole or not at all, at every length.
    const std::u16string emoji = u"\U0001F600";
    std::u16string wide;
    for (int i = 0; i < 60; ++i) wide += emoji;
    wide += u"/";
    for (int length = 8; length <= 70; ++length) {
        fs_ShortenPath(out, u"x" + wide, length);
        for (size_t i = 0; i < out.size(); ++i) {
            const bool high = out[i] >= 0xD800 && out[i] <= 0xDBFF, low = out[i] >= 0xDC00 && out[i] <= 0xDFFF;
            EXPECT_TRUE(!high || (i + 1 < out.size() && out[i + 1] >= 0xDC00 && out[i + 1] <= 0xDFFF)) << length;
            EXPECT_TRUE(!low || (i > 0 && out[i - 1] >= 0xD800 && out[i - 1] <= 0xDBFF)) << length;
        }
        EXPECT_LE(out.size(), static_cast<size_t>(length));
    }
}

TEST(FsPathsTest, FormatPathForDisplay)
{
    char buffer[256];
    const std::u16string n200(200, u'n');
    fs_FormatPathForDisplay(buffer, u"C:\\", n200.c_str(), 100, sizeof buffer);
    EXPECT_EQ(std::string(buffer), "C:\\" + std::string(200, 'n'));
    const std::u16string n300(300, u'n');
    fs_FormatPathForDisplay(buffer, u"C:\\", n300.c_str(), 100, sizeof buffer);
    EXPECT_EQ(std::string(buffer), "C:\\" + std::string(252, 'n'));
    // Never cut inside a character: 'é' is two bytes.
    const std::u16string accents(200, u'\u00e9');
    fs_FormatPathForDisplay(buffer, u"/a/", accents.c_str(), 100, sizeof buffer);
    const std::string text = buffer;
    EXPECT_EQ(text.size(), 3u + 252u);
    EXPECT_TRUE(plat::IsValidUtf8(text));
    fs_FormatPathForDisplay(buffer, nullptr, nullptr, 100, sizeof buffer);
    EXPECT_EQ(std::string(buffer), "");
}

TEST(FsPathsTest, ErrorTexts)
{
    char text[256];
    const std::pair<uint32_t, const char*> cases[] = {
        {0x30000, ""},
        {0x30001, "Internal file system error."},
        {0x30005, "File doesn't exist."},
        {0x30009, "Folder already empty."},
        {0x3000A, "Internal operating  system error #10."},
        {0x3000F, "Could not create a folder with a unique name."},
        {0x30012, "File name or folder path is too long."},
        {0x30010, "File is locked."},
        {0x30011, "File or folder name contains characters that are not valid."},
        {0x30013, "File or folder name contains characters that are not valid."},
        {0x30014, "File or folder name contains characters that are not valid."},
        {0x30016, "Not a file: folders, devices and pipes cannot be sent."},
        {0x30017, "The path goes through a link that leads out of its folder, or to nothing."},
        {0x3FFD5, "File not found."},
        {0x3FFDA, "File not open."},
        {0x3FFD0, "Duplicate file name exists."},
        {0x3EC78, "Access denied."},
        {0x3FFFF, "Internal operating  system error #-1."},
    };
    for (const auto& [code, expected] : cases) {
        fs_RequestErrorString(code, text);
        EXPECT_STREQ(text, expected) << std::hex << code;
    }
    EXPECT_EQ(fs_ErrorFromWinError(0), 0u);
}

// What the system says about a file reaches the page in the words that fit
// it: a refused permission or a read-only file system is not a file that
// another program holds open.
TEST(FsPathsTest, SystemErrorsHaveTheirOwnTexts)
{
    const struct {
        int errnoValue;
        const char* text;
    } cases[] = {
        {EACCES, "Access denied."},
        {EPERM, "Access denied."},
        {EROFS, "Volume is locked."},
        {EBUSY, "Could not get access to file.  File may already be open by another application."},
        {ENOENT, "File not found."},
        {ENOSPC, "Disk full."},
    };
    char text[256];
    for (const auto& c : cases) {
        fs_RequestErrorString(fs_ErrorFromWinError(plat::ErrnoToWin32(c.errnoValue)), text);
        EXPECT_STREQ(text, c.text) << c.errnoValue;
    }
    // A real refusal, which even root gets: no file is made in /sys.
    fs_RequestErrorString(fs_CopyFile(u"/etc/hostname", u"/sys/vd-copy-test"), text);
    EXPECT_STREQ(text, "Access denied.");
}

TEST(FsPathsTest, TransferStats)
{
    std::string size, duration;
    float rate = -1;
    FormatTransferStats(1024 * 60, 60, size, duration, rate);
    EXPECT_FLOAT_EQ(rate, 60.0f);
    EXPECT_EQ(duration, " 0:01:00");
    FormatTransferStats(100, 0, size, duration, rate);
    EXPECT_EQ(rate, 0.0f);
}

// ---------------------------------------------------------------- confinement

class FsConfinementTest : public TempFolderTest {
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        ASSERT_EQ(::mkdir(P("target").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(P("outside").c_str(), 0700), 0);
    }

    // Makes every folder of a native path below the target and the file.
    static void Create(const std::string& path)
    {
        for (std::size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
            ::mkdir(path.substr(0, pos).c_str(), 0700);
        Write(path, "x");
    }

    // A fresh target folder per case, so that earlier cases are not in the way.
    std::string FreshTarget(int i, bool withLink)
    {
        const std::string target = P("target/" + std::to_string(i));
        EXPECT_EQ(::mkdir(target.c_str(), 0700), 0);
        if (withLink) {
            EXPECT_EQ(::symlink(P("outside").c_str(), (target + "/lnk").c_str()), 0);
        }
        return target;
    }

    static bool Below(const std::string& path, const std::string& target)
    {
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (!resolved) return false;
        const bool below = std::string(resolved).rfind(target + "/", 0) == 0;
        std::free(resolved);
        return below;
    }

    static std::u16string RandomPath(std::mt19937& rng, char16_t separator)
    {
        static const std::u16string pieces[] = {u"a", u"b", u"..", u".",   u"",       u" ", u"x y", u"\n", u"\t",
                                                u"/", u":", u"\\", u"...", u"\u00e9", u"~", u"*",   u"lnk"};
        std::uniform_int_distribution<int> count(1, 6);
        std::uniform_int_distribution<int> piece(0, static_cast<int>(std::size(pieces)) - 1);
        std::uniform_int_distribution<int> coin(0, 3);
        std::u16string path;
        if (coin(rng) == 0) path += separator;
        const int n = count(rng);
        for (int i = 0; i < n; ++i) {
            if (i > 0) path += separator;
            path += pieces[piece(rng)];
            if (coin(rng) == 0) path += pieces[piece(rng)];
        }
        if (coin(rng) == 0) path += separator;
        return path;
    }
};

// Any relative colon path that the validators accept, joined as the transfer
// engine joins it (one leading ':' dropped, ':' made the separator), stays
// below the target folder.
TEST_F(FsConfinementTest, AcceptedColonPathsStayBelowTheTarget)
{
    std::mt19937 rng(20261213);
    int accepted = 0;
    for (int i = 0; i < 2000; ++i) {
        std::u16string relative = RandomPath(rng, u':');
        for (int kind : {1, 2, 4}) {
            const std::string target = FreshTarget(i * 10 + kind, false);
            if (fs_ValidateColonPath(relative, kind, 0, true) != 0) continue;
            std::u16string joined = relative;
            if (!joined.empty() && joined.front() == u':') joined.erase(0, 1);
            if (joined.empty() || joined.back() == u':') continue;  // names a folder, not a file
            fs_SwapChars(joined, u':', u'/');
            const std::string path = target + "/" + N(joined);
            Create(path);
            ++accepted;
            EXPECT_TRUE(Below(path, target)) << N(relative) << " kind " << kind;
        }
    }
    EXPECT_GT(accepted, 100);
}

// Any relative path whose names fs_NamesBelowFolder accepts leads, as a
// receive holds a file's folder for them (fs_HoldBelowStart), to a folder
// below the target, also where a link to another folder already stands
// below it (never followed): a file made there stays below.
TEST_F(FsConfinementTest, NamesAcceptedBelowAFolderAreHeldBelowItThroughLinks)
{
    std::mt19937 rng(4242);
    int held = 0, throughLink = 0;
    for (int i = 0; i < 2000; ++i) {
        const char16_t separator = i % 2 ? u':' : u'/';
        const std::u16string relative = RandomPath(rng, separator);
        std::vector<std::u16string> names;
        if (fs_NamesBelowFolder(relative, separator, names) != 0) continue;
        SCOPED_TRACE(N(relative));
        const std::string target = FreshTarget(i, true);
        plat::HeldStart start;
        fs_RefusedLink refused;
        ASSERT_EQ(fs_HoldReceiveStart(W(target), start, refused), 0u);
        plat::HeldFolder folder;
        const uint32_t e = fs_HoldBelowStart(start, names, folder);
        if (e == kFSErr_LinkBelow) {
            ++throughLink;
            continue;
        }
        ASSERT_EQ(e, 0u);
        ++held;
        const std::string file = folder.Within("file");
        Write(file, "x");
        EXPECT_TRUE(Below(file, target));
    }
    EXPECT_GT(held, 100);
    EXPECT_GT(throughLink, 0);
    EXPECT_TRUE(std::filesystem::is_empty(P("outside")));
}

// The names of a relative path below a folder, judged as a receive makes
// them and nothing looked at on disk: one leading ':' of a colon path and a
// final separator are no names; an absolute path, ".", "..", empty inner
// names, control characters, text with no system form, the stream store and
// names the file layer takes for a stream of another file are refused, and
// so is a name over 255 units or over the system's 255 bytes; a hidden name
// is told as such.
TEST(FsPathsTest, NamesBelowAFolderAreJudgedAsAReceiveMakesThem)
{
    const std::u16string wide(200, u'\u00e9');  // 200 units, 400 bytes
    const std::u16string loneSurrogate = u"a" + std::u16string(1, static_cast<char16_t>(0xD800));
    struct Case {
        std::u16string relative;
        char16_t separator;
        uint32_t expected;
        std::vector<std::u16string> names;  // when accepted
    };
    const Case cases[] = {
        {u"", u'/', 0, {}},
        {u"sub/new", u'/', 0, {u"sub", u"new"}},
        {u":a:b", u':', 0, {u"a", u"b"}},
        {u":bin:", u':', 0, {u"bin"}},
        {u"a/b/", u'/', 0, {u"a", u"b"}},
        {u"x:AFP_Other", u'/', 0, {u"x:AFP_Other"}},  // only looks like a stream
        {u"vdstreams", u'/', 0, {u"vdstreams"}},
        {std::u16string(127, u'\u00e9'), u'/', 0, {std::u16string(127, u'\u00e9')}},  // 254 bytes
        {std::u16string(255, u'a'), u'/', 0, {std::u16string(255, u'a')}},
        {u"/etc/passwd", u'/', kFSErr_NameIllegal, {}},
        {u"a/../../x", u'/', kFSErr_NameIllegal, {}},
        {u"plain/../docs", u'/', kFSErr_NameIllegal, {}},
        {u"sub/./deeper", u'/', kFSErr_NameIllegal, {}},
        {u"sub//x", u'/', kFSErr_NameEmpty, {}},
        {u"a::b", u':', kFSErr_NameEmpty, {}},
        {u"sub/x\ny", u'/', kFSErr_NameIllegal, {}},
        {loneSurrogate, u'/', kFSErr_NameIllegal, {}},
        {u".vdstreams/AFP_Resource/x", u'/', kFSErr_NameIllegal, {}},
        {u":.vdstreams:AFP_AfpInfo:x", u':', kFSErr_NameIllegal, {}},
        {u"x:AFP_Resource", u'/', kFSErr_NameIllegal, {}},
        {u"sub/x:AFP_AfpInfo", u'/', kFSErr_NameIllegal, {}},
        {wide, u'/', kFSErr_NameTooLong, {}},
        {std::u16string(128, u'\u00e9'), u'/', kFSErr_NameTooLong, {}},  // 256 bytes
        {std::u16string(256, u'a'), u'/', kFSErr_NameTooLong, {}},
        // A name that only looks like the store's is hidden all the same.
        {u".vdstreams2", u'/', kFSErr_ReachesHidden, {}},
        {u"a/.ssh/x", u'/', kFSErr_ReachesHidden, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(N(c.relative));
        std::vector<std::u16string> names{u"left over"};
        EXPECT_EQ(fs_NamesBelowFolder(c.relative, c.separator, names), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(names, c.names);
        }
    }
}

// The receive folder is held once, at the start: a file's folder is opened
// (and made) beneath the folder held, one name at a time, so that a folder
// exchanged for a link afterwards, or a link planted below, takes nothing of
// the files. What was held where it was stays held.
TEST_F(FsConfinementTest, AReceiveFolderHeldAtTheStartKeepsItsFilesBeneathIt)
{
    const std::string target = P("target");
    const std::string other = P("outside");
    ASSERT_EQ(::mkdir((target + "/inbox").c_str(), 0700), 0);
    plat::HeldStart start;
    fs_RefusedLink refused;
    ASSERT_EQ(fs_HoldReceiveStart(W(target + "/inbox"), start, refused), 0u);
    EXPECT_TRUE(start.missing.empty());
    // The folder's path now leads to another folder of the user's.
    ASSERT_EQ(::rename((target + "/inbox").c_str(), (target + "/inbox-was").c_str()), 0);
    ASSERT_EQ(::symlink(other.c_str(), (target + "/inbox").c_str()), 0);

    plat::HeldFolder held;
    const std::vector<std::u16string> sub{u"a", u"b"};
    ASSERT_EQ(fs_HoldBelowStart(start, sub, held), 0u);
    plat::FileHandle file;
    ASSERT_EQ(file.Open(held.Within("authorized_keys"), plat::Access::ReadWrite, plat::Disposition::CreateNew), 0u);
    EXPECT_TRUE(Exists(target + "/inbox-was/a/b/authorized_keys"));
    EXPECT_TRUE(std::filesystem::is_empty(other));

    // Below the folder held, a link on the way is never followed, whoever
    // put it there and wherever it leads, and a hidden name is refused.
    ASSERT_EQ(::symlink(other.c_str(), (target + "/inbox-was/away").c_str()), 0);
    ASSERT_EQ(::symlink("a", (target + "/inbox-was/inside").c_str()), 0);
    ASSERT_EQ(::symlink((other + "/new").c_str(), (target + "/inbox-was/a/dangling").c_str()), 0);
    Write(target + "/inbox-was/plain", "x");
    struct Case {
        std::vector<std::u16string> names;
        uint32_t error;
    };
    const Case cases[] = {
        {{u"away"}, kFSErr_LinkBelow},
        {{u"away", u"new"}, kFSErr_LinkBelow},
        {{u"inside"}, kFSErr_LinkBelow},
        {{u"a", u"dangling"}, kFSErr_LinkBelow},
        {{u"a", u"dangling", u"deeper"}, kFSErr_LinkBelow},
        {{u".ssh"}, kFSErr_ReachesHidden},
        {{u"plain"}, kFSErr_NotAFile},
        {{u"plain", u"x"}, kFSErr_NotAFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(N(c.names.front()) + (c.names.size() > 1 ? "/" + N(c.names[1]) : ""));
        plat::HeldFolder refused;
        EXPECT_EQ(fs_HoldBelowStart(start, c.names, refused), c.error);
        EXPECT_FALSE(refused.IsOpen());
    }
    EXPECT_TRUE(std::filesystem::is_empty(other));
    EXPECT_FALSE(Exists(target + "/inbox-was/.ssh"));
}

// A receive folder that does not exist yet is held at its deepest folder
// that does; the rest is made beneath that one when the first file needs
// it, never through a link that took one of the missing names meanwhile.
// The user's own links on the way to it are followed.
TEST_F(FsConfinementTest, AMissingReceiveFolderIsMadeBeneathWhatWasHeld)
{
    const std::string target = P("target");
    const std::string other = P("outside");
    ASSERT_EQ(::symlink(target.c_str(), P("mine").c_str()), 0);
    plat::HeldStart start;
    fs_RefusedLink refused;
    ASSERT_EQ(fs_HoldReceiveStart(W(P("mine") + "/new/inbox"), start, refused), 0u);
    EXPECT_TRUE(refused.link.empty());
    EXPECT_EQ(start.missing, (std::vector<std::string>{"new", "inbox"}));
    plat::HeldFolder held;
    ASSERT_EQ(fs_HoldBelowStart(start, {}, held), 0u);
    EXPECT_TRUE(std::filesystem::is_directory(target + "/new/inbox"));

    plat::HeldStart later;
    ASSERT_EQ(fs_HoldReceiveStart(W(target + "/later/inbox"), later, refused), 0u);
    ASSERT_EQ(::symlink(other.c_str(), (target + "/later").c_str()), 0);
    EXPECT_EQ(fs_HoldBelowStart(later, {}, held), kFSErr_LinkBelow);
    EXPECT_TRUE(std::filesystem::is_empty(other));

    // ".." below a missing name has no folder to lead back to.
    EXPECT_NE(fs_HoldReceiveStart(W(target + "/gone/../x"), later, refused), 0u);
    Write(target + "/file", "x");
    EXPECT_EQ(fs_HoldReceiveStart(W(target + "/file/inbox"), later, refused), kFSErr_NotAFile);
}

// On the way to the receive folder, a link is followed only where no one but
// the user and root could have put it: it is theirs, and the folder it
// stands in is one nobody else may change (the user's or root's, and not
// writable by others unless sticky). Another user's link, and the user's own
// in a folder that others may write without the sticky bit (a team's folder,
// whose members may rename it there), in a sticky folder of another user's,
// or in one whose access control list lets another user write, are refused
// and named, with their owner and what lets others change their folder. The
// user's own links in the user's folders, in a sticky folder of root's
// (/tmp) or the user's, and root's in root's folders are followed. Giving an
// entry to another user (uid and gid 65534, nobody and nogroup) or to root
// needs root, which CI is.
TEST_F(FsConfinementTest, ALinkOnTheWayToTheReceiveFolderIsFollowedOnlyWhereNoOneElseCouldHavePutIt)
{
    const uint32_t me = ::geteuid();
    const std::string target = P("target");
    ASSERT_EQ(::mkdir((target + "/inbox").c_str(), 0700), 0);
    // Whether entries can be given away here: to another user, to root.
    auto canGive = [&](uid_t to) {
        const std::string probe = P("probe");
        EXPECT_EQ(::symlink(".", probe.c_str()), 0);
        const bool can = ::lchown(probe.c_str(), to, to) == 0;
        EXPECT_EQ(::unlink(probe.c_str()), 0);
        return can;
    };
    const bool giveToOther = canGive(65534), giveToRoot = canGive(0);
    enum class Verdict { Followed, AnotherUsersLink, FolderOthersMayChange };
    constexpr uid_t kMe = static_cast<uid_t>(-1);
    struct Case {
        const char* what;
        mode_t folderMode;  // of the folder the link stands in
        uid_t folderOwner;  // kMe: the user
        gid_t folderGroup;  // kMe: the user's
        uid_t linkOwner;    // kMe: the user
        Verdict verdict;
        std::string because;         // a part of the reason, after the folder's path
        bool listLetsOther = false;  // the folder's access list lets user 65534 write
    };
    const std::string team = " can be written by its group " + testgroups::Shown(65534) +
                             ", which is not the user's own private group";
    const Case cases[] = {
        {"the user's own link in a folder of the user's", 0700, kMe, kMe, kMe, Verdict::Followed, ""},
        {"the user's own link in a folder others may only read", 0755, kMe, kMe, kMe, Verdict::Followed, ""},
        {"the user's own link in a sticky folder of the user's that everybody may write", 01777, kMe, kMe, kMe,
         Verdict::Followed, ""},
        {"root's link in root's folder", 0755, 0, 0, 0, Verdict::Followed, ""},
        {"the user's own link in a sticky folder of root's that everybody may write", 01777, 0, 0, kMe,
         Verdict::Followed, ""},
        {"the user's own link in a team folder (group 65534, 0770)", 0770, kMe, 65534, kMe,
         Verdict::FolderOthersMayChange, team},
        {"the user's own link in a setgid team folder (group 65534, 2770)", 02770, kMe, 65534, kMe,
         Verdict::FolderOthersMayChange, team},
        {"the user's own link in a folder everybody may write, without the sticky bit", 0777, kMe, kMe, kMe,
         Verdict::FolderOthersMayChange, " can be written by other users"},
        {"the user's own link in a folder whose access list lets user 65534 write", 0700, kMe, kMe, kMe,
         Verdict::FolderOthersMayChange, " can be written by user 65534 (its access control list)", true},
        {"the user's own link in a sticky folder of another user's", 01777, 65534, 65534, kMe,
         Verdict::FolderOthersMayChange, " belongs to another user (uid 65534)"},
        {"the user's own link in a folder of another user's that only its owner may write", 0755, 65534, 65534, kMe,
         Verdict::FolderOthersMayChange, " belongs to another user (uid 65534)"},
        {"root's link in a team folder (group 65534, 0770)", 0770, 0, 65534, 0, Verdict::FolderOthersMayChange,
         team},
        {"another user's link in a folder of the user's", 0700, kMe, kMe, 65534, Verdict::AnotherUsersLink, ""},
    };
    std::vector<std::string> skipped;
    int index = 0;
    for (const Case& c : cases) {
        const bool root = c.folderOwner == 0 || c.folderGroup == 0 || c.linkOwner == 0;
        const bool other = c.folderOwner == 65534 || c.folderGroup == 65534 || c.linkOwner == 65534;
        if ((root && !giveToRoot) || (other && !giveToOther)) {
            skipped.push_back(c.what);
            continue;
        }
        SCOPED_TRACE(c.what);
        // top/in/lnk leads to the receive folder; each path goes through it,
        // the last through a link of the user's in a folder of the user's.
        const std::string top = P("case" + std::to_string(index++)), in = top + "/in", lnk = in + "/lnk";
        ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(in.c_str(), 0700), 0);
        ASSERT_EQ(::symlink((target + "/inbox").c_str(), lnk.c_str()), 0);
        ASSERT_EQ(::symlink((lnk + "/new").c_str(), (top + "/via").c_str()), 0);
        if (c.linkOwner != kMe) {
            ASSERT_EQ(::lchown(lnk.c_str(), c.linkOwner, c.linkOwner), 0);
        }
        ASSERT_EQ(::chown(in.c_str(), c.folderOwner, c.folderGroup), 0) << std::strerror(errno);
        ASSERT_EQ(::chmod(in.c_str(), c.folderMode), 0);
        if (c.listLetsOther) {
            ASSERT_NO_FATAL_FAILURE(SetAccessList(in, {{kAclOwner, 7, 0},
                                                       {kAclUser, 7, 65534},
                                                       {kAclOwningGroup, 5, 0},
                                                       {kAclMask, 7, 0},
                                                       {kAclOthers, 5, 0}}));
        }
        const struct {
            std::string path;
            size_t missing;
        } paths[] = {{lnk, 0}, {lnk + "/new/deeper", 2}, {top + "/via", 1}};
        // What the hold did, in one line: where it holds, or what it refused.
        const std::string refusal =
            "refused " + lnk + " (uid " + std::to_string(c.linkOwner == kMe ? me : c.linkOwner) + ") in " + in;
        for (const auto& [path, missing] : paths) {
            SCOPED_TRACE(path);
            plat::HeldStart start;
            fs_RefusedLink refused;
            const uint32_t e = fs_HoldReceiveStart(W(path), start, refused);
            std::string outcome = "error " + std::to_string(e);
            if (e == 0 && start.folder.IsAt(target + "/inbox"))
                outcome = "followed, " + std::to_string(start.missing.size()) + " missing";
            else if (e == kFSErr_MacAccessDenied && !start.folder.IsOpen())
                outcome = "refused " + N(refused.link) + " (uid " + std::to_string(refused.owner) + ") in " +
                          N(refused.folder) + (refused.othersMayChange.empty() ? "" : ": ") +
                          N(refused.othersMayChange);
            switch (c.verdict) {
                case Verdict::Followed:
                    EXPECT_EQ(outcome, "followed, " + std::to_string(missing) + " missing");
                    break;
                case Verdict::AnotherUsersLink:
                    EXPECT_EQ(outcome, refusal);
                    break;
                case Verdict::FolderOthersMayChange: {
                    const std::string wanted = refusal + ": " + in + c.because;
                    EXPECT_EQ(outcome.substr(0, wanted.size()), wanted);
                    break;
                }
            }
        }
        EXPECT_TRUE(stdfs::is_empty(target + "/inbox")) << "nothing is made by holding";
    }

    // The user's own link in /tmp (sticky, root's), and a link in the root
    // folder, root's in a system that keeps its programs' folders in /usr
    // (/bin, /lib), where there is one.
    const std::string tmpLink = root_ + ".lnk";
    ASSERT_EQ(::symlink((target + "/inbox").c_str(), tmpLink.c_str()), 0);
    plat::HeldStart start;
    fs_RefusedLink refused;
    EXPECT_EQ(fs_HoldReceiveStart(W(tmpLink + "/new"), start, refused), 0u) << N(refused.othersMayChange);
    EXPECT_TRUE(start.folder.IsAt(target + "/inbox"));
    EXPECT_EQ(::unlink(tmpLink.c_str()), 0);
    for (const char* name : {"/bin", "/lib", "/sbin"}) {
        struct stat st {};
        if (::lstat(name, &st) != 0 || !S_ISLNK(st.st_mode) || st.st_uid != 0 || !stdfs::is_directory(name)) continue;
        SCOPED_TRACE(name);
        EXPECT_EQ(fs_HoldReceiveStart(W(name), start, refused), 0u) << N(refused.othersMayChange);
        EXPECT_TRUE(start.folder.IsAt(name));
        break;
    }
    if (!skipped.empty())
        GTEST_SKIP() << "giving a file to another user or to root needs root: " << ::testing::PrintToString(skipped);
}

// A link of another user's on the way, also reached through the user's own
// link, is named with its owner; root's is followed, like the user's own.
TEST_F(FsConfinementTest, AnotherUsersLinkOnTheWayToTheReceiveFolderIsRefused)
{
    if (::geteuid() != 0) GTEST_SKIP() << "a link of another user (uid 65534) can be made only as root";
    const std::string target = P("target");
    ASSERT_EQ(::mkdir((target + "/inbox").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((target + "/inbox").c_str(), P("theirs").c_str()), 0);
    ASSERT_EQ(::lchown(P("theirs").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::symlink(P("theirs").c_str(), P("mine").c_str()), 0);
    struct Case {
        std::string path;
        std::string refused;
    };
    const Case cases[] = {{P("theirs"), P("theirs")},
                          {P("theirs") + "/new", P("theirs")},
                          {P("mine") + "/new", P("theirs")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        plat::HeldStart start;
        fs_RefusedLink refused;
        EXPECT_EQ(fs_HoldReceiveStart(W(c.path), start, refused), kFSErr_MacAccessDenied);
        EXPECT_EQ(N(refused.link), c.refused);
        EXPECT_EQ(refused.owner, 65534u);
        EXPECT_EQ(N(refused.othersMayChange), "");
        EXPECT_FALSE(start.folder.IsOpen());
    }
    // As root, root's own links are the user's.
    ASSERT_EQ(::lchown(P("theirs").c_str(), 0, 0), 0);
    plat::HeldStart start;
    fs_RefusedLink refused;
    EXPECT_EQ(fs_HoldReceiveStart(W(P("mine")), start, refused), 0u);
    EXPECT_TRUE(start.folder.IsAt(target + "/inbox"));
}

// A link is told by what stands at the path itself, never followed: one
// that leads out, one that leads nowhere and a loop are links; a folder, a
// file and nothing are not.
TEST_F(FsConfinementTest, ALinkIsToldWithoutBeingFollowed)
{
    const std::string target = P("target");
    ASSERT_EQ(::mkdir((target + "/sub").c_str(), 0700), 0);
    Write(target + "/sub/file", "x");
    ASSERT_EQ(::symlink(P("outside").c_str(), (target + "/out").c_str()), 0);
    ASSERT_EQ(::symlink(P("outside/new").c_str(), (target + "/sub/dangling").c_str()), 0);
    ASSERT_EQ(::symlink("loop", (target + "/loop").c_str()), 0);
    const struct {
        const char* path;
        bool link;
    } cases[] = {
        {"/out", true},       {"/sub/dangling", true}, {"/loop", true},     {"/sub", false},
        {"/sub/file", false}, {"/sub/new", false},     {"/missing", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(fs_IsLink(W(target + c.path)), c.link);
    }
}

}  // namespace
