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
    // resource variant does nothing for a length of 0.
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
    // document keeps its old values.
    [[nodiscard]] uint32_t GetFileInfoAsync(psd_doc& doc, bwl_thread* caller) const;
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
    // both '????'); failures of the Finder information are silent.
    [[nodiscard]] OSErr SetFileInfoAsync(psd_doc& doc) const;
    // Deletes `localPath` with its streams.
    [[nodiscard]] OSErr DeleteFileAsync(psd_doc& doc, bwl_thread* caller) const;
    // True when a received document's arrival name (`localPath`, through
    // the folder held) still leads to the file this receive writes
    // (`arrivalFile`): the same device and inode number while its data fork
    // is open (no other file can take the number then), and the same birth
    // time too once it is closed. False for a link, a folder or nothing.
    [[nodiscard]] bool ArrivalIsOurs(const psd_doc& doc, bwl_thread* caller) const;
    // Deletes the received document's file at its arrival name only while
    // the name leads to the file this receive wrote (ArrivalIsOurs); a file
    // put there meanwhile is left alone (and noErr answered).
    [[nodiscard]] OSErr DeleteOwnArrival(psd_doc& doc, bwl_thread* caller) const;

    const ForkStore& Store() const { return mStore; }

private:
    ForkStore mStore;
};

// The mark of a partly received file (its stream ":VD_PartialSource"): the
// sender's modification date (seconds since 1904) of the file the bytes are
// a part of, and the identity of the file the mark was written for (its
// device, inode number and birth time). Written before the first byte, it
// tells a later call whether the partial file may be taken up where it
// stopped, also after a stop that let nothing be written at the end (a kill,
// a power cut); the file's own modification time moves with every write.
// The mark is kept by name beside the file, so it may outlive its file: the
// identity tells whether the file now at the name is the one it was written
// for (a file put there since is not, even under the inode number of the one
// deleted). A mark of the first layout (the date alone) names no file.
//
// Layout: 32 bytes, big-endian: date (4), device (8), inode (8), birth
// seconds (8, signed), birth nanoseconds (4).
struct PartialMark {
    uint32_t modDate = 0;
    plat::FileIdentity file;
};
[[nodiscard]] bool WritePartialSource(const std::u16string& path, uint32_t modDate, const plat::FileIdentity& file);
// False when the file has no readable mark.
[[nodiscard]] bool ReadPartialSource(const std::u16string& path, PartialMark& mark);
// Removes the mark at `path` (the file's or one left without its file).
void ForgetPartialSource(const std::u16string& path);

// What stands at the name a received file's data arrives under (ArrivalName):
// nothing; a partial file of the engine's own (a plain file that is the very
// file its mark above names), which a receive may take up or delete; or
// anything else (a file without the mark or not the one the mark names, a
// link, a folder), which a receive leaves alone: it takes the name as a file
// at the file's own path would. Links are not followed; a path that cannot
// be looked at counts as free (nothing can be made or deleted there either).
// A mark whose file is gone (another file at the name, or none) is dropped.
// For OwnPartial, `mark` (when given) receives the mark. With `noStore`, the
// caller has seen that the path's folder keeps no stream store (so no mark
// stands there to drop when nothing stands at the name) and no look of its
// own is made for that; whoever makes or opens the file there looks again.
enum class ArrivalPlace { Free, OwnPartial, Taken };
ArrivalPlace LookAtArrival(const std::u16string& path, PartialMark* mark = nullptr, bool noStore = false);
