// The main of every test program: GoogleTest's own, with one difference in
// what the program's exit status says about skipped tests.
//
//   0    every test that ran passed, none was skipped;
//   1    a test failed (or, with VD_NO_SKIPS=1, a test was skipped);
//   77   every test that ran passed and at least one was skipped.
//
// ctest shows 77 as "Skipped" (the suites are registered with
// SKIP_RETURN_CODE 77), so a test whose tool or condition is missing is
// never counted as a pass. CI sets VD_NO_SKIPS=1: there every tool is
// installed, and a skip means a test that did not test what it claims.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kSkippedExitCode = 77;

bool SkipsAreFailures()
{
    const char* value = std::getenv("VD_NO_SKIPS");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// Names each skipped test on standard error, one line each, with the reason
// it gave (scripts/test.sh lists these lines at the end of a run).
void ListSkipped(const testing::UnitTest& unit, bool failures)
{
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const testing::TestSuite* suite = unit.GetTestSuite(s);
        for (int t = 0; t < suite->total_test_count(); ++t) {
            const testing::TestInfo* info = suite->GetTestInfo(t);
            const testing::TestResult* result = info->result();
            if (!info->should_run() || !result->Skipped()) continue;
            std::string reason;
            for (int p = 0; p < result->total_part_count(); ++p) {
                const testing::TestPartResult& part = result->GetTestPartResult(p);
                if (part.skipped() && part.message() != nullptr) reason = part.message();
            }
            // One line: the reason's own line breaks become spaces.
            std::replace(reason.begin(), reason.end(), '\n', ' ');
            std::fprintf(stderr, "%s: %s.%s%s%s\n",
                         failures ? "skipped, which VD_NO_SKIPS=1 counts as a failure" : "skipped", suite->name(),
                         info->name(), reason.empty() ? "" : ": ", reason.c_str());
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (RUN_ALL_TESTS() != 0) return 1;
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    if (unit.skipped_test_count() == 0) return 0;
    ListSkipped(unit, SkipsAreFailures());
    return SkipsAreFailures() ? 1 : kSkippedExitCode;
}
