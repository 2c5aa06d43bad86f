// The rules a received file list is judged by, each on its own: the match
// against the requested downloads, the index of names taken, the decision
// on free space.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "runtime/text_encodings.h"
#include "transfer/receive_verdicts.h"

namespace {

TEST(RequestedDownloadsTest, EachEntryServesOneFileInListOrderAndTheServedLeaveTheList)
{
    std::vector<DownloadItem> wanted = {{7, u"a"}, {3, u"b"}, {7, u"c"}, {9, u"d"}, {-2, u"e"}};
    RequestedDownloads match(wanted);
    EXPECT_TRUE(match.Active());
    std::u16string path = u"unchanged";
    EXPECT_FALSE(match.Take(8, path));
    EXPECT_EQ(path, u"unchanged");
    EXPECT_TRUE(match.Take(7, path));
    EXPECT_EQ(path, u"a");
    EXPECT_TRUE(match.Take(7, path));
    EXPECT_EQ(path, u"c");
    EXPECT_FALSE(match.Take(7, path)) << "both entries of id 7 served";
    EXPECT_TRUE(match.Take(0xFFFFFFFEu, path)) << "ids compare as 32-bit values";
    EXPECT_EQ(path, u"e");
    match.Finish();
    EXPECT_EQ(wanted, (std::vector<DownloadItem>{{3, u"b"}, {9, u"d"}}));
    EXPECT_TRUE(match.Take(9, path));
    EXPECT_EQ(path, u"d");
    EXPECT_FALSE(match.Take(7, path));
}

TEST(RequestedDownloadsTest, AnEmptyListIsInactiveAndTheDestructionTakesOutTheServed)
{
    std::vector<DownloadItem> none;
    EXPECT_FALSE(RequestedDownloads(none).Active());
    std::vector<DownloadItem> wanted = {{1, u""}, {2, u""}};
    {
        RequestedDownloads match(wanted);
        std::u16string path;
        EXPECT_TRUE(match.Take(2, path));
    }
    EXPECT_EQ(wanted, (std::vector<DownloadItem>{{1, u""}}));
}

// A long list (indexed by a radix sort, in slices) is matched as a short one
// is: each entry serves one file, the first of its id not yet served, ids
// compare as 32-bit values, and Finish keeps the rest in order. The pace runs
// for the index and for Finish.
TEST(RequestedDownloadsTest, ALongListIsMatchedInSlicesAsAShortOneIs)
{
    std::mt19937 random(5);
    std::vector<DownloadItem> wanted;
    for (int i = 0; i < 20000; ++i) {
        // Ids repeat, and some are negative (above 0x7FFFFFFF as 32-bit values).
        const auto id = static_cast<int32_t>(random() % 3000) - (i % 7 == 0 ? 2'000'000'000 : 0);
        wanted.push_back({id, u"p" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) +
                                  std::u16string(1, static_cast<char16_t>(0x4E00 + i))});
    }
    // The model: per id, the places of its entries in list order.
    std::map<uint32_t, std::deque<size_t>> places;
    for (size_t place = 0; place < wanted.size(); ++place)
        places[static_cast<uint32_t>(wanted[place].fileId)].push_back(place);
    const std::vector<DownloadItem> original = wanted;
    size_t paced = 0;
    RequestedDownloads match(wanted, [&] { ++paced; });
    EXPECT_GE(paced, wanted.size()) << "the index is made in slices";
    std::vector<bool> served(wanted.size());
    for (int i = 0; i < 30000; ++i) {
        const uint32_t id = static_cast<uint32_t>(original[random() % original.size()].fileId) + (i % 11 == 0 ? 1 : 0);
        std::u16string path = u"unchanged";
        auto& queue = places[id];
        ASSERT_EQ(match.Take(id, path), !queue.empty()) << id;
        if (queue.empty()) continue;
        EXPECT_EQ(path, original[queue.front()].path);
        served[queue.front()] = true;
        queue.pop_front();
    }
    std::vector<DownloadItem> rest;
    for (size_t place = 0; place < original.size(); ++place)
        if (!served[place]) rest.push_back(original[place]);
    paced = 0;
    match.Finish([&] { ++paced; });
    EXPECT_EQ(wanted, rest);
    EXPECT_GE(paced, original.size()) << "the list is taken in in slices";
}

TEST(SameNameIndexTest, ANameIsTakenOnlyInTheSameFolderAndPathAndCaseCounts)
{
    auto doc = [](std::u16string folder, std::u16string path, std::u16string name) {
        psd_doc d;
        d.targetFolder = std::move(folder);
        d.relPath = std::move(path);
        d.name = std::move(name);
        return d;
    };
    const psd_doc first = doc(u"/in/", u"", u"\u4E00\u4E01");
    SameNameIndex names;
    names.Enter(first);
    struct Case {
        psd_doc doc;
        bool taken;
    } cases[] = {
        {doc(u"/in/", u"", u"\u4E00\u4E01"), true},
        {doc(u"/in/", u"", u"\u4E00\u4E02"), false},  // the same CRC of the Latin-1 form
        {doc(u"/in/", u"sub", u"\u4E00\u4E01"), false},
        {doc(u"/other/", u"", u"\u4E00\u4E01"), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(names.Taken(c.doc), c.taken) << c.doc.relPath.size() << c.doc.name.size();
    EXPECT_EQ(ReceiveNameKey(cases[0].doc), ReceiveNameKey(cases[1].doc));
    const psd_doc upper = doc(u"/in/", u"", u"A.txt"), lower = doc(u"/in/", u"", u"a.txt");
    names.Enter(upper);
    EXPECT_TRUE(names.Taken(upper));
    EXPECT_FALSE(names.Taken(lower));
}

// Under download names, one file's own name and another's ".download" name
// meet, whichever comes first; in another folder, or where the data arrives
// under a hidden name, they do not.
TEST(SameNameIndexTest, ANameMeetingAnEarlierFilesDownloadNameIsTakenEitherWayRound)
{
    auto doc = [](std::u16string path, std::u16string name) {
        psd_doc d;
        d.targetFolder = u"/in/";
        d.relPath = std::move(path);
        d.name = std::move(name);
        return d;
    };
    const struct {
        const char* what;
        psd_doc earlier, later;
        bool downloadNames;
        bool taken;
    } cases[] = {
        {"the download name first", doc(u"", u"pair.txt.download"), doc(u"", u"pair.txt"), true, true},
        {"the plain name first", doc(u"", u"pair.txt"), doc(u"", u"pair.txt.download"), true, true},
        {"in another folder", doc(u"sub", u"pair.txt.download"), doc(u"", u"pair.txt"), true, false},
        {"the suffix twice", doc(u"", u"pair.txt.download.download"), doc(u"", u"pair.txt"), true, false},
        {"a download name's own download name", doc(u"", u"x.download"), doc(u"", u"x.download.download"), true,
         true},
        {"case counts", doc(u"", u"pair.txt.DOWNLOAD"), doc(u"", u"pair.txt"), true, false},
        {"hidden arrival names", doc(u"", u"pair.txt.download"), doc(u"", u"pair.txt"), false, false},
        {"hidden arrival names, the plain name first", doc(u"", u"pair.txt"), doc(u"", u"pair.txt.download"), false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SameNameIndex names(c.downloadNames);
        names.Enter(c.earlier);
        EXPECT_EQ(names.Taken(c.later), c.taken);
        EXPECT_TRUE(names.Taken(c.earlier));
    }
}

TEST(SpaceSufficesTest, ExactlyEnoughIsEnoughAndAnUnknownFreeSpaceIsNot)
{
    ReceiveDecision record;
    record.freeSpace = 1000;
    EXPECT_TRUE(SpaceSuffices(record, 999));
    EXPECT_TRUE(SpaceSuffices(record, 1000));
    EXPECT_FALSE(SpaceSuffices(record, 1001));
    record.value = -1;
    EXPECT_FALSE(SpaceSuffices(record, 0));
}

// A notice of a file moved aside, and the refusal of one that could not be,
// arrive whole in a log record (1,023 bytes) with the longest reasons and
// names: their own words always; the names whole where the whole text fits,
// else shown cut alike, each the start of the name and ending in "...".
TEST(ArrivalTextsTest, AMovedAsideTextFitsALogRecordWholeWithItsLongestNames)
{
    std::string wide;  // U+5B57, three bytes, 80 times
    while (wide.size() < 240)
        wide += "\xE5\xAD\x97";
    const struct {
        const char* what;
        std::string name;
        bool cutWithTheLongestReason;
    } names[] = {
        {"a short name", "x.bin", false},
        {"a name of 200 bytes", std::string(200, 'n'), false},
        {"a name of 232 bytes", std::string(232, 'n'), true},
        {"the longest name whose name moved aside fits", std::string(242, 'n'), true},
        {"the longest such name of three-byte characters", wide, true},
    };
    const struct {
        ArrivalWhy why;
        const char* because;
        bool longest;
    } reasons[] = {
        {ArrivalWhy::StoreOfAnotherUser, "belongs to another user, so no download into this folder can be resumed",
         true},
        {ArrivalWhy::StoreNotYoursAlone, "so no download into this folder can be resumed", false},
        {ArrivalWhy::MarkDamaged, "its mark is damaged", false},
    };
    for (const auto& n : names) {
        for (const auto& r : reasons) {
            SCOPED_TRACE(std::string(n.what) + "; " + r.because);
            std::u16string name;
            ASSERT_TRUE(UTF8ToUTF16(n.name, name));
            const std::u16string arrival = name + u".download", aside = arrival + u" (1)";
            const std::string moved = ArrivalAsideText(r.why, name, arrival, aside);
            const std::string kept = ArrivalAsideText(r.why, name, arrival, u"");
            EXPECT_LE(moved.size(), 1023u);
            EXPECT_LE(kept.size(), 1023u);
            EXPECT_NE(moved.find(r.because), std::string::npos) << moved;
            EXPECT_NE(kept.find(r.because), std::string::npos) << kept;
            EXPECT_TRUE(moved.ends_with("\", and the whole file is received.")) << moved;
            EXPECT_TRUE(kept.ends_with("; it could not be moved aside. Move or rename it to receive the file."))
                << kept;
            const bool cut = moved.find("...") != std::string::npos;
            if (r.longest || !n.cutWithTheLongestReason) {
                EXPECT_EQ(cut, r.longest && n.cutWithTheLongestReason) << moved;
            }
            if (!cut) {
                EXPECT_TRUE(moved.starts_with("\"" + n.name + ".download\" stood where the data of \"" + n.name + "\""))
                    << moved;
                EXPECT_NE(moved.find("to \"" + n.name + ".download (1)\""), std::string::npos) << moved;
                continue;
            }
            const size_t shown = moved.find("...");
            ASSERT_GT(shown, 1u);
            EXPECT_EQ(moved.substr(1, shown - 1), (n.name + ".download").substr(0, shown - 1))
                << "the start of the name";
        }
    }
}

}  // namespace
