// The ledger of a call's files: what the page is still owed at the call's
// end, one case per row.
#include "assistant/call_ledger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Replays each row of a table against a ledger: the row's files are registered as expected, its
// events are fed in, and the texts still owed are compared. An arrival or a report settles a file,
// so only what neither settled is owed. A download with no arrivals is also owed a closing line
// about the whole, even when its files' own errors were already reported.
TEST(CallLedgerTest, EachFileNeitherArrivedNorReportedIsOwedItsErrorAndANoneArrivedDownloadSaysSo)
{
    enum Step { Arrive, Report };
    const struct {
        const char* name;
        bool download;
        // Pairs of id and name. An id may repeat, and each pair counts as one more request. An
        // empty name drops the quoted part of the text: {8, ""} gives "Requested file 8 did not
        // arrive."
        std::vector<std::pair<uint32_t, std::string>> files;
        // Id 0 marks a file that was never queued, so neither Arrive 0 nor Report 0 settles it.
        std::vector<std::pair<Step, uint32_t>> events;
        // Compared in order: files that never came, then an id that came too few times, then the
        // line for the whole download.
        std::vector<std::string> owed;
    } cases[] = {
        {"an upload that went whole", false, {{4, "a.txt"}, {5, "b.txt"}}, {{Arrive, 4}, {Arrive, 5}}, {}},
        {"an upload with one file lost and one reported",
         false,
         {{4, "a.txt"}, {5, "b.txt"}, {6, "c.txt"}},
         {{Arrive, 4}, {Report, 6}},
         {"File \"b.txt\" was not sent."}},
        {"a file that could not be queued has no record, and is owed too",
         false,
         {{0, "gone.txt"}, {7, "here.txt"}},
         {{Arrive, 7}, {Arrive, 0}, {Report, 0}},
         {"File \"gone.txt\" was not sent."}},
        {"an event of another file changes nothing", false, {{4, "a.txt"}}, {{Arrive, 99}, {Report, 98}},
         {"File \"a.txt\" was not sent."}},
        {"a download none of whose files arrived: each, then the whole",
         true,
         {{7, "docs"}, {8, ""}},
         {},
         {"Requested file 7 (\"docs\") did not arrive.", "Requested file 8 did not arrive.",
          "Nothing was downloaded: none of the 2 requested files arrived."}},
        {"a download whose only file was refused with its own Error", true, {{7, "docs"}}, {{Report, 7}},
         {"Nothing was downloaded: none of the 1 requested files arrived."}},
        {"a download of one of two", true, {{7, "docs"}, {8, "docs"}}, {{Arrive, 8}},
         {"Requested file 7 (\"docs\") did not arrive."}},
        // One file asked for more than once: it did arrive, only fewer times
        // than asked, and the page hears that of it, once.
        {"one id asked for twice arrives once", true, {{7, "a"}, {7, "b"}}, {{Arrive, 7}},
         {"Requested file 7 arrived only 1 of the 2 times it was requested."}},
        {"one id asked for three times arrives twice, beside a file that did not come",
         true,
         {{7, "a"}, {8, "c"}, {7, "b"}, {7, ""}},
         {{Arrive, 7}, {Arrive, 7}},
         {"Requested file 8 (\"c\") did not arrive.",
          "Requested file 7 arrived only 2 of the 3 times it was requested."}},
        {"one id asked for twice arrives twice", true, {{7, "a"}, {7, "b"}}, {{Arrive, 7}, {Arrive, 7}}, {}},
        {"one id asked for twice never arrives: each request is owed", true, {{7, "a"}, {7, "b"}}, {},
         {"Requested file 7 (\"a\") did not arrive.", "Requested file 7 (\"b\") did not arrive.",
          "Nothing was downloaded: none of the 2 requested files arrived."}},
        {"one id asked for twice, arrived once and reported", true, {{7, "a"}, {7, "b"}}, {{Arrive, 7}, {Report, 7}},
         {}},
        {"a download asked for nothing owes nothing", true, {}, {}, {}},
    };
    for (const auto& c : cases) {
        // Rows reuse ids such as 7, so a shared ledger would carry counts from one row into the
        // next.
        CallLedger ledger;
        for (const auto& [id, name] : c.files)
            if (c.download)
                ledger.ExpectDownload(id, name);
            else
                ledger.ExpectUpload(id, name);
        // Each arrival settles one request: three requests for 7 and two arrivals leave "2 of the
        // 3". A report settles the rest of its id.
        for (const auto& [step, id] : c.events)
            if (step == Arrive)
                ledger.Arrived(id);
            else
                ledger.Reported(id);
        EXPECT_EQ(ledger.TakeOwedErrors(), c.owed) << c.name;
        // The first take must empty the ledger, or the page would hear the same errors twice.
        EXPECT_TRUE(ledger.TakeOwedErrors().empty()) << c.name << ": owed once";
    }
}

}  // namespace
