// The rules a received file list is judged by, each on its own: the match
// against the requested downloads, the index of names taken, the decision
// on free space.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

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

}  // namespace
