// Groups of this machine as its own files tell them, found at run time, for
// tests of the rule that a folder its group may write is one that others
// may change unless that group is the user's own private group.
//
//   if (const auto group = testgroups::FindUnlistedGroup(::getegid())) ... group->gid, group->name
//
// A group the group file lists no member in but the user, and that is no
// user's own group (the password file's), looked, by those files, like a
// group no one else is in; a process may hold it all the same (setpriv --groups, a login that
// kept it after its user was taken out).
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace testgroups {

// The colon-separated fields of a line of /etc/passwd or /etc/group.
inline std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, ':');)
        fields.push_back(field);
    if (!line.empty() && line.back() == ':') fields.emplace_back();
    return fields;
}

struct Group {
    gid_t gid = 0;
    std::string name;
};

// The gids that are some user's own group, by /etc/passwd.
inline std::set<gid_t> OwnGroupsOfUsers()
{
    std::set<gid_t> own;
    std::ifstream passwd("/etc/passwd");
    for (std::string line; std::getline(passwd, line);) {
        const std::vector<std::string> f = Fields(line);
        if (f.size() >= 4 && !f[3].empty() && f[3].find_first_not_of("0123456789") == std::string::npos)
            own.insert(static_cast<gid_t>(std::stoul(f[3])));
    }
    return own;
}

// The name of this process's user in the password database (empty when it
// has no entry).
inline std::string OwnUserName()
{
    const struct passwd* me = ::getpwuid(::geteuid());
    return me && me->pw_name ? me->pw_name : "";
}

// True when this process may give a file the group `gid`: root may give
// any; another user only a group its process holds.
inline bool MayGiveGroup(gid_t gid)
{
    if (::geteuid() == 0 || ::getegid() == gid) return true;
    std::vector<gid_t> held(static_cast<size_t>(std::max(0, ::getgroups(0, nullptr))));
    const int count = ::getgroups(static_cast<int>(held.size()), held.data());
    return count > 0 && std::find(held.begin(), held.begin() + count, gid) != held.begin() + count;
}

// A group of /etc/group, other than root's (0), nogroup (65534) and
// `besides`, that lists no member but this process's user and is no user's
// own group, that the system's group lookup knows by that gid, and that
// this process may give a folder (MayGiveGroup); nothing when there is none.
inline std::optional<Group> FindUnlistedGroup(gid_t besides)
{
    const std::set<gid_t> own = OwnGroupsOfUsers();
    const std::string me = OwnUserName();
    const auto onlyMe = [&me](const std::string& listed) { return listed.empty() || (!me.empty() && listed == me); };
    std::ifstream groups("/etc/group");
    for (std::string line; std::getline(groups, line);) {
        const std::vector<std::string> f = Fields(line);
        if (f.size() < 4 || f[2].empty() || f[2].find_first_not_of("0123456789") != std::string::npos) continue;
        const gid_t gid = static_cast<gid_t>(std::stoul(f[2]));
        if (gid == 0 || gid == 65534 || gid == besides || own.count(gid) != 0 || !onlyMe(f[3])) continue;
        const struct group* known = ::getgrgid(gid);
        if (known == nullptr || known->gr_name != f[0] || !MayGiveGroup(gid)) continue;
        if (known->gr_mem && known->gr_mem[0] && (!onlyMe(known->gr_mem[0]) || known->gr_mem[1])) continue;
        return Group{gid, f[0]};
    }
    return std::nullopt;
}

// How the rule's reasons show a group: "\"nogroup\" (gid 65534)", or "with
// gid N" for a group the lookup does not know.
inline std::string Shown(gid_t gid)
{
    const struct group* known = ::getgrgid(gid);
    return known && known->gr_name && *known->gr_name
               ? "\"" + std::string(known->gr_name) + "\" (gid " + std::to_string(gid) + ")"
               : "with gid " + std::to_string(gid);
}

}  // namespace testgroups
