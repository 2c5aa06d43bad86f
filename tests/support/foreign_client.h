// A client of a local server's socket run as another user (nobody, through
// setpriv; the caller must be root): it sends one CreateInstance call for
// the interface and reports how many bytes came back before the connection
// ended. Since the runtime folder (0700) would stop such a client before
// the server can, the helper first opens the way to the socket.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "platform/win32/guid_text.h"
#include "support/shell_output.h"

namespace testref {

// The bytes answered ("0" when the server closed at once); the same client
// as the caller's own user when asOwner.
inline std::string ForeignClientAnswer(const std::string& socketPath, const std::string& scratchDir, const GUID& iid,
                                       bool asOwner = false)
{
    const std::string dir = socketPath.substr(0, socketPath.rfind('/'));
    ::chmod(dir.c_str(), 0711);
    ::chmod(socketPath.c_str(), 0666);
    ::chmod(scratchDir.c_str(), 0755);
    const std::string client = scratchDir + "/foreign_client.py";
    std::ofstream(client) << R"(import socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
d4 = bytes.fromhex(sys.argv[5])
iid = struct.pack('<IHH8s', int(sys.argv[2], 16), int(sys.argv[3], 16), int(sys.argv[4], 16), d4)
body = struct.pack('<BIIHH', 1, 1, 0, 1, 1) + b'\x05' + iid
got = b''
try:
    s.sendall(struct.pack('<I', len(body)) + body)
    s.settimeout(10)
    while True:
        chunk = s.recv(4096)
        if not chunk: break
        got += chunk
        if len(got) >= 4 and len(got) >= 4 + struct.unpack('<I', got[:4])[0]: break
except (BrokenPipeError, ConnectionResetError, socket.timeout):
    pass
print(len(got))
)";
    ::chmod(client.c_str(), 0644);
    char d4[17] = {};
    for (int i = 0; i < 8; ++i)
        std::snprintf(d4 + 2 * i, 3, "%02x", iid.Data4[i]);
    char args[128];
    std::snprintf(args, sizeof args, " %x %x %x %s", iid.Data1, iid.Data2, iid.Data3, d4);
    const std::string run = (asOwner ? "" : "setpriv --reuid=65534 --regid=65534 --clear-groups ") +
                            std::string("/usr/bin/python3 ") + client + " " + socketPath + args + " 2>&1";
    std::string out = testshell::Output(run);
    ::chmod(dir.c_str(), 0700);
    return out.empty() ? out : out.substr(0, out.find('\n'));
}

}  // namespace testref
