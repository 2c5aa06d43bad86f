// The document record of the transfer engine: one per file being sent or
// received, with its open forks, its lengths and dates, its verdict flags and
// the texts announced with it.
//
// A document is reached through a DocHandle (its address). The transfer unit
// owns every document it sends (the send list links them through `next`, a
// map stores handles); a request of the I/O threads carries a handle of one
// but never owns it: the unit disposes of a sent document only once the
// threads that might still handle it have stopped (transfer/transfer_unit.h).
//
// A received document is shared (DocRef): the receive list owns it
// (transfer/receive_list.h), and each request, thread or group that names it
// holds a reference of its own, so that it outlives whatever names it. When
// the receive lets it go it is marked `released`: whoever still holds it
// then leaves it be.
//
// The open forks (and a received file's folder held, and its claim on its
// arrival name) are handles: a document is moved or reset, never copied with
// its handles (CopyDoc copies everything else).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/win32_files.h"
#include "runtime/file_record_services.h"
#include "transfer/live_arrivals.h"
#include "transfer/transfer_names.h"

// File type, creator and Finder flags, as in a Mac OS FInfo.
struct FinderInfo {
    uint32_t type = 0;
    uint32_t creator = 0;
    uint16_t flags = 0;
    bool operator==(const FinderInfo&) const = default;
};

struct psd_doc {
    std::u16string name;       // as it travels; the receiver's validated name
    std::u16string localName;  // local file name (".download" while it arrives)
    std::u16string localPath;  // full local path
    uint8_t created = 0;       // the engine created the file
    plat::FileHandle dataFork;
    uint64_t dataLength = 0;
    // Receiving: the bytes of the data fork from its start whose writing to
    // the disk has been started (their flush at the end has less to wait for).
    uint64_t dataWriteBack = 0;
    uint8_t rsrcOpen = 0;  // the resource fork is open, or counts as handled
    plat::FileHandle rsrcFork;
    uint64_t rsrcLength = 0;
    FinderInfo finderInfo;
    uint32_t createDate = 0;  // seconds since 1904
    uint32_t modDate = 0;
    uint32_t outputPriority = 0;

    // Verdict flags.
    uint8_t dupRejected = 0;
    uint8_t rejected = 0;
    uint8_t fwdContactUnknown = 0;
    uint8_t notForwardingServer = 0;
    uint8_t pathModified = 0;
    uint8_t nameModified = 0;
    uint8_t replacing = 0;
    // Sending: refused by a receiver that replaces files, since what takes
    // the name there is nothing it replaces.
    uint8_t nameTaken = 0;
    uint8_t sameNameInTransfer = 0;
    uint8_t pathTooLong = 0;
    uint8_t notRequested = 0;
    uint8_t serviceNotFound = 0;
    uint8_t folderNameTooLong = 0;
    uint8_t fileNameTooLong = 0;
    uint8_t hiddenName = 0;  // the name or a folder of the path begins with '.'
    uint8_t resumeData = 0;
    uint8_t resumeRsrc = 0;

    uint64_t resumeOffset = 0;
    uint64_t announcedData = 0;
    uint64_t announcedRsrc = 0;
    uint64_t fileId = 0;
    uint32_t startTime = 0;  // local seconds since 1904
    std::u16string relPath;
    std::u16string origName;
    std::u16string origRelPath;
    uint8_t isQueued = 0;  // built from a file record; also: may still be compressed
    uint8_t killed = 0;
    // Receiving: refused at its open, with a text of its own: killed as a
    // file its sender gave up is, but without the sender's word.
    uint8_t refusedAtOpen = 0;
    // Sending: the file's turn in the file-out thread has ended (its close
    // ran), and the receiver's acknowledgement of it was taken.
    uint8_t sendClosed = 0;
    uint8_t acknowledged = 0;
    // Receiving: the receive let the document go (its forks are closed):
    // nothing more is done for it.
    uint8_t released = 0;
    // Receiving: the sender's NewFile for it has come (a second one is
    // out of the protocol).
    uint8_t newFileSeen = 0;
    uint32_t fileNumber = 0;
    uint32_t duration = 0;  // seconds, at least 1 once set
    uint32_t jobId = 0;
    uint32_t jobTicketId = 0;
    uint32_t crc = 0;
    uint32_t remoteCrc = 0;
    std::string originatingContact;  // at most 100 bytes
    std::string forwardTo;           // at most 100 bytes
    std::u16string targetFolder;
    // Receiving: the folder the file arrives in, held from the file's open
    // until the file leaves the receive: it takes its name, or is killed,
    // refused or given up (judged below the receive folder as it was held);
    // file calls go through it (HeldPath). Sending a file picked: its
    // folder, held while the file is looked at or open (`picked`).
    plat::HeldFolder folder;
    // Receiving: the claim on the arrival name while this receive writes the
    // file there (transfer/live_arrivals.h), and the identity of the file it
    // writes, which the name must still lead to when the file takes its own.
    LiveArrival arrival;
    plat::FileIdentity arrivalFile;
    uint32_t forwardFlags = 0;
    plat::FileHandle writeHandle;
    std::string serviceText;  // at most 128 bytes
    uint64_t recordSize = 0;
    // Sending: the file its record was made for (fpb::picked_file), which
    // is the only file sent for it: the file opened, and every look at what
    // is announced of it, must be that one (fs_IsPickedFile). A record that
    // notes none is sent by its path alone. While the file is looked at or
    // open, its folder is held (`folder`): its streams are read there too.
    PickedIdentity picked{};
    uint8_t catalogChanged = 0;
    int16_t openState = 0;  // why a resource fork is missing: 1 volume, 2 sharing
    psd_doc* next = nullptr;
};

using DocHandle = psd_doc*;
// A received document, shared by everything that names it.
using DocRef = std::shared_ptr<psd_doc>;

// What came with a received file besides its bytes (job ticket, output
// configuration and metadata pieces), taken from the unit at the file's close.
struct ReceivedExtras {
    std::vector<uint8_t> jobTicket;
    std::vector<uint8_t> outputConfig;
    std::vector<uint8_t> metaData;
};

// A file received whole and closed to the writes, waiting for its group's
// completion: its data made durable, its final name, its record and its
// acknowledgement.
struct CompletedFile {
    DocRef doc;
    ReceivedExtras extras;
    std::u16string finalPath;  // the name it takes once its data is durable
};

inline constexpr size_t kDocContactTextLimit = 100;
inline constexpr size_t kDocServiceTextLimit = 128;

// The path the file calls take for `path`, a file of the document's folder
// (`localPath`, the name the file takes, a side file's folder): `path` itself,
// or, while the document's folder is held, the same name in the folder held,
// so that a link put in the folder's place meanwhile changes nothing.
std::u16string HeldPath(const psd_doc& doc, const std::u16string& path);
// The path of `name` in `folder`, as text: nothing on disk is looked at (the
// file calls go through the folder held: HeldPath). Empty for a name that is
// no plain name (empty, ".", "..", or holding a separator).
std::u16string PathInFolder(std::u16string_view folder, std::u16string_view name);
// Where `path`, a file of the document's folder, really is: `path` itself
// while its folder's path still leads to the folder held (or none is held),
// else the same name at the real path of the folder held.
std::u16string RealHeldPath(const psd_doc& doc, const std::u16string& path);

// A new empty document; none when memory is exhausted.
DocHandle NewDocHandle();
// Closes what is open and frees the document; none is allowed.
void DisposeDocHandle(DocHandle doc);
// A new empty shared document, disposed of (DisposeDocHandle) once its last
// holder lets it go; none when memory is exhausted.
DocRef NewDocRef();
// Takes `doc` (a new document, or none) over as a shared one; none (and the
// document disposed of) when memory is exhausted.
DocRef ShareDoc(DocHandle doc);
// Copies every field but the open handles (the destination's are closed) and
// `next` (kept); the contact texts are cut to 100 bytes and the service text
// to 128. Without a source the destination becomes the empty record.
void CopyDoc(psd_doc& destination, const psd_doc* source);

// True when the given catalog information differs from what the document
// was queued with: the data plus resource length against `recordSize`, or
// either date, the type, the creator or the Finder flags against its own.
bool DocCatalogInfoHasChanged(const psd_doc& doc, uint64_t dataLength, uint64_t rsrcLength, uint32_t createDate,
                              uint32_t modDate, const FinderInfo& finderInfo);
