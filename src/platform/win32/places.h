// Where the program keeps its files: per-user application data, configuration
// (the registry store) and runtime objects (named events, mutexes, sockets).
//
// Every place is the user's own. The home is $HOME, else the password
// database's entry for the user, never a shared folder; without either the
// data and configuration folders are empty texts and nothing is kept. A place
// that exists but is not the user's (another owner, a link, not a folder,
// writable by group or others) is refused whole: nothing is read from it and
// nothing made in it, and the refusal names the place and the reason (once
// per place on standard error, see ReportRefusedPlace).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// $HOME when it is an absolute path, else the home of the user's entry in
// the password database; empty when neither gives one.
std::string HomeDir();

// ${VONDREL_DATA_DIR} or ${XDG_DATA_HOME:-$HOME/.local/share}/VDAssistant;
// empty without a home.
std::string DataDir();
// ${VONDREL_CONFIG_DIR} or ${XDG_CONFIG_HOME:-$HOME/.config}/Vondrel;
// empty without a home.
std::string ConfigDir();
// ${VONDREL_RUNTIME_DIR} or $XDG_RUNTIME_DIR/vondrel or /tmp/vondrel-<uid>
std::string RuntimeDir();

// Creates the folder and any missing parents with mode 0700. The last level
// must end up a real folder (not a link) owned by this user that nobody else
// can write; one that others may only read or enter is closed to 0700.
// Returns false (errno set; EACCES for a folder that is not the user's) when
// it cannot, with the reason, naming the folder, in `why` when given.
[[nodiscard]] bool EnsurePrivateDir(const std::string& path, std::string* why = nullptr);

// What keeps an entry, by its status, from being this user's own that nobody
// else may write: None when nothing does; OtherKind when its type (the
// S_IFMT bits of `mode`) is not `kind` (S_IFREG, S_IFDIR); OtherOwner when
// `owner` is not this user; OthersMayWrite when its group or others may write
// it. Write that an access control list grants a user or group besides the
// owner shows in the group bits (they hold the list's mask), so the mode
// tells it too. The rule of IsPrivateFile and EnsurePrivateDir.
enum class PrivacyFault { None, OtherKind, OtherOwner, OthersMayWrite };
[[nodiscard]] PrivacyFault PrivacyFaultOf(std::uint32_t mode, std::uint32_t owner, std::uint32_t kind);

// True when the open file is a regular file of this user that nobody else
// can write (PrivacyFaultOf); otherwise false with the reason (naming `path`)
// in `why`.
[[nodiscard]] bool IsPrivateFile(int fd, const std::string& path, std::string* why = nullptr);

// True when nobody but this user and root can change what `path` names: the
// file and every folder on the way to it, following links as the system
// follows them (the folder that holds each link is judged too), belong to
// this user or root, and no other user may write them. A folder that others
// may write (such as /tmp) is passed only when it is sticky and its entry on
// the way belongs to this user or root, so that nobody else can rename or
// replace that entry; a folder that its group may write is passed only when
// that group is this user's own private group (see below). The end of the
// path must be a plain file. Otherwise false, with the reason (naming the
// entry on the way that fails) in `why` and errno: ENOENT (or ENOTDIR) for a
// path that does not lead to a file, ELOOP for too many links, EINVAL for a
// relative path, EACCES for a place that someone else could change.
//
// Write granted by an entry's access control list counts as the mode's
// does: a user named there other than this user and root, or a group other
// than this user's own private group, makes the entry one that someone else
// could change; so does a list that cannot be read.
//
// A group with write is one that others may hold, whatever the group file
// lists: a process keeps the groups it was started with (a login still
// running after its user was taken out of the group, a program given the
// group as a supplementary one), so the file's list of members tells who may
// join, not who holds it. Only the user's own private group is taken as the
// user's alone: the group of the user's entry in the password database,
// which is the own group of no other user (root aside) and in which the
// group file lists no one but the user and root. Where the password database
// cannot list every user (see PasswordSourcesAreListable) no group is taken
// as private. The reason names the group (its name and gid) and says why.
//
// In a user namespace that does not map this user (`unshare --user` maps
// no one), where this user and every other owner read as the overflow id
// 65534, no path is trusted: EACCES, and `why` says so.
//
// Code is loaded and programs are started only from such paths: another
// user who can write a folder on the way can swap what is found there.
[[nodiscard]] bool IsTrustedPath(const std::string& path, std::string* why = nullptr);

// What lets someone besides `user` and root change the entries of the folder
// open as `folder` (any descriptor of it, O_PATH too): rename, remove or put
// an entry there. Judged as IsTrustedPath judges each folder on its way: the
// folder belongs to another user; or it is not sticky and others may write
// it (by its mode, its group unless that is `user`'s own private group, and
// its access control list, as there). A sticky folder of `user` or root
// passes: nobody else may rename or remove the entries of others in it.
// Empty when nothing lets anyone else; else the reason, naming the folder as
// `shown`. A folder whose status or access list cannot be read, or anything
// but a folder, does not pass.
[[nodiscard]] std::string OthersCanChangeFolder(int folder, const std::string& shown, std::uint32_t user);

// True when `uidMap`, in the form of /proc/<pid>/uid_map (lines "inside
// outside count"), maps `user`: one of its ranges holds it.
[[nodiscard]] bool UserIsMapped(std::string_view uidMap, std::uint32_t user);

// For tests: reads an entry's access list as lgetxattr reads its
// "system.posix_acl_access" (the bytes read, or -1 with errno), so that a
// list that cannot be read, or one of another form, can be played; null puts
// lgetxattr back. Not while IsTrustedPath runs.
using AccessListReader = long (*)(const char* path, void* buffer, unsigned long size);
void SetAccessListReaderForTesting(AccessListReader reader);

// For tests: the password and group databases as the group rule reads them
// (a user by its id or name, a group by its id, the walk of every user, and
// whether that walk lists every user), played by `accounts`; null reads the
// system's own again. `accounts` lives until it is taken back. Not while
// IsTrustedPath or OthersCanChangeFolder runs.
struct PlayedAccounts {
    struct User {
        std::string name;
        std::uint32_t uid = 0;
        std::uint32_t gid = 0;  // the user's own group
    };
    struct Group {
        std::string name;
        std::uint32_t gid = 0;
        std::vector<std::string> members;  // the names the group file lists
    };
    std::vector<User> users;
    std::vector<Group> groups;
    bool listable = true;  // walking the users lists every one
};
void SetAccountsForTesting(const PlayedAccounts* accounts);

// True when the passwd line of an nsswitch.conf text ("passwd", the first
// colon, the sources; blanks around the name allowed) names only sources
// that list every user when the password database is walked (files, systemd,
// extrausers); a directory service such as ldap, sss, nis or compat's "+"
// lines may not. A text without such a line means the C library's default,
// files.
bool PasswordSourcesAreListable(std::string_view nsswitch);

// Says once per distinct text, on standard error and in the debugger output,
// that a place was refused: "Vondrel: refused <what>: <why>".
void ReportRefusedPlace(const std::string& what, const std::string& why);

// True for a name that can name an object in the runtime folder: 1 to 200
// letters, digits, '_', '-' and '.', not starting with '.'.
bool IsPlainObjectName(const std::string& name);

// The configuration and runtime folders, created on demand; empty text when
// the folder cannot be made safe (the refusal is reported).
std::string EnsuredConfigDir();
std::string EnsuredRuntimeDir();

}  // namespace plat
