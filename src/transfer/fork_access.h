// File fork access of the transfer engine: a document's data fork, its
// resource fork and its catalog information (dates, type, creator, Finder
// flags), as a Mac OS volume would hold them.
//
// The data fork is the file itself (`localPath`; while the document holds
// its folder, the file of that name in the folder held: HeldPath). The
// resource fork is kept either in the file's named stream ":AFP_Resource"
// (the platform's stream store) or, for contacts that ask for side files, in
// a side file of the same name (`localName`) in the folder ".rsrc" next to
// the file, whose first 512 bytes are a header area (the resource fork's
// bytes start at 512). The Finder information lives in the 60-byte stream
// ":AFP_AfpInfo" or, with side files, in the side file's 62-byte header
// (layouts in filesystem/fs_streams.h).
//
//     ForkAccess forks(ForkStore{sidecar, sectorSize, localTimes});
//     if (forks.OpenDFAsync(doc, kForkRead, thread, false) == noErr) ...
//
// Results are classic 16-bit file-system codes (0 = success; -37 bad name or
// a side-file folder that does not exist, -39 end of file, -43 file not
// found, -120 folder not found, -34 disk full, -54 permission denied ...),
// converted from the platform's Windows error numbers; GetFileInfoAsync
// answers a module-3 code (0x30000 + the 16-bit code).
//
// Threads: the calls run on the calling cooperative thread. Given a calling
// thread, the blocking system calls (open, create, read, write, close,
// delete, information) run outside the cooperative baton, so that the other
// engine threads run meanwhile; the document and its handles belong to the
// caller for the duration. Positioning and size setting keep the baton.
//
// Received files are written with ordinary buffered writes of exact lengths:
// the "unbuffered" flag of the opens is accepted and changes nothing, and a
// pre-size does not grow the file, so that a file that stops early keeps
// exactly the bytes written. (Space reserved ahead with fallocate was tried:
// it made the writes a little quicker and later reads of the file from the
// page cache a quarter slower.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "runtime/mac_errors.h"
#include "transfer/transfer_doc.h"

class bwl_thread;

// Where one connection keeps resource forks and Finder information.
struct ForkStore {
    bool sidecar = false;     // ".rsrc" side files instead of named streams
    uint32_t sectorSize = 0;  // of the receive volume (0: unknown)
    bool localTimes = false;  // dates are local times (runtime option)
};

// What an open fork is at one moment, from its handle: its length and
// modification time, and the identity of the file that holds it. The
// modification time moves with every write to the file, also when its
// length stays; a change of the file's attributes, a name it gains
// elsewhere (a hard link) or an access time put back (as backup tools do)
// leaves it, and the bytes, as they were. (The change time moves with all
// of those, so it tells nothing of the content.) A fork whose length and
// modification time are the same at its last byte as at its open, and whose
// name still leads to the file open (ForkAccess::StillNamed), was read as
// one version of the file, still under its name.
struct ForkState {
    uint64_t length = 0;  // a side file's header area left out
    uint64_t device = 0;
    uint64_t inode = 0;
    std::timespec modified{};
    // The same content as at `earlier`: its length and modification time.
    bool SameContent(const ForkState& earlier) const
    {
        return length == earlier.length && modified.tv_sec == earlier.modified.tv_sec &&
               modified.tv_nsec == earlier.modified.tv_nsec;
    }
};

// A document's data fork that is not the file picked (CheckPickedAsync).
inline constexpr OSErr kPickedReplaced = 255;

// Access bits of the opens.
enum : uint16_t {
    kForkRead = 1,
    kForkWrite = 2,
};

// The header area in front of a side file's resource bytes.
inline constexpr uint64_t kSidecarHeaderArea = 512;

class ForkAccess {
public:
    explicit ForkAccess(const ForkStore& store) : mStore(store) {}

    // Opens `localPath` (which must exist) into `dataFork`; empty on failure.
    // Opened to be written, a link at the name is never followed (access
    // denied).
    [[nodiscard]] OSErr OpenDFAsync(psd_doc& doc, uint16_t access, bwl_thread* caller, bool unbuffered) const;
    // Opens the resource fork into `rsrcFork`. Writing creates it (and the
    // ".rsrc" folder); reading needs it. `rsrcOpen` becomes 1 on success and
    // on -37 (and -120 for streams): the fork then counts as handled though
    // there is none. With only read access, -37 and -120 answer -43 (the file
    // has no resource fork). A side file is positioned at its byte 512.
    [[nodiscard]] OSErr OpenRFAsync(psd_doc& doc, uint16_t access, bwl_thread* caller, bool unbuffered) const;
    // Creates `localPath` new and empty (failing when it exists: -48);
    // success sets `created` and keeps the handle in `writeHandle`.
    [[nodiscard]] OSErr CreateDFAsync(psd_doc& doc, bwl_thread* caller) const;
    // Close the open fork (0 when none); the handle is empty afterwards in
    // every case.
    [[nodiscard]] OSErr CloseDFAsync(psd_doc& doc, bwl_thread* caller) const;
    [[nodiscard]] OSErr CloseRFAsync(psd_doc& doc, bwl_thread* caller) const;
    // Position the open fork at `offset` from the fork's start (for a side
    // file, from its byte 512).
    [[nodiscard]] OSErr SetDFPosAsync(psd_doc& doc, uint64_t offset, bwl_thread* caller) const;
    [[nodiscard]] OSErr SetRFPosAsync(psd_doc& doc, uint64_t offset, bwl_thread* caller) const;
    // Position the open fork at its start. The file is not grown to its
    // announced length (writes of exact lengths need no room made first): a
    // file that stops early keeps exactly the bytes written. The data-fork
    // variant always answers 0.
    [[nodiscard]] OSErr PresizeDFAsync(psd_doc& doc) const;
    [[nodiscard]] OSErr PresizeRFAsync(psd_doc& doc) const;
    // Open the fork by path, set its end at exactly `dataLength` (resp.
    // `rsrcLength`, after a side file's header area) and close it. Every
    // failure is answered (the open's, the size setting's, the close's). The
    // resource variant does nothing for a length of 0. A link at the data
    // file's name is never followed.
    [[nodiscard]] OSErr TruncateDFAsync(psd_doc& doc) const;
    [[nodiscard]] OSErr TruncateRFAsync(psd_doc& doc) const;
    // Read up to `count` bytes from the current position; `count` becomes the
    // number read. Nothing read is -39 (end of file).
    [[nodiscard]] OSErr ReadDFAsync(psd_doc& doc, void* buffer, size_t& count, bwl_thread* caller) const;
    [[nodiscard]] OSErr ReadRFAsync(psd_doc& doc, void* buffer, size_t& count, bwl_thread* caller) const;
    // Write `count` bytes at the current position; `count` becomes the number
    // written. Writing nothing is -39.
    [[nodiscard]] OSErr WriteDFAsync(psd_doc& doc, const void* buffer, size_t& count, bwl_thread* caller) const;
    [[nodiscard]] OSErr WriteRFAsync(psd_doc& doc, const void* buffer, size_t& count, bwl_thread* caller) const;
    // Writes `firstCount` bytes at `first`, then `secondCount` bytes at
    // `second`, at the current position of the data fork (the resource fork
    // when `resource`), in one stretch off the baton; each count becomes the
    // number of its bytes written. The second part is not begun when the
    // first fails or is written short. Writing nothing is -39. With
    // `writeBack`, once both parts are written whole, the writing to the
    // disk of its bytes of the fork is started in the same stretch, without
    // waiting for it (advice only, never an error: FileHandle::StartWriteBack).
    struct WriteBackRange {
        uint64_t offset = 0;
        uint64_t count = 0;
    };
    [[nodiscard]] OSErr WriteTwoAsync(psd_doc& doc, bool resource, const void* first, size_t& firstCount,
                                      const void* second, size_t& secondCount, bwl_thread* caller,
                                      const WriteBackRange* writeBack = nullptr) const;
    // Fills `dataLength`, `rsrcLength`, `createDate`, `modDate` and
    // `finderInfo` from the file (a zero creation date reads as the
    // modification date), and sets `catalogChanged` when they differ from what
    // the document was queued with. 0 or 0x30000 + the code; on failure the
    // document keeps its old values. For a document that notes the file
    // picked (`picked`), only that file's information is taken: the look is
    // made in its folder held (held for the look, and let go after it, when
    // the document holds none: HoldPickedFolderAsync), and the file looked
    // at must be the file picked, by its identity in the same look
    // (fs_IsPickedFile); another file there answers kPSD_ERR_PICKED_REPLACED
    // and nothing of it is taken.
    [[nodiscard]] uint32_t GetFileInfoAsync(psd_doc& doc, bwl_thread* caller) const;
    // Sending a document that notes the file picked: holds the folder of its
    // `localPath` in `folder`, so that every later call for the file and its
    // streams goes through that very folder (HeldPath), whatever becomes of
    // the folder's path meanwhile; the file found there is judged by its
    // identity (CheckPickedAsync, GetFileInfoAsync). The way is taken as the
    // file's was when it was picked (plat::HeldFolder::OpenByLinkRule): a
    // link on it, or at the file's name, that someone besides the user or
    // root could have put there is not followed, and answers kPickedReplaced
    // (it was put there since), so a folder exchanged for such a link leads
    // to no file sent, whatever the file system keeps of a file's identity.
    // A document that notes none holds nothing. noErr, else the open's error
    // (-120 for a folder that is not there, -37 for a path with no folder).
    [[nodiscard]] OSErr HoldPickedFolderAsync(psd_doc& doc, bwl_thread* caller) const;
    // Whether the open data fork is the file picked (fs_IsPickedFile, on a
    // look at the open file itself: its identity, size, modification time
    // and file system's kind): noErr, or kPickedReplaced
    // (the low half of kPSD_ERR_PICKED_REPLACED) for another file; noErr for
    // a document that notes none. A fork that is not open answers -51.
    [[nodiscard]] OSErr CheckPickedAsync(const psd_doc& doc, bwl_thread* caller) const;
    // The length of the open data (resource) fork now, read from its handle,
    // not its path: a file replaced under its name while it is read keeps
    // the length of the one open. A side file's header area does not count.
    // A fork that is not open answers -51 (rfNumErr).
    [[nodiscard]] OSErr OpenForkLength(const psd_doc& doc, bool resource, uint64_t& length) const;
    // The same length with the file's identity and modification time, in
    // one look at the open handle (`state` is left empty on failure).
    [[nodiscard]] OSErr OpenForkState(const psd_doc& doc, bool resource, ForkState& state) const;
    // Whether the fork's name (the document's path, its resource stream or
    // side file) still leads to the file `open` describes: false when
    // another file was renamed over the name or the name is gone. Links are
    // followed, as the opens follow them.
    [[nodiscard]] bool StillNamed(const psd_doc& doc, bool resource, const ForkState& open, bwl_thread* caller) const;
    // Writes the dates and the Finder information of the document to the file
    // (side-file header, or the AfpInfo stream unless type and creator are
    // both '????'); failures of the Finder information are silent. The
    // modification date is written also when the creation date cannot be
    // (the first failure is answered). The file must stand at its name,
    // opened there without following a link (else its open's error and
    // nothing is written); the modification date goes through the open
    // data fork, or that handle when none is open.
    [[nodiscard]] OSErr SetFileInfoAsync(psd_doc& doc) const;
    // Deletes `localPath` with its streams.
    [[nodiscard]] OSErr DeleteFileAsync(psd_doc& doc, bwl_thread* caller) const;
    // True when a received document's arrival name (`localPath`, through
    // the folder held) still leads to the file this receive writes
    // (`arrivalFile`): the same device and inode number while its data fork
    // is open (no other file can take the number then), and the same birth
    // time or generation number too once it is closed (FileIdentity). False
    // for a link, a folder or nothing.
    [[nodiscard]] bool ArrivalIsOurs(const psd_doc& doc, bwl_thread* caller) const;
    // Deletes the received document's file at its arrival name only while
    // the name leads to the file this receive wrote (ArrivalIsOurs); a file
    // put there meanwhile is left alone (and noErr answered). `deleted`, when
    // given, tells whether the file went: false also for noErr, when the
    // name led to no file of this receive's. Asked while the data fork is
    // still open, the answer holds on every file system; once it is closed,
    // only where the file system tells files apart (FileIdentity).
    [[nodiscard]] OSErr DeleteOwnArrival(psd_doc& doc, bwl_thread* caller, bool* deleted = nullptr) const;
    // Deletes, with its streams, the partial file at the document's arrival
    // name (`localPath`, through the folder held) that LookAtArrival found
    // the engine's own, `file` the identity its mark names: only while the
    // name still leads to that very file, a plain file of the user's own
    // that nobody else may write (looked at again, links not followed, just
    // before the delete). Anything else there is left alone: -5000
    // (afpAccessDenied).
    [[nodiscard]] OSErr DeleteOwnPartialAsync(psd_doc& doc, const plat::FileIdentity& file, bwl_thread* caller) const;
    // Moves the file at the document's arrival name that LookAtArrival found
    // to be the user's own but no partial file a receive can take up
    // (OwnFileNoTransferCanTakeUp) to a free name beside it, unchanged, with
    // its streams but without its mark (removed once the file has moved; a
    // file that could not be moved keeps it): the arrival name without its
    // leading "." and with " (n)" added, n from 1 to 99 (never a hidden
    // name, never replacing anything). Only while the name still leads to a plain file of the
    // user's own that nobody else may write (looked at again just before the
    // move): anything else there is left alone, -5000. `aside` receives the
    // new name. No free name that fits the file system (NAME_MAX bytes) of
    // the 99: -48 (dupFNErr).
    [[nodiscard]] OSErr SetArrivalAsideAsync(psd_doc& doc, std::u16string& aside, bwl_thread* caller) const;

    const ForkStore& Store() const { return mStore; }

private:
    ForkStore mStore;
};

// Who a receive's files come from (FT::SenderOfPartials): the server a call
// made for a page reaches, by its method, address and port (the temporary
// contact made for the call is another each time), else the contact that
// called or was called. A server's file ids name its queued files from
// call to call; a caller's name one upload each, and a page that asks for
// an upload again (after a cut call) queues it anew under a new id.
struct PartialSender {
    std::string name;  // "server <method> <address>#<port>" or "contact <name>"
    bool fileIdsLast = false;  // its file ids name the same file in a later call (a server's)
};

// What a partly received file was begun from: the sender's name, the
// sender's id of the file (where its ids last from call to call, else 0),
// the lengths announced for its two forks, and the sender's modification
// date of it. A partial file is taken up only for the same file of the
// same sender: the name and the dates alone would take up another server's
// file of the same name made in the same second, whose bytes are others.
struct PartialSource {
    std::string sender;  // UTF-8; at most kPartialSenderLimit bytes are kept
    uint32_t fileId = 0;
    uint64_t dataLength = 0;
    uint64_t rsrcLength = 0;
    uint32_t modDate = 0;
};
inline constexpr size_t kPartialSenderLimit = 1024;
// What the received document `doc` is begun from: `sender`'s name, and the
// file id (where the sender's ids last), the announced lengths and the
// modification date it arrives with.
PartialSource PartialSourceOf(const psd_doc& doc, const PartialSender& sender);

// The mark of a partly received file (its stream ":VD_PartialSource"),
// written before the first byte (or, for a file whose bytes all wait in the
// write area, when the receive stops): what the file was begun from, and
// the identity of the file it was written for (plat::FileIdentity). It tells
// a later call whether the partial file may be taken up where it stopped,
// also after a stop that let nothing be written at the end (a kill, a power
// cut); the file's own modification time moves with every write. The mark
// is kept by name beside the file, so it may outlive its file: the identity
// tells whether the file now at the name is the one it was written for (a
// file put there since is not, even under the inode number of the one
// deleted).
//
// Layout (big-endian), 70 bytes and the sender's name:
//     0   4  "VDPM"
//     4   1  layout: 3
//     5   1  flags: 1 birth time known, 2 generation number known (no other bit)
//     6   2  N, the length of the whole mark: 70 + S
//     8   4  the sender's modification date (seconds since 1904)
//    12   8  device
//    20   8  inode number
//    28   8  birth time, seconds (signed; 0 when unknown)
//    36   4  birth time, nanoseconds (below 10^9; 0 when unknown)
//    40   4  generation number (0 when unknown)
//    44   4  the sender's file id
//    48   8  data length announced
//    56   8  resource length announced
//    64   2  S, the length of the sender's name (at most kPartialSenderLimit)
//    66   S  the sender's name (UTF-8; only its first kPartialSenderLimit bytes)
//  66+S   4  CRC-32 (zlib's) of bytes 0 to 65+S
// A mark is read whole or not at all: one of another length than N, or
// whose magic, layout, flags, lengths, nanoseconds or CRC do not hold, is
// damaged. The former layouts are told by their length, when they do not
// begin with "VDPM" (then they are a mark cut short): 4 bytes (the date
// alone: it names no file) and 32 bytes (date 4, device 8, inode 8, birth
// seconds 8, birth nanoseconds 4 with 0xFFFFFFFF for unknown: it names the
// file but not what it was begun from). Neither ever leads to a resume.
struct PartialMark {
    enum class Layout : uint8_t { Dated, Identified, Sourced };  // 4 bytes, 32 bytes, the layout above
    Layout layout = Layout::Sourced;
    uint32_t modDate = 0;
    plat::FileIdentity file;  // Identified and Sourced
    PartialSource source;     // Sourced (its modDate is modDate)
    // True for a Sourced mark whose sender, file id and announced lengths
    // are `other`'s (the dates are judged apart, each with its own text).
    bool BegunFrom(const PartialSource& other) const;
};
// Writes the mark of the file at `path`: `source`, and `file`, the file's
// identity. False when it cannot (a stream store that is not the user's
// alone takes no mark: platform/win32/win32_files.h).
[[nodiscard]] bool WritePartialSource(const std::u16string& path, const PartialSource& source,
                                      const plat::FileIdentity& file);
// What a read of the mark found: none; one kept where it is not the user's
// alone (the stream store's rules, win32_files.h), which is not read; one
// that could not be read (a failed open or read); a damaged one; or a mark
// of one of the layouts (`mark` then holds it; it is empty otherwise).
enum class MarkRead { Missing, NotOurs, Unreadable, Damaged, Read };
[[nodiscard]] MarkRead ReadPartialSource(const std::u16string& path, PartialMark& mark);
// Removes the mark at `path` (the file's or one left without its file).
void ForgetPartialSource(const std::u16string& path);

// What stands at the name a received file's data arrives under (ArrivalName):
//   Free        nothing;
//   OwnPartial  a partial file of the engine's own: a plain file of the
//               user's own that nobody else may write, which is the very
//               file its mark (Identified or Sourced, kept where it is the
//               user's alone) names. A receive may take it up (its mark
//               permitting: FindResume) or delete it.
//   OwnFileNoTransferCanTakeUp
//               a plain file of the user's own that nobody else may write,
//               with a mark of the user's own, which no receive can take up:
//               `why` tells the reason (the mark damaged, of an early
//               layout that names no file (EarlyMark), naming no file
//               (MarkNamesNoFile), or written for a file since gone; or a
//               file system that keeps nothing to identify the file by). A
//               transfer wrote at the name, and whatever stands there now is
//               the user's: a receive moves it aside unchanged
//               (ForkAccess::SetArrivalAsideAsync) and the whole file comes.
//               So is such a file without a mark of the user's own in a
//               folder whose stream store (".vdstreams", or its folder of
//               marks) stands and is not the user's alone (StoreOfAnotherUser,
//               StoreNotYoursAlone; StoreNotAFolder or MarkFolderNotAFolder
//               where a file or a link stands there): no transfer can keep a mark there, so a
//               download cut there left its partial file unmarked, and
//               nothing there can ever be taken up.
//   Taken       anything else, which a receive leaves alone and which takes
//               the name (`why` tells what): a link, a folder, a pipe
//               (NotAFile); a file of another user (OtherOwner) or one that
//               others may write (OthersMayWrite), whoever wrote its mark; a
//               file of the user's own without a mark of theirs where one
//               could be kept (NoMark, MarkNotOurs, or MarkUnreadable:
//               nothing says a transfer wrote it).
// Links are not followed; a path that cannot be looked at counts as free
// (nothing can be made or deleted there either). A mark left where nothing
// stands is dropped (one beside another file goes when that file is moved
// aside). For OwnPartial, `mark`
// (when given) receives the mark. With `noStore`, the caller has seen that
// the path's folder keeps no stream store (so no mark stands there to drop
// when nothing stands at the name) and no look of its own is made for that;
// whoever makes or opens the file there looks again.
enum class ArrivalPlace { Free, OwnPartial, OwnFileNoTransferCanTakeUp, Taken };
enum class ArrivalWhy {
    None,
    NotAFile,
    OtherOwner,
    OthersMayWrite,
    NoMark,
    MarkNotOurs,
    MarkUnreadable,
    MarkDamaged,
    EarlyMark,
    MarkNamesNoFile,
    OtherFilesMark,
    NoIdentity,
    StoreOfAnotherUser,
    StoreNotYoursAlone,
    StoreNotAFolder,
    MarkFolderNotAFolder,
    // A partial file of the engine's own whose mark could not be written
    // where the store is the user's alone (a full disk, say): UnmarkedWhy.
    MarkNotWritten,
};
ArrivalPlace LookAtArrival(const std::u16string& path, PartialMark* mark = nullptr, bool noStore = false,
                           ArrivalWhy* why = nullptr);
// Why the file at `path`, whose mark could not be written, can be taken up
// by no later receive: its folder's stream store stands and is not the
// user's alone (StoreOfAnotherUser, StoreNotYoursAlone, StoreNotAFolder,
// MarkFolderNotAFolder), else
// MarkNotWritten. One look at each folder of the store, links not followed.
ArrivalWhy UnmarkedWhy(const std::u16string& path);
