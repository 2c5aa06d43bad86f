/*
 * Emulates Windows registry keys and values on top of one text file in the configuration folder.
 * Calls that need the tree hand a lambda to Store::Run, which takes a mutex and a file lock,
 * rereads the file if it changed, runs the lambda on the tree in memory and writes the whole tree
 * back when the lambda reports a change. Handles carry a root index and a path instead of a node
 * pointer, so each operation looks its key up again. Validity of the handle is checked before Run,
 * because the lambdas use it unchecked.
 */
#include "platform/win32/registry.h"

#include "platform/win32/hex_digits.h"

#include "platform/win32/places.h"
#include "platform/win32/plat_error.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/win32/sys_calls.h"
#include "platform/win32/unique_fd.h"

// What an HKEY points to. Because it names its key by path, a handle outlives a reload of the
// tree; if its key is deleted, lookups through it fail until a key of the same path is created
// again.
struct plat::RegKeyObject {
    int root;          // index into the store's roots
    std::string path;  // '\'-separated below the root, as first created
    bool predefined;
};

namespace plat {
namespace {

// The order matters: these values index kRootTags, gRoots, kKernelRoots, Store::mRoots and
// Store::denied, so a new root has to be added to all of them at the same position.
enum Root { kClassesRoot, kCurrentUser, kLocalMachine, kRootCount };
const char* const kRootTags[kRootCount] = {"HKCR", "HKCU", "HKLM"};

// Static objects behind the three HKEY_ constants. The predefined flag keeps RegCloseKey from
// calling delete on them.
RegKeyObject gRoots[kRootCount] = {{kClassesRoot, "", true}, {kCurrentUser, "", true}, {kLocalMachine, "", true}};

// Orders names without regard to ASCII case, so "Software" and "SOFTWARE" are one map key. Bytes
// outside A..Z compare by their unsigned value, independent of the locale.
struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const
    {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
            return lower(static_cast<unsigned char>(x)) < lower(static_cast<unsigned char>(y));
        });
    }
};

struct Value {
    uint32_t type = REG_NONE;
    std::vector<uint8_t> data;
};

// One key of the tree; it owns its subkeys, so erasing a child frees the whole branch below it.
// The name keeps the spelling used when the key was made, whatever spelling later lookups use.
struct Node {
    std::string name;
    std::map<std::string, std::unique_ptr<Node>, CaseLess> children;
    std::map<std::string, Value, CaseLess> values;
};

// Drops empty parts, so leading, trailing and doubled separators do not count: "\A\\B\" gives "A"
// and "B", and an empty path gives no parts, which callers take as the key itself.
std::vector<std::string> SplitPath(const std::string& path)
{
    std::vector<std::string> parts;
    std::string part;
    for (char c : path) {
        if (c == '\\') {
            if (!part.empty()) parts.push_back(std::move(part));
            // A moved-from string has an unspecified content, so it is emptied before the next
            // part is gathered.
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(std::move(part));
    return parts;
}

// Escapes '%', white space and control characters so that a text is one
// token, and a text that is only "-" (the token of a root's own key).
std::string Escape(const std::string& text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // "A B" becomes "A%20B" and "-" alone becomes "%2D", while "a-b" stays as it is. Bytes
        // from 0x80 up pass unchanged, and the backslash does too, since it separates the parts of
        // a key path.
        if (c == '%' || c <= ' ' || c == 0x7F || (c == '-' && text.size() == 1)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The byte written as the two hexadecimal digits, or -1.
int HexByte(char high, char low)
{
    const int hi = HexDigitValue(high);
    const int lo = HexDigitValue(low);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// Reverses Escape. On false, out may hold the part decoded before the bad sequence, so callers
// must not use it.
[[nodiscard]] bool Unescape(const std::string& token, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < token.size(); ++i) {
        if (token[i] != '%') {
            out += token[i];
            continue;
        }
        // Both digits must be there: in "%20" i + 2 is 2 and the size 3, which passes, whereas
        // "%2" has size 2 and is refused.
        if (i + 2 >= token.size()) return false;
        const int byte = HexByte(token[i + 1], token[i + 2]);
        if (byte < 0) return false;
        out += static_cast<char>(byte);
        // Skips the two digits; the loop's own increment steps over the '%'.
        i += 2;
    }
    return true;
}

// Turns digit pairs into bytes, "4869" into 0x48 0x69. An empty text is valid and gives empty
// data; an odd number of digits is refused before out is touched.
[[nodiscard]] bool DecodeHex(const std::string& hex, std::vector<uint8_t>& out)
{
    if (hex.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int byte = HexByte(hex[i], hex[i + 1]);
        if (byte < 0) return false;
        out.push_back(static_cast<uint8_t>(byte));
    }
    return true;
}

// The child of that name, made when there is none.
Node& Child(Node& parent, const std::string& name)
{
    // operator[] adds an empty slot for an unknown name, so one lookup serves both cases. For a
    // known name in another case the slot is the existing one and its spelling stays.
    auto& slot = parent.children[name];
    if (!slot) {
        slot = std::make_unique<Node>();
        slot->name = name;
    }
    return *slot;
}

// The tree in memory together with the file it mirrors. The mutex keeps threads of this process
// apart, the flock keeps processes apart that use the same folder.
class Store {
public:
    // Runs op on the tree with the store locked and up to date; op answers
    // an error number and says through its second argument whether it changed
    // the tree, in which case the store is written back.
    template <class Op>
    long Run(Op op)
    {
        // Held while op runs. The mutex is not recursive, so an op must not call Run, SetDenied or
        // Forget.
        std::lock_guard<std::mutex> guard(mMutex);
        std::string dir = ConfigDir();
        // When the configuration folder differs from the last call's, the old tree belongs to
        // another store. An empty tree with a default stamp is also the correct state if the new
        // folder has no store yet.
        if (dir != mDir) {
            Clear();
            mDir = dir;
            mStamp = {};
        }
        // Must come before the test below, since OpenLock sets mDirReady. The lock lives to the
        // end of Run and so covers reading, op and saving. Failing to get it does not stop op from
        // reading; it makes a change end in kRegLockFailed.
        UniqueFd lock = OpenLock();  // closing it releases the flock
        // A folder or a store that is not the user's alone is never read:
        // everything in it could have been put there by someone else.
        if (!mDirReady || !Reload()) {
            Clear();
            mStamp = {};
            return kRegAccessDenied;
        }
        bool changed = false;
        long rc = op(*this, changed);
        // An op that returns an error is not saved, and its edits would stay in memory. Ops
        // therefore have to finish their checks before they alter the tree.
        if (changed && rc == kRegSuccess) {
            // A change that could not be made lasting is no change: the next
            // call reads the store again and the caller hears why.
            const long saved = lock.Ok() ? Save() : kRegLockFailed;
            if (saved != kRegSuccess) {
                Clear();
                mStamp = {};
                rc = saved;
            }
        }
        return rc;
    }

    Node& RootNode(int root) { return mRoots[root]; }
    // Roots that refuse access, read by ops while Run holds the mutex. Opening, creating and
    // deleting keys check it; reading and writing values through a handle does not.
    bool denied[kRootCount] = {false, false, false};

    void SetDenied(int root, bool value)
    {
        std::lock_guard<std::mutex> guard(mMutex);
        denied[root] = value;
    }

    // Drops the tree and the remembered folder, so that the next Run starts from the file. The
    // denied flags are kept.
    void Forget()
    {
        std::lock_guard<std::mutex> guard(mMutex);
        Clear();
        mDir.clear();
        mStamp = {};
    }

private:
    // Identifies one state of the store file. Save puts a new file in place by rename, which
    // usually shows as another inode even if size and time agree. The default value stands for a
    // file that stat could not find.
    struct Stamp {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = -1;
        long long mtimeNs = -1;
        bool operator==(const Stamp&) const = default;
    };

    std::string StorePath() const { return mDir + "/registry"; }

    void Clear()
    {
        for (Node& root : mRoots) {
            root.children.clear();
            root.values.clear();
        }
    }

    // The store's lock, taken; not Ok() when it could not be.
    UniqueFd OpenLock()
    {
        std::string why;
        mDirReady = EnsurePrivateDir(mDir, &why);
        if (!mDirReady) {
            ReportRefusedPlace("the registration store's folder", why);
            return UniqueFd();
        }
        // The lock has a file of its own because Save replaces the store by rename: a lock on the
        // store would stay with the old file while others locked the new one. O_CLOEXEC keeps the
        // descriptor from programs started by exec.
        UniqueFd fd(sys::open((mDir + "/registry.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        // flock waits until the lock is free; a signal can interrupt the wait, and then it is
        // simply tried again.
        while (fd.Ok() && ::flock(fd.Get(), LOCK_EX) != 0) {
            if (errno != EINTR) return UniqueFd();
        }
        return fd;
    }

    static Stamp StampOf(const std::string& path)
    {
        struct stat st {};
        Stamp s;
        if (::stat(path.c_str(), &st) == 0) {
            s.dev = st.st_dev;
            s.ino = st.st_ino;
            s.size = st.st_size;
            s.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        }
        return s;
    }

    // Reads the store again when it changed. False, with nothing read, when
    // the store is not a plain file of the user's that only the user can write.
    [[nodiscard]] bool Reload()
    {
        // Taken before the file is read: should the file change after this point, the next call
        // sees a different stamp and reads again. A store that is still missing equals the default
        // stamp and returns here with the empty tree.
        Stamp now = StampOf(StorePath());
        if (now == mStamp) return true;
        Clear();
        mStamp = {};
        // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps the open from waiting for
        // a writer if the path is a named pipe.
        UniqueFd fd(sys::open(StorePath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0));
        if (!fd.Ok()) {
            // No file yet is a normal first start: the store counts as read and empty, and the
            // first Save creates it.
            if (errno == ENOENT) {
                mStamp = now;
                return true;
            }
            ReportRefusedPlace("the registration store", errno == ELOOP ? StorePath() + " is a link"
                                                                        : StorePath() + ": " + std::strerror(errno));
            return false;
        }
        std::string why;
        if (!IsPrivateFile(fd.Get(), StorePath(), &why)) {
            ReportRefusedPlace("the registration store", why);
            return false;
        }
        std::string text;
        char buffer[65536];
        for (;;) {
            const ssize_t n = sys::read(fd.Get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ReportRefusedPlace("the registration store", StorePath() + ": " + std::strerror(errno));
                return false;
            }
            if (n == 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
        // Set even if lines turn out damaged, so that the same file is not parsed and copied aside
        // again on the next call.
        mStamp = now;
        bool damaged = false;
        Node* current = nullptr;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            // A bad line is skipped and the rest still loads. The next Save writes just what was
            // understood, hence the copy below.
            if (!ParseLine(line, current)) damaged = true;
        }
        if (damaged) {
            // Keep the damaged original aside before it is written over.
            std::string keep = StorePath() + ".damaged";
            UniqueFd out(sys::open(keep.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
            if (out.Ok()) {
                (void)::fchmod(out.Get(), 0600);
                for (size_t done = 0; done < text.size();) {
                    const ssize_t n = sys::write(out.Get(), text.data() + done, text.size() - done);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) break;
                    done += static_cast<size_t>(n);
                }
            }
        }
        return true;
    }

    // Reads one line of the form Write produces. "K HKCU Software\Foo" selects a key, and "V =Name
    // 1 4869" then adds a value of type 1 with the bytes 0x48 0x69 to it. The selected key travels
    // between calls in current.
    bool ParseLine(const std::string& line, Node*& current)
    {
        if (line.empty() || line[0] == '#') return true;
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "K") {
            std::string root, path;
            fields >> root >> path;
            // An unknown tag leaves find at the end, which makes the index kRootCount, here 3, and
            // the test below refuses it.
            int index = std::find(std::begin(kRootTags), std::end(kRootTags), root) - std::begin(kRootTags);
            std::string plain;
            if (index >= kRootCount || !Unescape(path == "-" ? "" : path, plain)) {
                // Without a current key, the V lines that follow are refused as damaged instead of
                // landing in the previous key.
                current = nullptr;
                return false;
            }
            current = &mRoots[index];
            for (const std::string& part : SplitPath(plain))
                current = &Child(*current, part);
            return true;
        }
        if (kind == "V") {
            std::string name, hex;
            uint32_t type = 0;
            // The '=' in front keeps the token from being empty, so the value with the empty name,
            // written as "V = 1 ...", can still be split at white space.
            if (!current || !(fields >> name >> type) || name.empty() || name[0] != '=') return false;
            // May read nothing, which is how a value without data is stored; DecodeHex accepts the
            // empty text.
            fields >> hex;
            Value value;
            std::string plain;
            if (!Unescape(name.substr(1), plain) || !DecodeHex(hex, value.data)) return false;
            value.type = type;
            current->values[plain] = std::move(value);
            return true;
        }
        return false;
    }

    // Writes a key, its values and then its subkeys, recursively. The values have to follow their
    // own K line directly, because ParseLine attaches them to the last key read. Keys without
    // values get a line too, or they would be lost on reload.
    static void Write(std::ostream& out, int root, const std::string& path, const Node& node)
    {
        out << "K " << kRootTags[root] << ' ' << (path.empty() ? "-" : Escape(path)) << '\n';
        static const char kHex[] = "0123456789abcdef";
        for (const auto& [name, value] : node.values) {
            out << "V =" << Escape(name) << ' ' << value.type << ' ';
            for (uint8_t b : value.data)
                out << kHex[b >> 4] << kHex[b & 15];
            out << '\n';
        }
        for (const auto& [name, child] : node.children)
            Write(out, root, path.empty() ? child->name : path + '\\' + child->name, *child);
    }

    // Writes the whole store to a new file, flushes it to disk and moves it
    // in place, so that a crash or a full disk leaves the old store or the
    // new one, never a mix. Runs after OpenLock, which made the folder private.
    [[nodiscard]] long Save()
    {
        if (!mDirReady) return kRegLockFailed;
        // The name is fixed, which works because Run calls Save only with the lock held. O_TRUNC
        // below empties a file left behind by an interrupted save.
        const std::string tmp = StorePath() + ".new";
        std::ostringstream text;
        text << "# Vondrel registry store, version 1\n";
        for (int root = 0; root < kRootCount; ++root)
            Write(text, root, "", mRoots[root]);
        const std::string data = text.str();

        UniqueFd fd(sys::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd.Ok()) {
            // Nothing is written through a link, nor anything but a file:
            // the user hears which file stands in the way.
            const int error = errno;
            ReportRefusedPlace("the registration store", error == ELOOP ? tmp + " is a link, not the store's new file"
                                                                        : tmp + ": " + std::strerror(error));
            return static_cast<long>(ErrnoToWin32(error));
        }
        long rc = kRegSuccess;
        // write may take fewer bytes than asked, so the loop goes on from done. An interrupted
        // call changes neither rc nor done and is repeated.
        for (std::size_t done = 0; done < data.size() && rc == kRegSuccess;) {
            const ssize_t n = sys::write(fd.Get(), data.data() + done, data.size() - done);
            if (n < 0 && errno != EINTR) rc = static_cast<long>(ErrnoToWin32(errno));
            if (n > 0) done += static_cast<std::size_t>(n);
        }
        // The data must reach the disk before the rename; otherwise a crash could leave the new
        // name pointing to incomplete contents.
        if (rc == kRegSuccess && sys::fsync(fd.Get()) != 0) rc = static_cast<long>(ErrnoToWin32(errno));
        if (fd.Close() != 0 && rc == kRegSuccess) rc = static_cast<long>(ErrnoToWin32(errno));
        if (rc == kRegSuccess && sys::rename(tmp.c_str(), StorePath().c_str()) != 0)
            rc = static_cast<long>(ErrnoToWin32(errno));
        // Up to here the old store has not been touched, so removing the new file undoes the
        // attempt.
        if (rc != kRegSuccess) {
            (void)sys::unlink(tmp.c_str());
            return rc;
        }
        // The rename is made lasting too.
        UniqueFd dir(sys::open(mDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
        // The result is ignored because the new store is already in place at this point.
        if (dir.Ok()) (void)sys::fsync(dir.Get());
        // Remembers the file just written, so the next Run does not read back what the tree
        // already holds.
        mStamp = StampOf(StorePath());
        return kRegSuccess;
    }

    std::mutex mMutex;
    std::string mDir;
    // The state of the file that mRoots mirrors; whoever empties the tree resets this as well, or
    // Reload would take the empty tree for current.
    Stamp mStamp;
    bool mDirReady = false;  // set by OpenLock
    Node mRoots[kRootCount];
};

// Built on first use, which C++ guarantees to happen once even when several threads call it
// together.
Store& TheStore()
{
    static Store store;
    return store;
}

int RootIndex(HKEY key)
{
    return key ? key->root : -1;
}

// Tests for null and for the range of the root index. It reads the object, so a handle that was
// already closed must not be passed.
bool IsValid(HKEY key)
{
    return key && key->root >= 0 && key->root < kRootCount;
}

// The node a handle names, or null when it was deleted meanwhile.
Node* Find(Store& store, int root, const std::string& path)
{
    Node* node = &store.RootNode(root);
    for (const std::string& part : SplitPath(path)) {
        auto it = node->children.find(part);
        if (it == node->children.end()) return nullptr;
        node = it->second.get();
    }
    return node;
}

// On entry *length is the buffer size including the terminating zero, on return the text length
// without it. "Foo" needs 4: with 3 the result is kRegMoreData and *length is 3, so a caller has
// to add one before trying again.
[[nodiscard]] long CopyName(const std::string& text, char* buffer, uint32_t* length)
{
    if (!length) return kRegInvalidParameter;
    if (!buffer || text.size() + 1 > *length) {
        *length = static_cast<uint32_t>(text.size());
        return kRegMoreData;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    *length = static_cast<uint32_t>(text.size());
    return kRegSuccess;
}

// Walks subKey below the parent, creating missing levels if asked. A null or empty subKey gives a
// second handle to the parent's own key, to be closed separately. *result stays null on failure.
[[nodiscard]] long OpenOrCreate(HKEY parent, const char* subKey, HKEY* result, bool create)
{
    if (!result) return kRegInvalidParameter;
    *result = nullptr;
    if (!IsValid(parent)) return kRegInvalidHandle;
    const int root = RootIndex(parent);
    std::unique_ptr<RegKeyObject> made;
    const long rc = TheStore().Run([&](Store& store, bool& changed) -> long {
        if (store.denied[root]) return kRegAccessDenied;
        Node* node = Find(store, root, parent->path);
        if (!node) return kRegKeyDeleted;
        std::string canonical = parent->path;
        for (const std::string& part : SplitPath(subKey ? subKey : "")) {
            auto it = node->children.find(part);
            if (it != node->children.end()) {
                node = it->second.get();
            } else if (create) {
                node = &Child(*node, part);
                changed = true;
            } else {
                return kRegNotFound;
            }
            // Takes the stored spelling, not the caller's: opening "software\foo" where the tree
            // has "Software\Foo" gives a handle with the latter path.
            canonical += (canonical.empty() ? "" : "\\") + node->name;
        }
        made.reset(new RegKeyObject{root, canonical, false});
        return kRegSuccess;
    });
    // Handed over only after Run succeeded, saving included; on an error the unique_ptr frees the
    // object.
    if (rc == kRegSuccess) *result = made.release();
    return rc;
}

}  // namespace

const HKEY HKEY_CLASSES_ROOT = &gRoots[kClassesRoot];
const HKEY HKEY_CURRENT_USER = &gRoots[kCurrentUser];
const HKEY HKEY_LOCAL_MACHINE = &gRoots[kLocalMachine];

long RegCreateKeyA(HKEY parent, const char* subKey, HKEY* result)
{
    return OpenOrCreate(parent, subKey, result, true);
}

long RegOpenKeyA(HKEY parent, const char* subKey, HKEY* result)
{
    return OpenOrCreate(parent, subKey, result, false);
}

// Deletes a key along with its values, but refuses one that still has subkeys; a caller removes a
// branch from the leaves up.
long RegDeleteKeyA(HKEY parent, const char* subKey)
{
    if (!IsValid(parent)) return kRegInvalidHandle;
    const std::vector<std::string> parts = SplitPath(subKey ? subKey : "");
    if (parts.empty()) return kRegAccessDenied;  // a key cannot delete itself through an empty path
    const int root = RootIndex(parent);
    return TheStore().Run([&](Store& store, bool& changed) -> long {
        if (store.denied[root]) return kRegAccessDenied;
        Node* node = Find(store, root, parent->path);
        // Stops one part short to reach the key that holds the last one: for "A\B\C" it visits A
        // and B, and C is then erased from B's children.
        for (size_t i = 0; node && i + 1 < parts.size(); ++i) {
            auto it = node->children.find(parts[i]);
            node = it == node->children.end() ? nullptr : it->second.get();
        }
        if (!node) return kRegNotFound;
        auto it = node->children.find(parts.back());
        if (it == node->children.end()) return kRegNotFound;
        if (!it->second->children.empty()) return kRegAccessDenied;
        node->children.erase(it);
        changed = true;
        return kRegSuccess;
    });
}

// Frees a handle, not the key. Handles opened through it hold their own copy of the path and go on
// working.
long RegCloseKey(HKEY key)
{
    if (!IsValid(key)) return kRegInvalidHandle;
    if (!key->predefined) delete key;
    return kRegSuccess;
}

// A null data pointer asks for the size alone. If the buffer is too small, *size receives the
// needed size and no bytes are copied, though *type is already set. A null name means the value
// with the empty name.
long RegQueryValueExA(HKEY key, const char* name, uint32_t* type, uint8_t* data, uint32_t* size)
{
    if (!IsValid(key)) return kRegInvalidHandle;
    if (data && !size) return kRegInvalidParameter;
    return TheStore().Run([&](Store& store, bool&) -> long {
        Node* node = Find(store, key->root, key->path);
        if (!node) return kRegKeyDeleted;
        auto it = node->values.find(name ? name : "");
        if (it == node->values.end()) return kRegNotFound;
        const Value& value = it->second;
        if (type) *type = value.type;
        const uint32_t needed = static_cast<uint32_t>(value.data.size());
        if (!size) return kRegSuccess;
        if (!data) {
            *size = needed;
            return kRegSuccess;
        }
        if (*size < needed) {
            *size = needed;
            return kRegMoreData;
        }
        std::copy(value.data.begin(), value.data.end(), data);
        *size = needed;
        return kRegSuccess;
    });
}

// Creates the value or replaces its type and data, copying the caller's bytes. Null data is
// accepted with size 0. Each successful call rewrites the store, even if the value is unchanged.
long RegSetValueExA(HKEY key, const char* name, uint32_t type, const uint8_t* data, uint32_t size)
{
    if (!IsValid(key)) return kRegInvalidHandle;
    if (!data && size) return kRegInvalidParameter;
    return TheStore().Run([&](Store& store, bool& changed) -> long {
        Node* node = Find(store, key->root, key->path);
        if (!node) return kRegKeyDeleted;
        Value& value = node->values[name ? name : ""];
        value.type = type;
        value.data.assign(data, data + size);
        changed = true;
        return kRegSuccess;
    });
}

long RegDeleteValueA(HKEY key, const char* name)
{
    if (!IsValid(key)) return kRegInvalidHandle;
    return TheStore().Run([&](Store& store, bool& changed) -> long {
        Node* node = Find(store, key->root, key->path);
        if (!node) return kRegKeyDeleted;
        if (node->values.erase(name ? name : "") == 0) return kRegNotFound;
        changed = true;
        return kRegSuccess;
    });
}

long RegFlushKey(HKEY key)
{
    // Every change is already written through.
    return IsValid(key) ? kRegSuccess : kRegInvalidHandle;
}

// Index counts the subkeys in CaseLess order, so adding or deleting one shifts those after it. To
// delete while enumerating, ask for index 0 again each time. kRegNoMoreItems marks the end.
long RegEnumKeyExA(HKEY key, uint32_t index, char* name, uint32_t* nameLength)
{
    if (!IsValid(key)) return kRegInvalidHandle;
    return TheStore().Run([&](Store& store, bool&) -> long {
        Node* node = Find(store, key->root, key->path);
        if (!node) return kRegKeyDeleted;
        if (index >= node->children.size()) return kRegNoMoreItems;
        auto it = std::next(node->children.begin(), index);
        return CopyName(it->second->name, name, nameLength);
    });
}

// The tree stores no class names, so the class is reported as empty; with a null classLength the
// call just tells whether the key still exists.
long RegQueryInfoKeyA(HKEY key, char* className, uint32_t* classLength)
{
    if (!IsValid(key)) return kRegInvalidHandle;
    return TheStore().Run([&](Store& store, bool&) -> long {
        if (!Find(store, key->root, key->path)) return kRegKeyDeleted;
        return classLength ? CopyName("", className, classLength) : kRegSuccess;
    });
}

// Builds the name from the handle alone, without looking at the store, so it also works for a
// deleted key. For user 1000, "Software\Foo" under HKEY_CURRENT_USER gives
// "\REGISTRY\USER\1000\Software\Foo"; the null entry marks the root whose base needs the user id.
bool QueryKeyName(HKEY key, std::string& name)
{
    if (!IsValid(key)) return false;
    static const char* const kKernelRoots[kRootCount] = {"\\REGISTRY\\MACHINE\\SOFTWARE\\Classes", nullptr,
                                                         "\\REGISTRY\\MACHINE"};
    std::string base =
        kKernelRoots[key->root] ? kKernelRoots[key->root] : "\\REGISTRY\\USER\\" + std::to_string(::getuid());
    name = key->path.empty() ? base : base + "\\" + key->path;
    return true;
}

// Applies to the whole root, even if the handle names a key below it. The flag lives in this
// process and is not written to the store.
void SetRegistryRootDenied(HKEY root, bool denied)
{
    if (IsValid(root))
        TheStore().SetDenied(root->root, denied);
}

void ResetRegistryCache()
{
    TheStore().Forget();
}

}  // namespace plat
