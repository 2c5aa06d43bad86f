#include "platform/win32/places.h"

#include "platform/win32/plat_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <grp.h>
#include <limits.h>
#include <mutex>
#include <pwd.h>
#include <set>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace plat {
namespace {

std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string();
}

// The home of the user's entry in the password database, or empty.
std::string PasswordHome()
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 4096);
    for (;;) {
        passwd entry {};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !found || !found->pw_dir || found->pw_dir[0] != '/') return {};
        return found->pw_dir;
    }
}

// $XDG_...: an absolute path; else below the home; empty without a home.
std::string XdgDir(const char* var, std::string_view fallbackBelowHome)
{
    std::string dir = Env(var);
    if (!dir.empty() && dir.front() == '/') return dir;
    const std::string home = HomeDir();
    return home.empty() ? std::string() : home + "/" + std::string(fallbackBelowHome);
}

[[nodiscard]] bool MakeOne(const std::string& path)
{
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

bool Refuse(std::string* why, const std::string& text, int error)
{
    if (why) *why = text;
    errno = error;
    return false;
}

// ---- trusted paths

// A user of the password database, as the group rule reads it.
struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The databases played by a test (SetAccountsForTesting), else null.
const PlayedAccounts* gPlayedAccounts = nullptr;

// Calls `look(buffer, size, found)`, a getpw*_r or getgr*_r call, with a
// buffer that grows until the entry fits: true with `found` set when there
// is an entry.
template <class Entry, class Look>
bool LookUpEntry(Entry& entry, std::vector<char>& buffer, Look look)
{
    buffer.resize(16384);
    for (;;) {
        Entry* found = nullptr;
        const int rc = look(&entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 24)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        return rc == 0 && found != nullptr;
    }
}

Account AccountOf(const passwd& entry)
{
    return {entry.pw_name ? entry.pw_name : "", entry.pw_uid, entry.pw_gid};
}

// The played account that `matches`, else the password database's entry
// that `lookUp` (getpwuid_r, getpwnam_r) finds; false when there is none.
template <class Matches, class LookUp>
bool FindUser(Matches matches, LookUp lookUp, Account& account)
{
    if (const PlayedAccounts* played = gPlayedAccounts) {
        for (const PlayedAccounts::User& user : played->users)
            if (matches(user)) {
                account = {user.name, user.uid, user.gid};
                return true;
            }
        return false;
    }
    passwd entry{};
    std::vector<char> buffer;
    if (!LookUpEntry(entry, buffer, lookUp)) return false;
    account = AccountOf(entry);
    return true;
}

// The password database's entry of the user `uid`, or false.
bool UserOfId(uid_t uid, Account& account)
{
    return FindUser([&](const PlayedAccounts::User& user) { return user.uid == uid; },
                    [&](passwd* e, char* b, size_t n, passwd** f) { return ::getpwuid_r(uid, e, b, n, f); }, account);
}

// The password database's entry of the user named `name`, or false.
bool UserOfName(const std::string& name, Account& account)
{
    return FindUser([&](const PlayedAccounts::User& user) { return user.name == name; },
                    [&](passwd* e, char* b, size_t n, passwd** f) { return ::getpwnam_r(name.c_str(), e, b, n, f); },
                    account);
}

// The group database's entry of the group `gid`: its name and the users it
// lists; false when there is none.
bool GroupOfId(gid_t gid, std::string& name, std::vector<std::string>& members)
{
    members.clear();
    if (const PlayedAccounts* played = gPlayedAccounts) {
        for (const PlayedAccounts::Group& group : played->groups)
            if (group.gid == gid) {
                name = group.name;
                members = group.members;
                return true;
            }
        return false;
    }
    struct group entry{};
    std::vector<char> buffer;
    if (!LookUpEntry(entry, buffer, [&](struct group* e, char* b, size_t n, struct group** f) {
            return ::getgrgid_r(gid, e, b, n, f);
        }))
        return false;
    name = entry.gr_name ? entry.gr_name : "";
    for (char** member = entry.gr_mem; member && *member; ++member)
        members.emplace_back(*member);
    return true;
}

// True when walking the password database lists every user, as it does when
// its sources are all local (read once from /etc/nsswitch.conf).
bool PasswordDatabaseIsListed()
{
    if (const PlayedAccounts* played = gPlayedAccounts) return played->listable;
    static const bool listed = [] {
        std::ifstream file("/etc/nsswitch.conf");
        if (!file) return PasswordSourcesAreListable("passwd: files");  // the C library's own default
        std::ostringstream text;
        text << file.rdbuf();
        return PasswordSourcesAreListable(text.str());
    }();
    return listed;
}

// A user besides `me` and root whose own group (its password entry's) is
// `gid`, found by walking the whole password database; false when none is.
bool AnotherUserOfGroup(gid_t gid, uid_t me, Account& other)
{
    if (const PlayedAccounts* played = gPlayedAccounts) {
        for (const PlayedAccounts::User& user : played->users)
            if (user.gid == gid && user.uid != me && user.uid != 0) {
                other = {user.name, user.uid, user.gid};
                return true;
            }
        return false;
    }
    // The password database is walked with its one shared cursor.
    static std::mutex walk;
    std::lock_guard<std::mutex> guard(walk);
    bool found = false;
    std::vector<char> line(16384);
    ::setpwent();
    for (;;) {
        passwd user{};
        passwd* next = nullptr;
        const int rc = ::getpwent_r(&user, line.data(), line.size(), &next);
        if (rc == ERANGE && line.size() < (1u << 24)) {
            line.resize(line.size() * 2);
            continue;
        }
        if (rc != 0 || !next) break;
        if (next->pw_gid == gid && next->pw_uid != me && next->pw_uid != 0) {
            other = AccountOf(*next);
            found = true;
            break;
        }
    }
    ::endpwent();
    return found;
}

std::string UserShown(const Account& user)
{
    return "user \"" + user.name + "\" (uid " + std::to_string(user.uid) + ")";
}

// Whether someone besides `me` and root may hold the group `gid`, which may
// write an entry (by its mode or its access control list): how the group
// is shown and, after it, why ("which is not the user's own private group:
// ..."); the reason is empty when the group is `me`'s own private group.
//
// A process keeps the groups it was started with, whatever the group file
// says since, and a group may be held by processes the file never listed
// (a login still running after a member was taken out, a program started
// with the group as a supplementary one). Only the user's own private group
// is taken as the user's alone: the user's own group (its password entry's),
// the own group of no other user, and one the group file lists no one else
// in (root aside, who may change anything anyway). Where the password
// database cannot list every user (PasswordSourcesAreListable), no group is
// known to be the own group of no other user.
struct GroupVerdict {
    std::string shown;   // "\"staff\" (gid 50)", or "with gid 50" when the group has no name here
    std::string reason;  // empty for the user's own private group
};
GroupVerdict JudgeGroup(gid_t gid, uid_t me)
{
    GroupVerdict verdict;
    std::string name;
    std::vector<std::string> members;
    const bool known = GroupOfId(gid, name, members);
    verdict.shown = known && !name.empty() ? "\"" + name + "\" (gid " + std::to_string(gid) + ")"
                                           : "with gid " + std::to_string(gid);
    Account user;
    if (!UserOfId(me, user)) {
        verdict.reason = "which is not known to be the user's own private group: the password database has no "
                         "entry for the user (uid " +
                         std::to_string(me) + ")";
        return verdict;
    }
    if (user.gid != gid) {
        verdict.reason = "which is not the user's own private group (gid " + std::to_string(user.gid) +
                         "): a process may hold a group that the group file does not list its user in";
        return verdict;
    }
    if (!known) {
        verdict.reason = "the user's own group, which the group database does not know, so who else is in it "
                         "cannot be told";
        return verdict;
    }
    for (const std::string& member : members) {
        Account listed;
        if (!UserOfName(member, listed)) {
            verdict.reason = "the user's own group, but the group file also lists \"" + member +
                             "\" in it, who is not known here";
            return verdict;
        }
        if (listed.uid != me && listed.uid != 0) {
            verdict.reason = "the user's own group, but the group file also lists " + UserShown(listed) + " in it";
            return verdict;
        }
    }
    if (!PasswordDatabaseIsListed()) {
        verdict.reason = "the user's own group, but the user directory here cannot list every user, so it may "
                         "be the own group of other users too";
        return verdict;
    }
    if (Account other; AnotherUserOfGroup(gid, me, other)) {
        verdict.reason = "the user's own group, but also the own group of " + UserShown(other);
        return verdict;
    }
    return verdict;
}

// ---- access control lists
//
// The access list of a file is its "system.posix_acl_access" attribute, in
// the kernel's layout: a 4-byte version (2), then 8-byte entries of a 2-byte
// tag, 2-byte permissions and a 4-byte id, all little-endian. A file without
// one (or on a file system without them) is judged by its mode alone. With
// one, the mode's group bits are the list's mask, and the owning group's own
// permissions are in the list.

constexpr uint16_t kAclUserObj = 0x01, kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08, kAclMask = 0x10,
                   kAclOther = 0x20;
constexpr uint16_t kAclWrite = 0x02;

struct AclEntry {
    uint16_t tag;
    uint16_t permissions;
    uint32_t id;
};

long ReadAccessListAttribute(const char* path, void* buffer, unsigned long size)
{
    return ::lgetxattr(path, "system.posix_acl_access", buffer, size);
}
AccessListReader gAccessListReader = &ReadAccessListAttribute;

// The entries of the access list read at `path` (none without a list);
// false with the reason, naming the entry as `shown`, when the list cannot be
// read.
bool ReadAccessList(const std::string& path, const std::string& shown, std::vector<AclEntry>& entries,
                    std::string& reason)
{
    entries.clear();
    std::vector<unsigned char> bytes(4 + 8 * 64);
    ssize_t size = gAccessListReader(path.c_str(), bytes.data(), bytes.size());
    if (size < 0 && errno == ERANGE) {
        size = gAccessListReader(path.c_str(), nullptr, 0);
        if (size > 0) {
            bytes.resize(static_cast<size_t>(size));
            size = gAccessListReader(path.c_str(), bytes.data(), bytes.size());
        }
    }
    if (size < 0) {
        if (errno == ENODATA || errno == ENOTSUP) return true;
        reason = "the access control list of " + shown + " cannot be read: " + std::strerror(errno);
        return false;
    }
    auto word = [&](size_t at) { return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8); };
    const size_t length = static_cast<size_t>(size);
    if (length < 4 || (length - 4) % 8 != 0 || word(0) != 2 || word(2) != 0) {
        reason = "the access control list of " + shown + " has a form this program does not know";
        return false;
    }
    for (size_t at = 4; at < length; at += 8)
        entries.push_back({word(at), word(at + 2), static_cast<uint32_t>(word(at + 4) | word(at + 6) << 16)});
    return true;
}

// Who besides the owner may write the entry, as a reason naming `path`:
// others, its group (unless it is `me`'s own private group, JudgeGroup), and
// the users and groups its access list names. Empty when nobody else may.
// The list is read at `listPath` (where the entry is held open, say), else
// at `path`.
std::string OthersMayWrite(const std::string& path, const struct stat& st, uid_t me,
                           const std::string* listPath = nullptr)
{
    if ((st.st_mode & S_IWOTH) != 0) return path + " can be written by other users";
    std::vector<AclEntry> acl;
    std::string reason;
    if (!ReadAccessList(listPath ? *listPath : path, path, acl, reason)) return reason;
    bool groupWrites = (st.st_mode & S_IWGRP) != 0;
    if (!acl.empty()) {
        uint16_t mask = 0x07;
        for (const AclEntry& e : acl)
            if (e.tag == kAclMask) mask = e.permissions;
        groupWrites = false;
        for (const AclEntry& e : acl) {
            if ((e.permissions & mask & kAclWrite) == 0) continue;
            if (e.tag == kAclGroupObj) groupWrites = true;
            if (e.tag == kAclUser && e.id != me && e.id != 0)
                return path + " can be written by user " + std::to_string(e.id) + " (its access control list)";
            if (e.tag == kAclGroup) {
                if (const GroupVerdict group = JudgeGroup(e.id, me); !group.reason.empty())
                    return path + " can be written by group " + group.shown + " through its access control list, " +
                           group.reason;
            }
        }
    }
    if (groupWrites) {
        if (const GroupVerdict group = JudgeGroup(st.st_gid, me); !group.reason.empty())
            return path + " can be written by its group " + group.shown + ", " + group.reason;
    }
    return {};
}

// What the owner, mode and access list of one entry on the way allow: empty
// when only `me` and root can change it, else the reason (naming `path`).
std::string OthersCanChange(const std::string& path, const struct stat& st, uid_t me,
                            const std::string* listPath = nullptr)
{
    if (st.st_uid != me && st.st_uid != 0)
        return path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    // A sticky folder that others may write is judged by its entries.
    if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) return {};
    return OthersMayWrite(path, st, me, listPath);
}

// True when others may write the folder (so that only a sticky bit keeps
// them from replacing its entries).
bool SharedFolder(const std::string& path, const struct stat& st, uid_t me)
{
    return !OthersMayWrite(path, st, me).empty();
}

}  // namespace

void SetAccessListReaderForTesting(AccessListReader reader)
{
    gAccessListReader = reader ? reader : &ReadAccessListAttribute;
}

void SetAccountsForTesting(const PlayedAccounts* accounts)
{
    gPlayedAccounts = accounts;
}

bool PasswordSourcesAreListable(std::string_view nsswitch)
{
    // Local sources list every user: the files (and extrausers, more local
    // files) and systemd's own records. A directory service (ldap, sss,
    // winbind, nis, compat's + lines, ...) may keep its users out of a walk.
    static constexpr std::string_view kListable[] = {"files", "systemd", "extrausers"};
    bool named = false;
    bool listable = true;
    std::istringstream lines{std::string(nsswitch)};
    for (std::string line; std::getline(lines, line);) {
        line = line.substr(0, line.find('#'));
        // "passwd: files", "passwd:files" and "passwd :files" alike: the
        // database's name is what comes before the first colon, blanks aside.
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string_view name = std::string_view(line).substr(0, colon);
        const size_t first = name.find_first_not_of(" \t");
        if (first == std::string_view::npos || name.substr(first, name.find_last_not_of(" \t") + 1 - first) != "passwd")
            continue;
        std::istringstream words(line.substr(colon + 1));
        std::string word;
        named = true;
        listable = true;
        bool inAction = false;
        bool anySource = false;
        while (words >> word) {
            // "[NOTFOUND=return]" and the like steer the lookup; they are no source.
            if (inAction || word.front() == '[') {
                inAction = word.back() != ']';
                continue;
            }
            anySource = true;
            if (std::find(std::begin(kListable), std::end(kListable), word) == std::end(kListable)) listable = false;
        }
        if (!anySource) listable = true;  // an empty line: the default, files
    }
    return named ? listable : true;
}

std::string HomeDir()
{
    std::string home = Env("HOME");
    if (!home.empty() && home.front() == '/') return home;
    return PasswordHome();
}

std::string DataDir()
{
    std::string over = Env("VONDREL_DATA_DIR");
    if (!over.empty()) return over;
    std::string base = XdgDir("XDG_DATA_HOME", ".local/share");
    return base.empty() ? base : base + "/VDAssistant";
}

std::string ConfigDir()
{
    std::string over = Env("VONDREL_CONFIG_DIR");
    if (!over.empty()) return over;
    std::string base = XdgDir("XDG_CONFIG_HOME", ".config");
    return base.empty() ? base : base + "/Vondrel";
}

std::string RuntimeDir()
{
    std::string over = Env("VONDREL_RUNTIME_DIR");
    if (!over.empty()) return over;
    std::string xdg = Env("XDG_RUNTIME_DIR");
    if (!xdg.empty() && xdg.front() == '/') return xdg + "/vondrel";
    return "/tmp/vondrel-" + std::to_string(::getuid());
}

bool EnsurePrivateDir(const std::string& path, std::string* why)
{
    if (path.empty()) return Refuse(why, "no folder (no home for the user)", ENOENT);
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        if (!MakeOne(path.substr(0, pos))) {
            const int error = errno;
            return Refuse(why, path.substr(0, pos) + ": " + std::strerror(error), error);
        }
    }
    if (!MakeOne(path)) {
        const int error = errno;
        return Refuse(why, path + ": " + std::strerror(error), error);
    }

    // The last level is ours alone: a real folder (not a link), owned by us,
    // that nobody else could have written into; closed to 0700.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        const int error = errno;
        return Refuse(why, path + ": " + std::strerror(error), error);
    }
    if (S_ISLNK(st.st_mode)) return Refuse(why, path + " is a link", EACCES);
    if (!S_ISDIR(st.st_mode)) return Refuse(why, path + " is not a folder", EACCES);
    if (st.st_uid != ::getuid())
        return Refuse(why, path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")", EACCES);
    if ((st.st_mode & 022) != 0) return Refuse(why, path + " can be written by other users", EACCES);
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
        const int error = errno;
        return Refuse(why, path + ": " + std::strerror(error), error);
    }
    return true;
}

PrivacyFault PrivacyFaultOf(std::uint32_t mode, std::uint32_t owner, std::uint32_t kind)
{
    if ((mode & S_IFMT) != kind) return PrivacyFault::OtherKind;
    if (owner != ::getuid()) return PrivacyFault::OtherOwner;
    if ((mode & (S_IWGRP | S_IWOTH)) != 0) return PrivacyFault::OthersMayWrite;
    return PrivacyFault::None;
}

bool IsPrivateFile(int fd, const std::string& path, std::string* why)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        return Refuse(why, path + ": " + std::strerror(error), error);
    }
    switch (PrivacyFaultOf(st.st_mode, st.st_uid, S_IFREG)) {
        case PrivacyFault::None: return true;
        case PrivacyFault::OtherKind: return Refuse(why, path + " is not a plain file", EACCES);
        case PrivacyFault::OtherOwner:
            return Refuse(why, path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")", EACCES);
        case PrivacyFault::OthersMayWrite: break;
    }
    return Refuse(why, path + " can be written by other users", EACCES);
}

bool UserIsMapped(std::string_view uidMap, std::uint32_t user)
{
    std::istringstream lines{std::string(uidMap)};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        unsigned long long inside = 0, outside = 0, count = 0;
        if (fields >> inside >> outside >> count && user >= inside && user - inside < count) return true;
    }
    return false;
}

bool IsTrustedPath(const std::string& path, std::string* why)
{
    if (path.empty() || path.front() != '/') return Refuse(why, "not an absolute path", EINVAL);
    const uid_t me = ::getuid();
    // In a user namespace that maps no user (`unshare --user`) this user and
    // every owner read as the overflow id (65534): each entry would pass as
    // this user's own. (Without /proc nothing can be told; the walk judges.)
    if (std::ifstream map("/proc/self/uid_map"); map) {
        std::stringstream text;
        text << map.rdbuf();
        if (!UserIsMapped(text.str(), me))
            return Refuse(why,
                          "this user is not mapped in the user namespace it runs in (every owner reads as uid " +
                              std::to_string(me) + " there), so whether another user could change " + path +
                              " cannot be told",
                          EACCES);
    }
    constexpr int kMaxLinks = 40;  // the kernel's own limit

    // The walk: `at` is the real folder reached so far ("" for the root),
    // `folder` its status; `left` the names still to go, the next one last.
    auto namesOf = [](const std::string& text) {
        std::vector<std::string> names;
        for (size_t begin = 0; begin <= text.size();) {
            size_t end = text.find('/', begin);
            if (end == std::string::npos) end = text.size();
            if (end > begin) names.push_back(text.substr(begin, end - begin));
            begin = end + 1;
        }
        return std::vector<std::string>(names.rbegin(), names.rend());
    };
    struct stat folder {};
    if (::lstat("/", &folder) != 0) return Refuse(why, std::string("/: ") + std::strerror(errno), errno);
    if (std::string reason = OthersCanChange("/", folder, me); !reason.empty()) return Refuse(why, reason, EACCES);
    std::string at;
    std::vector<std::string> left = namesOf(path);
    struct stat entry = folder;
    int links = 0;
    while (!left.empty()) {
        const std::string name = std::move(left.back());
        left.pop_back();
        if (name == ".") continue;
        if (name == "..") {
            // The parent of a folder on the way was judged on the way down.
            at = at.substr(0, at.empty() ? 0 : at.rfind('/'));
            if (::lstat(at.empty() ? "/" : at.c_str(), &folder) != 0) {
                const int error = errno;
                return Refuse(why, at + "/..: " + std::strerror(error), error);
            }
            entry = folder;
            continue;
        }
        if (!S_ISDIR(folder.st_mode)) return Refuse(why, at + " is not a folder", ENOTDIR);
        const std::string here = at + "/" + name;
        if (::lstat(here.c_str(), &entry) != 0) {
            const int error = errno;
            return Refuse(why, here + ": " + std::strerror(error), error);
        }
        if (SharedFolder(at.empty() ? "/" : at, folder, me) && entry.st_uid != me && entry.st_uid != 0)
            return Refuse(why,
                          (at.empty() ? "/" : at) + " can be written by other users and " + here +
                              " belongs to another user (uid " + std::to_string(entry.st_uid) + ")",
                          EACCES);
        if (S_ISLNK(entry.st_mode)) {
            // A link is as safe as the folder that holds it; its target is
            // walked like the rest of the path.
            if (++links > kMaxLinks) return Refuse(why, "too many links", ELOOP);
            std::vector<char> target(PATH_MAX);
            const ssize_t n = ::readlink(here.c_str(), target.data(), target.size());
            if (n < 0 || static_cast<size_t>(n) >= target.size()) {
                const int error = n < 0 ? errno : ENAMETOOLONG;
                return Refuse(why, here + ": " + std::strerror(error), error);
            }
            const std::string to(target.data(), static_cast<size_t>(n));
            // The target's names go before those that follow the link.
            for (std::string& next : namesOf(to))
                left.push_back(std::move(next));
            if (!to.empty() && to.front() == '/') {
                at.clear();
                if (::lstat("/", &folder) != 0) return Refuse(why, std::string("/: ") + std::strerror(errno), errno);
                entry = folder;
            }
            continue;
        }
        if (std::string reason = OthersCanChange(here, entry, me); !reason.empty()) return Refuse(why, reason, EACCES);
        at = here;
        folder = entry;
    }
    if (!S_ISREG(entry.st_mode)) return Refuse(why, (at.empty() ? "/" : at) + " is not a plain file", ENOENT);
    return true;
}

std::string OthersCanChangeFolder(int folder, const std::string& shown, std::uint32_t user)
{
    struct stat st {};
    if (::fstat(folder, &st) != 0) return shown + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return shown + " is not a folder";
    // The list of the folder itself, reached through the system's record of
    // the descriptor (an O_PATH descriptor has no attribute calls of its
    // own); "." keeps the look from stopping at the record's link.
    const std::string held = "/proc/self/fd/" + std::to_string(folder) + "/.";
    return OthersCanChange(shown, st, static_cast<uid_t>(user), &held);
}

void ReportRefusedPlace(const std::string& what, const std::string& why)
{
    static std::mutex mutex;
    static auto* said = new std::set<std::string>;
    const std::string text = "Vondrel: refused " + what + ": " + why + "\n";
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (!said->insert(text).second) return;
    }
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    DebugOutput(text);
}

bool IsPlainObjectName(const std::string& name)
{
    if (name.empty() || name.size() > 200 || name[0] == '.') return false;
    for (unsigned char c : name) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-' || c == '.';
        if (!plain) return false;
    }
    return true;
}

std::string EnsuredConfigDir()
{
    std::string dir = ConfigDir();
    std::string why;
    if (EnsurePrivateDir(dir, &why)) return dir;
    ReportRefusedPlace("the configuration folder", why);
    return {};
}

std::string EnsuredRuntimeDir()
{
    std::string dir = RuntimeDir();
    std::string why;
    if (EnsurePrivateDir(dir, &why)) return dir;
    ReportRefusedPlace("the runtime folder", why);
    return {};
}

}  // namespace plat
