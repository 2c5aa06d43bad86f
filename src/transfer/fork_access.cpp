#include "transfer/fork_access.h"

#include <limits.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <utility>

#include "filesystem/fs_files.h"
#include "filesystem/fs_paths.h"
#include "filesystem/fs_streams.h"
#include "platform/win32/utf.h"
#include "runtime/cooperative_thread.h"
#include "runtime/debug_log.h"
#include "runtime/module_errors.h"
#include "runtime/thread_bases.h"
#include "runtime/time_dates.h"
#include "transfer/transfer_debug.h"

namespace {

OSErr MacError(plat::WinError error)
{
    return fs_MacErrorFromWinError(error);
}

// Runs a blocking call outside the baton when a calling thread is given; the
// baton is taken back however the call ends (a throw included).
template <class Call>
auto Blocking(bwl_thread* caller, Call&& call)
{
    return caller ? CooperativeThread::WithoutBaton(std::forward<Call>(call)) : call();
}

bool Native(const std::u16string& path, std::string& native)
{
    return !path.empty() && plat::Utf16ToUtf8(path, native);
}

plat::Access AccessOf(uint16_t access)
{
    const bool read = (access & kForkRead) != 0;
    const bool write = (access & kForkWrite) != 0;
    return read && write ? plat::Access::ReadWrite : write ? plat::Access::Write : plat::Access::Read;
}

// The path the calls take for the document's file: `localPath`, through the
// folder held while the document holds one.
std::u16string FilePath(const psd_doc& doc)
{
    return HeldPath(doc, doc.localPath);
}

// "<parent>/.rsrc/<localName>": the side file of a document.
bool SidecarPaths(const psd_doc& doc, std::u16string& folder, std::u16string& file)
{
    std::u16string parent;
    if (fs_ParentPath(FilePath(doc), parent) != 0) return false;
    folder = parent + kFSSidecarFolder;
    file = folder + fs_NativeSeparatorString() + doc.localName;
    return true;
}

// Opens a document's side file. Its ".rsrc" folder lies in the receive
// folder, which other users may be able to write into: neither the folder nor
// the file is followed where it is a link, and they are written only while
// they are the user's own that nobody else may write.
plat::WinError OpenSidecar(const psd_doc& doc, plat::FileHandle& handle, plat::Access access,
                           plat::Disposition disposition)
{
    std::u16string folder, file;
    std::string nativeFolder, name;
    if (!SidecarPaths(doc, folder, file) || !Native(folder, nativeFolder) || !Native(doc.localName, name))
        return plat::ERROR_INVALID_NAME;
    return handle.OpenIn(nativeFolder, name, access, disposition, access != plat::Access::Read);
}

// The path that holds a document's resource fork.
bool ResourcePath(const ForkStore& store, const psd_doc& doc, std::string& native)
{
    if (store.sidecar) {
        std::u16string folder, file;
        return SidecarPaths(doc, folder, file) && Native(file, native);
    }
    return Native(FilePath(doc) + kFSResourceStreamSuffix, native);
}

OSErr Close(plat::FileHandle& handle, bwl_thread* caller)
{
    if (!handle.IsOpen()) return noErr;
    return MacError(Blocking(caller, [&] { return handle.Close(); }));
}

OSErr Read(plat::FileHandle& handle, void* buffer, size_t& count, bwl_thread* caller)
{
    size_t got = 0;
    const plat::WinError e = Blocking(caller, [&] { return handle.Read(buffer, count, got); });
    count = got;
    if (e != 0) return MacError(e);
    return got == 0 ? eofErr : noErr;
}

OSErr Position(plat::FileHandle& handle, uint64_t offset)
{
    if (offset > static_cast<uint64_t>(INT64_MAX)) return paramErr;
    return MacError(handle.Seek(static_cast<int64_t>(offset), plat::SeekOrigin::Begin));
}

// A date in seconds since 1904 as the system's time (UTC), taking it as local
// time when asked.
std::timespec SystemTimeOf(uint32_t seconds, bool localTime)
{
    uint64_t fileTime = 0;
    if (localTime)
        fileTime = LocalSecondsToUtcFileTime(seconds);
    else
        SecondsToFileTime(seconds, &fileTime);
    constexpr int64_t kUnixEpochFileTime = 116'444'736'000'000'000ll;
    const int64_t units = static_cast<int64_t>(fileTime) - kUnixEpochFileTime;
    int64_t secs = units / 10'000'000;
    int64_t rest = units % 10'000'000;
    if (rest < 0) {
        rest += 10'000'000;
        --secs;
    }
    std::timespec when{};
    when.tv_sec = static_cast<time_t>(secs);
    when.tv_nsec = static_cast<long>(rest * 100);
    return when;
}

// What a document's side file holds: its size and the type and creator of
// its header (0 when there is none, or it is too short).
struct SidecarRead {
    uint64_t size = 0;
    uint32_t type = 0;
    uint32_t creator = 0;
};

SidecarRead ReadSidecar(const psd_doc& doc)
{
    SidecarRead out;
    plat::FileHandle side;
    if (OpenSidecar(doc, side, plat::Access::Read, plat::Disposition::OpenExisting) != 0) return out;
    plat::FileInfo info;
    if (side.Info(info) == 0) out.size = info.size;
    std::array<uint8_t, 40> header{};
    size_t got = 0;
    if (side.Read(header.data(), header.size(), got) == 0 && got == header.size()) {
        auto be32 = [&](size_t at) {
            return uint32_t{header[at]} << 24 | uint32_t{header[at + 1]} << 16 | uint32_t{header[at + 2]} << 8 |
                   header[at + 3];
        };
        out.type = be32(32);
        out.creator = be32(36);
    }
    return out;
}

void LogOpen(const char* format, const plat::FileHandle& handle)
{
    if (debugLog_IsEnabled(kTransferDebugModule, 11))
        debugLog_Printf(kTransferDebugModule, 11, format, static_cast<unsigned long>(handle.Descriptor()));
}

}  // namespace

OSErr ForkAccess::OpenDFAsync(psd_doc& doc, uint16_t access, bwl_thread* caller, bool unbuffered) const
{
    (void)unbuffered;
    std::string native;
    if (!Native(FilePath(doc), native)) {
        (void)doc.dataFork.Close();
        return bdNamErr;
    }
    // A file opened to be written (a receive's partial file) is never
    // reached through a link put at its name.
    const bool writing = (access & kForkWrite) != 0;
    const plat::WinError e = Blocking(caller, [&] {
        return doc.dataFork.Open(native, AccessOf(access), plat::Disposition::OpenExisting, !writing);
    });
    if (e != 0) return MacError(e);
    doc.dataFork.AdviseSequential();
    LogOpen("[OPEN_DF]: opened fileNum %lu", doc.dataFork);
    return noErr;
}

OSErr ForkAccess::OpenRFAsync(psd_doc& doc, uint16_t access, bwl_thread* caller, bool unbuffered) const
{
    (void)unbuffered;
    const bool writing = (access & kForkWrite) != 0;
    OSErr err = noErr;
    std::string native;
    if (mStore.sidecar) {
        std::u16string folder, file;
        if (!SidecarPaths(doc, folder, file) || !Native(file, native)) {
            err = bdNamErr;
        } else if (writing && fs_FolderExistsOrCreate(folder) != 0) {
            err = bdNamErr;
        }
    } else if (!ResourcePath(mStore, doc, native)) {
        err = bdNamErr;
    }
    if (err == noErr) {
        const plat::Disposition disposition = writing ? plat::Disposition::OpenAlways : plat::Disposition::OpenExisting;
        // A reader whose folder keeps no stream at all needs no more looks.
        bool noStore = false;
        err = MacError(Blocking(caller, [&] {
            noStore = !writing && !mStore.sidecar && plat::StreamStoreMissing(native);
            if (noStore) return plat::WinError{0};
            return mStore.sidecar ? OpenSidecar(doc, doc.rsrcFork, AccessOf(access), disposition)
                                  : doc.rsrcFork.Open(native, AccessOf(access), disposition);
        }));
        if (noStore) {
            (void)doc.rsrcFork.Close();
            return fnfErr;
        }
        // A side file whose folder is missing has a bad name. A stream whose
        // file is there is simply missing (the store keeps no folder for a
        // stream no file has yet).
        if (mStore.sidecar && err == dirNFErr) err = bdNamErr;
        if (!mStore.sidecar && err == dirNFErr) {
            std::string file;
            plat::FileInfo info;
            if (Native(FilePath(doc), file) && plat::GetFileInfo(file, info) == 0) err = fnfErr;
        }
    }
    if (err == noErr && mStore.sidecar) {
        (void)doc.rsrcFork.Seek(static_cast<int64_t>(kSidecarHeaderArea), plat::SeekOrigin::Begin);
        LogOpen("[OPEN_DF]: opened resFileNum %lu", doc.rsrcFork);
    }
    if (err != noErr) (void)doc.rsrcFork.Close();

    const bool handled = err == noErr || err == bdNamErr || err == afpDenyConflict || (!mStore.sidecar && err == dirNFErr);
    if (handled) doc.rsrcOpen = 1;
    if (!writing && (err == bdNamErr || (!mStore.sidecar && err == dirNFErr))) return fnfErr;
    return err;
}

OSErr ForkAccess::CreateDFAsync(psd_doc& doc, bwl_thread* caller) const
{
    std::string native;
    if (!Native(FilePath(doc), native)) return bdNamErr;
    // A new file only: a link planted under the name is never followed.
    const plat::WinError e = Blocking(
        caller, [&] { return doc.writeHandle.Open(native, plat::Access::ReadWrite, plat::Disposition::CreateNew); });
    if (e != 0) return MacError(e);
    doc.created = 1;
    return noErr;
}

OSErr ForkAccess::CloseDFAsync(psd_doc& doc, bwl_thread* caller) const
{
    return Close(doc.dataFork, caller);
}

OSErr ForkAccess::CloseRFAsync(psd_doc& doc, bwl_thread* caller) const
{
    return Close(doc.rsrcFork, caller);
}

OSErr ForkAccess::SetDFPosAsync(psd_doc& doc, uint64_t offset, bwl_thread* caller) const
{
    (void)caller;
    return Position(doc.dataFork, offset);
}

OSErr ForkAccess::SetRFPosAsync(psd_doc& doc, uint64_t offset, bwl_thread* caller) const
{
    (void)caller;
    if (mStore.sidecar) {
        if (offset > UINT64_MAX - kSidecarHeaderArea) return paramErr;
        offset += kSidecarHeaderArea;
    }
    return Position(doc.rsrcFork, offset);
}

OSErr ForkAccess::PresizeDFAsync(psd_doc& doc) const
{
    (void)doc.dataFork.Seek(0, plat::SeekOrigin::Begin);
    return noErr;
}

OSErr ForkAccess::PresizeRFAsync(psd_doc& doc) const
{
    const uint64_t start = mStore.sidecar ? kSidecarHeaderArea : 0;
    return MacError(doc.rsrcFork.Seek(static_cast<int64_t>(start), plat::SeekOrigin::Begin));
}

OSErr ForkAccess::TruncateDFAsync(psd_doc& doc) const
{
    std::string native;
    if (!Native(FilePath(doc), native)) return bdNamErr;
    plat::FileHandle file;
    if (const plat::WinError e = file.Open(native, plat::Access::ReadWrite, plat::Disposition::OpenExisting, false))
        return MacError(e);
    const plat::WinError sized = file.SetSize(doc.dataLength);
    const plat::WinError closed = file.Close();
    return MacError(sized != 0 ? sized : closed);
}

OSErr ForkAccess::TruncateRFAsync(psd_doc& doc) const
{
    if (doc.rsrcLength == 0) return noErr;
    std::string native;
    if (!ResourcePath(mStore, doc, native)) return bdNamErr;
    plat::FileHandle fork;
    const plat::WinError opened =
        mStore.sidecar ? OpenSidecar(doc, fork, plat::Access::ReadWrite, plat::Disposition::OpenExisting)
                       : fork.Open(native, plat::Access::ReadWrite, plat::Disposition::OpenExisting);
    if (opened != 0) return MacError(opened);
    const uint64_t end = doc.rsrcLength + (mStore.sidecar ? kSidecarHeaderArea : 0);
    const plat::WinError sized = fork.SetSize(end);
    const plat::WinError closed = fork.Close();
    return MacError(sized != 0 ? sized : closed);
}

OSErr ForkAccess::ReadDFAsync(psd_doc& doc, void* buffer, size_t& count, bwl_thread* caller) const
{
    return Read(doc.dataFork, buffer, count, caller);
}

OSErr ForkAccess::ReadRFAsync(psd_doc& doc, void* buffer, size_t& count, bwl_thread* caller) const
{
    return Read(doc.rsrcFork, buffer, count, caller);
}

OSErr ForkAccess::WriteDFAsync(psd_doc& doc, const void* buffer, size_t& count, bwl_thread* caller) const
{
    size_t none = 0;
    return WriteTwoAsync(doc, false, buffer, count, nullptr, none, caller);
}

OSErr ForkAccess::WriteRFAsync(psd_doc& doc, const void* buffer, size_t& count, bwl_thread* caller) const
{
    size_t none = 0;
    return WriteTwoAsync(doc, true, buffer, count, nullptr, none, caller);
}

OSErr ForkAccess::WriteTwoAsync(psd_doc& doc, bool resource, const void* first, size_t& firstCount,
                                const void* second, size_t& secondCount, bwl_thread* caller,
                                const WriteBackRange* writeBack) const
{
    plat::FileHandle& handle = resource ? doc.rsrcFork : doc.dataFork;
    if (debugLog_IsEnabled(kTransferDebugModule, 11))
        debugLog_Printf(kTransferDebugModule, 11, "[%s]: fileNum=%lu, len=%lu+%lu", resource ? "WRITE_RF" : "write_df",
                        static_cast<unsigned long>(handle.Descriptor()), static_cast<unsigned long>(firstCount),
                        static_cast<unsigned long>(secondCount));
    if (firstCount == 0 && secondCount == 0) return eofErr;
    size_t firstWritten = 0;
    size_t secondWritten = 0;
    const plat::WinError e = Blocking(caller, [&] {
        plat::WinError result = firstCount == 0 ? 0 : handle.Write(first, firstCount, firstWritten);
        if (result == 0 && firstWritten == firstCount && secondCount != 0)
            result = handle.Write(second, secondCount, secondWritten);
        if (result == 0 && writeBack && firstWritten == firstCount && secondWritten == secondCount)
            handle.StartWriteBack(writeBack->offset, writeBack->count);
        return result;
    });
    firstCount = firstWritten;
    secondCount = secondWritten;
    if (e != 0) return MacError(e);
    return firstWritten + secondWritten == 0 ? eofErr : noErr;
}

OSErr ForkAccess::HoldPickedFolderAsync(psd_doc& doc, bwl_thread* caller) const
{
    if ((doc.picked.flags & kPickedNoted) == 0) return noErr;
    const size_t slash = doc.localPath.rfind(u'/');
    std::string folder;
    if (slash == std::u16string::npos ||
        !plat::Utf16ToUtf8(std::u16string_view(doc.localPath).substr(0, std::max<size_t>(slash, 1)), folder))
        return bdNamErr;
    // The way is taken as it was when the file was picked (fs_NotePickedFile):
    // a link on it that someone else could have put there is not followed,
    // and the file is one put in the picked file's place since. So is a
    // link at its name that way (one that is followed leads to the file
    // judged by its identity, as any other).
    plat::HeldFolder held;
    plat::UntrustedLink untrusted;
    bool linkAtName = false;
    const plat::WinError e = Blocking(caller, [&] {
        plat::WinError result = held.OpenByLinkRule(folder, untrusted);
        if (result != 0) return result;
        plat::FileInfo info;
        const std::string name = plat::Utf16ToUtf8Lenient(std::u16string_view(doc.localPath).substr(slash + 1));
        if (plat::GetFileInfo(held.Within(name), info, false) == 0 && info.isLink) {
            std::string path;
            plat::PickedLook look;
            if (plat::Utf16ToUtf8(doc.localPath, path)) result = plat::LookAtPickedFile(path, look, untrusted);
            linkAtName = true;
        }
        return result;
    });
    if (e == plat::ERROR_ACCESS_DENIED && !untrusted.path.empty()) return kPickedReplaced;
    if (e != 0 && !linkAtName) return e == plat::ERROR_FILE_NOT_FOUND ? dirNFErr : MacError(e);
    doc.folder = std::move(held);
    return noErr;
}

OSErr ForkAccess::CheckPickedAsync(const psd_doc& doc, bwl_thread* caller) const
{
    if ((doc.picked.flags & kPickedNoted) == 0) return noErr;
    if (!doc.dataFork.IsOpen()) return rfNumErr;
    plat::PickedLook opened;
    if (const plat::WinError e = Blocking(caller, [&] { return doc.dataFork.Look(opened); })) return MacError(e);
    return fs_IsPickedFile(doc.picked, opened) ? noErr : kPickedReplaced;
}

uint32_t ForkAccess::GetFileInfoAsync(psd_doc& doc, bwl_thread* caller) const
{
    auto failed = [](OSErr err) { return SET_MODULE_ERROR(kMODULE_FILESYS, err); };
    // A file picked is looked at in its folder held; one held for the look
    // alone is let go after it.
    const bool picked = (doc.picked.flags & kPickedNoted) != 0;
    struct LookHold {
        psd_doc& doc;
        bool held = false;
        ~LookHold()
        {
            if (held) doc.folder = plat::HeldFolder();
        }
    } lookHold{doc};
    if (picked && !doc.folder.IsOpen()) {
        if (const OSErr err = HoldPickedFolderAsync(doc, caller); err != noErr)
            return err == kPickedReplaced ? SET_MODULE_ERROR(kMODULE_PSD, kPickedReplaced) : failed(err);
        lookHold.held = true;
    }
    std::string native;
    if (!Native(FilePath(doc), native)) return failed(bdNamErr);

    // The file (a folder is no file), its resource stream, its dates and its
    // Finder information in one pass; with side files, the side file's size
    // and header instead of the stream and the AfpInfo.
    FSCatalogInformation catalog;
    SidecarRead sidecar;
    const plat::WinError e = Blocking(caller, [&] {
        const plat::WinError read = fs_GetCatalogInformation(FilePath(doc), mStore.localTimes, catalog);
        if (read == 0 && mStore.sidecar) sidecar = ReadSidecar(doc);
        return read;
    });
    // Whatever stands there but the file picked (a folder too) gives
    // nothing of itself.
    if (picked && (e == 0 || catalog.identity.inode != 0) && !fs_IsPickedFile(doc.picked, catalog))
        return SET_MODULE_ERROR(kMODULE_PSD, kPickedReplaced);
    if (e != 0) return failed(MacError(e));

    uint64_t rsrcLength = catalog.resourceSize;
    FinderInfo finder{catalog.finder.type, catalog.finder.creator, catalog.finder.flags};
    if (mStore.sidecar) {
        rsrcLength = sidecar.size > kSidecarHeaderArea ? sidecar.size - kSidecarHeaderArea : 0;
        finder = FinderInfo{};
        finder.type = sidecar.type;
        finder.creator = sidecar.creator;
    }
    const uint32_t modified = catalog.modified;
    const uint32_t created = catalog.created != 0 ? catalog.created : modified;

    if (DocCatalogInfoHasChanged(doc, catalog.dataSize, rsrcLength, created, modified, finder)) doc.catalogChanged = 1;
    doc.dataLength = catalog.dataSize;
    doc.rsrcLength = rsrcLength;
    doc.createDate = created;
    doc.modDate = modified;
    doc.finderInfo = finder;
    return 0;
}

OSErr ForkAccess::OpenForkLength(const psd_doc& doc, bool resource, uint64_t& length) const
{
    ForkState state;
    const OSErr err = OpenForkState(doc, resource, state);
    if (err == noErr) length = state.length;
    return err;
}

OSErr ForkAccess::OpenForkState(const psd_doc& doc, bool resource, ForkState& state) const
{
    state = ForkState{};
    const plat::FileHandle& fork = resource ? doc.rsrcFork : doc.dataFork;
    if (!fork.IsOpen()) return rfNumErr;
    plat::FileInfo info;
    if (const plat::WinError e = fork.Info(info)) return MacError(e);
    const uint64_t header = resource && mStore.sidecar ? kSidecarHeaderArea : 0;
    state.length = info.size > header ? info.size - header : 0;
    state.device = info.device;
    state.inode = info.inode;
    state.modified = info.modified;
    return noErr;
}

bool ForkAccess::StillNamed(const psd_doc& doc, bool resource, const ForkState& open, bwl_thread* caller) const
{
    std::string native;
    if (resource ? !ResourcePath(mStore, doc, native) : !Native(FilePath(doc), native)) return false;
    plat::FileInfo info;
    if (Blocking(caller, [&] { return plat::GetFileInfo(native, info); }) != 0) return false;
    return info.device == open.device && info.inode == open.inode;
}

OSErr ForkAccess::SetFileInfoAsync(psd_doc& doc) const
{
    std::string native;
    if (!Native(FilePath(doc), native)) return bdNamErr;
    // The file must stand at its name (nothing is written for a file gone
    // from it), never reached through a link there. Its modification date
    // goes through a handle of the file itself: the open data fork, else
    // the one opened here.
    plat::FileHandle opened;
    if (const plat::WinError e = opened.Open(native, plat::Access::Write, plat::Disposition::OpenExisting, false))
        return MacError(e);
    plat::FileHandle* dated = doc.dataFork.IsOpen() ? &doc.dataFork : &opened;

    const FinderInfo& finder = doc.finderInfo;
    if (mStore.sidecar) {
        std::u16string folder, file;
        if (SidecarPaths(doc, folder, file) && fs_FolderExistsOrCreate(folder) == 0) {
            plat::FileHandle header;
            if (OpenSidecar(doc, header, plat::Access::Write, plat::Disposition::OpenAlways) == 0) {
                const auto bytes = fs_MakeSidecarHeader(doc.createDate, finder.type, finder.creator);
                size_t written = 0;
                (void)header.Write(bytes.data(), bytes.size(), written);
            }
        }
    } else if (finder.type != kFSUnknownFourCC || finder.creator != kFSUnknownFourCC) {
        std::string stream;
        if (Native(FilePath(doc) + kFSAfpInfoStreamSuffix, stream)) {
            plat::FileHandle afp;
            if (afp.Open(stream, plat::Access::Write, plat::Disposition::CreateAlways) == 0) {
                const auto bytes = fs_MakeAfpInfo(finder.type, finder.creator, finder.flags);
                size_t written = 0;
                (void)afp.Write(bytes.data(), bytes.size(), written);
            }
        }
    }

    // The modification time is set also where the creation time cannot be
    // kept (a stream store that is not the user's alone takes none).
    const plat::WinError created = plat::SetCreationTime(native, SystemTimeOf(doc.createDate, mStore.localTimes));
    const plat::WinError modified = dated->SetModificationTime(SystemTimeOf(doc.modDate, mStore.localTimes));
    return MacError(created != 0 ? created : modified);
}

OSErr ForkAccess::DeleteFileAsync(psd_doc& doc, bwl_thread* caller) const
{
    std::string native;
    if (!Native(FilePath(doc), native)) return bdNamErr;
    return MacError(Blocking(caller, [&] { return plat::DeleteFile(native); }));
}

bool ForkAccess::ArrivalIsOurs(const psd_doc& doc, bwl_thread* caller) const
{
    std::string native;
    if (!Native(FilePath(doc), native)) return false;
    plat::FileIdentity there;
    bool isFile = false;
    if (Blocking(caller, [&] { return plat::GetFileIdentity(native, there, isFile); }) != 0 || !isFile) return false;
    const plat::FileIdentity& ours = doc.arrivalFile;
    if (ours.inode == 0 || there.device != ours.device || there.inode != ours.inode) return false;
    return doc.dataFork.IsOpen() || ours.Matches(there);
}

OSErr ForkAccess::DeleteOwnArrival(psd_doc& doc, bwl_thread* caller, bool* deleted) const
{
    if (deleted) *deleted = false;
    if (!ArrivalIsOurs(doc, caller)) return noErr;
    const OSErr err = DeleteFileAsync(doc, caller);
    if (deleted) *deleted = err == noErr;
    return err;
}

namespace {

// True when `native` (links not followed) is a plain file of the user's own
// that nobody else may write; its identity in `there`.
bool UsersOwnFile(const std::string& native, plat::FileIdentity& there)
{
    bool isFile = false;
    plat::PrivacyFault privacy = plat::PrivacyFault::OtherKind;
    return plat::GetFileIdentity(native, there, isFile, &privacy) == 0 && isFile &&
           privacy == plat::PrivacyFault::None;
}

// The name a file at the arrival name `arrival` is moved aside to, the
// `n`th try: the arrival name without its leading dots, and " (n)".
std::u16string AsideName(std::u16string_view arrival, unsigned n)
{
    while (!arrival.empty() && arrival.front() == u'.')
        arrival.remove_prefix(1);
    std::u16string name(arrival);
    name += u" (";
    for (const char c : std::to_string(n))
        name += static_cast<char16_t>(c);
    name += u')';
    return name;
}

}  // namespace

OSErr ForkAccess::DeleteOwnPartialAsync(psd_doc& doc, const plat::FileIdentity& file, bwl_thread* caller) const
{
    std::string native;
    if (!Native(FilePath(doc), native)) return bdNamErr;
    return MacError(Blocking(caller, [&] {
        plat::FileIdentity there;
        if (!UsersOwnFile(native, there) || !file.Matches(there)) return plat::WinError{plat::ERROR_ACCESS_DENIED};
        return plat::DeleteFile(native);
    }));
}

OSErr ForkAccess::SetArrivalAsideAsync(psd_doc& doc, std::u16string& aside, bwl_thread* caller) const
{
    aside.clear();
    std::string from;
    std::u16string parent;
    if (!Native(FilePath(doc), from) || doc.localName.empty() || fs_ParentPath(doc.localPath, parent) != 0)
        return bdNamErr;
    const std::u16string& separator = fs_NativeSeparatorString();
    if (parent.empty() || parent.compare(parent.size() - separator.size(), separator.size(), separator) != 0)
        parent += separator;
    return Blocking(caller, [&]() -> OSErr {
        plat::FileIdentity there;
        if (!UsersOwnFile(from, there)) return afpAccessDenied;
        for (unsigned n = 1; n <= 99; ++n) {
            const std::u16string name = AsideName(doc.localName, n);
            std::string to;
            size_t bytes = 0;
            if (!plat::Utf8Length(name, bytes) || bytes > NAME_MAX) return dupFNErr;
            const std::u16string moved = HeldPath(doc, parent + name);
            if (!Native(moved, to)) return bdNamErr;
            const plat::WinError e = plat::MoveNoReplace(from, to);
            if (e == plat::ERROR_ALREADY_EXISTS) continue;
            if (e != 0) return MacError(e);
            // Its mark, which names no file a receive can take up, came
            // along and goes now; until the file has moved it stays, so that
            // a file left in place still says a transfer wrote it.
            ForgetPartialSource(moved);
            aside = name;
            return noErr;
        }
        return dupFNErr;
    });
}

// ---- the mark of a partly received file ----------------------------------------------------

namespace {

bool PartialSourcePath(const std::u16string& path, std::string& stream)
{
    if (!plat::Utf16ToUtf8(path, stream) || stream.empty()) return false;
    stream += ':';
    stream += plat::kPartialSourceStream;
    return true;
}

constexpr std::array<uint8_t, 4> kPartialMagic = {'V', 'D', 'P', 'M'};
constexpr uint8_t kSourcedLayout = 3;
constexpr uint8_t kBornKnownFlag = 1;
constexpr uint8_t kGenerationKnownFlag = 2;
constexpr size_t kSourcedHead = 66;  // up to the sender's name
constexpr size_t kSourcedFixed = kSourcedHead + 4;  // and the CRC
constexpr size_t kLargestMark = kSourcedFixed + kPartialSenderLimit;
constexpr size_t kIdentifiedMarkSize = 32;
constexpr size_t kDatedMarkSize = 4;

void PutBigEndian(uint8_t* at, uint64_t value, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}

uint64_t GetBigEndian(const uint8_t* at, size_t bytes)
{
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i)
        value = value << 8 | at[i];
    return value;
}

uint32_t MarkCrc(const uint8_t* bytes, size_t count)
{
    return static_cast<uint32_t>(crc32(0, bytes, static_cast<uInt>(count)));
}

std::string_view KeptSender(std::string_view sender)
{
    return sender.substr(0, kPartialSenderLimit);
}

// The mark's bytes of the 32-byte layout.
bool ReadIdentifiedMark(const uint8_t* record, PartialMark& mark)
{
    mark.layout = PartialMark::Layout::Identified;
    mark.modDate = static_cast<uint32_t>(GetBigEndian(&record[0], 4));
    mark.file.device = GetBigEndian(&record[4], 8);
    mark.file.inode = GetBigEndian(&record[12], 8);
    mark.file.born.tv_sec = static_cast<std::time_t>(static_cast<int64_t>(GetBigEndian(&record[20], 8)));
    const uint64_t nanoseconds = GetBigEndian(&record[28], 4);
    mark.file.bornKnown = nanoseconds < 1'000'000'000;
    if (mark.file.bornKnown) mark.file.born.tv_nsec = static_cast<long>(nanoseconds);
    return true;
}

// The mark's bytes of the present layout (see fork_access.h); false for a
// damaged one.
bool ReadSourcedMark(const uint8_t* record, size_t size, PartialMark& mark)
{
    if (size < kSourcedFixed || !std::equal(kPartialMagic.begin(), kPartialMagic.end(), record)) return false;
    const uint8_t flags = record[5];
    const size_t senderSize = GetBigEndian(&record[64], 2);
    if (record[4] != kSourcedLayout || (flags & ~(kBornKnownFlag | kGenerationKnownFlag)) != 0 ||
        GetBigEndian(&record[6], 2) != size || senderSize > kPartialSenderLimit || size != kSourcedFixed + senderSize ||
        GetBigEndian(&record[kSourcedHead + senderSize], 4) != MarkCrc(record, kSourcedHead + senderSize))
        return false;
    const int64_t bornSeconds = static_cast<int64_t>(GetBigEndian(&record[28], 8));
    const uint64_t bornNanoseconds = GetBigEndian(&record[36], 4);
    const auto generation = static_cast<uint32_t>(GetBigEndian(&record[40], 4));
    const bool bornKnown = (flags & kBornKnownFlag) != 0;
    const bool generationKnown = (flags & kGenerationKnownFlag) != 0;
    // What is unknown is 0; a time is a time.
    if (bornNanoseconds >= 1'000'000'000 || (!bornKnown && (bornSeconds != 0 || bornNanoseconds != 0)) ||
        generationKnown != (generation != 0))
        return false;
    mark.layout = PartialMark::Layout::Sourced;
    mark.modDate = static_cast<uint32_t>(GetBigEndian(&record[8], 4));
    mark.file.device = GetBigEndian(&record[12], 8);
    mark.file.inode = GetBigEndian(&record[20], 8);
    mark.file.bornKnown = bornKnown;
    if (bornKnown) mark.file.born = std::timespec{static_cast<std::time_t>(bornSeconds), static_cast<long>(bornNanoseconds)};
    mark.file.generationKnown = generationKnown;
    mark.file.generation = generation;
    mark.source.modDate = mark.modDate;
    mark.source.fileId = static_cast<uint32_t>(GetBigEndian(&record[44], 4));
    mark.source.dataLength = GetBigEndian(&record[48], 8);
    mark.source.rsrcLength = GetBigEndian(&record[56], 8);
    mark.source.sender.assign(reinterpret_cast<const char*>(&record[kSourcedHead]), senderSize);
    return true;
}

}  // namespace

PartialSource PartialSourceOf(const psd_doc& doc, const PartialSender& sender)
{
    const uint32_t fileId = sender.fileIdsLast ? static_cast<uint32_t>(doc.fileId) : 0;
    return PartialSource{sender.name, fileId, doc.announcedData, doc.announcedRsrc, doc.modDate};
}

bool PartialMark::BegunFrom(const PartialSource& other) const
{
    return layout == Layout::Sourced && source.sender == KeptSender(other.sender) && source.fileId == other.fileId &&
           source.dataLength == other.dataLength && source.rsrcLength == other.rsrcLength;
}

bool WritePartialSource(const std::u16string& path, const PartialSource& source, const plat::FileIdentity& file)
{
    std::string stream;
    if (!PartialSourcePath(path, stream)) return false;
    const std::string_view sender = KeptSender(source.sender);
    const bool bornKnown = file.bornKnown;
    const bool generationKnown = file.generationKnown && file.generation != 0;
    std::array<uint8_t, kLargestMark> record{};
    const size_t size = kSourcedFixed + sender.size();
    std::copy(kPartialMagic.begin(), kPartialMagic.end(), record.begin());
    record[4] = kSourcedLayout;
    record[5] = static_cast<uint8_t>((bornKnown ? kBornKnownFlag : 0) | (generationKnown ? kGenerationKnownFlag : 0));
    PutBigEndian(&record[6], size, 2);
    PutBigEndian(&record[8], source.modDate, 4);
    PutBigEndian(&record[12], file.device, 8);
    PutBigEndian(&record[20], file.inode, 8);
    PutBigEndian(&record[28], bornKnown ? static_cast<uint64_t>(static_cast<int64_t>(file.born.tv_sec)) : 0, 8);
    PutBigEndian(&record[36], bornKnown ? static_cast<uint64_t>(file.born.tv_nsec) : 0, 4);
    PutBigEndian(&record[40], generationKnown ? file.generation : 0, 4);
    PutBigEndian(&record[44], source.fileId, 4);
    PutBigEndian(&record[48], source.dataLength, 8);
    PutBigEndian(&record[56], source.rsrcLength, 8);
    PutBigEndian(&record[64], sender.size(), 2);
    std::copy(sender.begin(), sender.end(), record.begin() + kSourcedHead);
    PutBigEndian(&record[kSourcedHead + sender.size()], MarkCrc(record.data(), kSourcedHead + sender.size()), 4);
    plat::FileHandle mark;
    size_t written = 0;
    return mark.Open(stream, plat::Access::Write, plat::Disposition::CreateAlways) == 0 &&
           mark.Write(record.data(), size, written) == 0 && written == size && mark.Close() == 0;
}

MarkRead ReadPartialSource(const std::u16string& path, PartialMark& mark)
{
    mark = PartialMark{};
    std::string stream;
    if (!PartialSourcePath(path, stream)) return MarkRead::Missing;
    plat::FileHandle file;
    switch (file.Open(stream, plat::Access::Read, plat::Disposition::OpenExisting)) {
        case 0: break;
        case plat::ERROR_FILE_NOT_FOUND:
        case plat::ERROR_PATH_NOT_FOUND: return MarkRead::Missing;
        case plat::ERROR_ACCESS_DENIED: return MarkRead::NotOurs;
        default: return MarkRead::Unreadable;
    }
    // One byte more than the largest mark: a grown mark is not taken for a
    // whole one.
    std::array<uint8_t, kLargestMark + 1> record{};
    size_t got = 0;
    if (file.Read(record.data(), record.size(), got) != 0) return MarkRead::Unreadable;
    // The former layouts are told by their length, unless they begin as
    // the present one does (then they are one cut short).
    const bool magic = got >= kPartialMagic.size() && std::equal(kPartialMagic.begin(), kPartialMagic.end(), record.begin());
    bool read = false;
    if (got == kDatedMarkSize && !magic) {
        mark.layout = PartialMark::Layout::Dated;
        mark.modDate = static_cast<uint32_t>(GetBigEndian(&record[0], 4));
        read = true;
    } else if (got == kIdentifiedMarkSize && !magic) {
        read = ReadIdentifiedMark(record.data(), mark);
    } else {
        read = ReadSourcedMark(record.data(), got, mark);
    }
    if (read) return MarkRead::Read;
    mark = PartialMark{};
    return MarkRead::Damaged;
}

void ForgetPartialSource(const std::u16string& path)
{
    std::string stream;
    if (PartialSourcePath(path, stream)) (void)plat::DeleteFile(stream);
}

namespace {

// Why no mark of the user's own can be kept beside the file at `native`:
// the folder's stream store, or its folder of marks, stands and is not the
// user's alone (StoreOfAnotherUser when another user owns the store itself;
// StoreNotAFolder or MarkFolderNotAFolder when a file or a link, whoever's,
// stands in the place of the one or the other; otherwise
// StoreNotYoursAlone: others may write it, or the folder of marks in it is
// not the user's alone). None when
// both are the user's alone or not there. One look at each, links not
// followed.
ArrivalWhy MarkStoreFault(const std::string& native)
{
    std::string markFolder = plat::StreamStorePath(native, plat::kPartialSourceStream);
    markFolder.resize(markFolder.rfind('/'));
    const std::string store = markFolder.substr(0, markFolder.rfind('/'));
    for (const std::string& folder : {store, markFolder}) {
        plat::FileInfo info;
        if (!plat::LookAtEntry(folder, info)) return ArrivalWhy::None;  // not there: nothing deeper is either
        switch (plat::PrivacyFaultOf(info.mode, info.owner, S_IFDIR)) {
            case plat::PrivacyFault::None: break;
            case plat::PrivacyFault::OtherOwner:
                return folder == store ? ArrivalWhy::StoreOfAnotherUser : ArrivalWhy::StoreNotYoursAlone;
            case plat::PrivacyFault::OtherKind:
                return folder == store ? ArrivalWhy::StoreNotAFolder : ArrivalWhy::MarkFolderNotAFolder;
            case plat::PrivacyFault::OthersMayWrite: return ArrivalWhy::StoreNotYoursAlone;
        }
    }
    return ArrivalWhy::None;
}

}  // namespace

ArrivalWhy UnmarkedWhy(const std::u16string& path)
{
    std::string native;
    if (!Native(path, native)) return ArrivalWhy::MarkNotWritten;
    const ArrivalWhy store = MarkStoreFault(native);
    return store == ArrivalWhy::None ? ArrivalWhy::MarkNotWritten : store;
}

ArrivalPlace LookAtArrival(const std::u16string& path, PartialMark* found, bool noStore, ArrivalWhy* why)
{
    thread_local std::string native;  // reused: the names of a long list come one after another
    const auto place = [&](ArrivalPlace at, ArrivalWhy reason) {
        if (why) *why = reason;
        return at;
    };
    if (why) *why = ArrivalWhy::None;
    plat::FileIdentity there;
    bool isFile = false;
    plat::PrivacyFault privacy = plat::PrivacyFault::None;
    if (!Native(path, native)) return ArrivalPlace::Free;
    if (plat::GetFileIdentity(native, there, isFile, &privacy) != 0) {
        // Nothing there: a mark left behind names a file that is gone.
        if (!noStore && !plat::StreamStoreMissing(native)) ForgetPartialSource(path);
        return ArrivalPlace::Free;
    }
    // Only a plain file of the user's own that nobody else may write is
    // looked at further: whatever its mark says, anything else is not the
    // engine's to take up, delete or move.
    switch (privacy) {
        case plat::PrivacyFault::None: break;
        case plat::PrivacyFault::OtherKind: return place(ArrivalPlace::Taken, ArrivalWhy::NotAFile);
        case plat::PrivacyFault::OtherOwner: return place(ArrivalPlace::Taken, ArrivalWhy::OtherOwner);
        case plat::PrivacyFault::OthersMayWrite: return place(ArrivalPlace::Taken, ArrivalWhy::OthersMayWrite);
    }
    PartialMark mark;
    switch (const MarkRead read = ReadPartialSource(path, mark)) {
        // Without a mark of the user's own, nothing says a transfer wrote it,
        // unless no transfer could have kept one in the folder: then a
        // download cut there left it so, and no transfer can take it up.
        case MarkRead::Missing:
        case MarkRead::NotOurs:
            if (const ArrivalWhy store = MarkStoreFault(native); store != ArrivalWhy::None)
                return place(ArrivalPlace::OwnFileNoTransferCanTakeUp, store);
            return place(ArrivalPlace::Taken, read == MarkRead::Missing ? ArrivalWhy::NoMark : ArrivalWhy::MarkNotOurs);
        case MarkRead::Unreadable: return place(ArrivalPlace::Taken, ArrivalWhy::MarkUnreadable);
        case MarkRead::Damaged: return place(ArrivalPlace::OwnFileNoTransferCanTakeUp, ArrivalWhy::MarkDamaged);
        case MarkRead::Read: break;
    }
    constexpr ArrivalPlace kSetAside = ArrivalPlace::OwnFileNoTransferCanTakeUp;
    if (mark.layout == PartialMark::Layout::Dated) return place(kSetAside, ArrivalWhy::EarlyMark);
    if (!there.Known()) return place(kSetAside, ArrivalWhy::NoIdentity);
    // The file system tells the file apart, but the mark names none (one of
    // the 32-byte layout without a birth time, or garbled so).
    if (!mark.file.Known())
        return place(kSetAside, mark.layout == PartialMark::Layout::Identified ? ArrivalWhy::EarlyMark
                                                                               : ArrivalWhy::MarkNamesNoFile);
    // The file the mark was written for is gone; what is there now is
    // another (the mark goes when that one is moved aside).
    if (!mark.file.Matches(there)) return place(kSetAside, ArrivalWhy::OtherFilesMark);
    if (found) *found = mark;
    return ArrivalPlace::OwnPartial;
}
