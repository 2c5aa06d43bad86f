// Cabinet extraction from memory: entry-path checks, the memory file, and
// extraction of cabinets made by gcab (an independent implementation).
#include "platform/cabinet/cabinet.h"

#include "support/kept_descriptors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteText(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class CabinetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vd-cabinet-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        mRoot = pattern;
        fs::create_directories(mRoot / "dest");
    }
    void TearDown() override { fs::remove_all(mRoot); }

    // Makes a cabinet with gcab from files given as (path in cabinet, content).
    std::vector<std::uint8_t> MakeCabinet(const std::map<std::string, std::string>& files)
    {
        fs::path src = mRoot / "src";
        fs::remove_all(src);
        std::string args;
        for (const auto& [path, content] : files) {
            WriteText(src / path, content);
            args += " '" + path + "'";
        }
        fs::path cab = mRoot / "test.cab";
        fs::remove(cab);
        std::string cmd = "cd '" + src.string() + "' && gcab -c -z '" + cab.string() + "'" + args;
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return ReadBytes(cab);
    }

    // Replaces the first occurrence of `from` by `to` (same length) in the bytes:
    // names in a cabinet's file table are not covered by its checksums.
    static void Patch(std::vector<std::uint8_t>& bytes, const std::string& from, const std::string& to)
    {
        ASSERT_EQ(from.size(), to.size());
        auto it = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
        ASSERT_NE(it, bytes.end());
        std::copy(to.begin(), to.end(), it);
    }

    fs::path Dest() const { return mRoot / "dest"; }

    fs::path mRoot;
};

TEST(CabinetEntryPath, AcceptsRelativePathsAndRefusesEscapes)
{
    struct Case {
        std::string stored;
        const char* expected;  // nullptr: refused
    };
    const Case cases[] = {
        {"Databases\\queries.cfg", "Databases/queries.cfg"},
        {"Security/rootCAs/002c0b4f.0", "Security/rootCAs/002c0b4f.0"},
        {"a.txt", "a.txt"},
        {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
        {"a..b\\c", "a..b/c"},
        {"", nullptr},
        {"\\abs.txt", nullptr},
        {"/abs.txt", nullptr},
        {"..\\up.txt", nullptr},
        {"a\\..\\..\\up.txt", nullptr},
        {"a\\.\\b", nullptr},
        {"a\\\\b", nullptr},
        {"a\\", nullptr},
        {".", nullptr},
        {"..", nullptr},
        {"line\nfeed", nullptr},
        {"esc\x1b", nullptr},
        {"bad\xC3", nullptr},      // cut short
        {"bad\xC0\xAF", nullptr},  // overlong '/'
    };
    for (const Case& c : cases) {
        std::optional<std::string> got = plat::cab::SafeEntryPath(c.stored);
        if (c.expected) {
            ASSERT_TRUE(got.has_value()) << c.stored;
            EXPECT_EQ(*got, c.expected);
        } else {
            EXPECT_FALSE(got.has_value()) << c.stored;
        }
    }
}

// Any path the check accepts stays below the destination once joined.
TEST(CabinetEntryPath, AcceptedPathsStayBelowTheDestination)
{
    const std::string alphabet[] = {"a", "b", ".", "..", "/", "\\", "\x01", "\xC3\xA9", " ", ":"};
    std::uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    const fs::path dest = "/srv/dest";
    int accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string stored;
        for (std::uint32_t n = next() % 10; n > 0; --n)
            stored += alphabet[(next() >> 8) % std::size(alphabet)];
        std::optional<std::string> path = plat::cab::SafeEntryPath(stored);
        if (!path) continue;
        ++accepted;
        const fs::path joined = (dest / *path).lexically_normal();
        const fs::path rel = joined.lexically_relative(dest);
        ASSERT_FALSE(rel.empty()) << stored;
        ASSERT_NE(*rel.begin(), "..") << stored;
        ASSERT_NE(*rel.begin(), ".") << stored;
        ASSERT_EQ(path->find('\\'), std::string::npos) << stored;
    }
    EXPECT_GT(accepted, 100);
}

TEST(CabinetMemoryFile, ReadsSeeksAndRefusesWrites)
{
    const std::uint8_t data[] = {1, 2, 3, 4, 5};
    plat::cab::MemoryFile f(data);
    std::uint8_t buf[8] = {};

    EXPECT_EQ(f.Read(buf, 3), 3u);
    EXPECT_EQ(buf[2], 3);
    EXPECT_EQ(f.Read(buf, 8), 2u);
    EXPECT_EQ(f.Read(buf, 8), 0u);  // at the end

    EXPECT_EQ(f.Seek(0, 2), 5);  // end + 0 gives the size
    errno = 0;
    EXPECT_EQ(f.Seek(1, 2), -1);  // beyond the end
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(f.Tell(), 5);  // not moved
    EXPECT_EQ(f.Seek(-2, 1), 3);
    EXPECT_EQ(f.Seek(-4, 1), -1);
    EXPECT_EQ(f.Seek(1, 0), 1);
    errno = 0;
    EXPECT_EQ(f.Seek(0, 7), -1);  // unknown origin
    EXPECT_EQ(errno, EINVAL);

    errno = 0;
    EXPECT_EQ(f.Write(buf, 1), 0u);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(CabinetTest, ExtractsEveryEntryWithPrivateModes)
{
    std::string big(200000, 'x');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + (i * 7919) % 26);
    auto cab = MakeCabinet({{"Databases/queries.cfg", "q=1\n"},
                            {"Databases/english/errmsg.txt", "err"},
                            {"Security/rootCAs/abcd0123.0", big},
                            {"empty.txt", ""}});

    plat::cab::Error err;
    ASSERT_TRUE(plat::cab::ExtractToFolder(cab, Dest().string(), {}, err)) << err.library << " " << err.entry;
    EXPECT_EQ(ReadText(Dest() / "Databases/queries.cfg"), "q=1\n");
    EXPECT_EQ(ReadText(Dest() / "Databases/english/errmsg.txt"), "err");
    EXPECT_EQ(ReadText(Dest() / "Security/rootCAs/abcd0123.0"), big);
    EXPECT_TRUE(fs::exists(Dest() / "empty.txt"));
    EXPECT_EQ(fs::file_size(Dest() / "empty.txt"), 0u);

    struct stat st {};
    ASSERT_EQ(::stat((Dest() / "Databases/queries.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((Dest() / "Databases/english").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // The same entries again, in cabinet order, through the visitor.
    std::vector<std::string> seen;
    ASSERT_TRUE(plat::cab::ForEachEntry(
        cab,
        [&](const plat::cab::Entry& e, plat::cab::Bytes content) {
            seen.push_back(e.path);
            EXPECT_EQ(content.size(), e.size);
            return true;
        },
        err));
    EXPECT_EQ(seen.size(), 4u);
}

TEST_F(CabinetTest, OverwritesLongerOldFilesCompletely)
{
    WriteText(Dest() / "Databases/queries.cfg", std::string(5000, 'O'));
    auto cab = MakeCabinet({{"Databases/queries.cfg", "short\n"}});
    plat::cab::Error err;
    ASSERT_TRUE(plat::cab::ExtractToFolder(cab, Dest().string(), {}, err));
    EXPECT_EQ(ReadText(Dest() / "Databases/queries.cfg"), "short\n");
}

TEST_F(CabinetTest, FilterSkipsEntries)
{
    auto cab = MakeCabinet({{"keep.txt", "k"}, {"skip.txt", "s"}});
    plat::cab::Error err;
    ASSERT_TRUE(plat::cab::ExtractToFolder(
        cab, Dest().string(), [](const plat::cab::Entry& e, plat::cab::Bytes) { return e.path != "skip.txt"; }, err));
    EXPECT_TRUE(fs::exists(Dest() / "keep.txt"));
    EXPECT_FALSE(fs::exists(Dest() / "skip.txt"));
}

TEST_F(CabinetTest, RefusesEntriesThatLeaveTheDestination)
{
    struct Case {
        const char* made;
        const char* from;
        const char* to;
    };
    // Each cabinet holds a harmless first entry and a crafted second one.
    const Case cases[] = {
        {"zz/evil.txt", "zz\\evil", "..\\evil"},  // parent folder
        {"zevil.txt", "zevil", "/evil"},          // absolute
        {"zz/evil.txt", "zz\\", "z\\\\"},         // empty component
    };
    for (const Case& c : cases) {
        fs::remove_all(Dest());
        fs::create_directories(Dest());
        auto cab = MakeCabinet({{"a-first.txt", "1"}, {c.made, "evil"}});
        Patch(cab, c.from, c.to);
        plat::cab::Error err;
        EXPECT_FALSE(plat::cab::ExtractToFolder(cab, Dest().string(), {}, err)) << c.to;
        EXPECT_NE(err.library, 0);
        EXPECT_FALSE(err.entry.empty());
        EXPECT_FALSE(fs::exists(mRoot / "evil.txt"));
        EXPECT_FALSE(fs::exists("/evil.txt"));
        EXPECT_TRUE(fs::exists(Dest() / "a-first.txt"));  // written before the refusal
    }
}

TEST_F(CabinetTest, NeverWritesThroughLinksInTheDestination)
{
    auto cab = MakeCabinet({{"Security/key.pem", "new"}, {"plain.txt", "p"}});
    fs::create_directories(mRoot / "elsewhere");
    // A folder of the cabinet is a link to somewhere else.
    fs::create_directory_symlink(mRoot / "elsewhere", Dest() / "Security");
    plat::cab::Error err;
    EXPECT_FALSE(plat::cab::ExtractToFolder(cab, Dest().string(), {}, err));
    EXPECT_EQ(err.sysError, ENOTDIR);
    EXPECT_FALSE(fs::exists(mRoot / "elsewhere/key.pem"));

    // A file of the cabinet is a link to a file elsewhere.
    fs::remove(Dest() / "Security");
    WriteText(mRoot / "victim.txt", "keep me");
    fs::create_symlink(mRoot / "victim.txt", Dest() / "plain.txt");
    EXPECT_FALSE(plat::cab::ExtractToFolder(cab, Dest().string(), {}, err));
    EXPECT_EQ(err.sysError, ELOOP);
    EXPECT_EQ(ReadText(mRoot / "victim.txt"), "keep me");
}

// A FIFO where an entry goes (one nobody reads, one a reader holds open) is
// refused at once: the extraction neither waits for a reader nor writes into it.
TEST_F(CabinetTest, RefusesWhatIsNotARegularFileAtAnEntrysName)
{
    auto cab = MakeCabinet({{"Security/openssl.cfg", "cfg"}});
    fs::create_directories(Dest() / "Security");
    const fs::path fifo = Dest() / "Security/openssl.cfg";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const bool held : {true, false}) {
        const int reader = held ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        ASSERT_EQ(reader >= 0, held);
        plat::cab::Error err;
        EXPECT_FALSE(plat::cab::ExtractToFolder(cab, Dest().string(), {}, err)) << held;
        EXPECT_EQ(err.entry, "Security/openssl.cfg") << held;
        EXPECT_NE(err.sysError, 0) << held;
        if (held) {
            char byte = 0;
            EXPECT_EQ(::read(reader, &byte, 1), 0) << "nothing was written into the FIFO";
            ::close(reader);
        }
    }
}

// An entry whose file or folder would get a descriptor number kept for UDT's
// sockets (the process holds every other number but a few) is refused as
// out of descriptors, and the refusal changes nothing on disk: an existing
// file keeps its bytes, and no file or folder is made. However few numbers
// are free, the extraction either writes the entry whole or changes nothing.
TEST_F(CabinetTest, AnEntryRefusedItsDescriptorChangesNothingOnDisk)
{
    const char* const entries[] = {"old.txt", "new.txt", "sub/inner.txt"};
    for (const char* entry : entries) {
        const auto cab = MakeCabinet({{entry, "new bytes"}});
        for (int free = 0; free <= 4; ++free) {
            SCOPED_TRACE(std::string(entry) + ", numbers free: " + std::to_string(free));
            fs::remove_all(Dest());
            fs::create_directories(Dest());
            WriteText(Dest() / "old.txt", "old bytes");
            plat::cab::Error err;
            bool extracted = false;
            {
                // The `free` lowest free numbers stay free below the kept ones.
                std::vector<int> spare;
                for (int i = 0; i < free; ++i)
                    spare.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
                const KeptFromLowestFree kept;
                ASSERT_GT(kept.Floor(), 0);
                for (const int fd : spare)
                    ::close(fd);
                extracted = plat::cab::ExtractToFolder(cab, Dest().string(), {}, err);
            }
            if (free == 4) {
                EXPECT_TRUE(extracted) << "with four numbers free";
            }
            if (extracted) {
                EXPECT_EQ(ReadText(Dest() / entry), "new bytes");
                continue;
            }
            EXPECT_EQ(err.sysError, EMFILE);
            EXPECT_EQ(ReadText(Dest() / "old.txt"), "old bytes");
            EXPECT_FALSE(fs::exists(Dest() / "new.txt"));
            EXPECT_FALSE(fs::exists(Dest() / "sub"));
        }
    }
}

TEST_F(CabinetTest, DamagedCabinetsFailCleanly)
{
    auto cab = MakeCabinet({{"a.txt", std::string(10000, 'a')}});
    plat::cab::Error err;

    std::vector<std::uint8_t> garbage(1000, 0x5A);
    EXPECT_FALSE(plat::cab::ExtractToFolder(garbage, Dest().string(), {}, err));
    EXPECT_NE(err.library, 0);

    EXPECT_FALSE(plat::cab::ExtractToFolder({}, Dest().string(), {}, err));

    std::vector<std::uint8_t> cut(cab.begin(), cab.begin() + static_cast<long>(cab.size() / 2));
    EXPECT_FALSE(plat::cab::ExtractToFolder(cut, Dest().string(), {}, err));

    std::vector<std::uint8_t> flipped = cab;
    flipped[flipped.size() - 20] ^= 0xFF;  // inside the compressed data
    EXPECT_FALSE(plat::cab::ExtractToFolder(flipped, Dest().string(), {}, err));

    EXPECT_FALSE(plat::cab::ExtractToFolder(cab, (mRoot / "missing").string(), {}, err));
    EXPECT_EQ(err.sysError, ENOENT);
}

}  // namespace
