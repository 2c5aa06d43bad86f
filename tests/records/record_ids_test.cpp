// Record ids at the end of their sequence: a table whose rows outlive a start
// hands out no id past the last one, refuses the record with a code that has
// its text, and keeps what it had.
#include "records_test_env.h"

#include "database/db_manager.h"
#include "records/db_jobs.h"
#include "records/var_data.h"
#include "runtime/module_errors.h"
#include "runtime/resource_strings.h"

#include <string>

namespace {

using RecordIdsTest = rectest::RecordsTest;

// Takes one sequence at a time to its end and tries a file, a job and a variable-data record in
// every round, so a round shows both the refusal and that the other two kinds of record still get
// ids.
TEST_F(RecordIdsTest, ASequenceAtItsLastIdRefusesNewRecordsWithItsText)
{
    fpb first = rectest::MakeBlock(7, u"/srv/", u"first.txt");
    ASSERT_EQ(DB_Files_Add(&first, true, kDB_NOTIFY), 0);
    const std::string before = Sqlite("SELECT name FROM dfiles; SELECT path FROM dpaths; SELECT count(*) FROM djob");

    // 4294967295 is the largest 32-bit value, and a sequence whose next_id stands there refuses.
    // One at 4294967294 has a single id left, too few for the two paths of a file.
    const std::string atEnd = "UPDATE sequence SET next_id=4294967295 WHERE sequence_name=";
    const std::string oneLeft = "UPDATE sequence SET next_id=4294967294 WHERE sequence_name=";
    struct Case {
        std::string sequences;  // statements that put sequences near their end
        const char* what;
    };
    const Case cases[] = {
        {atEnd + "'dFILES'", "file id"},
        {oneLeft + "'dPATHS'", "path ids (a file takes two)"},
        {atEnd + "'dJOB'", "job id"},
        {atEnd + "'dVARDATA'", "variable-data id"},
    };
    for (const Case& c : cases) {
        // The four sequences go back to 100 before one is moved, so the end reached in the
        // previous round does not spoil this one. 100 also lies above the two path ids that the
        // clean-up keeps.
        Sqlite("UPDATE sequence SET next_id=100 WHERE sequence_name IN ('dFILES','dPATHS','dJOB','dVARDATA'); " +
               c.sequences);
        fpb file = rectest::MakeBlock(7, u"/srv/", u"second.txt");
        jpb job;
        (void)DB_Job_EmptyJPB(&job);
        dpb var;
        (void)DB_Var_EmptyDPB(&var);
        const int fileRc = DB_Files_Add(&file, true, kDB_NOTIFY);
        const int jobRc = DB_Job_Add(&job, 0);
        const int varRc = DB_Var_Add(&var, 7);
        const int refused = static_cast<int>(kDB_SequenceExhausted);
        // A file draws on two sequences, so it has to be refused when either of them runs out.
        const bool files =
            c.sequences.find("dFILES") != std::string::npos || c.sequences.find("dPATHS") != std::string::npos;
        EXPECT_EQ(fileRc, files ? refused : 0) << c.what;
        EXPECT_EQ(jobRc, c.sequences.find("dJOB") != std::string::npos ? refused : 0) << c.what;
        EXPECT_EQ(varRc, c.sequences.find("dVARDATA") != std::string::npos ? refused : 0) << c.what;
        // The refused step left its sequence where it stood.
        EXPECT_EQ(Sqlite("SELECT count(*) FROM sequence WHERE next_id > 4294967295"), "0\n") << c.what;
        if (files) {
            EXPECT_EQ(Sqlite("SELECT count(*) FROM dfiles WHERE name='second.txt'"), "0\n") << c.what;
            // The two rows are the paths of the first file. A third would mean that the refused
            // file left the path it had already been given an id for.
            EXPECT_EQ(Sqlite("SELECT count(*) FROM dpaths"), "2\n") << c.what;
        }
        // Puts the tables back to the first file alone for the next round. The job table can be
        // emptied because no job was added before the loop.
        Sqlite("DELETE FROM dfiles WHERE name='second.txt'; DELETE FROM dpaths WHERE id > 2; DELETE FROM djob");
    }
    EXPECT_EQ(Sqlite("SELECT name FROM dfiles; SELECT path FROM dpaths; SELECT count(*) FROM djob"), before);

    // The product strings are loaded before the error text is asked for by its code.
    LoadProductStrings();
    char text[256];
    request_module_error_string(kDB_SequenceExhausted, text);
    EXPECT_STREQ(text,
                 "Database error: a table has run out of record numbers. Check the system log (Logs/vd_syslog .txt in "
                 "the data folder) for more details.");
}

}  // namespace
