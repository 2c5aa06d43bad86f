// The files of one page's call and what became of each, so that the page
// hears the truth at the call's end: every file that did not arrive has an
// "Error" that names it, and a download that brought none of its files says
// so last.
//
// The request fills it (the upload's files, by their record ids; the
// download's items, by the server's file ids); the engine's file events mark
// what arrived ("FileSent", "FileReceived"), and the engine's logged errors
// mark what was reported (an "Error" that carries the file's id). What is
// left at the end is owed:
//
//     CallLedger ledger;
//     ledger.ExpectUpload(17, "a.txt");
//     ledger.ExpectUpload(18, "b.txt");
//     ledger.Arrived(17);
//     for (const std::string& text : ledger.TakeOwedErrors()) ... // "File "b.txt" was not sent."
//
// Not thread-safe: its owner (the application's client map) guards it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CallLedger {
public:
    // A file of an upload: its record's id (0 when it could not be queued)
    // and its name.
    void ExpectUpload(uint32_t recordId, std::string name);
    // A file of an upload refused as the request was taken, whose "Error"
    // the page heard then: nothing more is owed for it.
    void RefusedUpload(std::string name);
    // An item of a download: the server's file id and the folder the page
    // gave for it ('/'-separated, as the page wrote it).
    void ExpectDownload(uint32_t fileId, std::string path);

    // The file of that id went across (for an upload its record's id, for
    // a download the server's id): the first entry of the id that had not.
    void Arrived(uint32_t id);
    // An "Error" of the call named the file of that id: every entry of it
    // counts as told.
    void Reported(uint32_t id);

    // The texts of the "Error"s the call still owes, in the order of its
    // files: one for each file that neither went across nor was reported
    // (a download's file asked for more than once that arrived, but fewer
    // times: one for its id, "Requested file 3 arrived only 1 of the 2 times
    // it was requested."), then, when this was a download and none of its
    // items arrived, "Nothing was downloaded: none of the N requested files
    // arrived.". Each is owed once: the ledger is empty afterwards.
    std::vector<std::string> TakeOwedErrors();

    size_t Expected() const { return mFiles.size(); }
    size_t ArrivedCount() const { return mArrived; }

private:
    struct File {
        uint32_t id;
        std::string name;  // an upload's file name, or a download's folder
        bool arrived = false;
        bool reported = false;
    };
    std::vector<File> mFiles;
    bool mDownload = false;
    size_t mArrived = 0;
};
