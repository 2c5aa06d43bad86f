// The web client core against a recording host and a fake proxy: request
// dispatch, the upload list with its limit and batches, deletion and its
// rollback, uploads and downloads, parameters, reset and errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "webclient/logger.h"
#include "webclient/webclient_strings.h"
#include "webclient_fakes.h"

using namespace webtest;

namespace {

// Renders entries the way the core does. They pass through a SentFileList first, so duplicates
// collapse and the array follows the list's order, not the order given. A list that ToJson does
// not convert gives the text of an empty array.
std::string FilesJson(const std::vector<FileListEntry>& entries)
{
    SentFileList list;
    for (const FileListEntry& e : entries)
        (void)list.Insert(e);
    json_object* array = nullptr;
    if (!list.ToJson(&array)) return "[]";
    const std::string text = JsonTextOf(array);
    // ToJson leaves the caller with a reference, which is released once the text has been copied
    // out; any earlier, JsonTextOf would read freed memory.
    json_object_put(array);
    return text;
}

// Makes distinct entries by numbering the names from 100000, with the index as the size.
// Entries(2) gives /data/100000xx with size 0 and /data/100001xx with size 1.
SentFileList Entries(size_t count, const std::string& folder = "/data/", size_t nameLength = 8)
{
    SentFileList list;
    for (size_t i = 0; i < count; ++i) {
        std::string name = std::to_string(100000 + i);
        // The max keeps resize from cutting digits off, which would make different names equal and
        // the list shorter than count.
        name.resize(std::max(name.size(), nameLength), 'x');
        (void)list.Insert(Entry(folder + name, "", double(i)));
    }
    return list;
}

}  // namespace

// ---- Dispatch

TEST(WebClientDispatch, RequestsAreRecognisedIgnoringCaseAndAnythingElseChangesNothing)
{
    struct Case {
        const char* text;
        bool result;
        const char* note;  // the trace after the DEBUG line of ExecuteRequest ("" none)
    };
    // The type is judged before the code: a wrong or missing type is traced as an invalid request,
    // while an unknown or missing code returns false with no further trace. Text after the closing
    // brace makes the whole request invalid.
    const Case cases[] = {
        {R"({"type":"request","code":"reset"})", true, "DEBUG CVDWebClientBase::Reset"},
        {R"({"type":"REQUEST","code":"Reset"})", true, "DEBUG CVDWebClientBase::Reset"},
        {R"({"type":"Notification","code":"Reset"})", false, "DEBUG Invalid request"},
        {R"({"code":"Reset"})", false, "DEBUG Invalid request"},
        {R"({"type":1,"code":"Reset"})", false, "DEBUG Invalid request"},
        {"not json", false, "DEBUG Invalid request"},
        {"", false, "DEBUG Invalid request"},
        {R"(["Request","Reset"])", false, "DEBUG Invalid request"},
        {R"("Request")", false, "DEBUG Invalid request"},
        {"null", false, "DEBUG Invalid request"},
        {R"({"type":"Request","code":"Reset"} trailing)", false, "DEBUG Invalid request"},
        {R"({"type":"Request","code":"NoSuchCode"})", false, ""},
        {R"({"type":"Request"})", false, ""},
        {R"({"type":"Request","code":7})", false, ""},
        // A NUL inside does not end a text: what follows it makes another code.
        {R"({"type":"Request","code":"Reset\u0000junk"})", false, ""},
        {R"({"type":"Request","code":"SelectFilesToUpload\u0000junk"})", false, ""},
        {R"({"type":"Request\u0000junk","code":"Reset"})", false, "DEBUG Invalid request"},
    };
    for (const Case& c : cases) {
        // A new client for each case keeps the cases independent. The limit is set to 9
        // beforehand, so that a Reset shows when the limit goes back to its default.
        TestClient client;
        (void)client.SetParameter(Parse(R"({"name":"FileTransferLimit","value":9})").json.get());
        // Drops what SetParameter logged, so that the first line left is the one ExecuteRequest
        // writes. The limit itself stays at 9.
        client.Clear();
        EXPECT_EQ(client.Request(c.text), c.result) << c.text;
        // Calling front() on an empty vector is undefined, so the test stops here if nothing was
        // logged.
        ASSERT_FALSE(client.logLines.empty());
        EXPECT_EQ(client.logLines.front(), "DEBUG CVDWebClientBase::ExecuteRequest") << c.text;
        const std::string second = client.logLines.size() > 1 ? client.logLines[1] : "";
        EXPECT_EQ(second, c.note) << c.text;
        EXPECT_TRUE(client.pageTexts.empty()) << c.text;
        // Only a real Reset puts the limit back.
        EXPECT_EQ(client.FileLimit(), c.result ? kDefaultFileLimit : 9) << c.text;
    }
    // Null goes straight to the UTF-16 entry point and is refused like a malformed text.
    TestClient client;
    EXPECT_FALSE(client.ExecuteRequest(nullptr));
    EXPECT_EQ(client.logLines.back(), "DEBUG Invalid request");
}

TEST(WebClientDispatch, SetParameterReadsOnlyAPositiveJsonInteger)
{
    struct Case {
        const char* request;
        bool result;
        int32_t limit;
        const char* note;
    };
    // The value must be a JSON integer above zero. 5.0 is whole but still a double, and is read as
    // 0 like a string or a missing value, hence the 0 in those warnings. 2147483647 is the largest
    // int32_t and is still taken.
    const Case cases[] = {
        {R"({"name":"FileTransferLimit","value":3})", true, 3, ""},
        {R"({"name":"filetransferlimit","value":2147483647})", true, 2147483647, ""},
        {R"({"name":"FileTransferLimit","value":0})", false, kDefaultFileLimit,
         "WARNING Invalid upload limit specified: 0"},
        {R"({"name":"FileTransferLimit","value":-4})", false, kDefaultFileLimit,
         "WARNING Invalid upload limit specified: -4"},
        {R"({"name":"FileTransferLimit","value":5.0})", false, kDefaultFileLimit,
         "WARNING Invalid upload limit specified: 0"},
        {R"({"name":"FileTransferLimit","value":2.5})", false, kDefaultFileLimit,
         "WARNING Invalid upload limit specified: 0"},
        {R"({"name":"FileTransferLimit","value":"5"})", false, kDefaultFileLimit,
         "WARNING Invalid upload limit specified: 0"},
        {R"({"name":"FileTransferLimit"})", false, kDefaultFileLimit, "WARNING Invalid upload limit specified: 0"},
        {R"({"name":"Colour","value":3})", false, kDefaultFileLimit, "ERROR Invalid plug-in parameter: Colour"},
        {R"({"name":12,"value":3})", false, kDefaultFileLimit, "ERROR Invalid plug-in parameter: "},
    };
    for (const Case& c : cases) {
        TestClient client;
        std::string request = c.request;
        // Position 1 lies just behind the opening brace and the inserted text ends in a comma, so
        // the type and code come before "name". This needs at least one member in each request of
        // the table, or the comma would be left dangling.
        request.insert(1, R"("type":"Request","code":"SetParameter",)");
        EXPECT_EQ(client.Request(request), c.result) << c.request;
        EXPECT_EQ(client.FileLimit(), c.limit) << c.request;
        const std::vector<std::string> notes = client.Notes();
        EXPECT_EQ(notes.empty() ? "" : notes.front(), c.note) << c.request;
    }
}

// ---- Adding files

TEST(WebClientUploadList, TheLimitCutsAnAdditionAndTheErrorFollowsTheNotification)
{
    TestClient client;
    ASSERT_TRUE(client.Request(R"({"type":"Request","code":"SetParameter","name":"FileTransferLimit","value":3})"));
    // Five files meet a limit of 3. The call still returns true because some were added, and
    // AddFiles cuts the caller's own list down to the three it took.
    SentFileList offered = Entries(5);
    EXPECT_TRUE(client.AddFiles(offered));
    EXPECT_EQ(client.UploadList().size(), 3u);
    EXPECT_EQ(offered.size(), 3u);

    const std::vector<Message> page = client.Page();
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].Code(), "FilesAddedToUploadList");
    EXPECT_EQ(page[0].Files(), 3u);
    EXPECT_EQ(page[1].Code(), "Error");
    EXPECT_EQ(page[1].Text("text"), "Not allowed to queue more than 3 files for sending");

    // A full list refuses the next addition outright, and says why.
    client.Clear();
    // The list already holds 3 of 3, so nothing is added, the result is false, and the error is
    // the one message the page gets.
    SentFileList more = Entries(2, "/more/");
    EXPECT_FALSE(client.AddFiles(more));
    ASSERT_EQ(client.Page().size(), 1u);
    EXPECT_EQ(client.Page()[0].Code(), "Error");
    EXPECT_EQ(client.Notes().front(), "DEBUG No files to add");
}

TEST(WebClientUploadList, MessagesHaveTheVersionTypeAndCodeFirst)
{
    TestClient client;
    SentFileList offered = Entries(1);
    ASSERT_TRUE(client.AddFiles(offered));
    const std::vector<Message> page = client.Page();
    const Message& first = page[0];
    std::vector<std::string> keys;
    // json-c yields members in the order they were inserted, so the collected keys show how the
    // message was built: the payload has to come after the three fixed fields.
    json_object_object_foreach(first.json.get(), key, value)
    {
        (void)value;
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "type", "code", "files_ul"}));
    EXPECT_EQ(client.Page()[0].Text("version"), "8.2.0x431");
    EXPECT_EQ(client.Page()[0].Type(), "Notification");
}

TEST(WebClientUploadList, DuplicatesAddNothingButTheSameFileThroughAFolderIsAnotherEntry)
{
    TestClient client;
    SentFileList first;
    (void)first.Insert(Entry("/data/Photos/a.jpg", "Photos/"));
    ASSERT_TRUE(client.AddFiles(first));
    client.Clear();

    // Path and relative path are the same and the size differs. The size is no part of an entry's
    // identity, so this is a duplicate: AddFiles returns false, sends nothing and leaves the
    // offered list empty.
    SentFileList again;
    (void)again.Insert(Entry("/data/Photos/a.jpg", "Photos/", 99.0));
    EXPECT_FALSE(client.AddFiles(again));
    EXPECT_TRUE(client.pageTexts.empty());
    EXPECT_TRUE(again.empty());

    // File names are case-sensitive here: another letter case is another file.
    SentFileList others;
    (void)others.Insert(Entry("/data/Photos/a.jpg", ""));
    (void)others.Insert(Entry("/data/Photos/A.jpg", "Photos/"));
    // Each of the two differs from the stored entry in one part of its identity: the first in the
    // relative path, the second in the path. Both are added, which makes three.
    EXPECT_TRUE(client.AddFiles(others));
    EXPECT_EQ(client.UploadList().size(), 3u);
}

TEST(WebClientUploadList, FileNamesAreLimitedTo255BytesNotCharacters)
{
    TestClient client;
    std::string accented;  // 128 two-byte letters: 256 bytes
    for (int i = 0; i < 128; ++i)
        accented += "\xC3\xA9";
    // The limit applies to the last component of the path. 255 letters pass; 256 letters, and 128
    // letters of two bytes, are one byte over. The 300 bytes of the last path are in its folder,
    // which this limit does not count.
    SentFileList offered;
    (void)offered.Insert(Entry("/data/" + std::string(255, 'n')));
    (void)offered.Insert(Entry("/data/" + accented));
    (void)offered.Insert(Entry("/data/" + std::string(256, 'l')));
    (void)offered.Insert(Entry(std::string(300, 'd') + "/short"));
    EXPECT_TRUE(client.AddFiles(offered));
    EXPECT_EQ(client.UploadList().size(), 2u);

    std::vector<std::string> errors;
    for (const Message& m : client.Page())
        if (m.Code() == "Error") errors.push_back(m.Text("text"));
    const auto refused = [](const std::string& path) {
        return "Could not add '" + path + "' for upload - the file name exceeds the maximum length of 255 characters";
    };
    // The errors come in the list's order: the name made of l sorts before the accented one, as
    // byte 0x6C is below 0xC3, although it was offered later.
    EXPECT_EQ(errors,
              (std::vector<std::string>{refused("/data/" + std::string(256, 'l')), refused("/data/" + accented)}));
}

// What the list takes, the assistant can queue: a folder part or relative
// path longer than its file record holds is refused when it is added.
TEST(WebClientUploadList, FoldersAreLimitedToWhatTheAssistantCanQueue)
{
    TestClient client;
    const std::string atLimit = "/" + std::string(1021, 'f') + "/";  // 1,023 units with both '/'
    const std::string overLimit = "/" + std::string(1022, 'f') + "/";
    // The first pair tests the folder inside the path, the second the relative path. A relative
    // path given without its final slash is counted with one: 1,022 letters make 1,023 and pass,
    // 1,023 make 1,024 and are refused.
    SentFileList offered;
    (void)offered.Insert(Entry(atLimit + "a"));
    (void)offered.Insert(Entry(overLimit + "b"));
    (void)offered.Insert(Entry("/d/c", std::string(1022, 'r')));  // 1,023 with its final '/'
    (void)offered.Insert(Entry("/d/e", std::string(1023, 'r')));
    EXPECT_TRUE(client.AddFiles(offered));
    EXPECT_EQ(client.UploadList().size(), 2u);
    std::vector<std::string> errors;
    for (const Message& m : client.Page())
        if (m.Code() == "Error") errors.push_back(m.Text("text"));
    std::sort(errors.begin(), errors.end());  // the list's order, not the offer's
    // The indexes below rely on the sort: /d/e comes before the path made of f, as d is less than
    // f.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0],
              "Could not add '/d/e' for upload - its folder path exceeds the maximum length of 1023 characters");
    // The path is longer than any text of 1,023 bytes: the page still hears
    // it whole, with the reason after it.
    EXPECT_EQ(errors[1], "Could not add '" + overLimit +
                             "b' for upload - its folder path exceeds the maximum length of 1023 characters");
}

TEST(WebClientUploadList, LargeAdditionsGoInBatchesOfAThousandThatFitTheLargestMessage)
{
    struct Case {
        size_t files;
        size_t nameLength;  // of the file names and of each folder above them
        size_t folders;
        size_t maxMessage;
        std::vector<size_t> batches;  // empty: just check the cap
    };
    // With the largest size_t as the message limit, the count of 1,000 entries is the one rule
    // left that cuts.
    constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();
    // In the sized cases the paths alone exceed one message: 600 paths of 407 bytes make 244,200
    // against 65,536, and 1,000 paths of 1,260 bytes make 1,260,000 against 1,048,576.
    const Case cases[] = {
        {2500, 8, 1, kNoLimit, {1000, 1000, 500}}, {1000, 8, 1, kNoLimit, {1000}},
        {1001, 8, 1, kNoLimit, {1000, 1}},         {600, 200, 1, 64 * 1024, {}},
        {1000, 250, 4, 1024 * 1024, {}},  // 1,000 long paths would not fit one message of the native host
    };
    for (const Case& c : cases) {
        TestClient client;
        client.maxMessage = c.maxMessage;
        std::string folder = "/data/";
        // Four folders of 250 letters with their slashes give 1,010 bytes after "/data/" is
        // counted in. That stays within the folder limit of 1,023, so no file is refused for its
        // length and the total below can match.
        for (size_t i = 0; i < c.folders; ++i)
            folder += std::string(c.nameLength, 'f') + "/";
        SentFileList offered = Entries(c.files, folder, c.nameLength);
        EXPECT_TRUE(client.AddFiles(offered));
        EXPECT_EQ(client.UploadList().size(), c.files);
        std::vector<size_t> batches;
        size_t total = 0;
        const std::vector<Message> page = client.Page();
        for (size_t i = 0; i < page.size(); ++i) {
            // Parsed messages and raw texts run in parallel, so one index gives both; the limit
            // counts the bytes of the raw text.
            EXPECT_LE(client.pageTexts[i].size(), c.maxMessage);
            batches.push_back(page[i].Files());
            total += batches.back();
        }
        EXPECT_EQ(total, c.files);
        // How many entries fit a sized message depends on how they are serialized, so those cases
        // ask for no exact batches, just for more than one.
        if (!c.batches.empty())
            EXPECT_EQ(batches, c.batches);
        else
            EXPECT_GT(batches.size(), 1u);
    }
}

TEST(WebClientUploadList, ABatchThePageDidNotTakeLeavesTheList)
{
    TestClient client;
    int call = 0;
    // The counter is captured by reference and raised with each message, so messages 1 and 3 are
    // taken and 2 is refused.
    client.pageAnswers = [&](const std::string&) { return ++call != 2; };  // the second batch fails
    SentFileList offered = Entries(2500);
    EXPECT_TRUE(client.AddFiles(offered));  // the last batch's result
    // 2,500 less the refused batch of 1,000. The offered list is cut in the same way, so after the
    // call it tells the caller what was really added.
    EXPECT_EQ(client.UploadList().size(), 1500u);
    EXPECT_EQ(offered.size(), 1500u);
    // The list holds exactly what the page was told of.
    SentFileList told;
    const std::vector<Message> page = client.Page();
    // The refused message is recorded as well, at index 1, so the batches the page took are those
    // at 0 and 2.
    for (size_t i : {size_t{0}, size_t{2}}) {
        SentFileList batch;
        ASSERT_TRUE(ReadFileListArray(page[i].Get("files_ul"), batch));
        for (const FileListEntry& e : batch)
            (void)told.Insert(e);
    }
    // The sizes must match too: finding each told entry in the list would not reveal a surplus
    // entry the page never heard of.
    ASSERT_EQ(told.size(), client.UploadList().size());
    for (const FileListEntry& e : told)
        EXPECT_TRUE(client.UploadList().Contains(e));
    EXPECT_NE(std::find(client.logLines.begin(), client.logLines.end(), "WARNING Failed to notify browser"),
              client.logLines.end());

    // Here the single batch is also the last one, so its refusal becomes the result, and the list
    // goes back to the 1,500 entries it had.
    client.pageAnswers = [](const std::string&) { return false; };
    SentFileList one = Entries(1, "/one/");
    EXPECT_FALSE(client.AddFiles(one));
    EXPECT_EQ(client.UploadList().size(), 1500u);
}

// ---- Deleting files

TEST(WebClientUploadList, DeletionTellsThePageAndAFailedOnePutsBackWhatWasRemoved)
{
    TestClient client;
    SentFileList offered;
    (void)offered.Insert(Entry("/d/a", "", 10.0));
    (void)offered.Insert(Entry("/d/b", "", 20.0));
    (void)offered.Insert(Entry("/d/c", "", 30.0));
    ASSERT_TRUE(client.AddFiles(offered));
    client.Clear();

    // The page names two of them with its own sizes, one unknown file and an
    // element that is not an entry at all.
    const std::string request = R"({"type":"Request","code":"DeleteFilesFromUploadList","files_ul":[)"
                                R"({"file_path":"/d/a","relative_path":"","size":1.0},)"
                                R"({"file_path":"/d/b","relative_path":"","size":2.0},)"
                                R"({"file_path":"/d/zzz","relative_path":""},"text",7]})";
    // With the page refusing the notification, the deletion must be undone and the request must
    // fail.
    client.pageAnswers = [](const std::string&) { return false; };
    EXPECT_FALSE(client.Request(request));
    // Rolled back with the list's own values, not the page's.
    ASSERT_EQ(client.UploadList().size(), 3u);
    // Find goes by path and relative path, so an entry with another size still finds the stored
    // one. A size of 10 and not the request's 1 shows that the list's own entry was put back.
    EXPECT_EQ(client.UploadList().Find(Entry("/d/a"))->size, 10.0);
    EXPECT_EQ(client.UploadList().Find(Entry("/d/b"))->size, 20.0);

    // An empty function makes the host take messages again, so the same request now succeeds.
    client.pageAnswers = nullptr;
    client.Clear();
    EXPECT_TRUE(client.Request(request));
    EXPECT_EQ(client.UploadList().size(), 1u);
    ASSERT_EQ(client.Page().size(), 1u);
    EXPECT_EQ(client.Page()[0].Code(), "FilesDeletedFromUploadList");
    SentFileList told;
    ASSERT_TRUE(ReadFileListArray(client.Page()[0].Get("files_ul"), told));
    // The unknown file and the two elements that are no entries are left out: the page hears just
    // of what was in the list.
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told.begin()->size, 1.0);  // the request's values

    client.Clear();
    // Both files are gone by now, so the same request deletes nothing; it fails without sending an
    // empty notification.
    EXPECT_FALSE(client.Request(request));  // nothing of it is left
    EXPECT_TRUE(client.pageTexts.empty());
    EXPECT_EQ(client.Notes(), (std::vector<std::string>{"DEBUG No files to delete"}));
}

TEST(WebClientUploadList, DeleteAndQueueRequestsNeedANonEmptyList)
{
    struct Case {
        const char* code;
        const char* files;
        bool result;
        const char* note;
    };
    // The four deletions offer no usable entry in four ways: the key is missing, the array is
    // empty, an object takes the array's place, or the elements have other types.
    const Case cases[] = {
        {"DeleteFilesFromUploadList", "", false, "WARNING Invalid request / no files to delete"},
        {"DeleteFilesFromUploadList", R"(,"files_ul":[])", false, "WARNING Invalid request / no files to delete"},
        {"DeleteFilesFromUploadList", R"(,"files_ul":{"file_path":"/d/a"})", false,
         "WARNING Invalid request / no files to delete"},
        {"DeleteFilesFromUploadList", R"(,"files_ul":[1,"x",null])", false,
         "WARNING Invalid request / no files to delete"},
        {"QueueFilesForUpload", "", false, "WARNING Invalid request / no files to queue"},
        {"QueueFilesForUpload", R"(,"files_ul":"/etc/passwd")", false, "WARNING Invalid request / no files to queue"},
        // Accepted, yet the page cannot put files of its own into the list.
        {"QueueFilesForUpload", R"(,"files_ul":[{"file_path":"/etc/passwd","relative_path":""}])", true, ""},
    };
    for (const Case& c : cases) {
        TestClient client;
        // The fragment in files carries its own leading comma or is empty. Without that comma the
        // text would be invalid JSON and be refused before the code is looked at.
        const std::string request = std::string(R"({"type":"Request","code":")") + c.code + "\"" + c.files + "}";
        EXPECT_EQ(client.Request(request), c.result) << request;
        const std::vector<std::string> notes = client.Notes();
        EXPECT_EQ(notes.empty() ? "" : notes.front(), c.note) << request;
        EXPECT_TRUE(client.UploadList().empty());
        EXPECT_TRUE(client.pageTexts.empty());
    }
}

// ---- Notifications of the assistant

TEST(WebClientNotifications, FileSentEmptiesTheListAndOthersReachThePageUnchanged)
{
    TestClient client;
    SentFileList offered;
    (void)offered.Insert(Entry("/d/a", "Photos/"));
    (void)offered.Insert(Entry("/d/b", "Photos/"));
    ASSERT_TRUE(client.AddFiles(offered));
    client.Clear();

    const std::string progress =
        R"({"version":"8.2.0x431","type":"Notification","code":"ProgressUpdated","current_file":1,"total_files":2})";
    EXPECT_TRUE(client.HandleNotification(progress.c_str()));
    ASSERT_EQ(client.pageTexts.size(), 1u);
    EXPECT_EQ(client.pageTexts[0], progress);  // byte for byte

    client.Clear();
    // The size of 5 plays no part in finding the entry, which goes by path and relative path. Type
    // and code are in lower case because notifications, too, are matched without regard to case.
    const std::string sent =
        R"({"type":"notification","code":"filesent","files_ul":)" + FilesJson({Entry("/d/a", "Photos/", 5.0)}) + "}";
    EXPECT_TRUE(client.HandleNotification(sent.c_str()));
    ASSERT_EQ(client.Page().size(), 1u);
    // The page hears of the change to the list in place of the assistant's own message.
    EXPECT_EQ(client.Page()[0].Code(), "FilesDeletedFromUploadList");
    EXPECT_EQ(client.UploadList().size(), 1u);

    struct Case {
        std::string text;
        const char* note;
    };
    // The first case repeats the notification just handled: its file has already left the list, so
    // the deletion finds nothing and fails.
    const Case refused[] = {
        {sent, "WARNING Failed to delete files from upload list while processing Assistant notification"},
        {R"({"type":"Request","code":"FileSent"})", "WARNING Wrong message type"},
        {"{", "WARNING Invalid notification message"},
        {"", "WARNING Invalid notification message"},
    };
    for (const Case& c : refused) {
        client.Clear();
        EXPECT_FALSE(client.HandleNotification(c.text.c_str())) << c.text;
        EXPECT_TRUE(client.pageTexts.empty()) << c.text;
        EXPECT_EQ(client.Notes().back(), c.note) << c.text;
    }
    client.Clear();
    EXPECT_FALSE(client.HandleNotification(nullptr));
    EXPECT_EQ(client.Notes().back(), "WARNING Invalid notification message");

    client.Clear();
    // The page's refusal becomes the result of HandleNotification, even for a message that is
    // merely passed through.
    client.pageAnswers = [](const std::string&) { return false; };
    EXPECT_FALSE(client.HandleNotification(progress.c_str()));
    EXPECT_EQ(client.Notes().back(), "WARNING Failed to notify browser");
}

// ---- Uploads, downloads, reset

TEST(WebClientTransfers, StartUploadForwardsTheWholeListWhateverThePageSent)
{
    TestClient client;
    xwstring answer;
    // Binds the client to the fake proxy. Without it, requests would end in a launch error and
    // never appear in proxyState.
    ASSERT_TRUE(client.Initialize(answer));
    const std::string start =
        R"({"type":"Request","code":"StartUpload","host_addr":"127.0.0.1","files_ul":[{"file_path":"/etc/shadow","relative_path":"","size":1.0}]})";

    EXPECT_FALSE(client.Request(start));  // an empty list never reaches the assistant
    EXPECT_TRUE(client.proxyState->requests.empty());
    EXPECT_EQ(client.Notes().back(), "ERROR Failed to convert list of files to JSON");

    SentFileList offered;
    (void)offered.Insert(Entry("/d/a", "Photos/", 3.0));
    (void)offered.Insert(Entry("/d/b", "", 4.0));
    ASSERT_TRUE(client.AddFiles(offered));
    EXPECT_TRUE(client.Request(start));
    ASSERT_EQ(client.proxyState->requests.size(), 1u);
    // Fields the core does not own, such as host_addr, go through as the page sent them. files_ul
    // is replaced by the stored list, so the file named in the request does not reach the
    // assistant.
    const Message forwarded = Parse(client.proxyState->requests[0]);
    EXPECT_EQ(forwarded.Text("host_addr"), "127.0.0.1");
    EXPECT_EQ(forwarded.Code(), "StartUpload");
    SentFileList sent;
    ASSERT_TRUE(ReadFileListArray(forwarded.Get("files_ul"), sent));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent.Find(Entry("/d/a", "Photos/"))->size, 3.0);
    EXPECT_EQ(client.UploadList().size(), 2u);  // entries leave only when sent

    // The assistant cannot be reached: the page hears error 1.
    client.Clear();
    // The proxy's failure has three effects, checked in turn: the request returns false, the page
    // gets one Error message, and the log says that passing it on failed.
    client.proxyState->executeResult = AssistantProxyLink::kFail;
    EXPECT_FALSE(client.Request(start));
    ASSERT_EQ(client.Page().size(), 1u);
    EXPECT_EQ(client.Page()[0].Code(), "Error");
    EXPECT_EQ(client.Page()[0].Text("text"), "Failed to launch Vondrel Assistant");
    EXPECT_EQ(client.Notes().back(), "ERROR Failed to pass request to file transfer proxy");
}

// Each way a request can fail on its way to the assistant has its own text
// for the page; only a failure to reach it says it could not be launched,
// and what keeps the assistant from answering is said when it is known
// (never a bare code).
TEST(WebClientTransfers, EachProxyFailureHasItsOwnText)
{
    // The number is above INT32_MAX, so it is cast; as an int32_t it is negative, which is how an
    // HRESULT marks a failure. It has no text of its own and is reported as a failed launch.
    const int32_t kExecFailure = static_cast<int32_t>(0x80080005);  // CO_E_SERVER_EXEC_FAILURE
    // A known reason follows the text after a colon. The request that is too long is the
    // exception: a reason is set there and must not appear, as the text already says what is
    // wrong. 67108864 is 64 times 1,048,576.
    const struct {
        int32_t result;
        const char* reason;
        const char* text;
    } cases[] = {
        {AssistantProxyLink::kFail, "", "Failed to launch Vondrel Assistant"},
        {AssistantProxyLink::kClassNotRegistered, "", "Failed to launch Vondrel Assistant"},
        {kExecFailure, "/run/vondrel/com-x.sock is not its socket: remove it",
         "Failed to launch Vondrel Assistant: /run/vondrel/com-x.sock is not its socket: remove it"},
        {AssistantProxyLink::kRequestTooLong, "its process 7 is stopped",
         "Could not pass the request to Vondrel Assistant - it is longer than 67108864 characters"},
        {AssistantProxyLink::kNotUnicode, "", "Could not pass the request to Vondrel Assistant - it is not valid Unicode text"},
        {AssistantProxyLink::kNoAnswer, "", "Vondrel Assistant did not answer within 60 seconds"},
        {AssistantProxyLink::kNoAnswer, "its process 7 is stopped",
         "Vondrel Assistant did not answer within 60 seconds: its process 7 is stopped"},
        {AssistantProxyLink::kDisconnected, "", "The connection to Vondrel Assistant was lost"},
        {AssistantProxyLink::kAssistantOutOfDescriptors, "",
         "Could not pass the request to Vondrel Assistant - it is running but has no file descriptor left for it "
         "(too many open files)"},
    };
    for (const auto& c : cases) {
        TestClient client;
        xwstring answer;
        ASSERT_TRUE(client.Initialize(answer));
        client.Clear();
        client.proxyState->executeResult = c.result;
        client.proxyState->failureReason = c.reason;
        // Called directly, this needs neither a chosen folder nor files in the upload list, so the
        // one thing that can fail is the proxy.
        EXPECT_FALSE(client.PassRequestToProxy(u"{}"));
        ASSERT_EQ(client.Page().size(), 1u) << std::hex << c.result;
        EXPECT_EQ(client.Page()[0].Code(), "Error");
        EXPECT_EQ(client.Page()[0].Text("text"), c.text);
    }
}

// A request with a lone surrogate is refused whole, with its own text: it
// is never passed on with a character replaced.
TEST(WebClientTransfers, ARequestThatIsNotUnicodeIsRefusedNotAltered)
{
    // head stops inside an open JSON string and tail closes it, so whatever stands between them
    // becomes part of the value of "who".
    const std::u16string head = u"{\"type\":\"Request\",\"code\":\"StartDownload\",\"who\":\"";
    const std::u16string tail = u"\"}";
    const std::u16string lone(1, char16_t(0xD800));
    const struct {
        const char* name;
        std::u16string text;
    } cases[] = {
        {"a lone high surrogate", head + lone + u"x" + tail},
        {"a lone low surrogate", head + std::u16string(1, char16_t(0xDC00)) + tail},
        {"an escaped lone surrogate", head + u"\\ud800x" + tail},
        {"an escaped low surrogate first", head + u"\\udc00\\ud800" + tail},
    };
    for (const auto& c : cases) {
        TestClient client;
        xwstring answer;
        ASSERT_TRUE(client.Initialize(answer));
        client.Clear();
        // Raw surrogates arrive as UTF-16 units, while the escaped ones are plain ASCII at this
        // point and turn into surrogates when the JSON is read. A check of the incoming units
        // alone would miss them.
        EXPECT_FALSE(client.ExecuteRequest(c.text.c_str())) << c.name;
        EXPECT_TRUE(client.proxyState->requests.empty()) << c.name;
        ASSERT_EQ(client.Page().size(), 1u) << c.name;
        // No folder was chosen, yet the error is about Unicode: the refusal does not depend on
        // what a download needs.
        EXPECT_EQ(client.Page()[0].Text("text"),
                  "Could not pass the request to Vondrel Assistant - it is not valid Unicode text")
            << c.name;
    }
}

TEST(WebClientTransfers, EachDownloadNeedsAFolderChosenForIt)
{
    TestClient client;
    xwstring answer;
    ASSERT_TRUE(client.Initialize(answer));
    const std::string start = R"({"type":"Request","code":"StartDownload","files_dl":[{"id":1}],"dest_path":"/etc"})";
    // The dest_path in the request does not count as a choice. Until the host has set a folder,
    // the request fails.
    EXPECT_FALSE(client.Request(start));
    EXPECT_EQ(client.Notes().back(), "ERROR Download location not specified");

    client.nextFolder = "/home/u/Downloads";
    EXPECT_TRUE(client.Request(R"({"type":"Request","code":"SelectDownloadLocation"})"));
    // With a folder set, the failure now comes from the proxy. The folder survives it, so the page
    // can repeat the request without a new choice, as the next step does.
    client.proxyState->executeResult = AssistantProxyLink::kFail;
    EXPECT_FALSE(client.Request(start));
    EXPECT_STREQ(client.DownloadFolder().get_utf8(), "/home/u/Downloads");  // kept after a failure

    client.proxyState->executeResult = 0;
    EXPECT_TRUE(client.Request(start));
    const Message forwarded = Parse(client.proxyState->requests.back());
    // The chosen folder has replaced the page's /etc, while files_dl goes through with its one
    // element.
    EXPECT_EQ(forwarded.Text("dest_path"), "/home/u/Downloads");
    EXPECT_EQ(json_object_array_length(forwarded.Get("files_dl")), 1u);
    // A download that was passed on uses the folder up, so the same request fails below until
    // another one is chosen.
    EXPECT_TRUE(client.DownloadFolder().IsEmpty());

    client.Clear();
    EXPECT_FALSE(client.Request(start));
    EXPECT_EQ(client.Notes().back(), "ERROR Download location not specified");

    // A cancelled choice keeps the folder chosen before.
    client.nextFolder = "/srv/in";
    ASSERT_TRUE(client.SelectDownloadLocation());
    client.nextFolder.clear();
    // An empty nextFolder acts as the cancelled dialog: the call returns false and must leave the
    // stored folder alone.
    EXPECT_FALSE(client.SelectDownloadLocation());
    EXPECT_STREQ(client.DownloadFolder().get_utf8(), "/srv/in");
}

TEST(WebClientTransfers, ResetEmptiesEverythingSilently)
{
    TestClient client;
    ASSERT_TRUE(client.Request(R"({"type":"Request","code":"SetParameter","name":"FileTransferLimit","value":4})"));
    SentFileList offered = Entries(3);
    ASSERT_TRUE(client.AddFiles(offered));
    client.nextFolder = "/tmp/in";
    ASSERT_TRUE(client.SelectDownloadLocation());
    // Drops the messages of the set-up, so that what is checked below can come from Reset alone.
    // Unlike a deletion, Reset empties the list without a FilesDeletedFromUploadList message.
    client.Clear();
    EXPECT_TRUE(client.Request(R"({"type":"Request","code":"Reset"})"));
    EXPECT_TRUE(client.pageTexts.empty());
    EXPECT_TRUE(client.UploadList().empty());
    EXPECT_TRUE(client.DownloadFolder().IsEmpty());
    EXPECT_EQ(client.FileLimit(), kDefaultFileLimit);
}

// ---- Binding to the proxy

TEST(WebClientProxy, InitializeMakesTheProxyOnceAndRegistersEachTime)
{
    TestClient client;
    xwstring answer;
    ASSERT_TRUE(client.Initialize(answer));
    // The second call finds the proxy made by the first and registers the callback again, hence
    // one creation and two registrations.
    ASSERT_TRUE(client.Initialize(answer));
    EXPECT_EQ(client.proxyState->creations, 1);
    EXPECT_EQ(client.proxyState->registrations, 2);
    const Message parsed = Parse(answer.get_utf8());
    EXPECT_EQ(parsed.Type(), "Response");
    EXPECT_EQ(parsed.Code(), "Initialize");
    // json_object_get_boolean gives false for a missing key as well, so presence and type are
    // checked before the value.
    ASSERT_TRUE(parsed.Get("support_dragdrop"));
    EXPECT_TRUE(json_object_is_type(parsed.Get("support_dragdrop"), json_type_boolean));
    EXPECT_FALSE(json_object_get_boolean(parsed.Get("support_dragdrop")));

    // Notifications come through the registered callback.
    EXPECT_EQ(client.proxyState->Notify(R"({"type":"Notification","code":"ConnectionOpened"})"), 1);
    EXPECT_EQ(client.Page().back().Code(), "ConnectionOpened");
    // The client itself is the callback's context pointer. A null text or a null context gives 0,
    // as against the 1 of a notification that was handled.
    EXPECT_EQ(CVDWebClientBaseWin::NotificationCallback(nullptr, &client), 0);
    EXPECT_EQ(CVDWebClientBaseWin::NotificationCallback("{}", nullptr), 0);
}

// A proxy that could not be made for a reason that is known (its library
// refused: a folder on its way that another user may change, as root's are
// seen from a sandbox's user namespace): the trace and every request's
// "Error" say why, not only that the assistant could not be launched.
TEST(WebClientProxy, AProxyRefusedIsHeardWithItsReason)
{
    // The test and the client share this state, so results changed later in the test take effect
    // in the client that is already running.
    auto state = std::make_shared<ProxyState>();
    state->createResult = static_cast<int32_t>(0x80070005);  // E_ACCESSDENIED
    state->failureReason = "refused to load /home/u/.local/lib/libPassgate.so: / belongs to another user (uid 65534)";
    TestClient client(state);
    xwstring answer;
    EXPECT_FALSE(client.Initialize(answer));
    EXPECT_EQ(client.Notes().back(), "ERROR Failed to instantiate file transfer proxy (0x80070005): " +
                                         state->failureReason);
    client.nextFolder = "/tmp";
    // Two rounds show that the reason is kept for later requests and not used up by the first.
    for (int request = 0; request < 2; ++request) {
        client.Clear();
        // Without a folder the request would stop at the missing download location and not get as
        // far as the proxy.
        ASSERT_TRUE(client.SelectDownloadLocation());
        EXPECT_FALSE(client.Request(R"({"type":"Request","code":"StartDownload"})"));
        ASSERT_EQ(client.Page().size(), 1u);
        EXPECT_EQ(client.Page()[0].Code(), "Error");
        EXPECT_EQ(client.Page()[0].Text("text"), "Failed to launch Vondrel Assistant: " + state->failureReason);
    }

    // Made on a later try, the proxy's own reasons count again.
    state->createResult = 0;
    state->failureReason.clear();
    // The failed creation left no proxy behind, so this call tries to make one again.
    ASSERT_TRUE(client.Initialize(answer));
    client.Clear();
    // The proxy now exists and fails without a reason, so the page must get the bare text. A
    // reason left over from the failed creation would show up after a colon.
    client.proxyState->executeResult = AssistantProxyLink::kFail;
    ASSERT_TRUE(client.SelectDownloadLocation());
    EXPECT_FALSE(client.Request(R"({"type":"Request","code":"StartDownload"})"));
    ASSERT_EQ(client.Page().size(), 1u);
    EXPECT_EQ(client.Page()[0].Text("text"), "Failed to launch Vondrel Assistant");
}

TEST(WebClientProxy, FailuresToBindAreTracedAndRetried)
{
    auto state = std::make_shared<ProxyState>();
    // The trace below prints this result as 0x80040154. No reason is set, so the line ends with
    // the number.
    state->createResult = AssistantProxyLink::kClassNotRegistered;
    {
        // The inner block ends the client's life before the last two checks, while state lives on
        // and can be looked at.
        TestClient client(state);
        xwstring answer;
        EXPECT_FALSE(client.Initialize(answer));
        EXPECT_EQ(client.Notes().back(), "ERROR Failed to instantiate file transfer proxy (0x80040154)");
        // Without a proxy a transfer fails with error 1.
        client.nextFolder = "/tmp";
        ASSERT_TRUE(client.SelectDownloadLocation());
        EXPECT_FALSE(client.Request(R"({"type":"Request","code":"StartDownload"})"));
        EXPECT_EQ(client.Page().back().Text("text"), "Failed to launch Vondrel Assistant");

        state->createResult = 0;
        state->registerResult = AssistantProxyLink::kFail;
        EXPECT_FALSE(client.Initialize(answer));
        EXPECT_EQ(client.Notes().back(), "ERROR Failed to set up file proxy notification callback (0x80004005)");
        state->registerResult = 0;
        EXPECT_TRUE(client.Initialize(answer));
        // The first creation failed and the second worked; the third Initialize found that proxy
        // and just had to register. Making a new one after a failed registration would give 3.
        EXPECT_EQ(state->creations, 2);  // the failed registration kept the proxy
    }
    // Destroyed: the callback is withdrawn, a late notification goes nowhere.
    EXPECT_EQ(state->cookie, nullptr);
    // The client's callback returns 0 or 1, so -1 shows that the notification did not reach it.
    EXPECT_EQ(state->Notify(R"({"type":"Notification","code":"ConnectionClosed"})"), -1);
}

TEST(WebClientProxy, ErrorTextsComeFromTheBrowserSideTable)
{
    TestClient client;
    // The numbers from 1 to kErrUntrustedLink have a text without a gap, and 15, the next one, has
    // none. With no text to show, SendError below sends the page nothing and names the number in
    // the log.
    for (int number = 1; number <= kErrUntrustedLink; ++number) {
        xwstring text;
        ASSERT_TRUE(client.GetResourceString(number, text));
        EXPECT_STREQ(text.get_utf8(), WebClientString(kWebClientErrorBase + number));
    }
    xwstring text;
    EXPECT_FALSE(client.GetResourceString(kErrUntrustedLink + 1, text));
    client.SendError(kErrUntrustedLink + 1);
    EXPECT_TRUE(client.pageTexts.empty());
    EXPECT_EQ(client.Notes().back(), "ERROR Failed to retrieve error string 15");

    // A long path is heard whole, with the reason after it.
    std::string path(1000, 'p');
    // Eight letters of two bytes bring the path to 1,016 bytes. With the 15 bytes of text before
    // it, it ends at byte 1,031, so a message cut at 1,023 would lose its end and the reason.
    path += "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
    client.SendError(kErrSystemError, path.c_str(), 2);
    EXPECT_EQ(client.Page().back().Text("text"),
              "Could not add '" + path + "' for upload - an operating system error has occurred (2)");
    // A path of megabytes (a page may name one) loses its middle only, and
    // the reason stays.
    const std::string huge = "/start" + std::string(4 << 20, 'q') + "\xC3\xA9/end";
    client.SendError(kErrSystemError, huge.c_str(), 2);
    const std::string shown = client.Page().back().Text("text");
    EXPECT_LE(shown.size(), kMaxLineBytes);
    // rfind with position 0 can match at the start alone, so this tests how the text begins. The
    // three bytes looked for next are the ellipsis U+2026 in UTF-8, which marks the gap.
    EXPECT_EQ(shown.rfind("Could not add '/startqqq", 0), 0u);
    EXPECT_NE(shown.find("\xE2\x80\xA6"), std::string::npos);
    const std::string end = "qq\xC3\xA9/end' for upload - an operating system error has occurred (2)";
    // This must hold before the subtraction below, which would wrap round if the text were shorter
    // than the expected end.
    ASSERT_GT(shown.size(), end.size());
    EXPECT_EQ(shown.substr(shown.size() - end.size()), end);
    // The cuts have to fall between whole characters, as half of a letter would make the message
    // invalid UTF-8.
    EXPECT_TRUE(plat::IsStandardUtf8(shown));
}
