#include "assistant/call_ledger.h"

#include "runtime/resource_strings.h"

#include <map>
#include <set>
#include <utility>

namespace {

// Texts of the assistant (module 37).
constexpr int16_t kTextFileNotSent = 90;           // "File "%s" was not sent."
constexpr int16_t kTextItemNotArrived = 91;        // "Requested file %u ("%s") did not arrive."
constexpr int16_t kTextItemNotArrivedNoPath = 92;  // "Requested file %u did not arrive."
constexpr int16_t kTextNoneArrived = 93;           // "... none of the %d requested files arrived."
// Module 9: "Requested file %u arrived only %d of the %d times it was requested."
constexpr int16_t kTextArrivedFewerTimes = 181;

template <class... Args>
std::string Format(int16_t module, int16_t index, Args... args)
{
    char text[1024] = {};
    if (FormatModuleString(text, module, index, args...) < 0) return {};
    return text;
}

}  // namespace

void CallLedger::ExpectUpload(uint32_t recordId, std::string name)
{
    mFiles.push_back(File{recordId, std::move(name)});
}

void CallLedger::RefusedUpload(std::string name)
{
    File file{0, std::move(name)};
    file.reported = true;
    mFiles.push_back(std::move(file));
}

void CallLedger::ExpectDownload(uint32_t fileId, std::string path)
{
    mDownload = true;
    mFiles.push_back(File{fileId, std::move(path)});
}

void CallLedger::Arrived(uint32_t id)
{
    if (id == 0) return;
    for (File& file : mFiles)
        if (file.id == id && !file.arrived) {
            file.arrived = true;
            ++mArrived;
            return;
        }
}

void CallLedger::Reported(uint32_t id)
{
    if (id == 0) return;
    for (File& file : mFiles)
        if (file.id == id) file.reported = true;
}

std::vector<std::string> CallLedger::TakeOwedErrors()
{
    // A download may ask for one file more than once; the server may send it
    // fewer times. How often each id was asked for and how often it came:
    struct Count {
        int asked = 0;
        int arrived = 0;
    };
    std::map<uint32_t, Count> counts;
    if (mDownload)
        for (const File& file : mFiles) {
            Count& count = counts[file.id];
            ++count.asked;
            if (file.arrived) ++count.arrived;
        }
    std::set<uint32_t> told;  // the ids said to have come fewer times
    std::vector<std::string> owed;
    for (const File& file : mFiles) {
        if (file.arrived || file.reported) continue;
        if (!mDownload) {
            owed.push_back(Format(37, kTextFileNotSent, file.name.c_str()));
        } else if (const Count& count = counts[file.id]; count.arrived > 0) {
            // It did arrive: what it did not do is come as often as asked.
            if (told.insert(file.id).second)
                owed.push_back(Format(9, kTextArrivedFewerTimes, file.id, count.arrived, count.asked));
        } else if (file.name.empty()) {
            owed.push_back(Format(37, kTextItemNotArrivedNoPath, file.id));
        } else {
            owed.push_back(Format(37, kTextItemNotArrived, file.id, file.name.c_str()));
        }
    }
    if (mDownload && !mFiles.empty() && mArrived == 0)
        owed.push_back(Format(37, kTextNoneArrived, static_cast<int>(mFiles.size())));
    mFiles.clear();
    mArrived = 0;
    return owed;
}
